// The generated DNG read back by programs we did not write: dcraw and exiftool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "program_run.h"
#include "synth.h"
#include "synth_checks.h"
#include "temp_dir.h"

namespace lumaweld::synth::test {
namespace {

struct Geometry {
  const char* name;
  int width, height, left, top;
  bool late;
  bool single_iso;
  int bits = 14;
};

// The default frame, a frame read one row late, odd sizes with odd borders, a single-ISO
// frame, borders too narrow for a black frame, and no borders at all; packed 12- and
// 10-bit frames whose rows end inside a byte.
const Geometry kGeometries[] = {
    {"default", 320, 220, 48, 20, false, false},       {"late", 322, 220, 40, 18, true, false},
    {"odd", 301, 203, 37, 13, false, false},           {"odd_late", 257, 131, 31, 11, true, false},
    {"single", 320, 220, 48, 20, false, true},         {"narrow", 120, 64, 9, 9, false, false},
    {"no_borders", 96, 40, 0, 0, false, false},        {"odd_12bit", 301, 203, 37, 13, false, false, 12},
    {"late_10bit", 257, 131, 31, 11, true, false, 10},
};

Frame make(const Geometry& g) {
  Params p = small_params(11);
  set_bit_depth(&p, g.bits);
  p.width = g.width;
  p.height = g.height;
  p.left_border = g.left;
  p.top_border = g.top;
  p.late_start = g.late;
  p.interlaced = !g.single_iso;
  p.hot_pixels = g.width > 200 ? 3 : 0;
  return generate(p);
}

TEST(SynthContainer, DcrawIdentifiesSizesAndExtractsEverySample) {
  lumaweld::test::TempDir dir;
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(g.name);
    const Frame f = make(g);
    ASSERT_EQ(f.width, g.width);
    ASSERT_EQ(f.height, g.height + (g.late ? 1 : 0));
    const std::string path = dir.file(std::string(g.name) + ".CR2");
    write_dng(f, path);

    ExitInfo info;
    const std::string id = run_capture({"dcraw", "-v", "-i", "-t", "0", path}, &info);
    ASSERT_TRUE(info.started) << "dcraw is not installed";
    int fw = 0, fh = 0, ow = 0, oh = 0;
    ASSERT_EQ(std::sscanf(line_with(id, "Full size: ").c_str(), "Full size: %d x %d", &fw, &fh), 2) << id;
    ASSERT_EQ(std::sscanf(line_with(id, "Output size: ").c_str(), "Output size: %d x %d", &ow, &oh), 2) << id;
    EXPECT_EQ(fw, f.width);
    EXPECT_EQ(fh, f.height);
    EXPECT_EQ(ow, f.width - g.left);
    EXPECT_EQ(oh, f.height - g.top);
    EXPECT_EQ(line_with(id, "Filter pattern: "), g.late ? "Filter pattern: GB/RG" : "Filter pattern: RG/GB");

    lumaweld::test::Samples back;
    ASSERT_TRUE(lumaweld::test::read_with_dcraw(path, back));
    ASSERT_EQ(back.width, f.width);
    ASSERT_EQ(back.height, f.height);
    long mismatches = 0;
    for (std::size_t i = 0; i < f.raw.size(); ++i)
      if (back.v[i] != f.raw[i]) ++mismatches;
    EXPECT_EQ(mismatches, 0);
    // The clip reaches the depth's top, and nothing lies beyond it.
    EXPECT_EQ(*std::max_element(f.raw.begin(), f.raw.end()), f.params.white_level);

    const std::string stored = g.bits == 14 ? "16" : std::to_string(g.bits);
    EXPECT_EQ(run_capture({"exiftool", "-s", "-s", "-s", "-SubIFD:BitsPerSample", "-SubIFD:WhiteLevel",
                           "-SubIFD:BlackLevel", path}),
              stored + "\n" + std::to_string(f.params.white_level) + "\n" +
                  std::to_string(f.params.black_level) + "\n");

    // Named like a camera file, the extension is exiftool's only remark. Packed rows that
    // end inside a byte are padded to the byte, as TIFF stores them (and dcraw reads them);
    // exiftool expects the samples back to back and calls that a minor oversize.
    const std::size_t bits = g.bits == 14 ? 16 : static_cast<std::size_t>(g.bits);
    const std::size_t strip =
        (static_cast<std::size_t>(f.width) * bits + 7) / 8 * static_cast<std::size_t>(f.height);
    const std::size_t unpadded = (f.raw.size() * bits + 7) / 8;
    const std::string oversize =
        "Warning                         : [minor] Oversized SubIFD StripByteCounts (" +
        std::to_string(strip) + " bytes, but expected " + std::to_string(unpadded) + ")\n";
    EXPECT_EQ(run_capture({"exiftool", "-validate", "-warning", "-a", path}),
              (strip == unpadded ? std::string("Validate                        : 1 Warning\n")
                                 : "Validate                        : 2 Warnings (1 minor)\n" + oversize) +
                  "Warning                         : File has wrong extension (should be DNG, not CR2)\n");
  }
}

TEST(SynthContainer, ExiftoolValidatesAndReadsTheMetadata) {
  lumaweld::test::TempDir dir;
  Params p = small_params(3);
  p.artist = "Test Person";
  p.date_time = "2026:03:04 05:06:07";
  p.iso = 200;
  const Frame f = generate(p);

  // Named like a camera file, the only remark is the extension; named .DNG there is none.
  const std::string cr2 = dir.file("frame.CR2"), dng = dir.file("frame.DNG");
  write_dng(f, cr2);
  write_dng(f, dng);
  ExitInfo info;
  const std::string v_cr2 = run_capture({"exiftool", "-validate", "-warning", "-a", cr2}, &info);
  ASSERT_TRUE(info.started) << "exiftool is not installed";
  EXPECT_NE(v_cr2.find("Validate                        : 1 Warning"), std::string::npos) << v_cr2;
  EXPECT_NE(v_cr2.find("File has wrong extension (should be DNG, not CR2)"), std::string::npos) << v_cr2;
  const std::string v_dng = run_capture({"exiftool", "-validate", "-warning", "-a", dng});
  EXPECT_EQ(v_dng, "Validate                        : OK\n");

  const std::string tags = run_capture({"exiftool", "-s", "-s", "-Make", "-Model", "-UniqueCameraModel",
                                        "-Artist", "-ModifyDate", "-DateTimeOriginal", "-ISO", "-BlackLevel",
                                        "-WhiteLevel", "-ActiveArea", "-CFAPattern2", cr2});
  EXPECT_NE(tags.find("Make: Canon\n"), std::string::npos) << tags;
  EXPECT_NE(tags.find("Model: Canon EOS 5D Mark III\n"), std::string::npos);
  EXPECT_NE(tags.find("UniqueCameraModel: Canon EOS 5D Mark III\n"), std::string::npos);
  EXPECT_NE(tags.find("Artist: Test Person\n"), std::string::npos);
  EXPECT_NE(tags.find("ModifyDate: 2026:03:04 05:06:07\n"), std::string::npos);
  EXPECT_NE(tags.find("DateTimeOriginal: 2026:03:04 05:06:07\n"), std::string::npos);
  EXPECT_NE(tags.find("ISO: 200\n"), std::string::npos);
  EXPECT_NE(tags.find("BlackLevel: 2048\n"), std::string::npos);
  EXPECT_NE(tags.find("WhiteLevel: 15000\n"), std::string::npos);
  EXPECT_NE(tags.find("ActiveArea: 20 48 220 320\n"), std::string::npos);
  EXPECT_NE(tags.find("CFAPattern2: 0 1 1 2\n"), std::string::npos);

  // The model id as a reader asks for it: one decimal number.
  EXPECT_EQ(run_capture({"exiftool", "-CanonModelID", "-b", cr2}), "2147484293");
}

TEST(SynthContainer, ModelIdIsOptionalAndConfigurable) {
  lumaweld::test::TempDir dir;
  Params p = small_params(3);
  p.write_model_id = false;
  write_dng(generate(p), dir.file("none.CR2"));
  EXPECT_EQ(run_capture({"exiftool", "-CanonModelID", "-b", dir.file("none.CR2")}), "");
  EXPECT_EQ(run_capture({"exiftool", "-validate", "-warning", "-a", dir.file("none.CR2")}).find("Error"),
            std::string::npos);

  p.write_model_id = true;
  p.model_id = 0x999;
  p.model = "Canon EOS 6D";
  write_dng(generate(p), dir.file("other.CR2"));
  EXPECT_EQ(run_capture({"exiftool", "-CanonModelID", "-b", dir.file("other.CR2")}), "2457");
  const std::string id = run_capture({"dcraw", "-v", "-i", "-t", "0", dir.file("other.CR2")});
  EXPECT_NE(id.find("Camera: Canon EOS 6D"), std::string::npos) << id;
}

TEST(SynthContainer, WriteFailureNamesThePath) {
  const Frame f = generate(small_params());
  try {
    write_dng(f, "/nonexistent-dir/x.CR2");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.CR2"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumaweld::synth::test
