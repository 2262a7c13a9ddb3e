#include "raw/levels.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "frames.h"
#include "platform/process.h"
#include "program_run.h"
#include "report_sinks.h"
#include "synth.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

// A frame as the input stage loads it, black by default.
struct Frame : test::LoadedFrame {
  Frame(int w, int h, int left, int top, std::uint16_t fill = 2048) : LoadedFrame(w, h, left, top, fill) {}
};

int quiet_white(RawDescriptor& raw) {
  testing::internal::CaptureStdout();
  const int w = detect_white_level(test::console(), raw, false);
  testing::internal::GetCapturedStdout();
  return w;
}

TEST(WhiteLevel, CandidatesPerChannel) {
  // c = row mod 4 + 4 * (column mod 2): fill `count` pixels of the given channels with v.
  struct Case {
    const char* what;
    std::vector<int> channels;
    int value;
    int count;
    int expected;
  };
  const std::vector<Case> cases = {
      {"nothing clips", {}, 0, 0, 12500},
      {"every channel clips at 14000, 51 times", {0, 1, 2, 3, 4, 5, 6, 7}, 14000, 51, 13500},
      {"every channel meets 14000 only 50 times", {0, 1, 2, 3, 4, 5, 6, 7}, 14000, 50, 12500},
      {"one channel repeats a level below the initial candidate", {5}, 12700, 60, 12200},
      {"one channel repeats the starting maximum itself", {3}, 12500, 60, 12000},
      {"seven of eight channels clip high", {0, 1, 2, 3, 4, 5, 6}, 14000, 60, 12500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f(80, 240, 16, 12, 3000);
    for (int ch : c.channels) {
      int placed = 0;
      for (int y = 12; y < 240 && placed < c.count; ++y)
        for (int x = 16; x < 80 && placed < c.count; ++x)
          if ((y % 4) + 4 * (x % 2) == ch) {
            f.at(x, y) = static_cast<std::uint16_t>(c.value);
            ++placed;
          }
      ASSERT_EQ(placed, c.count);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(detect_white_level(test::console(), f.raw, false), c.expected);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.raw.white_level, DEFAULT_WHITE_LEVEL);  // returned, the descriptor left as it is
    char line[64];
    std::snprintf(line, sizeof line, "White level     : %d\n", c.expected);
    EXPECT_EQ(out, line);
  }
}

TEST(WhiteLevel, LastRepeatedMaximumAndActiveAreaOnly) {
  Frame f(80, 240, 16, 12, 3000);
  // Channel 0 (rows 0 mod 4, even columns): 14000 met 60 times, then a higher 14400 met
  // 20 times. The candidate stays 14000. The borders hold 13000 everywhere; not counted.
  int n = 0;
  for (int y = 12; y < 240; ++y)
    for (int x = 16; x < 80; ++x)
      if (y % 4 == 0 && x % 2 == 0) {
        if (n < 60)
          f.at(x, y) = 14000;
        else if (n < 80)
          f.at(x, y) = 14400;
        ++n;
      }
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 80; ++x)
      if (x < 16 || y < 12) f.at(x, y) = 13000;
  // Other channels clip at 14500 more than 50 times.
  for (int y = 12; y < 240; ++y)
    for (int x = 16; x < 80; ++x)
      if (!(y % 4 == 0 && x % 2 == 0) && y >= 200) f.at(x, y) = 14500;
  EXPECT_EQ(quiet_white(f.raw), 13500);

  // An empty active area leaves every candidate at its start: five sixths of 15000.
  Frame e(40, 40, 40, 40, 15000);
  EXPECT_EQ(quiet_white(e.raw), 12500);
}

TEST(BlackLevel, BordersTooSmallChangeNothing) {
  for (auto [left, top] : {std::pair{9, 20}, std::pair{20, 9}, std::pair{0, 0}}) {
    SCOPED_TRACE(left * 100 + top);
    Frame f(64, 64, left, top, 2100);
    f.at(30, 30) = 16000;
    const auto before = f.samples();
    testing::internal::CaptureStdout();
    EXPECT_EQ(detect_black_level(test::console(), f.raw, left, top, false), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Black borders   : N/A\n");
    EXPECT_EQ(f.samples(), before);
    EXPECT_EQ(f.raw.black_level, 2048);
    const Levels levels = scale_levels_to_16bit({f.raw.black_level, f.raw.white_level});
    EXPECT_EQ(levels.black, 8192);
    EXPECT_EQ(levels.white, 60000);
  }
}

// Black of (x, y): slow row drift with a per-row-phase offset, plus a fixed pattern over
// the eight column phases.
double black_at(int x, int y) { return 1900 + 30 * std::sin(y / 300.0) + 3 * (y % 4) + 6 * ((x * 5) % 8); }

double rms_about_mean(const std::vector<double>& v) {
  double m = 0, s = 0;
  for (double d : v) m += d;
  m /= static_cast<double>(v.size());
  for (double d : v) s += (d - m) * (d - m);
  return std::sqrt(s / static_cast<double>(v.size()));
}

TEST(BlackLevel, RowDriftAndColumnPatternAreFlattened) {
  const int W = 400, H = 300, L = 40, T = 24;  // Z = 12
  for (int left : {L, 10}) {
    SCOPED_TRACE(left);
    Frame f(W, H, left, T);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) f.at(x, y) = static_cast<std::uint16_t>(std::lround(black_at(x, y)));
    testing::internal::CaptureStdout();
    const std::optional<int> black = detect_black_level(test::console(), f.raw, left, T, false);
    ASSERT_TRUE(black);
    EXPECT_EQ(f.raw.black_level, DEFAULT_BLACK_LEVEL);  // returned, the descriptor left as it is
    f.raw.black_level = *black;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "Black borders   : " + std::to_string(left) + " left, 24 top\n");

    // From row Z down the pattern is gone: the row means and the column means are flat
    // to well under one unit (before: drift of 24 units, column pattern of 42).
    std::vector<double> row_means, col_means;
    for (int y = 12; y < H; ++y) {
      double s = 0;
      for (int x = 0; x < W; ++x) s += f.at(x, y);
      row_means.push_back(s / W);
    }
    for (int x = 0; x < W; ++x) {
      double s = 0;
      for (int y = 12; y < H; ++y) s += f.at(x, y);
      col_means.push_back(s / (H - 12));
    }
    EXPECT_LT(rms_about_mean(col_means), 1.0);
    if (left == L) {
      EXPECT_LT(rms_about_mean(row_means), 1.0);
    } else {
      // No border column to average: the row drift stays, the column pattern does not.
      EXPECT_GT(rms_about_mean(row_means), 5.0);
    }
    // The black level is the image-area mean of the black frame: the flattened image
    // sits at it, up to the edge bias of the one-sided row smoothing next to the top
    // border (here about 2.5 units). With a 10-column border it is the black of the
    // top-border rows that gave the column pattern.
    double flat = 0;
    for (int y = T; y < H; ++y)
      for (int x = left; x < W; ++x) flat += f.at(x, y);
    flat /= (H - T) * (W - left);
    double top_rows = 0;
    for (int y = 12; y < 20; ++y)
      for (int x = 0; x < W; ++x) top_rows += black_at(x, y);
    top_rows /= 8 * W;
    if (left == L) {
      EXPECT_NEAR(f.raw.black_level, flat, 3.0);
    } else {
      EXPECT_NEAR(f.raw.black_level, top_rows, 1.5);
    }
    EXPECT_NE(out.find("Black level     : " + std::to_string(f.raw.black_level) + "\n"), std::string::npos);
  }
}

TEST(BlackLevel, GeneratedBlackFrameIsFlattened) {
  synth::Params p = synth::preset_small();
  p.noise = false;
  // Tall, so that the drift (a ramp and 1.5 waves over the height) is slow next to the
  // 80-row smoothing window; on 220 rows the wave's period is under twice the window.
  p.height = 1200;
  p.row_drift = 20;
  p.column_pattern = 8;
  const synth::Frame g = synth::generate(p);
  Frame f(g.width, g.height, g.left_border, g.top_border);
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) f.at(x, y) = g.at(x, y);
  // The pattern left in the borders, from row Z = 8 down (rows above keep the row offset
  // only): the row profile of the left border, and the eight column-phase means of the
  // top border's column profile. (The generated column pattern also has a slow wave and a
  // per-column part; averaged over 256 same-phase columns, the black frame leaves those.)
  auto pattern_rms = [&] {
    std::vector<double> rows, phases(8, 0.0);
    for (int y = 8; y < g.height; ++y) {
      double s = 0;
      for (int x = 0; x < g.left_border; ++x) s += f.at(x, y);
      rows.push_back(s / g.left_border);
    }
    for (int x = 0; x < g.width; ++x)
      for (int y = 8; y < g.top_border; ++y) phases[static_cast<std::size_t>(x % 8)] += f.at(x, y);
    for (double& v : phases) v /= (g.top_border - 8) * (g.width / 8);
    return std::make_pair(rms_about_mean(rows), rms_about_mean(phases));
  };
  const auto before = pattern_rms();
  testing::internal::CaptureStdout();
  const std::optional<int> black =
      detect_black_level(test::console(), f.raw, g.left_border, g.top_border, false);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(black);
  const auto after = pattern_rms();
  EXPECT_GT(before.first, 5.0);
  EXPECT_GT(before.second, 2.0);
  EXPECT_LT(after.first, 1.0);
  EXPECT_LT(after.second, 1.0);
  EXPECT_NEAR(*black, 2048, 5);
}

TEST(BlackLevel, RowsAboveZKeepTheColumnPattern) {
  const int W = 200, H = 120, L = 30, T = 20;  // Z = 8
  Frame f(W, H, L, T);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) f.at(x, y) = static_cast<std::uint16_t>(2000 + 10 * (x % 8));
  testing::internal::CaptureStdout();
  detect_black_level(test::console(), f.raw, L, T, false);
  testing::internal::GetCapturedStdout();
  // Rows 0..7 get only the row offset, so the column pattern of 0..70 stays in them; from
  // row Z on it is gone (up to the +-1 of truncating mean - black toward zero).
  for (int y = 0; y < 8; ++y) EXPECT_NEAR(f.at(7, y) - f.at(0, y), 70, 1) << y;
  for (int y = 8; y < H; ++y) ASSERT_NEAR(f.at(7, y), f.at(0, y), 1) << y;
}

TEST(BlackLevel, SubtractedSamplesStayIn14Bits) {
  const int W = 120, H = 80, L = 20, T = 12;
  Frame f(W, H, L, T, 2000);
  // Rows 40.. have a black 300 lower in the border, so their offset is +~300 after the
  // smoothing window; a row near the top is 300 higher.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < L; ++x) f.at(x, y) = static_cast<std::uint16_t>(y >= 40 ? 1700 : 2000);
  f.at(60, 70) = 16383;
  f.at(61, 70) = 16300;
  f.at(60, 20) = 0;
  f.at(61, 20) = 5;
  testing::internal::CaptureStdout();
  detect_black_level(test::console(), f.raw, L, T, false);
  testing::internal::GetCapturedStdout();
  // Offsets of the two rows, read from untouched neighbours at 2000.
  const int up = f.at(59, 70) - 2000, down = f.at(59, 20) - 2000;
  ASSERT_GT(up, 17);
  ASSERT_LT(down, -5);
  EXPECT_EQ(f.at(60, 70), 16383);
  EXPECT_EQ(f.at(61, 70), std::min(16383, 16300 + up));
  EXPECT_EQ(f.at(60, 20), 0);
  EXPECT_EQ(f.at(61, 20), std::max(0, 5 + down));
  for (std::uint16_t v : f.samples()) ASSERT_LE(v, 16383);
}

// The black frame written out from its definition, sample by sample: row offsets from the
// left border smoothed over 20 rows of a phase, the top border's column pattern averaged
// over 256 columns of a phase, the image area's mean, and every sample moved by the mean
// less its black value. Returns the black level; the frame is changed as the stage does.
int plain_black_level(Frame& f, int L, int T) {
  const int W = f.raw.width, H = f.raw.height;
  const int Z = 4 * ((T - 10) / 4);
  std::vector<int> rowoff(static_cast<std::size_t>(H)), row_black(static_cast<std::size_t>(H));
  for (int y = 0; y < H; ++y) {
    long sum = 0;
    for (int x = 2; x <= L - 9; ++x) sum += f.at(x, y);
    rowoff[static_cast<std::size_t>(y)] = L > 10 ? static_cast<int>(sum / (L - 10)) : f.raw.black_level;
  }
  for (int y = 0; y < H; ++y) {
    int sum = 0, used = 0;
    for (int yy = y - 40; yy <= y + 36; yy += 4)
      if (yy >= Z && yy < H) sum += rowoff[static_cast<std::size_t>(yy)], ++used;
    row_black[static_cast<std::size_t>(y)] =
        static_cast<std::uint16_t>(used ? sum / used : rowoff[static_cast<std::size_t>(y)]);
  }
  std::vector<std::vector<int>> pattern(4, std::vector<int>(static_cast<std::size_t>(W)));
  for (int q = 0; q < 4; ++q) {
    const int r0 = Z + q;
    const int ref = (row_black[static_cast<std::size_t>(r0)] + row_black[static_cast<std::size_t>(r0) + 4]) / 2;
    std::vector<int> off(static_cast<std::size_t>(W));
    for (int x = 0; x < W; ++x) off[static_cast<std::size_t>(x)] = ((f.at(x, r0) - ref) + (f.at(x, r0 + 4) - ref)) / 2;
    for (int x = 0; x < W; ++x) {
      long sum = 0, n = 0;
      for (int xx = x - 8 * 128; xx <= x + 8 * 127; xx += 8)
        if (xx >= 0 && xx < W) sum += off[static_cast<std::size_t>(xx)], ++n;
      pattern[static_cast<std::size_t>(q)][static_cast<std::size_t>(x)] = static_cast<int>(sum / n);
    }
  }
  auto black = [&](int x, int y) -> int {
    const int b = row_black[static_cast<std::size_t>(y)];
    return y < Z ? b : static_cast<std::uint16_t>(b + pattern[static_cast<std::size_t>((y - Z) % 4)][static_cast<std::size_t>(x)]);
  };
  long long sum = 0;
  for (int y = T; y < H; ++y)
    for (int x = L; x < W; ++x) sum += black(x, y);
  const long long count = static_cast<long long>(H - T) * (W - L);
  const double mean = count > 0 ? static_cast<double>(sum) / static_cast<double>(count) : f.raw.black_level;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      f.at(x, y) = static_cast<std::uint16_t>(
          std::clamp(f.at(x, y) + static_cast<int>(std::trunc(mean - black(x, y))), 0, 16383));
  return static_cast<int>(std::lround(mean));
}

// The stage gives what the definition gives on frames whose black frame ranges from
// ordinary (a black near 2048 with drift and pattern) to values that wrap around the
// 16-bit range or lie far from the mean, for odd sizes and borders down to the minimum.
TEST(BlackLevel, SameAsTheDefinition) {
  struct Case {
    const char* name;
    int w, h, left, top;
    int base, row_swing, column_swing;  // border levels
    int image;                          // image-area level
  };
  const Case cases[] = {
      {"ordinary", 333, 211, 41, 27, 2048, 30, 40, 3000},
      {"a 1000-column frame, column windows clipped at both sides", 1001, 60, 24, 14, 2048, 10, 90, 2100},
      {"narrowest borders", 37, 31, 10, 10, 2048, 5, 5, 2048},
      {"image area of one column", 23, 40, 22, 13, 1500, 200, 300, 1700},
      {"black at 0 with a strong pattern: values wrap", 130, 90, 20, 16, 0, 0, 3000, 50},
      {"bright border, dark image", 150, 70, 30, 20, 16000, 300, 350, 10},
      {"dark border, bright image", 150, 70, 30, 20, 30, 25, 20, 16000},
  };
  unsigned s = 31337;
  auto noise = [&s](int amplitude) {
    s = s * 1664525u + 1013904223u;
    return amplitude ? static_cast<int>((s >> 8) % (2u * static_cast<unsigned>(amplitude) + 1)) - amplitude : 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f(c.w, c.h, c.left, c.top), g(c.w, c.h, c.left, c.top);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const bool border = x < c.left || y < c.top;
        const int drift = c.row_swing * ((y / 7) % 3 - 1);
        const int pattern = (c.column_swing * ((x * 5) % 8)) / 7 - c.column_swing / 2 + noise(c.column_swing / 4);
        const int v = border ? c.base + drift + pattern : c.image + noise(400);
        f.at(x, y) = g.at(x, y) = static_cast<std::uint16_t>(std::clamp(v, 0, 16383));
      }
    testing::internal::CaptureStdout();
    const std::optional<int> black = detect_black_level(test::console(), f.raw, c.left, c.top, false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(black, plain_black_level(g, c.left, c.top));
    EXPECT_EQ(f.samples(), g.samples());
  }
}

// Every 16-bit value, in rows of several widths (whole groups of eight and leftovers):
// four times the value, held at 65535 above the 14-bit range.
TEST(Levels, SamplesTo16BitForEveryValue) {
  for (int w : {1, 7, 8, 9, 251}) {
    SCOPED_TRACE(w);
    const int h = (65536 + w - 1) / w;
    Image16 image(w, h);
    for (int i = 0; i < w * h; ++i) image.data()[i] = static_cast<std::uint16_t>(i);
    scale_samples_to_16bit(image.view());
    long wrong = 0;
    for (int i = 0; i < w * h; ++i) wrong += image.data()[i] != std::min((i % 65536) * 4, 65535);
    EXPECT_EQ(wrong, 0);
  }
}

TEST(BorderNoise, StripStatisticsAndFallbacks) {
  Frame f(40, 40, 20, 10, 100);
  // Column values 8..15 of rows y = 2, 6, 10, ...: 100 + (x - 8) on every row of phase 2.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 20; ++x) f.at(x, y) = static_cast<std::uint16_t>(y % 4 == 2 ? 100 + (x - 8) : 999);
  f.raw.black_level = 1234;
  {
    const BorderStats s =
        measure_border_noise(frame_view(f.raw), f.raw.black_level, 16, 2, 40, 4);  // 10 rows x 8 columns
    EXPECT_DOUBLE_EQ(s.mean, 103.5);
    // Sum of squared deviations of 0..7 about 3.5 is 42 per row; 80 samples.
    EXPECT_DOUBLE_EQ(s.stdev, std::sqrt(420.0 / 79.0));
  }
  struct Case {
    int x_end, y_start, y_end, y_step;
    double mean, stdev;
  };
  const Case fallbacks[] = {
      {8, 2, 40, 4, 1234, 8.0},                            // no column
      {5, 2, 40, 4, 1234, 8.0},                            // x_end below the first column
      {16, 30, 30, 4, 1234, 8.0},                          // empty row range
      {16, 30, 10, 4, 1234, 8.0}, {9, 2, 3, 4, 100, 8.0},  // one pixel: its value, no spread to measure
  };
  for (const Case& c : fallbacks) {
    const BorderStats s =
        measure_border_noise(frame_view(f.raw), f.raw.black_level, c.x_end, c.y_start, c.y_end, c.y_step);
    EXPECT_EQ(s.mean, c.mean) << c.x_end << " " << c.y_start << " " << c.y_end;
    EXPECT_EQ(s.stdev, c.stdev);
  }
  // Two pixels: ordinary sample deviation.
  const BorderStats two = measure_border_noise(frame_view(f.raw), f.raw.black_level, 10, 2, 3, 4);
  EXPECT_DOUBLE_EQ(two.mean, 100.5);
  EXPECT_DOUBLE_EQ(two.stdev, std::sqrt(0.5));
}

// The levels dcraw reads from a DNG: its verbose "Scaling with darkness B, saturation W"
// line, which it writes on standard error (ours, redirected to a file for the run).
std::pair<int, int> dcraw_levels(const std::string& file, const std::string& log) {
  std::fflush(stderr);
  const int saved = dup(2);
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
  std::string image;
  run_process({"dcraw", "-v", "-d", "-c", file}, &image);
  dup2(saved, 2);
  close(saved);
  std::FILE* in = std::fopen(log.c_str(), "r");
  char line[256];
  int black = -1, white = -1;
  while (in && std::fgets(line, sizeof line, in))
    if (std::sscanf(line, "Scaling with darkness %d, saturation %d", &black, &white) == 2) break;
  if (in) std::fclose(in);
  return {black, white};
}

TEST(BlackLevel, DebugFilesAreReadableDngs) {
  test::TempDir dir;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  // Larger than the 384 x 252 preview, so that dcraw takes the raw image as the main one.
  const int W = 420, H = 280, L = 24, T = 16;
  Frame f(W, H, L, T);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      f.at(x, y) =
          static_cast<std::uint16_t>(std::lround(black_at(x, y)) + (x >= L && y >= T ? (x * 37) % 900 : 0));
  const auto untouched = f.samples();
  testing::internal::CaptureStdout();
  // Stored as the pipeline stores it: the black level's files carry it.
  f.raw.white_level = detect_white_level(test::console(), f.raw, true);
  const std::optional<int> black_level = detect_black_level(test::console(), f.raw, L, T, true);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.raw.buffer, f.image.data());
  EXPECT_EQ(f.raw.white_level, 12500);
  ASSERT_TRUE(black_level);

  struct Expect {
    const char* name;
    bool samples_known;
    std::vector<std::uint16_t> samples;
    int black, white;  // -1: the black frame's extremes over the image area
  };
  const Expect files[] = {{"untouched.dng", true, untouched, 2048, 12500},
                          {"black.dng", false, {}, -1, -1},
                          {"subtracted.dng", true, f.samples(), *black_level, 12500}};
  for (const Expect& e : files) {
    SCOPED_TRACE(e.name);
    std::string ident;
    run_process({"dcraw", "-v", "-i", "-t", "0", e.name}, &ident);
    EXPECT_NE(ident.find("Full size:    420 x 280"), std::string::npos) << ident;
    test::Samples back;
    ASSERT_TRUE(test::read_with_dcraw(e.name, back));
    ASSERT_EQ(back.width, W);
    ASSERT_EQ(back.height, H);
    const std::vector<std::uint16_t> got(back.v.begin(), back.v.end());
    if (e.samples_known) {
      EXPECT_EQ(got, e.samples);
    }
    int black = e.black, white = e.white;
    if (black < 0) {
      black = 65535;
      white = 0;
      for (int y = T; y < H; ++y)
        for (int x = L; x < W; ++x) {
          black = std::min<int>(black, got[static_cast<std::size_t>(y) * W + x]);
          white = std::max<int>(white, got[static_cast<std::size_t>(y) * W + x]);
        }
      // The black frame carries the drift and the column pattern of the borders.
      EXPECT_GT(white - black, 20);
    }
    EXPECT_EQ(dcraw_levels(e.name, dir.file("dcraw.log")), std::make_pair(black, white));
  }
  ASSERT_EQ(chdir(old_cwd), 0);
}

}  // namespace
}  // namespace lumaweld
