#include "reconstruct/edge_directed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blend/fullres_curve.h"
#include "ev_fixtures.h"
#include "golden.h"
#include "raw/ev_tables.h"
#include "reconstruct/mean23.h"
#include "report_sinks.h"

namespace lumaweld {
namespace {

constexpr int kBlack = 8192;
constexpr int kWhite = 60000;

struct Frame {
  Image16 pixels;
  RawDescriptor raw;
  Frame(int w, int h, std::uint16_t fill) : pixels(w, h + 1) {
    for (std::size_t k = 0; k < pixels.size(); ++k) pixels.data()[k] = fill;
    raw.buffer = pixels.data();
    raw.width = w;
    raw.height = h;
    raw.pitch = 2 * w;
    raw.frame_size = raw.pitch * h;
    raw.black_level = kBlack;
    raw.white_level = kWhite;
  }
};

const EvTables& tables() { return test::ev_tables_for(kBlack, kWhite); }

// A guide whose packed rows are the frame rows themselves, every plane and the luminance
// equal to `value` truncated.
AmazeGuide identity_guide(int w, int h, const std::vector<float>& value) {
  AmazeGuide g;
  g.guide_row.resize(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) g.guide_row[static_cast<std::size_t>(y)] = y;
  for (Image16* p : {&g.red, &g.green, &g.blue, &g.luma_storage}) {
    p->allocate(w, h);
    for (std::size_t k = 0; k < p->size(); ++k) p->data()[k] = clamp_u16(value[k]);
  }
  g.luma = g.luma_storage.view();
  return g;
}

// The same with the packed rows in reverse order: frame row y at packed row h - 1 - y.
AmazeGuide reversed_guide(int w, int h, const std::vector<float>& value) {
  AmazeGuide g = identity_guide(w, h, value);
  for (int y = 0; y < h; ++y) g.guide_row[static_cast<std::size_t>(y)] = h - 1 - y;
  for (Image16* p : {&g.red, &g.green, &g.blue, &g.luma_storage})
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p->at(x, h - 1 - y) = clamp_u16(value[static_cast<std::size_t>(y * w + x)]);
  return g;
}

struct RowPatternCase {
  int bright[4];
  int height;
  std::vector<int> expected_guide_row;
};

// Dark rows pack from the first dark row's own index, bright rows from 2 * floor(H / 4)
// further down; the bright pass stops before row H and may overwrite packed dark rows.
TEST(AmazeGuidePacking, GuideRowsFollowTheRowPattern) {
  const std::vector<RowPatternCase> cases = {
      // ddBB, H = 12: dark 0 1 4 5 8 9 -> 0..5; bright 2 3 6 7 10 11 -> 8 9 10 11, then stop.
      {{0, 0, 1, 1}, 12, {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 0, 0}},
      // BBdd, H = 12: dark 2 3 6 7 10 11 -> 2..7; bright 0 1 4 5 8 9 -> 6..11 (over dark 6, 7).
      {{1, 1, 0, 0}, 12, {6, 7, 2, 3, 8, 9, 4, 5, 10, 11, 6, 7}},
      // dBBd, H = 10: dark 0 3 4 7 8 -> 0..4; bright 1 2 5 6 9 -> 5 6 7 8 9.
      {{0, 1, 1, 0}, 10, {0, 5, 6, 1, 2, 7, 8, 3, 4, 9}},
  };
  for (const auto& c : cases) {
    Frame f(8, c.height, kBlack + 400);
    // amaze_demosaic runs on the packed mosaic; only the row mapping is checked here.
    AmazeGuide g = build_amaze_guide(test::console(), f.raw, c.bright, false);
    std::vector<int> got(g.guide_row.begin(), g.guide_row.end());
    EXPECT_EQ(got, c.expected_guide_row) << "pattern " << c.bright[0] << c.bright[1] << c.bright[2]
                                         << c.bright[3];
  }
}

// Green is packed at half its signal above black and restored, limited to 65535.
TEST(AmazeGuidePacking, FlatFrameRestoresGreenAndClampsTheTop) {
  const int pattern[4] = {0, 0, 1, 1};
  {
    Frame f(40, 40, kBlack + 1000);
    AmazeGuide g = build_amaze_guide(test::console(), f.raw, pattern, false);
    // Packed rows 20 and 21 stay empty (the bright half starts at 2 + 2 * 10), and the
    // frame edges are reflections: look at the inner parts of both halves.
    for (int y : {5, 8, 11, 14, 27, 30, 33})
      for (int x = 5; x < 35; ++x) {
        ASSERT_NEAR(g.green.at(x, y), kBlack + 1000, 2.0) << x << "," << y;
        ASSERT_NEAR(g.red.at(x, y), kBlack + 1000, 2.0);
        ASSERT_NEAR(g.blue.at(x, y), kBlack + 1000, 2.0);
      }
  }
  {
    // High contrast makes the demosaic overshoot; the restored green stays in range.
    Frame f(40, 40, 0);
    std::srand(7);
    for (int k = 0; k < 40 * 40; ++k) f.raw.buffer[k] = (std::rand() & 1) ? 65535 : kBlack;
    AmazeGuide g = build_amaze_guide(test::console(), f.raw, pattern, false);
    int at_limit = 0;
    for (std::size_t k = 0; k < g.green.size(); ++k) {
      ASSERT_LE(g.green.data()[k], 65535.0f);
      ASSERT_GE(g.green.data()[k], 0.0f);
      if (g.green.data()[k] == 65535.0f) ++at_limit;
    }
    EXPECT_GT(at_limit, 0);
  }
}

// Luminance of a straight edge; direction 8 follows x - y = const when the other exposure
// lies below (s = +1), direction 2 when it lies above (s = -1).
TEST(EdgeDirections, StraightEdgesPickTheirDirection) {
  const int W = 40, H = 40;
  const int pattern[4] = {0, 0, 1, 1};  // rows 0, 1 dark; row 1 looks down (s = +1), row 0 up
  struct Case {
    int slope_sign;  // +1: edge along x - y = c; -1: along x + y = c
    int row;
    int expected;
  };
  const std::vector<Case> cases = {{+1, 17, 8}, {+1, 16, 2}, {-1, 17, 2}, {-1, 16, 8}};
  for (const auto& c : cases) {
    std::vector<float> lum(static_cast<std::size_t>(W * H));
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int u = c.slope_sign > 0 ? x - y : x + y;
        const int c0 = c.slope_sign > 0 ? 0 : 40;
        lum[static_cast<std::size_t>(y * W + x)] = u >= c0 ? kBlack + 20000.0f : kBlack + 200.0f;
      }
    Frame f(W, H, kBlack + 100);
    AmazeGuide g = identity_guide(W, H, lum);
    std::vector<double> curve(65536, 0.0);  // every dark pixel in deep shadow
    Image<std::uint8_t> map(W, H);
    testing::internal::CaptureStdout();
    estimate_edge_directions(test::console(), f.raw, pattern, g, tables(), 65535, curve, false, map.view());
    testing::internal::GetCapturedStdout();
    const int x = c.slope_sign > 0 ? c.row : 40 - c.row;  // a pixel on the edge
    EXPECT_EQ(map.at(x, c.row), c.expected) << "slope " << c.slope_sign << " row " << c.row;
    // Away from the edge every direction costs only its penalty: vertical.
    EXPECT_EQ(map.at(c.slope_sign > 0 ? x + 12 : x - 12, c.row), EDGE_VERTICAL);
  }
}

// A luminance symmetric about a column makes direction d and 10 - d cost the same;
// the lower index must win every such tie.
TEST(EdgeDirections, TiesGoToTheLowerIndex) {
  const int W = 31, H = 31, x0 = 15;
  const int pattern[4] = {0, 0, 1, 1};
  int non_vertical = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::srand(seed);
    std::vector<float> lum(static_cast<std::size_t>(W * H));
    for (int y = 0; y < H; ++y)
      for (int u = 0; u <= x0; ++u) {
        const float v = static_cast<float>(kBlack + std::rand() % 30000);
        lum[static_cast<std::size_t>(y * W + x0 + u)] = v;
        lum[static_cast<std::size_t>(y * W + x0 - u)] = v;
      }
    Frame f(W, H, kBlack + 100);
    AmazeGuide g = identity_guide(W, H, lum);
    std::vector<double> curve(65536, 0.0);
    Image<std::uint8_t> map(W, H);
    testing::internal::CaptureStdout();
    estimate_edge_directions(test::console(), f.raw, pattern, g, tables(), 65535, curve, false, map.view());
    testing::internal::GetCapturedStdout();
    for (int y = 5; y < H - 5; ++y) {
      if (pattern[y & 3]) continue;
      const int d = map.at(x0, y);
      EXPECT_LE(d, EDGE_VERTICAL) << "seed " << seed << " row " << y;
      if (d != EDGE_VERTICAL) ++non_vertical;
    }
  }
  EXPECT_GT(non_vertical, 0) << "no tie was exercised";
}

// Well-exposed dark rows and unclipped bright rows are not searched: both statistics are
// 0.00 % and every missing value is the 2:1 EV mean of the nearest same-column samples.
TEST(EdgeDirections, NothingSearchedGivesVerticalInterpolation) {
  const int W = 24, H = 24;
  const int pattern[4] = {1, 0, 0, 1};  // BddB
  std::vector<float> lum(static_cast<std::size_t>(W * H));
  Frame f(W, H, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int v = kBlack + 500 + 37 * x + 11 * y + ((x * y) % 7) * 90;
      f.raw.buffer[y * W + x] = static_cast<std::uint16_t>(v);
      lum[static_cast<std::size_t>(y * W + x)] = static_cast<float>(v) + 0.75f;
    }
  AmazeGuide g = identity_guide(W, H, lum);
  std::vector<double> curve(65536, 1.0);
  Image<std::uint8_t> map(W, H);
  EdgeStatistics st;
  testing::internal::CaptureStdout();
  estimate_edge_directions(test::console(), f.raw, pattern, g, tables(), 65535, curve, false, map.view(), &st);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Edge-directed interpolation...\nSemi-overexposed: 0.00%\nDeep shadows    : 0.00%\n");
  EXPECT_EQ(st.searched_bright + st.searched_dark, 0);
  EXPECT_GT(st.skipped_bright, 0);
  EXPECT_GT(st.skipped_dark, 0);

  Image16 dark(W, H), bright(W, H);
  interpolate_along_edges(f.raw, pattern, g, map.view(), tables(), dark.view(), bright.view());
  const auto& ev = tables();
  for (int y = 2; y < H - 2; ++y) {
    const int s = edge_row_direction(pattern, y);
    const bool b = pattern[y & 3] != 0;
    for (int x = 2; x < W - 2; ++x) {
      const Image16& own = b ? bright : dark;
      const Image16& other = b ? dark : bright;
      ASSERT_EQ(own.at(x, y), f.raw.buffer[y * W + x]);
      const int A = static_cast<int>(lum[static_cast<std::size_t>((y + s) * W + x)]);
      const int B = static_cast<int>(lum[static_cast<std::size_t>((y - 2 * s) * W + x)]);
      const int e = (2 * ev.ev_from_raw[static_cast<std::size_t>(A)] + ev.ev_from_raw[static_cast<std::size_t>(B)]) / 3;
      ASSERT_EQ(other.at(x, y), ev.raw_from_ev(e)) << x << "," << y;
    }
  }
  // Columns W - 2 and W - 1 are left to the border fill.
  EXPECT_EQ(dark.at(W - 2, 5), 0);
}

// Clipped bright pixels are searched and counted; the percentage is of bright pixels
// inside the search margin.
TEST(EdgeDirections, ClippedBrightPixelsAreSearched) {
  const int W = 21, H = 21;
  const int pattern[4] = {0, 0, 1, 1};
  std::vector<float> lum(static_cast<std::size_t>(W * H), kBlack + 3000.0f);
  Frame f(W, H, kBlack + 3000);
  // Clip the left half of every bright row.
  for (int y = 0; y < H; ++y)
    if (pattern[y & 3])
      for (int x = 0; x < 8; ++x) f.raw.buffer[y * W + x] = 50000;
  AmazeGuide g = identity_guide(W, H, lum);
  std::vector<double> curve(65536, 1.0);
  Image<std::uint8_t> map(W, H);
  EdgeStatistics st;
  testing::internal::CaptureStdout();
  estimate_edge_directions(test::console(), f.raw, pattern, g, tables(), 50000, curve, false, map.view(), &st);
  const std::string out = testing::internal::GetCapturedStdout();
  // Columns 5..15 are inside the margin, 5..7 of them clipped: 3 of 11.
  EXPECT_EQ(st.searched_bright * 11, (st.searched_bright + st.skipped_bright) * 3);
  EXPECT_NE(out.find("Semi-overexposed: 27.27%\n"), std::string::npos) << out;
}

// Searched and skipped pixels in runs of every length, near the margins too: each
// searched pixel gets the direction of lowest cost (the lowest index on a tie), computed
// here pixel by pixel from its 11-column window; every other pixel stays vertical. The
// window reads the luminance in frame row order whatever the packing (odd seeds pack the
// rows in reverse).
TEST(EdgeDirections, SearchedRunsMatchAPixelByPixelSearch) {
  const int W = 97, H = 36;
  const int pattern[4] = {0, 1, 1, 0};  // dBBd
  const int clip = 40000;
  const auto& ev = tables();
  std::vector<double> curve(65536, 0.0);
  for (std::size_t v = 1; v < curve.size(); v += 2) curve[v] = 1.0;  // odd dark samples skipped
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::srand(seed);
    std::vector<float> lum(static_cast<std::size_t>(W * H));
    for (float& v : lum) v = static_cast<float>(kBlack + std::rand() % 40000);
    Frame f(W, H, 0);
    for (int y = 0; y < H; ++y) {
      const bool bright = pattern[y & 3] != 0;
      bool search = std::rand() % 2 != 0;
      for (int x = 0; x < W; ++x) {
        if (std::rand() % (1 + static_cast<int>(seed) * 3) == 0) search = !search;  // runs
        const int even = kBlack + 2 * (std::rand() % 1000);
        f.raw.buffer[y * W + x] =
            static_cast<std::uint16_t>(bright ? (search ? clip + 5 : clip - 5) : (search ? even : even + 1));
      }
    }
    AmazeGuide g = seed % 2 ? reversed_guide(W, H, lum) : identity_guide(W, H, lum);
    Image<std::uint8_t> map(W, H);
    testing::internal::CaptureStdout();
    estimate_edge_directions(test::console(), f.raw, pattern, g, ev, clip, curve, false, map.view());
    testing::internal::GetCapturedStdout();

    long searched = 0;
    for (int y = 5; y < H - 5; ++y) {
      const int s = edge_row_direction(pattern, y);
      for (int x = 5; x < W - 5; ++x) {
        const int p = f.raw.buffer[y * W + x];
        const bool search = pattern[y & 3] ? p >= clip : !(curve[static_cast<std::size_t>(p)] > 0.8);
        if (!search) {
          ASSERT_EQ(map.at(x, y), EDGE_VERTICAL) << x << "," << y;
          continue;
        }
        ++searched;
        // The luminance as one linear array, as the window reaches into neighbouring rows.
        auto e_at = [&](int row, int col) {
          return ev.ev_from_raw[static_cast<std::size_t>(lum[static_cast<std::size_t>(row * W + col)])];
        };
        long best = 0;
        int best_d = -1;
        for (int d = 0; d < 11; ++d) {
          const EdgeDirection& e = EDGE_DIRECTIONS[static_cast<std::size_t>(d)];
          long cost = static_cast<long>(EDGE_STEP_PENALTY) * std::abs(d - EDGE_VERTICAL);
          for (int c = x - 5; c <= x + 5; ++c) {
            const long l0 = e_at(y + 2 * s, c + e.a0), l1 = e_at(y + s, c + e.a1);
            const long l2 = e_at(y - 2 * s, c + e.a2), l3 = e_at(y - 3 * s, c + e.a3);
            cost += std::labs(l0 - l1) + std::labs(l1 - l2) + std::labs(l2 - l3);
          }
          if (best_d < 0 || cost < best) {
            best = cost;
            best_d = d;
          }
        }
        ASSERT_EQ(map.at(x, y), best_d) << "seed " << seed << " at " << x << "," << y;
      }
    }
    EXPECT_GT(searched, 0);
  }
}

// Along any direction map, each missing value is the 2:1 EV mean of the guide plane of the
// pixel's own colour at the direction's points in the near and the far row; the frame's
// own samples are copied. Columns 2 ... W - 3 (W - 2 for odd widths) of rows 2 ... H - 3
// are written and nothing else, at every width from the smallest the program takes; the
// map may share its memory with the rows written.
TEST(EdgeInterpolation, EveryDirectionReadsThePlaneOfThePixelsColour) {
  struct Case {
    int w, h;
    int pattern[4];
  };
  const Case cases[] = {{5, 5, {0, 0, 1, 1}}, {6, 7, {1, 1, 0, 0}}, {13, 12, {0, 1, 1, 0}},
                        {24, 23, {1, 0, 0, 1}}, {31, 18, {0, 0, 1, 1}}};
  const auto& ev = tables();
  const std::uint16_t untouched = 4321;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const int W = c.w, H = c.h;
    std::srand(static_cast<unsigned>(W * 100 + H));
    Frame f(W, H, 0);
    for (int k = 0; k < W * H; ++k) f.raw.buffer[k] = static_cast<std::uint16_t>(kBlack + std::rand() % 40000);
    AmazeGuide g;
    g.guide_row.resize(static_cast<std::size_t>(H));
    for (auto& r : g.guide_row) r = std::rand() % H;
    const int base[3] = {kBlack + 1000, kBlack + 9000, kBlack + 30000};  // one range per plane
    Image16* planes[3] = {&g.red, &g.green, &g.blue};
    for (int k = 0; k < 3; ++k) {
      planes[k]->allocate(W, H);
      for (std::size_t i = 0; i < planes[k]->size(); ++i)
        planes[k]->data()[i] = static_cast<std::uint16_t>(base[k] + std::rand() % 5000);
    }
    Image<std::uint8_t> map(W, H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        map.at(x, y) = static_cast<std::uint8_t>(y >= 5 && y < H - 5 && x >= 5 && x < W - 5 ? std::rand() % 11
                                                                                           : EDGE_VERTICAL);
    Image16 dark(W, H), bright(W, H);
    for (Image16* im : {&dark, &bright})
      for (std::size_t i = 0; i < im->size(); ++i) im->data()[i] = untouched;
    interpolate_along_edges(f.raw, c.pattern, g, map.view(), ev, dark.view(), bright.view());

    const int last = W % 2 ? W - 2 : W - 3;
    for (int y = 0; y < H; ++y) {
      const int s = edge_row_direction(c.pattern, y);
      const bool b = c.pattern[y & 3] != 0;
      for (int x = 0; x < W; ++x) {
        const Image16& own = b ? bright : dark;
        const Image16& other = b ? dark : bright;
        if (y < 2 || y > H - 3 || x < 2 || x > last) {
          ASSERT_EQ(own.at(x, y), untouched) << x << "," << y;
          ASSERT_EQ(other.at(x, y), untouched) << x << "," << y;
          continue;
        }
        ASSERT_EQ(own.at(x, y), f.raw.buffer[y * W + x]);
        const EdgeDirection& e = EDGE_DIRECTIONS[map.at(x, y)];
        const Image16& plane = *planes[cfa_colour(x, y)];
        const int A = plane.at(x + e.a1, g.guide_row[static_cast<std::size_t>(y + s)]);
        const int B = plane.at(x + e.a2, g.guide_row[static_cast<std::size_t>(y - 2 * s)]);
        const int v = (2 * ev.ev_from_raw[static_cast<std::size_t>(A)] + ev.ev_from_raw[static_cast<std::size_t>(B)]) / 3;
        ASSERT_EQ(other.at(x, y), ev.raw_from_ev(v)) << x << "," << y;
      }
    }

    // The same with the map's rows in the first half of the rows of either image.
    for (int in_bright = 0; in_bright < 2; ++in_bright) {
      Image16 dark2(W, H), bright2(W, H);
      Image16& host = in_bright ? bright2 : dark2;
      ImageView<std::uint8_t> shared(reinterpret_cast<std::uint8_t*>(host.data()), W, H, 2 * W);
      for (int y = 0; y < H; ++y) std::memcpy(shared.row(y), map.view().row(y), static_cast<std::size_t>(W));
      interpolate_along_edges(f.raw, c.pattern, g, shared, ev, dark2.view(), bright2.view());
      for (int y = 2; y < H - 2; ++y)
        for (int x = 2; x <= last; ++x) {
          ASSERT_EQ(dark2.at(x, y), dark.at(x, y)) << "map in " << (in_bright ? "bright" : "dark") << " " << x << "," << y;
          ASSERT_EQ(bright2.at(x, y), bright.at(x, y)) << "map in " << (in_bright ? "bright" : "dark") << " " << x << "," << y;
        }
    }
  }
}

}  // namespace
}  // namespace lumaweld

namespace lumaweld {
namespace {

// Reference vectors with the default method: from the working frame after bad-pixel
// repair, the edge-directed stage and the border fill give the interpolated images.
TEST(EdgeDirected, GoldenVectors) {
  const auto vectors = test::golden_pipeline_vectors();
  if (vectors.empty()) GTEST_SKIP() << "reference vectors absent";
  int checked = 0;
  for (const std::string& dir : vectors) {
    SCOPED_TRACE(dir);
    test::GoldenFrame g = test::load_golden_frame(dir, "normal");
    if (g.has_arg("--mean23")) continue;
    const int W = g.raw.width, H = g.raw.height;
    std::vector<double> curve;
    curve = build_fullres_curve(test::console(), g.raw.black_level, false);
    Image16 dark(W, H), bright(W, H);
    testing::internal::CaptureStdout();
    interpolate_amaze_edge(test::console(), g.raw, g.row_is_bright, g.ev, g.num("bright_clip_level"), curve, dark.view(),
                           bright.view());
    fill_interpolation_borders(g.raw, g.row_is_bright, dark.view(), bright.view());
    const std::string out = testing::internal::GetCapturedStdout();
    // The statistics lines are part of the reference report.
    const auto report = test::read_lines(dir + "/report.txt");
    for (const char* label : {"Semi-overexposed: ", "Deep shadows    : "}) {
      std::string expected;
      for (const auto& line : report)
        if (line.rfind(label, 0) == 0) expected = line;
      EXPECT_NE(out.find(expected + "\n"), std::string::npos) << "expected " << expected << " in\n" << out;
    }
    EXPECT_TRUE(test::same_as_stage(dark.view(), dir, "dark_interpolated"));
    EXPECT_TRUE(test::same_as_stage(bright.view(), dir, "bright_interpolated"));
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

}  // namespace
}  // namespace lumaweld
