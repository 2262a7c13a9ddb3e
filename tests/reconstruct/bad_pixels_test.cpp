#include "reconstruct/bad_pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ev_fixtures.h"
#include "frames.h"
#include "golden.h"
#include "base/parallel.h"
#include "raw/ev_tables.h"
#include "report_sinks.h"

namespace lumaweld {
namespace {

constexpr int BLACK = 2048;
constexpr int WHITE = 60000;
constexpr double NOISE_FLOOR = 20.9;  // N = 20: cold limit 1888, noise limit 2208
constexpr int COLD_LIMIT = BLACK - 8 * 20;
constexpr int NOISE_LIMIT = BLACK + 8 * 20;
const int DDBB[4] = {0, 0, 1, 1};

const EvTables& tables() { return test::ev_tables_for(BLACK, WHITE); }

bool is_bright_row(const int rib[4], int y) { return rib[y % 4] != 0; }

struct Frame : test::BareFrame {
  explicit Frame(int w, int h) : BareFrame(w, h, BLACK, WHITE) {}
  int width() const { return raw.width; }
  int height() const { return raw.height; }
};

// Distinct-looking texture: dark rows around `dark_level`, bright rows around 4x further from black.
void fill_scene(Frame& f, int dark_level, const int rib[4] = DDBB) {
  for (int y = 0; y < f.height(); ++y)
    for (int x = 0; x < f.width(); ++x) {
      const int t = (x * 131 + y * 71 + (x * y) % 17) % 97;  // 0 .. 96
      const int v = dark_level + t;
      f.at(x, y) = static_cast<std::uint16_t>(is_bright_row(rib, y) ? BLACK + 4 * (v - BLACK) : v);
    }
}

struct Outcome {
  BadPixelCounts counts;
  std::string out;
};

Outcome repair(Frame& f, int mode, int black_bad_pix = 0, const int rib[4] = DDBB,
               double noise_floor = NOISE_FLOOR) {
  testing::internal::CaptureStdout();
  Outcome r;
  r.counts = fix_bad_pixels(test::console(), frame_view(f.raw), f.raw.black_level, rib, tables().ev_from_raw,
                            noise_floor, mode, black_bad_pix);
  std::fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// Neighbour positions of the same exposure and colour, written out from the row pattern:
// for ddBB and a dark row, the same-exposure rows within 4 are y-4, y, y+4 and the other
// row of the pair with its partner 4 rows away.
std::vector<std::pair<int, int>> neighbour_positions(int x, int y, const int rib[4]) {
  std::vector<std::pair<int, int>> pos;
  const bool green = ((x + y) & 1) != 0;
  for (int dy = -4; dy <= 4; ++dy) {
    if (is_bright_row(rib, y + dy) != is_bright_row(rib, y)) continue;
    for (int dx = -4; dx <= 4; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const bool same = green ? ((dx + dy) & 1) == 0 : (dx % 2 == 0 && dy % 2 == 0);
      if (same) pos.emplace_back(x + dx, y + dy);
    }
  }
  return pos;
}

// Neighbour values, brightest first.
std::vector<int> neighbours_descending(Frame& f, int x, int y, const int rib[4] = DDBB) {
  std::vector<int> v;
  for (auto [nx, ny] : neighbour_positions(x, y, rib)) v.push_back(f.at(nx, ny));
  std::sort(v.rbegin(), v.rend());
  return v;
}

// Everything but the listed pixels is as it was.
void expect_unchanged_except(const Image16& before, Frame& f, std::vector<std::pair<int, int>> changed) {
  long others = 0;
  for (int y = 0; y < f.height(); ++y)
    for (int x = 0; x < f.width(); ++x) {
      if (std::find(changed.begin(), changed.end(), std::pair{x, y}) != changed.end()) continue;
      if (f.at(x, y) != before.at(x, y)) ++others;
    }
  EXPECT_EQ(others, 0);
}

TEST(BadPixels, NeighbourhoodHoldsFourteenOrTwentyTwoSamples) {
  EXPECT_EQ(neighbour_positions(20, 20, DDBB).size(), 14u);  // red
  EXPECT_EQ(neighbour_positions(21, 21, DDBB).size(), 14u);  // blue
  EXPECT_EQ(neighbour_positions(21, 20, DDBB).size(), 22u);  // green
  EXPECT_EQ(neighbour_positions(20, 21, DDBB).size(), 22u);  // green
}

// One hot pixel on a dark row: found in both modes where its neighbours are above the noise
// limit; on black only the comparison with the third brightest (mode 2) finds it.
TEST(BadPixels, IsolatedHotPixel) {
  struct Case {
    const char* name;
    int x, y;
    int level;  // dark-row scene level; 0: a flat area at the black level
    int mode;
    bool found;
  };
  const Case cases[] = {
      {"red, lit area, mode 1", 20, 20, 3000, 1, true},
      {"green, lit area, mode 1", 21, 21 + 4, 3000, 1, true},
      {"blue, lit area, mode 2", 21, 21, 3000, 2, true},
      {"red, at black, mode 1", 20, 20, 0, 1, false},
      {"green, at black, mode 1", 21, 20, 0, 1, false},
      {"green, at black, mode 2", 21, 20, 0, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f(40, 36);
    if (c.level) {
      fill_scene(f, c.level);
    } else {
      std::fill(f.samples.data(), f.samples.data() + f.samples.size(), BLACK);
    }
    const std::vector<int> nb = neighbours_descending(f, c.x, c.y);
    // Two EV above the brightest neighbour, measured from black.
    f.at(c.x, c.y) = static_cast<std::uint16_t>(BLACK + 4 * (nb[0] - BLACK) + 400);
    if (c.level == 0) {
      ASSERT_LE(nb[1], NOISE_LIMIT);
    } else {
      ASSERT_GT(nb[1], NOISE_LIMIT);
    }
    const Image16 before = f.samples.clone();
    const Outcome r = repair(f, c.mode);
    if (c.found) {
      EXPECT_EQ(r.counts.hot, 1);
      EXPECT_EQ(f.at(c.x, c.y), nb[2]) << "replaced by the third brightest neighbour";
      EXPECT_EQ(r.out, "Looking for hot/cold pixels...\nHot pixels      : 1\n");
    } else {
      EXPECT_EQ(r.counts.hot, 0);
      EXPECT_EQ(f.at(c.x, c.y), before.at(c.x, c.y));
      EXPECT_EQ(r.out, "Looking for hot/cold pixels...\n");
    }
    EXPECT_EQ(r.counts.cold, 0);
    expect_unchanged_except(before, f, {{c.x, c.y}});
  }
}

// The hot threshold of mode 1 is strict: just one EV above the second brightest is not hot.
TEST(BadPixels, HotThresholdIsStrict) {
  Frame f(40, 36);
  fill_scene(f, 3000);
  const int x = 20, y = 20;
  const auto& ev = tables().ev_from_raw;
  const int max2 = neighbours_descending(f, x, y)[1];
  int p = max2;
  while (ev[static_cast<std::size_t>(p + 1)] - ev[static_cast<std::size_t>(max2)] <= 32768) ++p;
  // p is the brightest value at most one EV above max2; p + 1 is the first hot one.
  for (auto [value, hot] : {std::pair{p, 0}, std::pair{p + 1, 1}}) {
    Frame g(40, 36);
    fill_scene(g, 3000);
    g.at(x, y) = static_cast<std::uint16_t>(value);
    EXPECT_EQ(repair(g, 1).counts.hot, hot) << value;
  }
  // The second brightest neighbour must be above the noise limit, not at it (mode 1 and the
  // first test of mode 2; a flat area keeps the third-brightest test of mode 2 out of reach).
  for (int mode : {1, 2}) {
    for (auto [area, hot] : {std::pair{NOISE_LIMIT, 0}, std::pair{NOISE_LIMIT + 1, 1}}) {
      Frame g(40, 36);
      std::fill(g.samples.data(), g.samples.data() + g.samples.size(), static_cast<std::uint16_t>(area));
      // Mode 1: about 1.15 EV up; mode 2: about 0.38 EV up, under the third-brightest test.
      g.at(x, y) = static_cast<std::uint16_t>(area + (mode == 1 ? 200 : 50));
      EXPECT_EQ(repair(g, mode).counts.hot, hot) << "mode " << mode << ", area " << area;
    }
  }
}

// Pairs of one colour inside each other's neighbourhood are both found in mode 1; a triple of
// similar brightness hides each member's second brightest neighbour and needs mode 2.
TEST(BadPixels, PairsAndTriplesOfHotPixels) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> hot;
    int mode;
    int expected;
  };
  const Case cases[] = {
      {"red pair, mode 1", {{20, 20}, {22, 20}}, 1, 2},
      {"green pair across rows, mode 1", {{21, 20}, {20, 21}}, 1, 2},
      {"red triple, mode 1", {{20, 20}, {22, 20}, {20, 24}}, 1, 0},
      {"red triple, mode 2", {{20, 20}, {22, 20}, {20, 24}}, 2, 3},
      {"green triple, mode 2", {{21, 20}, {20, 21}, {23, 20}}, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f(44, 40);
    fill_scene(f, 3000);
    const Image16 clean = f.samples.clone();
    for (size_t i = 0; i < c.hot.size(); ++i)
      f.at(c.hot[i].first, c.hot[i].second) = static_cast<std::uint16_t>(30000 + 50 * i);
    // Each member's repair comes from the frame as it was: its own neighbourhood with the
    // other hot pixels still in it.
    std::vector<int> expected_values;
    for (auto [x, y] : c.hot) expected_values.push_back(neighbours_descending(f, x, y)[2]);
    const Image16 before = f.samples.clone();
    const Outcome r = repair(f, c.mode);
    EXPECT_EQ(r.counts.hot, c.expected);
    for (size_t i = 0; i < c.hot.size(); ++i) {
      auto [x, y] = c.hot[i];
      if (c.expected) {
        EXPECT_EQ(f.at(x, y), expected_values[i]) << x << "," << y;
        // The third brightest is a normal pixel of the scene.
        EXPECT_LT(f.at(x, y), 3200);
      } else {
        EXPECT_EQ(f.at(x, y), before.at(x, y));
      }
    }
    expect_unchanged_except(before, f, c.hot);
  }
}

// Cold candidates are repaired with the median of their neighbours (for the even counts of 14
// and 22 the upper middle value), on bright rows as on dark rows; a bright-row pixel above
// the cold limit is never examined.
TEST(BadPixels, ColdPixelsTakeTheUpperMedian) {
  struct Case {
    const char* name;
    int x, y;
  };
  const Case cases[] = {
      {"red, bright row", 20, 22}, {"green, bright row", 21, 22}, {"blue, bright row", 21, 23},
      {"green, dark row", 20, 21}, {"red, dark row", 20, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f(40, 36);
    fill_scene(f, 3000);
    f.at(c.x, c.y) = static_cast<std::uint16_t>(COLD_LIMIT - 1);
    const std::vector<int> nb = neighbours_descending(f, c.x, c.y);
    ASSERT_EQ(nb.size() % 2, 0u);
    ASSERT_NE(nb[nb.size() / 2 - 1], nb[nb.size() / 2]) << "fixture must tell the two middle values apart";
    const Image16 before = f.samples.clone();
    const Outcome r = repair(f, 1);
    EXPECT_EQ(r.counts.cold, 1);
    EXPECT_EQ(r.counts.hot, 0);
    EXPECT_EQ(f.at(c.x, c.y), nb[nb.size() / 2 - 1]);
    EXPECT_EQ(r.out, "Looking for hot/cold pixels...\nCold pixels     : 1\n");
    expect_unchanged_except(before, f, {{c.x, c.y}});
  }
}

TEST(BadPixels, ColdLimitIsStrictAndBrightRowsAreOnlySearchedForColdPixels) {
  Frame f(40, 36);
  fill_scene(f, 3000);
  f.at(20, 22) = static_cast<std::uint16_t>(COLD_LIMIT);  // bright row, at the limit: not cold
  f.at(24, 22) = 65000;                                   // bright row, hot-looking: not examined
  f.at(20, 21) = static_cast<std::uint16_t>(COLD_LIMIT);  // dark row, at the limit: not cold
  const Image16 before = f.samples.clone();
  const Outcome r = repair(f, 2);
  EXPECT_EQ(r.counts.hot, 0);
  EXPECT_EQ(r.counts.cold, 0);
  expect_unchanged_except(before, f, {});
  EXPECT_EQ(r.out, "Looking for hot/cold pixels...\n");
}

// Only rows and columns 6 .. size-7 are examined; frames of 12 rows or columns have none.
TEST(BadPixels, PixelsNearTheEdgeAreNeverExamined) {
  struct Case {
    int w, h, x, y;
    bool examined;
  };
  const Case cases[] = {
      {40, 36, 5, 20, false}, {40, 36, 6, 20, true},  {40, 36, 33, 20, true},  {40, 36, 34, 20, false},
      {40, 36, 20, 5, false}, {40, 36, 20, 29, true}, {40, 36, 20, 30, false}, {12, 36, 6, 20, false},
      {13, 36, 6, 20, true},  {40, 12, 20, 6, false}, {40, 13, 20, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.x) + "," +
                 std::to_string(c.y));
    Frame f(c.w, c.h);
    fill_scene(f, 3000);
    f.at(c.x, c.y) = 0;  // cold on any row
    const Image16 before = f.samples.clone();
    const Outcome r = repair(f, 1);
    EXPECT_EQ(r.counts.cold, c.examined ? 1 : 0);
    EXPECT_EQ(f.at(c.x, c.y) != 0, c.examined);
    expect_unchanged_except(before, f, {{c.x, c.y}});
  }
}

TEST(BadPixels, BlackBadPixMarksEveryRepairWithTheBlackLevel) {
  Frame f(44, 40);
  fill_scene(f, 3000);
  const std::vector<std::pair<int, int>> bad = {{20, 20}, {30, 21}, {14, 22}};
  f.at(20, 20) = 40000;  // hot
  f.at(30, 21) = 40000;  // hot
  f.at(14, 22) = 100;    // cold on a bright row
  const Image16 before = f.samples.clone();
  const Outcome r = repair(f, 1, 1);
  EXPECT_EQ(r.counts.hot, 2);
  EXPECT_EQ(r.counts.cold, 1);
  for (auto [x, y] : bad) EXPECT_EQ(f.at(x, y), BLACK);
  expect_unchanged_except(before, f, bad);
  EXPECT_EQ(r.out, "Looking for hot/cold pixels...\nHot pixels      : 2\nCold pixels     : 1\n");
}

// A repair value of 0 means "no repair" in the mask: the pixel is counted but keeps its value.
TEST(BadPixels, ZeroRepairValueLeavesThePixel) {
  Frame f(40, 36);
  std::fill(f.samples.data(), f.samples.data() + f.samples.size(), 0);
  f.at(20, 22) = 100;  // below the cold limit, all neighbours 0
  const Image16 before = f.samples.clone();
  const Outcome r = repair(f, 1);
  // Every examined pixel is cold, and every median is 0.
  EXPECT_EQ(r.counts.cold, (40 - 12) * (36 - 12));
  EXPECT_EQ(f.at(20, 22), 100);
  expect_unchanged_except(before, f, {});
}

TEST(BadPixels, ModeZeroDoesNothing) {
  Frame f(40, 36);
  fill_scene(f, 3000);
  f.at(20, 20) = 40000;
  f.at(21, 22) = 0;
  const Image16 before = f.samples.clone();
  const Outcome r = repair(f, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.counts.hot + r.counts.cold, 0);
  expect_unchanged_except(before, f, {});
}

// Detection reads the frame as it was, so the result does not depend on the scanning order:
// mirroring the columns (an odd width keeps the colours) commutes with the repair, on a
// frame crowded with hot and cold pixels whose neighbourhoods overlap.
TEST(BadPixels, ResultDoesNotDependOnScanningOrder) {
  const int W = 61, H = 48;
  for (int mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Frame f(W, H), m(W, H);
    fill_scene(f, 2600);
    unsigned s = 12345;
    for (int i = 0; i < 300; ++i) {
      s = s * 1103515245u + 12345u;
      const int x = static_cast<int>((s >> 8) % W), y = static_cast<int>((s >> 16) % H);
      f.at(x, y) = (s & 1) ? static_cast<std::uint16_t>(20000 + (s >> 4) % 20000)
                           : static_cast<std::uint16_t>((s >> 4) % 1500);
    }
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) m.at(W - 1 - x, y) = f.at(x, y);
    const Outcome rf = repair(f, mode);
    const Outcome rm = repair(m, mode);
    EXPECT_GT(rf.counts.hot, 10);
    EXPECT_GT(rf.counts.cold, 10);
    EXPECT_EQ(rf.counts.hot, rm.counts.hot);
    EXPECT_EQ(rf.counts.cold, rm.counts.cold);
    long differ = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) differ += m.at(W - 1 - x, y) != f.at(x, y);
    EXPECT_EQ(differ, 0);
  }
}

// Other row patterns: BddB has a different pair phase, and the neighbourhood follows it.
TEST(BadPixels, FollowsTheRowPattern) {
  const int BDDB[4] = {1, 0, 0, 1};
  Frame f(40, 36);
  fill_scene(f, 3000, BDDB);
  const int x = 21, y = 22;  // green on a dark row (22 % 4 == 2), rows 21 and 22 dark
  f.at(x, y) = 0;
  const std::vector<int> nb = neighbours_descending(f, x, y, BDDB);
  ASSERT_EQ(nb.size(), 22u);
  const Outcome r = repair(f, 1, 0, BDDB);
  EXPECT_EQ(r.counts.cold, 1);
  EXPECT_EQ(f.at(x, y), nb[10]);
}

// The search as written from its definition: every pixel against its sorted neighbourhood
// in the frame as it was, the repairs collected in a mask and written at the end.
BadPixelCounts plain_repair(Frame& f, int mode, int black_bad_pix, const int rib[4], double noise_floor) {
  const auto& ev = tables().ev_from_raw;
  const int N = static_cast<int>(noise_floor);
  const int cold_limit = BLACK - 8 * N, noise_limit = BLACK + 8 * N;
  const Image16 before = f.samples.clone();
  Image16 mask(f.width(), f.height());
  BadPixelCounts counts;
  for (int y = 6; y < f.height() - 6; ++y)
    for (int x = 6; x < f.width() - 6; ++x) {
      const int p = before.at(x, y);
      const bool cold = p < cold_limit;
      if (is_bright_row(rib, y) && !cold) continue;
      std::vector<int> nb;
      for (auto [nx, ny] : neighbour_positions(x, y, rib)) nb.push_back(before.at(nx, ny));
      std::sort(nb.rbegin(), nb.rend());
      const int n = static_cast<int>(nb.size());
      if (n < 5) continue;
      const auto e = [&](int v) { return ev[static_cast<std::size_t>(v)]; };
      const bool hot = mode == 1 ? e(p) - e(nb[1]) > 32768 && nb[1] > noise_limit
                                 : (e(p) - e(nb[1]) > 8192 && nb[1] > noise_limit) || e(p) - e(nb[2]) > 16384;
      if (hot) {
        ++counts.hot;
        mask.at(x, y) = static_cast<std::uint16_t>(nb[2]);
      }
      if (cold) {
        ++counts.cold;
        mask.at(x, y) = static_cast<std::uint16_t>(nb[static_cast<std::size_t>(n - 1) / 2]);
      }
    }
  for (int y = 0; y < f.height(); ++y)
    for (int x = 0; x < f.width(); ++x)
      if (mask.at(x, y) != 0) f.at(x, y) = black_bad_pix ? static_cast<std::uint16_t>(BLACK) : mask.at(x, y);
  return counts;
}

// Frames crowded with hot and cold pixels, single and in clusters whose neighbourhoods
// overlap, over the whole 16-bit range: the stage gives what the definition gives, for
// every row pattern, both modes, odd and tiny sizes and any number of threads (blocks of
// a few rows, whose edge rows other blocks read).
TEST(BadPixels, SameAsTheDefinitionOnCrowdedFrames) {
  const int patterns[4][4] = {{0, 0, 1, 1}, {0, 1, 1, 0}, {1, 0, 0, 1}, {1, 1, 0, 0}};
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{13, 13}, {14, 19}, {29, 16}, {61, 48}, {203, 150}};
  unsigned s = 99;
  auto next = [&s] {
    s = s * 1103515245u + 12345u;
    return s >> 8;
  };
  int cases = 0;
  long hot_total = 0, cold_total = 0;
  for (const Size& size : sizes)
    for (int pattern = 0; pattern < 4; ++pattern)
      for (int mode : {1, 2})
        for (int threads : {1, 3, 16}) {
          const int* rib = patterns[pattern];
          const int black_bad_pix = (cases % 3) == 2;
          // Levels from deep below black to the top of the range, and noise floors that put
          // the cold limit above or below 0.
          const int level = cases % 4 == 0 ? 900 : cases % 4 == 1 ? 3000 : cases % 4 == 2 ? 20000 : 52000;
          const double noise_floor = cases % 5 == 0 ? 300.0 : NOISE_FLOOR;
          SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + ", pattern " +
                       std::to_string(pattern) + ", mode " + std::to_string(mode) + ", " +
                       std::to_string(threads) + " threads, level " + std::to_string(level));
          Frame f(size.w, size.h);
          fill_scene(f, level, rib);
          const int bad = size.w * size.h / 12;
          for (int i = 0; i < bad; ++i) {
            const int x = static_cast<int>(next() % static_cast<unsigned>(size.w));
            const int y = static_cast<int>(next() % static_cast<unsigned>(size.h));
            const unsigned kind = next() % 4;
            const int run = 1 + static_cast<int>(next() % 3);  // up to three in a row
            for (int k = 0; k < run && x + 2 * k < size.w; ++k) {
              std::uint16_t& p = f.at(x + 2 * k, y);
              const int v = kind == 0   ? static_cast<int>(next() % 1800)
                            : kind == 1 ? 65535 - static_cast<int>(next() % 2000)
                            : kind == 2 ? std::min(p * 3 / 2 + 500, 65535)
                                        : 0;
              p = static_cast<std::uint16_t>(v);
            }
          }
          Frame g(size.w, size.h);
          std::copy(f.samples.data(), f.samples.data() + f.samples.size(), g.samples.data());
          const BadPixelCounts expected = plain_repair(g, mode, black_bad_pix, rib, noise_floor);
          set_thread_count(threads);
          const Outcome r = repair(f, mode, black_bad_pix, rib, noise_floor);
          set_thread_count(0);
          EXPECT_EQ(r.counts.hot, expected.hot);
          EXPECT_EQ(r.counts.cold, expected.cold);
          EXPECT_EQ(test::count_differences(f.samples.view(), g.samples.view()), 0);
          hot_total += expected.hot;
          cold_total += expected.cold;
          ++cases;
        }
  // The frames do hold both kinds, in numbers.
  EXPECT_GT(hot_total, 1000);
  EXPECT_GT(cold_total, 1000);
}

// Reference vectors: from the matched frame, the repair gives the next stage's image and the
// hot/cold counts.
TEST(BadPixels, GoldenVectors) {
  const auto vectors = test::golden_pipeline_vectors();
  if (vectors.empty()) GTEST_SKIP() << "reference vectors absent";
  int checked = 0;
  for (const std::string& dir : vectors) {
    SCOPED_TRACE(dir);
    test::GoldenFrame g = test::load_golden_frame(dir, "matched");
    int mode = 1;
    if (g.has_arg("--really-bad-pix")) mode = 2;
    if (g.has_arg("--no-bad-pix") || g.has_arg("--fast")) mode = 0;
    testing::internal::CaptureStdout();
    const BadPixelCounts counts = fix_bad_pixels(
        test::console(), frame_view(g.raw), g.raw.black_level, g.row_is_bright, g.ev.ev_from_raw,
        g.values.num("noise_floor"), mode, g.has_arg("--black-bad-pix") ? 1 : 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(counts.hot, g.num("hot_pixels"));
    EXPECT_EQ(counts.cold, g.num("cold_pixels"));
    EXPECT_TRUE(test::same_as_stage(g.pixels.view(), dir, "normal"));
    ++checked;
  }
  EXPECT_EQ(checked, 6);
}

}  // namespace
}  // namespace lumaweld
