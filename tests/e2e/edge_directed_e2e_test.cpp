// Whole-program runs of the default reconstruction: its two debug exits, and the gain over
// mean23 where the missing exposure is really needed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "program_run.h"

namespace lumaweld {
namespace {

using test::ProgramRun;
using test::Samples;

synth::Params small_frame() {
  synth::Params p = synth::preset_small();
  p.seed = 11;
  return p;
}

std::string last_line(const std::string& text) {
  const auto lines = test::split_lines(text);
  return lines.empty() ? "" : lines.back();
}

TEST(EdgeDirectedE2E, DebugAmazeWritesTheDemosaicFilesThenExits) {
  for (const auto& options : {std::vector<std::string>{"--debug-amaze"},
                              std::vector<std::string>{"--debug-edge", "--debug-amaze"}}) {
    ProgramRun run(small_frame(), options);
    SCOPED_TRACE(options.size() == 1 ? "--debug-amaze" : "--debug-edge --debug-amaze");
    EXPECT_EQ(run.result.exit_status, 1);
    EXPECT_EQ(last_line(run.result.out), "debug exit");
    for (const char* name : {"amaze-input.dng", "amaze-red.dng", "amaze-green.dng", "amaze-blue.dng"}) {
      Samples s;
      EXPECT_TRUE(test::read_with_dcraw(run.dir.file(name), s)) << name;
      EXPECT_EQ(s.width, run.frame.width) << name;
      EXPECT_EQ(s.height, run.frame.height) << name;
    }
    // The program ends before the edge search and the output.
    EXPECT_FALSE(run.exists("edges.dng"));
    EXPECT_FALSE(run.exists("shot.DNG"));
    EXPECT_EQ(run.result.out.find("Edge-directed interpolation..."), std::string::npos);
  }
}

TEST(EdgeDirectedE2E, DebugEdgeWritesLuminanceAndDirectionMapThenExits) {
  ProgramRun run(small_frame(), {"--debug-edge"});
  EXPECT_EQ(run.result.exit_status, 1);
  EXPECT_EQ(last_line(run.result.out), "debug exit");
  EXPECT_NE(run.result.out.find("Edge-directed interpolation...\n"), std::string::npos);
  // With the debug option every pixel is searched and no statistics are printed.
  EXPECT_EQ(run.result.out.find("Semi-overexposed"), std::string::npos);
  EXPECT_FALSE(run.exists("shot.DNG"));
  EXPECT_FALSE(run.exists("amaze-input.dng"));
  // dcraw ran on both files (its document mode writes a PGM beside each).
  EXPECT_TRUE(run.exists("edges.pgm"));
  EXPECT_TRUE(run.exists("edge-map.pgm"));

  Samples map;
  ASSERT_TRUE(test::read_with_dcraw(run.dir.file("edge-map.dng"), map));
  const double black14 = test::report_number(run.result.out, "Black level     : ");
  ASSERT_FALSE(std::isnan(black14));
  const int B = 4 * static_cast<int>(black14);
  // Direction d is drawn d EV above black on even rows and 10 - d EV on odd rows:
  // B + 4 (2^k - 1) for k = 0 .. 10.
  std::set<int> levels;
  for (int k = 0; k <= 10; ++k) levels.insert(B + 4 * ((1 << k) - 1));
  std::set<int> seen;
  for (int y = 5; y < map.height - 6; ++y)
    for (int x = 5; x < map.width - 6; ++x) {
      const int v = static_cast<int>(map.at(x, y));
      ASSERT_TRUE(levels.count(v)) << "sample " << v << " at " << x << "," << y;
      seen.insert(v);
    }
  EXPECT_GT(seen.size(), 3u) << "the chart's edges should give several directions";
}

// Deep shadows everywhere (the brightest wedge step 60 units above black in the dark
// exposure): the bright exposure is interpolated at every dark row by either method.
// Following the local edge must reproduce the scene better than the vertical mean.
TEST(EdgeDirectedE2E, FollowsEdgesBetterThanMean23InTheDeepShadows) {
  synth::Params p = synth::preset_small();
  p.seed = 5;
  p.width = 480;
  p.height = 320;
  p.highlight = 60;
  // Little noise, so that the error is the interpolation's own.
  p.dark_read_noise = 0.5;
  p.bright_read_noise = 0.5;
  p.gain = 0;
  double rms[2] = {0, 0}, rms_edges[2] = {0, 0};
  const char* method[2] = {"--amaze-edge", "--mean23"};
  for (int m = 0; m < 2; ++m) {
    ProgramRun run(p, {method[m], "--debug-blend"});
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
    Samples bright;
    ASSERT_TRUE(test::read_with_dcraw(run.dir.file("bright.dng"), bright));
    const synth::Frame& f = run.frame;
    // Error of the interpolated bright exposure at dark rows against the scene (16-bit
    // units, dark scale), about its mean so that the black level drops out.
    // Edge pixels: where the scene changes by more than 20 % between the rows two apart.
    double sum = 0, sum2 = 0, esum2 = 0;
    long n = 0, ne = 0;
    for (int y = f.top_border + 8; y < f.height - 8; ++y) {
      if (f.bright_row(y)) continue;
      for (int x = f.left_border + 8; x < f.width - 8; ++x) {
        const double e = bright.at(x, y) - 4.0 * f.truth_at(x, y);
        sum += e;
        sum2 += e * e;
        ++n;
      }
    }
    const double mean = sum / static_cast<double>(n);
    for (int y = f.top_border + 8; y < f.height - 8; ++y) {
      if (f.bright_row(y)) continue;
      for (int x = f.left_border + 8; x < f.width - 8; ++x) {
        const double t = f.truth_at(x, y);
        const double up = f.truth_at(x, y - 2), down = f.truth_at(x, y + 2);
        if (std::fabs(up - down) <= 0.2 * (t + 1)) continue;
        const double e = bright.at(x, y) - 4.0 * t - mean;
        esum2 += e * e;
        ++ne;
      }
    }
    rms[m] = std::sqrt(sum2 / static_cast<double>(n) - mean * mean);
    rms_edges[m] = std::sqrt(esum2 / static_cast<double>(ne));
    if (m == 0) {
      EXPECT_NE(run.result.out.find("Deep shadows    : 100.00%"), std::string::npos) << run.result.out;
    }
  }
  std::printf("interpolated bright exposure at dark rows, rms error (16-bit): edge-directed %.2f, mean23 %.2f;"
              " at edges %.2f and %.2f\n",
              rms[0], rms[1], rms_edges[0], rms_edges[1]);
  EXPECT_LT(rms[0], rms[1]);
  EXPECT_LT(rms_edges[0], 0.9 * rms_edges[1]);
}

}  // namespace
}  // namespace lumaweld

namespace lumaweld {
namespace {

// The full-size preset through the default method: the output keeps the loaded geometry
// and is read by dcraw and by an independent raw reader. (Left out of the checked builds,
// where a 22-megapixel run takes minutes and adds nothing the fuzzer does not cover.)
TEST(EdgeDirectedE2E, FullSizeFrameConverts) {
#ifdef LUMAWELD_CHECKED
  GTEST_SKIP() << "full-size run left to the release build";
#endif
  synth::Params p = synth::preset_22mp();
  p.rgb_truth = false;
  test::ProgramRun run(p, {});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_TRUE(test::has_line(run.result.out, "Full size       : 5920 x 3950")) << run.result.out;
  EXPECT_TRUE(test::has_line(run.result.out, "Output file     : shot.DNG"));
  test::Samples out;
  ASSERT_TRUE(test::read_with_dcraw(run.dir.file("shot.DNG"), out));
  EXPECT_EQ(out.width, 5920);
  EXPECT_EQ(out.height, 3950);
  const test::RunResult id = test::run_command({"raw-identify", "-v", run.dir.file("shot.DNG")});
  ASSERT_TRUE(id.started) << "raw-identify missing";
  EXPECT_TRUE(test::has_line(id.out, "Full size:   5920 x 3950")) << id.out;
  EXPECT_TRUE(test::has_line(id.out, "Image size:  5800 x 3870")) << id.out;
}

}  // namespace
}  // namespace lumaweld
