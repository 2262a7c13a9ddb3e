/*
 * Checks the chain from a measured dynamic range to blended halfres samples. compute_iso_overlap
 * turns the range and the ISO difference into an overlap in EV, check_iso_overlap judges it,
 * build_mix_curve turns it into a table with one weight per 16-bit sample value, and blend_halfres
 * looks up the weight by the bright sample and mixes the bright and dark EVs with it.
 * build_mix_curve takes black on the 16-bit scale but white on the 14-bit scale, hence the W / 4
 * in the calls. The last test runs the chain, without the verdict, on reference frames and skips
 * itself when they are absent.
 */
#include "blend/halfres_blend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "ev_fixtures.h"
#include "golden.h"
#include "report_sinks.h"
#include "small_frames.h"

namespace lumaweld {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(IsoOverlap, FormulaAndReport) {
  struct Case {
    double dr_min_noise_ev, iso_difference_ev, overlap;
    const char* line;
  };
  // With D = dr_min_noise_ev - iso_difference_ev, the finite rows fit max(3, D - 3): 10 and 3 give
  // D = 7 and overlap 4, and at D = 6 both terms are 3. The 9.5 row shows that a fraction is kept.
  const Case cases[] = {
      {10, 3, 4, "ISO overlap     : 4.0 EV (approx)\n"},
      {8, 3, 3, "ISO overlap     : 3.0 EV (approx)\n"},  // D = 5
      {9, 3, 3, "ISO overlap     : 3.0 EV (approx)\n"},  // D = 6
      {1, 3, 3, "ISO overlap     : 3.0 EV (approx)\n"},  // D = -2: still 3
      {9.5, 3, 3.5, "ISO overlap     : 3.5 EV (approx)\n"},
      {INF, 3, INF, "ISO overlap     : inf EV (approx)\n"},  // noise-free black border
  };
  for (const Case& c : cases) {
    double overlap = 0;
    EXPECT_EQ(test::capture_stdout([&] {
                overlap = compute_iso_overlap(test::console(), c.dr_min_noise_ev, c.iso_difference_ev);
              }),
              c.line);
    // Exact comparison works because the values are whole, halves or infinite, which a double
    // holds without rounding.
    EXPECT_EQ(overlap, c.overlap) << c.dr_min_noise_ev;
  }
  // D = -inf (a black border at or above the white level) has no overlap at all.
  double overlap = 0;
  // NaN equals nothing, itself included, so this case needs isnan and can't be a row of the table
  // above.
  test::capture_stdout([&] { overlap = compute_iso_overlap(test::console(), -INF, 3); });
  EXPECT_TRUE(std::isnan(overlap));
}

TEST(IsoOverlap, SmallOverlapReactions) {
  const std::string error = "Overlap error\n";
  const std::string small = "Overlap too small, use a smaller ISO difference for better results.\n";
  struct Case {
    double overlap;
    OverlapVerdict verdict;
    std::string line;
  };
  // The limits are 0.5 and 2, each belonging to the better verdict. NaN must end as an error,
  // although it compares false with both limits: a bare "overlap < 0.5" test would let it through.
  const Case cases[] = {
      {-1, OverlapVerdict::error, error},       {0.49, OverlapVerdict::error, error},
      {NaN, OverlapVerdict::error, error},      {0.5, OverlapVerdict::too_small, small},
      {1.99, OverlapVerdict::too_small, small}, {2, OverlapVerdict::usable, ""},
      {3, OverlapVerdict::usable, ""},          {INF, OverlapVerdict::usable, ""},
  };
  for (const Case& c : cases) {
    OverlapVerdict v{};
    EXPECT_EQ(test::capture_stdout([&] { v = check_iso_overlap(test::console(), c.overlap); }), c.line)
        << c.overlap;
    EXPECT_EQ(v, c.verdict) << c.overlap;
  }
}

// L = 13, iso difference 3, overlap 4: 0 up to e = 6, 0.5 at e = 8, 1 from e = 10.
TEST(MixCurve, RaisedCosineOverTheTopOfTheBrightRange) {
  // w14 - b14 = 8192 = 2^13, which makes L = 13 exact. The ramp ends at L - 3 = 10 and starts the
  // overlap of 4 below that, at 6, so both ends fall on whole powers of two.
  const int b14 = 2047, B = 4 * b14, w14 = b14 + 8192;
  double overlap = 0;
  test::capture_stdout([&] { overlap = compute_iso_overlap(test::console(), 10, 3); });
  std::vector<double> curve;
  build_mix_curve(curve, B, w14, 3, overlap);
  ASSERT_EQ(curve.size(), 65536u);
  int zeros = 0, ones = 0;
  for (int x = 0; x < 65536; ++x) {
    // The floor of 1 keeps the logarithm defined: samples at or below black get e = 0 instead of
    // NaN or -inf.
    const double e = std::log2(std::max(x * 0.25 - b14, 1.0));
    const double k = curve[static_cast<std::size_t>(x)];
    ASSERT_TRUE(k >= 0 && k <= 1) << x;
    if (x > 0) {
      ASSERT_LE(curve[static_cast<std::size_t>(x - 1)], k) << x;
    }
    if (e <= 6) {
      ASSERT_EQ(k, 0.0) << x;
      ++zeros;
    }
    if (e >= 10) {
      ASSERT_EQ(k, 1.0) << x;
      ++ones;
    }
  }
  // e = 6 means 64 above black on the 14-bit scale, so the last zero is at x = 4 * (2047 + 64) =
  // 8444, and counting x = 0 gives 8445 zeros. In the same way e = 10 means 1024 above black, so
  // the ones run from x = 12284 to 65535.
  EXPECT_EQ(zeros, 4 * (b14 + 64) + 1);
  EXPECT_EQ(ones, 65536 - 4 * (b14 + 1024));
  EXPECT_NEAR(curve[4 * (b14 + 256)], 0.5, 1e-12);  // e = 8
  // One 16-bit step inside either end the weight must already have left its limit, which pins the
  // ramp's ends to the exact sample.
  EXPECT_GT(curve[4 * (b14 + 64) + 1], 0.0);
  EXPECT_LT(curve[4 * (b14 + 1024) - 1], 1.0);
}

TEST(MixCurve, InfiniteOverlapGivesTheLimitEverywhere) {
  std::vector<double> curve;
  build_mix_curve(curve, 8188, 12500, 3, INF);
  EXPECT_TRUE(std::all_of(curve.begin(), curve.end(), [](double k) { return k == 1.0; }));
  // The finite curve tends to it: a huge overlap is already close to 1 at black.
  build_mix_curve(curve, 8188, 12500, 3, 1e6);
  // Here L = log2(12500 - 2047), about 13.35, so black lies 10.35 EV below the top of a ramp 1e6
  // EV long. A raised cosine is then about 3e-10 short of 1, inside the tolerance.
  EXPECT_NEAR(curve[8188], 1.0, 1e-9);
}

TEST(HalfresBlend, WeightFromTheBrightSample) {
  const EvTables ev = test::linear_ev_tables(1000);  // an EV is the sample minus 1000
  std::vector<double> curve(65536, 0.0);
  struct Case {
    const char* what;
    int bright, dark;
    double k;
    int expected;
  };
  // Each row needs a bright value of its own, because its weight is stored in the curve at that
  // index and a repeated value would overwrite an earlier row's weight. For k = 0.25 the EVs are
  // 4002 and 8002, so 0.75 * 4002 + 0.25 * 8002 = 5002, which is sample 6002.
  const Case cases[] = {
      {"k = 0: bright alone", 5000, 9000, 0.0, 5000},
      {"k = 1: dark alone", 5001, 9000, 1.0, 9000},
      {"k = 0.25", 5002, 9002, 0.25, 6002},
      {"k above 1 counts as 1", 5003, 9000, 1.5, 9000},
      {"k below 0 counts as 0", 5004, 9000, -0.5, 5004},
      {"negative EVs truncate toward zero", 999, 998, 0.5, 999},     // -1.5 -> -1
      {"positive EVs truncate toward zero", 1002, 1001, 0.5, 1001},  // 1.5 -> 1
      {"not a number counts as 0", 5005, 9000, NaN, 5005},
  };
  Image16 dark(std::size(cases), 1), bright(std::size(cases), 1), halfres(std::size(cases), 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const int x = static_cast<int>(i);
    bright.at(x, 0) = static_cast<std::uint16_t>(cases[i].bright);
    dark.at(x, 0) = static_cast<std::uint16_t>(cases[i].dark);
    curve[static_cast<std::size_t>(cases[i].bright)] = cases[i].k;
  }
  // Both inputs have the same type, dark first, so swapped arguments would still compile; the k =
  // 0 row would then give 9000 instead of 5000.
  blend_halfres(dark.view(), bright.view(), curve, ev, halfres.view());
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(halfres.at(static_cast<int>(i), 0), cases[i].expected) << cases[i].what;
}

TEST(HalfresBlend, ShadowsFromBrightHighlightsFromDarkOnRealCurves) {
  const int B = 8188, W = 50000;
  EvTables ev;
  build_ev_tables(ev, B, W);
  std::vector<double> curve;
  // L is about 13.35 again, so the ramp runs from e = 6.35 to 10.35, or samples of roughly 8515 to
  // 13415. B + 40 is only 10 above black on the 14-bit scale (e = 3.3) and still has weight 0.
  build_mix_curve(curve, B, W / 4, 3, 4);
  struct Case {
    int bright, dark;
    bool from_dark;
  };
  const Case cases[] = {
      {B, B + 4000, false},                         // at black: k = 0 even where dark is brighter
      {B - 100, B + 100, false},                    // below black
      {B + 40, B + 37, false},   {W, 40000, true},  // clipped bright: dark alone
      {65535, 30000, true},
  };
  // The rows with a clipped bright sample expect dark alone, which holds only if the weight there
  // is exactly 1, so this is settled before blending.
  ASSERT_EQ(curve[static_cast<std::size_t>(W)], 1.0);
  Image16 dark(std::size(cases), 1), bright(std::size(cases), 1), halfres(std::size(cases), 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    bright.at(static_cast<int>(i), 0) = static_cast<std::uint16_t>(cases[i].bright);
    dark.at(static_cast<int>(i), 0) = static_cast<std::uint16_t>(cases[i].dark);
  }
  blend_halfres(dark.view(), bright.view(), curve, ev, halfres.view());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const int s = cases[i].from_dark ? cases[i].dark : cases[i].bright;
    // The expected sample goes through both tables instead of being compared with s directly, so
    // the test doesn't depend on raw_from_ev undoing ev_from_raw exactly.
    EXPECT_EQ(halfres.at(static_cast<int>(i), 0), ev.raw_from_ev(ev.ev_from_raw[static_cast<std::size_t>(s)]))
        << i;
  }
}

// The plain statement of the blend; its shortcuts at k = 0 and k = 1 must give the same
// samples for every input.
TEST(HalfresBlend, SameAsThePlainPerPixelFormula) {
  const int B = 8188, W = 50000;
  EvTables real;
  build_ev_tables(real, B, W);
  EvTables degenerate;
  build_ev_tables(degenerate, 0, 65535);
  std::vector<double> real_curve;
  build_mix_curve(real_curve, B, W / 4, 3, 4);
  // Weights below 0, above 1 and not a number, in every order along the table.
  std::vector<double> wild_curve(65536);
  const double wild[] = {NaN, -0.5, 0.0, 0.25, 0.999, 1.0, 1.75, -INF, INF};
  // 5 and 9 have no common factor, so nine entries in a row use every wild value once, in the
  // order NaN, 1.0, -0.5, 1.75, 0.0, -INF, 0.25, INF, 0.999.
  for (std::size_t i = 0; i < wild_curve.size(); ++i) wild_curve[i] = wild[(i * 5) % std::size(wild)];
  struct Setting {
    const char* what;
    const EvTables* ev;
    const std::vector<double>* curve;
  };
  const Setting settings[] = {{"real tables", &real, &real_curve},
                              {"wild curve", &real, &wild_curve},
                              {"black level 0 tables", &degenerate, &real_curve}};
  const int sizes[][2] = {{1, 1}, {3, 2}, {7, 5}, {33, 9}, {64, 4}};
  // The state is shared by all settings and sizes, so each image continues the sequence and dark
  // differs from bright, while the fixed start keeps every run the same.
  std::uint32_t state = 5;
  auto sample = [&](int, int) {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped. Bit 0 of v
    // picks the range and v / 2 the value, so the two choices use different bits. The first range
    // is 8348 to 16347, which spans the whole ramp.
    const std::uint32_t v = state >> 8;
    // Half the samples round the curve's rising part, the rest anywhere.
    return static_cast<int>(v % 2 ? 4 * (B / 4 + 40) + v / 2 % 8000 : v / 2 % 65536);
  };
  for (const Setting& s : settings) {
    for (const auto& size : sizes) {
      SCOPED_TRACE(testing::Message() << s.what << ", " << size[0] << "x" << size[1]);
      const Image16 dark = test::make_image(size[0], size[1], sample);
      const Image16 bright = test::make_image(size[0], size[1], sample);
      Image16 halfres(size[0], size[1]);
      blend_halfres(dark.view(), bright.view(), *s.curve, *s.ev, halfres.view());
      int differing = 0;
      for (int y = 0; y < size[1]; ++y) {
        for (int x = 0; x < size[0]; ++x) {
          const int b = bright.at(x, y);
          double k = (*s.curve)[static_cast<std::size_t>(b)];
          // NaN fails both comparisons and becomes 0. The infinities must be limited too, since (1
          // - k) and k would otherwise give inf - inf = NaN and converting that to int is
          // undefined.
          k = k >= 1 ? 1 : k > 0 ? k : 0;
          const double e =
              (1 - k) * s.ev->ev_from_raw[static_cast<std::size_t>(b)] + k * s.ev->ev_from_raw[dark.at(x, y)];
          // The cast to int cuts toward zero, as the blend must. Differences are counted so that a
          // broken blend gives one failure per image, not one per pixel.
          differing += halfres.at(x, y) != static_cast<std::uint16_t>(s.ev->raw_from_ev(static_cast<int>(e)));
        }
      }
      EXPECT_EQ(differing, 0);
    }
  }
}

// Reference vectors: the overlap from the matching results, and halfres from the final dark
// and bright images.
TEST(HalfresBlend, GoldenVectors) {
  const auto vectors = test::golden_pipeline_vectors();
  if (vectors.empty()) GTEST_SKIP() << "reference vectors absent";
  for (const std::string& dir : vectors) {
    SCOPED_TRACE(dir);
    const test::GoldenFrame g = test::load_golden_frame(dir, "dark");
    const test::JsonValues& values = g.values;
    const double iso_difference_ev = values.num("iso_difference_ev");
    double overlap = 0;
    test::capture_stdout([&] {
      overlap = compute_iso_overlap(test::console(), values.num("dr_min_noise_ev"), iso_difference_ev);
    });
    const double expected_overlap = values.num("overlap");
    // Comparing bytes demands the same last bit, and unlike == it tells 0 from -0 and accepts a
    // NaN with the same bits.
    EXPECT_EQ(std::memcmp(&overlap, &expected_overlap, sizeof overlap), 0)
        << overlap << " vs " << expected_overlap;

    std::vector<double> curve;
    // The curve uses the overlap just computed, not the stored one. The check above doesn't stop
    // the test, so a wrong overlap can make halfres fail as well; look at the overlap first.
    build_mix_curve(curve, g.raw.black_level, g.raw.white_level / 4, iso_difference_ev, overlap);
    const Image16& dark = g.pixels;
    const Image16 bright = test::read_stage_image(dir, "bright");
    Image16 halfres(dark.width(), dark.height());
    blend_halfres(dark.view(), bright.view(), curve, g.ev, halfres.view());
    EXPECT_TRUE(test::same_as_stage(halfres.view(), dir, "halfres"));
  }
}

}  // namespace
}  // namespace lumaweld
