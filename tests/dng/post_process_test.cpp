#include "dng/post_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dng/dng_save.h"
#include "dng_fixture.h"
#include "golden.h"
#include "platform/pending_file.h"
#include "platform/protected_files.h"
#include "report_sinks.h"
#include "run_program.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::TempDir;
using test::TestFrame;

const std::string FAKES = LUMAWELD_FAKES_DIR;
const std::string WEIRD = "a 'q' \"d\" $HOME %f %d.DNG";  // quotes, blanks, dollar, patterns

void write_file(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// Each test runs in a fresh directory with the fakes it asks for first on PATH; the
// environment and the working directory are restored afterwards.
class PostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    bin_ = work_.file("bin");
    fs::create_directory(bin_);
    wine_root_ = work_.file("wine");
    log_ = work_.file("calls.log");
    set_path(bin_ + ":" + old_path_);
    ::setenv("FAKE_LOG", log_.c_str(), 1);
    ::unsetenv("FAKE_WINE_ROOT");
    ::unsetenv("FAKE_CONVERTER_STATUS");
    ::unsetenv("FAKE_CONVERTER_WRITE");
    fs::current_path(work_.path());
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    set_path(old_path_);
    ::unsetenv("FAKE_LOG");
    ::unsetenv("FAKE_WINE_ROOT");
    ::unsetenv("FAKE_CONVERTER_STATUS");
    ::unsetenv("FAKE_CONVERTER_WRITE");
  }

  static void set_path(const std::string& p) { ::setenv("PATH", p.c_str(), 1); }

  void install_winepath() {
    fs::copy_file(FAKES + "/winepath", bin_ + "/winepath");
    ::setenv("FAKE_WINE_ROOT", wine_root_.c_str(), 1);
  }
  // Puts the fake converter at `path` (relative to the work directory).
  void install_converter(const std::string& path) {
    const fs::path target = fs::path(work_.path()) / path;
    fs::create_directories(target.parent_path());
    fs::copy_file(FAKES + "/Adobe DNG Converter", target);
  }
  std::string wine_dir(const std::string& drive_path) const { return wine_root_ + "/drive_c/" + drive_path; }

  std::vector<std::string> calls() const {
    return fs::exists(log_) ? test::split_lines(read_text_file(log_)) : std::vector<std::string>{};
  }
  bool winepath_was_run() const {
    for (const std::string& l : calls())
      if (l == "winepath") return true;
    return false;
  }
  void clear_calls() const { fs::remove(log_); }

  // Compresses what `output` holds the way the pipeline does: in a pending file beside
  // it, which then takes the name. pending_ is the pending file the converter was given.
  std::string compress(const std::string& output, bool lossy) {
    const std::string content = fs::exists(output) ? read_text_file(output) : "";
    PendingFile file;
    EXPECT_TRUE(file.create_beside(output));
    EXPECT_TRUE(file.write_all(content.data(), content.size()));
    EXPECT_TRUE(file.close());
    pending_ = file.temp_path();
    ::testing::internal::CaptureStdout();
    compress_dng(test::console(), file, output, lossy, converter_path_);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(file.commit(output));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    return out;
  }
  // The converter's file beside the pending one.
  std::string converted_name() const { return pending_.substr(0, pending_.size() - 4) + ".c.DNG"; }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_.path()))
      if (e.path().filename().string().rfind(".lumaweld-", 0) == 0) names.push_back(e.path().filename());
    return names;
  }

  TempDir work_;
  std::string bin_, wine_root_, log_, old_path_;
  fs::path old_cwd_;
  std::string converter_path_;
  std::string pending_;
};

TEST_F(PostProcessTest, ConverterInTheCurrentDirectoryIsFoundFirstWithoutWinepath) {
  install_winepath();
  install_converter("Adobe DNG Converter");
  install_converter("wine/drive_c/Program Files/Adobe/Adobe DNG Converter.exe");
  write_file("shot.DNG", "uncompressed");
  const std::string out = compress("shot.DNG", false);
  EXPECT_EQ(out,
            "Found ./Adobe DNG Converter\n"
            "Compressing shot.DNG...\n"
            "\"./Adobe DNG Converter\" -dng1.4 -o \"" +
                converted_name() + "\" \"" + pending_ + "\"\n");
  EXPECT_EQ(converter_path_, "./Adobe DNG Converter");
  EXPECT_FALSE(winepath_was_run());
  EXPECT_EQ(read_text_file("shot.DNG"), "converted\nuncompressed");
  EXPECT_FALSE(fs::exists("shot.DNG.DNG"));
}

TEST_F(PostProcessTest, WindowsDirectoriesAreTranslatedByWinepath) {
  const struct {
    const char* installed;  // relative to the work directory
    std::vector<std::string> windows_paths_asked;
  } cases[] = {
      {"Adobe DNG Converter.exe", {".\\Adobe DNG Converter.exe"}},
      {"wine/drive_c/Program Files/Adobe/Adobe DNG Converter.exe",
       {".\\Adobe DNG Converter.exe", "C:\\Program Files\\Adobe\\Adobe DNG Converter.exe"}},
      {"wine/drive_c/Program Files (x86)/Adobe/Adobe DNG Converter.exe",
       {".\\Adobe DNG Converter.exe", "C:\\Program Files\\Adobe\\Adobe DNG Converter.exe",
        "C:\\Program Files (x86)\\Adobe\\Adobe DNG Converter.exe"}},
  };
  install_winepath();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    install_converter(c.installed);
    clear_calls();
    converter_path_.clear();
    write_file("shot.DNG", "raw");
    const std::string out = compress("shot.DNG", false);
    const std::string expected_path = (fs::path(work_.path()) / c.installed).string();
    EXPECT_EQ(converter_path_, expected_path);
    EXPECT_NE(out.find("Found " + expected_path + "\n"), std::string::npos) << out;
    std::vector<std::string> asked;
    const std::vector<std::string> log = calls();
    for (std::size_t i = 0; i + 1 < log.size(); ++i)
      if (log[i] == "winepath") asked.push_back(log[i + 1]);
    EXPECT_EQ(asked, c.windows_paths_asked);
    EXPECT_EQ(read_text_file("shot.DNG"), "converted\nraw");
    fs::remove(fs::path(work_.path()) / c.installed);
  }
}

// A translation without a directory names a file in the current directory; that file
// runs, not one of the same name on PATH.
TEST_F(PostProcessTest, BareTranslationRunsTheFileTested) {
  write_file(bin_ + "/winepath", "#!/bin/sh\necho 'Adobe DNG Converter.exe'\n");
  write_file(bin_ + "/Adobe DNG Converter.exe", "#!/bin/sh\necho decoy >> \"$FAKE_LOG\"\n");
  fs::permissions(bin_ + "/winepath", fs::perms::owner_all);
  fs::permissions(bin_ + "/Adobe DNG Converter.exe", fs::perms::owner_all);
  install_converter("Adobe DNG Converter.exe");
  write_file("shot.DNG", "raw");
  const std::string out = compress("shot.DNG", false);
  EXPECT_EQ(converter_path_, "Adobe DNG Converter.exe");
  EXPECT_EQ(out.rfind("Found Adobe DNG Converter.exe\n", 0), 0u) << out;
  EXPECT_EQ(read_text_file("shot.DNG"), "converted\nraw");
  EXPECT_EQ(calls().front(), "converter");
}

TEST_F(PostProcessTest, TwoFilesSearchOnceAndBothSayFound) {
  install_winepath();
  install_converter("wine/drive_c/Program Files/Adobe/Adobe DNG Converter.exe");
  write_file("one.DNG", "1");
  write_file("two.DNG", "2");
  const std::string first = compress("one.DNG", false);
  EXPECT_TRUE(winepath_was_run());
  clear_calls();
  const std::string second = compress("two.DNG", false);
  EXPECT_FALSE(winepath_was_run());
  const std::string found = "Found " + wine_dir("Program Files/Adobe/Adobe DNG Converter.exe") + "\n";
  EXPECT_EQ(first.rfind(found, 0), 0u) << first;
  EXPECT_EQ(second.rfind(found, 0), 0u) << second;
  EXPECT_EQ(read_text_file("two.DNG"), "converted\n2");
}

TEST_F(PostProcessTest, LossyFlagOnlyWhenAsked) {
  install_converter("Adobe DNG Converter");
  for (bool lossy : {false, true}) {
    SCOPED_TRACE(lossy ? "lossy" : "lossless");
    clear_calls();
    write_file(WEIRD, "data");
    const std::string out = compress(WEIRD, lossy);
    std::vector<std::string> expected = {"converter", "-dng1.4"};
    if (lossy) expected.push_back("-lossy");
    expected.insert(expected.end(), {"-o", converted_name(), pending_});
    EXPECT_EQ(calls(), expected);  // the converter sees only files of our own naming
    const std::string command = std::string("\"./Adobe DNG Converter\" -dng1.4 ") + (lossy ? "-lossy " : "") +
                                "-o \"" + converted_name() + "\" \"" + pending_ + "\"\n";
    EXPECT_NE(out.find("Compressing " + WEIRD + "...\n" + command), std::string::npos) << out;
    EXPECT_EQ(read_text_file(WEIRD), "converted\ndata");
  }
}

// A converter that fails, or that claims success without writing, leaves the uncompressed
// file under its own name and nothing under the temporary one.
TEST_F(PostProcessTest, FailedConversionRestoresTheUncompressedOutput) {
  install_converter("Adobe DNG Converter");
  const struct {
    const char* status;
    const char* write;
    const char* message;
  } cases[] = {
      {"3", "yes", "Adobe DNG Converter returned error(768).\n"},
      {"0", "no", "**WARNING** Adobe DNG Converter wrote no shot.DNG; keeping the uncompressed file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ::setenv("FAKE_CONVERTER_STATUS", c.status, 1);
    ::setenv("FAKE_CONVERTER_WRITE", c.write, 1);
    write_file("shot.DNG", "original");
    const std::string out = compress("shot.DNG", false);
    EXPECT_EQ(out.substr(out.size() - std::string(c.message).size()), c.message) << out;
    EXPECT_EQ(read_text_file("shot.DNG"), "original");
  }
}

TEST_F(PostProcessTest, NotFoundLeavesTheOutputAndSearchesAgainNextTime) {
  install_winepath();
  write_file("shot.DNG", "original");
  EXPECT_EQ(compress("shot.DNG", true), "Adobe DNG Converter not found.\n");
  EXPECT_EQ(converter_path_, "");
  EXPECT_EQ(read_text_file("shot.DNG"), "original");
  EXPECT_EQ(calls().size(), 3u * 2u);  // three Windows directories asked, no converter run

  // winepath missing or printing nothing: the Windows directories are passed over.
  ::unsetenv("FAKE_WINE_ROOT");
  EXPECT_EQ(compress("shot.DNG", true), "Adobe DNG Converter not found.\n");
  fs::remove(bin_ + "/winepath");
  EXPECT_EQ(compress("shot.DNG", true), "Adobe DNG Converter not found.\n");

  install_converter("Adobe DNG Converter");
  EXPECT_EQ(compress("shot.DNG", true).rfind("Found ./Adobe DNG Converter\n", 0), 0u);
  EXPECT_EQ(read_text_file("shot.DNG"), "converted\noriginal");
}

TEST_F(PostProcessTest, CandidateMustBeAnExecutableFile) {
  write_file("Adobe DNG Converter", "#!/bin/sh\n");  // not executable
  fs::create_directory("Adobe DNG Converter.exe");   // a directory
  install_winepath();
  write_file("shot.DNG", "original");
  EXPECT_EQ(compress("shot.DNG", false), "Adobe DNG Converter not found.\n");
  EXPECT_EQ(read_text_file("shot.DNG"), "original");
}

// The conversion happens between pending files: a file under the name an in-place
// conversion would borrow ("shot.DNG.DNG") is never touched.
TEST_F(PostProcessTest, ConversionTouchesNoOtherName) {
  install_converter("Adobe DNG Converter");
  write_file("shot.DNG", "original");
  write_file("shot.DNG.DNG", "someone else's file");
  compress("shot.DNG", false);
  EXPECT_EQ(read_text_file("shot.DNG"), "converted\noriginal");
  EXPECT_EQ(read_text_file("shot.DNG.DNG"), "someone else's file");
}

// --- metadata copy with the real exiftool ---

// Tags of a file by name, read in one exiftool run ("Name : value" lines of -s).
std::map<std::string, std::string> exif_tags(const std::string& file) {
  std::string out;
  test::run_capture(
      {"exiftool", "-s", "-Artist", "-Make", "-Model", "-UniqueCameraModel", "-XMP:Subject", file}, &out);
  std::map<std::string, std::string> tags;
  for (const std::string& line : test::split_lines(out)) {
    const std::size_t colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    tags[name] = line.substr(colon + 3);
  }
  return tags;
}

// An input DNG as a camera would leave it: our own container, then Make, Model and an
// Artist written by exiftool.
void make_input(const std::string& name, const std::string& artist) {
  TestFrame f(400, 270, 12, 6);
  ASSERT_EQ(save_raw_dng(test::console(), f.raw, name, ProtectedFiles{}), 1);
  ASSERT_EQ(test::run_capture({"exiftool", "-overwrite_original", "-Make=Canon",
                               "-Model=Canon EOS 5D Mark III", "-Artist=" + artist, name},
                              nullptr),
            0);
}

std::string copy(const std::string& input, const std::string& output) {
  ::testing::internal::CaptureStdout();
  ExifToolPool exiftool;
  copy_metadata(test::console(), exiftool, input, output);
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST_F(PostProcessTest, MetadataReachesTheOutputWhateverTheNames) {
  const struct {
    std::string input, output;
  } cases[] = {
      {"plain.CR2", "plain.DNG"},
      {"src%f.dng", "target.DNG"},  // as a pattern this would read srctarget.dng
      {"@", "at.DNG"},              // as a pattern this would read the target itself
      {WEIRD + ".CR2", WEIRD},
      {work_.file("abs path %e.CR2"), work_.file("abs path %e.DNG")},
  };
  make_input("srctarget.dng", "Decoy");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    make_input(c.input, "Ada Q. Tester");
    TestFrame f(400, 270, 12, 6);
    ASSERT_EQ(save_raw_dng(test::console(), f.raw, c.output, ProtectedFiles{}), 1);
    const std::string out = copy(c.input, c.output);
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    const std::map<std::string, std::string> expected = {{"Artist", "Ada Q. Tester"},
                                                         {"Make", "Canon"},
                                                         {"Model", "Canon EOS 5D Mark III"},
                                                         {"UniqueCameraModel", "Canon EOS 5D Mark III"},
                                                         {"Subject", "Bisensa"}};
    EXPECT_EQ(exif_tags(c.output), expected);
    EXPECT_EQ(exif_tags(c.input).count("Subject"), 0u);  // the input is only read
  }
}

// Without a private directory for the alias a plain name still works; a name exiftool
// would read as a pattern is not risked.
TEST_F(PostProcessTest, MetadataCopyWithoutAPrivateDirectory) {
  const struct {
    std::string input;
    bool copied;
  } cases[] = {{"plain 'q' $x.CR2", true}, {"src%f.dng", false}, {"@", false}};
  make_input("srctarget.dng", "Decoy");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    make_input(c.input, "Ada");
    TestFrame f(400, 270, 12, 6);
    ASSERT_EQ(save_raw_dng(test::console(), f.raw, "target.DNG", ProtectedFiles{}), 1);
    ::testing::internal::CaptureStdout();
    ::setenv("TMPDIR", work_.file("no such directory").c_str(), 1);
    ExifToolPool exiftool;
    copy_metadata(test::console(), exiftool, c.input, "target.DNG");
    ::unsetenv("TMPDIR");
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("**WARNING** exiftool couldn't update DNG tag data\n") == std::string::npos, c.copied)
        << out;
    const std::map<std::string, std::string> tags = exif_tags("target.DNG");
    EXPECT_EQ(tags.count("Artist") ? tags.at("Artist") : "", c.copied ? "Ada" : "");
  }
}

TEST_F(PostProcessTest, FailedMetadataCopyWarnsAndGoesOn) {
  make_input("good.CR2", "Ada");
  write_file("text.CR2", "not an image\n");
  TestFrame f(400, 270, 12, 6);
  ASSERT_EQ(save_raw_dng(test::console(), f.raw, "out.DNG", ProtectedFiles{}), 1);
  const struct {
    const char* input;
    const char* output;
  } cases[] = {
      {"missing.CR2", "out.DNG"},   // no source
      {"text.CR2", "out.DNG"},      // a source exiftool reads no tags from (status 0)
      {"good.CR2", "missing.DNG"},  // no output to update
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + std::string(" -> ") + c.output);
    const std::vector<std::string> out = test::split_lines(copy(c.input, c.output));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "**WARNING** exiftool couldn't update DNG tag data");
  }
  // An exiftool that could not open the source still ends with status 0 (as the real
  // one does for a source it may not read, which the privileged user cannot show).
  fs::copy_file(FAKES + "/exiftool", bin_ + "/exiftool");
  ::setenv("FAKE_EXIFTOOL_COPY", "unopened", 1);
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> out = test::split_lines(copy("good.CR2", "out.DNG"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: Error opening file - good.CR2\n");
  EXPECT_EQ(out, (std::vector<std::string>{"    1 image files updated",
                                           "**WARNING** exiftool couldn't update DNG tag data"}));
  ::unsetenv("FAKE_EXIFTOOL_COPY");
  fs::remove(bin_ + "/exiftool");

  // exiftool that cannot be started.
  set_path(bin_);
  EXPECT_EQ(copy("good.CR2", "out.DNG"), "**WARNING** exiftool couldn't update DNG tag data\n");
}

}  // namespace
}  // namespace lumaweld
