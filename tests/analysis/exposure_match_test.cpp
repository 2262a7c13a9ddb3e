#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "analysis_frames.h"
#include "base/parallel.h"
#include "golden.h"
#include "report_sinks.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using test::TestFrame;

constexpr int B = 8192;
constexpr int DDBB[4] = {0, 0, 1, 1};

// A 16-bit frame as the noise-level step leaves it: every column of a four-row group
// shows one level k (0 .. span-1) above black; dark rows B + k + dark_offset, bright rows
// B + round(ratio * k). Dark and bright histograms thus hold the same levels equally often.
TestFrame matched_pair_frame(double ratio, int dark_offset, int white = 40000, int W = 256, int H = 402,
                             int span = 2000) {
  TestFrame f(W, H, 16, 8, static_cast<std::uint16_t>(B));
  f.raw.black_level = B;
  f.raw.white_level = white;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int k = (x * 7 + (y / 4) * W) % span;
      const double v = DDBB[y % 4] ? B + std::round(ratio * k) : B + k + dark_offset;
      f.at(x, y) = clamp_u16(v);
    }
  return f;
}

struct MatchRun {
  ExposureMatch m;
  std::string out;
};

MatchRun match(TestFrame& f, bool plot = false, double log2_min = 4.0, double log2_max = 5.0,
               const GivenLine& given = {}) {
  testing::internal::CaptureStdout();
  MatchRun r;
  r.m = match_exposures(test::console(), f.raw, DDBB, log2_min, log2_max, plot, given);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

std::vector<std::uint16_t> samples_of(TestFrame& f) {
  return std::vector<std::uint16_t>(f.raw.buffer, f.raw.buffer + f.raw.width * f.raw.height);
}

TEST(ExposureMatch, ExactRatioEightFitsTheCursorOffset) {
  // 404 rows: the last row (403) is bright.
  TestFrame f = matched_pair_frame(8.0, 0, 40000, 256, 404);
  const std::vector<std::uint16_t> before = samples_of(f);
  const MatchRun r = match(f);
  // The dark cursor ends one past the matched level: y = x / 8 + 1 exactly.
  EXPECT_NEAR(r.m.a, 0.125, 1e-12);
  EXPECT_NEAR(r.m.b, 1.0, 1e-9);
  EXPECT_EQ(r.m.black_delta, r.m.b);
  EXPECT_NEAR(r.m.iso_ratio, 8.0, 1e-9);
  EXPECT_EQ(r.m.iso_difference_ev, std::log2(r.m.iso_ratio));
  EXPECT_EQ(r.m.bright_clip_level, static_cast<int>(std::trunc((40000.0 - B + r.m.b) * r.m.a + B)));
  EXPECT_EQ(r.m.raw_range, 40000 - B);
  EXPECT_EQ(r.m.dr_min_noise_ev, std::log2(40000.0 - B) - 4.0);
  EXPECT_EQ(r.m.dr_max_noise_ev, std::log2(40000.0 - B) - 5.0);
  char dr[128];
  std::snprintf(dr, sizeof dr, "Dynamic range   : %.02f (+) %.02f => %.02f EV (in theory)\n",
                r.m.dr_min_noise_ev, r.m.dr_max_noise_ev, r.m.iso_difference_ev + r.m.dr_max_noise_ev);
  EXPECT_EQ(r.out, std::string("ISO difference  : 3.00 EV (800)\nBlack delta     : 0.25\n") + dr);

  // Both rows of a matched pair end at the same level (to the truncation), every row of the
  // frame included: the last one, bright here, agrees with the dark rows of its group.
  const int W = f.raw.width, H = f.raw.height;
  ASSERT_EQ(DDBB[(H - 1) % 4], 1);
  for (int y = 0; y + 3 < H; y += 4)
    for (int x = 0; x < W; ++x) {
      const int k = before[static_cast<std::size_t>(y) * W + x] - B;
      for (int dy = 1; dy < 4; ++dy) ASSERT_LE(std::abs(f.at(x, y + dy) - f.at(x, y)), 1) << x << "," << y + dy;
      ASSERT_NEAR(f.at(x, y + 2), B + k, 1) << x << "," << y;
    }
  for (int x = 0; x < W; ++x) ASSERT_LE(std::abs(f.at(x, H - 1) - f.at(x, H - 4)), 1) << x;
}

TEST(ExposureMatch, InterceptLimit) {
  struct Case {
    int dark_offset;
    bool accepted;
  };
  // b comes out at dark_offset + 1 (the cursor offset).
  for (const Case c : {Case{990, true}, Case{-990, true}, Case{1500, false}, Case{-1200, false}}) {
    SCOPED_TRACE(c.dark_offset);
    TestFrame f = matched_pair_frame(8.0, c.dark_offset);
    const std::vector<std::uint16_t> before = samples_of(f);
    const MatchRun r = match(f);
    EXPECT_EQ(r.out.rfind("Black delta looks bad, skipping correction\n", 0) == 0, !c.accepted) << r.out;
    if (c.accepted) {
      EXPECT_NEAR(r.m.b, c.dark_offset + 1, 1e-6);
      EXPECT_NE(samples_of(f), before);
    } else {
      EXPECT_EQ(r.m.b, 0.0);
      EXPECT_EQ(r.m.black_delta, 0.0);
      EXPECT_EQ(r.m.bright_clip_level, 40000);
      EXPECT_EQ(samples_of(f), before);
      EXPECT_NE(r.out.find("Black delta     : 0.00\n"), std::string::npos);
      // The slope through the origin and the weighted means.
      EXPECT_GT(std::abs(r.m.a - 0.125), 1e-3);
    }
  }
}

TEST(ExposureMatch, ImplausibleRatio) {
  TestFrame f = matched_pair_frame(1.15, 0);
  const MatchRun r = match(f);
  EXPECT_NEAR(1 / r.m.a, 1.15, 0.02);
  EXPECT_EQ(r.m.iso_ratio, 1.0);
  EXPECT_EQ(r.m.iso_difference_ev, 0.0);
  EXPECT_EQ(r.out.substr(0, r.out.find("Black delta     :")),
            "Doesn't look like interlaced ISO\nISO difference  : 0.00 EV (100)\n");
}

TEST(ExposureMatch, OutOfRangeCorrectionsAreClamped) {
  {
    TestFrame f = matched_pair_frame(8.0, 500);
    f.at(3, 1) = 0;  // a dark row: 0 - b + a b is negative
    match(f);
    EXPECT_EQ(f.at(3, 1), 0);
  }
  {
    TestFrame f = matched_pair_frame(8.0, -300);
    f.at(3, 1) = 65535;  // 65535 - b + a b lies above the 16-bit range
    match(f);
    EXPECT_EQ(f.at(3, 1), 65535);
  }
}

TEST(ExposureMatch, NoSampleLeavesTheFrameAndAFiniteRatio) {
  // Too few pixels to pass the sample thresholds; and a white level of 0.
  for (int white : {40000, 0}) {
    SCOPED_TRACE(white);
    TestFrame f = matched_pair_frame(8.0, 0, white, 16, 12, 20);
    const std::vector<std::uint16_t> before = samples_of(f);
    const MatchRun r = match(f);
    EXPECT_EQ(samples_of(f), before);
    EXPECT_EQ(r.m.bright_clip_level, white);
    EXPECT_EQ(r.m.iso_ratio, 1.0);
    EXPECT_EQ(r.m.b, 0.0);
    EXPECT_EQ(r.out.substr(0, r.out.find("Black delta     :")),
              "Black delta looks bad, skipping correction\nDoesn't look like interlaced ISO\n"
              "ISO difference  : 0.00 EV (100)\n");
  }
}

TEST(ExposureMatch, NoiseFreeBorderGivesInfiniteRangeFigures) {
  TestFrame f = matched_pair_frame(8.0, 0);
  const double inf = INFINITY;
  const MatchRun r = match(f, false, -inf, -inf);
  EXPECT_TRUE(std::isinf(r.m.dr_min_noise_ev) && r.m.dr_min_noise_ev > 0);
  EXPECT_EQ(test::line_of(r.out, "Dynamic range"), "Dynamic range   : inf (+) inf => inf EV (in theory)");
  EXPECT_EQ(r.m.iso_ratio, r.m.iso_ratio);  // still a number
  EXPECT_GT(r.m.bright_clip_level, 0);
}

// Runs with the working directory and PATH of a test; restores both.
class InDirectory {
 public:
  InDirectory(const std::string& dir, const std::string& path) {
    EXPECT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    const char* p = std::getenv("PATH");
    path_ = p ? p : "";
    EXPECT_EQ(chdir(dir.c_str()), 0);
    setenv("PATH", path.c_str(), 1);
  }
  ~InDirectory() {
    setenv("PATH", path_.c_str(), 1);
    EXPECT_EQ(chdir(cwd_), 0);
  }

 private:
  char cwd_[4096];
  std::string path_;
};

void write_fake_octave(const std::string& dir) {
  const std::string file = dir + "/octave";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Records its arguments and whether the script was complete when it started.
  std::fputs(
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > octave.log\n"
      "tail -n 1 \"$2\" >> octave.log\n",
      f);
  std::fclose(f);
  chmod(file.c_str(), 0755);
}

std::vector<std::string> words(const std::string& line, const std::string& open) {
  EXPECT_EQ(line.rfind(open, 0), 0u) << line.substr(0, 40);
  EXPECT_EQ(line.substr(line.size() - 2), "];");
  std::istringstream in(line.substr(open.size(), line.size() - open.size() - 2));
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The histograms cover the rows from 8 above the active area (rounded down to a
// four-row group) to the last whole group, by row phase, whatever the thread count.
TEST(ExposureMatch, HistogramsCountEveryRowOnceOnAnyThreadCount) {
  TestFrame f = matched_pair_frame(3.0, 5, 40000, 131, 203);
  for (int y = 0; y < f.raw.height; ++y)  // a distinct value per row, so a lost or doubled row shows
    for (int x = 0; x < 3; ++x) f.at(x, y) = static_cast<std::uint16_t>(60000 + y);
  f.raw.active_area.y1 = 19;
  std::vector<int> dark_plain(65536, 0), bright_plain(65536, 0);
  for (int y = 8; y < 200; ++y)
    for (int x = 0; x < f.raw.width; ++x) ++(DDBB[y % 4] ? bright_plain : dark_plain)[f.at(x, y)];
  for (int threads : {1, 2, 7, 64}) {
    set_thread_count(threads);
    std::vector<int> dark, bright;
    exposure_histograms(f.raw, DDBB, dark, bright);
    EXPECT_EQ(dark, dark_plain) << threads << " threads";
    EXPECT_EQ(bright, bright_plain) << threads << " threads";
  }
  set_thread_count(0);
}

TEST(ExposureMatch, IsoCurveScriptAndOctave) {
  test::TempDir dir;
  write_fake_octave(dir.path());
  TestFrame f = matched_pair_frame(8.0, 0);
  std::vector<int> dark, bright;
  exposure_histograms(f.raw, DDBB, dark, bright);
  const MatchSamples samples = matching_samples(dark, bright, B, 40000);
  ASSERT_GT(samples.x.size(), 50u);

  MatchRun r;
  {
    InDirectory in(dir.path(), dir.path() + ":/usr/bin:/bin");
    r = match(f, true);
  }
  char ls[96];
  std::snprintf(ls, sizeof ls, "Least squares   : y = %f*x + %f\n", r.m.a, r.m.b);
  EXPECT_EQ(r.out.substr(0, r.out.find("ISO difference")), ls);

  const std::vector<std::string> lines = test::read_lines(dir.file("iso-curve.m"));
  ASSERT_EQ(lines.size(), 10u);
  const std::vector<std::string> xs = words(lines[0], "x = ["), ys = words(lines[1], "y = [");
  ASSERT_EQ(xs.size(), samples.x.size());
  ASSERT_EQ(ys.size(), samples.y.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    EXPECT_EQ(xs[i], std::to_string(samples.x[i]));
    EXPECT_EQ(ys[i], std::to_string(samples.y[i]));
  }
  const std::vector<std::string> hl = words(lines[2], "hl = ["), hh = words(lines[3], "hh = [");
  ASSERT_EQ(hl.size(), 65536u);
  ASSERT_EQ(hh.size(), 65536u);
  for (std::size_t v = 0; v < 65536; ++v) {
    ASSERT_EQ(hl[v], std::to_string(dark[v])) << v;
    ASSERT_EQ(hh[v], std::to_string(bright[v])) << v;
  }
  // Each value is followed by one blank, the line ends "];".
  EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " ];");
  char a[64], b[64];
  std::snprintf(a, sizeof a, "a = %f;", r.m.a);
  std::snprintf(b, sizeof b, "b = %f;", r.m.b);
  EXPECT_EQ(lines[4], a);
  EXPECT_EQ(lines[5], b);
  EXPECT_EQ(lines[6], "plot(x, y); hold on;");
  EXPECT_EQ(lines[7], "plot(x, y - b, 'g');");
  EXPECT_EQ(lines[8], "plot(x, a * x, 'r');");
  EXPECT_EQ(lines[9], "print -dpng iso-curve.png");
  EXPECT_EQ(test::read_lines(dir.file("octave.log")),
            (std::vector<std::string>{"--persist", "iso-curve.m", "print -dpng iso-curve.png"}));

  // Without the option: no line, no script.
  test::TempDir quiet;
  TestFrame g = matched_pair_frame(8.0, 0);
  {
    InDirectory in(quiet.path(), quiet.path() + ":/usr/bin:/bin");
    const MatchRun q = match(g, false);
    EXPECT_EQ(q.out.find("Least squares"), std::string::npos);
  }
  struct stat st;
  EXPECT_NE(stat(quiet.file("iso-curve.m").c_str(), &st), 0);
}

TEST(ExposureMatch, IsoCurveReportOrderWithoutOctaveOrScript) {
  // Equal exposures with a dark offset of 1500: the fit is rejected, the ratio implausible.
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    test::TempDir dir;
    if (blocked) mkdir(dir.file("iso-curve.m").c_str(), 0755);  // the script cannot be created
    TestFrame f = matched_pair_frame(1.0, 1500);
    MatchRun r;
    {
      InDirectory in(dir.path(), dir.file("nothing-here"));
      r = match(f, true);
    }
    char ls[96];
    std::snprintf(ls, sizeof ls, "Least squares   : y = %f*x + 0.000000\n", r.m.a);
    const std::string plot = blocked ? "**WARNING** cannot create iso-curve.m, plot skipped\n"
                                     : "octave not found; plot script iso-curve.m left for later\n";
    EXPECT_EQ(r.out.substr(0, r.out.find("Black delta     :")),
              std::string("Black delta looks bad, skipping correction\n") + ls + plot +
                  "Doesn't look like interlaced ISO\nISO difference  : 0.00 EV (100)\n");
    EXPECT_NE(r.out.find("Black delta     : 0.00\nDynamic range   : "), std::string::npos);
  }
}

// On generated frames: the ratio and the black offset between the readouts. Unclipped
// scenes: where the bright rows clip, the matching leans by up to ~0.09 EV on this size.
TEST(ExposureMatch, GeneratedFramesRatioAndBlackDelta) {
  for (double ratio : {2.0, 4.0, 8.0, 16.0}) {
    SCOPED_TRACE(ratio);
    synth::Params p = synth::preset_small();
    p.width = 480;
    p.height = 360;
    p.no_clip = true;
    p.iso_ratio = ratio;
    TestFrame f(synth::generate(p));
    const test::ChainResult r = test::run_chain(f);
    ASSERT_TRUE(r.pattern_ok) << r.out;
    EXPECT_NEAR(r.match.iso_difference_ev, std::log2(ratio), 0.05) << r.out;
  }
  auto printed_delta = [](double offset) {
    synth::Params p = synth::preset_small();
    p.seed = 7;
    p.dark_offset = offset;  // 14-bit units: +10 is +40 in 16-bit
    TestFrame f(synth::generate(p));
    const test::ChainResult r = test::run_chain(f);
    double delta = 0;
    EXPECT_EQ(std::sscanf(test::line_of(r.out, "Black delta     :").c_str(), "Black delta     : %lf", &delta),
              1)
        << r.out;
    return delta;
  };
  EXPECT_NEAR(printed_delta(10.0) - printed_delta(0.0), 10.0, 1.0);
}

LineFit fit_of(const TestFrame& f) {
  std::vector<int> dark, bright;
  exposure_histograms(f.raw, DDBB, dark, bright);
  return fit_line(matching_samples(dark, bright, f.raw.black_level, f.raw.white_level));
}

// A given value equal to the fitted one changes nothing, to the last bit of the frame and
// the report: the correction takes the line exactly as the fit gives it.
TEST(GivenLine, ValuesEqualToTheFitLeaveEverythingAsItIs) {
  TestFrame plain = matched_pair_frame(7.3, 37);
  const LineFit fit = fit_of(plain);
  const MatchRun without = match(plain);
  ASSERT_EQ(without.m.a, fit.a);
  ASSERT_EQ(without.m.b, fit.b);
  const GivenLine cases[] = {{fit.a, std::nullopt}, {std::nullopt, fit.b}, {fit.a, fit.b}};
  for (const GivenLine& given : cases) {
    SCOPED_TRACE(std::to_string(given.slope.has_value()) + std::to_string(given.black_delta.has_value()));
    const ExposureLine line = exposure_line(fit, given);
    EXPECT_EQ(line.a, fit.a);
    EXPECT_EQ(line.b, fit.b);
    TestFrame f = matched_pair_frame(7.3, 37);
    const MatchRun with = match(f, false, 4.0, 5.0, given);
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(samples_of(f), samples_of(plain));
    EXPECT_EQ(with.m.bright_clip_level, without.m.bright_clip_level);
  }
}

// Other values: the given one is used as it is, the other one is the least-squares answer
// with the given one held, and the correction and the report follow them.
TEST(GivenLine, OtherValuesReplaceTheFitAndTheRestIsFittedWithThem) {
  TestFrame f0 = matched_pair_frame(8.0, 40);
  const LineFit fit = fit_of(f0);
  ASSERT_NEAR(fit.b, 41, 1e-6);

  const ExposureLine slope_only = exposure_line(fit, {0.126, std::nullopt});
  EXPECT_EQ(slope_only.a, 0.126);
  EXPECT_EQ(slope_only.b, fit.my - 0.126 * fit.mx);
  EXPECT_FALSE(slope_only.rejected);
  // A slope far from the frame's puts the intercept beyond the sanity check: no correction,
  // but the given slope stays.
  const ExposureLine far = exposure_line(fit, {0.25, std::nullopt});
  EXPECT_TRUE(far.rejected);
  EXPECT_EQ(far.a, 0.25);
  EXPECT_EQ(far.b, 0.0);

  for (double b : {0.0, 20.0, -100.0}) {
    const ExposureLine delta_only = exposure_line(fit, {std::nullopt, b});
    EXPECT_EQ(delta_only.b, b);
    EXPECT_NEAR(delta_only.a, (fit.mxy - b * fit.mx) / fit.mxx, 1e-15) << b;
  }

  TestFrame f = matched_pair_frame(8.0, 40);
  const MatchRun r = match(f, false, 4.0, 5.0, {0.125, 20.0});
  EXPECT_EQ(r.m.a, 0.125);
  EXPECT_EQ(r.m.black_delta, 20.0);
  EXPECT_EQ(r.m.iso_ratio, 8.0);
  EXPECT_EQ(r.out.substr(0, r.out.find("Dynamic range")),
            "ISO difference  : 3.00 EV (800)\nBlack delta     : 5.00\n");
  // Dark rows lowered by b (1 - a) = 17.5, truncated toward zero.
  EXPECT_EQ(f.at(5, 1), f0.at(5, 1) - 18);
  EXPECT_EQ(r.m.bright_clip_level, static_cast<int>(std::trunc((40000.0 - B + 20.0) * 0.125 + B)));
}

// Given values where the fit has nothing to say: too few samples for a line. Both given:
// the frame is corrected with them. One given: the other cannot be fitted, the sanity
// check rejects the line as before, but a given slope stays the ratio.
TEST(GivenLine, FrameWithoutSamples) {
  struct Case {
    GivenLine given;
    bool corrected;
    const char* report;
  };
  const Case cases[] = {
      {{0.25, 8.0}, true, "ISO difference  : 2.00 EV (400)\nBlack delta     : 2.00\n"},
      {{0.25, std::nullopt},
       false,
       "Black delta looks bad, skipping correction\nISO difference  : 2.00 EV (400)\nBlack delta     : "
       "0.00\n"},
      {{std::nullopt, 8.0},
       false,
       "Black delta looks bad, skipping correction\nDoesn't look like interlaced ISO\n"
       "ISO difference  : 0.00 EV (100)\nBlack delta     : 0.00\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    TestFrame f = matched_pair_frame(8.0, 0, 40000, 16, 12, 20);
    const std::vector<std::uint16_t> before = samples_of(f);
    const MatchRun r = match(f, false, 4.0, 5.0, c.given);
    EXPECT_EQ(samples_of(f) != before, c.corrected);
    EXPECT_EQ(r.out.substr(0, r.out.find("Dynamic range")), c.report);
    EXPECT_TRUE(std::isfinite(r.m.iso_ratio));
  }
}

// What one frame's measurement yields for a shared one: the line match_exposures uses,
// the frame untouched; usable only when accepted with a plausible ratio.
TEST(GivenLine, MeasurementWithoutCorrection) {
  struct Case {
    double ratio;
    int dark_offset;
    bool usable;
  };
  for (const Case c :
       {Case{8.0, 40, true}, Case{1.15, 0, false}, Case{8.0, 1500, false}, Case{1.3, -50, true}}) {
    SCOPED_TRACE(c.ratio);
    TestFrame f = matched_pair_frame(c.ratio, c.dark_offset);
    const std::vector<std::uint16_t> before = samples_of(f);
    const ExposureLine line = measure_exposure_line(f.raw, DDBB);
    EXPECT_EQ(samples_of(f), before);
    EXPECT_EQ(exposure_line_usable(line), c.usable);
    const MatchRun r = match(f);
    EXPECT_EQ(line.a, r.m.a);
    EXPECT_EQ(line.b, r.m.b);
  }
  EXPECT_FALSE(exposure_line_usable({std::nan(""), 0, false}));
  EXPECT_FALSE(exposure_line_usable({0.0, 0, false}));
  EXPECT_FALSE(exposure_line_usable({-0.125, 0, false}));
}

}  // namespace
}  // namespace lumaweld
