// The calibration and interlace-analysis stages against the reference vectors: the frame
// read by the real dcraw, then white/black levels, alignment, EV tables, bright rows,
// noise levels and exposure matching, compared sample by sample and value by value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/exposure_match.h"
#include "analysis/interlace.h"
#include "frames.h"
#include "golden.h"
#include "platform/process.h"
#include "program_run.h"
#include "raw/ev_tables.h"
#include "raw/levels.h"
#include "report_sinks.h"
#include "run_program.h"

namespace lumaweld {
namespace {

// Reads the pair "W x H" that follows the first occurrence of prefix, so "Full size: 600 x 400"
// yields a = 600 and b = 400. Returns false when the prefix is absent, leaving a and b untouched,
// or when two numbers cannot be read.
bool size_line(const std::string& text, const char* prefix, int& a, int& b) {
  const std::size_t at = text.find(prefix);
  return at != std::string::npos &&
         std::sscanf(text.c_str() + at + std::strlen(prefix), "%d x %d", &a, &b) == 2;
}

// Two dcraw runs: the identification text gives the geometry the frame is built with, the second
// delivers the samples. The EXPECT checks record a failure but do not stop, so a frame is returned
// in any case.
test::LoadedFrame load_with_dcraw(const std::string& file) {
  std::string ident;
  run_process({"dcraw", "-v", "-i", "-t", "0", file}, &ident);
  int width = 0, height = 0, aw = 0, ah = 0;
  EXPECT_TRUE(size_line(ident, "Full size: ", width, height)) << ident;
  EXPECT_TRUE(size_line(ident, "Output size: ", aw, ah)) << ident;
  // The borders are full size minus output size: 600 x 400 with an output of 584 x 392 gives 16
  // and 8.
  test::LoadedFrame f(width, height, width - aw, height - ah);
  test::Samples s;
  EXPECT_TRUE(test::read_with_dcraw(file, s));
  EXPECT_EQ(s.width, width);
  EXPECT_EQ(s.height, height);
  // The frame was allocated from the identification sizes, so samples of another size are not
  // copied; they could overrun it.
  if (s.width == width && s.height == height) std::copy(s.v.begin(), s.v.end(), f.image.data());
  return f;
}

// Runs the stages once per vector directory. Each comparison sits right after the stage it checks,
// because later stages rewrite the same samples and levels.
TEST(CalibrationGolden, StagesMatchReferenceVectors) {
  const auto vectors = test::golden_pipeline_vectors();
  if (vectors.empty()) GTEST_SKIP() << "reference vectors not present";
  for (const std::string& dir : vectors) {
    SCOPED_TRACE(dir);
    const test::JsonValues v = test::read_json_values(dir + "/values.json");
    test::LoadedFrame f = load_with_dcraw(dir + "/input.CR2");
    // Levels found below go into this copy of the descriptor; f.raw keeps the ones it was loaded
    // with.
    RawDescriptor raw = f.raw;

    testing::internal::CaptureStdout();
    raw.white_level = detect_white_level(test::console(), raw, false);
    const std::optional<int> black = detect_black_level(test::console(), raw, f.left, f.top, false);
    const bool usable = black.has_value();
    // Without a detected black level the loaded one stays in force and the later stages still run.
    raw.black_level = black.value_or(raw.black_level);
    const std::string levels_out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(usable, v.num("borders_usable") != 0);

    // Must be compared before scaling and matching change the samples.
    const Image16 subtracted = test::read_stage_image(dir, "subtracted");
    int fx = -1, fy = -1;
    EXPECT_EQ(test::count_differences(frame_view(raw), subtracted.view(), &fx, &fy), 0)
        << "first at " << fx << "," << fy;

    const Levels levels = scale_levels_to_16bit({raw.black_level, raw.white_level});
    raw.black_level = levels.black;
    raw.white_level = levels.white;
    EXPECT_EQ(raw.black_level, v.num("black_level"));
    EXPECT_EQ(raw.white_level, v.num("white_level"));

    const int shift = align_bayer_rows(raw);
    EXPECT_EQ(shift, v.num("bayer_row_shift"));
    // A failure here ends the whole test, remaining vectors included, before tables are built from
    // unusable levels.
    ASSERT_TRUE(white_level_in_range(raw));
    auto ev = std::make_unique<EvTables>();
    build_ev_tables(*ev, raw.black_level, raw.white_level);

    int row_is_bright[4];
    testing::internal::CaptureStdout();
    const bool pattern_ok = detect_bright_rows(test::console(), raw, shift, row_is_bright);
    const NoiseLevels noise = measure_noise_levels(test::console(), raw);
    // Noise is measured on the unscaled samples, while matching works on the scaled ones, so this
    // call has to stay between the two.
    scale_samples_to_16bit(frame_view(raw));
    const ExposureMatch m = match_exposures(test::console(), raw, row_is_bright, noise.log2_min_noise,
                                            noise.log2_max_noise, false);
    const std::string analysis_out = testing::internal::GetCapturedStdout();
    // Asserted only after the capture is closed, since returning earlier would leave stdout
    // redirected for the following tests.
    ASSERT_TRUE(pattern_ok);

    // p is the row's phase within a group of four.
    for (int p = 0; p < 4; ++p) {
      EXPECT_EQ(row_is_bright[p], v.array("row_is_bright")[static_cast<std::size_t>(p)]) << p;
      EXPECT_EQ(noise.levels[p], v.array("noise_levels")[static_cast<std::size_t>(p)]) << p;
    }
    EXPECT_EQ(noise.noise_floor, v.num("noise_floor"));

    const Image16 matched = test::read_stage_image(dir, "matched");
    EXPECT_EQ(matched.height(), raw.height);
    EXPECT_EQ(test::count_differences(frame_view(raw), matched.view(), &fx, &fy), 0)
        << "first at " << fx << "," << fy;

    // These comparisons have no tolerance: even a reordered floating-point sum that alters the
    // last bit fails.
    EXPECT_EQ(m.a, v.num("a"));
    EXPECT_EQ(m.b, v.num("b"));
    EXPECT_EQ(m.iso_ratio, v.num("iso_ratio"));
    EXPECT_EQ(m.iso_difference_ev, v.num("iso_difference_ev"));
    EXPECT_EQ(m.black_delta, v.num("black_delta"));
    EXPECT_EQ(m.bright_clip_level, v.num("bright_clip_level"));
    EXPECT_EQ(m.raw_range, v.num("raw_range"));
    EXPECT_EQ(m.dr_min_noise_ev, v.num("dr_min_noise_ev"));
    EXPECT_EQ(m.dr_max_noise_ev, v.num("dr_max_noise_ev"));

    // Report lines from "White level" to the theoretical "Dynamic range".
    std::vector<std::string> expected;
    // Lines are stored before the end test, so both the first and the last line of the range are
    // kept.
    bool on = false;
    for (const std::string& line : test::read_lines(dir + "/report.txt")) {
      if (line.rfind("White level", 0) == 0) on = true;
      if (on) expected.push_back(line);
      if (line.rfind("Dynamic range", 0) == 0) break;
    }
    // Joins both captures in printing order; output between them is not compared.
    std::vector<std::string> got = test::split_lines(levels_out + analysis_out);
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace lumaweld
