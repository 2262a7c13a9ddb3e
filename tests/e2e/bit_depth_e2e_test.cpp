// Whole-program runs on 10- and 12-bit frames (as video recordings export them) beside their
// 14-bit twin: the same scene, exposed the same way against each depth's range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "program_run.h"
#include "run_program.h"
#include "synth.h"

namespace lumaweld {
namespace {

using test::has_line;
using test::ProgramRun;
using test::read_with_dcraw;
using test::report_number;
using test::Samples;

struct Stat {
  double n = 0, s = 0, s2 = 0;
  void add(double v) { n += 1, s += v, s2 += v * v; }
  double mean() const { return s / n; }
  double sd() const { return std::sqrt(s2 / n - mean() * mean()); }
};

TEST(BitDepthE2E, TenAndTwelveBitFramesConvertLikeTheirFourteenBitTwin) {
  struct Case {
    const char* name;
    int bits;
    bool words;  // stored in 16-bit words: only the white level tells the depth
  } cases[] = {
      {"14-bit", 14, false},
      {"12-bit, packed", 12, false},
      {"10-bit, packed", 10, false},
      {"12-bit in 16-bit words", 12, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int bits = c.bits;
    synth::Params p = synth::preset_small();
    ASSERT_TRUE(synth::set_bit_depth(&p, bits));
    if (c.words) p.bits = 14;  // the same levels and noise, written as 16-bit words
    p.seed = 3;
    p.width = 480;
    p.height = 320;
    p.iso_ratio = 8;
    ProgramRun run(p, {});
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
    const std::string& report = run.result.out;
    const std::string depth_line =
        "Bit depth       : " + std::to_string(bits) + " (samples shifted to 14-bit)";
    EXPECT_EQ(report.find("Bit depth"), bits == 14 ? std::string::npos : report.find(depth_line)) << report;
    EXPECT_TRUE(has_line(report, "ISO pattern     : ddBB RGGB")) << report;
    EXPECT_TRUE(has_line(report, "Output file     : shot.DNG")) << report;

    // The ISO difference against the truth, log2 of the ratio.
    const double iso_ev = report_number(report, "ISO difference  : ");
    EXPECT_NEAR(iso_ev, 3.0, 0.1) << report;

    // Dynamic range gained in the deep shadows, as for the 14-bit frames: the noise of the
    // output against the scene, and of the dark exposure alone on its own rows, both on
    // the output's 16-bit scale.
    Samples out;
    ASSERT_TRUE(read_with_dcraw(run.dir.file("shot.DNG"), out));
    const synth::Frame& f = run.frame;
    ASSERT_EQ(out.width, f.width);
    ASSERT_EQ(out.height, f.height);
    const double black14 = report_number(report, "Black level     : ");
    ASSERT_FALSE(std::isnan(black14)) << report;
    const double to16 = std::ldexp(4.0, 14 - bits);  // one unit of the frame on the 16-bit scale
    Stat shadow_out, shadow_dark;
    for (int y = f.top_border + 8; y < f.height - 8; ++y)
      for (int x = f.left_border + 8; x < f.width - 8; ++x) {
        double hi = 0;
        for (int dy = -4; dy <= 4; dy += 2)
          for (int dx = -4; dx <= 4; dx += 2)
            hi = std::max(hi, static_cast<double>(f.truth_at(x + dx, y + dy)));
        // Below a quarter of a 16-bit unit of the scene: read noise is all there is.
        if (hi * to16 >= 4.0) continue;
        const double t = f.truth_at(x, y) * to16;
        shadow_out.add(out.at(x, y) - 4 * black14 - t);
        if (!f.bright_row(y)) shadow_dark.add((f.at(x, y) - p.black_level) * to16 - t);
      }
    ASSERT_GT(shadow_out.n, 500);
    ASSERT_GT(shadow_dark.n, 200);
    const double gain_ev = std::log2(shadow_dark.sd() / shadow_out.sd());
    std::printf(
        "%s: ISO difference %.2f EV; deep shadows %.2f (16-bit) against %.2f for the dark exposure "
        "alone: %.2f EV gained\n",
        c.name, iso_ev, shadow_out.sd(), shadow_dark.sd(), gain_ev);
    EXPECT_GE(gain_ev, 2.5);
    EXPECT_LT(std::abs(shadow_out.mean()), 1.0);

    // A container other readers take: LibRaw sees the full frame and its Bayer layout.
    const test::RunResult id = test::run_command({"raw-identify", "-v", run.dir.file("shot.DNG")});
    ASSERT_TRUE(id.started) << "raw-identify missing";
    EXPECT_TRUE(has_line(id.out, "Full size:    480 x 320")) << id.out;
    EXPECT_TRUE(has_line(id.out, "Filter pattern: RGGBRGGBRGGBRGGB")) << id.out;
  }
}

}  // namespace
}  // namespace lumaweld
