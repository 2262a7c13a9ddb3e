#include "blend/final_blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "blend/fullres_curve.h"
#include "driver/driver.h"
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
      const bool smoothed = y >= 3 && y <= H - 4 && x >= 3 && x <= W - 4;
      EXPECT_EQ(map.at(x, y), smoothed ? 676 : 100) << x << "," << y;
    }
}

// A small scene of uniform images; each case sets one pixel's inputs.
struct BlendScene {
  static constexpr int W = 8, H = 8;
  Image16 dark, bright, fullres, fullres_smooth, halfres_smooth, alias_map, overexposure_map;
  std::vector<double> curve;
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
    build_fullres_curve(test::console(), curve, TEST_BLACK, false);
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
  int blend() {
    Image16 frame(W, H);
    final_blend(in, frame.view());
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) EXPECT_EQ(frame.at(x, y), frame.at(0, 0));
    return frame.at(3, 4);
  }
};

int ev_of(int raw) { return test_ev_tables().ev_from_raw[raw]; }
int raw_of(double e) { return test_ev_tables().raw_from_ev(static_cast<int>(std::trunc(e))); }

TEST(FinalBlend, WeightsByCaseOfPixel) {
  const int half = TEST_BLACK + 900, full = TEST_BLACK + 1400, smooth = TEST_BLACK + 1100;
  struct Case {
    const char* name;
    int bright, dark, alias, over;
    bool use_fullres, use_alias_map;
    double noise_floor;
    int expected;
  };
  const double mid_w = 0.4;  // o for a direct neighbour of a clipped pixel: 80 / 200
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
  EXPECT_EQ(s.curve[TEST_BLACK + 3000], 1.0);
  EXPECT_EQ(s.curve[TEST_BLACK + 40], 0.0);
}

TEST(FinalBlend, ExtremeSamplesStayInsideTheTable) {
  // Raw 0 lies 10 EV below black (the table's first entry) and 65535 at its top; a blend
  // of such values must stay inside the table.
  BlendScene low(0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(low.blend(), test_ev_tables().raw_from_ev(ev_of(0)));
  BlendScene high(65535, 65535, 65535, 65535, 65535, 0, 676);
  EXPECT_EQ(high.blend(), 65535);
}

TEST(FinalBlend, PipelineFormPrintsItsLineAndFillsTheFrame) {
  const int W = 10, H = 9;
  FileContext ctx;
  ctx.ev = test_ev_tables();
  build_fullres_curve(test::console(), ctx.fullres_curve, TEST_BLACK, false);
  ctx.noise_floor = 30;
  ctx.dark = noise_image(W, H, TEST_BLACK, TEST_BLACK + 9000, 1);
  ctx.bright = noise_image(W, H, TEST_BLACK, TEST_BLACK + 9000, 2);
  ctx.fullres = noise_image(W, H, TEST_BLACK, TEST_BLACK + 9000, 3);
  ctx.halfres = noise_image(W, H, TEST_BLACK, TEST_BLACK + 9000, 4);
  ctx.alias_map = Image16(W, H);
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

}  // namespace
}  // namespace lumaweld
