#include "reconstruct/mean23.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ev_fixtures.h"
#include "frames.h"
#include "golden.h"
#include "report_sinks.h"

namespace lumaweld {
namespace {

// EV tables in which an EV is just the sample minus 1000, so an EV mean is a plain mean of
// samples and values below 1000 have negative EVs.
constexpr int LINEAR_ZERO = 1000;

// The frame with the images the stage writes.
struct Frame : test::BareFrame {
  Image16 dark, bright;
  Frame(int w, int h, int white_level = 60000)
      : BareFrame(w, h, LINEAR_ZERO, white_level), dark(w, h), bright(w, h) {}
};

const int DDBB[4] = {0, 0, 1, 1};
const int DBBD[4] = {0, 1, 1, 0};

int ev_mean(std::initializer_list<int> samples) {
  int s = 0;
  for (int v : samples) s += v - LINEAR_ZERO;
  return s / static_cast<int>(samples.size()) + LINEAR_ZERO;
}

void run_mean23(Frame& f, const int rib[4], int bright_clip_level) {
  const EvTables ev = test::linear_ev_tables(LINEAR_ZERO);
  testing::internal::CaptureStdout();
  interpolate_mean23(test::console(), f.raw, rib, ev, bright_clip_level, f.dark.view(), f.bright.view());
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Interpolation   : mean23\n");
}

// Distinct, unclipped samples: 2000 + 37 * (y * W + x) mod 20011.
void fill_distinct(Frame& f) {
  for (int y = 0; y < f.raw.height; ++y)
    for (int x = 0; x < f.raw.width; ++x)
      f.at(x, y) = static_cast<std::uint16_t>(2000 + (37 * (y * f.raw.width + x)) % 20011);
}

TEST(Mean23, WritesRowsTwoToHMinusThreeAndColumnsUpToTheLastFullPair) {
  struct Case {
    int width;
    int last_column;
  };
  for (Case c : {Case{12, 9}, Case{13, 9}, Case{11, 7}, Case{10, 7}}) {
    SCOPED_TRACE("W = " + std::to_string(c.width));
    const int H = 9;
    Frame f(c.width, H);
    fill_distinct(f);
    const Image16 before = f.samples.clone();
    std::fill(f.dark.data(), f.dark.data() + f.dark.size(), 1);
    std::fill(f.bright.data(), f.bright.data() + f.bright.size(), 1);
    run_mean23(f, DDBB, 60000);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < c.width; ++x) {
        const bool inside = y >= 2 && y <= H - 3 && x >= 2 && x <= c.last_column;
        EXPECT_EQ(f.dark.at(x, y) != 1, inside) << x << "," << y;
        EXPECT_EQ(f.bright.at(x, y) != 1, inside) << x << "," << y;
      }
    EXPECT_EQ(test::count_differences(before.view(), f.samples.view()), 0) << "the frame is read only";
  }
}

TEST(Mean23, TooFewRowsWritesNothing) {
  Frame f(8, 4);
  fill_distinct(f);
  run_mean23(f, DDBB, 60000);
  EXPECT_TRUE(std::all_of(f.dark.data(), f.dark.data() + f.dark.size(), [](auto v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(f.bright.data(), f.bright.data() + f.bright.size(), [](auto v) { return v == 0; }));
}

// The neighbourhoods: own = frame sample; red/blue from two rows up and down; green from
// the near row's diagonals and the far row, near/far chosen by the row pattern.
TEST(Mean23, AveragesTheNearestSameColourSamplesOfTheOtherExposure) {
  Frame f(10, 10);
  fill_distinct(f);
  run_mean23(f, DDBB, 60000);
  auto s = [&](int x, int y) { return static_cast<int>(f.at(x, y)); };
  struct Case {
    const char* what;
    int x, y;
    bool bright_row;
    int expected;
  };
  const Case cases[] = {
      // Dark row 5 (row 6 bright): near 6, far 3.
      {"green (5,4)", 4, 5, false, ev_mean({s(3, 6), s(5, 6), s(4, 3)})},
      {"blue (5,5)", 5, 5, false, ev_mean({s(5, 3), s(5, 7)})},
      // Dark row 4 (row 5 dark): near 3, far 6.
      {"red (4,4)", 4, 4, false, ev_mean({s(4, 2), s(4, 6)})},
      {"green (4,5)", 5, 4, false, ev_mean({s(4, 3), s(6, 3), s(5, 6)})},
      // Bright row 6 (row 7 bright): near 5, far 8.
      {"green (6,3)", 3, 6, true, ev_mean({s(2, 5), s(4, 5), s(3, 8)})},
      // Bright row 7 (row 8 dark): near 8, far 5.
      {"green (7,2)", 2, 7, true, ev_mean({s(1, 8), s(3, 8), s(2, 5)})},
      {"blue (7,7)", 7, 7, true, ev_mean({s(7, 5), s(7, 9)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Image16& own = c.bright_row ? f.bright : f.dark;
    const Image16& other = c.bright_row ? f.dark : f.bright;
    EXPECT_EQ(own.at(c.x, c.y), f.at(c.x, c.y));
    EXPECT_EQ(other.at(c.x, c.y), c.expected);
  }
}

TEST(Mean23, PatternStartingMidPairPicksNearAndFarRowsFromTheFlags) {
  // dBBd: row 4 dark, row 5 bright (near 5, far 2); row 3 dark, row 4 dark (near 2, far 5).
  Frame f(10, 10);
  fill_distinct(f);
  run_mean23(f, DBBD, 60000);
  auto s = [&](int x, int y) { return static_cast<int>(f.at(x, y)); };
  EXPECT_EQ(f.bright.at(5, 4), ev_mean({s(4, 5), s(6, 5), s(5, 2)}));
  EXPECT_EQ(f.bright.at(4, 3), ev_mean({s(3, 2), s(5, 2), s(4, 5)}));
  EXPECT_EQ(f.dark.at(3, 2), ev_mean({s(2, 1), s(4, 1), s(3, 4)}));  // bright row 2, near 1, far 4
}

// Clip rules: a two-sample mean is exactly C once one sample reaches C; a three-sample mean
// is only raised to C. C comes from bright_clip_level on dark rows, white_level on bright rows.
TEST(Mean23, ClippedNeighbours) {
  const int clip = 30000, white = 40000;
  struct Case {
    const char* what;
    int x, y;             // pixel written in the other image
    int sx[3], sy[3], n;  // its neighbours
    int values[3];
    int expected;
  };
  const Case cases[] = {
      // Dark row 4, red: neighbours (4,2) and (4,6) are bright rows, clip at 30000.
      {"two below clip", 4, 4, {4, 4}, {2, 6}, 2, {29999, 20001}, ev_mean({29999, 20001})},
      {"two, one at clip", 4, 4, {4, 4}, {2, 6}, 2, {30000, 2000}, clip},
      {"two, one above clip", 4, 4, {4, 4}, {2, 6}, 2, {2000, 50000}, clip},
      // Dark row 5, green (5,4): neighbours (3,6), (5,6), (4,3); only row 6 is bright, but
      // every sample is tested against C.
      {"three, mean below clip", 4, 5, {3, 5, 4}, {6, 6, 3}, 3, {30000, 2000, 2000}, clip},
      {"three, mean above clip",
       4,
       5,
       {3, 5, 4},
       {6, 6, 3},
       3,
       {45000, 40000, 30000},
       ev_mean({45000, 40000, 30000})},
      {"three below clip",
       4,
       5,
       {3, 5, 4},
       {6, 6, 3},
       3,
       {29999, 29999, 2000},
       ev_mean({29999, 29999, 2000})},
      // Bright row 6, red (6,6): neighbours (6,4), (6,8) are dark rows, clip at white.
      {"bright row, dark at bright clip", 6, 6, {6, 6}, {4, 8}, 2, {35000, 30000}, ev_mean({35000, 30000})},
      {"bright row, dark at white", 6, 6, {6, 6}, {4, 8}, 2, {40000, 2000}, white},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f(10, 10, white);
    fill_distinct(f);
    for (int i = 0; i < c.n; ++i) f.at(c.sx[i], c.sy[i]) = static_cast<std::uint16_t>(c.values[i]);
    run_mean23(f, DDBB, clip);
    const bool bright_row = DDBB[c.y % 4] != 0;
    EXPECT_EQ((bright_row ? f.dark : f.bright).at(c.x, c.y), c.expected);
  }
}

TEST(Mean23, NegativeEvsTruncateTowardZero) {
  struct Case {
    const char* what;
    int x, y, sx[3], sy[3], n, ev[3], expected_ev;
  };
  const Case cases[] = {
      {"two: -3 / 2", 4, 4, {4, 4}, {2, 6}, 2, {-1, -2}, -1},
      {"two: -5 / 2", 4, 4, {4, 4}, {2, 6}, 2, {-4, -1}, -2},
      {"three: -4 / 3", 4, 5, {3, 5, 4}, {6, 6, 3}, 3, {-1, -1, -2}, -1},
      {"three: -8 / 3", 4, 5, {3, 5, 4}, {6, 6, 3}, 3, {-3, -3, -2}, -2},
      {"three: 4 / 3", 4, 5, {3, 5, 4}, {6, 6, 3}, 3, {1, 1, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f(10, 10);
    fill_distinct(f);
    for (int i = 0; i < c.n; ++i) f.at(c.sx[i], c.sy[i]) = static_cast<std::uint16_t>(LINEAR_ZERO + c.ev[i]);
    run_mean23(f, DDBB, 60000);
    EXPECT_EQ(f.bright.at(c.x, c.y), LINEAR_ZERO + c.expected_ev);
  }
}

TEST(Mean23, WorksOnRealEvTables) {
  // Samples 4 and 16 14-bit units above black: their EV mean lies about 8.2 units above
  // black (33 in 16-bit units), below the arithmetic mean of 10 units (40).
  Frame f(10, 10);
  f.raw.black_level = 8192;
  f.raw.white_level = 60000;
  EvTables ev;
  build_ev_tables(ev, f.raw.black_level, f.raw.white_level);
  std::fill(f.samples.data(), f.samples.data() + f.samples.size(), std::uint16_t{8192});
  f.at(4, 2) = 8192 + 16;
  f.at(4, 6) = 8192 + 64;
  testing::internal::CaptureStdout();
  interpolate_mean23(test::console(), f.raw, DDBB, ev, 30000, f.dark.view(), f.bright.view());
  testing::internal::GetCapturedStdout();
  const int e = (ev.ev_from_raw[8192 + 16] + ev.ev_from_raw[8192 + 64]) / 2;
  EXPECT_EQ(f.bright.at(4, 4), ev.raw_from_ev(e));
  EXPECT_GT(f.bright.at(4, 4), 8192 + 16);
  EXPECT_LT(f.bright.at(4, 4), 8192 + 40);  // a geometric, not an arithmetic, mean
}

// The border fill: every value is a frame sample two rows or columns away, later steps
// overwriting earlier ones.
TEST(Mean23, BorderFill) {
  for (int W : {11, 12}) {
    for (const int* rib : {DDBB, DBBD}) {
      SCOPED_TRACE("W = " + std::to_string(W) + (rib == DDBB ? " ddBB" : " dBBd"));
      const int H = 9;
      Frame f(W, H);
      fill_distinct(f);
      run_mean23(f, rib, 60000);
      fill_interpolation_borders(f.raw, rib, f.dark.view(), f.bright.view());
      auto own = [&](int x, int y) { return (rib[y % 4] ? f.bright : f.dark).at(x, y); };
      auto other = [&](int x, int y) { return (rib[y % 4] ? f.dark : f.bright).at(x, y); };
      for (int x = 0; x < W; ++x) {
        SCOPED_TRACE("x = " + std::to_string(x));
        const bool last3 = x >= W - 3;
        EXPECT_EQ(other(x, 0), f.at(x, 2));
        EXPECT_EQ(other(x, 1), f.at(x, 3));
        EXPECT_EQ(own(x, 0), f.at(x, 0));
        EXPECT_EQ(own(x, 1), f.at(x, 1));
        // Row 2: frame row 4, except the side columns (step 3) from row 0.
        EXPECT_EQ(other(x, 2), (x < 2 || last3) ? f.at(last3 ? x - 2 : x, 0) : f.at(x, 4));
        EXPECT_EQ(other(x, H - 1), last3 ? f.at(x - 2, H - 3) : f.at(x, H - 3));
        EXPECT_EQ(other(x, H - 2), last3 ? f.at(x - 2, H - 4) : f.at(x, H - 4));
        EXPECT_EQ(own(x, H - 1), last3 ? f.at(x - 2, H - 1) : f.at(x, H - 1));
      }
      for (int y = 2; y < H; ++y) {
        SCOPED_TRACE("y = " + std::to_string(y));
        for (int x : {0, 1}) {
          EXPECT_EQ(own(x, y), f.at(x, y));
          EXPECT_EQ(other(x, y), f.at(x, y - 2));
        }
        for (int x = W - 3; x < W; ++x) {
          EXPECT_EQ(own(x, y), f.at(x - 2, y));
          EXPECT_EQ(other(x, y), f.at(x - 2, y - 2));
        }
      }
      // The interior keeps the interpolation: pixel (4, 4) of the other image is a mean.
      const int y = 4, x = 4;
      EXPECT_EQ(other(x, y), ev_mean({f.at(x, y - 2), f.at(x, y + 2)}));
    }
  }
}

TEST(Mean23, BorderFillLeavesFramesTooSmallForItUntouched) {
  for (auto [w, h] : {std::pair{4, 9}, std::pair{9, 4}}) {
    Frame f(w, h);
    fill_distinct(f);
    fill_interpolation_borders(f.raw, DDBB, f.dark.view(), f.bright.view());
    EXPECT_TRUE(std::all_of(f.dark.data(), f.dark.data() + f.dark.size(), [](auto v) { return v == 0; }));
  }
}

// Reference vectors: from the working frame after bad-pixel repair, mean23 and the border
// fill give the interpolated images sample for sample.
TEST(Mean23, GoldenVectors) {
  const auto vectors = test::golden_pipeline_vectors();
  if (vectors.empty()) GTEST_SKIP() << "reference vectors absent";
  int checked = 0;
  for (const std::string& dir : vectors) {
    SCOPED_TRACE(dir);
    test::GoldenFrame g = test::load_golden_frame(dir, "normal");
    if (!g.has_arg("--mean23")) continue;
    const int W = g.raw.width, H = g.raw.height;
    Image16 dark(W, H), bright(W, H);
    testing::internal::CaptureStdout();
    interpolate_mean23(test::console(), g.raw, g.row_is_bright, g.ev, g.num("bright_clip_level"), dark.view(),
                       bright.view());
    fill_interpolation_borders(g.raw, g.row_is_bright, dark.view(), bright.view());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(test::same_as_stage(dark.view(), dir, "dark_interpolated"));
    EXPECT_TRUE(test::same_as_stage(bright.view(), dir, "bright_interpolated"));
    ++checked;
  }
  EXPECT_EQ(checked, 4);
}

}  // namespace
}  // namespace lumaweld
