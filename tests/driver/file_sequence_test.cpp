// The pieces that let several files of a run overlap: the report held until the file's
// turn (printed then exactly as it would have been printed at once, both streams in their
// order), and the memory budget of reading the next file ahead.
#include "driver/file_sequence.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/queued_report.h"
#include "dir_files.h"
#include "in_temp_dir.h"
#include "platform/protected_files.h"

namespace lumaweld {
namespace {

// What `body` prints on standard output and standard error, both into one file, in the
// order the bytes arrive there.
std::string both_streams(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  const int file = ::open("streams.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(file, 1);
  ::dup2(file, 2);
  ::close(file);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  return test::read_file("streams.txt");
}

class QueuedReportTest : public test::InTempDirTest {};

TEST_F(QueuedReportTest, HeldUntilItsTurnThenPrintedAsAtOnce) {
  ProtectedFiles inputs;
  // The same report told at once and held: the same bytes in the same order.
  auto tell = [](Report& r) {
    r.printf("Input file      : %s\n", "a.CR2");
    r.eprintf("dcraw: warning %d\n", 1);
    r.printf("Full size       : %d x %d\n", 16, 12);
    r.printf("Active area     : 14 x 10\n");
    r.error_text("Error: a.CR2: gone\n");
  };
  const std::string at_once = both_streams([&] {
    ConsoleReport console(inputs);
    tell(console);
  });
  ASSERT_EQ(at_once,
            "Input file      : a.CR2\ndcraw: warning 1\nFull size       : 16 x 12\nActive area     : 14 x 10\n"
            "Error: a.CR2: gone\n");

  std::vector<std::string> order;
  QueuedReport held(inputs, "");
  held.set_before_live([&] {
    order.push_back("before");
    std::printf("earlier file's end\n");
  });
  const std::string while_held = both_streams([&] { tell(held); });
  EXPECT_EQ(while_held, "");
  EXPECT_FALSE(held.live());
  const std::string at_turn = both_streams([&] {
    held.go_live();
    held.go_live();  // once only
    held.printf("Camera          : x\n");
  });
  EXPECT_EQ(at_turn, "earlier file's end\n" + at_once + "Camera          : x\n");
  EXPECT_EQ(order, std::vector<std::string>{"before"});
}

// Writing a file or running a program on one cannot wait: the earlier files finish
// first, and what was held is printed before.
TEST_F(QueuedReportTest, APlotScriptBringsTheTurnForward) {
  write_recording_octave();
  setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  ProtectedFiles inputs;
  QueuedReport held(inputs, "");
  bool script_there_before = true;
  held.set_before_live([&] { script_there_before = ::access("curve.m", F_OK) == 0; });
  const std::string printed = both_streams([&] {
    held.printf("Half-res blending...\n");
    EXPECT_EQ(held.plot_script("curve.m", "x = 1;\n"), FileWrite::written);
  });
  EXPECT_TRUE(held.live());
  EXPECT_FALSE(script_there_before);
  EXPECT_EQ(printed, "Half-res blending...\n");
  EXPECT_EQ(test::read_file("octave-calls"), "--persist curve.m\n");
}

TEST(DecodeBudget, AFrameIsReadOnlyWhenItFitsBesideTheFilesInFlight) {
  constexpr std::int64_t MiB = std::int64_t{1} << 20;
  const std::int64_t frame = 5920LL * 3951;  // the 22-megapixel preset's samples
  const std::int64_t pipeline = frame * PIPELINE_BYTES_PER_PIXEL;  // a frame in the pipeline may still take this
  const std::int64_t needed = pipeline + 15 * WORK_BLOCK_BYTES +
                              frame * (READ_BYTES_PER_PIXEL + PIPELINE_BYTES_PER_PIXEL) + READ_AHEAD_MARGIN;
  struct Case {
    std::int64_t available, reserved, next;
    int workers;
    bool fits;
  } cases[] = {
      {needed, pipeline, frame, 15, true},
      {needed - 1, pipeline, frame, 15, false},
      {-1, pipeline, frame, 15, false},  // unknown: never
      {20480 * MiB, 4 * pipeline, frame, 15, true},
      {700 * MiB, pipeline, frame, 15, false},
      {needed, pipeline, frame, 16, false},      // one more work block
      {needed, pipeline, frame + 1, 15, false},  // a larger frame
      {needed, pipeline + 1, frame, 15, false},  // more in flight
      {needed, pipeline, 0, 15, true},
      {READ_AHEAD_MARGIN + WORK_BLOCK_BYTES, 0, 0, 1, true},
      {std::int64_t{1} << 62, 2147483647LL * 2 * 16, 2147483647LL * 2, 1024, true},
      // An identify run may claim 2^31 a side: no product may overflow.
      {std::int64_t{1} << 62, pipeline, 2000000000LL * 2000000001LL, 15, false},
      {std::int64_t{1} << 62, INT64_MAX, frame, 15, false},
      {INT64_MAX, 0, INT64_MAX, 15, false},
      {needed, -1, frame, 15, false},
      {needed, pipeline, frame, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.available) + " " + std::to_string(c.reserved) + " " + std::to_string(c.next));
    EXPECT_EQ(decode_fits(c.available, c.reserved, c.next, c.workers), c.fits);
  }
}

}  // namespace
}  // namespace lumaweld
