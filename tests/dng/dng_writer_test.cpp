/*
 * Builds DNG headers from small synthetic frames and checks the bytes that come out, at absolute
 * offsets in a little-endian TIFF layout. A frame and a metadata object go through header_bytes,
 * and the copy it returns is read back with the fixture's readers, either as whole directories or
 * as single values. The first test pins the default layout; the later ones change one input, such
 * as the neutral, the view, the pattern or a text, and check what moves and what stays. The
 * offsets depend on one another: a value that grows shifts the out-of-line data behind it, so a
 * changed entry usually means new numbers in several tests.
 */
#include "dng/dng_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dng_fixture.h"

namespace lumaweld {
namespace {

using test::find_tag;
using test::le16;
using test::le32;
using test::read_ifd;
using test::ReadEntry;
using test::TestFrame;

// Copies the header out of the build's own buffer, so the bytes outlive the build. A gtest ASSERT
// needs a void function, hence EXPECT plus an early return: a failed build yields an empty vector,
// and the caller carries on with it.
std::vector<std::uint8_t> header_bytes(const RawDescriptor& raw, const DngMetadata& meta) {
  std::optional<DngHeaderBuild> build = build_dng_header(raw, meta);
  EXPECT_TRUE(build.has_value());
  if (!build) return {};
  // offset is the append position; equal to size, it shows that the build filled or padded the
  // buffer right to its end.
  EXPECT_EQ(build->header.offset, build->header.size);
  return std::vector<std::uint8_t>(build->header.buffer.get(),
                                   build->header.buffer.get() + build->header.size);
}

// One directory entry as it should be read back. Whether value is the data itself or an offset
// depends on type and count: up to 4 bytes sit inline, anything longer is out of line.
struct ExpectedEntry {
  std::uint16_t tag, type;
  std::uint32_t count, value;  // the value field: inline value or data offset
};

// Compares a whole directory in order, so a missing, extra or misplaced entry fails as well as a
// wrong value.
void expect_ifd(const std::vector<std::uint8_t>& file, std::size_t at,
                const std::vector<ExpectedEntry>& want) {
  // Starts nonzero so that the check for 0 below proves a next-directory link of zero was really
  // read.
  std::uint32_t next = 1;
  const std::vector<ReadEntry> got = read_ifd(file, at, &next);
  // Has to stop here on a mismatch, since the loop indexes got by want's length. It leaves this
  // helper but not the calling test.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(next, 0u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i) + ", tag " + std::to_string(want[i].tag));
    EXPECT_EQ(got[i].tag, want[i].tag);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].count, want[i].count);
    EXPECT_EQ(got[i].value, want[i].value);
  }
}

// Takes an explicit length so that terminators and padding zeros are kept and compared. There is
// no bounds check: at + n must lie within b.
std::string text_at(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

// The whole default header: the TIFF header, every entry of the three directories with
// its value field, and the out-of-line values at their offsets.
TEST(BuildDngHeader, DefaultLayoutByteForByte) {
  TestFrame f(400, 270, 12, 6);
  DngMetadata meta;
  const std::vector<std::uint8_t> h = header_bytes(f.raw, meta);
  ASSERT_EQ(h.size(), 1536u);
  EXPECT_EQ(text_at(h, 0, 2), "II");
  EXPECT_EQ(le16(h, 2), 42);
  EXPECT_EQ(le32(h, 4), 8u);

  // The raw strip follows the header and the RGB image of 384 x 252 pixels at 3 bytes each: 1536 +
  // 290304 = 291840.
  const std::uint32_t raw_strip = 1536 + 384 * 252 * 3;
  ASSERT_EQ(raw_strip, 291840u);
  // 37 entries take 2 + 37 * 12 + 4 = 450 bytes, so this directory, starting at 8, ends at 458,
  // where the raw one begins. Entries 330 and 34665 hold the offsets of the other two directories,
  // 458 and 728.
  expect_ifd(h, 8, {{254, 4, 1, 1},        {256, 4, 1, 384},      {257, 4, 1, 252},     {258, 3, 3, 926},
                    {259, 3, 1, 1},        {262, 3, 1, 2},        {270, 2, 64, 932},    {271, 2, 6, 996},
                    {272, 2, 8, 1002},     {273, 4, 1, 1536},     {274, 3, 1, 1},       {277, 3, 1, 3},
                    {278, 3, 1, 252},      {279, 4, 1, 290304},   {284, 3, 1, 1},       {305, 2, 8, 1010},
                    {306, 2, 20, 1018},    {315, 2, 1, 0},        {330, 4, 1, 458},     {33432, 2, 1, 0},
                    {34665, 4, 1, 728},    {37398, 1, 4, 1},      {42033, 2, 64, 1038}, {42036, 2, 64, 1102},
                    {50706, 1, 4, 0x0301}, {50707, 1, 4, 0x0301}, {50708, 2, 8, 1166},  {50721, 10, 9, 1174},
                    {50727, 5, 3, 1246},   {50728, 5, 3, 1270},   {50730, 10, 1, 1294}, {50731, 5, 1, 1302},
                    {50732, 5, 1, 1310},   {50734, 5, 1, 1318},   {50778, 3, 1, 21},    {50779, 3, 1, 21},
                    {51044, 10, 1, 1326}});
  // 22 entries take 270 bytes, which puts the EXIF directory at 728. Small arrays are packed into
  // the value field low byte first: 0x00020002 is two SHORTs of 2, and 0x02010100 is the bytes 0,
  // 1, 1, 2.
  expect_ifd(
      h, 458,
      {{254, 4, 1, 0},      {256, 4, 1, 400},       {257, 4, 1, 270},          {258, 3, 1, 16},
       {259, 3, 1, 1},      {262, 3, 1, 32803},     {273, 4, 1, raw_strip},    {277, 3, 1, 1},
       {278, 3, 1, 270},    {279, 4, 1, 800 * 270}, {282, 5, 1, 1334},         {283, 5, 1, 1342},
       {284, 3, 1, 1},      {296, 3, 1, 2},         {33421, 3, 2, 0x00020002}, {33422, 1, 4, 0x02010100},
       {50714, 4, 1, 8192}, {50717, 4, 1, 60000},   {50719, 4, 2, 1350},       {50720, 4, 2, 1358},
       {50829, 4, 4, 1366}, {51008, 7, 28, 1382}});
  // 16 entries take 198 bytes, so the directories end at 926, the offset of the first out-of-line
  // value.
  expect_ifd(h, 728,
             {{33434, 5, 1, 1410},
              {33437, 5, 1, 1418},
              {34850, 3, 1, 0},
              {34855, 3, 1, 0},
              {36864, 7, 4, 0x31323230},
              {36867, 2, 20, 1426},
              {37377, 10, 1, 1446},
              {37378, 5, 1, 1454},
              {37380, 10, 1, 1462},
              {37381, 5, 1, 1470},
              {37383, 3, 1, 0},
              {37385, 3, 1, 0},
              {37386, 5, 1, 1478},
              {37520, 2, 4, 0},
              {37521, 2, 4, 0},
              {41989, 3, 1, 0}});
  // Skips the entry count, four entries, and the 8 bytes of tag, type and count in the fifth.
  EXPECT_EQ(text_at(h, 728 + 2 + 4 * 12 + 8, 4), "0221");  // ExifVersion's value field

  // Out-of-line values.
  EXPECT_EQ(le16(h, 926), 8);
  // Three SHORTs need 6 bytes, too many for the value field; the raw directory's single 16 stays
  // inline.
  EXPECT_EQ(le16(h, 928), 8);
  EXPECT_EQ(le16(h, 930), 8);
  EXPECT_EQ(text_at(h, 932, 64), std::string(64, '\0'));
  EXPECT_EQ(text_at(h, 996, 6), std::string("Canon\0", 6));
  EXPECT_EQ(text_at(h, 1002, 8), std::string("Canikon\0", 8));
  EXPECT_EQ(text_at(h, 1010, 8), std::string("Vespera\0", 8));
  EXPECT_EQ(text_at(h, 1166, 8), std::string("Canikon\0", 8));
  const std::int32_t matrix[9] = {6847, -614, -1014, -4669, 12737, 2139, -1197, 2488, 6846};
  for (int i = 0; i < 9; ++i) {
    // le32 gives the bits unsigned; the cast restores negative numerators such as -614. Each
    // rational is 8 bytes, numerator first, so the denominators start 4 bytes later, at 1178.
    EXPECT_EQ(static_cast<std::int32_t>(le32(h, 1174 + 8 * static_cast<std::size_t>(i))), matrix[i]);
    EXPECT_EQ(le32(h, 1178 + 8 * static_cast<std::size_t>(i)), 10000u);
  }
  // Six rationals in a row: three of 1/1 from 1246, then the default neutral from 1270, whose
  // first value is 473635/1000000.
  const std::uint32_t analog_and_neutral[12] = {1,      1,       1,       1,       1,      1,
                                                473635, 1000000, 1000000, 1000000, 624000, 1000000};
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(le32(h, 1246 + 4 * i), analog_and_neutral[i]) << i;
  // Rows are offset, numerator, denominator.
  const std::uint32_t rationals[][3] = {
      {1294, 0, 0},       {1302, 1, 1},   {1310, 4, 3},  {1318, 1, 1},  {1326, 25000, 1000},  // MAIN
      {1334, 180, 1},     {1342, 180, 1},                                                     // RAW
      {1410, 0, 1000000}, {1418, 0, 10},  {1446, 0, 96}, {1454, 0, 96}, {1462, 0, 96},        // EXIF
      {1470, 0, 96},      {1478, 0, 1000}};
  for (const auto& r : rationals) {
    EXPECT_EQ(le32(h, r[0]), r[1]) << "at " << r[0];
    EXPECT_EQ(le32(h, r[0] + 4), r[2]) << "at " << r[0];
  }
  // Crop origin and size, then the active area as top, left, bottom, right. With margins of 12 and
  // 6, the crop is 400 - 12 = 388 by 270 - 6 = 264.
  const std::uint32_t crop_and_area[8] = {0, 0, 388, 264, 6, 12, 270, 400};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(le32(h, 1350 + 4 * i), crop_and_area[i]) << i;
  const std::uint8_t opcodes[28] = {0, 0, 0, 1, 0, 0, 0, 4, 1, 3, 0, 0, 0, 0,
                                    0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(h.data() + 1382, opcodes, 28), 0);
  // Past the data area (ending at 1486) the header is zero.
  EXPECT_EQ(text_at(h, 1486, 1536 - 1486), std::string(50, '\0'));
}

// The shot's neutral takes the place of the default one; nothing else in the header moves.
TEST(BuildDngHeader, AsShotNeutralIsTheOneGiven) {
  TestFrame f(400, 270, 12, 6);
  const std::vector<std::uint8_t> fixed = header_bytes(f.raw, DngMetadata{});
  DngMetadata shot;
  shot.as_shot_neutral = AsShotNeutral{{400000, 1000000, 2500000}};
  std::vector<std::uint8_t> h = header_bytes(f.raw, shot);
  ASSERT_EQ(h.size(), fixed.size());
  const std::uint32_t neutral[6] = {400000, 1000000, 1000000, 1000000, 2500000, 1000000};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(le32(h, 1270 + 4 * i), neutral[i]) << i;
  // Puts the default 24 bytes of the neutral back, so one comparison of the full headers proves
  // that no other byte differs.
  std::copy(fixed.begin() + 1270, fixed.begin() + 1294, h.begin() + 1270);
  EXPECT_EQ(h, fixed);
}

// While the view is shifted by one row the raw directory shows the view, and the strip
// holds exactly the ImageLength rows it declares.
TEST(BuildDngHeader, ShiftedViewGeometry) {
  TestFrame f(400, 271, 12, 6);
  f.shift_view();
  DngMetadata meta;
  const std::vector<std::uint8_t> h = header_bytes(f.raw, meta);
  const std::vector<ReadEntry> raw_ifd = read_ifd(h, 458);
  EXPECT_EQ(find_tag(raw_ifd, 257)->value, 270u);
  EXPECT_EQ(find_tag(raw_ifd, 278)->value, 270u);         // RowsPerStrip: a SHORT, low two bytes
  EXPECT_EQ(find_tag(raw_ifd, 279)->value, 800u * 270u);  // the rows declared, no more
  // The active area now starts at row 7 and the crop one row inside it: 1 + 262 = 263 = 270 - 7.
  const std::uint32_t crop_and_area[8] = {0, 1, 388, 262, 7, 12, 270, 400};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(le32(h, 1350 + 4 * i), crop_and_area[i]) << i;
}

// The order of the cases matters: an unknown pattern follows GBRG and BGGR, so a phase left over
// from the build before would show as 3 or 2 instead of 0.
TEST(BuildDngHeader, BayerPhaseFollowsThePatternAndNoBuildChangesTheNext) {
  const struct {
    std::uint32_t pattern;
    std::uint8_t phase;
  } cases[] = {{CFA_GRBG, 0},   {CFA_RGGB, 1}, {CFA_BGGR, 2},  {CFA_GBRG, 3},
               {0x01010101, 0}, {CFA_BGGR, 2}, {0x00000000, 0}};
  TestFrame f(400, 270, 12, 6);
  DngMetadata meta;
  for (const auto& c : cases) {
    f.raw.cfa_pattern = c.pattern;
    const std::vector<std::uint8_t> h = header_bytes(f.raw, meta);
    // The phase is the last byte of the 28-byte opcode list, whose numbers are stored big-endian.
    // Read little-endian, that byte lands in the top 8 bits: phase 3 reads as 0x03000000.
    EXPECT_EQ(le32(h, 1382 + 24), static_cast<std::uint32_t>(c.phase) << 24) << std::hex << c.pattern;
    EXPECT_EQ(find_tag(read_ifd(h, 458), 33422)->value, c.pattern);  // CFAPattern bytes as stored
  }
  // An unknown layout keeps the metadata's own phase, whatever was built before.
  DngMetadata phase3;
  phase3.opcode_list[27] = 3;
  f.raw.cfa_pattern = 0x01010101;
  EXPECT_EQ(le32(header_bytes(f.raw, phase3), 1382 + 24), 3u << 24);
  // The build must work on its own copy of the list and leave the caller's metadata alone.
  EXPECT_EQ(phase3.opcode_list[27], 3);
}

// Texts set at run time change the counts; odd-sized values are padded to even, short
// ones stay in the value field.
TEST(BuildDngHeader, TextCountsAndPadding) {
  TestFrame f(400, 270, 12, 6);
  DngMetadata meta;
  std::strcpy(meta.artist, "Ab");             // 3 bytes: inline, left-justified
  std::strcpy(meta.copyright, "Someone");     // 8 bytes out of line
  std::strcpy(meta.camera_name, "Canon 5D");  // 9 bytes, padded to 10
  const std::vector<std::uint8_t> h = header_bytes(f.raw, meta);
  const std::vector<ReadEntry> main_ifd = read_ifd(h, 8);
  const ReadEntry* artist = find_tag(main_ifd, 315);
  EXPECT_EQ(artist->count, 3u);
  EXPECT_EQ(artist->value, 'A' | 'b' << 8);
  const ReadEntry* model = find_tag(main_ifd, 272);
  EXPECT_EQ(model->count, 9u);
  EXPECT_EQ(model->value, 1002u);
  EXPECT_EQ(text_at(h, 1002, 10), std::string("Canon 5D\0\0", 10));
  // Model starts at 1002 and takes 10 bytes with its padding, though its count stays 9.
  EXPECT_EQ(find_tag(main_ifd, 305)->value, 1012u);  // Software after the padded Model
  const ReadEntry* unique = find_tag(main_ifd, 50708);
  EXPECT_EQ(unique->count, 9u);
  const ReadEntry* copyright = find_tag(main_ifd, 33432);
  EXPECT_EQ(copyright->count, 8u);
  EXPECT_EQ(text_at(h, copyright->value, 8), std::string("Someone\0", 8));
  // 1486 + 2 (Model) + 2 (UniqueCameraModel) + 8 (Copyright): still one 1536-byte header.
  EXPECT_EQ(h.size(), 1536u);
  const std::vector<ReadEntry> exif_ifd = read_ifd(h, 728);
  const ReadEntry* focal = find_tag(exif_ifd, 37386);
  // The 12 bytes are the growth of the three texts stored ahead of this value; the inline artist
  // adds nothing.
  EXPECT_EQ(focal->value, 1478u + 12u);
  EXPECT_EQ(le32(h, focal->value + 4), 1000u);
}

TEST(BuildDngHeader, HeaderSizeRoundsDownThenAddsABlock) {
  // Pairs of total and header size in 512-byte blocks. 1486 rounds down to 1024 and gains a block
  // to make 1536; an exact multiple gains one too, so 1024 also gives 1536.
  const std::size_t cases[][2] = {{1486, 1536}, {1023, 1024}, {1024, 1536}, {512, 1024}, {8, 512}};
  for (const auto& c : cases) EXPECT_EQ(dng_header_size(c[0]), c[1]) << c[0];
  TestFrame f(400, 270, 12, 6);
  DngMetadata meta;
  EXPECT_EQ(dng_header_total(fill_dng_directories(f.raw, meta)), 1486u);
  // A camera name long enough to push the total past 1536 gives the next block.
  std::memset(meta.camera_name, 'x', 31);
  // 31 characters and the terminator make 32 bytes instead of 8. The name is stored twice, as
  // Model and UniqueCameraModel, which gives 1486 + 48 = 1534, still within 1536.
  EXPECT_EQ(dng_header_total(fill_dng_directories(f.raw, meta)), 1486u + 2 * 24);
  const std::vector<std::uint8_t> h = header_bytes(f.raw, meta);
  EXPECT_EQ(h.size(), 1536u);
  std::memset(meta.software_name, 's', 31);
  // The software name is stored once and adds 24 more: 1558 bytes, which takes a 2048-byte header.
  EXPECT_EQ(dng_header_total(fill_dng_directories(f.raw, meta)), 1486u + 3 * 24);
  const std::vector<std::uint8_t> big = header_bytes(f.raw, meta);
  ASSERT_EQ(big.size(), 2048u);
  // Both strip offsets must follow the header's size, or they would point 512 bytes too early.
  EXPECT_EQ(find_tag(read_ifd(big, 8), 273)->value, 2048u);
  EXPECT_EQ(find_tag(read_ifd(big, 458), 273)->value, 2048u + 290304u);
}

TEST(BuildDngHeader, AppendNeverRunsPastTheBuffer) {
  DngHeader h;
  h.buffer.reset(new std::uint8_t[4]());
  h.size = 4;
  const std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  append_header_bytes(h, bytes, 3);
  // One byte of room is left, so the 4 is stored, the 5 and 6 are dropped, and offset stops at
  // size. An append that doesn't fit is cut short, not refused whole.
  append_header_bytes(h, bytes + 3, 3);
  EXPECT_EQ(h.offset, 4u);
  EXPECT_EQ(h.buffer[3], 4);
}

}  // namespace
}  // namespace lumaweld
