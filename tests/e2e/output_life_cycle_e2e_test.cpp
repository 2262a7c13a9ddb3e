// The output's life cycle with the real dcraw and exiftool: whose file is at the output
// name, what may stand there, outside programs that hang, inputs that cannot be read,
// and leftovers of runs that were killed. After every case the inputs are byte for byte
// as they were and the folder holds nothing but what the case expects.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

using test::RunResult;

using test::read_file;

std::set<std::string> entries(const std::string& dir) { return test::directory_entries(dir); }
std::string join(const std::set<std::string>& s) { return test::join_names(s); }

std::string host_tag() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string t = name;
  for (char& c : t)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
  return t;
}

// Whether the process exists and is not a zombie waiting for whoever adopted it.
bool running(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z'))
      return false;
    ::usleep(20000);
  }
  return true;
}

using test::has_sanitizer_report;

// One folder with generated inputs; run() keeps the inputs' bytes and checks them after.
class LifeCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    options.cwd = dir.path();
    ::mkdir(tmp().c_str(), 0700);
    options.env.emplace_back("TMPDIR", tmp());
  }
  void TearDown() override {
    for (const auto& [name, bytes] : inputs)
      EXPECT_EQ(read_file(dir.file(name)), bytes) << name << " changed";
    EXPECT_TRUE(entries(tmp()).empty()) << "left in TMPDIR: " << join(entries(tmp()));
  }
  std::string tmp() const { return dir.file(".tmp"); }

  void make_input(const std::string& name, int seed = 1) {
    synth::Params p = synth::preset_small();
    p.seed = static_cast<std::uint64_t>(seed);
    synth::write_dng(synth::generate(p), dir.file(name));
    inputs[name] = read_file(dir.file(name));
  }
  void make_file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir.file(name), std::ios::binary) << bytes;
    inputs[name] = bytes;
  }
  RunResult run(std::vector<std::string> args, test::RunOptions o) const {
    args.insert(args.begin(), "--mean23");  // quicker, and the life cycle is the same
    return test::run_lumaweld(args, o);
  }
  RunResult run(const std::vector<std::string>& args) const { return run(args, options); }

  // The folder's entries besides the inputs and the TMPDIR of the test.
  std::set<std::string> written() const {
    std::set<std::string> names = entries(dir.path());
    names.erase(".tmp");
    for (const auto& [name, bytes] : inputs) names.erase(name);
    return names;
  }
  // An output: dcraw reads it at the frame's size, and its metadata came from the input.
  void expect_output(const std::string& name, bool with_metadata = true) const {
    const RunResult pgm = test::run_command({"dcraw", "-4", "-E", "-c", "-t", "0", dir.file(name)});
    int w = 0, h = 0;
    std::vector<unsigned short> samples;
    EXPECT_TRUE(test::parse_pgm16(pgm.out, w, h, samples)) << name;
    EXPECT_EQ(w, 320) << name;
    EXPECT_EQ(h, 220) << name;
    const RunResult tags =
        test::run_command({"exiftool", "-s3", "-XMP:Subject", "-UniqueCameraModel", dir.file(name)});
    EXPECT_EQ(tags.out, with_metadata ? "Bisensa\nCanon EOS 5D Mark III\n" : "Canikon\n") << name;
  }

  test::TempDir dir;
  test::RunOptions options;
  std::map<std::string, std::string> inputs;  // name -> bytes at the start
};

// A DNG of another converter at the output name is kept; the output takes the next free
// derived name and says so. Two inputs whose outputs would share a name get two.
TEST_F(LifeCycle, ForeignFilesAreKeptAndNoTwoInputsShareAnOutput) {
  make_input("IMG_0001.CR2");
  make_input("IMG_0001.DNG", 2);  // "another converter's" DNG of the same shot: an input here
  make_input("a.CR2", 3);
  make_input("a.DNG", 4);
  make_file("shot.DNG", "II*\0 written by someone else");
  make_input("shot.CR2", 5);
  inputs.erase("IMG_0001.DNG");  // kept, and checked below as a foreign file
  const std::string foreign = read_file(dir.file("IMG_0001.DNG"));

  RunResult r = run({"IMG_0001.CR2"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\nOutput file     : IMG_0001.lumaweld.DNG\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir.file("IMG_0001.DNG")), foreign);
  expect_output("IMG_0001.lumaweld.DNG");

  r = run({"a.CR2", "a.DNG", "shot.CR2"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\nOutput file     : a.lumaweld.DNG\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nOutput file     : a.lumaweld.2.DNG\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nOutput file     : shot.lumaweld.DNG\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nSummary         : 3 converted, 0 skipped, 0 failed\n"), std::string::npos) << r.out;
  expect_output("a.lumaweld.DNG");
  expect_output("a.lumaweld.2.DNG");
  EXPECT_NE(read_file(dir.file("a.lumaweld.DNG")), read_file(dir.file("a.lumaweld.2.DNG")));
  EXPECT_EQ(written(), (std::set<std::string>{"IMG_0001.DNG", "IMG_0001.lumaweld.DNG", "a.lumaweld.DNG",
                                              "a.lumaweld.2.DNG", "shot.lumaweld.DNG"}));
}

// Running again replaces the earlier output, recognised as ours with and without its
// metadata (a copy that failed), and leaves one output.
TEST_F(LifeCycle, RerunLeavesOneOutput) {
  make_input("shot.CR2");
  for (int i = 0; i < 2; ++i) {
    const RunResult r = run({"shot.CR2"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\nOutput file     : shot.DNG\n"), std::string::npos) << r.out;
    EXPECT_EQ(written(), std::set<std::string>{"shot.DNG"});
  }
  expect_output("shot.DNG");
  // Without exiftool the new output would lack the metadata: the earlier one stays.
  test::RunOptions no_exiftool = options;
  const std::string bin = dir.file(".tmp/bin");
  ::mkdir(bin.c_str(), 0755);
  ASSERT_EQ(::symlink("/usr/bin/dcraw", (bin + "/dcraw").c_str()), 0);
  no_exiftool.path = bin;
  const std::string earlier = read_file(dir.file("shot.DNG"));
  RunResult r = run({"shot.CR2"}, no_exiftool);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(r.out.find("**WARNING** exiftool couldn't update DNG tag data\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Error: shot.DNG: metadata copy failed; earlier output kept (new output not written)\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(read_file(dir.file("shot.DNG")) == earlier);
  EXPECT_EQ(written(), std::set<std::string>{"shot.DNG"});
  // With nothing at the name the output is kept without metadata, and it is still ours.
  std::remove(dir.file("shot.DNG").c_str());
  r = run({"shot.CR2"}, no_exiftool);
  EXPECT_EQ(r.exit_status, 1) << r.err;  // no metadata: counted as failed, output kept
  EXPECT_NE(r.out.find("**WARNING** exiftool couldn't update DNG tag data\n"), std::string::npos) << r.out;
  expect_output("shot.DNG", false);
  r = run({"shot.CR2"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(written(), std::set<std::string>{"shot.DNG"});
  expect_output("shot.DNG");
  std::remove((bin + "/dcraw").c_str());
  ::rmdir(bin.c_str());
}

// What stands at the output name decides: a symbolic link is replaced (its target is
// never written), a folder is never written into, and neither exiftool nor anything else
// touches a file inside it.
TEST_F(LifeCycle, LinksAreReplacedFoldersBlock) {
  make_input("link.CR2");
  make_input("y.CR2", 2);
  make_file("victim.txt", "precious");
  ASSERT_EQ(::symlink("victim.txt", dir.file("link.DNG").c_str()), 0);
  ::mkdir(dir.file("y.DNG").c_str(), 0755);
  make_input("y.DNG/inner.DNG", 3);

  const RunResult r = run({"link.CR2", "y.CR2"});
  EXPECT_EQ(r.exit_status, 1);
  struct stat st;
  ASSERT_EQ(::lstat(dir.file("link.DNG").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  expect_output("link.DNG");
  EXPECT_NE(r.out.find("\nOutput file     : y.DNG\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Error: y.DNG: Is a directory (output not written)\n"), std::string::npos) << r.err;
  EXPECT_EQ(entries(dir.file("y.DNG")), std::set<std::string>{"inner.DNG"});
  EXPECT_NE(r.out.find("\nSummary         : 1 converted, 0 skipped, 1 failed\n"), std::string::npos) << r.out;
  EXPECT_EQ(written(), (std::set<std::string>{"link.DNG", "y.DNG"}));
}

// A folder that takes no new file: the file fails with the reason, exiftool never runs,
// nothing is left. Shown on a read-only tmpfs as root, on a folder without write
// permission otherwise.
TEST_F(LifeCycle, ReadOnlyFolder) {
  const std::vector<std::uint8_t> frame = synth::encode_dng(synth::generate(synth::preset_small()));
  inputs["ro/shot.CR2"] = std::string(frame.begin(), frame.end());
  test::ReadOnlyFolder ro(dir.file("ro"), {{"shot.CR2", inputs["ro/shot.CR2"]}});
  if (!ro.failure().empty()) GTEST_SKIP() << ro.failure();
  const RunResult r = run({"ro/shot.CR2"});
  const std::set<std::string> left = entries(dir.file("ro"));
  const std::string input_after = read_file(dir.file("ro/shot.CR2"));
  ro.release();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(input_after, inputs["ro/shot.CR2"]);
  EXPECT_NE(r.err.find(std::string("Error: ro/shot.DNG: ") + ro.reason() + " (output not written)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("exiftool"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("image files updated"), std::string::npos) << r.out;
  EXPECT_EQ(left, std::set<std::string>{"shot.CR2"});
}

// exiftool that never returns is ended with its process group at the limit; the output
// is kept without metadata and the file counts as failed.
TEST_F(LifeCycle, HungExiftoolIsEndedAtTheLimit) {
  make_input("shot.CR2");
  const std::string bin = dir.file(".tmp/bin");
  ::mkdir(bin.c_str(), 0755);
  const std::string pid_file = dir.file(".tmp/sleeper");
  // The camera query is answered; the metadata copy hangs in a grandchild.
  std::filesystem::copy_file(std::string(LUMAWELD_FAKES_DIR) + "/exiftool", bin + "/exiftool");
  test::RunOptions o = options;
  o.path_prefix = bin;
  o.env.emplace_back("LUMAWELD_TIMEOUT", "2");
  o.env.emplace_back("FAKE_EXIFTOOL_COPY", "hang");
  o.env.emplace_back("FAKE_EXIFTOOL_SLEEPER", pid_file);
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = run({"shot.CR2"}, o);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 60.0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("**WARNING** exiftool did not finish within 2 seconds (LUMAWELD_TIMEOUT)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("**WARNING** exiftool couldn't update DNG tag data\n"), std::string::npos) << r.out;
  expect_output("shot.DNG", false);
  EXPECT_EQ(written(), std::set<std::string>{"shot.DNG"});
  const long sleeper = std::stol("0" + read_file(pid_file));
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(running(static_cast<pid_t>(sleeper))) << "the hung grandchild still runs";
  std::remove(pid_file.c_str());
  std::remove((bin + "/exiftool").c_str());
  ::rmdir(bin.c_str());

  // A value that is not a number of seconds ends the run before any file.
  test::RunOptions bad = options;
  bad.env.emplace_back("LUMAWELD_TIMEOUT", "soon");
  const RunResult b = run({"shot.CR2"}, bad);
  EXPECT_EQ(b.exit_status, 1);
  EXPECT_EQ(b.err, "Error: LUMAWELD_TIMEOUT must be a whole number of seconds (0: no limit), not \"soon\"\n");
  EXPECT_EQ(b.out.find("Input file"), std::string::npos);
}

// The metadata copy fails (a file system with room for the pixels, not for exiftool's
// copy): an earlier output at the name is kept as it was, the new file is not renamed over
// it, and the file says so; with nothing or someone else's file at the name the output is
// kept without its metadata, as ever. exiftool's unfinished copy never stays behind.
TEST_F(LifeCycle, FailedMetadataCopyNeverReplacesAnEarlierOutput) {
  make_input("kept.CR2");
  make_input("new.CR2", 2);
  make_input("other.CR2", 3);
  make_file("other.DNG", "II*\0 written by someone else");
  RunResult r = run({"kept.CR2"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string earlier = read_file(dir.file("kept.DNG"));

  const std::string bin = dir.file(".tmp/bin");
  ::mkdir(bin.c_str(), 0755);
  std::filesystem::copy_file(std::string(LUMAWELD_FAKES_DIR) + "/exiftool", bin + "/exiftool");
  test::RunOptions o = options;
  o.path_prefix = bin;
  o.env.emplace_back("FAKE_EXIFTOOL_COPY", "nospace");
  r = run({"kept.CR2", "new.CR2", "other.CR2"}, o);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("Error: Error writing image data - kept.DNG\n"
                       "Error: kept.DNG: metadata copy failed; earlier output kept (new output not written)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Error: Error writing image data - new.DNG\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: Error writing image data - other.lumaweld.DNG\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("new.DNG: metadata"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("other.lumaweld.DNG: metadata"), std::string::npos) << r.err;
  std::size_t warnings = 0;
  for (const std::string& line : test::split_lines(r.out))
    warnings += line == "**WARNING** exiftool couldn't update DNG tag data";
  EXPECT_EQ(warnings, 3u) << r.out;
  EXPECT_NE(r.out.find("\nSummary         : 0 converted, 0 skipped, 3 failed\n"), std::string::npos) << r.out;
  EXPECT_TRUE(read_file(dir.file("kept.DNG")) == earlier) << "the earlier output was replaced";
  expect_output("kept.DNG");
  expect_output("new.DNG", false);
  expect_output("other.lumaweld.DNG", false);
  EXPECT_EQ(written(), (std::set<std::string>{"kept.DNG", "new.DNG", "other.lumaweld.DNG"})) << join(written());
  std::remove((bin + "/exiftool").c_str());
  ::rmdir(bin.c_str());
}

// Started with a standard descriptor closed ("lumaweld f >&-"), the run must not give its
// number to a file it opens: the report would go into that file (exiftool's commands, an
// output). Every output comes out whole with its metadata and nothing else stays.
TEST_F(LifeCycle, ClosedStandardDescriptorsReceiveNothing) {
  make_input("a.CR2");
  make_input("b.CR2", 2);
  for (const std::vector<int>& closed : std::vector<std::vector<int>>{{1}, {2}, {1, 2}, {0, 1, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    test::RunOptions o = options;
    o.closed = closed;
    const RunResult r = run({"a.CR2", "b.CR2"}, o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (closed == std::vector<int>{2}) {
      EXPECT_NE(r.out.find("\nSummary         : 2 converted, 0 skipped, 0 failed\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    expect_output("a.DNG");
    expect_output("b.DNG");
    EXPECT_EQ(written(), (std::set<std::string>{"a.DNG", "b.DNG"})) << join(written());
  }
}

// A missing file and a junk file before a good one: each ends with one line naming it,
// the good one is converted, the run says so and ends with status 1. Without dcraw no
// file can be read, and the run ends at once saying what is missing.
TEST_F(LifeCycle, BadFilesDoNotStopTheBatch) {
  make_file("junk.CR2", "this is not a raw file\n");
  make_input("good.CR2");
  RunResult r = run({"nosuch.CR2", "junk.CR2", "good.CR2"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("Error: nosuch.CR2: No such file or directory\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: dcraw output is not a valid PGM file\n\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("File not found"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\nInput file      : nosuch.CR2\n\nInput file      : junk.CR2\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nSummary         : 1 converted, 0 skipped, 2 failed\n"), std::string::npos) << r.out;
  expect_output("good.DNG");
  EXPECT_EQ(written(), std::set<std::string>{"good.DNG"});

  test::RunOptions no_dcraw = options;
  const std::string bin = dir.file(".tmp/bin");
  ::mkdir(bin.c_str(), 0755);
  ASSERT_EQ(::symlink("/usr/bin/exiftool", (bin + "/exiftool").c_str()), 0);
  no_dcraw.path = bin;
  r = run({"good.CR2", "junk.CR2"}, no_dcraw);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: dcraw not found in PATH (Debian package dcraw)\n");
  EXPECT_EQ(r.out.find("junk.CR2"), std::string::npos);
  std::remove((bin + "/exiftool").c_str());
  ::rmdir(bin.c_str());
}

// Leftovers of a run killed outright are removed by the next run in the folder when they
// are certainly stale (this machine, a process that is gone); a live process's files and
// another machine's are kept. Private folders under TMPDIR the same way.
TEST_F(LifeCycle, StaleLeftoversAreRemovedOnlyWhenCertainlyStale) {
  make_input("shot.CR2");
  // A pid that is certainly gone: a child that has been reaped.
  pid_t gone = ::fork();
  if (gone == 0) _exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string host = host_tag();
  const std::string dead = host + "-" + std::to_string(gone) + "-0";
  const std::string live = host + "-" + std::to_string(::getpid()) + "-0";
  const std::string stale[] = {".lumaweld-" + dead + ".DNG", ".lumaweld-" + dead + ".DNG_exiftool_tmp",
                               ".lumaweld-" + dead + ".c.DNG"};
  const std::string kept[] = {".lumaweld-" + live + ".DNG",                               // a live run's
                              ".lumaweld-other_host-" + std::to_string(gone) + "-0.DNG",  // another machine's
                              ".lumaweld-" + dead + ".DNG.bak",                           // not our naming
                              ".lumaweld-" + host + "-" + std::to_string(gone) + ".DNG"};
  for (const auto& n : stale) std::ofstream(dir.file(n)) << "left";
  for (const auto& n : kept) std::ofstream(dir.file(n)) << "left";
  const std::string stale_folder = tmp() + "/lumaweld-" + dead + ".meta";
  const std::string live_folder = tmp() + "/lumaweld-" + live + ".meta";
  ::mkdir(stale_folder.c_str(), 0700);
  ::symlink("/nonexistent", (stale_folder + "/source.CR2").c_str());
  ::mkdir(live_folder.c_str(), 0700);

  const RunResult r = run({"shot.CR2"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::set<std::string> expected = {"shot.DNG"};
  for (const auto& n : kept) expected.insert(n);
  EXPECT_EQ(written(), expected) << join(written());
  EXPECT_EQ(entries(tmp()), std::set<std::string>{"lumaweld-" + live + ".meta"});
  for (const auto& n : kept) std::remove(dir.file(n).c_str());
  ::rmdir(live_folder.c_str());
}

// The noise-free frame at black level 0 once read past the inverse EV table in the
// edge-directed interpolation; under the sanitizers any such read is a report.
TEST_F(LifeCycle, BlackLevelZeroFrameThroughTheEdgeDirectedInterpolation) {
  synth::Params p = synth::preset_small();
  p.black_level = 0;
  p.white_level = 16383;
  p.noise = false;
  synth::write_dng(synth::generate(p), dir.file("black0.CR2"));
  inputs["black0.CR2"] = read_file(dir.file("black0.CR2"));
  const RunResult r = test::run_lumaweld({"black0.CR2"}, options);  // the default interpolation
  EXPECT_FALSE(has_sanitizer_report(r.err)) << r.err;
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_status, 0) << r.err;
}

}  // namespace
}  // namespace lumaweld
