#include "blend/output_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "blend/debug_image.h"
#include "driver/file_data.h"
#include "report_sinks.h"
#include "small_frames.h"

namespace lumaweld {
namespace {

using test::make_image;
using test::noise_image;

// A 16-bit frame with a left border of `left` columns and a top border of `top` rows.
struct Frame {
  Image16 samples;
  RawDescriptor raw;
  // raw.buffer points into memory owned by samples, so raw is usable only while this Frame lives
  // and samples keeps its allocation. The pitch is in bytes, two per sample with no padding, and
  // active_area takes top before left and h before w, the reverse of the argument order here.
  Frame(int w, int h, int left, int top, int black, int white) : samples(w, h) {
    raw.buffer = samples.data();
    raw.width = w;
    raw.height = h;
    raw.pitch = w * 2;
    raw.black_level = black;
    raw.white_level = white;
    raw.active_area = {top, left, h, w};
  }
  std::uint16_t& at(int x, int y) { return samples.at(x, y); }
};

TEST(AdjustBlackLevel, RescalesAroundTheMeasuredBorderMean) {
  const int black = 8192, white = 50000;
  struct Case {
    const char* name;
    int border;  // every sample of the measured border columns
    int expected_adjust;
    std::vector<std::pair<int, int>> samples;  // sample -> expected after the adjustment
  };
  // White maps to itself for any adjust, while the rest is stretched or squeezed to fit: with
  // adjust 2, sample 8190 gives 8192 * 50000 / 50002 = 8191.67, cut to 8191.
  auto scaled = [&](int s, int adjust) {
    return static_cast<int>(std::trunc((double)(s + adjust) * white / (white + adjust)));
  };
  // Zero stays 0 even when the adjustment is positive, where the formula alone would give 1. With
  // -300, samples 200 and 0 would go negative and must end at 0, and 301 gives 50000 / 49700 =
  // 1.006, cut to 1.
  const Case cases[] = {
      {"mean 2 below black",
       black - 2,
       2,
       {{white, white}, {black - 2, scaled(black - 2, 2)}, {0, 0}, {1, scaled(1, 2)}, {65535, scaled(65535, 2)}}},
      {"mean above black lowers samples",
       black + 300,
       -300,
       {{white, white}, {black + 300, scaled(black + 300, -300)}, {300, 0}, {200, 0}, {0, 0}, {301, 1}}},
      {"mean at black changes nothing", black, 0, {{white, white}, {black + 7, black + 7}, {3, 3}}},
  };
  // These two check the helper itself: the border mean lands just under black after scaling, and
  // the smallest surviving sample doesn't vanish.
  ASSERT_LT(scaled(black - 2, 2), black);
  ASSERT_EQ(scaled(301, -300), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f(40, 6, 20, 12, black, white);
    // Border columns 2 .. 11 carry the border value; column 0, 1 and 12.. other values.
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 40; ++x) f.at(x, y) = static_cast<std::uint16_t>(x >= 2 && x < 12 ? c.border : 20000);
    // The border has 60 measured samples. Counting this zero would pull the mean from 8190 to 8053
    // and the adjustment from 2 to 139.
    f.at(5, 3) = 0;  // zeros are not counted
    // The probes sit from column 20 on, right of the measured columns, so they can't shift the
    // mean.
    for (std::size_t i = 0; i < c.samples.size(); ++i)
      f.at(20 + static_cast<int>(i), 2) = static_cast<std::uint16_t>(c.samples[i].first);
    int adjust = 0;
    const std::string out = test::capture_stdout([&] { adjust = adjust_black_level(test::console(), f.raw, 20); });
    EXPECT_EQ(adjust, c.expected_adjust);
    EXPECT_EQ(out, "Black adjust    : " + std::to_string(c.expected_adjust) + "\n");
    for (std::size_t i = 0; i < c.samples.size(); ++i)
      EXPECT_EQ(f.at(20 + static_cast<int>(i), 2), c.samples[i].second) << c.samples[i].first;
    EXPECT_EQ(f.at(5, 3), 0);
    // Only samples are rewritten; the levels in the descriptor must stay as they were.
    EXPECT_EQ(f.raw.black_level, black);
    EXPECT_EQ(f.raw.white_level, white);
  }
}

TEST(AdjustBlackLevel, EverySampleValueRescaledByTheFormula) {
  const int black = 8192, white = 50000, left = 20;
  // Border means giving a positive, a negative, a zero (white + adjust = 0) and a negative
  // denominator; every 16-bit value appears once right of the border.
  for (const int border : {black - 2, black + 300, black + white, 60000}) {
    SCOPED_TRACE(border);
    Frame f(left + 256, 256, left, 12, black, white);
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < left + 256; ++x)
        f.at(x, y) = static_cast<std::uint16_t>(x < left ? border : y * 256 + (x - left));
    int adjust = 0;
    test::capture_stdout([&] { adjust = adjust_black_level(test::console(), f.raw, left); });
    // The expected values below are computed from adjust, so a wrong one has to stop the test
    // here; otherwise the samples would be checked against the same mistake.
    ASSERT_EQ(adjust, black - border);
    const double denominator = static_cast<double>(white) + adjust;
    auto expected = [&](int s) {
      return s == 0 ? 0 : clamp_u16((static_cast<double>(s) + adjust) * white / denominator);
    };
    int differing = 0;
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < left + 256; ++x)
        differing += f.at(x, y) != expected(x < left ? border : y * 256 + (x - left));
    EXPECT_EQ(differing, 0);
  }
}

TEST(AdjustBlackLevel, MeanIsTruncatedAndOnlyColumnsTwoToBorderMinusNineCount) {
  // A left border of 16 leaves columns 2 to 7. Counting one more column of 1000s would drop the
  // mean to 7162 and print 1030, so the result is very sensitive to the column range.
  Frame f(30, 4, 16, 12, 8192, 50000);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 30; ++x) f.at(x, y) = 1000;  // columns 0, 1 and 8.. must not count
  // Columns 2 .. 7 of 4 rows, two of the 24 samples 8191: mean 8190.08, truncated to 8190.
  for (int y = 0; y < 4; ++y)
    for (int x = 2; x < 8; ++x) f.at(x, y) = 8190;
  // The sum is 196562 over 24 samples. The mean has to be cut before the subtraction: 8192 -
  // 8190.08 = 1.92 cut afterwards would give 1, not 2.
  f.at(2, 0) = 8191;
  f.at(3, 0) = 8191;
  EXPECT_EQ(test::capture_stdout([&] { adjust_black_level(test::console(), f.raw, 16); }), "Black adjust    : 2\n");
}

TEST(AdjustBlackLevel, NoNonzeroSampleToMeasureMeansNoAdjustment) {
  struct Case {
    const char* name;
    int left_border;
    bool zero_border;
  };
  const Case cases[] = {{"left border of 10 leaves no column", 10, false},
                        {"measured columns all zero", 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f(30, 5, c.left_border, 12, 8192, 50000);
    // The noise starts at 1, so the only zeros in the frame are those placed in the measured
    // columns below.
    const Image16 before = noise_image(30, 5, 1, 60000, 3);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 30; ++x)
        f.at(x, y) = (c.zero_border && x >= 2 && x < c.left_border - 8) ? 0 : before.at(x, y);
    // The adjustment works in place, so the comparison needs an independent copy taken before the
    // call.
    const Image16 expected = f.samples.clone();
    // Starting from -1 proves that the 0 checked below came from the call.
    int adjust = -1;
    EXPECT_EQ(test::capture_stdout([&] { adjust = adjust_black_level(test::console(), f.raw, c.left_border); }),
              "Black adjust    : 0\n");
    EXPECT_EQ(adjust, 0);
    EXPECT_EQ(test::count_differences(f.samples.view(), expected.view()), 0);
  }
}

TEST(OutputNoise, IdealNoiseIsMeasuredOnBrightInPlaceOfTheFrame) {
  // Active area from row 2 and column 24: the strip is columns 8 .. 15, rows 22 .. H - 21.
  const int W = 40, H = 50;
  Frame f(W, H, 24, 2, 8192, 50000);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) f.at(x, y) = 8192;  // a noise-free frame
  Image16 bright = make_image(W, H, [](int x, int y) { return 8192 + ((x + y) % 2 ? 3 : -3); });
  bright.at(0, 30) = 60000;  // outside the copied columns
  const double ideal = measure_ideal_noise(f.raw, bright.view());
  // 8 x 8 samples alternating +-3 about 8192: s = 64 * 9, stdev = sqrt(576 / 63).
  EXPECT_DOUBLE_EQ(ideal, std::sqrt(576.0 / 63.0));
  // The frame itself is left as it is.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) ASSERT_EQ(f.at(x, y), 8192) << x << "," << y;

  // Where bright does not take the frame's place (rows 0 .. 2 here) the frame's own
  // samples count: an active area from row -18 to 23 measures row 2 alone.
  for (int x = 0; x < W; ++x) f.at(x, 2) = static_cast<std::uint16_t>(x % 2 ? 8292 : 8092);
  f.raw.active_area.y1 = -18;
  f.raw.active_area.y2 = 23;
  EXPECT_DOUBLE_EQ(measure_ideal_noise(f.raw, bright.view()), measure_output_border_noise(f.raw));
  EXPECT_GT(measure_ideal_noise(f.raw, bright.view()), 50.0);
}

TEST(OutputNoise, ReportLinesAndANoiseFreeBorder) {
  const int W = 40, H = 50;
  Frame f(W, H, 24, 2, 8192, 50000);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) f.at(x, y) = static_cast<std::uint16_t>(8192 + ((x + y) % 2 ? 3 : -3));
  double noise = 0;
  // 41808 is white minus black, 50000 - 8192. With a noise of about 3.02 the dynamic range comes
  // to about 13.76 EV. The 2.5 is only printed as the ideal and must not affect the returned
  // noise.
  std::string out = test::capture_stdout([&] { noise = report_output_quality(test::console(), f.raw, 41808.0, 2.5); });
  EXPECT_DOUBLE_EQ(noise, std::sqrt(576.0 / 63.0));
  char expected[200];
  std::snprintf(expected, sizeof expected,
                "Noise level     : %.02f (16-bit), ideally 2.50\nDynamic range   : %.02f EV (cooked)\n", noise,
                std::log2(41808.0) - std::log2(noise));
  EXPECT_EQ(out, expected);

  // Standard deviation 0: the dynamic range is infinite and printed as such.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) f.at(x, y) = 8192;
  // log2(0) is -inf, so subtracting it gives +inf rather than an error.
  out = test::capture_stdout([&] { noise = report_output_quality(test::console(), f.raw, 41808.0, 0.0); });
  EXPECT_EQ(noise, 0.0);
  EXPECT_EQ(out, "Noise level     : 0.00 (16-bit), ideally 0.00\nDynamic range   : inf EV (cooked)\n");

  // An empty strip (active area starting at column 16) falls back to 8.
  Frame narrow(40, 50, 16, 2, 8192, 50000);
  // The strip ends 9 columns before the active area: 24 gives columns 8 to 15, but 16 gives 8 to
  // 7, which holds no sample to measure.
  EXPECT_EQ(measure_output_border_noise(narrow.raw), 8.0);
}

TEST(ReleaseWorkingImages, FreesEverythingWhateverTheViewsName) {
  for (bool separate : {false, true}) {
    FileData ctx;
    for (Image16* img : {&ctx.dark, &ctx.bright, &ctx.fullres, &ctx.halfres, &ctx.alias_map, &ctx.overexposure_map})
      img->allocate(8, 6);
    if (separate) {
      ctx.fullres_smooth_copy = ctx.fullres.clone();
      ctx.halfres_smooth_copy = ctx.halfres.clone();
      ctx.fullres_smooth = ctx.fullres_smooth_copy.view();
      ctx.halfres_smooth = ctx.halfres_smooth_copy.view();
    } else {
      ctx.fullres_smooth = ctx.fullres.view();
      ctx.halfres_smooth = ctx.halfres.view();
    }
    ctx.release_working_images();
    for (const Image16* img : {&ctx.dark, &ctx.bright, &ctx.fullres, &ctx.halfres, &ctx.alias_map,
                               &ctx.overexposure_map, &ctx.fullres_smooth_copy, &ctx.halfres_smooth_copy})
      EXPECT_TRUE(img->empty());
    EXPECT_TRUE(ctx.fullres_smooth.empty());
    EXPECT_TRUE(ctx.halfres_smooth.empty());
  }
}

}  // namespace
}  // namespace lumaweld
