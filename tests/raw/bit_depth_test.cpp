/*
 * Checks how the bit depth of a raw image is derived from a text listing of tags, and how samples
 * of a lower depth are brought to the 14-bit scale. Listings go through parse_exiftool_args before
 * raw_bits_from_tags sees them, so a parser failure also shows up in the depth cases. The shift
 * cases work on a small frame that is changed in place, and compare both the samples and the
 * reported text.
 */
#include "raw/bit_depth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/image.h"
#include "report_sinks.h"

namespace lumaweld {
namespace {

TEST(BitDepth, ExiftoolArgsLinesBecomeTags) {
  // Six lines go in and four tags come out: the line without a dash and the one without a group
  // are dropped, while an empty value still makes a tag. The last line has no newline and must
  // count too.
  const std::vector<ExifTag> tags = parse_exiftool_args(
      "-Canon:CanonModelID=2147484293\n"
      "-IFD0:BitsPerSample=8 8 8\n"
      "not a tag line\n"
      "-SubIFD:WhiteLevel=\n"
      "-NoGroup=1\n"
      "-SubIFD1:Odd=a=b:c");
  // Stops the test here on a wrong count, since the checks below index up to tags[3].
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].group, "Canon");
  EXPECT_EQ(tags[0].name, "CanonModelID");
  EXPECT_EQ(tags[0].value, "2147484293");
  EXPECT_EQ(tags[1].value, "8 8 8");
  EXPECT_EQ(tags[2].name, "WhiteLevel");
  EXPECT_EQ(tags[2].value, "");
  EXPECT_EQ(tags[3].group, "SubIFD1");
  EXPECT_EQ(tags[3].name, "Odd");
  EXPECT_EQ(tags[3].value, "a=b:c");  // the value runs to the end of the line
  EXPECT_TRUE(parse_exiftool_args("").empty());
}

TEST(BitDepth, FromTheCfaDirectory) {
  // An RGB directory listed ahead of the raw one; its 8-bit depth must not be taken for the raw
  // image's.
  const std::string preview = "-IFD0:PhotometricInterpretation=2\n-IFD0:BitsPerSample=8 8 8\n";
  struct Case {
    const char* name;
    std::string listing;
    // With 16-bit words the white level decides: 1000 gives 10, 4095 gives 12 and 4096 already
    // gives 14. Where the listing settles nothing, 14 is expected.
    int bits;
  } cases[] = {
      {"14-bit DNG in 16-bit words",
       preview +
           "-SubIFD:PhotometricInterpretation=32803\n-SubIFD:BitsPerSample=16\n-SubIFD:WhiteLevel=15000\n",
       14},
      {"packed 12-bit DNG",
       preview +
           "-SubIFD:PhotometricInterpretation=32803\n-SubIFD:BitsPerSample=12\n-SubIFD:WhiteLevel=4095\n",
       12},
      {"packed 10-bit DNG",
       preview +
           "-SubIFD:PhotometricInterpretation=32803\n-SubIFD:BitsPerSample=10\n-SubIFD:WhiteLevel=1023\n",
       10},
      {"12-bit samples in 16-bit words",
       preview +
           "-SubIFD:PhotometricInterpretation=32803\n-SubIFD:BitsPerSample=16\n-SubIFD:WhiteLevel=4095\n",
       12},
      {"10-bit samples in 16-bit words",
       preview +
           "-SubIFD:PhotometricInterpretation=32803\n-SubIFD:BitsPerSample=16\n-SubIFD:WhiteLevel=1000\n",
       10},
      {"white just above 12 bits",
       preview +
           "-SubIFD:PhotometricInterpretation=32803\n-SubIFD:BitsPerSample=16\n-SubIFD:WhiteLevel=4096\n",
       14},
      {"16-bit words without a white level",
       preview + "-SubIFD:PhotometricInterpretation=32803\n-SubIFD:BitsPerSample=16\n", 14},
      {"raw image in IFD0 (no preview)",
       "-IFD0:PhotometricInterpretation=32803\n-IFD0:BitsPerSample=12\n-IFD0:WhiteLevel=3750\n", 12},
      {"second SubIFD holds the raw image",
       preview +
           "-SubIFD:PhotometricInterpretation=6\n-SubIFD:BitsPerSample=10\n"
           "-SubIFD1:PhotometricInterpretation=32803\n-SubIFD1:BitsPerSample=16\n-SubIFD1:WhiteLevel=15000\n",
       14},
      {"depth of another directory is not the raw image's",
       "-IFD0:PhotometricInterpretation=32803\n-IFD0:BitsPerSample=16\n-SubIFD:BitsPerSample=12\n", 14},
      {"8-bit CFA", "-IFD0:PhotometricInterpretation=32803\n-IFD0:BitsPerSample=8\n", 14},
      {"CR2: no CFA directory", "-Canon:CanonModelID=2147484293\n-IFD0:BitsPerSample=8 8 8\n", 14},
      {"nothing at all", "", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw_bits_from_tags(parse_exiftool_args(c.listing)), c.bits);
  }
}

// Changes the frame in place and returns only this call's text, because each call gets a fresh
// report.
std::string shift(Image16& frame, int bits) {
  test::RecordingReport report;
  shift_to_14bit(report, frame.view(), bits);
  return report.out;
}

TEST(BitDepth, ShiftToTheFourteenBitScale) {
  struct Case {
    int bits;
    // Two missing bits multiply by 4 (4095 becomes 16380), four by 16 (1023 becomes 16368). The
    // limit is the 16-bit word, not 16383: 4096 becomes 16384, while 16384 would be 65536 and is
    // held at 65535.
    std::vector<std::uint16_t> in, out;
    // Empty for 14 bits: nothing is shifted, so nothing may be reported.
    const char* line;
  } cases[] = {
      {12, {0, 1, 512, 4095}, {0, 4, 2048, 16380}, "Bit depth       : 12 (samples shifted to 14-bit)\n"},
      {10, {0, 1, 128, 1023}, {0, 16, 2048, 16368}, "Bit depth       : 10 (samples shifted to 14-bit)\n"},
      // Beyond the depth's range (a 16-bit word holding more than it says) saturates.
      {12,
       {4096, 16383, 16384, 65535},
       {16384, 65532, 65535, 65535},
       "Bit depth       : 12 (samples shifted to 14-bit)\n"},
      {14, {0, 2048, 16383, 65535}, {0, 2048, 16383, 65535}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    Image16 frame(2, 2);
    for (std::size_t i = 0; i < 4; ++i) frame.data()[i] = c.in[i];
    EXPECT_EQ(shift(frame, c.bits), c.line);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(frame.data()[i], c.out[i]) << i;
  }
}

}  // namespace
}  // namespace lumaweld
