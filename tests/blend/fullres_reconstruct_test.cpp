/*
 * Checks how the full-resolution image is put together from the dark and bright images, row by row
 * in a repeating pattern of four. A dark row copies the dark sample; a bright row copies the
 * bright one, unless that has reached the clip level and the dark sample is larger. Chosen cases
 * come first, then noise with extreme clip levels, then the reference vectors.
 */
#include "blend/fullres_reconstruct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "golden.h"
#include "report_sinks.h"
#include "small_frames.h"

namespace lumaweld {
namespace {

TEST(FullresReconstruct, OwnExposurePerRowWithClippedBrightTakingTheLarger) {
  const int rib[4] = {0, 1, 1, 0};  // rows 1, 2, 5, 6 bright
  const int clip = 30000;
  struct Case {
    const char* what;
    int y;
    int bright, dark, expected;
  };
  const Case cases[] = {
      {"bright row below clip, dark larger", 1, 29999, 40000, 29999},
      {"bright row at clip, dark larger", 2, 30000, 40000, 40000},
      {"bright row above clip, dark smaller", 5, 35000, 31000, 35000},
      {"bright row above clip, dark larger", 6, 35000, 50000, 50000},
      {"dark row, bright larger", 0, 35000, 20000, 20000},
      {"dark row, bright smaller", 3, 100, 20000, 20000},
      {"dark row, both clipped", 4, 30000, 50000, 50000},
  };
  // Each of the seven rows belongs to one case. Rows 4 to 6 reuse the pattern's first three
  // entries, so the wrap after four rows is covered too.
  Image16 dark(3, 7), bright(3, 7), fullres(3, 7);
  for (const Case& c : cases) {
    for (int x = 0; x < 3; ++x) {
      dark.at(x, c.y) = static_cast<std::uint16_t>(c.dark);
      bright.at(x, c.y) = static_cast<std::uint16_t>(c.bright);
    }
  }
  testing::internal::CaptureStdout();
  reconstruct_fullres(test::console(), dark.view(), bright.view(), rib, clip, fullres.view());
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Full-res reconstruction...\n");
  for (const Case& c : cases)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(fullres.at(x, c.y), c.expected) << c.what;
}

TEST(FullresReconstruct, ClipLevelsBeyondTheSampleRange) {
  const int rib[4] = {1, 0, 0, 1};
  const Image16 bright = test::noise_image(9, 8, 0, 65535, 21);
  const Image16 dark = test::noise_image(9, 8, 0, 65535, 22);
  // At -5 and 0 each bright sample counts as clipped, so bright rows take the larger value; at
  // 65536 and 100000 none does. Narrowing the level to 16 bits would turn 65536 into 0 and reverse
  // its result.
  for (const int clip : {-5, 0, 1, 40000, 65535, 65536, 100000}) {
    SCOPED_TRACE(clip);
    Image16 fullres(9, 8);
    test::capture_stdout(
        [&] { reconstruct_fullres(test::console(), dark.view(), bright.view(), rib, clip, fullres.view()); });
    int differing = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 9; ++x) {
        const int b = bright.at(x, y), d = dark.at(x, y);
        const int expected = !rib[y % 4] ? d : (b >= clip && d > b) ? d : b;
        differing += fullres.at(x, y) != expected;
      }
    EXPECT_EQ(differing, 0);
  }
}

// Reference vectors: fullres from the stripe-fixed dark and the bright image; all zero, and
// so not built, with --no-fullres.
TEST(FullresReconstruct, GoldenVectors) {
  const auto vectors = test::golden_pipeline_vectors();
  if (vectors.empty()) GTEST_SKIP() << "reference vectors absent";
  for (const std::string& dir : vectors) {
    SCOPED_TRACE(dir);
    const test::GoldenFrame g = test::load_golden_frame(dir, "dark");
    const Image16 expected = test::read_stage_image(dir, "fullres");
    // The stage is not run for such a vector, so the stored image is checked instead.
    if (g.has_arg("--no-fullres")) {
      EXPECT_TRUE(
          std::all_of(expected.data(), expected.data() + expected.size(), [](auto v) { return v == 0; }));
      continue;
    }
    const Image16& dark = g.pixels;
    const Image16 bright = test::read_stage_image(dir, "bright");
    Image16 fullres(dark.width(), dark.height());
    testing::internal::CaptureStdout();
    // The row pattern and clip level come from the vector, as its bright rows need not sit where
    // the tests above put them.
    reconstruct_fullres(test::console(), dark.view(), bright.view(), g.row_is_bright,
                        g.num("bright_clip_level"), fullres.view());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(test::same_as_stage(fullres.view(), dir, "fullres"));
  }
}

}  // namespace
}  // namespace lumaweld
