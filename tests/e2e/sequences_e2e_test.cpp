// Whole-program runs with the user's own ISO pattern, ISO difference and black delta, and
// with one measurement for all files of a run, on generated frames and clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "dir_files.h"
#include "program_run.h"
#include "run_program.h"
#include "synth.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using test::has_line;
using test::read_with_dcraw;
using test::report_number;
using test::RunResult;
using test::Samples;

// The report from the first file on (the active options listing differs with the options),
// without the demosaic's timing line.
std::string file_blocks(const std::string& out) {
  const std::size_t p = out.find("\nInput file      : ");
  if (p == std::string::npos) return "";
  std::string blocks;
  for (const std::string& l : test::split_lines(out.substr(p)))
    if (l.rfind("Amaze took ", 0) != 0) blocks += l + "\n";
  return blocks;
}

// The lines of `text` that start with `label`, in order.
std::vector<std::string> lines_of(const std::string& text, const std::string& label) {
  std::vector<std::string> found;
  for (const std::string& l : test::split_lines(text))
    if (l.rfind(label, 0) == 0) found.push_back(l);
  return found;
}

// The text between `before` and `after` on the "Same settings" line.
std::string same_settings_value(const std::string& out, const std::string& before, const std::string& after) {
  const std::vector<std::string> l = lines_of(out, "Same settings   : ");
  if (l.size() != 1) return "";
  const std::size_t a = l[0].find(before);
  if (a == std::string::npos) return "";
  const std::size_t b = l[0].find(after, a + before.size());
  return b == std::string::npos ? "" : l[0].substr(a + before.size(), b - a - before.size());
}

struct Conversion {
  RunResult result;
  std::string dng;  // the output's bytes
};

Conversion run_on(const test::TempDir& dir, const std::vector<std::string>& args, const std::string& output) {
  test::RunOptions ro;
  ro.cwd = dir.path();
  Conversion r;
  r.result = test::run_lumaweld(args, ro);
  r.dng = test::read_file(dir.file(output));
  return r;
}

// Each value given alone and all together: the report prints the given ones, the rest is
// measured as without them. Given values equal to what the measurement finds give the
// same output to the byte.
TEST(GivenValuesE2E, EachAloneAndTogether) {
  test::TempDir dir;
  synth::Params p = synth::preset_small();
  p.seed = 4;
  synth::write_dng(synth::generate(p), dir.file("shot.CR2"));
  const Conversion plain = run_on(dir, {"shot.CR2"}, "shot.DNG");
  ASSERT_EQ(plain.result.exit_status, 0) << plain.result.err;
  ASSERT_FALSE(plain.dng.empty());
  const std::string pattern_line = lines_of(plain.result.out, "ISO pattern     : ").at(0);
  const std::string iso_line = lines_of(plain.result.out, "ISO difference  : ").at(0);
  const std::string delta_line = lines_of(plain.result.out, "Black delta     : ").at(0);
  ASSERT_EQ(pattern_line, "ISO pattern     : ddBB RGGB");

  // The exact measured values, from the one-file shared measurement.
  const Conversion shared = run_on(dir, {"--same-settings", "shot.CR2"}, "shot.DNG");
  ASSERT_EQ(shared.result.exit_status, 0) << shared.result.err;
  EXPECT_EQ(file_blocks(shared.result.out), file_blocks(plain.result.out));
  EXPECT_TRUE(shared.dng == plain.dng) << "one file measured for the run converts as on its own";
  const std::string delta = same_settings_value(shared.result.out, "black delta ", " (1 file)");
  const std::string ev = same_settings_value(shared.result.out, "ISO difference ", " EV (1 file)");
  ASSERT_FALSE(delta.empty() || ev.empty()) << shared.result.out;
  EXPECT_NE(shared.result.out.find("Same settings   : ISO pattern ddBB RGGB (1 file), ISO difference " + ev +
                                   " EV (1 file), black delta " + delta +
                                   " (1 file); 1 of 1 file measured\n"
                                   "\nInput file      : shot.CR2\n"),
            std::string::npos)
      << shared.result.out;

  for (const std::vector<std::string>& same : {std::vector<std::string>{"--iso-pattern=ddBB"},
                                               {"--iso-pattern=ddBB RGGB"},
                                               {"--black-delta=" + delta},
                                               {"--iso-pattern=ddBB", "--black-delta=" + delta}}) {
    std::vector<std::string> args = same;
    args.push_back("shot.CR2");
    const Conversion r = run_on(dir, args, "shot.DNG");
    SCOPED_TRACE(same.back());
    EXPECT_EQ(file_blocks(r.result.out), file_blocks(plain.result.out));
    EXPECT_TRUE(r.dng == plain.dng) << "output differs";
  }
  // The ISO difference goes through 2^-e: the same to the printed digits.
  const Conversion same_ev = run_on(dir, {"--iso-diff=" + ev, "shot.CR2"}, "shot.DNG");
  EXPECT_EQ(file_blocks(same_ev.result.out), file_blocks(plain.result.out));

  // Other values: printed as given; what is not given is measured with them held (the
  // fit's other value moves with them, so only the given lines are fixed here).
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"--iso-pattern=dBBd"}, {"ISO pattern     : dBBd RGGB"}},
      {{"--iso-pattern=BddB GBRG"}, {"ISO pattern     : BddB GBRG"}},
      {{"--iso-diff=2.5"}, {"ISO pattern     : ddBB RGGB", "ISO difference  : 2.50 EV (566)"}},
      {{"--black-delta=-12.25"}, {"ISO pattern     : ddBB RGGB", "Black delta     : -12.25"}},
      {{"--iso-diff=3", "--black-delta=4", "--iso-pattern=BBdd"},
       {"ISO pattern     : BBdd RGGB", "ISO difference  : 3.00 EV (800)", "Black delta     : 4.00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = c.args;
    args.push_back("shot.CR2");
    const Conversion r = run_on(dir, args, "shot.DNG");
    EXPECT_EQ(r.result.exit_status, 0) << r.result.err;
    const std::string& out = r.result.out;
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
    EXPECT_EQ(lines_of(out, "ISO difference  : ").size(), 1u);
    EXPECT_EQ(lines_of(out, "Black delta     : ").size(), 1u);
    EXPECT_TRUE(has_line(out, "Output file     : shot.DNG")) << out;
    EXPECT_FALSE(r.dng == plain.dng);
  }
}

// A refused value ends the run before any file is touched.
TEST(GivenValuesE2E, BadValuesEndTheRunBeforeAnyFile) {
  test::TempDir dir;
  synth::write_dng(synth::generate(synth::preset_small()), dir.file("shot.CR2"));
  for (const char* bad : {"--iso-pattern=BdBd", "--iso-diff=7", "--iso-diff=x", "--black-delta=1e9",
                          "--same-settings=none", "--iso-pattern"}) {
    SCOPED_TRACE(bad);
    const Conversion r = run_on(dir, {"shot.CR2", bad}, "shot.DNG");
    EXPECT_EQ(r.result.exit_status, 1);
    EXPECT_EQ(r.result.err.rfind(std::string("Error: ") + bad, 0), 0u) << r.result.err;
    EXPECT_EQ(r.result.out.find("Input file"), std::string::npos) << r.result.out;
    EXPECT_TRUE(r.dng.empty());
  }
  // Without a file there is nothing to measure and nothing is said; with every value given
  // (the pattern with its row phase) nothing is left to measure and the option is off; the
  // pattern's letters alone leave its row phase to measure.
  const Conversion none = run_on(dir, {"--same-settings"}, "shot.DNG");
  EXPECT_EQ(none.result.exit_status, 0);
  EXPECT_EQ(none.result.out.find("Same settings"), std::string::npos) << none.result.out;
  const Conversion all = run_on(
      dir, {"--same-settings", "--iso-pattern=ddBB RGGB", "--iso-diff=3", "--black-delta=1", "shot.CR2"},
      "shot.DNG");
  EXPECT_EQ(all.result.exit_status, 0);
  EXPECT_EQ(all.result.out.find("Same settings"), std::string::npos) << all.result.out;
  EXPECT_EQ(all.result.out.find("--same-settings"), std::string::npos) << all.result.out;
  const Conversion letters =
      run_on(dir, {"--same-settings", "--iso-pattern=ddBB", "--iso-diff=3", "--black-delta=1", "shot.CR2"},
             "shot.DNG");
  EXPECT_TRUE(
      has_line(letters.result.out,
               "Same settings   : ISO pattern ddBB (given) RGGB (1 file), ISO difference 3 EV (given), "
               "black delta 1 (given); 1 of 1 file measured"))
      << letters.result.out;
  EXPECT_TRUE(all.dng == letters.dng);
}

// The mean output level of the clip's steady region, 16-bit, and the spread of a list.
double region_mean(const Samples& s, const synth::Frame& f) {
  const auto& r = f.steady_region;
  double sum = 0;
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x) sum += s.at(x, y);
  return sum / ((r.x1 - r.x0) * static_cast<double>(r.y1 - r.y0));
}
double spread(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
}

struct ClipRun {
  RunResult result;
  std::vector<double> iso, delta, steady;
};

ClipRun convert_clip(const test::TempDir& dir, const std::vector<synth::Frame>& frames,
                     const std::vector<std::string>& options) {
  std::vector<std::string> args = options;
  for (std::size_t k = 0; k < frames.size(); ++k)
    args.push_back(synth::sequence_frame_name("clip.CR2", static_cast<int>(k)));
  ClipRun c;
  test::RunOptions ro;
  ro.cwd = dir.path();
  c.result = test::run_lumaweld(args, ro);
  for (const std::string& l : lines_of(c.result.out, "ISO difference  : "))
    c.iso.push_back(report_number(l, "ISO difference  : ", "%*f EV (%lf"));
  for (const std::string& l : lines_of(c.result.out, "Black delta     : "))
    c.delta.push_back(report_number(l, "Black delta     : "));
  for (std::size_t k = 0; k < frames.size(); ++k) {
    Samples s;
    EXPECT_TRUE(read_with_dcraw(dir.file(synth::sequence_frame_name("clip.DNG", static_cast<int>(k))), s));
    c.steady.push_back(s.v.empty() ? NAN : region_mean(s, frames[k]));
  }
  return c;
}

// A clip whose lower band brightens by 2 EV: converted one by one, the ISO difference and
// the black delta wander with the scene and so does the steady region's output level; with
// one measurement for the clip both are the same on every frame, and the steady region
// moves only with its noise.
TEST(SameSettingsE2E, ClipConvertsWithoutWander) {
  test::TempDir dir;
  constexpr int N = 8;
  synth::Params p = synth::preset_small();
  p.seed = 11;
  std::vector<synth::Frame> frames;
  for (int k = 0; k < N; ++k) {
    frames.push_back(synth::generate(synth::sequence_frame(p, k, N, 2.0)));
    synth::write_dng(frames.back(), dir.file(synth::sequence_frame_name("clip.CR2", k)));
  }
  // The same clip without the brightening: what noise alone moves the steady region by.
  test::TempDir still_dir;
  std::vector<synth::Frame> still;
  for (int k = 0; k < N; ++k) {
    still.push_back(synth::generate(synth::sequence_frame(p, k, N, 0.0)));
    synth::write_dng(still.back(), still_dir.file(synth::sequence_frame_name("clip.CR2", k)));
  }

  const ClipRun alone = convert_clip(dir, frames, {});
  ASSERT_EQ(alone.result.exit_status, 0) << alone.result.err;
  ASSERT_EQ(alone.iso.size(), static_cast<std::size_t>(N));
  const ClipRun shared = convert_clip(dir, frames, {"--same-settings=all"});
  ASSERT_EQ(shared.result.exit_status, 0) << shared.result.err;
  ASSERT_EQ(shared.iso.size(), static_cast<std::size_t>(N));
  const ClipRun noise_only = convert_clip(still_dir, still, {"--same-settings=all"});
  ASSERT_EQ(noise_only.result.exit_status, 0) << noise_only.result.err;

  std::printf(
      "[ figures  ] one by one: ISO ratio %.0f..%.0f %%, black delta %.2f..%.2f, steady level spread %.1f\n",
      *std::min_element(alone.iso.begin(), alone.iso.end()),
      *std::max_element(alone.iso.begin(), alone.iso.end()),
      *std::min_element(alone.delta.begin(), alone.delta.end()),
      *std::max_element(alone.delta.begin(), alone.delta.end()), spread(alone.steady));
  std::printf("[ figures  ] shared: steady level spread %.1f; same clip unlit: %.1f\n", spread(shared.steady),
              spread(noise_only.steady));

  EXPECT_GE(spread(alone.iso), 1.0);
  EXPECT_GE(spread(alone.delta), 1.0);
  EXPECT_EQ(spread(shared.iso), 0.0);
  EXPECT_EQ(spread(shared.delta), 0.0);
  const std::vector<std::string> first = lines_of(shared.result.out, "Same settings   : ");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("; 8 of 8 files measured"), std::string::npos) << first[0];
  EXPECT_LT(shared.result.out.find("Same settings   : "), shared.result.out.find("Input file      : "));
  // The steady region: with shared values it moves no more than noise moves it in the
  // unlit clip (with some room: the brightened band's light reaches it through nothing
  // but the shared values), and clearly less than frame by frame.
  EXPECT_LE(spread(shared.steady), 1.5 * spread(noise_only.steady) + 1.0);
  EXPECT_GT(spread(alone.steady), 3 * spread(shared.steady));
}

// The output level of a flat frame's image area above that of its left border, 16-bit.
double flat_level_above_border(const Samples& s, const synth::Frame& f) {
  double image = 0, border = 0;
  int n = 0, m = 0;
  for (int y = f.top_border + 16; y < f.height - 16; ++y) {
    for (int x = f.left_border + 16; x < f.width - 16; ++x, ++n) image += s.at(x, y);
    for (int x = 8; x < f.left_border - 8; ++x, ++m) border += s.at(x, y);
  }
  return image / n - border / m;
}

// The report block of one input file.
std::string file_block(const std::string& out, const std::string& name) {
  const std::size_t p = out.find("Input file      : " + name + "\n");
  if (p == std::string::npos) return "";
  const std::size_t e = out.find("\nInput file", p);
  return out.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// Frames whose own measurement fails, among the frames of a clip:
// - a frame of sky (flat): its row alignment cannot tell the colours apart and takes it one
//   row off ("GBRG"), and its fit finds no plausible ratio ("Doesn't look like interlaced
//   ISO", 0 EV), so its bright rows stay eight times too bright;
// - a flat frame with small specular lights, the same few samples at the clip level in
//   every row phase: all four cursors of the row detection stop there, "Bright/dark
//   detection error", and the file ends with "ISO blending didn't work".
// With one measurement for the run, or the user's values with the row phase, both convert
// like the clip's frames, at the flat level they were lit at.
TEST(SameSettingsE2E, FramesWhoseMeasurementFailsConvertWithTheSharedValues) {
  test::TempDir dir;
  synth::Params p = synth::preset_small();
  p.seed = 21;
  for (int k = 0; k < 3; ++k)
    synth::write_dng(synth::generate(synth::sequence_frame(p, k, 3, 1.0)),
                     dir.file(synth::sequence_frame_name("clip.CR2", k)));
  synth::Params sky_params = p;
  sky_params.seed = 1;
  sky_params.scene = synth::SceneKind::flat;
  sky_params.flat_level = 1500;  // 14-bit above black: 6000 in the output's 16-bit units
  const synth::Frame sky = synth::generate(sky_params);
  synth::write_dng(sky, dir.file("sky.CR2"));
  synth::Params lights_params = sky_params;
  lights_params.seed = 21;
  lights_params.flat_level = 500;
  synth::Frame lights = synth::generate(lights_params);
  for (int y = lights.top_border + 8; y < lights.top_border + 28; ++y)
    for (int x = 120; x < 123; ++x)
      lights.raw[static_cast<std::size_t>(y) * lights.width + x] = static_cast<std::uint16_t>(p.white_level);
  synth::write_dng(lights, dir.file("lights.CR2"));
  const std::vector<std::string> files = {"clip_0001.CR2", "sky.CR2", "clip_0002.CR2", "lights.CR2",
                                          "clip_0003.CR2"};

  struct Case {
    std::vector<std::string> options;
    bool converts_well;
  };
  const Case cases[] = {{{}, false},
                        {{"--same-settings"}, true},
                        {{"--iso-pattern=ddBB RGGB", "--iso-diff=3", "--black-delta=0"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "one by one" : c.options.front());
    std::vector<std::string> args = c.options;
    args.insert(args.end(), files.begin(), files.end());
    test::RunOptions ro;
    ro.cwd = dir.path();
    const RunResult r = test::run_lumaweld(args, ro);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string clip_block = file_block(r.out, "clip_0001.CR2");
    const std::string sky_block = file_block(r.out, "sky.CR2");
    const std::string lights_block = file_block(r.out, "lights.CR2");
    ASSERT_FALSE(clip_block.empty() || sky_block.empty() || lights_block.empty()) << r.out;
    if (!c.converts_well) {
      // What makes these frames fail on their own.
      EXPECT_TRUE(has_line(sky_block, "ISO pattern     : dBBd GBRG")) << sky_block;
      EXPECT_TRUE(has_line(sky_block, "Doesn't look like interlaced ISO")) << sky_block;
      EXPECT_NE(lights_block.find("Bright/dark detection error\nISO blending didn't work\n"),
                std::string::npos)
          << lights_block;
      EXPECT_EQ(lights_block.find("Output file"), std::string::npos) << lights_block;
      Samples out;
      ASSERT_TRUE(read_with_dcraw(dir.file("sky.DNG"), out));
      EXPECT_GT(flat_level_above_border(out, sky), 2 * 6000.0);
      continue;
    }
    for (const std::string* block : {&sky_block, &lights_block}) {
      EXPECT_EQ(block->find("Doesn't look like interlaced ISO"), std::string::npos) << *block;
      EXPECT_EQ(block->find("ISO blending didn't work"), std::string::npos) << *block;
      EXPECT_TRUE(has_line(*block, "ISO pattern     : ddBB RGGB")) << *block;
      // The clip's line, on the sky and the lights too.
      EXPECT_EQ(lines_of(*block, "ISO difference  : "), lines_of(clip_block, "ISO difference  : ")) << *block;
      EXPECT_EQ(lines_of(*block, "Black delta     : "), lines_of(clip_block, "Black delta     : ")) << *block;
    }
    for (const auto& [name, frame, level] :
         {std::tuple<const char*, const synth::Frame*, double>{"sky.DNG", &sky, 6000.0},
          {"lights.DNG", &lights, 2000.0}}) {
      SCOPED_TRACE(name);
      Samples out;
      ASSERT_TRUE(read_with_dcraw(dir.file(name), out));
      EXPECT_NEAR(flat_level_above_border(out, *frame), level, 0.03 * level);
    }
  }
}

}  // namespace
}  // namespace lumaweld

namespace lumaweld {
namespace {

// The sampled files are measured side by side, but combined in the run's order: of two
// patterns found equally often the first file's wins, even when its measurement ends
// last (the stand-in exiftool answers its camera query a second late), and a file that
// cannot be read counts as measured without a value, wherever it is.
TEST(SameSettingsE2E, MeasuredSideBySideCombinedInRunOrder) {
  test::TempDir dir;
  synth::Params p = synth::preset_small();
  p.pattern = synth::RowPattern::dBBd;
  p.seed = 5;
  synth::write_dng(synth::generate(p), dir.file("b.CR2"));
  p.pattern = synth::RowPattern::ddBB;
  p.iso_ratio = 4;
  synth::write_dng(synth::generate(p), dir.file("d.CR2"));
  std::ofstream(dir.file("junk.CR2")) << "not a raw file\n";
  const std::string bin = dir.file("bin");
  std::filesystem::create_directory(bin);
  std::filesystem::copy_file(std::string(LUMAWELD_FAKES_DIR) + "/exiftool", bin + "/exiftool");
  const struct {
    std::vector<std::string> files;
    const char* pattern;
  } cases[] = {
      {{"junk.CR2", "b.CR2", "d.CR2"}, "dBBd"},
      {{"d.CR2", "junk.CR2", "b.CR2"}, "ddBB"},
  };
  std::string difference;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    test::RunOptions ro;
    ro.cwd = dir.path();
    ro.path_prefix = bin;
    ro.env = {{"FAKE_EXIFTOOL_DELAY", "1"}, {"FAKE_EXIFTOOL_DELAY_ON", c.pattern[1] == 'B' ? "b.CR2" : "d.CR2"}};
    std::vector<std::string> args = {"--same-settings"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const RunResult r = test::run_lumaweld(args, ro);
    EXPECT_EQ(r.exit_status, 1);  // the junk file fails in its own turn
    EXPECT_EQ(same_settings_value(r.out, "ISO pattern ", " "), c.pattern) << r.out;
    EXPECT_EQ(same_settings_value(r.out, "; ", " measured"), "3 of 3 files") << r.out;
    // The first file's pattern, and its line alone.
    EXPECT_NE(same_settings_value(r.out, c.pattern, ", ISO difference").find("(1 file)"), std::string::npos) << r.out;
    const std::string ev = same_settings_value(r.out, "ISO difference ", " EV");
    EXPECT_FALSE(ev.empty()) << r.out;
    EXPECT_NE(ev, difference);  // each time the line of its own pattern's file
    difference = ev;
  }
}

}  // namespace
}  // namespace lumaweld

namespace lumaweld {
namespace {

// A report without the demosaic's timing line.
std::string without_timing(const std::string& report) {
  std::string kept;
  for (const std::string& l : test::split_lines(report))
    if (l.rfind("Amaze took ", 0) != 0) kept += l + "\n";
  return kept;
}

// Runs in `dir` with the stand-in dcraw in front of the real one, every run of it logged
// into dcraw.log there.
test::RunOptions with_logged_dcraw(const test::TempDir& dir) {
  const std::string bin = dir.file("bin");
  std::filesystem::create_directory(bin);
  std::filesystem::copy_file(std::string(LUMAWELD_FAKES_DIR) + "/dcraw", bin + "/dcraw");
  test::RunOptions ro;
  ro.cwd = dir.path();
  ro.path_prefix = bin;
  ro.env = {{"FAKE_DCRAW_MODE", "real"}, {"FAKE_DCRAW_LOG", dir.file("dcraw.log")}};
  return ro;
}

// The extract runs (dcraw -4 ...) of `name` in the stand-in dcraw's log.
int decodes_of(const std::string& log, const std::string& name) {
  int n = 0;
  for (const std::vector<std::string>& run : test::read_fake_log(log))
    if (!run.empty() && run.front() == "-4" && run.back() == name) ++n;
  return n;
}

// The measuring pass's reads are the sampled files' own: each file is decoded once, and
// its report is the one its own read would have given (the same lines in every file's
// block, the outputs those of the given values the run measured).
TEST(SameSettingsE2E, SampledFilesAreDecodedOnce) {
  test::TempDir dir;
  synth::Params p = synth::preset_small();
  const std::vector<std::string> names = {"a.CR2", "b.CR2", "c.CR2", "d.CR2"};
  for (std::size_t k = 0; k < names.size(); ++k) {
    p.seed = static_cast<int>(20 + k);
    synth::write_dng(synth::generate(p), dir.file(names[k]));
  }
  test::RunOptions ro = with_logged_dcraw(dir);
  std::vector<std::string> args = {"--same-settings"};
  args.insert(args.end(), names.begin(), names.end());
  const RunResult shared = test::run_lumaweld(args, ro);
  ASSERT_EQ(shared.exit_status, 0) << shared.err;
  EXPECT_NE(shared.out.find("; 4 of 4 files measured"), std::string::npos) << shared.out;
  for (const std::string& name : names) EXPECT_EQ(decodes_of(dir.file("dcraw.log"), name), 1) << name;

  // The same files with the run's values given: nothing measured for the run, each file
  // read in its turn; the same blocks and outputs.
  const std::string pattern = same_settings_value(shared.out, "ISO pattern ", " (");
  const std::string ev = same_settings_value(shared.out, "ISO difference ", " EV");
  const std::string delta = same_settings_value(shared.out, "black delta ", " (");
  ASSERT_FALSE(pattern.empty() || ev.empty() || delta.empty()) << shared.out;
  std::vector<std::string> outputs;
  for (const std::string& name : names) outputs.push_back(test::read_file(dir.file(name.substr(0, 1) + ".DNG")));
  for (const std::string& name : names) std::filesystem::remove(dir.file(name.substr(0, 1) + ".DNG"));
  std::filesystem::remove(dir.file("dcraw.log"));
  args = {"--iso-pattern=" + pattern, "--iso-diff=" + ev, "--black-delta=" + delta};
  args.insert(args.end(), names.begin(), names.end());
  const RunResult given = test::run_lumaweld(args, ro);
  ASSERT_EQ(given.exit_status, 0) << given.err;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(without_timing(file_block(shared.out, name)), without_timing(file_block(given.out, name)));
    EXPECT_EQ(decodes_of(dir.file("dcraw.log"), name), 1);
  }
  EXPECT_EQ(shared.err, given.err);
  for (std::size_t k = 0; k < names.size(); ++k)
    EXPECT_TRUE(test::read_file(dir.file(names[k].substr(0, 1) + ".DNG")) == outputs[k]) << names[k];
}

// A sampled file replaced after the measuring pass read it is read again in its turn, as
// one file after the other would: it converts what the name holds then. (The stand-in
// dcraw's decode of the first file, which is not sampled, waits for the measuring pass's
// decode of the second and then puts c's frame at its name.)
TEST(SameSettingsE2E, FileChangedAfterTheMeasuringReadIsReadAgain) {
  test::TempDir dir;
  synth::Params p = synth::preset_small();
  p.seed = 31;
  synth::write_dng(synth::generate(p), dir.file("a.CR2"));
  p.seed = 32;
  synth::write_dng(synth::generate(p), dir.file("b.CR2"));
  p.seed = 33;
  p.iso_ratio = 4;
  synth::write_dng(synth::generate(p), dir.file("c.CR2"));
  test::RunOptions ro = with_logged_dcraw(dir);
  const std::string log = dir.file("dcraw.log");
  ro.env.emplace_back("FAKE_DCRAW_HOOK_ON", "a.CR2");
  ro.env.emplace_back("FAKE_DCRAW_HOOK", "for i in $(seq 200); do tr '\\0' ' ' < '" + log +
                                             "' | grep -q -- '-4 -E -c -t 0 b.CR2' && break; sleep 0.05; done; "
                                             "cp c.CR2 b.new && mv b.new b.CR2");
  const RunResult r = test::run_lumaweld({"--same-settings=1", "a.CR2", "b.CR2"}, ro);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("; 1 of 2 files measured"), std::string::npos) << r.out;
  EXPECT_EQ(decodes_of(log, "a.CR2"), 1);
  EXPECT_EQ(decodes_of(log, "b.CR2"), 2);  // measured, then read again in its turn

  // What b.CR2 holds now, converted alone: its own noise levels are b's in the run.
  const RunResult c = test::run_lumaweld({"c.CR2"}, ro);
  ASSERT_EQ(c.exit_status, 0) << c.err;
  const std::vector<std::string> c_noise = lines_of(file_block(c.out, "c.CR2"), "Noise levels    : ");
  ASSERT_EQ(c_noise.size(), 1u) << c.out;
  EXPECT_EQ(lines_of(file_block(r.out, "b.CR2"), "Noise levels    : "), c_noise) << r.out;
}

}  // namespace
}  // namespace lumaweld
