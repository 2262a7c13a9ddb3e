// The pipeline's entry on a frame already in memory (what the driver runs after reading
// and what the fuzz target runs), on frames whose geometry came out of bad identify
// output. Under the sanitizers these show any read outside the frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "driver/pipeline.h"
#include "driver/file_data.h"
#include "report_sinks.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

// Runs the test body inside a temporary working directory (the saves go there).
class InTempDir {
 public:
  InTempDir() {
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) previous_ = buf;
    EXPECT_EQ(::chdir(dir.path().c_str()), 0);
  }
  ~InTempDir() { (void)!::chdir(previous_.c_str()); }
  test::TempDir dir;

 private:
  std::string previous_ = "/";
};

// Rows in pairs of a dark and a bright exposure (ddBB) with some texture, black 2048 in
// the masked area.
void fill_interlaced(FileData& ctx, int width, int height, int left, int top) {
  ctx.full_width = width;
  ctx.full_height = height;
  ctx.active_width = width - left;
  ctx.active_height = height - top;
  ctx.left_border = left;
  ctx.top_border = top;
  ctx.frame.allocate(width, height, 1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int v;
      if (x < left || y < top)
        v = 2046 + (x * 3 + y * 5) % 5;
      else if (y % 4 < 2)
        v = 2300 + (x * 37 + y * 11) % 200;
      else
        v = 5000 + (x * 53 + y * 29) % 400 * 20;
      ctx.frame.at(x, y) = static_cast<std::uint16_t>(v);
    }
}

// Found by the pipeline fuzz target: identify output whose image area is taller or wider
// than the frame gave negative borders, and the white level scan read rows above the
// frame. Both shapes now run through to the output with the borders kept inside.
TEST(FrameEntry, ImageAreaLargerThanTheFrameStaysInsideTheSamples) {
  struct Case {
    int width, height, left, top;
  } cases[] = {{32, 24, 1, -1}, {32, 24, -2, 0}, {20, 20, -3, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.left) + "/" + std::to_string(c.top));
    InTempDir cwd;
    Session session;
    FileData ctx;
    ctx.input_name = "frame.CR2";
    fill_interlaced(ctx, c.width, c.height, c.left, c.top);
    test::RecordingReport report;
    process_frame(session, ctx, report, SaveSetup{false});
    const std::string& out = report.out;
    EXPECT_NE(out.find("Black borders   : N/A\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Output file     : frame.DNG\n"), std::string::npos) << out;
    EXPECT_EQ(::access(cwd.dir.file("frame.DNG").c_str(), F_OK), 0);
    EXPECT_EQ(ctx.raw.buffer, ctx.frame.data());  // the descriptor lives with the file's frame
  }
}

// The row detection fails on this frame: a few samples at one level near the top of every
// row phase (small specular lights) put all four cursors at that level, so no phase is
// above their median: "Bright/dark detection error", and the file ends with "ISO blending
// didn't work". Given the pattern (by the user, or by the run's shared measurement), the
// detection is not needed and the file converts.
TEST(FrameEntry, GivenPatternConvertsAFrameWhoseRowDetectionFails) {
  for (bool given : {false, true}) {
    SCOPED_TRACE(given);
    InTempDir cwd;
    Session session;
    if (given) session.given.row_is_bright = std::array<int, 4>{0, 0, 1, 1};
    FileData ctx;
    ctx.input_name = "lights.CR2";
    fill_interlaced(ctx, 96, 64, 16, 8);
    for (int y = 8; y < 64; ++y)
      for (int x = 16; x < 96; ++x) {
        if (y % 4 >= 2) ctx.frame.at(x, y) = static_cast<std::uint16_t>(5000 + (x * 53 + y * 29) % 400 * 10);
        if (y < 28 && x >= 40 && x < 43) ctx.frame.at(x, y) = 12000;  // 15 in each row phase
      }
    test::RecordingReport report;
    const FileOutcome outcome = process_frame(session, ctx, report, SaveSetup{false});
    const std::string& out = report.out;
    EXPECT_NE(out.find("ISO pattern     : " + std::string(given ? "ddBB" : "dddd") + " RGGB\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Bright/dark detection error\nISO blending didn't work\n") != std::string::npos,
              !given)
        << out;
    EXPECT_EQ(outcome, given ? FileOutcome::converted : FileOutcome::skipped);
    EXPECT_EQ(::access(cwd.dir.file("lights.DNG").c_str(), F_OK) == 0, given);
  }
}

}  // namespace
}  // namespace lumaweld
