// --out-dir with the real dcraw and exiftool: converting straight from a card that takes
// no file, several inputs of one name from different folders, the debug files, a folder
// that cannot take the outputs refused before any work, and one moved away mid-run. After every case the
// inputs are byte for byte as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dir_files.h"
#include "read_only_folder.h"
#include "run_program.h"
#include "synth.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using test::read_file;
using test::RunResult;

std::set<std::string> entries(const std::string& dir) { return test::directory_entries(dir); }
std::string join(const std::set<std::string>& s) { return test::join_names(s); }

std::string frame_bytes(int seed) {
  synth::Params p = synth::preset_small();
  p.seed = static_cast<std::uint64_t>(seed);
  const std::vector<std::uint8_t> bytes = synth::encode_dng(synth::generate(p));
  return std::string(bytes.begin(), bytes.end());
}

class OutDir : public ::testing::Test {
 protected:
  void SetUp() override {
    options.cwd = dir.path();
    ::mkdir(dir.file(".tmp").c_str(), 0700);
    options.env.emplace_back("TMPDIR", dir.file(".tmp"));
    ::mkdir(dir.file("out").c_str(), 0755);
  }
  void TearDown() override {
    for (const auto& [name, bytes] : inputs)
      EXPECT_EQ(read_file(dir.file(name)), bytes) << name << " changed";
    EXPECT_TRUE(entries(dir.file(".tmp")).empty()) << "left in TMPDIR: " << join(entries(dir.file(".tmp")));
  }

  // `name` (with its folders, made here) holding a generated frame.
  void make_input(const std::string& name, int seed = 1) {
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) ::mkdir(dir.file(name.substr(0, slash)).c_str(), 0755);
    inputs[name] = frame_bytes(seed);
    std::ofstream(dir.file(name), std::ios::binary) << inputs[name];
  }
  RunResult run(std::vector<std::string> args, const test::RunOptions& o) const {
    args.insert(args.begin(), "--mean23");  // quicker, and where files go is the same
    return test::run_lumaweld(args, o);
  }
  RunResult run(const std::vector<std::string>& args) const { return run(args, options); }

  // An output: dcraw reads it at the frame's size, and its metadata came from the input.
  void expect_output(const std::string& path) const {
    const RunResult pgm = test::run_command({"dcraw", "-4", "-E", "-c", "-t", "0", path});
    int w = 0, h = 0;
    std::vector<unsigned short> samples;
    EXPECT_TRUE(test::parse_pgm16(pgm.out, w, h, samples)) << path;
    EXPECT_EQ(w, 320) << path;
    EXPECT_EQ(h, 220) << path;
    const RunResult tags = test::run_command({"exiftool", "-s3", "-XMP:Subject", "-UniqueCameraModel", path});
    EXPECT_EQ(tags.out, "Bisensa\nCanon EOS 5D Mark III\n") << path;
  }

  test::TempDir dir;
  test::RunOptions options;
  std::map<std::string, std::string> inputs;  // name -> bytes at the start
};

// Straight from a card that takes no file, run inside it as one would after cd-ing there:
// the output, and the debug files and plot script, all land in the output folder; the
// card is as it was. The output is the very file a conversion beside the input writes.
TEST_F(OutDir, FromAReadOnlyCardIntoAWritableFolder) {
  inputs["card/shot.CR2"] = frame_bytes(1);
  test::ReadOnlyFolder card(dir.file("card"), {{"shot.CR2", inputs["card/shot.CR2"]}});
  if (!card.failure().empty()) GTEST_SKIP() << card.failure();
  // A stand-in octave saying where it ran and on what.
  const std::string bin = dir.file(".tmp/bin");
  ::mkdir(bin.c_str(), 0755);
  std::ofstream(bin + "/octave") << "#!/bin/sh\necho \"$(pwd) $*\" >> '" << dir.file("octave.log") << "'\n";
  ::chmod((bin + "/octave").c_str(), 0755);
  test::RunOptions o = options;
  o.cwd = dir.file("card");
  o.path_prefix = bin;

  const RunResult r = run({"--debug-black", "--debug-blend", "--fullres-curve", "--iso-curve", "--mix-curve",
                           "--out-dir=../out", "shot.CR2"},
                          o);
  const std::set<std::string> card_after = entries(dir.file("card"));
  card.release();
  std::remove((bin + "/octave").c_str());
  ::rmdir(bin.c_str());

  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\n--out-dir=../out: write the outputs (and debug files) into the folder DIR"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nOutput file     : ../out/shot.DNG\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("**WARNING**"), std::string::npos) << r.out;
  EXPECT_EQ(card_after, std::set<std::string>{"shot.CR2"});
  const std::set<std::string> debug_files = {
      "untouched.dng", "black.dng",   "subtracted.dng", "normal.dng",         "bright.dng",
      "dark.dng",      "halfres.dng", "fullres.dng",    "fullres_smooth.dng", "halfres_smooth.dng"};
  std::set<std::string> expected = debug_files;
  expected.insert({"shot.DNG", "fullres-curve.m", "iso-curve.m", "mix-curve.m"});
  EXPECT_EQ(entries(dir.file("out")), expected) << join(entries(dir.file("out")));
  expect_output(dir.file("out/shot.DNG"));
  // octave ran in the output folder, where the picture each script prints goes.
  const std::string out = dir.file("out");
  EXPECT_EQ(read_file(dir.file("octave.log")), out + " --persist fullres-curve.m\n" + out +
                                                   " --persist iso-curve.m\n" + out +
                                                   " --persist mix-curve.m\n");

  // Beside the input, in a folder that takes files, the same options write the same bytes.
  ::mkdir(dir.file("beside").c_str(), 0755);
  std::ofstream(dir.file("beside/shot.CR2"), std::ios::binary) << inputs["card/shot.CR2"];
  test::RunOptions b = options;
  b.cwd = dir.file("beside");
  const RunResult rb = run({"--debug-black", "--debug-blend", "shot.CR2"}, b);
  EXPECT_EQ(rb.exit_status, 0) << rb.err;
  EXPECT_EQ(read_file(dir.file("beside/shot.DNG")), read_file(dir.file("out/shot.DNG")));
  for (const std::string& name : debug_files) {
    EXPECT_EQ(read_file(dir.file("beside/" + name)), read_file(dir.file("out/" + name))) << name;
  }
}

// Inputs of one base name from different folders get outputs of their own in the folder,
// in command-line order; a foreign file there is kept. A second run replaces this
// program's own outputs and leaves the same files.
TEST_F(OutDir, SameNamedInputsFromDifferentFolders) {
  make_input("a/shot.CR2", 1);
  make_input("b/shot.CR2", 2);
  make_input("c/shot.DNG", 3);  // a DNG input of that name too
  make_input("d/other.CR2", 4);
  const std::string foreign = "II*\0 another converter's output";
  std::ofstream(dir.file("out/other.DNG"), std::ios::binary) << foreign;

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first run" : "second run");
    const RunResult r = run({"--out-dir=out", "a/shot.CR2", "b/shot.CR2", "c/shot.DNG", "d/other.CR2"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\nInput file      : a/shot.CR2\n"), std::string::npos) << r.out;
    const std::string outputs[] = {"out/shot.DNG", "out/shot.lumaweld.DNG", "out/shot.lumaweld.2.DNG",
                                   "out/other.lumaweld.DNG"};
    std::size_t at = 0;
    for (const std::string& name : outputs) {
      at = r.out.find("\nOutput file     : " + name + "\n", at);
      EXPECT_NE(at, std::string::npos) << name << "\n" << r.out;
      expect_output(dir.file(name));
    }
    EXPECT_NE(r.out.find("\nSummary         : 4 converted, 0 skipped, 0 failed\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(entries(dir.file("out")),
              (std::set<std::string>{"shot.DNG", "shot.lumaweld.DNG", "shot.lumaweld.2.DNG", "other.DNG",
                                     "other.lumaweld.DNG"}));
    EXPECT_EQ(read_file(dir.file("out/other.DNG")), foreign);
    // Each output is its own input's: three different frames.
    EXPECT_NE(read_file(dir.file("out/shot.DNG")), read_file(dir.file("out/shot.lumaweld.DNG")));
    EXPECT_NE(read_file(dir.file("out/shot.lumaweld.DNG")), read_file(dir.file("out/shot.lumaweld.2.DNG")));
    for (const char* folder : {"a", "b", "c", "d"})
      EXPECT_EQ(entries(dir.file(folder)).size(), 1u) << folder << ": " << join(entries(dir.file(folder)));
  }
}

// A folder that cannot take the outputs, or --out-dir without its folder, ends the run
// before the first file: status 1, one line saying why, nothing converted anywhere.
TEST_F(OutDir, UnusableFolderEndsTheRunBeforeAnyWork) {
  make_input("shot.CR2");
  std::ofstream(dir.file("plain")) << "a file";
  inputs["plain"] = "a file";
  test::ReadOnlyFolder ro(dir.file("ro"), {});
  const bool have_ro = ro.failure().empty();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"--out-dir=missing"}, "Error: --out-dir=missing: No such file or directory (nothing converted)\n"},
      {{"--out-dir=plain"}, "Error: --out-dir=plain: Not a directory (nothing converted)\n"},
      {{"--out-dir=out/deeper/"},
       "Error: --out-dir=out/deeper/: No such file or directory (nothing converted)\n"},
      {{"--out-dir", "out"}, "Error: --out-dir needs its value in the same argument: --out-dir=DIR\n"},
      {{"--out-dir="}, "Error: --out-dir needs its value in the same argument: --out-dir=DIR\n"},
  };
  if (have_ro)
    cases.push_back(
        {{"--out-dir=ro"}, std::string("Error: --out-dir=ro: ") + ro.reason() + " (nothing converted)\n"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    c.args.push_back("shot.CR2");
    const RunResult r = run(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Input file"), std::string::npos) << r.out;
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{".tmp", "out", "plain", "ro", "shot.CR2"}));
    EXPECT_TRUE(entries(dir.file("out")).empty());
  }
  if (!have_ro) GTEST_SKIP() << "the read-only case: " << ro.failure();
  EXPECT_TRUE(entries(dir.file("ro")).empty());
}

// A folder whose name leaves no room for an output name below 1000 characters: the file is
// skipped with a message, as one whose own name is that long.
TEST_F(OutDir, OutputNameTooLongInTheFolderSkipsTheFile) {
  make_input("shot.CR2");
  std::string deep;
  for (int i = 0; i < 500; ++i) deep += "./";
  deep += "out";
  const RunResult r = run({"--out-dir=" + deep, "shot.CR2"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\nInput file      : shot.CR2\nOutput name in " + deep +
                       " too long (at most 999 characters): skipped\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(entries(dir.file("out")).empty());
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{".tmp", "out", "shot.CR2"}));
}

// The stopping debug option: its images, and the pictures dcraw makes of them, land in
// the output folder too.
// The output folder moved away (mv out moved) while a file of the run is pending there:
// the run goes on, says of each file that its output was not written, and leaves nothing
// behind in the moved folder. exiftool's copy is held until its time limit, so the pending
// file is certainly there when the folder moves.
TEST_F(OutDir, FolderMovedMidRunKeepsNothing) {
  make_input("a.CR2");
  make_input("b.CR2", 2);
  const std::string bin = dir.file(".tmp/bin");
  ::mkdir(bin.c_str(), 0755);
  std::filesystem::copy_file(std::string(LUMAWELD_FAKES_DIR) + "/exiftool", bin + "/exiftool");
  const std::string path = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  const std::vector<std::string> args = {LUMAWELD_BINARY, "--mean23", "--out-dir=out", "a.CR2", "b.CR2"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) _exit(127);
    const int out = ::open(dir.file(".tmp/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(dir.file(".tmp/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setenv("TMPDIR", dir.file(".tmp").c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("FAKE_EXIFTOOL_COPY", "hang", 1);
    ::setenv("LUMAWELD_TIMEOUT", "2", 1);
    ::execv(LUMAWELD_BINARY, argv.data());
    _exit(127);
  }
  bool pending = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pending && std::chrono::steady_clock::now() < give_up) {
    for (const std::string& e : entries(dir.file("out"))) pending = pending || e.rfind(".lumaweld-", 0) == 0;
    if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(pending);
  ASSERT_EQ(std::rename(dir.file("out").c_str(), dir.file("moved").c_str()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string out = read_file(dir.file(".tmp/out.txt")), err = read_file(dir.file(".tmp/err.txt"));
  std::remove(dir.file(".tmp/out.txt").c_str());
  std::remove(dir.file(".tmp/err.txt").c_str());
  std::remove((bin + "/exiftool").c_str());
  ::rmdir(bin.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_NE(err.find("Error: out/a.DNG: No such file or directory (output not written)\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Error: out/b.DNG: No such file or directory (output not written)\n"), std::string::npos)
      << err;
  EXPECT_NE(out.find("\nSummary         : 0 converted, 0 skipped, 2 failed\n"), std::string::npos) << out;
  EXPECT_TRUE(entries(dir.file("moved")).empty()) << join(entries(dir.file("moved")));
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{".tmp", "a.CR2", "b.CR2", "moved"}));
}

TEST_F(OutDir, EdgeDebugFilesAndTheirPicturesLandInTheFolder) {
  make_input("shot.CR2");
  const RunResult r = test::run_lumaweld({"--debug-edge", "--out-dir=out", "shot.CR2"}, options);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(r.out.find("\ndebug exit\n"), std::string::npos) << r.out;
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{".tmp", "out", "shot.CR2"}));
  const std::set<std::string> out = entries(dir.file("out"));
  for (const char* name : {"edges.dng", "edge-map.dng"}) EXPECT_EQ(out.count(name), 1u) << join(out);
  EXPECT_EQ(out.size(), 4u) << join(out);  // and one picture of each
}

}  // namespace
}  // namespace lumaweld
