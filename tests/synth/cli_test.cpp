// The command-line tool: help, errors, and that every flag reaches the generator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "golden.h"
#include "synth.h"
#include "synth_checks.h"
#include "temp_dir.h"

namespace lumaweld::synth::test {
namespace {

// The tests run this binary as a child process and compare its files with what the generator
// linked into the test produces from the same settings.
const std::string kTool = LUMAWELD_SYNTH_BINARY;

// Only the flag names are searched for, so the wording and layout of the help may change; a
// failure prints the flag that was not found.
TEST(SynthCli, HelpListsTheOptions) {
  ExitInfo info;
  const std::string out = run_capture({kTool, "--help"}, &info);
  ASSERT_TRUE(info.ok());
  for (const char* flag :
       {"--out",        "--truth-dir", "--preset",      "--seed",         "--late-start", "--pattern",
        "--single-iso", "--ratio",     "--dark-offset", "--no-noise",     "--row-drift",  "--column-pattern",
        "--stripes",    "--hot",       "--cold",        "--defect-group", "--scene",      "--detail",
        "--no-clip",    "--model-id",  "--bits",        "--no-neutral"})
    EXPECT_NE(out.find(flag), std::string::npos) << flag;
}

TEST(SynthCli, BadArgumentsFailWithStatus2) {
  lumaweld::test::TempDir dir;
  const std::string out = dir.file("x.CR2");
  // Apart from the first case, each has a usable --out, so the remaining arguments are the reason
  // for the failure. For the depth case, 12 bits hold 0 to 4095, which puts 4096 just one above
  // the top.
  const std::vector<std::vector<std::string>> cases = {
      {kTool},                                                   // no --out
      {kTool, "--out", out, "--bogus"},                          // unknown option
      {kTool, "--out", out, "--pattern", "dddd"},                // unknown pattern
      {kTool, "--out", out, "--preset", "huge"},                 // unknown preset
      {kTool, "--out", out, "--ratio", "eight"},                 // not a number
      {kTool, "--out", out, "--white", "1000"},                  // white below black
      {kTool, "--out", out, "--color-matrix", "1,2,3"},          // too few coefficients
      {kTool, "--out", out, "--seed"},                           // missing value
      {kTool, "--out", out, "--bits", "11"},                     // no such depth
      {kTool, "--out", out, "--bits", "12", "--white", "4096"},  // white above the depth
      {kTool, "--out", out, "--frames", "0"},                    // no frame
      {kTool, "--out", out, "--brighten", "1"},                  // brightening without a clip
  };
  for (const auto& argv : cases) {
    ExitInfo info;
    run_capture(argv, &info);
    // Checked apart from the status, so that a tool killed by a signal is not mistaken for one
    // that returned a wrong number.
    EXPECT_TRUE(info.exited);
    EXPECT_EQ(info.exit_status, 2) << argv.back();
  }
  // All cases share one output path, so this single check shows that none of them left a file
  // behind, not even a partial one.
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Sets many flags in one run and the matching fields by hand. A flag that is dropped or stored in
// the wrong field changes the bytes only if its value differs from the default, so give a new flag
// a value unlike the one in small_params.
TEST(SynthCli, FlagsReachTheGenerator) {
  lumaweld::test::TempDir dir;
  const std::string out = dir.file("frame.CR2");
  ExitInfo info;
  run_capture({kTool,
               "--seed",
               "77",
               "--width",
               "300",
               "--height",
               "204",
               "--left",
               "60",
               "--top",
               "24",
               "--late-start",
               "--pattern",
               "BddB",
               "--ratio",
               "4",
               "--black",
               "2000",
               "--white",
               "14000",
               "--dark-offset",
               "5",
               "--dark-noise",
               "6",
               "--bright-noise",
               "9",
               "--gain",
               "0.3",
               "--row-drift",
               "4",
               "--column-pattern",
               "2",
               "--stripes",
               "1.5",
               "--hot",
               "5",
               "--cold",
               "2",
               "--defect-group",
               "2",
               "--hot-level",
               "3000",
               "--cold-level",
               "1000",
               "--detail",
               "0.5",
               "--red-gain",
               "0.45",
               "--blue-gain",
               "0.7",
               "--model",
               "Canon EOS 6D",
               "--model-id",
               "0x80000302",
               "--iso",
               "400",
               "--artist",
               "Someone",
               "--date",
               "2026:01:01 00:00:00",
               "--color-matrix",
               "7034,-804,-1014,-4420,12564,2058,-851,1994,5758",
               "--out",
               out},
              &info);
  ASSERT_TRUE(info.ok());

  // Settings without a flag above keep their small_params value, so the tool's own defaults have
  // to agree with small_params too.
  Params p = small_params(77);
  p.width = 300;
  p.height = 204;
  p.left_border = 60;
  p.top_border = 24;
  p.late_start = true;
  p.pattern = RowPattern::BddB;
  p.iso_ratio = 4;
  p.black_level = 2000;
  p.white_level = 14000;
  p.dark_offset = 5;
  p.dark_read_noise = 6;
  p.bright_read_noise = 9;
  p.gain = 0.3;
  p.row_drift = 4;
  p.column_pattern = 2;
  p.stripes = 1.5;
  p.hot_pixels = 5;
  p.cold_pixels = 2;
  p.defect_group = 2;
  p.hot_level = 3000;
  p.cold_level = 1000;
  p.detail = 0.5;
  p.red_gain = 0.45;
  p.blue_gain = 0.7;
  p.model = "Canon EOS 6D";
  // The flag passes this number as text with a 0x prefix, so the tool has to accept hexadecimal
  // here.
  p.model_id = 0x80000302;
  p.iso = 400;
  p.artist = "Someone";
  p.date_time = "2026:01:01 00:00:00";
  const int m[9] = {7034, -804, -1014, -4420, 12564, 2058, -851, 1994, 5758};
  std::copy(m, m + 9, p.color_matrix);
  // Only the encoded file is compared, so the separate red, green and blue truth planes are not
  // needed.
  p.rgb_truth = false;
  const std::vector<std::uint8_t> expected = encode_dng(generate(p));
  // The whole file is compared, so the metadata flags such as --artist and --date are covered
  // along with the samples.
  EXPECT_EQ(lumaweld::test::read_file_bytes(out), expected);
}

TEST(SynthCli, SwitchesReachTheGenerator) {
  lumaweld::test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    // A plain function pointer is enough because the lambdas below capture nothing; an edit that
    // used a local variable would not convert to it.
    void (*edit)(Params&);
  };
  const Case cases[] = {
      {{"--single-iso", "--no-noise"},
       [](Params& p) {
         p.interlaced = false;
         p.noise = false;
       }},
      {{"--no-clip", "--scene", "two-row", "--two-row-ev", "3"},
       [](Params& p) {
         p.no_clip = true;
         p.scene = SceneKind::two_row;
         p.two_row_ev = 3;
       }},
      {{"--scene", "flat", "--flat-level", "700", "--highlight", "9000"},
       [](Params& p) {
         p.scene = SceneKind::flat;
         p.flat_level = 700;
         p.highlight = 9000;
       }},
      {{"--dark-offset", "7", "--dark-offset-borders", "--no-model-id", "--make", "Canon"},
       [](Params& p) {
         // --make has no line here because "Canon" is already the default make, so the flag must
         // leave the file as it would be without it.
         p.dark_offset = 7;
         p.dark_offset_in_borders = true;
         p.write_model_id = false;
       }},
      // The depth's defaults come first, wherever --bits stands.
      {{"--white", "4000", "--bits", "12", "--no-neutral"},
       [](Params& p) {
         // set_bit_depth overwrites both levels: for 12 bits black becomes 2048 >> 2 = 512 and
         // white 4095. Called after the next line, it would undo the 4000.
         set_bit_depth(&p, 12);
         p.white_level = 4000;
         p.write_neutral = false;
       }},
      {{"--bits", "10"}, [](Params& p) { set_bit_depth(&p, 10); }},
      {{"--hot", "3", "--defect-rows", "any", "--defect-min", "200", "--defect-max", "2500"},
       [](Params& p) {
         // The row rule and the level range matter only when there is a defect to place, which the
         // three hot pixels provide.
         p.hot_pixels = 3;
         p.defect_rows = DefectRows::any;
         p.defect_min_level = 200;
         p.defect_max_level = 2500;
       }},
  };
  int k = 0;
  for (const Case& c : cases) {
    // Each case gets its own file, so output left by an earlier case cannot satisfy a later one.
    const std::string out = dir.file("f" + std::to_string(k++) + ".CR2");
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("--out");
    argv.push_back(out);
    ExitInfo info;
    run_capture(argv, &info);
    ASSERT_TRUE(info.ok()) << c.args[0];
    // No case passes --seed, so the tool's default seed has to be 1. A new Params for each case
    // keeps one edit from leaking into the next.
    Params p = small_params(1);
    c.edit(p);
    p.rgb_truth = false;
    EXPECT_EQ(lumaweld::test::read_file_bytes(out), encode_dng(generate(p))) << c.args[0];
  }
}

TEST(SynthCli, PlainRunAndTruthFiles) {
  lumaweld::test::TempDir dir;
  const std::string out = dir.file("x.CR2");
  ExitInfo info;
  const std::string said = run_capture({kTool, "--out", out, "--hot", "2", "--truth-dir", dir.path()}, &info);
  ASSERT_TRUE(info.ok());
  // The active size is the full size less the left and top borders: 320 - 48 = 272 and 220 - 20 =
  // 200.
  EXPECT_EQ(said, out + ": 320 x 220, active 272 x 200, pattern ddBB RGGB\n");

  Params p = small_params(1);
  p.hot_pixels = 2;
  const Frame f = generate(p);
  EXPECT_EQ(lumaweld::test::read_file_bytes(out), encode_dng(f));

  const auto cfa = lumaweld::test::read_file_bytes(dir.file("truth_cfa.f32"));
  // The file holds bare 4-byte floats with no header, one for each site of the full frame, borders
  // included.
  ASSERT_EQ(cfa.size(), f.truth_cfa.size() * 4);
  // Compares bit patterns, not values within a tolerance, so the file must hold the floats just as
  // they lie in memory.
  EXPECT_EQ(std::memcmp(cfa.data(), f.truth_cfa.data(), cfa.size()), 0);
  for (const char* plane : {"truth_red.f32", "truth_green.f32", "truth_blue.f32"})
    EXPECT_EQ(lumaweld::test::read_file_bytes(dir.file(plane)).size(), f.truth_cfa.size() * 4) << plane;

  const auto pgm = lumaweld::test::read_file_bytes(dir.file("truth.pgm"));
  const std::string header = "P5\n320 220\n65535\n";
  ASSERT_EQ(pgm.size(), header.size() + f.truth_cfa.size() * 2);
  // Column 100, row 100 lies inside the image area, past the borders of 48 and 20. Its index is
  // 100 * 320 + 100 = 32100, so its two bytes, high byte first, start 64200 bytes after the
  // header.
  const std::size_t i = static_cast<std::size_t>(100) * 320 + 100;
  const int v = (pgm[header.size() + 2 * i] << 8) | pgm[header.size() + 2 * i + 1];
  // The truth is stored without the black level, while the PGM adds it and rounds to the nearest
  // integer: a truth of 100.4 gives floor(2148.9) = 2148.
  EXPECT_EQ(v, static_cast<int>(std::floor(2048.0 + f.truth_cfa[i] + 0.5)));

  const std::string json = lumaweld::test::read_text_file(dir.file("params.json"));
  EXPECT_NE(json.find("\"expected_pattern_report\": \"ddBB RGGB\""), std::string::npos);
  EXPECT_NE(json.find("\"full_height\": 220"), std::string::npos);
  const Defect& d = f.defects[0];
  // The JSON is searched as text, so the order of the keys and the spaces between them must match
  // exactly.
  EXPECT_NE(
      json.find("{\"x\": " + std::to_string(d.x) + ", \"y\": " + std::to_string(d.y) + ", \"kind\": \"hot\""),
      std::string::npos)
      << json;
}

// With --frames, the --out path serves as a pattern: clip.CR2 turns into clip_0001.CR2 to
// clip_0003.CR2, and each frame's truth goes to a directory of its own.
TEST(SynthCli, FramesOfAClip) {
  lumaweld::test::TempDir dir;
  const std::string out = dir.file("clip.CR2");
  ExitInfo info;
  const std::string said = run_capture(
      {kTool, "--out", out, "--frames", "3", "--brighten", "1.5", "--seed", "9", "--truth-dir", dir.path()},
      &info);
  ASSERT_TRUE(info.ok());
  Params p = small_params(9);
  for (int k = 0; k < 3; ++k) {
    // Names count from 1 while k and the "frame" field in the JSON count from 0. The fixed "000"
    // gives four digits only up to nine frames.
    const std::string name = dir.file("clip_000" + std::to_string(k + 1) + ".CR2");
    EXPECT_NE(said.find(name + ": 320 x 220"), std::string::npos) << said;
    // The clip length and the brightening must equal the flags above, since a frame's light
    // depends on its place in the clip.
    const Frame f = generate(sequence_frame(p, k, 3, 1.5));
    EXPECT_EQ(lumaweld::test::read_file_bytes(name), encode_dng(f)) << name;
    const std::string json =
        lumaweld::test::read_text_file(dir.file("frame_000" + std::to_string(k + 1) + "/params.json"));
    EXPECT_NE(json.find("\"frame\": " + std::to_string(k)), std::string::npos) << json;
    EXPECT_NE(json.find("\"steady_region\": {\"x0\": " + std::to_string(f.steady_region.x0)),
              std::string::npos);
  }
  // Only the numbered names are written, not the bare --out path.
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(SynthCli, Preset22mpIsAFullFrame) {
  lumaweld::test::TempDir dir;
  const std::string out = dir.file("big.CR2");
  ExitInfo info;
  run_capture({kTool, "--preset", "22mp", "--out", out}, &info);
  ASSERT_TRUE(info.ok());
  // dcraw reads the size back, so the check rests on the file as another program sees it and not
  // on the generator's own fields.
  const std::string id = run_capture({"dcraw", "-v", "-i", "-t", "0", out});
  int fw = 0, fh = 0, ow = 0, oh = 0;
  // A result of 2 means both numbers were found; if the line is absent, the test stops here and
  // prints dcraw's whole output.
  ASSERT_EQ(std::sscanf(line_with(id, "Full size: ").c_str(), "Full size: %d x %d", &fw, &fh), 2) << id;
  ASSERT_EQ(std::sscanf(line_with(id, "Output size: ").c_str(), "Output size: %d x %d", &ow, &oh), 2) << id;
  EXPECT_EQ(fw, 5920);
  EXPECT_EQ(fh, 3950);
  // dcraw's output size leaves out the borders of 120 columns and 80 rows: 5920 - 120 = 5800 and
  // 3950 - 80 = 3870.
  EXPECT_EQ(ow, 5800);
  EXPECT_EQ(oh, 3870);
}

}  // namespace
}  // namespace lumaweld::synth::test
