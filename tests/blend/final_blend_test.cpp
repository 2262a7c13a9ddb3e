/*
 * Checks the map of overexposed pixels and the blend that mixes half-resolution, full-resolution
 * and smoothed samples into the output frame. Hand-worked cases come first: BlendScene fills whole
 * images with one value each, so a single number shows which weight won. After that,
 * plain_overexposure_map and plain_blend restate both stages pixel by pixel, and samples from the
 * Draw generator run through the real stages and the plain ones must agree exactly. A change to a
 * formula therefore has to be made in the stage and in its plain form.
 */
#include "blend/final_blend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "blend/alias_map.h"
#include "blend/fullres_curve.h"
#include "driver/pipeline.h"
#include "report_sinks.h"
#include "small_frames.h"

namespace lumaweld {
namespace {

using test::make_image;
using test::noise_image;
using test::TEST_BLACK;
using test::TEST_WHITE;
using test::test_ev_tables;

TEST(OverexposureMap, MarksClippedSamplesAndSmoothsThem) {
  const int W = 12, H = 11, clip = 30000;
  struct Case {
    const char* name;
    int bright, dark;  // at (5, 5); everything else well below both levels
    int centre, direct, diagonal;
  };
  // The clip level is held against the bright image and the white level against the dark one, and
  // either is enough for a mark of 100. Both comparisons include the level itself, which the last
  // case shows by staying one below. A lone mark adds 80 to its direct neighbours and 64 to its
  // diagonal ones.
  const Case cases[] = {
      {"bright at the clip level", clip, 0, 100, 80, 64},
      {"dark at the white level", 0, TEST_WHITE, 100, 80, 64},
      {"just below both", clip - 1, TEST_WHITE - 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image16 bright = make_image(W, H, [](int, int) { return TEST_BLACK + 100; });
    Image16 dark = bright.clone();
    bright.at(5, 5) = static_cast<std::uint16_t>(c.bright);
    dark.at(5, 5) = static_cast<std::uint16_t>(c.dark);
    Image16 map;
    build_overexposure_map(dark.view(), bright.view(), clip, TEST_WHITE, map);
    ASSERT_EQ(map.width(), W);
    ASSERT_EQ(map.height(), H);
    EXPECT_EQ(map.at(5, 5), c.centre);
    EXPECT_EQ(map.at(5, 4), c.direct);
    EXPECT_EQ(map.at(6, 5), c.direct);
    EXPECT_EQ(map.at(4, 6), c.diagonal);
    EXPECT_EQ(map.at(6, 4), c.diagonal);
    // Smoothing reaches one pixel, so two columns from the mark nothing arrives.
    EXPECT_EQ(map.at(7, 5), 0);
  }
}

TEST(OverexposureMap, FullNeighbourhoodGives676AndTheMarginKeepsRawMarks) {
  const int W = 10, H = 9;
  const Image16 bright = make_image(W, H, [](int, int) { return 40000; });
  const Image16 dark = make_image(W, H, [](int, int) { return 0; });
  Image16 map;
  build_overexposure_map(dark.view(), bright.view(), 30000, TEST_WHITE, map);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // With every pixel marked, the sum is 100 for the pixel, 4 * 80 = 320 for the direct
      // neighbours and 4 * 64 = 256 for the diagonal ones: 676. Pixels within three of an edge are
      // not smoothed and keep 100, so here rows 3 to 5 and columns 3 to 6 hold 676.
      const bool smoothed = y >= 3 && y <= H - 4 && x >= 3 && x <= W - 4;
      EXPECT_EQ(map.at(x, y), smoothed ? 676 : 100) << x << "," << y;
    }
}

// A small scene of uniform images; each case sets one pixel's inputs.
struct BlendScene {
  static constexpr int W = 8, H = 8;
  Image16 dark, bright, fullres, fullres_smooth, halfres_smooth, alias_map, overexposure_map;
  std::vector<double> curve;
  // Holds views of the images above and the address of curve, so a scene has to stay in place from
  // its construction until blend() returns.
  FinalBlendInputs in;
  BlendScene(int b, int d, int full, int full_smooth, int half, int alias, int over) {
    auto fill = [](int v) { return make_image(W, H, [v](int, int) { return v; }); };
    dark = fill(d);
    bright = fill(b);
    fullres = fill(full);
    fullres_smooth = fill(full_smooth);
    halfres_smooth = fill(half);
    alias_map = fill(alias);
    overexposure_map = fill(over);
    curve = build_fullres_curve(test::console(), TEST_BLACK, false);
    in.dark = dark.view();
    in.bright = bright.view();
    in.fullres = fullres.view();
    in.fullres_smooth = fullres_smooth.view();
    in.halfres_smooth = halfres_smooth.view();
    in.alias_map = alias_map.view();
    in.overexposure_map = overexposure_map.view();
    in.fullres_curve = &curve;
    in.ev = &test_ev_tables();
    in.noise_floor = 30;
    in.black_level = TEST_BLACK;
  }
  // Blends into a fresh frame and returns one sample for all of them: the inputs are uniform, so
  // pixels at the borders and inside must come out the same.
  int blend() {
    Image16 frame(W, H);
    final_blend(in, frame.view());
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) EXPECT_EQ(frame.at(x, y), frame.at(0, 0));
    return frame.at(3, 4);
  }
};

int ev_of(int raw) { return test_ev_tables().ev_from_raw[raw]; }
// Cuts the fraction off before the table lookup, as the blend does with a mixed EV; rounding
// instead could pick the neighbouring entry.
int raw_of(double e) { return test_ev_tables().raw_from_ev(static_cast<int>(std::trunc(e))); }

TEST(FinalBlend, WeightsByCaseOfPixel) {
  // Three distinct levels, so the result tells which image it came from.
  const int half = TEST_BLACK + 900, full = TEST_BLACK + 1400, smooth = TEST_BLACK + 1100;
  struct Case {
    const char* name;
    int bright, dark, alias, over;
    bool use_fullres, use_alias_map;
    double noise_floor;
    int expected;
  };
  const double mid_w = 0.4;  // o for a direct neighbour of a clipped pixel: 80 / 200
  // Both raw samples count: the bright one picks the curve value, and the mean of the two limits
  // the weight w of the full-resolution side to (mean - black) / (4 * noise floor). For 40 and 80
  // above black and a noise floor of 30 that is 60 / 120 = 0.5. For 40 and 9000 it is 4520 / 120,
  // far above 1, so the alias weight decides. With a noise floor of 0 the quotient is infinite
  // above black and 0 / 0 at black, where w must still come out as 0.
  const Case cases[] = {
      {"without fullres: half-resolution value through EV", TEST_BLACK + 3000, TEST_BLACK + 3000, 15000, 676,
       false, true, 30, raw_of(ev_of(half))},
      {"mean at black: w = 0 whatever the maps say", TEST_BLACK + 10, TEST_BLACK - 10, 15000, 676, true, true, 30,
       raw_of(ev_of(half))},
      {"mean below black", TEST_BLACK - 100, TEST_BLACK - 300, 15000, 676, true, true, 30, raw_of(ev_of(half))},
      {"midtones: unsmoothed full-resolution value", TEST_BLACK + 3000, TEST_BLACK + 3000, 0, 0, true, true, 30,
       raw_of(ev_of(full))},
      {"deep shadows, no marks: half-resolution", TEST_BLACK + 40, TEST_BLACK + 40, 0, 0, true, true, 30,
       raw_of(ev_of(half))},
      {"deep shadows, full alias weight, SNR not limiting: smoothed fullres", TEST_BLACK + 40, TEST_BLACK + 9000,
       15000, 0, true, true, 30, raw_of(ev_of(smooth))},
      {"alias map ignored when off", TEST_BLACK + 40, TEST_BLACK + 9000, 15000, 0, true, false, 30,
       raw_of(ev_of(half))},
      {"alias values above full weight are clamped", TEST_BLACK + 40, TEST_BLACK + 9000, 65535, 0, true, true, 30,
       raw_of(ev_of(smooth))},
      {"SNR limit: mean 60 above black with noise floor 30 gives w = 0.5", TEST_BLACK + 40, TEST_BLACK + 80,
       15000, 0, true, true, 30, raw_of(0.5 * ev_of(half) + 0.5 * ev_of(smooth))},
      {"next to a clipped pixel in the midtones: o = 0.4 of smoothed", TEST_BLACK + 3000, TEST_BLACK + 3000, 0,
       80, true, true, 30, raw_of(mid_w * ev_of(smooth) + (1 - mid_w) * ev_of(full))},
      {"noise-free border: above black the SNR limit is open", TEST_BLACK + 40, TEST_BLACK + 80, 15000, 0, true,
       true, 0, raw_of(ev_of(smooth))},
      {"noise-free border: at black w = 0 (no NaN)", TEST_BLACK + 10, TEST_BLACK - 10, 15000, 676, true, true, 0,
       raw_of(ev_of(half))},
      {"noise-free border: below black w = 0", TEST_BLACK, TEST_BLACK - 10, 15000, 676, true, true, 0,
       raw_of(ev_of(half))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlendScene s(c.bright, c.dark, full, smooth, half, c.alias, c.over);
    s.in.use_fullres = c.use_fullres;
    s.in.use_alias_map = c.use_alias_map;
    s.in.noise_floor = c.noise_floor;
    EXPECT_EQ(s.blend(), c.expected);
  }
  // The fixture's levels: midtones at c = 1, deep shadows at c = 0.
  BlendScene s(TEST_BLACK, TEST_BLACK, 0, 0, 0, 0, 0);
  // The bright sample indexes the curve, so these two offsets are what the case names mean by
  // midtones and deep shadows.
  EXPECT_EQ(s.curve[TEST_BLACK + 3000], 1.0);
  EXPECT_EQ(s.curve[TEST_BLACK + 40], 0.0);
}

TEST(FinalBlend, ExtremeSamplesStayInsideTheTable) {
  // Raw 0 lies 10 EV below black (the table's first entry) and 65535 at its top; a blend
  // of such values must stay inside the table.
  BlendScene low(0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(low.blend(), test_ev_tables().raw_from_ev(ev_of(0)));
  // An overexposure value of 676 is cut to weight 1, so the result is the smoothed full-resolution
  // sample at the top of the table.
  BlendScene high(65535, 65535, 65535, 65535, 65535, 0, 676);
  EXPECT_EQ(high.blend(), 65535);
}

TEST(FinalBlend, PipelineFormPrintsItsLineAndFillsTheFrame) {
  const int W = 10, H = 9;
  FileData ctx;
  ctx.ev = test_ev_tables();
  ctx.fullres_curve = build_fullres_curve(test::console(), TEST_BLACK, false);
  ctx.noise_floor = 30;
  ctx.dark = noise_image(W, H, TEST_BLACK, TEST_BLACK + 9000, 1);
  ctx.bright = noise_image(W, H, TEST_BLACK, TEST_BLACK + 9000, 2);
  ctx.fullres = noise_image(W, H, TEST_BLACK, TEST_BLACK + 9000, 3);
  ctx.halfres = noise_image(W, H, TEST_BLACK, TEST_BLACK + 9000, 4);
  ctx.alias_map = Image16(W, H);
  // The smoothed views look straight at the unsmoothed images, so smoothing has no part in this
  // result.
  ctx.fullres_smooth = ctx.fullres.view();
  ctx.halfres_smooth = ctx.halfres.view();
  build_overexposure_map(ctx.dark.view(), ctx.bright.view(), 60000, TEST_WHITE, ctx.overexposure_map);
  Image16 frame(W, H);
  RawDescriptor raw;
  raw.buffer = frame.data();
  raw.width = W;
  raw.height = H;
  raw.black_level = TEST_BLACK;
  raw.white_level = TEST_WHITE;
  final_blend(final_blend_inputs(ctx, Options{}, raw.black_level), frame_view(raw));
  // Bright and dark samples near the fullres ones: the frame must not stay at zero anywhere.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) EXPECT_GE(frame.at(x, y), TEST_BLACK - 8) << x << "," << y;
}

// The plain per-pixel statements of both stages; the stages' shortcuts must give the same
// samples for every input.
std::uint16_t plain_blend(const FinalBlendInputs& in, int x, int y) {
  const EvTables& ev = *in.ev;
  const std::vector<std::int32_t>& evr = ev.ev_from_raw;
  const double eh = evr[in.halfres_smooth.at(x, y)];
  double e = eh;
  if (in.use_fullres) {
    const double ef = evr[in.fullres.at(x, y)];
    const double es = evr[in.fullres_smooth.at(x, y)];
    const int b = in.bright.at(x, y);
    const double c = (*in.fullres_curve)[static_cast<std::size_t>(b)];
    // Alias values from 0 to ALIAS_FULL_WEIGHT become weights 0 to 1 and larger ones count as 1.
    // With the map switched off the weight is 0, and the curve and the overexposure weight decide
    // alone.
    const double a =
        in.use_alias_map
            ? std::clamp(in.alias_map.at(x, y) / static_cast<double>(ALIAS_FULL_WEIGHT), 0.0, 1.0)
            : 0.0;
    // 200 already gives full weight: a direct neighbour of one clipped pixel has 80 / 200 = 0.4,
    // the clipped pixel itself 0.5.
    const double o = std::clamp(in.overexposure_map.at(x, y) / 200.0, 0.0, 1.0);
    // Share of the smoothed image within the full-resolution side. It grows towards the shadows,
    // where c falls, and near clipped pixels. With c = 0.25 and o = 0.4 it is max(0.4, 0.75) =
    // 0.75.
    const double s = std::max(o, 1 - c);
    const double f = s * es + (1 - s) * ef;
    // Share of the full-resolution side against the half-resolution one: the strongest of the
    // three reasons counts, they are not added.
    double w = std::max({c, a, o});
    // The mean is an integer division, so an odd sum loses its half before black is subtracted;
    // the division by the noise term is in floating point.
    const double n = ((b + in.dark.at(x, y)) / 2 - in.black_level) / (4 * in.noise_floor);
    // The test is written so that a quotient that is not a number fails it and gives 0. A negative
    // noise floor turns the sign round, and then means below black are the ones that pass.
    w = n > 0 ? std::min(w, n) : 0;
    e = std::trunc((1 - w) * eh + w * f);
  }
  // The upper bound is one below EV_MAX_STEPS because that end is exclusive. Weights outside 0 to
  // 1 can carry e beyond both of its inputs, so the clamp has to come before the cast and the
  // lookup.
  const double clamped =
      std::clamp(e, static_cast<double>(EV_MIN_STEPS), static_cast<double>(EV_MAX_STEPS - 1));
  return static_cast<std::uint16_t>(ev.raw_from_ev(static_cast<int>(clamped)));
}

Image16 plain_overexposure_map(ConstView16 dark, ConstView16 bright, int clip, int white) {
  const int W = bright.width, H = bright.height;
  Image16 marks(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      marks.at(x, y) = (bright.at(x, y) >= clip || dark.at(x, y) >= white) ? 100 : 0;
  // The smoothing reads marks and writes map. In a single image, pixels done earlier would feed
  // their smoothed values into later ones.
  Image16 map = marks.clone();
  // The first and last three rows and columns are left out, so an image with fewer than seven rows
  // or columns keeps its raw marks throughout.
  for (int y = 3; y < H - 3; ++y)
    for (int x = 3; x <= W - 4; ++x) {
      const int n = marks.at(x, y - 1) + marks.at(x, y + 1) + marks.at(x - 1, y) + marks.at(x + 1, y);
      const int d =
          marks.at(x - 1, y - 1) + marks.at(x + 1, y - 1) + marks.at(x - 1, y + 1) + marks.at(x + 1, y + 1);
      // The two sums are scaled and cut to integers separately; adding them before the division
      // could give a result one higher.
      map.at(x, y) = static_cast<std::uint16_t>(marks.at(x, y) + SMOOTH_NEAR_WEIGHT * n / 1024 +
                                                SMOOTH_DIAGONAL_WEIGHT * d / 1024);
    }
  return map;
}

// Pseudo-random samples drawn from a few bands each: the levels where the stages' weights
// switch (black, the curve's ends, the clip and white levels, the table's ends) are hit often.
struct Draw {
  std::uint32_t state;
  // A linear congruential step that relies on unsigned wrap-around at 32 bits. The lowest bits of
  // such a generator repeat after few steps, so the low eight are dropped.
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  // Both ends are included, so a band such as {0, 0} is valid and gives 0; hi must not be below
  // lo.
  int in(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint32_t>(hi - lo + 1)); }
  // Picks the band first and the value second, so a band of 21 levels around a threshold is hit
  // about as often as one that spans thousands. The clamp keeps bands that reach past the 16-bit
  // range usable.
  int from(std::initializer_list<std::pair<int, int>> bands) {
    const auto& band = bands.begin()[next() % bands.size()];
    return std::clamp(in(band.first, band.second), 0, 65535);
  }
};

// Sizes with a side below 7 have no smoothed pixel, and 7 by 7 has exactly one, at (3, 3).
const int SIZES[][2] = {{1, 1}, {2, 3}, {3, 2}, {6, 6}, {7, 7}, {8, 5}, {13, 9}, {31, 17}, {64, 12}};

// r is taken by reference and runs on from image to image, so an added or reordered call changes
// the samples of the images after it.
Image16 drawn(int w, int h, Draw& r, std::initializer_list<std::pair<int, int>> bands) {
  return make_image(w, h, [&](int, int) { return r.from(bands); });
}

TEST(OverexposureMap, SameAsThePlainTwoPassMapForEverySize) {
  Draw r{7};
  // The second pair marks all pixels, since no sample is below 0. The third marks none, as both
  // levels exceed 16 bits. The last puts both levels into the narrow band around 20000 that both
  // images draw from.
  const int levels[][2] = {{30000, TEST_WHITE}, {0, 65535}, {65536, 70000}, {20000, 20000}};
  for (const auto& size : SIZES) {
    for (const auto& level : levels) {
      SCOPED_TRACE(testing::Message()
                   << size[0] << "x" << size[1] << " clip " << level[0] << " white " << level[1]);
      const Image16 bright =
          drawn(size[0], size[1], r, {{0, 29990}, {29990, 30010}, {19990, 20010}, {60000, 65535}});
      const Image16 dark = drawn(size[0], size[1], r, {{0, 59990}, {59990, 60010}, {19990, 20010}});
      Image16 map;
      build_overexposure_map(dark.view(), bright.view(), level[0], level[1], map);
      const Image16 expected = plain_overexposure_map(dark.view(), bright.view(), level[0], level[1]);
      ASSERT_EQ(map.width(), size[0]);
      ASSERT_EQ(map.height(), size[1]);
      EXPECT_TRUE(std::equal(map.data(), map.data() + map.size(), expected.data()));
    }
  }
}

TEST(FinalBlend, SameAsThePlainPerPixelFormulaForEveryInputMix) {
  std::vector<double> real_curve;
  real_curve = build_fullres_curve(test::console(), TEST_BLACK, false);
  // Weights outside 0 ... 1: the shortcuts that need w <= 1 must step aside.
  std::vector<double> wild_curve(65536);
  // The values step through -0.25, 0, 0.25 and so on up to 1.25, so weights below 0 and above 1
  // both occur.
  for (std::size_t i = 0; i < wild_curve.size(); ++i)
    wild_curve[i] = -0.25 + 1.5 * static_cast<double>(i % 7) / 6;
  EvTables degenerate;
  build_ev_tables(degenerate, 0, 65535);
  const double inf = std::numeric_limits<double>::infinity();
  struct Setting {
    const char* what;
    const std::vector<double>* curve;
    const EvTables* ev;
    double noise_floor;
  };
  // The noise floors cover the odd outcomes of the limit. With 0.3 the divisor is 1.2, so a mean
  // two units above black already lifts the limit. An infinite floor makes the quotient 0, and one
  // that is not a number fails the comparison, so w is 0 in both.
  const Setting settings[] = {
      {"measured noise", &real_curve, &test_ev_tables(), 30},
      {"small noise", &real_curve, &test_ev_tables(), 0.3},
      {"noise-free border", &real_curve, &test_ev_tables(), 0},
      {"negative noise floor", &real_curve, &test_ev_tables(), -2},
      {"infinite noise floor", &real_curve, &test_ev_tables(), inf},
      {"not a number", &real_curve, &test_ev_tables(), std::numeric_limits<double>::quiet_NaN()},
      {"curve outside 0 ... 1", &wild_curve, &test_ev_tables(), 30},
      {"black level 0 tables", &real_curve, &degenerate, 30},
  };
  Draw r{11};
  const int B = TEST_BLACK;
  for (const Setting& setting : settings) {
    for (const auto& size : SIZES) {
      const int w = size[0], h = size[1];
      const Image16 bright =
          drawn(w, h, r, {{B - 300, B + 300}, {B + 40, B + 560}, {B + 400, 40000}, {58000, 65535}, {0, 100}});
      const Image16 dark = drawn(w, h, r, {{B - 300, B + 300}, {B + 40, B + 600}, {B + 400, 65535}});
      const Image16 fullres = drawn(w, h, r, {{B - 300, B + 600}, {0, 65535}});
      const Image16 fullres_smooth = drawn(w, h, r, {{B - 300, B + 600}, {0, 65535}});
      const Image16 halfres_smooth = drawn(w, h, r, {{B - 300, B + 600}, {0, 65535}});
      // The bands sit below, at and above the value where the alias weight reaches 1; the next
      // line does the same around 200 for overexposure.
      const Image16 alias = drawn(w, h, r, {{0, 0}, {1, 14999}, {15000, 15000}, {15001, 65535}});
      const Image16 over = drawn(w, h, r, {{0, 0}, {1, 199}, {200, 200}, {201, 676}, {60000, 65535}});
      for (const bool use_fullres : {true, false}) {
        for (const bool use_alias_map : {true, false}) {
          SCOPED_TRACE(testing::Message()
                       << setting.what << ", " << w << "x" << h << (use_fullres ? "" : ", no fullres")
                       << (use_alias_map ? "" : ", no alias map"));
          FinalBlendInputs in;
          in.dark = dark.view();
          in.bright = bright.view();
          in.fullres = fullres.view();
          in.fullres_smooth = fullres_smooth.view();
          in.halfres_smooth = halfres_smooth.view();
          in.alias_map = alias.view();
          in.overexposure_map = over.view();
          in.fullres_curve = setting.curve;
          in.ev = setting.ev;
          in.noise_floor = setting.noise_floor;
          // Stays at TEST_BLACK for the tables built from black level 0 as well: that setting
          // changes the tables alone.
          in.black_level = B;
          in.use_fullres = use_fullres;
          in.use_alias_map = use_alias_map;
          Image16 frame(w, h);
          final_blend(in, frame.view());
          // Mismatches are counted, so a broken blend reports one number per mix and not one
          // failure per pixel.
          int differing = 0;
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) differing += frame.at(x, y) != plain_blend(in, x, y);
          EXPECT_EQ(differing, 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumaweld
