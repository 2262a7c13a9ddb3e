// Signals at many moments of a 22-megapixel run with the real dcraw and exiftool: SIGINT,
// SIGTERM and SIGHUP end the run cleanly (children ended, temporary files and folders
// removed, exit status 128 + signal); after SIGKILL a normal run clears what was left.
// Afterwards the folder holds the input and one complete output with its metadata (the
// previous one or the new one, byte for byte the same here), and TMPDIR is empty.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dir_files.h"
#include "run_program.h"
#include "synth.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using Clock = std::chrono::steady_clock;

using test::read_file;

std::set<std::string> entries(const std::string& dir) { return test::directory_entries(dir); }
std::string join(const std::set<std::string>& s) { return test::join_names(s); }

// Waits (up to a minute) until no process has `dir` as its working directory.
void wait_until_no_process_works_in(const std::string& dir) {
  char real[4096] = {};
  if (!::realpath(dir.c_str(), real)) return;
  const Clock::time_point give_up = Clock::now() + std::chrono::minutes(1);
  while (Clock::now() < give_up) {
    bool busy = false;
    for (const auto& pid : entries("/proc")) {
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      char cwd[4096] = {};
      const ssize_t n = ::readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
      if (n > 0 && std::string(cwd, static_cast<std::size_t>(n)) == real) busy = true;
    }
    if (!busy) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits (up to ten seconds) until the main thread of `pid` blocks SIGINT, which the program
// does first thing, handing the signals to its cleanup; returns early if it ends first.
void wait_until_signals_taken(pid_t pid) {
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < give_up) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))))
        return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

class Signals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new Shared;
    synth::write_dng(synth::generate(synth::preset_22mp()), shared_->frames.file("big.CR2"));
    shared_->input = read_file(shared_->frames.file("big.CR2"));
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    ::mkdir(folder().c_str(), 0755);
    ::mkdir(tmp().c_str(), 0700);
    std::ofstream(folder() + "/big.CR2", std::ios::binary) << shared_->input;
    // The previous output, from a complete run.
    const int status = run_and_signal(0, 0.0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    previous_ = read_file(folder() + "/big.DNG");
    const test::RunResult tags =
        test::run_command({"exiftool", "-s3", "-XMP:Subject", folder() + "/big.DNG"});
    ASSERT_EQ(tags.out, "Bisensa\n");
  }

  std::string folder() const { return dir_.file("work"); }
  std::string tmp() const { return dir_.file("tmp"); }

  // Starts lumaweld on `inputs` (big.CR2); sends `sig` after `delay` seconds, or (delay < 0) once a
  // pending file of the run has appeared and then -delay seconds more. Returns the wait
  // status.
  // Starts lumaweld on `inputs` in the work folder, its error stream (and its standard
  // output, unless `stdout_fd` names another) into log.txt; `close_fd` is closed in the child.
  pid_t start_lumaweld(const std::vector<std::string>& inputs, int stdout_fd = -1, int close_fd = -1) const {
    std::vector<char*> argv = {const_cast<char*>(LUMAWELD_BINARY)};
    for (const std::string& input : inputs) argv.push_back(const_cast<char*>(input.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(folder().c_str()) != 0) _exit(127);
      const int log = ::open((dir_.file("log.txt")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(stdout_fd >= 0 ? stdout_fd : log, 1);
      ::dup2(log, 2);
      if (close_fd >= 0) ::close(close_fd);
      ::setenv("TMPDIR", tmp().c_str(), 1);
      ::execv(LUMAWELD_BINARY, argv.data());
      _exit(127);
    }
    return pid;
  }

  int run_and_signal(int sig, double delay, const std::vector<std::string>& inputs = {"big.CR2"}) const {
    const pid_t pid = start_lumaweld(inputs);
    int status = 0;
    if (sig != 0) {
      // Moments count from when the program takes the signals (before its main nothing
      // can: the child is still being loaded).
      wait_until_signals_taken(pid);
      Clock::time_point at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(delay > 0 ? delay : 0));
      if (delay < 0) {
        const Clock::time_point give_up = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < give_up && ::waitpid(pid, &status, WNOHANG) == 0) {
          bool pending = false;
          for (const auto& e : entries(folder())) pending = pending || e.rfind(".lumaweld-", 0) == 0;
          if (pending) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        at =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-delay));
      }
      std::this_thread::sleep_until(at);
      ::kill(pid, sig);
    }
    ::waitpid(pid, &status, 0);
    return status;
  }

  // The folder holds the input and one complete output with its metadata; TMPDIR is empty.
  void expect_clean(const std::string& what) const {
    SCOPED_TRACE(what);
    EXPECT_EQ(entries(folder()), (std::set<std::string>{"big.CR2", "big.DNG"})) << join(entries(folder()));
    EXPECT_TRUE(entries(tmp()).empty()) << join(entries(tmp()));
    EXPECT_TRUE(read_file(folder() + "/big.DNG") == previous_) << "the output is not complete";
    EXPECT_TRUE(read_file(folder() + "/big.CR2") == shared_->input) << "the input changed";
  }

  struct Shared {
    test::TempDir frames;
    std::string input;
  };
  static Shared* shared_;
  test::TempDir dir_;
  std::string previous_;

  // The length of a complete run, timed right after SetUp's: the first run after a pause
  // takes up to twice as long (the host has taken back the free memory it touches, see
  // README's Speed), and the moments are fractions of the runs that follow it. Its output
  // is the same as the previous one.
  double run_seconds() const {
    const Clock::time_point start = Clock::now();
    const int status = run_and_signal(0, 0.0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

Signals::Shared* Signals::shared_ = nullptr;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;  // a run takes ten times as long: fewer moments
#else
constexpr bool SANITIZED = false;
#endif

// Spread over the run by its measured length, and at fixed moments after the save began
// (its pixels, then exiftool's copy).
std::vector<double> moments(double run_seconds) {
  std::vector<double> m;
  const std::vector<double> fractions =
      SANITIZED ? std::vector<double>{0.1, 0.5, 0.9}
                : std::vector<double>{0.01, 0.1, 0.25, 0.4, 0.55, 0.7, 0.85, 0.95};
  const std::vector<double> after_save =
      SANITIZED ? std::vector<double>{0.0, 0.3} : std::vector<double>{0.0, 0.02, 0.08, 0.15, 0.3, 0.5};
  for (double f : fractions) m.push_back(f * run_seconds);
  for (double a : after_save) m.push_back(-a - 1e-6);
  return m;
}

TEST_F(Signals, InterruptAtManyMomentsEndsCleanly) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int interrupted = 0, i = 0;
  const std::vector<double> at_moments = moments(run_seconds());
  for (const double at : at_moments) {
    const int sig = signals[i++ % 3];
    const std::string what = std::string(strsignal(sig)) + " at " + std::to_string(at) + " s";
    const int status = run_and_signal(sig, at);
    ASSERT_TRUE(WIFEXITED(status)) << what << ": ended by signal " << WTERMSIG(status) << "\n"
                                   << read_file(dir_.file("log.txt"));
    // Either the run finished first, or the signal ended it with 128 + signal.
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 128 + sig)
        << what << ": " << WEXITSTATUS(status);
    if (WEXITSTATUS(status) == 128 + sig) ++interrupted;
    expect_clean(what);
  }
  // Most moments fall inside the run; the table is not a list of finished runs.
  EXPECT_GE(interrupted, static_cast<int>(at_moments.size()) / 2);
  RecordProperty("interrupted", interrupted);
}

// Three files in one run, several in flight at once. Interrupted anywhere, the run leaves
// no pending file, private folder or child behind; every output name holds either what it
// held before the run (an earlier run's output, made here with other options) or the new
// output complete with its metadata, and the new one wherever the copy's answer ("1 image
// files updated") was printed.
TEST_F(Signals, InterruptInTheMiddleOfABatchLeavesNoPendingFile) {
  const std::vector<std::string> inputs = {"big.CR2", "b2.CR2", "b3.CR2"};
  const std::vector<std::string> names = {"big.DNG", "b2.DNG", "b3.DNG"};
  for (const char* name : {"b2.CR2", "b3.CR2"})
    std::ofstream(folder() + "/" + name, std::ios::binary) << shared_->input;
  const Clock::time_point start = Clock::now();
  const int complete = run_and_signal(0, 0.0, inputs);
  const double batch_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(WIFEXITED(complete) && WEXITSTATUS(complete) == 0) << read_file(dir_.file("log.txt"));
  std::map<std::string, std::string> fresh, earlier;
  for (const std::string& name : names) fresh[name] = read_file(folder() + "/" + name);
  std::vector<std::string> earlier_run = {"--mean23"};
  earlier_run.insert(earlier_run.end(), inputs.begin(), inputs.end());
  const int other = run_and_signal(0, 0.0, earlier_run);
  ASSERT_TRUE(WIFEXITED(other) && WEXITSTATUS(other) == 0) << read_file(dir_.file("log.txt"));
  for (const std::string& name : names) {
    earlier[name] = read_file(folder() + "/" + name);
    ASSERT_NE(earlier[name], fresh[name]) << name;
  }

  const std::vector<double> fractions =
      SANITIZED ? std::vector<double>{0.3, 0.7}
                : std::vector<double>{0.15, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int interrupted = 0, i = 0, kept_new = 0;
  for (const double f : fractions) {
    const int sig = signals[i++ % 3];
    const std::string what = std::string(strsignal(sig)) + " at " + std::to_string(f * batch_seconds) + " s";
    SCOPED_TRACE(what);
    for (const std::string& name : names) std::ofstream(folder() + "/" + name, std::ios::binary) << earlier[name];
    const int status = run_and_signal(sig, f * batch_seconds, inputs);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 128 + sig) << WEXITSTATUS(status);
    if (WEXITSTATUS(status) == 128 + sig) ++interrupted;
    EXPECT_EQ(entries(folder()), (std::set<std::string>{"big.CR2", "b2.CR2", "b3.CR2", "big.DNG", "b2.DNG",
                                                        "b3.DNG"}))
        << join(entries(folder()));
    EXPECT_TRUE(entries(tmp()).empty()) << join(entries(tmp()));
    // The answers printed belong to the files in order.
    const std::string log = read_file(dir_.file("log.txt"));
    std::size_t answered = 0;
    for (std::size_t at = log.find("1 image files updated"); at != std::string::npos;
         at = log.find("1 image files updated", at + 1))
      ++answered;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string now = read_file(folder() + "/" + names[k]);
      EXPECT_TRUE(now == fresh[names[k]] || now == earlier[names[k]]) << names[k] << " is neither output";
      if (k < answered) {
        EXPECT_TRUE(now == fresh[names[k]]) << names[k] << ": its copy answered, the new output is not there";
      }
      if (now == fresh[names[k]] && WEXITSTATUS(status) != 0) ++kept_new;
    }
    for (const std::string& name : inputs) EXPECT_TRUE(read_file(folder() + "/" + name) == shared_->input) << name;
  }
  EXPECT_GE(interrupted, static_cast<int>(fractions.size()) / 2);
  RecordProperty("new outputs kept by interrupted runs", kept_new);
}

// The report read by a program that stops reading (lumaweld *.CR2 | head): the next line
// written ends the run as SIGINT does, with status 141, at any point of a batch: no pending
// file, private folder or child is left, and every output is complete.
TEST_F(Signals, ClosedPipeIntoABatchEndsCleanly) {
  const std::vector<std::string> inputs = {"big.CR2", "b2.CR2", "b3.CR2"};
  for (const char* name : {"b2.CR2", "b3.CR2"})
    std::ofstream(folder() + "/" + name, std::ios::binary) << shared_->input;
  ASSERT_EQ(run_and_signal(0, 0.0, inputs), 0) << read_file(dir_.file("log.txt"));
  std::map<std::string, std::string> outputs;
  for (const char* name : {"big.DNG", "b2.DNG", "b3.DNG"}) outputs[name] = read_file(folder() + "/" + name);

  // The reader stops after the k-th line that starts with `prefix`.
  struct Stop {
    const char* prefix;
    int k;
  };
  const std::vector<Stop> stops = {{"Input file", 1}, {"Output file", 1}, {"    1 image files updated", 1},
                                   {"Output file", 2}, {"Input file", 3},  {"Output file", 3}};
  int ended = 0;
  for (const Stop& stop : stops) {
    const std::string what = std::string("closed after \"") + stop.prefix + "\" #" + std::to_string(stop.k);
    SCOPED_TRACE(what);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = start_lumaweld(inputs, fds[1], fds[0]);
    ::close(fds[1]);
    std::string text;
    int seen = 0;
    char buffer[4096];
    for (std::size_t line_start = 0; seen < stop.k;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t nl; seen < stop.k && (nl = text.find('\n', line_start)) != std::string::npos;
           line_start = nl + 1)
        seen += text.compare(line_start, std::strlen(stop.prefix), stop.prefix) == 0;
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // Either the run had printed everything already, or the closed pipe ended it.
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 128 + SIGPIPE) << WEXITSTATUS(status);
    if (WEXITSTATUS(status) == 128 + SIGPIPE) ++ended;
    EXPECT_EQ(read_file(dir_.file("log.txt")), "");
    EXPECT_EQ(entries(folder()), (std::set<std::string>{"big.CR2", "b2.CR2", "b3.CR2", "big.DNG", "b2.DNG",
                                                        "b3.DNG"}))
        << join(entries(folder()));
    EXPECT_TRUE(entries(tmp()).empty()) << join(entries(tmp()));
    for (const auto& [name, bytes] : outputs) EXPECT_TRUE(read_file(folder() + "/" + name) == bytes) << name;
    // The cleanup ended and reaped the children before the run exited.
    char real[4096] = {};
    ASSERT_TRUE(::realpath(folder().c_str(), real));
    for (const auto& p : entries("/proc")) {
      if (p.find_first_not_of("0123456789") != std::string::npos) continue;
      char cwd[4096] = {};
      const ssize_t n = ::readlink(("/proc/" + p + "/cwd").c_str(), cwd, sizeof cwd - 1);
      EXPECT_FALSE(n > 0 && std::string(cwd, static_cast<std::size_t>(n)) == real)
          << "process " << p << " still works in the folder: " << read_file("/proc/" + p + "/cmdline");
    }
  }
  EXPECT_GE(ended, static_cast<int>(stops.size()) - 1);
}

TEST_F(Signals, SigkillThenANormalRunLeavesOneCompleteOutput) {
  int killed = 0;
  const double half_run = 0.5 * run_seconds();
  const std::vector<double> kill_moments =
      SANITIZED ? std::vector<double>{half_run, -1e-6} : std::vector<double>{half_run, -1e-6, -0.05, -0.2, -0.4};
  for (const double at : kill_moments) {
    const std::string what = "SIGKILL at " + std::to_string(at) + " s";
    const int status = run_and_signal(SIGKILL, at);
    if (WIFSIGNALED(status)) {
      ++killed;
      // Standard output into a file is line-buffered: the lines printed before the kill
      // are in the log, also those since the last outside program started (halfway
      // through, the levels were measured long ago).
      if (at == kill_moments.front()) {
        EXPECT_NE(read_file(dir_.file("log.txt")).find("\nWhite level     : "), std::string::npos) << what;
      }
    }
    // Nothing ends the children of a killed run: an exiftool may still finish its copy.
    wait_until_no_process_works_in(folder());
    // What a kill leaves is never under the output name: that is still the previous output.
    EXPECT_TRUE(read_file(folder() + "/big.DNG") == previous_) << what;
    const int again = run_and_signal(0, 0.0);
    EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << what << "\n"
                                                             << read_file(dir_.file("log.txt"));
    expect_clean(what);
  }
  EXPECT_GE(killed, static_cast<int>(kill_moments.size()) / 2);
}

}  // namespace
}  // namespace lumaweld
