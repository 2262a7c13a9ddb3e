// The tiled demosaic on scenes with known truth: quality, tiling, windows, borders, levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <vector>

#include "amaze_support.h"
#include "scenes.h"

namespace lumaweld::test {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

int colour_at(int x, int y) {
  if ((x & 1) == (y & 1)) return (y & 1) ? 2 : 0;
  return 1;
}

const Image<float>& plane(const Demosaiced& d, int k) { return k == 0 ? d.red : k == 1 ? d.green : d.blue; }

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A full-colour scene of smooth gradients, hard edges and a fine chirp: the demosaic must
// beat plain bilinear interpolation clearly, inside one tile and across several.
TEST(AmazeQuality, BeatsBilinearOnSmoothEdgesAndFinePattern) {
  struct Case {
    int width, height;
  };
  for (const Case& c : {Case{320, 240}, Case{1000, 600}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const RgbImage truth = make_scene(c.width, c.height);
    Image<float> mosaic = mosaic_of(truth);
    const Demosaiced out = run_amaze(mosaic, 0, 0, c.width, c.height);
    const RgbImage reference = bilinear_demosaic(mosaic);
    const double psnr = colour_psnr(truth, out.red, out.green, out.blue, 0);
    const double psnr_bilinear = colour_psnr(truth, reference.r, reference.g, reference.b, 0);
    // Measured here: about 34.7 against 25.1 dB (one tile) and 35.6 against 24.1 dB.
    EXPECT_GT(psnr, psnr_bilinear + 6.0) << "demosaic " << psnr << " dB, bilinear " << psnr_bilinear << " dB";
  }
}

// A scene repeating every 48 pixels (a divisor of the tile step) gives a per-column error
// profile that repeats too; a seam at the tile joins would break the repetition there.
// 960 rows, a multiple of 480: the extra row of 32-row tiles must write nothing, and every
// window sample must still be written.
TEST(AmazeTiles, NoSeamsAtTileJoinsAndEveryWindowSampleWritten) {
  constexpr int W = 1000;
  constexpr int H = 960;
  constexpr int P = 48;
  const RgbImage truth = make_periodic_scene(W, H, P);
  Image<float> mosaic = mosaic_of(truth);
  const Demosaiced out = run_amaze(mosaic, 0, 0, W, H, NaN);

  std::vector<double> col_err(W, 0.0), row_err(H, 0.0);
  long unwritten = 0;
  for (int k = 0; k < 3; ++k)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const float v = plane(out, k).at(x, y);
        if (std::isnan(v)) {
          ++unwritten;
          continue;
        }
        if (x < 32 || x >= W - 32 || y < 32 || y >= H - 32) continue;  // away from the window's edges
        const double e = std::fabs(static_cast<double>(v) - truth.plane(k).at(x, y));
        col_err[static_cast<std::size_t>(x)] += e;
        row_err[static_cast<std::size_t>(y)] += e;
      }
  EXPECT_EQ(unwritten, 0);

  // Worst ratio of a line's error to the mean error of the lines of the same phase that
  // lie at least 24 pixels from any tile join.
  auto worst_ratio = [&](const std::vector<double>& err, int n, int* where) {
    std::vector<double> sum(P, 0.0);
    std::vector<int> count(P, 0);
    for (int i = 32; i < n - 32; ++i) {
      const int off = i % 480;
      if (off < 24 || off > 480 - 24) continue;
      sum[static_cast<std::size_t>(i % P)] += err[static_cast<std::size_t>(i)];
      ++count[static_cast<std::size_t>(i % P)];
    }
    double worst = 0.0;
    for (int i = 32; i < n - 32; ++i) {
      const double mean = sum[static_cast<std::size_t>(i % P)] / count[static_cast<std::size_t>(i % P)];
      const double ratio = (err[static_cast<std::size_t>(i)] + 1e-3) / (mean + 1e-3);
      if (ratio > worst) {
        worst = ratio;
        *where = i;
      }
    }
    return worst;
  };
  int at = -1;
  // Measured: 1.0000 in both directions. Writing a tile's part only four pixels wider
  // than its inner part gives about 10.
  EXPECT_LT(worst_ratio(col_err, W, &at), 1.2) << "column " << at;
  EXPECT_LT(worst_ratio(row_err, H, &at), 1.2) << "row " << at;
}

// A window ending 1 ... 15 pixels past a tile's last inner row leaves that tile fewer than
// 16 rows under the window, so only those rows can take reflected data. The rows far above
// the window's end must come out exactly as in a taller window of the same content.
TEST(AmazeTiles, ShortBorderBelowOrRightOfTheWindowKeepsTheTileIntact) {
  struct Case {
    bool rows;  // shorten the rows (else the columns)
    int short_size;
  };
  constexpr int LONG = 600;
  constexpr int OTHER = 200;
  for (const Case& c : {Case{true, 490}, Case{true, 482}, Case{false, 490}, Case{false, 494}}) {
    SCOPED_TRACE(testing::Message() << (c.rows ? "rows " : "columns ") << c.short_size);
    const int w_long = c.rows ? OTHER : LONG;
    const int h_long = c.rows ? LONG : OTHER;
    const RgbImage scene = make_scene(w_long, h_long);
    Image<float> tall = mosaic_of(scene);
    const int w_short = c.rows ? OTHER : c.short_size;
    const int h_short = c.rows ? c.short_size : OTHER;
    Image<float> cut(w_short, h_short);
    for (int y = 0; y < h_short; ++y)
      for (int x = 0; x < w_short; ++x) cut.at(x, y) = tall.at(x, y);

    const Demosaiced a = run_amaze(tall, 0, 0, w_long, h_long);
    const Demosaiced b = run_amaze(cut, 0, 0, w_short, h_short);
    long differing = 0;
    const int keep = 400;  // lines well clear of where the two windows end
    for (int k = 0; k < 3; ++k)
      for (int y = 0; y < (c.rows ? keep : h_short); ++y)
        for (int x = 0; x < (c.rows ? w_short : keep); ++x)
          if (!same_bits(plane(a, k).at(x, y), plane(b, k).at(x, y))) ++differing;
    EXPECT_EQ(differing, 0);
  }
}

// The demosaic reads and writes only its window: a window inside a larger frame gives,
// bit for bit, what the same pixels give as a frame of their own, and leaves every sample
// outside the window alone. The frame around the window holds NaN, so a read outside it
// would show.
TEST(AmazeWindow, WindowInsideLargerFrameMatchesTheCroppedFrame) {
  struct Case {
    int frame_w, frame_h, wx, wy, ww, wh;
  };
  for (const Case& c :
       {Case{320, 220, 6, 4, 300, 200}, Case{1100, 600, 50, 30, 1000, 540}, Case{700, 560, 0, 0, 650, 500}}) {
    SCOPED_TRACE(testing::Message() << "window " << c.wx << "," << c.wy << " " << c.ww << "x" << c.wh);
    const RgbImage scene = make_scene(c.ww, c.wh);
    Image<float> alone = mosaic_of(scene);
    Image<float> framed(c.frame_w, c.frame_h);
    for (std::size_t i = 0; i < framed.size(); ++i) framed.data()[i] = NaN;
    for (int y = 0; y < c.wh; ++y)
      for (int x = 0; x < c.ww; ++x) framed.at(c.wx + x, c.wy + y) = alone.at(x, y);

    const Demosaiced a = run_amaze(alone, 0, 0, c.ww, c.wh);
    const float sentinel = -12345.0f;
    const Demosaiced b = run_amaze(framed, c.wx, c.wy, c.ww, c.wh, sentinel);
    long differing = 0, touched_outside = 0;
    for (int k = 0; k < 3; ++k)
      for (int y = 0; y < c.frame_h; ++y)
        for (int x = 0; x < c.frame_w; ++x) {
          const float v = plane(b, k).at(x, y);
          const bool inside = x >= c.wx && x < c.wx + c.ww && y >= c.wy && y < c.wy + c.wh;
          if (!inside) {
            if (!same_bits(v, sentinel)) ++touched_outside;
          } else if (!same_bits(v, plane(a, k).at(x - c.wx, y - c.wy))) {
            ++differing;
          }
        }
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(touched_outside, 0);
  }
}

// Outside the window a tile holds the window's rows and columns mirrored about its first
// and last row and column; the upper and left corner blocks mirror 16 pixels further in.
// A frame padded by 16 pixels that way, demosaiced whole, must give nearly the same
// planes inside (the tile joins then sit elsewhere, which moves a few samples slightly).
TEST(AmazeBorders, ReflectedBordersMatchAnExplicitlyPaddedFrame) {
  constexpr int W = 300;
  constexpr int H = 240;
  constexpr int B = 16;
  const RgbImage scene = make_scene(W, H);
  Image<float> mosaic = mosaic_of(scene);

  // Source row of a padded row: mirrored about row 0 or row H - 1 without repeating it;
  // in the upper corner blocks about row 16.
  auto source = [](int i, int n, bool corner) {
    if (i < 0) return corner ? 16 - i : -i;
    if (i >= n) return 2 * n - i - 2;
    return i;
  };
  Image<float> padded(W + 2 * B, H + 2 * B);
  for (int y = -B; y < H + B; ++y)
    for (int x = -B; x < W + B; ++x) {
      const bool corner = (y < 0 || y >= H) && (x < 0 || x >= W);
      padded.at(x + B, y + B) = mosaic.at(source(x, W, corner), source(y, H, corner));
    }

  const Demosaiced a = run_amaze(mosaic, 0, 0, W, H);
  const Demosaiced b = run_amaze(padded, 0, 0, W + 2 * B, H + 2 * B);
  double worst = 0.0;
  for (int k = 0; k < 3; ++k)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        worst = std::max(worst,
                         std::fabs(static_cast<double>(plane(a, k).at(x, y)) - plane(b, k).at(x + B, y + B)));
  // Measured 0.42; corners mirrored about the edge instead give about 120.
  EXPECT_LT(worst, 2.0);
}

// A uniform field comes out uniform at every level, the near-clip and clip levels included.
TEST(AmazeLevels, FlatFieldStaysFlat) {
  for (float level : {0.0f, 1000.0f, 30000.0f, 52428.0f, 52429.0f, 60000.0f, 65535.0f}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    Image<float> mosaic(200, 100);
    for (std::size_t i = 0; i < mosaic.size(); ++i) mosaic.data()[i] = level;
    const Demosaiced out = run_amaze(mosaic, 0, 0, 200, 100);
    double worst = 0.0;
    for (int k = 0; k < 3; ++k)
      for (std::size_t i = 0; i < plane(out, k).size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(plane(out, k).data()[i]) - level));
    EXPECT_LT(worst, 0.01);
  }
}

// Each site keeps its own sample in the plane of its colour (up to single-precision
// rounding of the colour differences), so no plane is mixed up with another.
TEST(AmazeLevels, EachSiteKeepsItsOwnSample) {
  constexpr int W = 320;
  constexpr int H = 240;
  const RgbImage scene = make_scene(W, H);
  Image<float> mosaic = mosaic_of(scene);
  const Demosaiced out = run_amaze(mosaic, 0, 0, W, H);
  double worst = 0.0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      worst = std::max(
          worst, std::fabs(static_cast<double>(plane(out, colour_at(x, y)).at(x, y)) - mosaic.at(x, y)));
  EXPECT_LT(worst, 0.05);
}

// With the mosaic limited to 65535 (a clipped highlight), green estimates above the clip
// level are held to the range of their neighbours, so green never exceeds 65535. Red and
// blue are not clamped: strong colour edges overshoot both ways, and the caller limits them.
TEST(AmazeLevels, GreenStaysWithinTheClipLevelAndOutputsAreNotClamped) {
  constexpr int W = 300;
  constexpr int H = 240;
  for (float peak : {1.3f, 2.5f}) {
    SCOPED_TRACE(testing::Message() << "scene peak " << peak);
    const RgbImage scene = make_scene(W, H, peak);
    Image<float> mosaic = mosaic_of(scene);
    for (std::size_t i = 0; i < mosaic.size(); ++i) mosaic.data()[i] = std::min(mosaic.data()[i], 65535.0f);
    const Demosaiced out = run_amaze(mosaic, 0, 0, W, H);
    float green_max = 0.0f, rb_max = 0.0f;
    for (std::size_t i = 0; i < out.green.size(); ++i) {
      green_max = std::max(green_max, out.green.data()[i]);
      rb_max = std::max({rb_max, out.red.data()[i], out.blue.data()[i]});
    }
    // Without the limits green reaches about 88600 (peak 1.3) and 101300 (peak 2.5).
    EXPECT_LE(green_max, 65535.01f);
    EXPECT_GT(rb_max, 65535.0f);
  }
  const RgbImage scene = make_scene(W, H);
  Image<float> mosaic = mosaic_of(scene);
  const Demosaiced out = run_amaze(mosaic, 0, 0, W, H);
  float lowest = 0.0f;
  for (std::size_t i = 0; i < out.red.size(); ++i)
    lowest = std::min({lowest, out.red.data()[i], out.blue.data()[i]});
  EXPECT_LT(lowest, 0.0f);
}

// Above the near-clip level (0.8 of full scale) the cardinal green estimates are the
// linear Hamilton-Adams ones, which reproduce a grey ramp; below it the ratio estimates
// carry the small bias of their division guard.
TEST(AmazeLevels, LinearEstimatesTakeOverAboveTheNearClipLevel) {
  constexpr int W = 200;
  constexpr int H = 120;
  auto green_error = [&](double low) {
    Image<float> mosaic(W, H);
    auto level = [&](int x) { return 65535.0 * (low + 0.15 * x / W); };
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) mosaic.at(x, y) = static_cast<float>(level(x));
    const Demosaiced out = run_amaze(mosaic, 0, 0, W, H);
    double worst = 0.0;
    for (int y = 20; y < H - 20; ++y)
      for (int x = 20; x < W - 20; ++x)
        worst = std::max(worst, std::fabs(static_cast<double>(out.green.at(x, y)) - level(x)));
    return worst;
  };
  // Measured: 0.0019 and 0.0038 above the level, 0.66 below it.
  EXPECT_LT(green_error(0.82), 0.05);
  EXPECT_LT(green_error(0.84), 0.05);
  EXPECT_GT(green_error(0.60), 0.3);
}

TEST(AmazeConsole, PrintsTheStartLineAndTheProcessorTime) {
  const RgbImage scene = make_scene(64, 48);
  Image<float> mosaic = mosaic_of(scene);
  const Demosaiced out = run_amaze(mosaic, 0, 0, 64, 48);
  EXPECT_TRUE(std::regex_match(out.console,
                               std::regex("AMaZE interpolation \\.\\.\\.\nAmaze took [0-9]+\\.[0-9]{2} s\n")))
      << out.console;
}

// Windows too small for the reflections (under 33 pixels) have no specified result, but
// they must still be read and written only inside: the surrounding NaN never gets in.
TEST(AmazeWindow, TinyWindowsStayInsideTheirBounds) {
  struct Case {
    int ww, wh;
  };
  for (const Case& c : {Case{20, 14}, Case{8, 8}, Case{2, 2}, Case{40, 6}}) {
    SCOPED_TRACE(testing::Message() << c.ww << "x" << c.wh);
    constexpr int FW = 60;
    constexpr int FH = 50;
    constexpr int WX = 10;
    constexpr int WY = 12;
    Image<float> framed(FW, FH);
    for (std::size_t i = 0; i < framed.size(); ++i) framed.data()[i] = NaN;
    for (int y = 0; y < c.wh; ++y)
      for (int x = 0; x < c.ww; ++x) framed.at(WX + x, WY + y) = static_cast<float>(1000 + 37 * x + 11 * y);
    const float sentinel = -1.0f;
    const Demosaiced out = run_amaze(framed, WX, WY, c.ww, c.wh, sentinel);
    long bad = 0;
    for (int k = 0; k < 3; ++k)
      for (int y = 0; y < FH; ++y)
        for (int x = 0; x < FW; ++x) {
          const float v = plane(out, k).at(x, y);
          const bool inside = x >= WX && x < WX + c.ww && y >= WY && y < WY + c.wh;
          if (inside ? !std::isfinite(v) : !same_bits(v, sentinel)) ++bad;
        }
    EXPECT_EQ(bad, 0);
  }
}

}  // namespace
}  // namespace lumaweld::test
