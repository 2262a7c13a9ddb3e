// Whole-program runs for the shot's own white balance: the output carries the neutral the
// input was shot with, so that a raw converter's "camera" balance renders grey as grey.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "program_run.h"
#include "run_program.h"
#include "synth.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

struct Neutral {
  bool read = false;
  double r = 0, g = 0, b = 0;
};

Neutral exiftool_neutral(const std::string& path) {
  const test::RunResult r = test::run_command({"exiftool", "-n", "-s3", "-AsShotNeutral", path});
  Neutral n;
  n.read = r.exit_status == 0 && std::sscanf(r.out.c_str(), "%lf %lf %lf", &n.r, &n.g, &n.b) == 3;
  return n;
}

// LibRaw's "As shot" coefficients are the multipliers, the reciprocal of the neutral.
Neutral raw_identify_neutral(const std::string& path) {
  const test::RunResult r = test::run_command({"raw-identify", "-v", path});
  Neutral n;
  for (const std::string& line : test::split_lines(r.out)) {
    double m[3];
    if (std::sscanf(line.c_str(), " As shot %lf %lf %lf", &m[0], &m[1], &m[2]) == 3) {
      n.read = true;
      n.r = m[1] / m[0];
      n.g = 1;
      n.b = m[1] / m[2];
    }
  }
  return n;
}

// "dcraw -w -4 -c": linear 16-bit RGB in the camera's white balance, as a converter renders
// the file with its as-shot setting.
struct Rendering {
  int width = 0, height = 0;
  std::vector<unsigned> rgb;
  double at(int x, int y, int c) const { return rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c]; }
};

::testing::AssertionResult render_with_camera_balance(const std::string& path, Rendering& out) {
  const test::RunResult r = test::run_command({"dcraw", "-w", "-4", "-c", path});
  int maxval = 0, consumed = 0;
  if (r.exit_status != 0 ||
      std::sscanf(r.out.c_str(), "P6 %d %d %d%n", &out.width, &out.height, &maxval, &consumed) != 3 ||
      maxval != 65535)
    return ::testing::AssertionFailure() << "no 16-bit PPM from dcraw -w for " << path << ": " << r.err;
  const std::size_t start = static_cast<std::size_t>(consumed) + 1;
  const std::size_t n = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3;
  if (r.out.size() != start + 2 * n) return ::testing::AssertionFailure() << "short PPM for " << path;
  out.rgb.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    out.rgb[i] = static_cast<unsigned char>(r.out[start + 2 * i]) << 8 |
                 static_cast<unsigned char>(r.out[start + 2 * i + 1]);
  return ::testing::AssertionSuccess();
}

// Three balances and an input that carries none, converted in one run.
TEST(WhiteBalanceE2E, OutputCarriesTheShotsNeutralAndRendersGreyAsGrey) {
  struct Input {
    const char* name;
    double red, blue;  // sensor response to neutral light, green 1: the input's AsShotNeutral
    bool neutral;
  } inputs[] = {
      {"daylight.CR2", 0.5, 0.65, true},
      {"shade.CR2", 0.4, 0.8, true},
      {"tungsten.CR2", 0.7, 0.45, true},
      {"unknown.CR2", 0.55, 0.7, false},
  };
  test::TempDir dir;
  std::vector<std::string> args;
  for (const Input& in : inputs) {
    synth::Params p = synth::preset_small();
    p.seed = 5;
    p.red_gain = in.red;
    p.blue_gain = in.blue;
    p.write_neutral = in.neutral;
    p.rgb_truth = false;
    synth::write_dng(synth::generate(p), dir.file(in.name));
    args.push_back(in.name);
  }
  test::RunOptions options;
  options.cwd = dir.path();
  const test::RunResult run = test::run_lumaweld(args, options);
  ASSERT_EQ(run.exit_status, 0) << run.err;

  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    std::string output = in.name;
    output.replace(output.size() - 3, 3, "DNG");
    const std::string out_path = dir.file(output);
    const Neutral got = exiftool_neutral(out_path);
    ASSERT_TRUE(got.read);
    if (!in.neutral) {
      // dcraw reports no multipliers: the fixed neutral, to the digit.
      EXPECT_EQ(got.r, 0.473635);
      EXPECT_EQ(got.g, 1.0);
      EXPECT_EQ(got.b, 0.624);
      continue;
    }
    EXPECT_NEAR(got.r, in.red, 1e-6);
    EXPECT_EQ(got.g, 1.0);
    EXPECT_NEAR(got.b, in.blue, 1e-6);
    const Neutral libraw = raw_identify_neutral(out_path);
    ASSERT_TRUE(libraw.read);
    EXPECT_NEAR(libraw.r, in.red, 1e-5);
    EXPECT_NEAR(libraw.b, in.blue, 1e-5);

    // The grey wedge (top band of the chart, 16 steps of 1 EV across the image area), on the
    // steps the blend takes from one exposure well inside its range: step 3 from the dark
    // one (the bright one clips), 6 to 8 from the bright one. Steps 4 and 5 straddle the
    // bright exposure's clip, where the blend itself moves the channels apart by up to 9%;
    // below step 8 a black-level error of a 14-bit unit moves red by a few percent.
    Rendering img;
    ASSERT_TRUE(render_with_camera_balance(out_path, img));
    ASSERT_EQ(img.width, 272);
    ASSERT_EQ(img.height, 200);
    const int step_width = img.width / 16;
    for (int k : {3, 6, 7, 8}) {
      double sum[3] = {0, 0, 0};
      for (int y = 6; y < 22; ++y)
        for (int x = k * step_width + 4; x < (k + 1) * step_width - 4; ++x)
          for (int c = 0; c < 3; ++c) sum[c] += img.at(x, y, c);
      EXPECT_NEAR(sum[0] / sum[1], 1.0, 0.02) << "R/G of step " << k;
      EXPECT_NEAR(sum[2] / sum[1], 1.0, 0.02) << "B/G of step " << k;
    }
  }
}

}  // namespace
}  // namespace lumaweld
