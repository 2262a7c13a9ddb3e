// Whole-program runs on generated frames for the blending and output stages: the quality
// gained against the known scene, the row restore, the option paths and the debug files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "program_run.h"
#include "synth.h"

namespace lumaweld {
namespace {

using test::has_line;
using test::ProgramRun;
using test::read_with_dcraw;
using test::report_number;
using test::Samples;

TEST(BlendingE2E, QualityAgainstTheSceneWithMean23) {
  synth::Params p = synth::preset_small();
  p.seed = 3;
  p.width = 480;
  p.height = 320;
  p.iso_ratio = 8;
  ProgramRun run(p, {"--mean23"});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  Samples out;
  ASSERT_TRUE(read_with_dcraw(run.dir.file("shot.DNG"), out));
  const synth::Frame& f = run.frame;
  ASSERT_EQ(out.width, f.width);
  ASSERT_EQ(out.height, f.height);

  const std::string& report = run.result.out;
  const double black14 = report_number(report, "Black level     : ", "%lf");
  const double white14 = report_number(report, "White level     : ", "%lf");
  const double ideal = report_number(report, "Noise level     : ", "%*f (16-bit), ideally %lf");
  ASSERT_FALSE(std::isnan(black14) || std::isnan(white14) || std::isnan(ideal)) << report;
  const double B = 4 * black14, range14 = white14 - black14;

  // Every figure is taken where the scene is flat (the 25 same-colour samples around a pixel
  // within 10% of each other), so that it measures noise and level, not edges.
  auto flat_window = [&](int x, int y, double* lo, double* hi) {
    *lo = 1e30;
    *hi = -1e30;
    for (int dy = -4; dy <= 4; dy += 2)
      for (int dx = -4; dx <= 4; dx += 2) {
        const double t = f.truth_at(x + dx, y + dy);
        *lo = std::min(*lo, t);
        *hi = std::max(*hi, t);
      }
  };
  struct Stat {
    double n = 0, s = 0, s2 = 0;
    void add(double v) { n += 1, s += v, s2 += v * v; }
    double mean() const { return s / n; }
    double sd() const { return std::sqrt(s2 / n - mean() * mean()); }
    double rms() const { return std::sqrt(s2 / n); }
  };
  // Deep shadows: the scene below one 14-bit unit, so read noise is all there is. Output
  // against the scene, and the dark exposure alone on its own rows (what the camera gives
  // without the second exposure), both on the 16-bit scale.
  Stat shadow_out, shadow_dark;
  // Highlights between twice the bright exposure's clip and 85% of the dark one's: only the
  // dark exposure holds them. Beyond the dark clip: the output must sit at the white level.
  Stat highlight_rel, midtone_ev;
  double clipped = 0, clipped_at_white = 0;
  const double bright_clip = range14 / p.iso_ratio;  // on the dark exposure's scale
  for (int y = f.top_border + 8; y < f.height - 8; ++y) {
    for (int x = f.left_border + 8; x < f.width - 8; ++x) {
      const double t = f.truth_at(x, y);
      double lo, hi;
      flat_window(x, y, &lo, &hi);
      const double o = out.at(x, y) - B;
      if (hi < 1.0) {
        shadow_out.add(o - 4 * t);
        if (!f.bright_row(y)) shadow_dark.add(4 * (f.at(x, y) - p.black_level - t));
      }
      if (hi - lo > 0.1 * lo) continue;
      if (t >= 2 * bright_clip && t < 0.85 * range14) highlight_rel.add(o / (4 * t) - 1);
      if (t >= 50 && t < 1000) midtone_ev.add(std::log2(std::max(o, 1.0) / (4 * t)));
      if (t >= 1.2 * range14) {
        clipped += 1;
        clipped_at_white += out.at(x, y) >= 4 * white14 - 64;
      }
    }
  }
  ASSERT_GT(shadow_out.n, 500);
  ASSERT_GT(shadow_dark.n, 200);
  ASSERT_GT(highlight_rel.n, 500);
  ASSERT_GT(midtone_ev.n, 500);
  ASSERT_GT(clipped, 100);
  const double gain_ev = std::log2(shadow_dark.sd() / shadow_out.sd());
  std::printf(
      "deep shadows: output noise %.2f (16-bit), reported ideal %.2f, ratio %.3f; dark exposure alone %.2f\n"
      "dynamic range: %.2f EV output, %.2f EV dark exposure alone, gain %.2f EV\n"
      "highlights: mean relative error %+.4f, rms %.4f over %.0f samples; beyond the dark clip %.0f of %.0f at "
      "white\n"
      "midtones: EV error mean %+.4f, rms %.4f over %.0f samples\n",
      shadow_out.sd(), ideal, shadow_out.sd() / ideal, shadow_dark.sd(), std::log2(4 * range14 / shadow_out.sd()),
      std::log2(4 * range14 / shadow_dark.sd()), gain_ev, highlight_rel.mean(), highlight_rel.rms(), highlight_rel.n,
      clipped_at_white, clipped, midtone_ev.mean(), midtone_ev.rms(), midtone_ev.n);

  // The darkened bright exposure has about 1/8 of the dark exposure's read noise (8 against
  // 7 units before the gain of 8): ideally log2(7 * 8 / 8) = 2.8 EV of gain; the output may
  // miss the ideal by a quarter (interpolated rows, alias marks) and still gain 2.5 EV.
  EXPECT_LE(shadow_out.sd(), 1.25 * ideal);
  EXPECT_GE(gain_ev, 2.5);
  EXPECT_LT(std::abs(shadow_out.mean()), 1.0);  // no black bias beyond a quarter 14-bit unit
  // Dark-exposure shot noise at 2 x 1550 units is about 1%: the level must hold to 1%.
  EXPECT_LT(std::abs(highlight_rel.mean()), 0.01);
  EXPECT_LT(highlight_rel.rms(), 0.03);
  EXPECT_EQ(clipped_at_white, clipped);
  // From 50 units up the bright exposure's noise is at most a few percent (0.05 EV); the
  // histogram matching of the two exposures carries a few hundredths of an EV of ratio bias
  // on noisy scenes, which the midtones (from the bright exposure) inherit.
  EXPECT_LT(std::abs(midtone_ev.mean()), 0.05);
  EXPECT_LT(midtone_ev.rms(), 0.08);
}

// The descriptor's geometry comes back as loaded: the one row hidden for the Bayer
// alignment is written again, with the container's size, active area and crop of the input.
TEST(BlendingE2E, FrameReadOneRowLateComesOutWithTheLoadedGeometry) {
  synth::Params p = synth::preset_small();
  p.late_start = true;
  ProgramRun run(p, {"--mean23"});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_TRUE(has_line(run.result.out, "ISO pattern     : ddBB GBRG")) << run.result.out;
  Samples in, out;
  ASSERT_TRUE(read_with_dcraw(run.dir.file("shot.CR2"), in));
  ASSERT_TRUE(read_with_dcraw(run.dir.file("shot.DNG"), out));
  EXPECT_EQ(out.width, in.width);
  EXPECT_EQ(out.height, in.height);

  auto tags = [&](const std::string& file) {
    return test::run_command({"exiftool", "-s", "-s", "-s", "-ActiveArea", "-DefaultCropOrigin", "-DefaultCropSize",
                              "-ImageWidth", "-ImageHeight", run.dir.file(file)})
        .out;
  };
  const std::string expected = tags("shot.CR2");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(tags("shot.DNG"), expected);

  // The restored first row (masked) keeps its 14-bit black-subtracted samples, near the
  // 14-bit black level, while the next row is on the 16-bit scale, near four times it; the
  // black adjustment (which counts the restored row too) then shifts both by about its value.
  const double black14 = report_number(run.result.out, "Black level     : ", "%lf");
  const double adjust = report_number(run.result.out, "Black adjust    : ", "%lf");
  ASSERT_FALSE(std::isnan(black14) || std::isnan(adjust)) << run.result.out;
  double row0 = 0, row1 = 0;
  for (int x = 0; x < out.width; ++x) {
    row0 += out.at(x, 0);
    row1 += out.at(x, 1);
  }
  row0 /= out.width;
  row1 /= out.width;
  EXPECT_NEAR(row0, black14 + adjust, 5);
  EXPECT_NEAR(row1, 4 * black14 + adjust, 20);
}

TEST(BlendingE2E, NoFullresAloneTurnsTheAliasMapOffAndStillWritesTheOutput) {
  ProgramRun run(synth::preset_small(), {"--mean23", "--no-fullres"});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  const std::string& out = run.result.out;
  EXPECT_TRUE(has_line(out, "--no-fullres    : disable full-resolution blending")) << out;
  EXPECT_TRUE(has_line(out, "--no-alias-map  : disable alias map, used to fix aliasing in deep shadows")) << out;
  for (const char* absent : {"Full-res reconstruction...", "Building alias map...", "Filtering alias map...",
                             "Smoothing alias map..."})
    EXPECT_FALSE(has_line(out, absent)) << absent;
  for (const char* present : {"Half-res blending...", "Chroma smoothing...", "Final blending...",
                              "Output file     : shot.DNG"})
    EXPECT_TRUE(has_line(out, present)) << present;

  Samples dng;
  ASSERT_TRUE(read_with_dcraw(run.dir.file("shot.DNG"), dng));
  EXPECT_EQ(dng.width, run.frame.width);
  EXPECT_EQ(dng.height, run.frame.height);
  // A blended picture: the lit scene well above black, the border at black.
  const double black16 = 4 * report_number(out, "Black level     : ", "%lf");
  double lit = 0, border = 0;
  const synth::Frame& f = run.frame;
  for (int y = f.top_border; y < f.height; ++y) {
    border += dng.at(f.left_border / 2, y);
    lit += dng.at((f.left_border + f.width) / 2, y);
  }
  border /= f.height - f.top_border;
  lit /= f.height - f.top_border;
  EXPECT_NEAR(border, black16, 16);
  EXPECT_GT(lit, black16 + 400);
}

const char* const BLEND_FILES[] = {"normal.dng",         "bright.dng", "dark.dng", "fullres.dng", "halfres.dng",
                                   "fullres_smooth.dng", "halfres_smooth.dng"};
const char* const ALIAS_FILES[] = {"alias.dng", "alias-dilated.dng", "alias-smooth.dng", "alias-filtered.dng"};

TEST(BlendingE2E, EveryDebugFileIsWrittenAndReadable) {
  ProgramRun run(synth::preset_small(), {"--mean23", "--debug-blend", "--debug-alias"});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  const synth::Frame& f = run.frame;
  std::vector<std::string> files(std::begin(BLEND_FILES), std::end(BLEND_FILES));
  files.insert(files.end(), std::begin(ALIAS_FILES), std::end(ALIAS_FILES));
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    Samples s;
    ASSERT_TRUE(read_with_dcraw(run.dir.file(name), s));
    EXPECT_EQ(s.width, f.width);
    EXPECT_EQ(s.height, f.height);
  }
  EXPECT_TRUE(run.exists("shot.DNG"));

  // The smoothed half-resolution image differs from the unsmoothed one only in red and
  // blue samples; the dump shows both in the interior.
  Samples half, smooth;
  ASSERT_TRUE(read_with_dcraw(run.dir.file("halfres.dng"), half));
  ASSERT_TRUE(read_with_dcraw(run.dir.file("halfres_smooth.dng"), smooth));
  long green_changed = 0, colour_changed = 0;
  for (int y = 3; y < f.height - 2; ++y)
    for (int x = 2; x < f.width - 2; ++x) {
      if (half.at(x, y) == smooth.at(x, y)) continue;
      if ((x + y) % 2) ++green_changed;
      else ++colour_changed;
    }
  EXPECT_EQ(green_changed, 0);
  EXPECT_GT(colour_changed, 100);
}

TEST(BlendingE2E, DebugBlendFilesFollowTheOptions) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> written, absent;
  };
  const Case cases[] = {
      {{"--mean23", "--debug-blend", "--no-fullres"},
       {"normal.dng", "bright.dng", "dark.dng", "halfres.dng", "halfres_smooth.dng"},
       {"fullres.dng", "fullres_smooth.dng", "alias.dng"}},
      {{"--mean23", "--debug-blend", "--no-cs"},
       {"normal.dng", "bright.dng", "dark.dng", "fullres.dng", "halfres.dng"},
       {"fullres_smooth.dng", "halfres_smooth.dng", "alias.dng"}},
      {{"--debug-blend", "--debug-alias", "--fast"},
       {"normal.dng", "bright.dng", "dark.dng", "halfres.dng"},
       {"fullres.dng", "fullres_smooth.dng", "halfres_smooth.dng", "alias.dng", "alias-filtered.dng"}},
      {{"--mean23", "--debug-alias", "--no-alias-map"}, {}, {"alias.dng", "alias-filtered.dng", "normal.dng"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    ProgramRun run(synth::preset_small(), c.options);
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
    for (const std::string& name : c.written) EXPECT_TRUE(run.exists(name)) << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(run.exists(name)) << name;
    EXPECT_TRUE(run.exists("shot.DNG"));
  }
}

// A noise-free black border (deviation 0) makes every noise figure 0 and its logarithms
// infinite; the file must still be blended and written.
TEST(BlendingE2E, NoiseFreeBorderStillGivesAnOutput) {
  synth::Params p = synth::preset_small();
  p.noise = false;
  ProgramRun run(p, {"--mean23"});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_TRUE(has_line(run.result.out, "Final blending...")) << run.result.out;
  const double ideal = report_number(run.result.out, "Noise level     : ", "%*f (16-bit), ideally %lf");
  EXPECT_EQ(ideal, 0.0);
  Samples dng;
  ASSERT_TRUE(read_with_dcraw(run.dir.file("shot.DNG"), dng));
  EXPECT_EQ(dng.width, run.frame.width);
}

}  // namespace
}  // namespace lumaweld
