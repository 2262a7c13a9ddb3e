// The run's few exiftools, with the stand-in exiftool: each reply reaches its own ticket
// whichever process ran it and whichever thread asked, the pool grows only when every
// process has work queued and never past its cap, a hung command ends its own process
// only, and the end of the run ends every process (a hung one and its children too).
#include "platform/exiftool.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "in_temp_dir.h"
#include "platform/process.h"
#include "run_program.h"

namespace lumaweld {
namespace {

namespace fs = std::filesystem;


class ExifToolPoolTest : public test::InTempDirTest {
 protected:
  void SetUp() override {
    InTempDirTest::SetUp();
    fs::copy_file(std::string(LUMAWELD_FAKES_DIR) + "/exiftool", bin_ + "/exiftool");
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_EXIFTOOL_ECHO", "1", 1);
    saved_limit_ = child_time_limit();
  }
  void TearDown() override {
    for (const char* name : {"FAKE_EXIFTOOL_ECHO", "FAKE_EXIFTOOL_DELAY", "FAKE_EXIFTOOL_HANG_ON",
                             "FAKE_EXIFTOOL_SLEEPER"})
      ::unsetenv(name);
    set_child_time_limit(saved_limit_);
    InTempDirTest::TearDown();
  }
  // The copy's reply the stand-in gives for `name` from the process `pid`.
  static std::string echo(const std::string& name, int pid) {
    return "    1 image files updated\n" + name + " by " + std::to_string(pid) + "\n";
  }
  int saved_limit_ = 0;
};

// Commands queued faster than they are answered spread over the cap's processes; every
// reply, collected in any order, is its own command's, from the process its ticket names.
TEST_F(ExifToolPoolTest, RepliesReachTheirTicketsAcrossProcesses) {
  ::setenv("FAKE_EXIFTOOL_DELAY", "0.2", 1);
  ExifToolPool pool(3);
  std::vector<ExifToolPool::Ticket> tickets;
  for (int i = 0; i < 9; ++i) {
    tickets.push_back(pool.submit({"-copy", "file" + std::to_string(i)}));
    ASSERT_TRUE(tickets.back().queued());
    EXPECT_LE(pool.size(), 3);
  }
  EXPECT_EQ(pool.size(), 3);
  std::set<ExifTool*> used;
  for (const auto& t : tickets) used.insert(t.tool);
  EXPECT_EQ(used.size(), 3u);
  std::set<int> pids;
  for (int i = 8; i >= 0; --i) {
    const int pid = tickets[i].tool->pid();
    pids.insert(pid);
    const ExifTool::Reply r = ExifToolPool::collect(tickets[i]);
    EXPECT_TRUE(r.ok()) << i;
    EXPECT_EQ(r.out, echo("file" + std::to_string(i), pid)) << i;
  }
  EXPECT_EQ(pids.size(), 3u);
}

// One command at a time never needs a second process.
TEST_F(ExifToolPoolTest, GrowsOnlyWhenEveryProcessIsBusy) {
  ExifToolPool pool(3);
  ASSERT_TRUE(pool.start());
  const int pid = pool.first().pid();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pool.run({"-copy", "f" + std::to_string(i)}).out, echo("f" + std::to_string(i), pid));
  EXPECT_EQ(pool.size(), 1);
  // A reply that came but was not yet collected leaves the process free for the next.
  const ExifToolPool::Ticket a = pool.submit({"-copy", "a"});
  ::usleep(300000);
  const ExifToolPool::Ticket b = pool.submit({"-copy", "b"});
  EXPECT_EQ(a.tool, b.tool);
  EXPECT_EQ(pool.size(), 1);
  EXPECT_EQ(ExifToolPool::collect(b).out, echo("b", pid));
  EXPECT_EQ(ExifToolPool::collect(a).out, echo("a", pid));
  // A cap of one keeps one process, however much is queued.
  ::setenv("FAKE_EXIFTOOL_DELAY", "0.1", 1);
  ExifToolPool single(1);
  std::vector<ExifToolPool::Ticket> queued;
  for (int i = 0; i < 4; ++i) queued.push_back(single.submit({"-copy", "s" + std::to_string(i)}));
  EXPECT_EQ(single.size(), 1);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ExifToolPool::collect(queued[i]).ok());
}

// Several threads submit and collect at once; threads that end before the processes do
// (a file's read) leave them running.
TEST_F(ExifToolPoolTest, ThreadsShareThePool) {
  ::setenv("FAKE_EXIFTOOL_DELAY", "0.05", 1);
  ExifToolPool pool(3);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        const ExifToolPool::Ticket ticket = pool.submit({"-copy", name});
        const int pid = ticket.tool ? ticket.tool->pid() : -1;
        const ExifTool::Reply r = ExifToolPool::collect(ticket);
        if (!r.ok() || r.out != echo(name, pid)) ++wrong[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_LE(pool.size(), 3);
  // Every process was started by a thread that has ended since: all still run and answer.
  EXPECT_EQ(pool.running(), pool.size());
  std::vector<ExifToolPool::Ticket> late;
  for (int i = 0; i < 6; ++i) late.push_back(pool.submit({"-copy", "late" + std::to_string(i)}));
  for (const auto& t : late) EXPECT_TRUE(ExifToolPool::collect(t).ok());
  EXPECT_EQ(pool.running(), pool.size());
}

// A hung command ends its own process at the limit: the command queued behind it runs in
// a new process, and the other process goes on untouched.
TEST_F(ExifToolPoolTest, HungCommandEndsOnlyItsOwnProcess) {
  ::setenv("FAKE_EXIFTOOL_HANG_ON", "hang.DNG", 1);
  ::setenv("FAKE_EXIFTOOL_SLEEPER", dir_.file("sleeper").c_str(), 1);
  set_child_time_limit(1);
  ExifToolPool pool(2);
  const ExifToolPool::Ticket hung = pool.submit({"-copy", "hang.DNG"});
  ASSERT_TRUE(hung.queued());
  const int hung_pid = hung.tool->pid();
  const ExifToolPool::Ticket behind = ExifToolPool::submit(*hung.tool, {"-copy", "behind"});
  const ExifToolPool::Ticket other = pool.submit({"-copy", "other"});
  ASSERT_NE(other.tool, hung.tool);
  const int other_pid = other.tool->pid();

  EXPECT_EQ(ExifToolPool::collect(other).out, echo("other", other_pid));
  const ExifTool::Reply r = ExifToolPool::collect(hung);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(test::process_alive(hung_pid));
  const int new_pid = hung.tool->pid();
  EXPECT_NE(new_pid, hung_pid);
  EXPECT_EQ(ExifToolPool::collect(behind).out, echo("behind", new_pid));
  long sleeper = 0;
  std::ifstream(dir_.file("sleeper")) >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(test::process_alive(static_cast<pid_t>(sleeper)));
  EXPECT_EQ(other.tool->pid(), other_pid);
  EXPECT_TRUE(pool.run({"-copy", "next"}).ok());
  EXPECT_EQ(pool.size(), 2);
}

// The end of the run ends every process within the limit, one hung with a child of its
// own among them, and leaves no child behind.
TEST_F(ExifToolPoolTest, FinishEndsEveryProcess) {
  ::setenv("FAKE_EXIFTOOL_HANG_ON", "hang.DNG", 1);
  ::setenv("FAKE_EXIFTOOL_SLEEPER", dir_.file("sleeper").c_str(), 1);
  set_child_time_limit(2);
  ExifToolPool pool(3);
  const ExifToolPool::Ticket hung = pool.submit({"-copy", "hang.DNG"});
  ::setenv("FAKE_EXIFTOOL_DELAY", "0.2", 1);
  std::vector<ExifToolPool::Ticket> busy;
  for (int i = 0; i < 4; ++i) busy.push_back(pool.submit({"-copy", "b" + std::to_string(i)}));
  ASSERT_EQ(pool.size(), 3);
  std::vector<int> pids;
  for (const ExifTool* tool : {busy[0].tool, busy[1].tool, hung.tool}) pids.push_back(tool->pid());
  ExifToolPool::forget(hung);
  for (const auto& t : busy) {
    const ExifTool::Reply r = ExifToolPool::collect(t);
    EXPECT_TRUE(r.ok()) << r.err;  // also those collected after waiting out the hung one's limit
  }
  const auto start = std::chrono::steady_clock::now();
  pool.finish();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10.0);  // the hung one at its limit (2 s), the others beside it
  EXPECT_EQ(pool.running(), 0);
  for (int pid : pids) EXPECT_FALSE(test::process_alive(pid)) << pid;
  long sleeper = 0;
  std::ifstream(dir_.file("sleeper")) >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(test::process_alive(static_cast<pid_t>(sleeper)));
}

}  // namespace
}  // namespace lumaweld
