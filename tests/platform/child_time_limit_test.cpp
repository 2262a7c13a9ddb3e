#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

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

}  // namespace
}  // namespace lumaweld
