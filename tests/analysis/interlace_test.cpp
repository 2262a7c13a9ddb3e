#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "analysis_frames.h"
#include "base/parallel.h"
#include "report_sinks.h"

namespace lumaweld {
namespace {

using test::TestFrame;

bool same_view(const RawDescriptor& a, const RawDescriptor& b) {
  return a.buffer == b.buffer && a.view_row == b.view_row && a.height == b.height && a.width == b.width &&
         a.pitch == b.pitch && a.frame_size == b.frame_size && a.active_area.y1 == b.active_area.y1 &&
         a.active_area.x1 == b.active_area.x1 && a.active_area.y2 == b.active_area.y2 &&
         a.active_area.x2 == b.active_area.x2 && a.crop.x == b.crop.x && a.crop.y == b.crop.y &&
         a.crop.width == b.crop.width && a.crop.height == b.crop.height && a.cfa_pattern == b.cfa_pattern;
}

TEST(AlignBayerRows, KeepsRggbAndHidesALateFirstRow) {
  synth::Params p = synth::preset_small();
  p.noise = false;
  {
    TestFrame f(synth::generate(p));
    const RawDescriptor before = f.raw;
    EXPECT_EQ(align_bayer_rows(f.raw), 0);
    EXPECT_TRUE(same_view(f.raw, before));
  }
  p.late_start = true;
  TestFrame f(synth::generate(p));
  const RawDescriptor before = f.raw;
  ASSERT_EQ(align_bayer_rows(f.raw), 1);
  // The allocation stays; the view starts one row into it.
  EXPECT_EQ(f.raw.buffer, before.buffer);
  EXPECT_EQ(f.raw.view_row, 1);
  EXPECT_EQ(frame_view(f.raw).data, before.buffer + before.width);
  EXPECT_EQ(f.raw.height, before.height - 1);
  EXPECT_EQ(f.raw.active_area.y1, before.active_area.y1 + 1);
  EXPECT_EQ(f.raw.active_area.y2, before.active_area.y2 - 1);
  EXPECT_EQ(f.raw.crop.y, before.crop.y + 1);
  EXPECT_EQ(f.raw.crop.height, before.crop.height - 3);
  EXPECT_EQ(f.raw.pitch, before.pitch);
  EXPECT_EQ(f.raw.frame_size, before.frame_size - before.pitch);  // the rows of the view, no more
  EXPECT_EQ(f.raw.cfa_pattern, CFA_RGGB);
  // The working frame starts with a red/green row now: measured again, it stays.
  RawDescriptor again = f.raw;
  EXPECT_EQ(align_bayer_rows(again), 0);
  restore_bayer_view(f.raw, 1);
  EXPECT_TRUE(same_view(f.raw, before));
  restore_bayer_view(f.raw, 0);
  EXPECT_TRUE(same_view(f.raw, before));
}

// The two sums behind the decision, against a plain loop over the frame: random samples
// over the whole 16-bit range, widths around the groups of four column pairs, frame heights
// down to the smallest measured, and several thread counts.
TEST(AlignBayerRows, SumsAreThoseOfThePlainLoop) {
  unsigned s = 4242;
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  };
  for (int w : {5, 6, 9, 10, 12, 13, 14, 17, 21, 64, 301})
    for (int h : {5, 6, 9, 30})
      for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + ", " + std::to_string(threads) + " threads");
        TestFrame f(w, h, 0, 0);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            f.at(x, y) = static_cast<std::uint16_t>(next() % 3 == 0 ? next() % 65536 : 1000 + next() % 64);
        std::int64_t red_blue = 0, green = 0;
        auto p = [&](int x, int y) { return static_cast<int>(f.at(x, y)); };
        // Odd rows r from 1 while r + 2 stays inside the frame.
        for (int r = 1; h > 4 && r <= 1 + 2 * ((h - 5) / 2); r += 2) {
          for (int x = 0; x <= w - 5; x += 2) {
            green += std::min(std::abs(p(x + 3, r + 1) - p(x + 2, r)), std::abs(p(x + 3, r + 1) - p(x + 2, r + 2)));
            red_blue += std::min(std::abs(p(x + 2, r + 1) - p(x + 3, r)), std::abs(p(x + 2, r + 1) - p(x + 3, r + 2)));
          }
        }
        set_thread_count(threads);
        const BayerRowSums sums = measure_bayer_row_sums(frame_view(f.raw));
        set_thread_count(0);
        EXPECT_EQ(sums.red_blue, red_blue);
        EXPECT_EQ(sums.green, green);
      }
}

TEST(AlignBayerRows, TinyFramesShiftWithoutMeasuring) {
  for (auto [w, h] : {std::pair{40, 4}, std::pair{4, 40}, std::pair{3, 3}}) {
    TestFrame f(w, h, 0, 0, 1000);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) f.at(x, y) = static_cast<std::uint16_t>((x + y) % 2 ? 3000 : 500);
    EXPECT_EQ(align_bayer_rows(f.raw), 1) << w << "x" << h;
    EXPECT_EQ(f.raw.height, h - 1);
  }
}

TEST(DetectBrightRows, ReportsEverySupportedPattern) {
  const synth::RowPattern patterns[] = {synth::RowPattern::ddBB, synth::RowPattern::dBBd,
                                        synth::RowPattern::BddB, synth::RowPattern::BBdd};
  for (bool late : {false, true})
    for (synth::RowPattern pattern : patterns) {
      synth::Params p = synth::preset_small();
      p.pattern = pattern;
      p.late_start = late;
      const synth::Frame frame = synth::generate(p);
      SCOPED_TRACE(frame.expected_pattern_report());
      TestFrame f(frame);
      const test::ChainResult r = test::run_chain(f, false);
      EXPECT_TRUE(r.pattern_ok);
      EXPECT_EQ(r.shift, late ? 1 : 0);
      EXPECT_EQ(test::line_of(r.out, "ISO pattern"), "ISO pattern     : " + frame.expected_pattern_report());
      for (int ph = 0; ph < 4; ++ph)
        EXPECT_EQ(r.row_is_bright[ph], synth::pattern_is_bright(pattern, ph) ? 1 : 0);
      // Every working-frame row of a bright phase is a bright row of the generated frame.
      for (int y = 0; y < f.raw.height; ++y)
        ASSERT_EQ(r.row_is_bright[y % 4], frame.bright_row(y + r.shift) ? 1 : 0) << y;
      // The name a user gives for it reads back as the same flags.
      int given[4] = {9, 9, 9, 9};
      ASSERT_TRUE(parse_iso_pattern(synth::row_pattern_name(pattern), given));
      for (int ph = 0; ph < 4; ++ph) EXPECT_EQ(given[ph], r.row_is_bright[ph]);
      EXPECT_EQ(iso_pattern_name(given), synth::row_pattern_name(pattern));
    }
  int flags[4] = {7, 7, 7, 7};
  for (const char* refused : {"BdBd", "dBdB", "dddd", "BBBB", "ddbb", "ddBB ", "ddB", "", "ddBB RGGB"})
    EXPECT_FALSE(parse_iso_pattern(refused, flags)) << refused;
  // With the row phase, the report's whole value; the letters alone still read, phase none.
  std::optional<int> shift = 5;
  for (const char* refused : {"ddBB RGGB ", "ddBB GRBG", "ddBB  GBRG", "BdBd GBRG", "ddBBGBRG", " ddBB GBRG"})
    EXPECT_FALSE(parse_iso_pattern(refused, flags, &shift)) << refused;
  EXPECT_EQ(flags[0], 7);
  EXPECT_EQ(shift, 5);
  ASSERT_TRUE(parse_iso_pattern("BBdd GBRG", flags, &shift));
  EXPECT_EQ(shift, 1);
  EXPECT_EQ(iso_pattern_name(flags), "BBdd");
  ASSERT_TRUE(parse_iso_pattern("dBBd RGGB", flags, &shift));
  EXPECT_EQ(shift, 0);
  ASSERT_TRUE(parse_iso_pattern("BddB", flags, &shift));
  EXPECT_FALSE(shift);
  EXPECT_EQ(iso_pattern_name(flags), "BddB");
}

TEST(DetectBrightRows, UnusablePatternsFail) {
  // A flat frame: four equal cursors, nothing above the median.
  {
    TestFrame f(64, 64, 16, 8, 3000);
    f.raw.white_level = 60000;
    int flags[4];
    testing::internal::CaptureStdout();
    EXPECT_FALSE(detect_bright_rows(test::console(), f.raw, 0, flags));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ISO pattern     : dddd RGGB\nBright/dark detection error\n");
  }
  // A generated flat single-exposure frame (every channel at one level) through the chain.
  {
    synth::Params p = synth::preset_small();
    p.scene = synth::SceneKind::flat;
    p.interlaced = false;
    p.noise = false;
    TestFrame f(synth::generate(p));
    const test::ChainResult r = test::run_chain(f, false);
    EXPECT_FALSE(r.pattern_ok);
    // Every sample equal: the two diagonal sums of the alignment tie at 0, which hides a row.
    EXPECT_EQ(r.shift, 1);
    EXPECT_NE(r.out.find("ISO pattern     : dddd GBRG\nBright/dark detection error\n"), std::string::npos)
        << r.out;
  }
  // Bright and dark alternating every row, on a scene that itself changes every two rows.
  {
    synth::Params p = synth::preset_small();
    p.pattern = synth::RowPattern::BdBd;
    p.scene = synth::SceneKind::two_row;
    TestFrame f(synth::generate(p));
    const test::ChainResult r = test::run_chain(f, false);
    EXPECT_FALSE(r.pattern_ok);
    // Rows alternating in exposure also defeat the Bayer phase measure (rows r and r + 2
    // differ from r + 1 by the ISO ratio either way), so the view may be shifted; the flags
    // alternate every row in both readings.
    const std::string line = test::line_of(r.out, "ISO pattern");
    EXPECT_TRUE(line == "ISO pattern     : BdBd RGGB" || line == "ISO pattern     : dBdB GBRG") << line;
    EXPECT_NE(r.out.find(line + "\nInterlacing method not supported\n"), std::string::npos) << r.out;
  }
  // One phase above two equal middle ones: a single flag above the median.
  {
    TestFrame f(64, 64, 16, 8, 2000);
    const int base[4] = {9000, 5000, 5000, 2000};
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) f.at(x, y) = static_cast<std::uint16_t>(base[y % 4] + x);
    f.raw.white_level = 60000;
    int flags[4];
    testing::internal::CaptureStdout();
    EXPECT_FALSE(detect_bright_rows(test::console(), f.raw, 1, flags));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ISO pattern     : Bddd GBRG\nBright/dark detection error\n");
  }
}

TEST(DetectBrightRows, CountsOnlyWholeRowGroupsOfTheImageArea) {
  // Rows above the image area (rounded up to a multiple of 4) and the incomplete group at
  // the bottom are left out: here they would make phase 0 look bright.
  TestFrame f(64, 50, 16, 6, 2000);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 64; ++x) {
      const bool bright = y % 4 == 1 || y % 4 == 2;
      int v = bright ? 6000 + 10 * x : 2000 + x;
      if (y < 8 || y >= 48) v = 14000;
      f.at(x, y) = static_cast<std::uint16_t>(v);
    }
  f.raw.white_level = 15000 * 4;
  int flags[4];
  testing::internal::CaptureStdout();
  EXPECT_TRUE(detect_bright_rows(test::console(), f.raw, 0, flags));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ISO pattern     : dBBd RGGB\n");
}

TEST(MeasureNoiseLevels, PerPhaseBorderDeviationThenSixteenBit) {
  const int W = 80, H = 120, L = 40, T = 8;
  TestFrame f(W, H, L, T, 2000);
  // Border columns 8..31 alternate 2000 -+ (p + 1) along the row in phase p; the columns
  // outside 8 .. x1-9 carry a wild value that must not count.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < L; ++x) {
      const int p = y % 4;
      f.at(x, y) = static_cast<std::uint16_t>(x < 8 || x >= L - 8 ? 5000 : 2000 + (x % 2 ? p + 1 : -(p + 1)));
    }
  f.at(60, 60) = 16383;
  f.at(61, 60) = 16390;  // above the 14-bit range
  f.raw.black_level = 8000;
  test::RecordingReport report;
  const std::vector<std::uint16_t> before(f.raw.buffer, f.raw.buffer + W * H);
  const NoiseLevels n = measure_noise_levels(report, f.raw);
  const std::string& out = report.out;
  // Measuring leaves the samples alone; the rescale to 16-bit units is its own step.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), f.raw.buffer));
  scale_samples_to_16bit(frame_view(f.raw));
  // Rows 28 + p, 32 + p, ... below 100 (from 20 rows under the image area's top): 18 rows of
  // the 24 columns 8 .. 31, deviation (p + 1) * sqrt(432 / 431).
  const double k = std::sqrt(432.0 / 431.0);
  for (int p = 0; p < 4; ++p) EXPECT_NEAR(n.levels[p], (p + 1) * k, 1e-12) << p;
  EXPECT_EQ(out, "Noise levels    : 1.00 2.00 3.00 4.00 (14-bit)\n");
  EXPECT_DOUBLE_EQ(n.noise_floor, 4 * n.levels[0]);
  EXPECT_DOUBLE_EQ(n.log2_min_noise, std::log2(n.levels[0]) + 2);
  EXPECT_DOUBLE_EQ(n.log2_max_noise, std::log2(n.levels[3]) + 2);
  EXPECT_EQ(f.at(70, 70), 8000);
  EXPECT_EQ(f.at(60, 60), 65532);
  EXPECT_EQ(f.at(61, 60), 65535);  // kept at the top instead of wrapping to 16-bit 24
  EXPECT_EQ(f.at(0, 0), 20000);
  EXPECT_EQ(f.at(W - 1, H - 1), 8000);
}

TEST(MeasureNoiseLevels, NarrowOrNoiseFreeBorders) {
  {
    TestFrame f(60, 100, 16, 8, 2000);  // x_end = 8: nothing measured
    for (int y = 0; y < 100; ++y) f.at(10, y) = static_cast<std::uint16_t>(y * 10);
    testing::internal::CaptureStdout();
    const NoiseLevels n = measure_noise_levels(test::console(), f.raw);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Noise levels    : 8.00 8.00 8.00 8.00 (14-bit)\n");
    EXPECT_EQ(n.noise_floor, 32.0);
    EXPECT_EQ(n.log2_min_noise, 5.0);
  }
  {
    // A constant border: deviation 0, the logarithms -inf (kept as doubles, never made integers).
    TestFrame f(60, 100, 40, 8, 2000);
    testing::internal::CaptureStdout();
    const NoiseLevels n = measure_noise_levels(test::console(), f.raw);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Noise levels    : 0.00 0.00 0.00 0.00 (14-bit)\n");
    EXPECT_EQ(n.noise_floor, 0.0);
    EXPECT_TRUE(std::isinf(n.log2_min_noise) && n.log2_min_noise < 0);
    EXPECT_TRUE(std::isinf(n.log2_max_noise) && n.log2_max_noise < 0);
  }
}

TEST(MeasureNoiseLevels, GeneratedReadNoise) {
  synth::Params p = synth::preset_small();
  p.height = 400;
  p.dark_read_noise = 6.0;
  p.bright_read_noise = 9.0;
  TestFrame f(synth::generate(p));
  const test::ChainResult r = test::run_chain(f);
  ASSERT_TRUE(r.pattern_ok);
  for (int ph = 0; ph < 4; ++ph) EXPECT_NEAR(r.noise.levels[ph], r.row_is_bright[ph] ? 9.0 : 6.0, 0.4) << ph;
}

}  // namespace
}  // namespace lumaweld

namespace lumaweld {
namespace {

TEST(WhiteLevelRange, FourteenBitLimitInSixteenBitUnits) {
  // white / 4 with integer division must not exceed 16383.
  const std::pair<int, bool> cases[] = {
      {58000, true}, {65535, true}, {65536, false}, {4 * 16384, false}, {260140, false}};
  for (auto [white, ok] : cases) {
    RawDescriptor raw;
    raw.white_level = white;
    EXPECT_EQ(white_level_in_range(raw), ok) << white;
  }
}

}  // namespace
}  // namespace lumaweld
