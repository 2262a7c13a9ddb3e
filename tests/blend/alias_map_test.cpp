/*
 * Checks the passes that make the alias map: building it from the difference of two images,
 * filtering it by rank, smoothing it and spreading it over 2 x 2 cells. Small inputs with results
 * worked out by hand pin down the rounding, the limits and the untouched borders, and then random
 * images are compared with slow versions written straight from the formulas. The passes run in
 * that order, each reading what the one before wrote, and the smoothing writes into an image whose
 * old values survive wherever it does not apply. The shadow test passed to the first three holds a
 * view of the bright image and a pointer to one shared curve, so both must outlive the calls.
 */
#include "blend/alias_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "base/parallel.h"
#include "blend/alias_kernels.h"
#include "blend/fullres_curve.h"
#include "report_sinks.h"
#include "small_frames.h"

namespace lumaweld {
namespace {

using test::make_image;
using test::noise_image;
using test::TEST_BLACK;
using test::test_ev_tables;

// Bright samples in and out of the deep shadows (curve at most 0.8 below about 69 14-bit
// units above black).
constexpr int SHADOW = TEST_BLACK + 100;
// In 14-bit units, a quarter of these, LIT is 500 above black and SHADOW is 25, so both are far
// from the limit near 69 and a small change of the curve does not move them across it.
constexpr int LIT = TEST_BLACK + 2000;

// The curve is built on the first call and kept for the whole run. Callers store its address in
// the shadow test, so this must return a reference to the one static vector and not a copy.
const std::vector<double>& test_curve() {
  static const std::vector<double> curve = [] {
    std::vector<double> c;
    c = build_fullres_curve(test::console(), TEST_BLACK, false);
    return c;
  }();
  return curve;
}

// Guards the assumption the other tests rest on. If the curve changed so that both samples fell on
// one side of 0.8, those tests would fail for reasons that have nothing to do with the map. The
// limit itself counts as deep shadow.
TEST(AliasMapFixture, ShadowAndLitSamplesFallOnEitherSideOfTheTest) {
  EXPECT_LE(test_curve()[SHADOW], 0.8);
  EXPECT_GT(test_curve()[LIT], 0.8);
}

// The linear term is 8 * trunc(|f - h| - 1.5 * noise floor), or 0 when that difference is not
// positive; the log term is the EV distance divided by 8 in integers. The map takes the smaller of
// them, at most 65530, and 0 outside the deep shadows.
TEST(BuildAliasMap, ValueIsTheSmallerOfTheLinearAndLogTerms) {
  const EvTables& ev = test_ev_tables();
  auto lg = [&](int f, int h) { return std::abs(ev.ev_from_raw[f] - ev.ev_from_raw[h]) / 8; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    int bright, f, h;
    double noise_floor;
    int expected;
  };
  // Traced for the truncation case: |f - h| = 40 and 1.5 * 25 = 37.5 leave 2.5, cut to 2, times 8
  // is 16; multiplying first would give 20. For the linear case: 100 - 36 = 64, times 8 is 512.
  // With NaN the comparison with zero is false, so the linear term is 0.
  const Case cases[] = {
      {"outside the deep shadows", LIT, TEST_BLACK + 300, TEST_BLACK + 100, 24, 0},
      {"difference at 1.5 noise floors", SHADOW, TEST_BLACK + 36, TEST_BLACK, 24, 0},
      {"difference just above 1.5 noise floors", SHADOW, TEST_BLACK + 37, TEST_BLACK, 24, 8},
      {"fractional excess truncated before the factor 8", SHADOW, TEST_BLACK + 40, TEST_BLACK, 25, 8 * 2},
      {"linear term decides", SHADOW, TEST_BLACK + 200, TEST_BLACK + 100, 24, 512},
      {"order of f and h does not matter", SHADOW, TEST_BLACK + 100, TEST_BLACK + 200, 24, 512},
      {"log term decides near the top", SHADOW, 60100, 60000, 24, lg(60100, 60000)},
      {"less than 8 EV steps apart", SHADOW, 65000, 64995, 1, 0},
      {"capped at 65530", SHADOW, 65535, 0, 0, 65530},
      {"no noise floor measured (NaN)", SHADOW, TEST_BLACK + 2000, TEST_BLACK, nan, 0},
  };
  // These check that the table tests what its names say. At 60100 against 60000 the linear term is
  // 512 as well, so the log term decides only if it is smaller; the capped case needs a log term
  // above 65530, its linear term being 8 * 65535.
  ASSERT_LT(lg(60100, 60000), 512);
  ASSERT_EQ(lg(65000, 64995), 0);
  ASSERT_GT(lg(65535, 0), 65530);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image16 bright = make_image(3, 2, [&](int, int) { return c.bright; });
    const Image16 f = make_image(3, 2, [&](int, int) { return c.f; });
    const Image16 h = make_image(3, 2, [&](int, int) { return c.h; });
    // The map starts at 777, so an expected 0 has to be written by the call and cannot be left
    // over from a cleared image.
    Image16 map = make_image(3, 2, [](int, int) { return 777; });
    build_alias_map({bright.view(), &test_curve()}, f.view(), h.view(), ev, c.noise_floor, map.view());
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(map.at(x, y), c.expected);
  }
}

// A 25 x 25 map with marks at the given offsets from the centre (12, 12).
Image16 marked_map(const std::vector<std::pair<int, int>>& offsets, const std::vector<int>& values) {
  // Offsets are (dy, dx), so the second number moves along x. There must be a value for each
  // offset; pixels without a mark are 0.
  Image16 map(25, 25);
  for (std::size_t i = 0; i < offsets.size(); ++i)
    map.at(12 + offsets[i].second, 12 + offsets[i].first) = static_cast<std::uint16_t>(values[i]);
  return map;
}

// The result is the sixth largest value of the disc, the centre being one of its samples. With
// fewer than six nonzero values the sixth is 0, which is how lone marks vanish.
TEST(RankFilterAliasMap, KeepsOnlyMarksSupportedBySixOfTheDisc) {
  const Image16 bright = make_image(25, 25, [](int, int) { return SHADOW; });
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> offsets;  // (dy, dx)
    std::vector<int> values;
    int expected_centre;
  };
  // The disc has the even offsets up to 6 with dx * dx + dy * dy at most 40, so (6, 2) is in at
  // exactly 40 and (4, 6) is out at 52. In the last case (0, 1) is odd and (8, 0) too far, which
  // leaves five marks that count and a result of 0. In the fourth, 700 down to 200 are the six
  // strongest, so an unmarked centre becomes 200.
  const Case cases[] = {
      {"isolated mark", {{0, 0}}, {5000}, 0},
      {"six equal marks, centre included", {{0, 0}, {-6, 0}, {6, 2}, {0, -6}, {-2, 6}, {4, 4}}, {900, 900, 900, 900, 900, 900}, 900},
      {"five equal marks", {{0, 0}, {-6, 0}, {6, 2}, {0, -6}, {-2, 6}}, {900, 900, 900, 900, 900}, 0},
      {"unmarked centre takes the sixth strongest",
       {{-2, 0}, {2, 0}, {0, 2}, {0, -2}, {-4, -4}, {4, -4}, {6, 0}},
       {700, 600, 500, 400, 300, 200, 100},
       200},
      {"positions outside the disc do not count",
       {{0, 0}, {-2, 0}, {2, 0}, {0, 2}, {0, -2}, {0, 1}, {4, 6}, {-6, -4}, {8, 0}},
       {900, 900, 900, 900, 900, 900, 900, 900, 900},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image16 map = marked_map(c.offsets, c.values);
    Image16 dilated = make_image(25, 25, [](int, int) { return 4321; });
    rank_filter_alias_map({bright.view(), &test_curve()}, map.view(), dilated.view());
    EXPECT_EQ(dilated.at(12, 12), c.expected_centre);
  }
}

TEST(RankFilterAliasMap, EdgesAndLitPixelsKeepTheCopiedValues) {
  const int W = 20, H = 18;
  const Image16 map = noise_image(W, H, 0, 3000, 9);
  // Column 9 lies outside the deep shadows.
  const Image16 bright = make_image(W, H, [](int x, int) { return x == 9 ? LIT : SHADOW; });
  Image16 dilated(W, H);
  rank_filter_alias_map({bright.view(), &test_curve()}, map.view(), dilated.view());
  long filtered = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // The disc reaches 6 pixels each way, so only rows 6 to 11 and columns 6 to 13 of this 20 x
      // 18 image have all their neighbours. Elsewhere, and in the lit column, the output must
      // equal the input.
      const bool band = y >= 6 && y <= H - 7 && x >= 6 && x <= W - 7;
      if (!band || x == 9)
        ASSERT_EQ(dilated.at(x, y), map.at(x, y)) << x << "," << y;
      else
        filtered += dilated.at(x, y) != map.at(x, y);
    }
  // Without this, a filter that merely copied its input would pass.
  EXPECT_GT(filtered, 0);
}

// A single nonzero sample turns the output into a picture of the weights: the pixel at a given
// offset shows the weight of the opposite offset, and the pattern is symmetric.
TEST(SmoothAliasMap, ImpulseSpreadsWithEachProductFlooredAlone) {
  const int v = 1001;
  // The lit pixel lies 8 columns from the impulse, out of its reach. Smoothing it by mistake would
  // store 0, so a 3 left there shows that it was skipped.
  const Image16 bright = make_image(41, 41, [](int x, int y) { return (x == 28 && y == 20) ? LIT : SHADOW; });
  Image16 dilated(41, 41);
  dilated.at(20, 20) = v;
  Image16 map = make_image(41, 41, [](int, int) { return 3; });  // what the build step left
  smooth_alias_map({bright.view(), &test_curve()}, dilated.view(), map.view());

  const int n4 = 820 * v / 1024 + 421 * v / 1024;
  const int d4 = 657 * v / 1024 + 674 * v / 1024 + 173 * v / 1024;
  const int a4 = 139 * v / 1024;
  const int e8 = 111 * v / 1024 + 57 * v / 1024;
  // With v = 1001 the separate floors give 801 + 411 = 1212, while one product with the summed
  // weight 1241 gives 1213. A value for which both agree would not reveal weights that had been
  // merged.
  ASSERT_NE(n4, 1241 * v / 1024);  // the value tells separate floors from one
  struct Case {
    int dy, dx, expected;
  };
  // The zeros at distance 4, at odd offsets and at the (6, 6) corners prove that these positions
  // carry no weight. They also show that a deep-shadow pixel is overwritten even when its sum is
  // 0, since the map held 3 before.
  const Case cases[] = {
      {0, 0, v},   {-2, 0, n4},  {2, 0, n4},   {0, -2, n4},  {0, 2, n4},   {-2, -2, d4}, {2, 2, d4},
      {-2, 2, d4}, {2, -2, d4},  {-6, 0, a4},  {6, 0, a4},   {0, 6, a4},   {0, -6, a4},  {-2, 6, e8},
      {2, -6, e8}, {-6, 2, e8},  {6, -2, e8},  {-4, 0, 0},   {0, 4, 0},    {4, 4, 0},    {-4, -2, 0},
      {1, 0, 0},   {0, 1, 0},    {6, 6, 0},    {-6, -6, 0},  {2, 4, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(map.at(20 + c.dx, 20 + c.dy), c.expected) << c.dy << "," << c.dx;
  // Outside the band y, x = 6 .. 34, and at the lit pixel (28, 20), the build values stay.
  EXPECT_EQ(map.at(5, 20), 3);
  EXPECT_EQ(map.at(20, 35), 3);
  EXPECT_EQ(map.at(28, 20), 3);
}

// The weights are not normalised: they add up to about 13.6, so a flat area grows by that factor.
// At 65530 the sum is far past 16 bits and must be clamped, not wrapped. At 1000 it comes to
// 13574, which fits and is stored exactly.
TEST(SmoothAliasMap, SumsPastSixteenBitsAreStoredAs65535) {
  const Image16 bright = make_image(15, 15, [](int, int) { return SHADOW; });
  const Image16 dilated = make_image(15, 15, [](int, int) { return 65530; });
  Image16 map(15, 15);
  smooth_alias_map({bright.view(), &test_curve()}, dilated.view(), map.view());
  EXPECT_EQ(map.at(7, 7), 65535);
  const Image16 small = make_image(15, 15, [](int, int) { return 1000; });
  smooth_alias_map({bright.view(), &test_curve()}, small.view(), map.view());
  // The four or eight samples of a ring are added first, then multiplied and floored, so the
  // products use 4000 and 8000. Flooring sample by sample would lose more.
  EXPECT_EQ(map.at(7, 7), 1000 + (820 * 4000 / 1024 + 421 * 4000 / 1024) +
                              (657 * 4000 / 1024 + 674 * 4000 / 1024 + 173 * 4000 / 1024) + 139 * 4000 / 1024 +
                              (111 * 8000 / 1024 + 57 * 8000 / 1024));
}

// The three steps worked out the plain way, pixel by pixel, for comparison on random data.
void build_plainly(const DeepShadowTest& shadow, const Image16& f, const Image16& h, double noise_floor,
                   Image16& map) {
  const EvTables& ev = test_ev_tables();
  for (int y = 0; y < map.height(); ++y)
    for (int x = 0; x < map.width(); ++x) {
      if (!shadow(x, y)) {
        map.at(x, y) = 0;
        continue;
      }
      const int a = f.at(x, y), b = h.at(x, y);
      // A negative noise floor makes t positive even where a equals b: with -3 it is 4.5 and the
      // linear term 32. The log term is 0 there, so the map still gets 0.
      const double t = std::abs(a - b) - 1.5 * noise_floor;
      // The comparison comes before the conversion to int because it is false for NaN, and
      // converting a NaN to int is undefined.
      const int lin = t > 0 ? 8 * static_cast<int>(std::trunc(t)) : 0;
      const int lg = std::abs(ev.ev_from_raw[a] - ev.ev_from_raw[b]) / 8;
      map.at(x, y) = static_cast<std::uint16_t>(std::min({lg, 65530, lin}));
    }
}

// Starts from a copy, so pixels that are not filtered keep their values. Reading from the input
// and writing to the copy keeps a filtered pixel from influencing its neighbours.
Image16 rank_filtered_plainly(const DeepShadowTest& shadow, const Image16& map) {
  Image16 out = map.clone();
  for (int y = 6; y < map.height() - 6; ++y)
    for (int x = 6; x <= map.width() - 7; ++x) {
      if (!shadow(x, y)) continue;
      std::vector<int> disc;
      for (int dy = -6; dy <= 6; dy += 2)
        for (int dx = -6; dx <= 6; dx += 2)
          if (dx * dx + dy * dy <= 40) disc.push_back(map.at(x + dx, y + dy));
      std::sort(disc.begin(), disc.end(), std::greater<int>());
      // The disc has 37 positions, 49 on the even grid less the 12 beyond the radius, so index 5
      // exists; after the descending sort it is the sixth largest.
      out.at(x, y) = static_cast<std::uint16_t>(disc[5]);
    }
  return out;
}

// Reads only the rank-filtered image and writes only the map, so the order of the pixels does not
// matter. Images under 13 pixels in either direction are left as they were.
void smooth_plainly(const DeepShadowTest& shadow, const Image16& d, Image16& map) {
  for (int y = 6; y < map.height() - 6; ++y)
    for (int x = 6; x <= map.width() - 7; ++x) {
      if (!shadow(x, y)) continue;
      auto a = [&](int dy, int dx) { return static_cast<int>(d.at(x + dx, y + dy)); };
      const int n4 = a(-2, 0) + a(2, 0) + a(0, -2) + a(0, 2);
      const int d4 = a(-2, -2) + a(-2, 2) + a(2, -2) + a(2, 2);
      const int a4 = a(-6, 0) + a(6, 0) + a(0, -6) + a(0, 6);
      const int e8 = a(-2, -6) + a(-2, 6) + a(2, -6) + a(2, 6) + a(-6, -2) + a(-6, 2) + a(6, -2) + a(6, 2);
      // Each quotient is floored on its own, as in the tested code; joining terms with the same
      // ring sum could change the result by one. The largest product, 820 * 4 * 65535, still fits
      // in an int.
      const int sum = a(0, 0) + 820 * n4 / 1024 + 421 * n4 / 1024 + 657 * d4 / 1024 + 674 * d4 / 1024 +
                      173 * d4 / 1024 + 139 * a4 / 1024 + 111 * e8 / 1024 + 57 * e8 / 1024;
      map.at(x, y) = static_cast<std::uint16_t>(std::min(sum, 65535));
    }
}

// Random inputs with mostly zero maps, deep-shadow pixels both scattered and in patches,
// and sizes from too small for the filters through odd widths to several blocks of rows:
// each step gives what the plain version gives, on one and several threads.
TEST(AliasMapSteps, SameAsPixelByPixelOnRandomData) {
  struct Size {
    int w, h;
  };
  // 12 x 12 has no pixel with a full neighbourhood and 13 x 13 has exactly one, at (6, 6).
  const Size sizes[] = {{1, 1},   {12, 12}, {13, 13},   {14, 13}, {27, 16},
                        {28, 31}, {45, 77}, {101, 100}, {17, 150}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int threads : {1, 4}) {
    set_thread_count(threads);
    for (const Size& sz : sizes) {
      const int W = sz.w, H = sz.h;
      for (int pattern = 0; pattern < 3; ++pattern) {
        SCOPED_TRACE(testing::Message() << W << "x" << H << " pattern " << pattern << " threads " << threads);
        // The seed depends only on the size and the pattern, so the one-thread and four-thread
        // runs see the same images and a failure can be repeated.
        const auto seed = static_cast<std::uint32_t>(W * 1000 + H * 10 + pattern);
        // Values from 0 to 99 serve as percentages: the thresholds below choose what share of the
        // pixels gets which treatment.
        const Image16 noise = noise_image(W, H, 0, 99, seed);
        // Pattern 0: every pixel in deep shadow; 1: a random half; 2: patches of 16 x 5.
        const Image16 bright = make_image(W, H, [&](int x, int y) {
          const bool deep = pattern == 0   ? true
                            : pattern == 1 ? noise.at(x, y) < 50
                                           : ((x / 16 + y / 5) % 2 == 0);
          return deep ? SHADOW : LIT;
        });
        const DeepShadowTest shadow{bright.view(), &test_curve()};

        const Image16 f = noise_image(W, H, 0, 65535, seed + 1);
        // About 70 % of the pixels have f equal to h, which gives a map value of 0. The others get
        // half of f or its mirror image 65535 - f, for differences from small to nearly the full
        // range.
        const Image16 h = make_image(W, H, [&](int x, int y) {
          return noise.at(x, y) < 70 ? f.at(x, y)
                                     : (noise.at(x, y) < 85 ? f.at(x, y) / 2 : 65535 - f.at(x, y));
        });
        // 24.5 puts the threshold at 36.75, so the truncation matters; 0 lets any difference
        // through; the negative value and NaN are the odd inputs whose handling must match the
        // plain version.
        for (double noise_floor : {0.0, 24.5, -3.0, nan}) {
          Image16 built(W, H), expected(W, H);
          build_alias_map(shadow, f.view(), h.view(), test_ev_tables(), noise_floor, built.view());
          build_plainly(shadow, f, h, noise_floor, expected);
          ASSERT_EQ(test::count_differences(built.view(), expected.view()), 0) << noise_floor;
        }
        {
          // The stage without debug images smooths and spreads in one pass: the same map as
          // the four steps one after the other.
          Image16 built(W, H), dilated(W, H);
          // The smoothing goes back into the built map, not into a fresh image, because the pixels
          // it skips must keep their built values for the spreading that follows.
          build_alias_map(shadow, f.view(), h.view(), test_ev_tables(), 2.0, built.view());
          rank_filter_alias_map(shadow, built.view(), dilated.view());
          smooth_alias_map(shadow, dilated.view(), built.view());
          spread_alias_map(built.view());
          test::RecordingReport report;
          RawDescriptor raw;
          Image16 stage(W, H);
          run_alias_map_stage(report, raw,
                              {bright.view(), f.view(), h.view(), &test_curve(), &test_ev_tables(), 2.0},
                              stage.view(), false);
          ASSERT_EQ(test::count_differences(stage.view(), built.view()), 0);
        }

        // A map of zeros with random marks (some at the top of the range), about 30 %.
        const Image16 marks = noise_image(W, H, 0, 65535, seed + 2);
        const Image16 map = make_image(W, H, [&](int x, int y) {
          const int n = noise.at(x, y);
          return n < 70 ? 0 : n < 75 ? 65530 : marks.at(x, y);
        });
        Image16 dilated(W, H);
        rank_filter_alias_map(shadow, map.view(), dilated.view());
        const Image16 expected_dilated = rank_filtered_plainly(shadow, map);
        ASSERT_EQ(test::count_differences(dilated.view(), expected_dilated.view()), 0);

        // Both copies start from the same map, so the comparison also covers the pixels the
        // smoothing must leave alone.
        Image16 smoothed = map.clone(), expected_smoothed = map.clone();
        smooth_alias_map(shadow, dilated.view(), smoothed.view());
        smooth_plainly(shadow, dilated, expected_smoothed);
        ASSERT_EQ(test::count_differences(smoothed.view(), expected_smoothed.view()), 0);
        // Dense marks too: the smoothing saturates, the rank filter sees no zeros.
        smoothed = marks.clone();
        expected_smoothed = marks.clone();
        // The marks stand in for the rank filter's output here and are only read; the results go
        // to the copies, so the same marks can feed the rank filter afterwards.
        smooth_alias_map(shadow, marks.view(), smoothed.view());
        smooth_plainly(shadow, marks, expected_smoothed);
        ASSERT_EQ(test::count_differences(smoothed.view(), expected_smoothed.view()), 0);
        rank_filter_alias_map(shadow, marks.view(), dilated.view());
        ASSERT_EQ(test::count_differences(dilated.view(), rank_filtered_plainly(shadow, marks).view()), 0);
      }
    }
  }
  // The thread count is not local to this test, so it is set back for those that run later.
  set_thread_count(0);
}

// A row of 200001 samples, nearly all nonzero: the running counts of nonzero samples of
// each column parity pass 65535 and wrap around, which the disc counts taken from them
// must not feel.
TEST(AliasMapSteps, RankFilterOnRowsWiderThanItsCountersReach) {
  // Each column parity has about 100000 samples, some 95000 of them nonzero, which passes 65535
  // once. A difference of two unsigned 16-bit counts is still right modulo 65536, and a disc holds
  // far fewer samples than that. With 13 rows only row 6 is filtered.
  const int W = 200001, H = 13;
  const Image16 noise = noise_image(W, H, 0, 99, 5);
  const Image16 bright = make_image(W, H, [&](int x, int) { return x % 50 < 40 ? SHADOW : LIT; });
  const DeepShadowTest shadow{bright.view(), &test_curve()};
  // 95 % nonzero, so that the counts grow fast; the zeros vary the disc counts.
  const Image16 map = make_image(W, H, [&](int x, int y) {
    const int n = noise.at(x, y);
    return n < 5 ? 0 : (n * 613 + x) % 65536;
  });
  Image16 dilated(W, H);
  rank_filter_alias_map(shadow, map.view(), dilated.view());
  EXPECT_EQ(test::count_differences(dilated.view(), rank_filtered_plainly(shadow, map).view()), 0);
}

// Both builds of the row smoothing (baseline and, where the processor has it, AVX2) on
// rows of every length around the chunk of 16, with random deep-shadow flags and samples
// up to the top of the range: the plain weighted sums, and untouched samples elsewhere.
TEST(AliasKernels, EveryBuildSmoothsARowLikeThePlainSums) {
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> flag(0, 2);
  for (auto code : {alias_kernels::Code::baseline, alias_kernels::Code::avx2}) {
    // A build the processor cannot run is skipped, since calling it would stop the test program
    // with an illegal instruction.
    if (!build_runs_here(code)) continue;
    const alias_kernels::SmoothRow kernel = alias_kernels::smooth_row(code);
    for (int n : {1, 2, 15, 16, 17, 31, 32, 33, 70}) {
      // With samples up to 3000 the sum stays below about 40800, so the exact value is compared;
      // with samples up to 65535 many sums pass the limit and test the clamp.
      for (int top : {3000, 65535}) {
        SCOPED_TRACE(testing::Message() << "code " << static_cast<int>(code) << " n " << n << " top " << top);
        // Six spare columns on either side, with 13 rows around row 6, keep the reads at offsets
        // of 6 inside the image for the first and last output too.
        const int W = n + 12;
        const Image16 dilated = noise_image(W, 13, 0, top, static_cast<std::uint32_t>(n * 7 + top));
        // The kernel looks a bright sample up in a table, so there is one entry for each of the
        // 65536 possible values. About a third are set, which mixes smoothed and skipped pixels
        // within a chunk.
        std::vector<std::uint8_t> deep(65536);
        for (auto& d : deep) d = static_cast<std::uint8_t>(flag(rng) == 0);
        const Image16 bright = noise_image(W, 1, 0, 65535, static_cast<std::uint32_t>(n));
        std::vector<std::uint16_t> out(static_cast<std::size_t>(n), 4321);
        // The bright and dilated pointers start at column 6 while the output starts at 0, so
        // output i belongs to image column i + 6. The stride lets the kernel reach the rows above
        // and below.
        kernel(deep.data(), bright.view().row(0) + 6, dilated.view().row(6) + 6, dilated.view().stride, n,
               out.data());
        for (int i = 0; i < n; ++i) {
          const int x = i + 6;
          auto a = [&](int dy, int dx) { return static_cast<int>(dilated.at(x + dx, 6 + dy)); };
          const int n4 = a(-2, 0) + a(2, 0) + a(0, -2) + a(0, 2);
          const int d4 = a(-2, -2) + a(-2, 2) + a(2, -2) + a(2, 2);
          const int a4 = a(-6, 0) + a(6, 0) + a(0, -6) + a(0, 6);
          const int e8 =
              a(-2, -6) + a(-2, 6) + a(2, -6) + a(2, 6) + a(-6, -2) + a(-6, 2) + a(6, -2) + a(6, 2);
          const int sum = a(0, 0) + 820 * n4 / 1024 + 421 * n4 / 1024 + 657 * d4 / 1024 + 674 * d4 / 1024 +
                          173 * d4 / 1024 + 139 * a4 / 1024 + 111 * e8 / 1024 + 57 * e8 / 1024;
          // A skipped pixel keeps the 4321 put there before the call, so a kernel that stored 0 or
          // the unsmoothed sample would be caught.
          const int expected = deep[bright.at(x, 0)] ? std::min(sum, 65535) : 4321;
          ASSERT_EQ(out[static_cast<std::size_t>(i)], expected) << "column " << i;
        }
      }
    }
  }
}

TEST(SpreadAliasMap, CellsTakeTheirLargestValueCappedAtFullWeight) {
  struct Case {
    int w, h;
    int last_x, last_y;  // top-left of the last visited cell
  };
  // Cells start at even positions from 2 up to the largest even number not above the size minus 3:
  // 12 gives 8, 13 gives 10, 5 and 6 give 2. At least one row and one column therefore stay
  // untouched at the far edges.
  const Case cases[] = {{12, 12, 8, 8}, {13, 13, 10, 10}, {13, 12, 10, 8}, {6, 5, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const Image16 before = noise_image(c.w, c.h, 0, 30000, 4);
    Image16 map = before.clone();
    spread_alias_map(map.view());
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const bool visited = y >= 2 && y <= c.last_y + 1 && x >= 2 && x <= c.last_x + 1;
        if (!visited) {
          ASSERT_EQ(map.at(x, y), before.at(x, y)) << x << "," << y;
          continue;
        }
        // Clearing the lowest bit gives the top-left corner of the pixel's cell, so (5, 7) belongs
        // to the cell at (4, 6). The maximum is taken from the saved copy because the call has
        // already overwritten the map.
        const int cx = x & ~1, cy = y & ~1;
        const int m = std::max({before.at(cx, cy), before.at(cx + 1, cy), before.at(cx, cy + 1),
                                before.at(cx + 1, cy + 1)});
        ASSERT_EQ(map.at(x, y), std::min(m, ALIAS_FULL_WEIGHT)) << x << "," << y;
      }
  }
  // Too small for any cell: nothing changes.
  const Image16 tiny = noise_image(4, 4, 0, 30000, 5);
  Image16 map = tiny.clone();
  // For size 4 the last possible start would be 0, before the first at 2, so no cell is visited.
  spread_alias_map(map.view());
  EXPECT_EQ(test::count_differences(map.view(), tiny.view()), 0);
}

}  // namespace
}  // namespace lumaweld
