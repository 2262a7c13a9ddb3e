// The whole program on generated frames: the output DNG finished by the real exiftool and
// by the fake converter found through the fake winepath.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dng_fixture.h"
#include "golden.h"
#include "program_run.h"
#include "run_program.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::TempDir;

long count_lines(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

class PostProcessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    fs::create_directory(work_.file("bin"));
    fs::copy_file(std::string(LUMAWELD_FAKES_DIR) + "/winepath", work_.file("bin/winepath"));
    const std::string converter = work_.file("wine/drive_c/Program Files/Adobe/Adobe DNG Converter.exe");
    fs::create_directories(fs::path(converter).parent_path());
    fs::copy_file(std::string(LUMAWELD_FAKES_DIR) + "/Adobe DNG Converter", converter);
    converter_ = converter;
    ::setenv("PATH", (work_.file("bin") + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_LOG", work_.file("calls.log").c_str(), 1);
    ::setenv("FAKE_WINE_ROOT", work_.file("wine").c_str(), 1);
    fs::current_path(work_.path());
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_LOG");
    ::unsetenv("FAKE_WINE_ROOT");
  }

  static void synth(const std::string& name, int seed, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {LUMAWELD_SYNTH_BINARY, "--seed", std::to_string(seed), "--out", name};
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_EQ(test::run_capture(argv, nullptr), 0);
  }
  int lumaweld(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {LUMAWELD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_capture(argv, out);
  }
  std::vector<std::string> calls() const {
    return test::split_lines(read_text_file(work_.file("calls.log")));
  }

  TempDir work_;
  fs::path old_cwd_;
  std::string old_path_, converter_;
};

TEST_F(PostProcessRun, OutputCarriesTheInputMetadata) {
  const std::string input = "shot 'q' $HOME %f.CR2";
  synth(input, 3);
  ASSERT_EQ(test::run_capture({"exiftool", "-overwrite_original", "-Artist=Ada Q. Tester", input}, nullptr),
            0);
  std::string out;
  ASSERT_EQ(lumaweld({input}, &out), 0);
  const std::vector<std::string> lines = test::split_lines(out);
  ASSERT_EQ(count_lines(lines, "Output file     : shot 'q' $HOME %f.DNG"), 1) << out;
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;

  std::string tags, model;
  test::run_capture({"exiftool", "-s3", "-Model", input}, &model);
  test::run_capture({"exiftool", "-s3", "-Make", "-Model", "-Artist", "-UniqueCameraModel", "-XMP:Subject",
                     "shot 'q' $HOME %f.DNG"},
                    &tags);
  ASSERT_FALSE(model.empty());
  EXPECT_EQ(tags, "Canon\n" + model + "Ada Q. Tester\n" + model + "Bisensa\n");
  EXPECT_FALSE(fs::exists(work_.file("calls.log")));  // no compression asked, nothing searched
}

// ".lumaweld-HOST-PID-N" + suffix: a pending file of the run.
bool is_pending_name(const std::string& name, const std::string& suffix) {
  return name.rfind(".lumaweld-", 0) == 0 && name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         name.find(".c.DNG") == (suffix == ".c.DNG" ? name.size() - suffix.size() : std::string::npos);
}

// Two files with --compress: one search (through winepath), "Found" for each, the names
// reaching the converter as they are.
TEST_F(PostProcessRun, CompressTwoFilesSearchesOnce) {
  const std::string second = "b \"d\" $x.CR2";
  synth("a.CR2", 1);
  synth(second, 2);
  std::string out;
  ASSERT_EQ(lumaweld({"--compress", "a.CR2", second}, &out), 0);
  const std::vector<std::string> lines = test::split_lines(out);
  EXPECT_EQ(count_lines(lines, "Found " + converter_), 2) << out;
  EXPECT_EQ(count_lines(lines, "Compressing a.DNG..."), 1) << out;
  EXPECT_EQ(count_lines(lines, "Compressing b \"d\" $x.DNG..."), 1) << out;

  // The converter works on pending files beside the outputs, never on the outputs' names.
  std::vector<std::string> log = calls();
  std::vector<std::vector<std::string>> conversions;
  for (auto it = std::find(log.begin(), log.end(), "converter"); it != log.end();
       it = std::find(it + 1, log.end(), "converter"))
    conversions.emplace_back(it, std::min(it + 5, log.end()));
  ASSERT_EQ(conversions.size(), 2u) << out;
  for (const auto& c : conversions) {
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[1], "-dng1.4");
    EXPECT_EQ(c[2], "-o");
    EXPECT_TRUE(is_pending_name(c[3], ".c.DNG")) << c[3];
    EXPECT_TRUE(is_pending_name(c[4], ".DNG")) << c[4];
    EXPECT_EQ(count_lines(lines, "\"" + converter_ + "\" -dng1.4 -o \"" + c[3] + "\" \"" + c[4] + "\""), 1)
        << out;
  }
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{"winepath", ".\\Adobe DNG Converter.exe", "winepath",
                                      "C:\\Program Files\\Adobe\\Adobe DNG Converter.exe"}));
  for (const char* name : {"a.DNG", "b \"d\" $x.DNG"}) {
    EXPECT_EQ(read_text_file(name).rfind("converted\nII*", 0), 0u) << name;
    EXPECT_FALSE(fs::exists(std::string(name) + ".DNG")) << name;
  }
  for (const auto& e : fs::directory_iterator(work_.path()))
    EXPECT_NE(e.path().filename().string().rfind(".lumaweld-", 0), 0u) << e.path();
}

TEST_F(PostProcessRun, CompressLossyPassesTheFlag) {
  synth("a.CR2", 1);
  std::string out;
  ASSERT_EQ(lumaweld({"--compress-lossy", "a.CR2"}, &out), 0);
  const std::vector<std::string> log = calls();
  const std::vector<std::string> converter_args(std::find(log.begin(), log.end(), "converter"), log.end());
  ASSERT_EQ(converter_args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(converter_args.begin(), converter_args.begin() + 4),
            (std::vector<std::string>{"converter", "-dng1.4", "-lossy", "-o"}));
  EXPECT_TRUE(is_pending_name(converter_args[4], ".c.DNG")) << converter_args[4];
  EXPECT_TRUE(is_pending_name(converter_args[5], ".DNG")) << converter_args[5];
}

// The report of a run with its input and output names and the active options taken out.
std::string report_without(const std::string& out, const std::string& stem) {
  std::string kept;
  for (const std::string& line : test::split_lines(out)) {
    if (line.rfind("--", 0) == 0 || line.rfind("Amaze took", 0) == 0) continue;
    std::string l = line;
    for (std::size_t at = l.find(stem); at != std::string::npos; at = l.find(stem))
      l.replace(at, stem.size(), "#");
    kept += l + "\n";
  }
  return kept;
}

std::string tag_values(const std::string& file) {
  std::string out;
  test::run_capture({"exiftool", "-s", "-G1", "-Make", "-Model", "-UniqueCameraModel", "-XMP:Subject", "-ISO",
                     "-AsShotNeutral", "-ColorMatrix1", "-BlackLevel", "-WhiteLevel", "-ActiveArea",
                     "-DefaultCropSize", "-CFAPattern2", file},
                    &out);
  return out;
}

// The same frame converted with and without --compress-ljpeg: the same report, the same
// samples in dcraw and LibRaw, the same metadata after the copy and the same validation;
// a smaller file whose raw image is lossless JPEG; the converter is never searched for.
TEST_F(PostProcessRun, BuiltInCompressionKeepsSamplesReportAndMetadata) {
  // Larger than the preview, so that dcraw takes the raw image.
  synth("plain.CR2", 4, {"--width", "640", "--height", "440"});
  fs::copy_file("plain.CR2", "packed.CR2");
  std::string plain_out, packed_out;
  ASSERT_EQ(lumaweld({"plain.CR2"}, &plain_out), 0);
  ASSERT_EQ(lumaweld({"--compress-ljpeg", "packed.CR2"}, &packed_out), 0);
  EXPECT_TRUE(
      test::has_line(packed_out,
                     "--compress-ljpeg: Lossless DNG compression without Adobe DNG Converter (lossless "
                     "JPEG, in tiles)"))
      << packed_out;
  EXPECT_EQ(report_without(packed_out, "packed"), report_without(plain_out, "plain"));
  EXPECT_EQ(packed_out.find("WARNING"), std::string::npos) << packed_out;
  EXPECT_FALSE(fs::exists(work_.file("calls.log")));

  test::Samples a, b;
  ASSERT_TRUE(test::read_with_dcraw("plain.DNG", a));
  ASSERT_TRUE(test::read_with_dcraw("packed.DNG", b));
  EXPECT_EQ(b.width, 640);
  EXPECT_TRUE(a.v == b.v) << "dcraw";
  ASSERT_TRUE(test::read_with_libraw("plain.DNG", a));
  ASSERT_TRUE(test::read_with_libraw("packed.DNG", b));
  EXPECT_TRUE(a.v == b.v) << "LibRaw";

  EXPECT_EQ(tag_values("packed.DNG"), tag_values("plain.DNG"));
  std::string compression;
  test::run_capture({"exiftool", "-s3", "-n", "-SubIFD:Compression", "-SubIFD:TileWidth", "packed.DNG"},
                    &compression);
  EXPECT_EQ(compression, "7\n256\n");
  std::string plain_check, packed_check;
  test::run_capture({"exiftool", "-validate", "-warning", "-a", "plain.DNG"}, &plain_check);
  test::run_capture({"exiftool", "-validate", "-warning", "-a", "packed.DNG"}, &packed_check);
  EXPECT_EQ(packed_check, plain_check);
  EXPECT_LT(fs::file_size("packed.DNG"), fs::file_size("plain.DNG"));
}

// RawTherapee (when installed: it is too large for every test machine) renders the
// compressed and the uncompressed output alike. On one thread: with more, its renderings
// of one file vary from run to run.
TEST_F(PostProcessRun, RawTherapeeRendersTheCompressedOutputAlike) {
  if (!test::run_command({"rawtherapee-cli", "-v"}).started)
    GTEST_SKIP() << "rawtherapee-cli is not installed";
  synth("plain.CR2", 5, {"--width", "640", "--height", "440"});
  fs::copy_file("plain.CR2", "packed.CR2");
  ASSERT_EQ(lumaweld({"plain.CR2"}, nullptr), 0);
  ASSERT_EQ(lumaweld({"--compress-ljpeg", "packed.CR2"}, nullptr), 0);
  fs::create_directory("rendered");
  // Its settings and cache go to a home of its own.
  test::RunOptions options;
  options.env = {{"OMP_NUM_THREADS", "1"},
                 {"HOME", work_.path()},
                 {"XDG_CONFIG_HOME", work_.file("config")},
                 {"XDG_CACHE_HOME", work_.file("cache")}};
  const test::RunResult r = test::run_command(
      {"rawtherapee-cli", "-Y", "-d", "-t", "-b16", "-o", "rendered/", "-c", "plain.DNG", "packed.DNG"},
      options);
  ASSERT_TRUE(r.exited && r.exit_status == 0) << r.out << r.err;
  const std::vector<std::uint8_t> plain = test::read_file_bytes("rendered/plain.tif");
  const std::vector<std::uint8_t> packed = test::read_file_bytes("rendered/packed.tif");
  EXPECT_GT(plain.size(), 580u * 400u * 6u);  // the crop window at 16 bits per channel
  EXPECT_TRUE(plain == packed);
}

// --compress-ljpeg and --compress set one thing: the later wins. Built in last, the
// converter is not run; the converter last, it receives the uncompressed output.
TEST_F(PostProcessRun, BuiltInCompressionAndTheConverterLaterOneWins) {
  synth("a.CR2", 1);
  std::string out;
  ASSERT_EQ(lumaweld({"--compress", "--compress-ljpeg", "a.CR2"}, &out), 0);
  EXPECT_EQ(out.find("Compressing"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(work_.file("calls.log")));
  std::string compression;
  test::run_capture({"exiftool", "-s3", "-n", "-SubIFD:Compression", "a.DNG"}, &compression);
  EXPECT_EQ(compression, "7\n");

  ASSERT_EQ(lumaweld({"--compress-ljpeg", "--compress", "a.CR2"}, &out), 0);
  EXPECT_TRUE(test::has_line(out, "Compressing a.DNG...")) << out;
  const std::vector<std::string> log = calls();
  EXPECT_NE(std::find(log.begin(), log.end(), "converter"), log.end());
  // The fake converter writes "converted\n" and the file it was given.
  const std::string converted = read_text_file("a.DNG");
  ASSERT_EQ(converted.rfind("converted\n", 0), 0u);
  {
    std::ofstream given("given.dng", std::ios::binary);
    given << converted.substr(10);
  }
  test::run_capture({"exiftool", "-s3", "-n", "-SubIFD:Compression", "given.dng"}, &compression);
  EXPECT_EQ(compression, "1\n");
}

}  // namespace
}  // namespace lumaweld
