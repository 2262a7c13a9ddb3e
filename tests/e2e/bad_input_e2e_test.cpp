// Bad input through fake outside programs: every way dcraw's output can be wrong, frames
// at and just above the smallest size that passes the pre-check, borders around the
// usable width, a dcraw killed mid-stream and an exiftool that prints garbage. Whatever
// happens, the run ends with the specified message and status, no sanitizer report, the
// input byte for byte as it was, and no file (or leftover temporary) beside it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dir_files.h"
#include "run_program.h"
#include "synth.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using test::RunResult;

using test::directory_entries;
using test::has_sanitizer_report;
using test::read_file;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A working directory with the input file and a bin directory of fakes.
class BadInputRun {
 public:
  explicit BadInputRun(const std::vector<std::string>& fakes = {"dcraw", "exiftool"}) {
    ::mkdir(bin().c_str(), 0755);
    for (const auto& f : fakes) {
      const std::string target = std::string(LUMAWELD_FAKES_DIR) + "/" + f;
      EXPECT_EQ(::symlink(target.c_str(), (bin() + "/" + f).c_str()), 0) << f;
    }
    options.cwd = dir.path();
    options.path_prefix = bin();
  }
  std::string bin() const { return dir.file("bin"); }
  // Writes an input file the fakes never read; its bytes must survive every run.
  void make_input(const std::string& name) const {
    std::ofstream(dir.file(name), std::ios::binary) << "raw bytes \x01\x02\xff of " << name;
  }
  RunResult run(const std::vector<std::string>& args, const test::RunOptions& o) const {
    return test::run_lumaweld(args, o);
  }
  // The options with a fake dcraw that gives an interlaced 48 x 40 frame, which converts.
  test::RunOptions converting() const {
    test::RunOptions o = options;
    o.env.emplace_back("FAKE_DCRAW_MODE", "frame");
    o.env.emplace_back("FAKE_DCRAW_FRAME", "48 40 36 30");
    return o;
  }

  test::TempDir dir;
  test::RunOptions options;
};

struct Outcome {
  RunResult result;
  bool input_unchanged = false;
  std::set<std::string> new_entries;  // entries of the directory the run added
};

Outcome run_on_input(const BadInputRun& fake, const test::RunOptions& options, const std::vector<std::string>& args,
                     const std::string& input) {
  const std::string before = read_file(fake.dir.file(input));
  const std::set<std::string> entries_before = directory_entries(fake.dir.path());
  Outcome o;
  o.result = fake.run(args, options);
  o.input_unchanged = read_file(fake.dir.file(input)) == before && !before.empty();
  for (const auto& e : directory_entries(fake.dir.path()))
    if (!entries_before.count(e)) o.new_entries.insert(e);
  return o;
}

TEST(BadInput, EveryFailureOfTheRawInputEndsCleanly) {
  struct Case {
    const char* name;
    const char* dcraw_mode;     // FAKE_DCRAW_MODE; nullptr: no dcraw on PATH
    const char* exiftool_model;  // FAKE_EXIFTOOL_MODEL, or nullptr for the default
    const char* err;
    int status;
    const char* out_tail;  // the end of standard output
  } cases[] = {
      {"dcraw missing", nullptr, nullptr, "Error: dcraw not found in PATH (Debian package dcraw)\n", 1,
       "Input file      : in.CR2\n"},
      {"unknown camera", "flat", "hex999", "Error: RAW INFO INJECTION FAILED\n", 1, "id 0x999\n"},
      {"full size without numbers", "bad-full-size", nullptr, "Error: sscanf\n", 1, "Mark III\n"},
      {"output size without numbers", "bad-output-size", nullptr, "Error: sscanf\n", 1, "Mark III\n"},
      {"not P5", "not-p5", nullptr, "Error: dcraw output is not a valid PGM file\n\n", 1, "14 x 10\n"},
      {"end of stream in the header", "eof-header", nullptr,
       "Error: dcraw output is not a valid PGM file\n\n", 1, "14 x 10\n"},
      {"stray character after a number", "bad-char", nullptr,
       "Error: dcraw output is not a valid PGM file\n\n", 1, "14 x 10\n"},
      {"no output at all", "empty", nullptr, "Error: dcraw output is not a valid PGM file\n\n", 1, "0 x 0\n"},
      {"PGM width", "width", nullptr, "Error: pgm width\n", 1, "14 x 10\n"},
      {"PGM height", "height", nullptr, "Error: pgm height\n", 1, "14 x 10\n"},
      {"dimensions too large to allocate", "huge", nullptr, "Error: malloc\n", 1, "1000 x 1000\n"},
      {"digits beyond any integer", "huge-digits", nullptr, "Error: pgm width\n", 1, "8 x 8\n"},
      {"short sample data", "short", nullptr, "Error: fread\n", 1, "14 x 10\n"},
      {"dcraw killed mid-stream", "killed", nullptr, "Error: fread\n", 1, "14 x 10\n"},
      {"flat frame", "flat", nullptr, "", 0, "Doesn't look like interlaced ISO\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BadInputRun fake(c.dcraw_mode ? std::vector<std::string>{"dcraw", "exiftool"}
                                  : std::vector<std::string>{"exiftool"});
    fake.make_input("in.CR2");
    test::RunOptions options = fake.options;
    if (c.dcraw_mode) {
      options.env.emplace_back("FAKE_DCRAW_MODE", c.dcraw_mode);
    } else {
      options.path = fake.bin();
      options.path_prefix.clear();
    }
    if (c.exiftool_model) options.env.emplace_back("FAKE_EXIFTOOL_MODEL", c.exiftool_model);
    const Outcome o = run_on_input(fake, options, {"in.CR2"}, "in.CR2");
    ASSERT_TRUE(o.result.exited) << "signal " << o.result.signal << "\n" << o.result.err;
    EXPECT_EQ(o.result.exit_status, c.status);
    EXPECT_EQ(o.result.err, c.err);
    const std::string tail = c.out_tail;
    EXPECT_TRUE(o.result.out.size() >= tail.size() &&
                o.result.out.compare(o.result.out.size() - tail.size(), tail.size(), tail) == 0)
        << o.result.out;
    EXPECT_FALSE(has_sanitizer_report(o.result.err));
    EXPECT_TRUE(o.input_unchanged);
    EXPECT_TRUE(o.new_entries.empty()) << test::join_names(o.new_entries);
  }
}

// Frames from the smallest that passes the pre-check up to 64 x 64, odd sizes and the
// border widths around the usable minimum of 10, through the whole pipeline with the
// default options and with everything switched on: each ends normally (status 0) with
// its output, a skip, or "ISO blending didn't work".
TEST(BadInput, SmallFramesAndBordersRunInsideTheirBuffers) {
  struct Geometry {
    int width, height, left, top;
  } geometries[] = {
      {5, 5, 0, 0},    {5, 5, 1, 1},    {6, 5, 0, 1},    {5, 7, 1, 0},    {7, 9, 1, 1},
      {9, 11, 0, 0},   {12, 12, 9, 9},  {13, 15, 10, 10}, {16, 17, 11, 11}, {21, 19, 10, 11},
      {23, 24, 11, 10}, {31, 33, 9, 10}, {33, 31, 1, 0},  {40, 41, 10, 9},  {63, 64, 11, 11},
      {64, 63, 10, 10}, {64, 64, 0, 0},  {64, 64, 11, 11},
      // An image area larger than the frame: the borders come out negative.
      {20, 20, -3, -2},
  };
  const std::vector<std::vector<std::string>> option_sets = {
      {},
      {"--mean23", "--cs5x5", "--really-bad-pix", "--black-bad-pix"},
      {"--fast"},
      {"--debug-black", "--debug-blend", "--debug-alias", "--cs3x3"},
      // These end the program in the middle of the file, after their files.
      {"--debug-amaze"},
      {"--debug-edge", "--no-bad-pix"},
  };
  int saved = 0;
  for (const Geometry& g : geometries) {
    for (const auto& extra : option_sets) {
      std::ostringstream name;
      name << g.width << " x " << g.height << ", borders " << g.left << "/" << g.top << ", " << extra.size()
           << " options";
      SCOPED_TRACE(name.str());
      BadInputRun fake;
      fake.make_input("in.CR2");
      test::RunOptions options = fake.options;
      options.env.emplace_back("FAKE_DCRAW_MODE", "frame");
      options.env.emplace_back("FAKE_DCRAW_FRAME", std::to_string(g.width) + " " + std::to_string(g.height) + " " +
                                                       std::to_string(g.width - g.left) + " " +
                                                       std::to_string(g.height - g.top));
      std::vector<std::string> args = extra;
      args.push_back("in.CR2");
      const Outcome o = run_on_input(fake, options, args, "in.CR2");
      ASSERT_TRUE(o.result.exited) << "signal " << o.result.signal << "\n" << o.result.err;
      EXPECT_EQ(o.result.err.find("Error: "), std::string::npos) << o.result.err;
      EXPECT_FALSE(has_sanitizer_report(o.result.err)) << o.result.err;
      EXPECT_TRUE(o.input_unchanged);
      for (const auto& e : o.new_entries) EXPECT_EQ(e.find(".tmp"), std::string::npos) << e;
      const bool debug_exit = o.result.out.size() >= 11 &&
                              o.result.out.compare(o.result.out.size() - 11, 11, "debug exit\n") == 0;
      EXPECT_EQ(o.result.exit_status, debug_exit ? 1 : 0) << o.result.err;
      if (debug_exit) {
        ++saved;  // went as far as the demosaic
        continue;
      }
      const bool blended = o.result.out.find("Output file     : in.DNG\n") != std::string::npos;
      if (blended) {
        ++saved;
        // The output is complete: a little-endian TIFF holding the preview and every
        // sample. (dcraw reads no raw image under 22 pixels a side, and above that it
        // takes the larger preview of these files, so it cannot check them.)
        const std::string out = read_file(fake.dir.file("in.DNG"));
        const std::size_t payload = 384u * 252u * 3u + 2u * static_cast<std::size_t>(g.width * g.height);
        EXPECT_EQ(out.substr(0, 4), std::string("II*\0", 4));
        EXPECT_GT(out.size(), payload);
        EXPECT_LT(out.size(), payload + 65536);
      } else {
        EXPECT_FALSE(exists(fake.dir.file("in.DNG")));
        const bool ended = o.result.out.find("ISO blending didn't work\n") != std::string::npos ||
                           o.result.out.find("Doesn't look like interlaced ISO\n") != std::string::npos ||
                           o.result.out.find("Frame too small") != std::string::npos;
        EXPECT_TRUE(ended) << o.result.out;
      }
    }
  }
  // Most of these frames go all the way through; the table is not a list of early exits.
  EXPECT_GT(saved, static_cast<int>(std::size(geometries) * option_sets.size()) / 2);
}

TEST(BadInput, ExiftoolPrintingGarbageOnlyWarns) {
  BadInputRun fake;
  fake.make_input("in.CR2");
  test::RunOptions options = fake.converting();
  options.env.emplace_back("FAKE_EXIFTOOL_MODEL", "\x01\xfe garbage %s%n \x7f");
  options.env.emplace_back("FAKE_EXIFTOOL_COPY", "garbage");
  const Outcome o = run_on_input(fake, options, {"in.CR2"}, "in.CR2");
  ASSERT_TRUE(o.result.exited);
  // The output is kept, but a file without its metadata counts as failed.
  EXPECT_EQ(o.result.exit_status, 1) << o.result.err;
  EXPECT_NE(o.result.out.find("**WARNING** could not identify the camera (exiftool problem). Assuming it's a 5D "
                              "Mark III\n"),
            std::string::npos);
  EXPECT_NE(o.result.out.find("**WARNING** exiftool couldn't update DNG tag data\n"), std::string::npos);
  EXPECT_FALSE(has_sanitizer_report(o.result.err));
  EXPECT_TRUE(o.input_unchanged);
  EXPECT_EQ(o.new_entries, (std::set<std::string>{"in.DNG"}));
}

// A dcraw that writes more to its error stream than a pipe holds, before and while it
// writes the frame, is read on both streams at once: the file converts as without the
// warnings (not ended by the time limit), and every warning is passed on, the identify
// run's before the decode's.
TEST(BadInput, DcrawWarningsBeyondAPipeDoNotStallTheRead) {
  BadInputRun fake;
  fake.make_input("in.CR2");
  test::RunOptions options = fake.converting();
  options.env.emplace_back("LUMAWELD_TIMEOUT", "20");
  const Outcome quiet = run_on_input(fake, options, {"in.CR2"}, "in.CR2");
  ASSERT_TRUE(quiet.result.exited);
  ::unlink(fake.dir.file("in.DNG").c_str());

  options.env.emplace_back("FAKE_DCRAW_STDERR_KB", "256");
  const Outcome chatty = run_on_input(fake, options, {"in.CR2"}, "in.CR2");
  ASSERT_TRUE(chatty.result.exited);
  EXPECT_EQ(chatty.result.exit_status, quiet.result.exit_status);
  EXPECT_EQ(test::without_times(chatty.result.out), test::without_times(quiet.result.out));
  std::string warnings;
  for (int line = 0; line < 256 * 32; ++line) {
    char text[64];
    std::snprintf(text, sizeof text, "in.CR2: Corrupt data near 0x%06x\n", line);
    warnings += text;
  }
  EXPECT_EQ(chatty.result.err, warnings + warnings + quiet.result.err);
  EXPECT_TRUE(chatty.input_unchanged);
  EXPECT_EQ(chatty.new_entries, quiet.new_entries);
}

// A file that changes after it was read ahead (here: while its camera was being asked)
// is read again in its turn, and the run prints, writes and ends exactly as runs of one
// file each do.
TEST(BadInput, AFileChangedAfterItsReadAheadIsReadAgainInItsTurn) {
  BadInputRun fake;
  fake.make_input("first.CR2");
  fake.make_input("changing.CR2");
  test::RunOptions options = fake.converting();
  options.env.emplace_back("FAKE_EXIFTOOL_TOUCH", "changing.CR2");
  test::RunOptions logged = options;
  logged.env.emplace_back("FAKE_DCRAW_LOG", fake.dir.file("dcraw.log"));

  const RunResult batch = fake.run({"first.CR2", "changing.CR2"}, logged);
  ASSERT_TRUE(batch.exited);
  int decodes = 0;
  for (const std::vector<std::string>& argv : test::read_fake_log(fake.dir.file("dcraw.log")))
    if (!argv.empty() && argv[0] == "-4" && argv.back() == "changing.CR2") ++decodes;
  EXPECT_EQ(decodes, 2) << "read ahead, then again in its turn";
  const std::string first_dng = read_file(fake.dir.file("first.DNG"));
  const std::string changing_dng = read_file(fake.dir.file("changing.DNG"));
  ::unlink(fake.dir.file("first.DNG").c_str());
  ::unlink(fake.dir.file("changing.DNG").c_str());

  const RunResult one = fake.run({"first.CR2"}, options);
  const RunResult two = fake.run({"changing.CR2"}, options);
  const std::string summary = "\nSummary         : 2 converted, 0 skipped, 0 failed\n";
  std::string blocks = test::file_blocks(batch.out);
  ASSERT_GE(blocks.size(), summary.size()) << batch.out;
  EXPECT_EQ(blocks.substr(blocks.size() - summary.size()), summary);
  blocks.resize(blocks.size() - summary.size());
  EXPECT_EQ(test::without_times(blocks),
            test::without_times(test::file_blocks(one.out) + test::file_blocks(two.out)));
  EXPECT_EQ(batch.err, one.err + two.err);
  EXPECT_EQ(batch.exit_status, std::max(one.exit_status, two.exit_status));
  EXPECT_EQ(first_dng, read_file(fake.dir.file("first.DNG")));
  EXPECT_EQ(changing_dng, read_file(fake.dir.file("changing.DNG")));
  EXPECT_FALSE(first_dng.empty());
}

// Debug files and scripts go to fixed names in the working directory; an input that
// carries one of those names (or a link to an input that does) is never replaced, and
// neither is an input that another input's output name points at.
TEST(BadInput, SavesNeverReplaceAFileNamedOnTheCommandLine) {
  BadInputRun fake;
  fake.make_input("untouched.dng");
  fake.make_input("shot.DNG");
  fake.make_input("shot.CR2");
  fake.make_input("other.CR2");
  fake.make_input("mix-curve.m");
  ASSERT_EQ(::symlink("other.CR2", fake.dir.file("halfres.dng").c_str()), 0);
  const std::vector<std::string> inputs = {"untouched.dng", "shot.DNG", "shot.CR2", "other.CR2", "mix-curve.m"};
  std::vector<std::string> before;
  for (const auto& i : inputs) before.push_back(read_file(fake.dir.file(i)));

  test::RunOptions options = fake.converting();
  options.path = fake.bin();  // no octave for the plot: it is never waited for
  options.path_prefix.clear();
  const RunResult r = fake.run(
      {"--debug-black", "--debug-blend", "--mix-curve", "untouched.dng", "shot.CR2", "shot.DNG", "other.CR2", "mix-curve.m"},
      options);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_FALSE(has_sanitizer_report(r.err));
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(read_file(fake.dir.file(inputs[i])), before[i]) << inputs[i];
  EXPECT_NE(r.out.find("**WARNING** untouched.dng is a file named on the command line; not overwriting it\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("**WARNING** halfres.dng is a file named on the command line; not overwriting it\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("**WARNING** mix-curve.m is a file named on the command line; not overwriting it\n"),
            std::string::npos);
  // shot.CR2's output would be shot.DNG, an input: it takes the derived name instead.
  EXPECT_NE(r.out.find("Output file     : shot.lumaweld.DNG\n"), std::string::npos) << r.out;
  EXPECT_TRUE(exists(fake.dir.file("shot.lumaweld.DNG")));
  // The debug files that name no input are written as usual.
  EXPECT_TRUE(exists(fake.dir.file("black.dng")));
  EXPECT_TRUE(exists(fake.dir.file("dark.dng")));
}

// A frame large enough that its save takes a while, made by the generator and read by the
// real dcraw.
class KilledSave : public ::testing::Test {
 protected:
  void SetUp() override {
    synth::Params p = synth::preset_small();
    p.width = 1200;
    p.height = 800;
    synth::write_dng(synth::generate(p), dir.file("big.CR2"));
    options.cwd = dir.path();
    input_bytes = read_file(dir.file("big.CR2"));
    // A complete output from an earlier run.
    const RunResult first = test::run_lumaweld({"--fast", "big.CR2"}, options);
    ASSERT_EQ(first.exit_status, 0) << first.err;
    previous_output = read_file(dir.file("big.DNG"));
    ASSERT_GT(previous_output.size(), 1200u * 800u * 2u);
  }

  // The output is the earlier one, whole; the input is untouched.
  void expect_previous_output_intact() {
    EXPECT_EQ(read_file(dir.file("big.DNG")), previous_output);
    EXPECT_EQ(read_file(dir.file("big.CR2")), input_bytes);
  }

  test::TempDir dir;
  test::RunOptions options;
  std::string input_bytes, previous_output;
};

// The process dies by a signal in the middle of writing the output (the file size limit
// is below the DNG's size): no handler runs, and still the output name holds the complete
// earlier file. Only a hidden temporary file is left behind, which the next run in the
// folder removes (its process is gone).
TEST_F(KilledSave, SignalInTheMiddleOfTheWriteKeepsThePreviousOutput) {
  test::RunOptions limited = options;
  limited.file_size_limit = 400 * 1024;  // past the header and preview, inside the samples
  const RunResult r = test::run_lumaweld({"--fast", "big.CR2"}, limited);
  ASSERT_TRUE(r.signaled) << r.out << r.err;
  EXPECT_EQ(r.signal, SIGXFSZ);
  expect_previous_output_intact();
  int temporaries = 0;
  for (const auto& e : directory_entries(dir.path()))
    if (e.rfind(".lumaweld-", 0) == 0) ++temporaries;
  EXPECT_EQ(temporaries, 1);
  const RunResult again = test::run_lumaweld({"--fast", "big.CR2"}, options);
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(directory_entries(dir.path()), (std::set<std::string>{"big.CR2", "big.DNG"}));
}

// The same limit with the signal ignored: the write fails, the save says so, and the
// temporary file is removed.
TEST_F(KilledSave, FailedWriteRemovesItsTemporaryFile) {
  test::RunOptions limited = options;
  limited.file_size_limit = 400 * 1024;
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);  // an ignored signal stays ignored across exec
  const RunResult r = test::run_lumaweld({"--fast", "big.CR2"}, limited);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("Error: big.DNG: File too large (output not written)\n"), std::string::npos) << r.err;
  expect_previous_output_intact();
  for (const auto& e : directory_entries(dir.path())) EXPECT_NE(e.rfind(".lumaweld-", 0), 0u) << e;
}

// SIGKILL from outside as soon as the temporary file of the save appears. The save may
// win the race and finish; either way the output name holds a complete file.
TEST_F(KilledSave, SigkillDuringTheSaveLeavesACompleteFileOrNone) {
  int killed_mid_save = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::chdir(dir.path().c_str()) != 0) _exit(127);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(LUMAWELD_BINARY, LUMAWELD_BINARY, "--fast", "big.CR2", static_cast<char*>(nullptr));
      _exit(127);
    }
    bool seen = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : directory_entries(dir.path()))
        if (e.rfind(".lumaweld-", 0) == 0 && e.find("-" + std::to_string(pid) + "-") != std::string::npos)
          seen = true;
      if (seen) {
        ::kill(pid, SIGKILL);
        break;
      }
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
    }
    bool killed = false;
    if (seen) {
      ::waitpid(pid, &status, 0);
      killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    const std::string now = read_file(dir.file("big.DNG"));
    if (killed) {
      ++killed_mid_save;
      EXPECT_EQ(now, previous_output);
    } else {
      // The save won: a new output of the same size and header.
      EXPECT_EQ(now.size(), previous_output.size());
      EXPECT_EQ(now.substr(0, 8), previous_output.substr(0, 8));
    }
    EXPECT_EQ(read_file(dir.file("big.CR2")), input_bytes);
  }
  RecordProperty("killed_mid_save", killed_mid_save);
}

}  // namespace
}  // namespace lumaweld
