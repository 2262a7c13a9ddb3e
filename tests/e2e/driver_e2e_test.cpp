// Whole-program runs of the driver: the real dcraw and exiftool on generated frames, and
// fakes of both for outputs the real ones cannot give.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "dir_files.h"
#include "golden.h"
#include "program_run.h"
#include "run_program.h"
#include "synth.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using test::file_blocks;
using test::RunResult;
using test::without_times;

// The unnamed namespace keeps this helper local to its source file, so the same definition in
// another test file does not clash with it.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A working directory with a bin directory holding the chosen fakes.
class FakeRun {
 public:
  // Each fake is linked under the name of the program it replaces, because that is the name looked
  // up in the path. A program left out of the list is not replaced: the real one may still be
  // found unless the test also narrows options.path. A failed link is reported with EXPECT, since
  // a fatal assertion cannot return from a constructor.
  explicit FakeRun(std::vector<std::string> fakes) {
    mkdir(bin().c_str(), 0755);
    for (const auto& f : fakes) {
      const std::string target = std::string(LUMAWELD_FAKES_DIR) + "/" + f;
      EXPECT_EQ(symlink(target.c_str(), (bin() + "/" + f).c_str()), 0) << f;
    }
    options.cwd = dir.path();
    options.path_prefix = bin();
    // Both logs lie in the run's own directory, so the calls recorded in one FakeRun do not mix
    // with those of another.
    options.env = {{"FAKE_DCRAW_LOG", dir.file("dcraw.log")},
                   {"FAKE_EXIFTOOL_LOG", dir.file("exiftool.log")}};
  }
  std::string bin() const { return dir.file("bin"); }
  // The content is no image at all, so such a file is of use only where a fake answers for dcraw.
  // The real dcraw fails on the same text in the junk.CR2 test below.
  void touch(const std::string& name) const { std::ofstream(dir.file(name)) << "not a raw file"; }
  // The options are read at the time of the call, so changes to the environment, the path or the
  // memory limit must be made before it.
  RunResult run(const std::vector<std::string>& args) const { return test::run_lumaweld(args, options); }
  std::vector<std::vector<std::string>> dcraw_runs() const {
    return test::read_fake_log(dir.file("dcraw.log"));
  }
  std::vector<std::vector<std::string>> exiftool_runs() const {
    return test::read_fake_log(dir.file("exiftool.log"));
  }

  test::TempDir dir;
  test::RunOptions options;
};

const char* const CAMERA_5D3 = "Camera          : Canon EOS 5D Mark III\n";
// The expected text puts this warning directly before CAMERA_5D3, since the run goes on with that
// camera. Both constants are plain character pointers, so one side of a + has to be turned into a
// std::string first.
const char* const EXIFTOOL_WARNING =
    "**WARNING** could not identify the camera (exiftool problem). Assuming it's a 5D Mark III\n";

// Each mode makes the dcraw fake misbehave in one way. Standard output and standard error are
// compared whole, so an extra line fails the case as surely as a missing one. Only the two modes
// that get as far as the interlace check end with status 0; the others end with 1 and an error
// text.
TEST(DcrawOutput, EveryBadOutputEndsAsTheTableSays) {
  struct Case {
    const char* mode;
    const char* sizes;  // the size lines printed, or "" when none
    const char* tail;   // what follows them on standard output
    const char* err;
    int status;
  } cases[] = {
      {"empty", "Full size       : 0 x 0\nActive area     : 0 x 0\n", "",
       "Error: dcraw output is not a valid PGM file\n\n", 1},
      {"no-output-size", "Full size       : 16 x 12\nActive area     : 0 x 0\n",
       "Doesn't look like interlaced ISO\n", "", 0},
      {"bad-full-size", "", "", "Error: sscanf\n", 1},
      {"bad-output-size", "", "", "Error: sscanf\n", 1},
      {"not-p5", "Full size       : 16 x 12\nActive area     : 14 x 10\n", "",
       "Error: dcraw output is not a valid PGM file\n\n", 1},
      {"bad-char", "Full size       : 16 x 12\nActive area     : 14 x 10\n", "",
       "Error: dcraw output is not a valid PGM file\n\n", 1},
      {"eof-header", "Full size       : 16 x 12\nActive area     : 14 x 10\n", "",
       "Error: dcraw output is not a valid PGM file\n\n", 1},
      {"comment", "Full size       : 16 x 12\nActive area     : 14 x 10\n",
       "Doesn't look like interlaced ISO\n", "", 0},
      {"comment-in-number", "Full size       : 16 x 12\nActive area     : 14 x 10\n", "",
       "Error: pgm width\n", 1},
      {"width", "Full size       : 16 x 12\nActive area     : 14 x 10\n", "", "Error: pgm width\n", 1},
      {"height", "Full size       : 16 x 12\nActive area     : 14 x 10\n", "", "Error: pgm height\n", 1},
      {"short", "Full size       : 16 x 12\nActive area     : 14 x 10\n", "", "Error: fread\n", 1},
      {"huge", "Full size       : 2000000000 x 2000000000\nActive area     : 1000 x 1000\n", "",
       "Error: malloc\n", 1},
      {"huge-digits", "Full size       : 2147483647 x 12\nActive area     : 8 x 8\n", "",
       "Error: pgm width\n", 1},
  };
  FakeRun fake({"dcraw", "exiftool"});
  fake.touch("in.CR2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The options are copied for each case, so that FAKE_DCRAW_MODE is set once and the modes of
    // earlier cases do not pile up in the environment.
    test::RunOptions options = fake.options;
    options.env.emplace_back("FAKE_DCRAW_MODE", c.mode);
    const RunResult r = test::run_lumaweld({"in.CR2"}, options);
    // The exit status means something only if the program ended by itself. A crash stops the test
    // here and names the signal.
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_status, c.status);
    // file_blocks leaves out the header printed before the first file, so the expected text can
    // start at the "Input file" line. With a single file on the command line no summary is
    // expected after it.
    EXPECT_EQ(file_blocks(r.out),
              std::string("\nInput file      : in.CR2\n") + CAMERA_5D3 + c.sizes + c.tail);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(fake.dir.file("in.DNG")));
  }
}

TEST(DcrawOutput, FrameLargerThanTheMemoryAtHandIsTheFatalMalloc) {
  // 20000 x 20000 samples (800 MB) are allowed by the sizes, not by a 512 MB address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit a limited address space";
#endif
  FakeRun fake({"dcraw", "exiftool"});
  fake.touch("in.CR2");
  fake.options.env.emplace_back("FAKE_DCRAW_MODE", "big");
  fake.options.address_space_limit = 512ull << 20;
  const RunResult r = fake.run({"in.CR2"});
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: malloc\n");
  // Without the limit the allocation succeeds and the short stream is what fails.
  fake.options.address_space_limit = 0;
  const RunResult unlimited = fake.run({"in.CR2"});
  EXPECT_EQ(unlimited.err, "Error: fread\n");
}

// Without dcraw no file can be read: that ends the run, saying what is missing.
TEST(DcrawOutput, DcrawNotInstalledEndsTheRun) {
  FakeRun fake({"exiftool"});
  fake.touch("in.CR2");
  fake.touch("other.CR2");
  // Replacing the whole path, and not just its front, hides a real dcraw installed on the machine.
  fake.options.path = fake.bin();  // no dcraw anywhere
  fake.options.path_prefix.clear();
  const RunResult r = fake.run({"in.CR2", "other.CR2"});
  EXPECT_EQ(r.exit_status, 1);
  // The first file is announced but gets no camera line, and other.CR2 is not announced at all:
  // the run ends without trying the second file.
  EXPECT_EQ(file_blocks(r.out), "\nInput file      : in.CR2\n");
  EXPECT_EQ(r.err, "Error: dcraw not found in PATH (Debian package dcraw)\n");
  // exiftool is available here, yet its log must stay empty: the run ends before the camera is
  // asked for.
  EXPECT_TRUE(fake.exiftool_runs().empty());
}

// An answer that gives no usable number leads to the warning and the assumed camera, and the file
// goes on. A number that is read but matches no known camera is an error with status 1. The blanks
// and the line break around 592 must not spoil the number.
TEST(ExiftoolModelId, CasesOfTheCameraLine) {
  struct Case {
    const char* model;
    std::string camera;
    const char* err;
    int status;
  } cases[] = {
      {"645", CAMERA_5D3, "", 0},
      {"high", CAMERA_5D3, "", 0},
      {"none", std::string(EXIFTOOL_WARNING) + CAMERA_5D3, "", 0},
      {"text", std::string(EXIFTOOL_WARNING) + CAMERA_5D3, "", 0},
      {"  592\n", "Camera          : Canon EOS 7D\n", "", 0},
      {"hex999", "No camera model found with id 0x999\n", "Error: RAW INFO INJECTION FAILED\n", 1},
  };
  FakeRun fake({"dcraw", "exiftool"});
  fake.touch("in.CR2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    test::RunOptions options = fake.options;
    options.env.emplace_back("FAKE_EXIFTOOL_MODEL", c.model);
    const RunResult r = test::run_lumaweld({"in.CR2"}, options);
    EXPECT_EQ(r.exit_status, c.status);
    // After an unknown model the camera line is the last thing printed for the file, so nothing is
    // expected to follow it. In the other cases the fake's small frame goes on to the interlace
    // check.
    const std::string rest = c.status == 0 ? "Full size       : 16 x 12\nActive area     : 14 x 10\n"
                                             "Doesn't look like interlaced ISO\n"
                                           : "";
    EXPECT_EQ(file_blocks(r.out), "\nInput file      : in.CR2\n" + c.camera + rest);
    EXPECT_EQ(r.err, c.err);
  }
}

// Unlike a missing dcraw, a missing exiftool costs only the camera's identity: the file is
// processed with the assumed model and the status stays 0.
TEST(ExiftoolModelId, MissingExiftoolWarnsAndGoesOn) {
  FakeRun fake({"dcraw"});
  fake.touch("in.CR2");
  // With bin() as the entire path, an exiftool installed on the machine cannot be found.
  fake.options.path = fake.bin();  // dcraw fake only
  fake.options.path_prefix.clear();
  const RunResult r = fake.run({"in.CR2"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(file_blocks(r.out), std::string("\nInput file      : in.CR2\n") + EXIFTOOL_WARNING + CAMERA_5D3 +
                                    "Full size       : 16 x 12\nActive area     : 14 x 10\n"
                                    "Doesn't look like interlaced ISO\n");
}

TEST(FileNames, ReachDcrawAndExiftoolUnchanged) {
  FakeRun fake({"dcraw", "exiftool"});
  const std::vector<std::string> names = {"a b  c.CR2",
                                          "it's \"quoted\".CR2",
                                          "$HOME $(true) `x` *.CR2",
                                          "semi;colon&amp|pipe>x.CR2",
                                          "tab\there\nnewline.CR2",
                                          "#hash.CR2",
                                          " blank first.CR2"};
  // exiftool takes its arguments one a line: a line break cannot go (a link in a private
  // folder stands for the file), a leading '#' or blank would be lost ("./" keeps them).
  auto exiftool_name = [](const std::string& n) {
    if (n.find('\n') != std::string::npos) return std::string("link");
    return n[0] == '#' || n[0] == ' ' ? "./" + n : n;
  };
  for (const auto& n : names) fake.touch(n);
  const RunResult r = fake.run(names);
  EXPECT_EQ(r.exit_status, 0);
  const auto dcraw = fake.dcraw_runs();
  const auto exiftool = fake.exiftool_runs();
  ASSERT_EQ(dcraw.size(), 2 * names.size());
  ASSERT_GE(exiftool.size(), names.size());
  // Several files are read at once: their runs may come in any order, each exactly once.
  const std::multiset<std::vector<std::string>> dcraw_runs(dcraw.begin(), dcraw.end());
  const std::vector<std::string> query = {"-args", "-a", "-G1", "-n", "-CanonModelID",
                                          "-PhotometricInterpretation", "-BitsPerSample", "-WhiteLevel"};
  std::multiset<std::string> queried;
  for (const auto& run : exiftool) {
    if (run.empty() || run.front() != "-args") continue;
    ASSERT_EQ(run.size(), query.size() + 1);
    EXPECT_EQ(std::vector<std::string>(run.begin(), run.end() - 1), query);
    queried.insert(run.back().find(".meta/source.CR2") != std::string::npos ? "link" : run.back());
  }
  EXPECT_EQ(queried.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(dcraw_runs.count({"-v", "-i", "-t", "0", names[i]}), 1u);
    EXPECT_EQ(dcraw_runs.count({"-4", "-E", "-c", "-t", "0", names[i]}), 1u);
    EXPECT_EQ(queried.count(exiftool_name(names[i])), 1u);
    EXPECT_NE(r.out.find("\nInput file      : " + names[i] + "\n"), std::string::npos);
  }
  // Nothing was expanded by a shell into a file of its own.
  EXPECT_FALSE(exists(fake.dir.file("x.CR2")));
}

TEST(FileNames, TooLongForAnOutputNameIsSkipped) {
  FakeRun fake({"dcraw", "exiftool"});
  fake.touch("in.CR2");
  // The loop adds "./" 500 times, which gives 1000 characters, and the 6 of "in.CR2" make the 1006
  // in the message. The path still leads to the existing in.CR2, so its length is the only reason
  // to skip it.
  std::string long_name;
  while (long_name.size() < 1000) long_name += "./";
  long_name += "in.CR2";
  const RunResult r = fake.run({long_name, "in.CR2"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(file_blocks(r.out), "\nInput file      : " + long_name +
                                    "\nFile name too long (1006 characters, at most 999): skipped\n"
                                    "\nInput file      : in.CR2\n" +
                                    CAMERA_5D3 +
                                    "Full size       : 16 x 12\nActive area     : 14 x 10\n"
                                    "Doesn't look like interlaced ISO\n"
                                    "\nSummary         : 0 converted, 2 skipped, 0 failed\n");
  // Both runs belong to the short name that follows, at two for each file read.
  EXPECT_EQ(fake.dcraw_runs().size(), 2u);  // the long name never reached dcraw
}

// A fatal error in a file read while the one before it is in the pipeline: the earlier
// file's report is printed whole, then this file's up to the error, and the run ends
// there, as when one file is read after the other; the file after it is never read.
TEST(BatchFakes, AFatalErrorEndsTheRunWhereOneFileAfterTheOtherEndsIt) {
  auto set_up = [](FakeRun& fake) {
    fake.options.env.emplace_back("FAKE_DCRAW_MODE", "by-name");
    for (const char* name : {"frame.1.CR2", "huge.CR2", "frame.3.CR2"}) fake.touch(name);
  };
  std::string blocks, errors, first_header;
  for (const char* name : {"frame.1.CR2", "huge.CR2"}) {
    FakeRun alone({"dcraw", "exiftool"});
    set_up(alone);
    const RunResult r = alone.run({name});
    if (first_header.empty()) first_header = r.out.substr(0, r.out.size() - file_blocks(r.out).size());
    blocks += file_blocks(r.out);
    errors += r.err;
  }
  ASSERT_NE(blocks.find("Output file     : frame.1.DNG\n"), std::string::npos) << blocks;
  ASSERT_EQ(errors.substr(errors.size() - std::strlen("Error: malloc\n")), "Error: malloc\n");

  FakeRun fake({"dcraw", "exiftool"});
  set_up(fake);
  const RunResult r = fake.run({"frame.1.CR2", "huge.CR2", "frame.3.CR2"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(without_times(r.out), without_times(first_header + blocks));
  EXPECT_EQ(r.err, errors);
  // The file after it may have been read ahead, but nothing of it is printed or written.
  EXPECT_FALSE(exists(fake.dir.file("frame.3.DNG")));
  for (const std::string& name : test::directory_entries(fake.dir.path()))
    EXPECT_TRUE((name.rfind(".lumaweld-", 0) != 0 && name.rfind("frame.3.", 0) != 0) || name == "frame.3.CR2") << name;
}

// The help text into a pipe whose reader is gone: the write raises SIGPIPE, and the run
// ends with 128 + SIGPIPE at once, whatever lock the stopped writer holds (a runtime that
// flushes the streams on exit would wait for it for ever).
TEST(ClosedStandardOutput, TheHelpIntoAClosedPipeEndsWithStatus141) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[1]);
      ::execl(LUMAWELD_BINARY, LUMAWELD_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    pid_t ended = 0;
    for (int waited_ms = 0; waited_ms < 60000 && ended == 0; waited_ms += 10) {
      ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == 0) ::usleep(10000);
    }
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "still running after a minute";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGPIPE);
  }
}

// --- Real dcraw and exiftool on generated frames ---

synth::Params small_frame(bool interlaced) {
  synth::Params p = synth::preset_small();
  p.interlaced = interlaced;
  if (!interlaced) p.detail = 0.5;
  return p;
}

// The bytes are read back from the disk, so a caller can later check that the program left its
// input unchanged.
std::vector<std::uint8_t> write_frame(const synth::Params& p, const std::string& path) {
  synth::write_dng(synth::generate(p), path);
  return test::read_file_bytes(path);
}

std::vector<std::string> lines_of(const std::string& text) { return test::split_lines(text); }

TEST(RealPrograms, FirstStepsOfAnInterlacedFrameAndItsOutput) {
  test::TempDir dir;
  write_frame(small_frame(true), dir.file("shot.CR2"));
  test::RunOptions options;
  options.cwd = dir.path();
  const RunResult r = test::run_lumaweld({"shot.CR2"}, options);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const auto lines = lines_of(file_blocks(r.out));
  // The fixed indices below need at least five lines. The first is empty because a file's block
  // begins with a line break.
  ASSERT_GE(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "Input file      : shot.CR2");
  EXPECT_EQ(lines[2], "Camera          : Canon EOS 5D Mark III");
  EXPECT_EQ(lines[3], "Full size       : 320 x 220");
  // The borders, 48 columns on the left and 20 rows on top, are taken off the full size: 320 - 48
  // = 272 and 220 - 20 = 200.
  EXPECT_EQ(lines[4], "Active area     : 272 x 200");
  EXPECT_NE(r.out.find("\nOutput file     : shot.DNG\n"), std::string::npos) << r.out;
  EXPECT_TRUE(exists(dir.file("shot.DNG")));

  // The output reads back through dcraw at the loaded geometry.
  test::Samples back;
  ASSERT_TRUE(test::read_with_dcraw(dir.file("shot.DNG"), back));
  // The output keeps the full size with its borders, not the 272 x 200 active area.
  EXPECT_EQ(back.width, 320);
  EXPECT_EQ(back.height, 220);
}

TEST(RealPrograms, SingleIsoFrameIsSkippedAndTheNextFileFollows) {
  test::TempDir dir;
  write_frame(small_frame(false), dir.file("single.CR2"));
  write_frame(small_frame(false), dir.file("again.CR2"));
  test::RunOptions options;
  options.cwd = dir.path();
  // An option may stand between two file names. It is not counted as a file: the summary speaks of
  // two.
  const RunResult r = test::run_lumaweld({"single.CR2", "--mean23", "again.CR2"}, options);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(file_blocks(r.out),
            "\nInput file      : single.CR2\n"
            "Camera          : Canon EOS 5D Mark III\n"
            "Full size       : 320 x 220\n"
            "Active area     : 272 x 200\n"
            "Doesn't look like interlaced ISO\n"
            "\nInput file      : again.CR2\n"
            "Camera          : Canon EOS 5D Mark III\n"
            "Full size       : 320 x 220\n"
            "Active area     : 272 x 200\n"
            "Doesn't look like interlaced ISO\n"
            "\nSummary         : 0 converted, 2 skipped, 0 failed\n");
  EXPECT_FALSE(exists(dir.file("single.DNG")));
  EXPECT_FALSE(exists(dir.file("again.DNG")));
}

// A file dcraw cannot decode ends at the empty stream with the specified message; the
// run goes on with the next file.
TEST(RealPrograms, FileDcrawCannotReadEndsAtTheEmptyStreamAndTheRunGoesOn) {
  test::TempDir dir;
  std::ofstream(dir.file("junk.CR2")) << "not a raw file";
  write_frame(small_frame(true), dir.file("good.CR2"));
  test::RunOptions options;
  options.cwd = dir.path();
  const RunResult r = test::run_lumaweld({"--mean23", "junk.CR2", "good.CR2"}, options);
  EXPECT_EQ(r.exit_status, 1);
  const std::string out = file_blocks(r.out);
  // The cut runs from the camera line to the header of the next file, so it also shows that
  // nothing else is printed on standard output for the file that failed.
  EXPECT_EQ(out.substr(out.find("Camera"), out.find("\nInput file      : good.CR2\n") - out.find("Camera")),
            "Camera          : Canon EOS 5D Mark III\n"
            "Full size       : 0 x 0\n"
            "Active area     : 0 x 0\n");
  // dcraw's own complaints come first; the program's error is the last thing printed.
  const std::string tail = "Error: dcraw output is not a valid PGM file\n\n";
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  EXPECT_TRUE(exists(dir.file("good.DNG")));
  EXPECT_FALSE(exists(dir.file("junk.DNG")));
  EXPECT_NE(r.out.find("\nSummary         : 1 converted, 0 skipped, 1 failed\n"), std::string::npos) << r.out;
}

TEST(RealPrograms, DebugExitEndsTheRunInTheFirstFile) {
  test::TempDir dir;
  write_frame(small_frame(true), dir.file("shot.CR2"));
  test::RunOptions options;
  options.cwd = dir.path();
  // The demosaic files are written before the edge search, so with both options the first exit
  // wins and edges.dng must not appear. Giving the same file twice shows that the exit ends the
  // run and not just the file.
  const RunResult r = test::run_lumaweld({"--debug-amaze", "--debug-edge", "shot.CR2", "shot.CR2"}, options);
  EXPECT_EQ(r.exit_status, 1);
  const std::string end = "\ndebug exit\n";
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  EXPECT_EQ(r.out.find("Input file"), r.out.rfind("Input file"));  // the second file never starts
  EXPECT_TRUE(exists(dir.file("amaze-input.dng")));
  EXPECT_FALSE(exists(dir.file("edges.dng")));
  EXPECT_FALSE(exists(dir.file("shot.DNG")));

  // Both debug exits belong to the demosaic-guided interpolation only.
  test::TempDir other;
  // A fresh directory is needed because amaze-input.dng from the first run would make the check
  // for its absence fail.
  write_frame(small_frame(true), other.file("shot.CR2"));
  options.cwd = other.path();
  const RunResult m = test::run_lumaweld({"--debug-amaze", "--debug-edge", "--mean23", "shot.CR2"}, options);
  EXPECT_EQ(m.exit_status, 0) << m.err;
  EXPECT_EQ(m.out.find("debug exit"), std::string::npos);
  EXPECT_FALSE(exists(other.file("amaze-input.dng")));
  EXPECT_TRUE(exists(other.file("shot.DNG")));
}

TEST(RealPrograms, OutputOfAFrameReadOneRowLateHasTheLoadedGeometry) {
  test::TempDir dir;
  synth::Params p = small_frame(true);
  p.late_start = true;  // 221 rows; the working view hides the first
  write_frame(p, dir.file("late.CR2"));
  test::RunOptions options;
  options.cwd = dir.path();
  const RunResult r = test::run_lumaweld({"--mean23", "late.CR2"}, options);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("Full size       : 320 x 221\nActive area     : 272 x 201\n"), std::string::npos);
  // The tags must describe all 221 rows, including the one the working view hides. The active area
  // is top 20, left 48, bottom 221, right 320, so the crop is 272 x 201, and the strip holds 320 *
  // 221 * 2 = 141440 bytes. The colour pattern 0 1 1 2 stands for red, green, green, blue.
  const RunResult tags = test::run_command(
      {"exiftool", "-s3", "-SubIFD:ImageHeight", "-SubIFD:ActiveArea", "-SubIFD:DefaultCropOrigin",
       "-SubIFD:DefaultCropSize", "-SubIFD:StripByteCounts", "-SubIFD:CFAPattern2", dir.file("late.DNG")});
  EXPECT_EQ(tags.out,
            "221\n"
            "20 48 221 320\n"
            "0 0\n"
            "272 201\n"
            "141440\n"
            "0 1 1 2\n");
}

TEST(RealPrograms, DngInputIsNeverReplaced) {
  test::TempDir dir;
  const auto original = write_frame(small_frame(true), dir.file("shot.DNG"));
  test::RunOptions options;
  options.cwd = dir.path();
  const RunResult r = test::run_lumaweld({"--mean23", "shot.DNG"}, options);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // shot.DNG as output would be the input itself, so the name gets an extra part before the
  // extension.
  EXPECT_NE(r.out.find("\nOutput file     : shot.lumaweld.DNG\n"), std::string::npos) << r.out;
  EXPECT_TRUE(exists(dir.file("shot.lumaweld.DNG")));
  // Comparing the bytes also catches an input that was rewritten in place under its old name.
  EXPECT_EQ(test::read_file_bytes(dir.file("shot.DNG")), original);
}

// A failure of one file ends that file only; what belongs to the whole run (out of
// memory) still ends the run, and the files after it are never announced.
TEST(RealPrograms, FailureInTheSecondOfThreeFilesEndsOnlyThatFile) {
  // The dcraw fake passes "real.*" files on to the real dcraw and answers the others by
  // the mode their name starts with.
  FakeRun fake({"dcraw"});
  write_frame(small_frame(true), fake.dir.file("real.CR2"));
  fake.touch("short.CR2");
  fake.touch("flat.CR2");
  fake.touch("huge.CR2");
  fake.options.env.emplace_back("FAKE_DCRAW_MODE", "by-name");
  // The three files end in three different ways: real.CR2 is converted, short.CR2 fails on its
  // short stream and flat.CR2 is skipped. The one failure is enough for status 1, although the run
  // goes through to the summary.
  const RunResult r = fake.run({"--mean23", "real.CR2", "short.CR2", "flat.CR2"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: fread\n");
  EXPECT_TRUE(exists(fake.dir.file("real.DNG")));
  EXPECT_NE(r.out.find("\nInput file      : short.CR2\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nInput file      : flat.CR2\n"), std::string::npos);
  EXPECT_FALSE(exists(fake.dir.file("short.DNG")));
  EXPECT_NE(r.out.find("\nSummary         : 1 converted, 1 skipped, 1 failed\n"), std::string::npos) << r.out;

  // Here the middle file runs out of memory, which ends the whole run: flat.CR2 must not be named
  // anywhere and no summary may follow. real.DNG is still there from the first run, so its
  // presence would prove nothing and is not checked again.
  const RunResult fatal = fake.run({"--mean23", "real.CR2", "huge.CR2", "flat.CR2"});
  EXPECT_EQ(fatal.exit_status, 1);
  EXPECT_EQ(fatal.err, "Error: malloc\n");
  EXPECT_NE(fatal.out.find("\nInput file      : huge.CR2\n"), std::string::npos);
  EXPECT_EQ(fatal.out.find("flat.CR2"), std::string::npos);
  EXPECT_EQ(fatal.out.find("Summary"), std::string::npos);
}

}  // namespace
}  // namespace lumaweld
