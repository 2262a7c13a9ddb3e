#include "dng/output_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "dng/dng_save.h"
#include "dng/dng_writer.h"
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

// A little-endian TIFF of one directory; each value after the directory (offsets from
// `value_at` on), or at the offset given.
struct Entry {
  std::uint16_t tag, type;
  std::string value;
  std::uint32_t offset = 0;  // 0: the value follows the directory
  std::uint32_t count = 0;   // 0: the value's size
};

std::string tiff_of(const std::vector<Entry>& entries) {
  std::string out = std::string("II*\0\x08\0\0\0", 8);
  auto put = [&out](std::uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out += static_cast<char>(v >> (8 * k) & 0xff);
  };
  put(static_cast<std::uint32_t>(entries.size()), 2);
  std::uint32_t value_at = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
  std::string values;
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.type, 2);
    put(e.count ? e.count : static_cast<std::uint32_t>(e.value.size()), 4);
    put(e.offset ? e.offset : value_at + static_cast<std::uint32_t>(values.size()), 4);
    values += e.value;
  }
  put(0, 4);
  return out + values;
}

std::string xmp_subject(const std::string& subject) {
  return "<x:xmpmeta><rdf:RDF><rdf:Description><dc:subject><rdf:Bag><rdf:li>" + subject +
         "</rdf:li></rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>";
}

// A tag given twice is the first entry's, as TIFF readers take a directory: a later copy
// never makes a file ours, however the first reads (so a directory of thousands of
// repeated entries, each naming megabytes, is read once, not for minutes).
TEST(IsLumaweldOutput, TheFirstEntryOfATagDecides) {
  TempDir dir;
  const std::string ours = std::string(DEFAULT_SOFTWARE_NAME) + '\0';
  const std::string other = "Other writer 1.0" + std::string(1, '\0');
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool expected;
  };
  const Case cases[] = {
      {"ours alone", {{0x0131, 2, ours}}, true},
      {"ours after another Software", {{0x0131, 2, other}, {0x0131, 2, ours}}, false},
      {"ours after an unreadable Software", {{0x0131, 2, other, 1u << 30}, {0x0131, 2, ours}}, false},
      {"ours after an oversized Software", {{0x0131, 2, other, 0, 5u << 20}, {0x0131, 2, ours}}, false},
      {"our subject alone", {{0x02BC, 7, xmp_subject("Bisensa")}}, true},
      {"our subject after another XMP packet", {{0x02BC, 7, xmp_subject("Holiday")}, {0x02BC, 7, xmp_subject("Bisensa")}},
       false},
      // Each tag has its own first entry: another Software leaves the XMP packet to decide.
      {"other Software, our subject", {{0x0131, 2, other}, {0x02BC, 7, xmp_subject("Bisensa")}}, true},
      {"our Software, other subject", {{0x02BC, 7, xmp_subject("Holiday")}, {0x0131, 2, ours}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("x.DNG");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << tiff_of(c.entries);
    EXPECT_EQ(is_lumaweld_output(path), c.expected);
  }
}

}  // namespace
}  // namespace lumaweld
