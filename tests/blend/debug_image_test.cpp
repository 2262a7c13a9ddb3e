/*
 * Checks that a debug save hands on a copy of the frame with the given image drawn into its
 * interior, while the frame itself stays as it was. DebugFrame supplies a small frame whose
 * samples follow from their position, so a saved sample can be traced to the frame or to the
 * image. One test reads a real DNG back through dcraw; the others look at what a recording report
 * received or at the frame copy directly.
 */
#include "blend/debug_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "report_sinks.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

// raw.buffer points into samples, so the descriptor is good only while this object lives and stays
// in place.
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
    // Indices 0, 4 and 8 are the diagonal of the 3 by 3 matrix: 10000/10000 there and 0/10000
    // elsewhere make the identity.
    for (int i = 0; i < 9; ++i) raw.color_matrix[i] = {i % 4 == 0 ? 10000 : 0, 10000};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) samples.at(x, y) = static_cast<std::uint16_t>(1000 + 10 * y + x);
  }
};

TEST(DebugImage, CopiesTheInteriorThroughTheMappingThenSaves) {
  // Larger than the preview, so dcraw reads back the raw image.
  const int W = 400, H = 300;
  DebugFrame f(W, H);
  const Image16 before = f.samples.clone();
  Image16 image(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) image.at(x, y) = static_cast<std::uint16_t>(30000 + 100 * y + x);
  test::TempDir dir;
  const std::string file = dir.file("halfres.dng");
  save_debug_image(test::console(), f.raw, image.view(), file,
                   [](std::uint16_t v) { return static_cast<std::uint16_t>(v / 2); });
  // The file holds the frame with the image drawn in; the frame itself is as it was.
  test::Samples saved;
  ASSERT_TRUE(test::read_with_dcraw(file, saved));
  ASSERT_EQ(saved.width, W);
  ASSERT_EQ(saved.height, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // Three rows at the top and two rows or columns at the other edges keep the frame's samples.
      // At (2, 3) the image holds 30302, which the mapping halves to 15151; at (2, 2) the frame's
      // 1022 stays.
      const bool inside = y >= 3 && y < H - 2 && x >= 2 && x < W - 2;
      const int expected = inside ? (30000 + 100 * y + x) / 2 : 1000 + 10 * y + x;
      ASSERT_EQ(saved.value(x, y), expected) << x << "," << y;
      ASSERT_EQ(f.samples.at(x, y), before.at(x, y)) << x << "," << y;
    }
}

TEST(DebugImage, IdentityWithoutMappingAndNothingCopiedWithFiveRowsOrFewer) {
  auto saved_at = [](const test::RecordingReport& r, int x, int y) {
    const test::RecordingReport::DebugImage& i = r.images.at(0);
    return i.samples.at(static_cast<std::size_t>(y) * static_cast<std::size_t>(i.width) +
                        static_cast<std::size_t>(x));
  };
  {
    // In a 7 by 6 frame the interior is row 3, columns 2 to 4. Zeros of the image are drawn too,
    // so (2, 3) loses the frame's 1032.
    DebugFrame f(7, 6);
    Image16 image(7, 6);
    image.at(3, 3) = 55555;
    test::RecordingReport report;
    save_debug_image(report, f.raw, image.view(), "a.dng");
    ASSERT_EQ(report.image_names(), std::vector<std::string>{"a.dng"});
    EXPECT_EQ(saved_at(report, 3, 3), 55555);
    EXPECT_EQ(saved_at(report, 2, 3), 0);
    EXPECT_EQ(saved_at(report, 3, 2), 1000 + 20 + 3);
    EXPECT_EQ(f.samples.at(3, 3), 1000 + 30 + 3);
  }
  {
    // With five rows the interior would run from row 3 to row 2, so it is empty.
    DebugFrame f(7, 5);
    Image16 image(7, 5);
    test::RecordingReport report;
    save_debug_image(report, f.raw, image.view(), "b.dng");
    ASSERT_EQ(report.images.size(), 1u);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) EXPECT_EQ(saved_at(report, x, y), f.samples.at(x, y));
  }
}

// A shifted view is copied as the view: its geometry, its rows, the allocation's first
// row left out.
TEST(DebugImage, CopiesTheShiftedViewOfTheFrame) {
  DebugFrame f(8, 10);
  f.raw.view_row = 1;
  f.raw.height = 9;
  const FrameCopy copy(f.raw);
  EXPECT_NE(copy.raw().buffer, f.raw.buffer);
  EXPECT_EQ(copy.raw().view_row, 0);
  EXPECT_EQ(copy.raw().height, 9);
  const ConstView16 v = frame_view(copy.raw());
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(v.at(x, y), f.samples.at(x, y + 1)) << x << "," << y;
}

}  // namespace
}  // namespace lumaweld
