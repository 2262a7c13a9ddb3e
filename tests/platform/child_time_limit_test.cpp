#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace lumaweld {
namespace {

TEST(ParseTimeLimit, WholeSecondsOnly) {
  const struct {
    const char* text;
    bool ok;
    int seconds;
  } cases[] = {{"0", true, 0},   {"2", true, 2},   {"600", true, 600},
               {"", false, 0},   {"-1", false, 0}, {"1.5", false, 0},
               {"5s", false, 0}, {" 5", false, 0}, {"99999999999", false, 0}};
  for (const auto& c : cases) {
    int s = -7;
    EXPECT_EQ(parse_time_limit(c.text, s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s, c.seconds) << c.text;
    }
  }
  int s = 0;
  EXPECT_FALSE(parse_time_limit(nullptr, s));
}

// A child past the limit is ended with its whole process group (the grandchild that holds
// the pipe open included), and says so; under the limit, or with none, it runs to its end.
TEST(ChildTimeLimit, EndsTheGroupPastTheLimit) {
  const int saved = child_time_limit();
  set_child_time_limit(1);
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  ExitInfo info = run_process({"sh", "-c", "sleep 30 & echo started; wait"}, &out);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(info.timed_out);
  EXPECT_FALSE(info.ok());
  EXPECT_TRUE(info.signaled);
  EXPECT_EQ(out, "started\n");
  EXPECT_LT(seconds, 20.0);  // the grandchild's pipe closed with it
  EXPECT_EQ(time_limit_message("dcraw"), "dcraw did not finish within 1 seconds (LUMAWELD_TIMEOUT)");

  info = run_process({"sh", "-c", "exit 3"});
  EXPECT_FALSE(info.timed_out);
  EXPECT_EQ(info.exit_status, 3);

  set_child_time_limit(0);
  info = run_process({"sh", "-c", "sleep 2"});
  EXPECT_TRUE(info.ok());
  EXPECT_FALSE(info.timed_out);
  set_child_time_limit(saved);
}

// A child whose limit counts from its reading: the time before (its output waiting unread
// on a full pipe) is not its own. Armed, it is held to the limit from then on; read
// without being armed, the wait arms it.
TEST(ChildTimeLimit, FromReadingCountsFromTheRead) {
  const int saved = child_time_limit();
  set_child_time_limit(1);
  ChildProcess::Setup setup;
  setup.capture_stdout = true;
  setup.time_limit_from_reading = true;
  // More than a pipe holds: it waits on the pipe until it is read.
  const std::vector<std::string> writer = {"sh", "-c", "exec head -c 4000000 /dev/zero"};
  for (const bool armed_late : {true, false}) {
    ChildProcess late;
    ChildProcess::Setup s = setup;
    s.time_limit_from_reading = armed_late;
    ASSERT_TRUE(late.start(writer, s));
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // unread all along
    late.arm_time_limit();
    std::size_t bytes = 0;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, late.stdout_stream())) > 0;) bytes += n;
    const ExitInfo finished = late.wait();
    EXPECT_EQ(finished.timed_out, !armed_late);  // from its start, the wait on the pipe was past the limit
    EXPECT_EQ(bytes == 4000000u, armed_late) << bytes;
  }

  ChildProcess hung;
  ASSERT_TRUE(hung.start({"sh", "-c", "exec sleep 30"}, setup));
  hung.arm_time_limit();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(hung.wait().timed_out);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);

  ChildProcess never_armed;
  ASSERT_TRUE(never_armed.start({"sh", "-c", "exec sleep 30"}, setup));
  EXPECT_TRUE(never_armed.wait().timed_out);
  set_child_time_limit(saved);
}

}  // namespace
}  // namespace lumaweld
