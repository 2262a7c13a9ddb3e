#include "dng/output_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dng/dng_save.h"
#include "dng_fixture.h"
#include "platform/protected_files.h"
#include "report_sinks.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using test::run_capture;
using test::TempDir;
using test::TestFrame;

// Our outputs are recognised before and after the metadata copy (which replaces
// Software with the camera's), whatever else the file carries; nobody else's are.
TEST(IsLumaweldOutput, OwnOutputsBeforeAndAfterTheMetadataCopy) {
  TempDir dir;
  const std::string out = dir.file("out.DNG");
  TestFrame f(400, 270, 12, 6);
  ASSERT_EQ(save_raw_dng(test::console(), f.raw, out, ProtectedFiles{}), 1);
  EXPECT_TRUE(is_lumaweld_output(out));  // the writer's Software tag

  // As the metadata copy leaves it: the camera's Software, the Bisensa subject.
  ASSERT_EQ(run_capture({"exiftool", "-q", "-overwrite_original", "-Software=Firmware 1.2.3",
                         "-xmp:subject=Bisensa", out},
                        nullptr),
            0);
  EXPECT_TRUE(is_lumaweld_output(out));

  // Another converter's DNG: neither mark.
  ASSERT_EQ(run_capture({"exiftool", "-q", "-overwrite_original", "-xmp:subject=Holiday", out}, nullptr), 0);
  EXPECT_FALSE(is_lumaweld_output(out));
  // A subject list that merely contains the word elsewhere is not ours either.
  ASSERT_EQ(run_capture({"exiftool", "-q", "-overwrite_original", "-xmp:subject=Bisensa pictures",
                         "-xmp:title=Bisensa", out},
                        nullptr),
            0);
  EXPECT_FALSE(is_lumaweld_output(out));

  // Big-endian TIFF with our Software tag: the byte order is read from the header.
  const char big_endian[] =
      "MM\0*\0\0\0\x08"
      "\0\x01"
      "\x01\x31\0\x02\0\0\0\x08\0\0\0\x1a"
      "\0\0\0\0"
      "Vespera";
  std::ofstream(dir.file("mm.tif"), std::ios::binary).write(big_endian, sizeof big_endian);
  EXPECT_TRUE(is_lumaweld_output(dir.file("mm.tif")));

  // Not a TIFF, cut short, missing, or a link (never followed).
  std::ofstream(dir.file("text.DNG")) << "Vespera Bisensa";
  EXPECT_FALSE(is_lumaweld_output(dir.file("text.DNG")));
  std::ofstream(dir.file("short.DNG"), std::ios::binary).write(big_endian, 20);
  EXPECT_FALSE(is_lumaweld_output(dir.file("short.DNG")));
  EXPECT_FALSE(is_lumaweld_output(dir.file("missing.DNG")));
  ASSERT_EQ(::symlink("mm.tif", dir.file("link.DNG").c_str()), 0);
  EXPECT_FALSE(is_lumaweld_output(dir.file("link.DNG")));
}

}  // namespace
}  // namespace lumaweld
