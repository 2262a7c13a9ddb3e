#include "dng/dng_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dng/dng_writer.h"
#include "dng_fixture.h"
#include "golden.h"
#include "platform/protected_files.h"
#include "program_run.h"
#include "report_sinks.h"
#include "run_program.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using test::TempDir;
using test::TestFrame;

// The samples dcraw streams for the file.
std::vector<std::uint16_t> dcraw_samples(const std::string& path, int* w, int* h) {
  test::Samples s;
  EXPECT_TRUE(test::read_with_dcraw(path, s));
  *w = s.width;
  *h = s.height;
  return s.v;
}

TEST(SaveRawDng, DcrawReadsBackTheExactSamples) {
  for (bool shifted : {false, true}) {
    SCOPED_TRACE(shifted ? "view shifted one row" : "loaded view");
    TempDir dir;
    TestFrame f(400, 270, 12, 6);
    if (shifted) f.shift_view();
    const std::vector<std::uint16_t> before = f.samples_copy();
    ASSERT_EQ(save_raw_dng(test::console(), f.raw, dir.file("out.dng"), ProtectedFiles{}), 1);
    EXPECT_EQ(f.samples_copy(), before);

    int w = 0, h = 0;
    const std::vector<std::uint16_t> got = dcraw_samples(dir.file("out.dng"), &w, &h);
    EXPECT_EQ(w, f.raw.width);
    EXPECT_EQ(h, f.raw.height);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    const std::vector<std::uint16_t> expected(frame_view(f.raw).data, frame_view(f.raw).data + got.size());
    EXPECT_EQ(got, expected);
  }
}

constexpr std::size_t RAW_STRIP = 1536 + PREVIEW_DATA_SIZE;

std::vector<std::string> directory_listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The file is header, preview, then the view's rows as little-endian samples: exactly the
// rows the header declares, also while the view is shifted (the spare row stays out).
TEST(SaveRawDng, FileIsHeaderPreviewAndTheFrameBytes) {
  for (bool shifted : {false, true}) {
    SCOPED_TRACE(shifted ? "view shifted one row" : "loaded view");
    TempDir dir;
    TestFrame f(400, 271, 12, 6);
    f.image.data()[f.image.size() - 1] = 0xBEEF;  // the spare row's last sample
    if (shifted) f.shift_view();
    ASSERT_EQ(save_raw_dng(test::console(), f.raw, dir.file("out.dng"), ProtectedFiles{}), 1);
    const std::vector<std::uint8_t> file = test::read_file_bytes(dir.file("out.dng"));
    ASSERT_EQ(file.size(), RAW_STRIP + 2u * static_cast<std::size_t>(f.raw.width) * f.raw.height);

    std::optional<DngHeaderBuild> build = build_dng_header(f.raw);
    ASSERT_TRUE(build);
    EXPECT_EQ(std::memcmp(file.data(), build->header.buffer.get(), 1536), 0);
    render_preview(f.raw, build->preview.get());
    EXPECT_EQ(std::memcmp(file.data() + 1536, build->preview.get(), PREVIEW_DATA_SIZE), 0);

    const std::size_t n = static_cast<std::size_t>(f.raw.frame_size) / 2;
    long mismatches = 0;
    for (std::size_t i = 0; i < n; ++i)
      mismatches += test::le16(file, RAW_STRIP + 2 * i) != frame_view(f.raw).data[i];
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(test::le16(file, file.size() - 2), frame_view(f.raw).data[n - 1]);
    EXPECT_NE(test::le16(file, file.size() - 2), 0xBEEF);
    test::Samples read;
    ASSERT_TRUE(test::read_with_dcraw(dir.file("out.dng"), read));
    EXPECT_EQ(read.height, f.raw.height);
  }
}

// Both encodings of the raw image: the same container for exiftool and LibRaw, each read
// with its own decoder.
struct EncodingCase {
  RawEncoding encoding;
  const char* name;
  const char* unpacker;  // LibRaw's decoder for it
};
const EncodingCase ENCODINGS[] = {
    {RawEncoding::uncompressed, "uncompressed", "packed_dng_load_raw()"},
    {RawEncoding::lossless_jpeg, "lossless JPEG tiles", "lossless_dng_load_raw()"}};

TEST(SaveRawDng, ExiftoolValidatesWithOnlyTheFiveKnownWarnings) {
  for (const EncodingCase& c : ENCODINGS) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestFrame f(400, 270, 12, 6);
    ASSERT_EQ(save_raw_dng(test::console(), f.raw, dir.file("out.dng"), ProtectedFiles{}, c.encoding), 1);
    std::string out, err;
    EXPECT_EQ(test::run_capture({"exiftool", "-validate", "-warning", "-a", dir.file("out.dng")}, &out, &err),
              0);
    EXPECT_EQ(err, "");
    const std::vector<std::string> expected = {
        "Validate                        : 5 Warnings (3 minor)",
        "Warning                         : [minor] Invalid date/time format for EXIF:ModifyDate",
        "Warning                         : [minor] Invalid date/time format for EXIF:DateTimeOriginal",
        "Warning                         : Wrong IFD for 0xa431 SerialNumber (should be ExifIFD not IFD0)",
        "Warning                         : Wrong IFD for 0xa434 LensModel (should be ExifIFD not IFD0)",
        "Warning                         : [minor] Undefined value for IFD0:BaselineExposure",
    };
    EXPECT_EQ(test::split_lines(out), expected);
  }
}

TEST(SaveRawDng, RawIdentifyReadsTheGeometry) {
  for (const EncodingCase& c : ENCODINGS) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestFrame f(400, 270, 12, 6);
    ASSERT_EQ(save_raw_dng(test::console(), f.raw, dir.file("out.dng"), ProtectedFiles{}, c.encoding), 1);
    std::string out;
    ASSERT_EQ(test::run_capture({"raw-identify", "-v", dir.file("out.dng")}, &out), 0);
    for (const char* line : {"Camera: Canon Canikon", "Thumb size:   384 x 252", "Full size:    400 x 270",
                             "Image size:   388 x 264", "Filter pattern: RGGBRGGBRGGBRGGB", "black: 8192"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    ASSERT_EQ(test::run_capture({"raw-identify", "-u", dir.file("out.dng")}, &out), 0);
    EXPECT_NE(out.find(c.unpacker), std::string::npos) << out;
  }
}

// A save that cannot complete says so, leaves no file (nor a temporary one) under the
// name, and the frame keeps its samples.
TEST(SaveRawDng, FailedSaveWarnsAndLeavesNoFile) {
  TempDir dir;
  {
    std::FILE* plain = std::fopen(dir.file("plain").c_str(), "wb");
    ASSERT_NE(plain, nullptr);
    std::fclose(plain);
  }
  std::filesystem::create_directory(dir.file("subdir"));
  std::vector<std::string> names = {dir.file("missing/out.dng"), dir.file("plain/out.dng"),
                                    dir.file("subdir")};
  if (access("/dev/full", W_OK) == 0) names.push_back("/dev/full");
  for (const std::string& name : names) {
    for (const EncodingCase& c : ENCODINGS) {
      SCOPED_TRACE(name + ", " + c.name);
      TestFrame f(400, 270, 12, 6);
      const std::vector<std::uint16_t> before = f.samples_copy();
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(save_raw_dng(test::console(), f.raw, name, ProtectedFiles{}, c.encoding), 0);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(err.rfind("**WARNING** couldn't write " + name + ": ", 0), 0u) << err;
      EXPECT_EQ(f.samples_copy(), before);
      EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"plain", "subdir"}));
      EXPECT_TRUE(std::filesystem::is_empty(dir.file("subdir")));
    }
  }
  if (access("/dev/full", W_OK) == 0) {
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));  // written into, never replaced
  }
}

// A second save replaces the first; a replaced file keeps its permissions, a symbolic
// link keeps pointing at the file it names, and no temporary file is left behind.
TEST(SaveRawDng, SavingAgainReplacesTheFile) {
  TempDir dir;
  const std::string real = dir.file("real.dng");
  const std::string link = dir.file("link.dng");
  TestFrame f(400, 270, 12, 6);
  ASSERT_EQ(save_raw_dng(test::console(), f.raw, real, ProtectedFiles{}), 1);
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink("real.dng", link.c_str()), 0);
  for (std::size_t i = 0; i < f.image.size(); ++i) f.image.data()[i] = static_cast<std::uint16_t>(i * 7);
  ASSERT_EQ(save_raw_dng(test::console(), f.raw, link, ProtectedFiles{}), 1);

  int w = 0, h = 0;
  const std::vector<std::uint16_t> got = dcraw_samples(real, &w, &h);
  ASSERT_EQ(got.size(), 400u * 270u);
  EXPECT_EQ(got[1234], static_cast<std::uint16_t>(1234 * 7));
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"link.dng", "real.dng"}));
}

// A name that reaches an input of the run (here through a link) is not written; the
// report says so, in the report's text, and the input keeps its bytes. A save that cannot
// write warns on the error channel.
TEST(SaveRawDng, ProtectedInputsAreRefusedThroughTheReport) {
  TempDir dir;
  std::ofstream(dir.file("input.CR2")) << "raw";
  ASSERT_EQ(::symlink("input.CR2", dir.file("soft.dng").c_str()), 0);
  ProtectedFiles inputs;
  inputs.add(dir.file("input.CR2"));
  TestFrame f(400, 270, 12, 6);
  test::RecordingReport report;
  EXPECT_EQ(save_raw_dng(report, f.raw, dir.file("soft.dng"), inputs), 0);
  EXPECT_EQ(report.out,
            "**WARNING** " + dir.file("soft.dng") + " is a file named on the command line; not overwriting it\n");
  EXPECT_EQ(test::read_text_file(dir.file("input.CR2")), "raw");
  EXPECT_FALSE(refuse_to_replace(report, inputs, dir.file("other.dng")));
  EXPECT_EQ(save_raw_dng(report, f.raw, dir.file("missing/x.dng"), inputs), 0);
  EXPECT_EQ(report.err.rfind("**WARNING** couldn't write " + dir.file("missing/x.dng") + ": ", 0), 0u);
}

// A read-only file is not replaced (the privileged user may write anything, so this
// can only be shown without privileges).
TEST(SaveRawDng, ReadOnlyFileStaysAsItIs) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root: every file is writable";
  TempDir dir;
  const std::string name = dir.file("locked.dng");
  TestFrame f(400, 270, 12, 6);
  ASSERT_EQ(save_raw_dng(test::console(), f.raw, name, ProtectedFiles{}), 1);
  const std::vector<std::uint8_t> before = test::read_file_bytes(name);
  ASSERT_EQ(chmod(name.c_str(), 0444), 0);
  f.image.data()[0] ^= 1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(save_raw_dng(test::console(), f.raw, name, ProtectedFiles{}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("**WARNING** couldn't write " + name, 0), 0u);
  EXPECT_EQ(test::read_file_bytes(name), before);
  EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"locked.dng"}));
}

// The output is written into a pending file beside its name; only the commit gives it
// the name, and a pending file never committed leaves nothing.
TEST(WriteOutputDng, PrintsTheOutputNameThenWritesAPendingFile) {
  TempDir dir;
  TestFrame f(400, 270, 12, 6);
  {
    PendingFile file;
    test::RecordingReport report;
    EXPECT_EQ(write_output_dng(report, f.raw, dir.file("shot.DNG"), DngMetadata{}, file), "");
    EXPECT_EQ(report.out, "Output file     : " + dir.file("shot.DNG") + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("shot.DNG")));
    EXPECT_EQ(file.temp_path().rfind(dir.file(".lumaweld-"), 0), 0u) << file.temp_path();
    EXPECT_TRUE(std::filesystem::exists(file.temp_path()));
    ASSERT_TRUE(file.commit(dir.file("shot.DNG"), true));
  }
  EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"shot.DNG"}));
  int w = 0, h = 0;
  std::vector<std::uint16_t> want = f.samples_copy();
  want.resize(400u * 270u);
  EXPECT_EQ(dcraw_samples(dir.file("shot.DNG"), &w, &h), want);
  {
    PendingFile abandoned;
    test::RecordingReport report;
    EXPECT_EQ(write_output_dng(report, f.raw, dir.file("again.DNG"), DngMetadata{}, abandoned), "");
  }
  EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"shot.DNG"}));
  // A folder that takes no new file: the reason, and nothing written.
  PendingFile nowhere;
  test::RecordingReport report;
  EXPECT_EQ(write_output_dng(report, f.raw, dir.file("missing/x.DNG"), DngMetadata{}, nowhere),
            std::strerror(ENOENT));
}

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

Rgb preview_pixel(const std::vector<std::uint8_t>& p, int i, int j) {
  const std::size_t at = (static_cast<std::size_t>(i) * PREVIEW_WIDTH + static_cast<std::size_t>(j)) * 3;
  return {p[at], p[at + 1], p[at + 2]};
}

std::vector<std::uint8_t> preview_of(const RawDescriptor& raw) {
  std::vector<std::uint8_t> p(PREVIEW_DATA_SIZE, 0xAA);
  render_preview(raw, p.data());
  return p;
}

void fill(TestFrame& f, int value) {
  for (std::size_t i = 0; i < f.image.size(); ++i) f.image.data()[i] = static_cast<std::uint16_t>(value);
}

// Black 8192, white 60000: M = log2(51808). Red and blue take the sample's tone, green
// one EV less.
TEST(RenderPreview, ToneCurve) {
  const struct {
    int above_black;
    Rgb expected;
  } cases[] = {
      {60000 - 8192, {255, 231, 255}},  // at the white level: green shown below 255
      {65535 - 8192, {255, 234, 255}},  // above white: red and blue clamped
      {1024, {119, 95, 119}},
      {33, {1, 0, 1}},
      {32, {0, 0, 0}},
      {31, {0, 0, 0}},
      {0, {0, 0, 0}},
      {-8192, {0, 0, 0}},  // below black counts as 1 above
  };
  TestFrame f(400, 270, 12, 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.above_black);
    fill(f, 8192 + c.above_black);
    const std::vector<std::uint8_t> p = preview_of(f.raw);
    EXPECT_EQ(preview_pixel(p, 0, 0), c.expected);
    EXPECT_EQ(preview_pixel(p, 251, 383), c.expected);
  }
}

// A white level at most 32 above black (or below it) gives the curve no range: the
// preview is still rendered, in black.
TEST(RenderPreview, NoRangeAboveBlack) {
  TestFrame f(400, 270, 12, 6);
  fill(f, 9000);
  for (int white : {8192 + 32, 8192, 100}) {
    f.raw.white_level = white;
    const std::vector<std::uint8_t> p = preview_of(f.raw);
    EXPECT_EQ(std::count(p.begin(), p.end(), 0), static_cast<long>(PREVIEW_DATA_SIZE)) << white;
  }
}

// Preview pixel (100, 200) reads the 2 x 2 cell at an even offset from the active area's
// corner inside the crop, moved onto red for the GRBG and GBRG layouts.
TEST(RenderPreview, SamplePositions) {
  const struct {
    const char* what;
    std::uint32_t pattern;
    bool shifted;
    int crop_x;
    int x, y;  // the red sample, in view coordinates (hand-computed)
  } cases[] = {
      {"RGGB", CFA_RGGB, false, 0, 214, 110},  // 12 + even(200*388/384), 6 + even(100*265/252)
      {"GRBG", CFA_GRBG, false, 0, 215, 110},
      {"GBRG", CFA_GBRG, false, 0, 214, 111},
      {"BGGR", CFA_BGGR, false, 0, 214, 110},
      {"crop x 3", CFA_RGGB, false, 3, 216, 110},  // 12 + even(202 + 3)
      {"shifted", CFA_RGGB, true, 0, 214, 111},    // 7 + even(100*262/252 + 1)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestFrame f(400, 271, 12, 6);
    if (c.shifted) f.shift_view();
    f.raw.cfa_pattern = c.pattern;
    f.raw.crop.x = c.crop_x;
    fill(f, 8192);
    std::uint16_t* view = frame_view(f.raw).data;
    const int w = f.raw.width;
    view[c.y * w + c.x] = 60000;                // red
    view[c.y * w + c.x + 1] = 8192 + 1024;      // green
    view[(c.y + 1) * w + c.x + 1] = 8192 + 33;  // blue
    const std::vector<std::uint8_t> p = preview_of(f.raw);
    EXPECT_EQ(preview_pixel(p, 100, 200), (Rgb{255, 95, 1}));
    EXPECT_EQ(preview_pixel(p, 98, 197), (Rgb{0, 0, 0}));  // another cell
  }
}

}  // namespace
}  // namespace lumaweld
