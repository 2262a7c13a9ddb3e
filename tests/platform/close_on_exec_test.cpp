// Nothing the run holds open reaches a child: a dcraw or exiftool started beside another
// file's work gets its standard descriptors only (a pipe's write end held by a second
// child would keep the first one's reader from ever seeing the end of its stream).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "in_temp_dir.h"
#include "platform/exiftool.h"
#include "platform/memory.h"
#include "platform/pending_file.h"
#include "platform/process.h"

namespace lumaweld {
namespace {

namespace fs = std::filesystem;

// What the lister prints when it got the standard descriptors only.
constexpr const char* STANDARD_ONLY = "0\n1\n2\n";

std::string read_to_end(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Descriptors the test program was given by whoever started it (a terminal's, a test
// runner's) are no part of the run: they are marked close-on-exec here, so that what a
// child gets besides its standard three can only come from us.
class CloseOnExecTest : public test::InTempDirTest {
 protected:
  void SetUp() override {
    InTempDirTest::SetUp();
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.push_back(std::atoi(entry.path().filename().c_str()));
    for (int fd : fds) {
      const int flags = fd > 2 ? ::fcntl(fd, F_GETFD) : -1;
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
};

// Held open meanwhile: a stay-open exiftool (its socket and pipes), a child whose output
// and error streams are being read, a pending output file, and what reads /proc/meminfo.
// Each way of starting a child (a run read to its end, one whose error stream is
// collected, one linked to us like exiftool), from this thread and from another one.
TEST_F(CloseOnExecTest, ChildrenGetOnlyTheirStandardDescriptors) {
  fs::copy_file(std::string(LUMAWELD_FAKES_DIR) + "/exiftool", bin_ + "/exiftool");
  ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  ExifToolPool pool(1);
  ASSERT_TRUE(pool.start());
  ASSERT_TRUE(pool.run({"-copy", "x"}).ok());
  ChildProcess talking;
  ChildProcess::Setup setup;
  setup.capture_stdout = true;
  setup.capture_stderr = true;
  ASSERT_TRUE(talking.start({"yes"}, setup));  // writes until its reader goes
  PendingFile pending;
  ASSERT_TRUE(pending.create_beside("out.DNG"));
  ASSERT_TRUE(pending.write_all("x", 1));
  EXPECT_GT(available_memory_bytes(), 0);

  const auto listed_by_each_start = [] {
    std::string all;
    std::string out;
    const ExitInfo run = run_process({LUMAWELD_LIST_FDS}, &out);
    all += (run.ok() ? "" : "(run failed) ") + out;

    ChildProcess with_errors;
    ChildProcess::Setup s;
    s.capture_stdout = true;
    s.capture_stderr = true;
    if (with_errors.start({LUMAWELD_LIST_FDS}, s)) {
      std::string err;
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, with_errors.stdout_stream())) > 0;) all.append(buf, n);
      with_errors.wait_collecting_stderr(&err);
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      const int pid = spawn_linked_child({LUMAWELD_LIST_FDS}, -1, fds[1], -1);
      ::close(fds[1]);
      all += read_to_end(fds[0]);
      ::close(fds[0]);
      if (pid > 0) reap_child(pid);
    }
    return all;
  };
  const std::string expected = std::string(STANDARD_ONLY) + STANDARD_ONLY + STANDARD_ONLY;
  EXPECT_EQ(listed_by_each_start(), expected);
  std::string from_thread;
  std::thread([&] { from_thread = listed_by_each_start(); }).join();
  EXPECT_EQ(from_thread, expected);
  // exiftool itself, started with all of the above open (and answering: past its exec).
  ExifToolPool later(1);
  ASSERT_TRUE(later.run({"-copy", "y"}).ok());
  const std::string fd_folder = "/proc/" + std::to_string(later.first().pid()) + "/fd";
  int extra = 0;
  for (const auto& entry : fs::directory_iterator(fd_folder)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    // bash holds its script on a descriptor of its own (255), close-on-exec there
    if (fd > 2 && fd != 255) {
      ++extra;
      ADD_FAILURE() << "exiftool got descriptor " << fd << " -> " << fs::read_symlink(entry.path());
    }
  }
  EXPECT_EQ(extra, 0);
  later.finish();
  talking.wait();  // every copy of its pipe's read end gone: `yes` ends
}

}  // namespace
}  // namespace lumaweld
