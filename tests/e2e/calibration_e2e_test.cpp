// Whole-program runs through the calibration and interlace analysis on generated frames:
// the row pattern, unsupported patterns, the white level, the black debug files and the
// ISO curve plot with and without octave.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dng/dng_save.h"
#include "golden.h"
#include "platform/protected_files.h"
#include "report_sinks.h"
#include "run_program.h"
#include "synth.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

// Any failure of stat counts as absence, and a directory counts as existing, so a true result says
// only that the name is there.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One generated frame in a directory of its own. Construction generates the frame and writes it to
// disk but starts nothing, so a test can still change options before go(). Until go() has run,
// result holds nothing to check.
struct SynthRun {
  test::TempDir dir;
  test::RunOptions options;
  test::RunResult result;
  synth::Frame frame;

  explicit SynthRun(const synth::Params& p) : frame(synth::generate(p)) {
    options.cwd = dir.path();
    // The data is a DNG under a .CR2 name, so the program's output, frame.DNG, does not share a
    // name with the input.
    synth::write_dng(frame, dir.file("frame.CR2"));
  }
  void go(std::vector<std::string> args) {
    args.push_back("frame.CR2");
    result = test::run_lumaweld(args, options);
  }
  bool has_line(const std::string& line) const {
    // Both line breaks belong to the search, so the text must fill a whole line. A line at the
    // very start of the output would not be found, as no line break precedes it.
    return result.out.find("\n" + line + "\n") != std::string::npos;
  }
};

TEST(CalibrationRun, IsoPatternOfEveryLayout) {
  struct Case {
    synth::RowPattern pattern;
    bool late;
  };
  // The last two cases repeat ddBB and dBBd with late_start set. The expected report is asked of
  // the generated frame, so it need not be spelled out for each case here.
  const Case cases[] = {{synth::RowPattern::ddBB, false}, {synth::RowPattern::dBBd, false},
                        {synth::RowPattern::BddB, false}, {synth::RowPattern::BBdd, false},
                        {synth::RowPattern::ddBB, true},  {synth::RowPattern::dBBd, true}};
  for (const Case& c : cases) {
    synth::Params p = synth::preset_small();
    p.pattern = c.pattern;
    p.late_start = c.late;
    SynthRun run(p);
    SCOPED_TRACE(run.frame.expected_pattern_report());
    run.go({"--mean23", "--no-fullres"});
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_TRUE(run.has_line("ISO pattern     : " + run.frame.expected_pattern_report())) << run.result.out;
    EXPECT_TRUE(run.has_line("Output file     : frame.DNG")) << run.result.out;
  }
}

TEST(CalibrationRun, RowByRowInterlacingIsAbandoned) {
  synth::Params p = synth::preset_small();
  p.pattern = synth::RowPattern::BdBd;
  p.scene = synth::SceneKind::two_row;
  SynthRun run(p);
  run.go({});
  EXPECT_EQ(run.result.exit_status, 0);
  const std::string& out = run.result.out;
  const std::size_t at = out.find("Interlacing method not supported\nISO blending didn't work\n");
  // substr below would throw on npos, so a missing message has to end the test here.
  ASSERT_NE(at, std::string::npos) << out;
  // Nothing follows for the file: no noise levels, no output.
  EXPECT_EQ(out.substr(at), "Interlacing method not supported\nISO blending didn't work\n");
  EXPECT_FALSE(exists(run.dir.file("frame.DNG")));
}

TEST(CalibrationRun, WhiteLevelFromClippedAndUnclippedFrames) {
  {
    // The scene's top steps clip in both exposures: every channel repeats 15000.
    synth::Params p = synth::preset_small();
    // highlight counts units above black in the dark exposure, so three times the span overshoots
    // the white level even there. The reported figure lies 500 below the repeated sample: 15000
    // gives 14500, just as 20000 gives 19500 in the 16-bit test further down.
    p.highlight = 3.0 * (p.white_level - p.black_level);
    SynthRun run(p);
    run.go({"--mean23"});
    EXPECT_TRUE(run.has_line("White level     : 14500")) << run.result.out;
  }
  {
    synth::Params p = synth::preset_small();
    p.no_clip = true;
    SynthRun run(p);
    run.go({"--mean23"});
    EXPECT_TRUE(run.has_line("White level     : 12500")) << run.result.out;
  }
}

TEST(CalibrationRun, DebugBlackFiles) {
  synth::Params p = synth::preset_small();
  p.width = 420;  // wider and taller than the preview, so dcraw reads the raw image
  p.height = 280;
  p.row_drift = 12;
  p.column_pattern = 6;
  SynthRun run(p);
  run.go({"--debug-black", "--mean23"});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  // Both levels are read back from the program's own report, so the loop below checks that the
  // debug files agree with what was printed.
  int black = 0, white = 0;
  const std::string& out = run.result.out;
  ASSERT_EQ(std::sscanf(out.substr(out.find("Black level     : ")).c_str(), "Black level     : %d", &black),
            1);
  ASSERT_EQ(std::sscanf(out.substr(out.find("White level     : ")).c_str(), "White level     : %d", &white),
            1);
  struct File {
    const char* name;
    int black, white;  // -1: not known beforehand
  };
  const File files[] = {
      {"untouched.dng", 2048, white}, {"black.dng", -1, -1}, {"subtracted.dng", black, white}};
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(exists(run.dir.file(f.name)));
    test::RunOptions o;
    o.cwd = run.dir.path();
    // With -v dcraw prints the scaling line on standard error, and -c sends the image to standard
    // output, so no further file appears in the directory.
    const test::RunResult d = test::run_command({"dcraw", "-v", "-d", "-c", f.name}, o);
    int b = -1, w = -1;
    const std::size_t at = d.err.find("Scaling with darkness ");
    ASSERT_NE(at, std::string::npos) << d.err;
    ASSERT_EQ(std::sscanf(d.err.c_str() + at, "Scaling with darkness %d, saturation %d", &b, &w), 2);
    if (f.black >= 0) {
      EXPECT_EQ(b, f.black);
      EXPECT_EQ(w, f.white);
    } else {
      // The black frame's own extremes: around the black level, spread by drift and pattern.
      EXPECT_LT(b, black);
      EXPECT_GT(w, black);
      EXPECT_LT(w - b, 200);
    }
  }
}

TEST(CalibrationRun, WhiteLevelBeyondFourteenBitsIsAbandoned) {
  // A 16-bit frame written with our own DNG writer: ddBB rows (bright 8x dark) and a
  // region where every channel of both exposures reads 20000, which dcraw hands on as is.
  const int W = 420, H = 280, L = 40, T = 20;
  Image16 image;
  image.allocate(W, H, 1);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int k = 20 + (x * 13 + y * 7) % 900;
      // k runs from 20 to 919. At x = 40, y = 22 it is 20 + 674 = 694 and the row is bright,
      // giving 2048 + 8 * 694 = 7600; at y = 24 it is 708 in a dark row, giving 2756. The borders
      // stay at 2048.
      int v = x < L || y < T ? 2048 : 2048 + (y % 4 >= 2 ? 8 * k : k);
      // The flat region starts at x = L, which leaves the left border at black all the way down.
      // Its 20000 lies above the brightest patterned sample, 2048 + 8 * 919 = 9400.
      if (x >= L && y >= 200) v = 20000;
      image.at(x, y) = static_cast<std::uint16_t>(v);
    }
  RawDescriptor raw;
  raw.buffer = image.data();
  raw.width = W;
  raw.height = H;
  // The pitch is in bytes, two for each sample: 840 a row and 235200 for the frame.
  raw.pitch = 2 * W;
  raw.frame_size = raw.pitch * H;
  raw.white_level = 65535;
  // The active area is given as top, left, bottom, right, with the last two being edges and not
  // sizes. The crop counts from the active area's corner, hence 0, 0 and a size of 380 x 260.
  raw.active_area = {T, L, H, W};
  raw.crop = {0, 0, W - L, H - T};
  for (SRational& m : raw.color_matrix) m = {0, 10000};
  // Entries 0, 4 and 8 are the diagonal of the 3 x 3 matrix; at 10000/10000 they make it the
  // identity.
  raw.color_matrix[0] = raw.color_matrix[4] = raw.color_matrix[8] = {10000, 10000};
  test::TempDir dir;
  ASSERT_EQ(save_raw_dng(test::console(), raw, dir.file("wide.CR2"), ProtectedFiles{}), 1);
  test::RunOptions o;
  o.cwd = dir.path();
  const test::RunResult r = test::run_lumaweld({"wide.CR2"}, o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::size_t at = r.out.find("White level     : 19500\n");
  // The search for the failure message starts from this position, so the white level has to be
  // reported first. The missing pattern line shows that the run stops before the row pattern is
  // reported.
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ISO blending didn't work\n", at), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ISO pattern"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(dir.file("wide.DNG")));
}

TEST(CalibrationRun, NoiseFreeBorders) {
  // Deviation 0 in the borders: the noise logarithms are -inf, the range figures +inf;
  // they are reported as such and the file still goes through.
  synth::Params p = synth::preset_small();
  p.noise = false;
  SynthRun run(p);
  run.go({"--mean23"});
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_TRUE(run.has_line("Noise levels    : 0.00 0.00 0.00 0.00 (14-bit)")) << run.result.out;
  EXPECT_TRUE(run.has_line("Dynamic range   : inf (+) inf => inf EV (in theory)")) << run.result.out;
  EXPECT_TRUE(run.has_line("Output file     : frame.DNG")) << run.result.out;
}

TEST(CalibrationRun, IsoCurveWithAndWithoutOctave) {
  synth::Params p = synth::preset_small();
  {
    SynthRun run(p);
    const std::string bin = run.dir.file("bin");
    mkdir(bin.c_str(), 0755);
    std::FILE* f = std::fopen((bin + "/octave").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nprintf '%s\\n' \"$@\" >> octave.log\n", f);
    std::fclose(f);
    // fopen creates the file without execute permission, and the script could not be started
    // without it.
    chmod((bin + "/octave").c_str(), 0755);
    run.options.path_prefix = bin;
    run.go({"--iso-curve", "--mean23"});
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_NE(run.result.out.find("Least squares   : y = "), std::string::npos) << run.result.out;
    EXPECT_TRUE(exists(run.dir.file("iso-curve.m")));
    EXPECT_EQ(test::read_lines(run.dir.file("octave.log")),
              (std::vector<std::string>{"--persist", "iso-curve.m"}));
    EXPECT_TRUE(run.has_line("Output file     : frame.DNG"));
  }
  {
    // A new run has a new directory and no path prefix, so the script above is out of reach. The
    // missing plotter must cost only the plot: the conversion still has to finish with status 0.
    SynthRun run(p);
    run.go({"--iso-curve", "--mean23"});  // no octave installed here
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_TRUE(run.has_line("octave not found; plot script iso-curve.m left for later")) << run.result.out;
    EXPECT_TRUE(run.has_line("Output file     : frame.DNG"));
  }
}

}  // namespace
}  // namespace lumaweld
