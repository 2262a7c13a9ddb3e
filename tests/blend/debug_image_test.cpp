/*
 * Checks that saving a debug image first copies the image's interior into the raw frame, through a
 * mapping if one is given, and then writes that frame to a file. The frame struct joins a sample
 * buffer to a descriptor pointing at it, so the tests can see the copy in memory and compare it
 * with the file read back. Small frames cover the limit at which no interior is left.
 */
#include "blend/debug_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program_run.h"
#include "report_sinks.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

struct DebugFrame {
  Image16 samples;
  RawDescriptor raw;
  DebugFrame(int w, int h) : samples(w, h) {
    raw.buffer = samples.data();
    raw.width = raw.pitch = w;
    raw.height = h;
    raw.frame_size = w * h * 2;
    raw.black_level = 2048;
    raw.white_level = 60000;
    raw.crop = {0, 0, w, h};
    raw.active_area = {0, 0, h, w};
    for (int i = 0; i < 9; ++i) raw.color_matrix[i] = {i % 4 == 0 ? 10000 : 0, 10000};
    // The smallest frame value is 1000, so a zero copied from an empty image shows up.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) samples.at(x, y) = static_cast<std::uint16_t>(1000 + 10 * y + x);
  }
};

TEST(DebugImage, CopiesTheInteriorThroughTheMappingThenSaves) {
  // Larger than the preview, so dcraw reads back the raw image.
  const int W = 400, H = 300;
  DebugFrame f(W, H);
  Image16 image(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) image.at(x, y) = static_cast<std::uint16_t>(30000 + 100 * y + x);
  test::TempDir dir;
  const std::string file = dir.file("halfres.dng");
  save_debug_image(test::console(), f.raw, image.view(), file,
                   [](std::uint16_t v) { return static_cast<std::uint16_t>(v / 2); });
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const bool inside = y >= 3 && y < H - 2 && x >= 2 && x < W - 2;
      // At (10, 20) the image holds 32010 and the frame must get 16005; at (0, 0), on the border,
      // it keeps 1000. The largest image value, 60299, still fits 16 bits.
      const int expected = inside ? (30000 + 100 * y + x) / 2 : 1000 + 10 * y + x;
      ASSERT_EQ(f.samples.at(x, y), expected) << x << "," << y;
    }
  // The file holds the frame as it is after the copy.
  test::Samples saved;
  ASSERT_TRUE(test::read_with_dcraw(file, saved));
  ASSERT_EQ(saved.width, W);
  ASSERT_EQ(saved.height, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) ASSERT_EQ(saved.value(x, y), f.samples.at(x, y)) << x << "," << y;
}

TEST(DebugImage, IdentityWithoutMappingAndNothingCopiedWithFiveRowsOrFewer) {
  test::TempDir dir;
  {
    // With six rows the interior is row 3 alone, columns 2 to 4. So (2, 3) takes the image's 0,
    // while (3, 2) keeps its 1023.
    DebugFrame f(7, 6);
    Image16 image(7, 6);
    image.at(3, 3) = 55555;
    save_debug_image(test::console(), f.raw, image.view(), dir.file("a.dng"));
    EXPECT_EQ(f.samples.at(3, 3), 55555);
    EXPECT_EQ(f.samples.at(2, 3), 0);
    EXPECT_EQ(f.samples.at(3, 2), 1000 + 20 + 3);
  }
  {
    // With five rows, y >= 3 and y < 3 exclude each other, so the frame stays as it was, yet the
    // file is still written.
    DebugFrame f(7, 5);
    const Image16 before = f.samples.clone();
    Image16 image(7, 5);
    save_debug_image(test::console(), f.raw, image.view(), dir.file("b.dng"));
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) EXPECT_EQ(f.samples.at(x, y), before.at(x, y));
    EXPECT_TRUE(std::filesystem::file_size(dir.file("b.dng")) > 0);
  }
}

}  // namespace
}  // namespace lumaweld
