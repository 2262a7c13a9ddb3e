/*
 * Checks the table that gives a full-resolution weight for each 16-bit sample, and the Octave
 * script that plots such a table. The plain tests compare table values for given black levels. The
 * script tests run in a temporary directory where a fake octave records how it was called, so they
 * can compare the script's text, the call and the messages. In the failure cases a lost plot may
 * cost a message but not the curve itself.
 */
#include "blend/fullres_curve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "golden.h"
#include "in_temp_dir.h"
#include "report_sinks.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

TEST(FullresCurve, RampBetween16And128UnitsAboveBlack) {
  // One unit is four raw steps, so B + 4 * 32 is 32 units above black. The ramp runs over log2 of
  // the units, from 4 (16 units) to 7 (128 units). At 32 and 64 units it is one and two thirds of
  // the way, where a half cosine gives 0.25 and 0.75.
  const int B = 8188;
  std::vector<double> curve;
  curve = build_fullres_curve(test::console(), B, false);
  ASSERT_EQ(curve.size(), 65536u);
  struct Case {
    int x;
    double expected;
    double tolerance;
  };
  const Case cases[] = {
      {0, 0.0, 0},
      {B, 0.0, 0},
      {B + 4, 0.0, 0},  // v <= 1
      {B + 5, 0.0, 0},
      {B + 63, 0.0, 0},
      {B + 64, 0.0, 0},  // up to 16 units above black
      {B + 4 * 32, 0.25, 1e-12},
      {B + 4 * 64, 0.75, 1e-12},
      {B + 4 * 128, 1.0, 0},
      {B + 4 * 128 + 1, 1.0, 0},
      {65535, 1.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    // The flat parts must be exactly 0 or 1; the points on the ramp come out of floating-point
    // functions and get a small tolerance.
    if (c.tolerance == 0)
      EXPECT_EQ(curve[static_cast<std::size_t>(c.x)], c.expected);
    else
      EXPECT_NEAR(curve[static_cast<std::size_t>(c.x)], c.expected, c.tolerance);
  }
  // The first sample after the lower end and the last before the upper end already lie on the
  // ramp.
  EXPECT_GT(curve[B + 65], 0.0);
  EXPECT_LT(curve[B + 4 * 128 - 1], 1.0);
  for (std::size_t x = 1; x < curve.size(); ++x) ASSERT_LE(curve[x - 1], curve[x]) << x;
}

TEST(FullresCurve, RebuiltFromEachBlackLevel) {
  std::vector<double> curve;
  curve = build_fullres_curve(test::console(), 8188, false);
  // Catches a table kept from the first call: sample 8444 is 64 units above black 8188 and had
  // 0.75, but is 2111 units above black 0 and must now be 1.
  curve = build_fullres_curve(test::console(), 0, false);
  EXPECT_EQ(curve[4 * 128], 1.0);
  EXPECT_EQ(curve[8188 + 4 * 64], 1.0);
  EXPECT_EQ(curve[64], 0.0);
}

// Runs a test body inside a temporary directory with a recording octave first on PATH.
class CurveScriptTest : public test::InTempDirTest {
 protected:
  // Puts the recording octave's directory before the old PATH, so it is found ahead of an
  // installed one while other programs remain reachable.
  void install_fake_octave() {
    write_recording_octave();
    setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  }
  // Leaves bin_ as the whole PATH; without install_fake_octave() before it, no octave is found
  // there.
  void hide_octave() { setenv("PATH", bin_.c_str(), 1); }
  std::string read(const std::string& name) { return test::read_text_file(dir_.file(name)); }
};

// Formats a value as the script does, with six decimals and a trailing blank, so that rows can be
// compared as text.
std::string fixed(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%f ", v);
  return b;
}

TEST_F(CurveScriptTest, FullresScriptContentAndOctaveRun) {
  install_fake_octave();
  const int B = 8188;
  std::vector<double> curve;
  testing::internal::CaptureStdout();
  curve = build_fullres_curve(test::console(), B, true);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read("octave-calls"), "--persist fullres-curve.m\n");

  const std::string s = read("fullres-curve.m");
  const std::string head = "x = 0:65535; \nev = [";
  ASSERT_EQ(s.substr(0, head.size()), head);
  // Indices with x/4 - B/4 <= 1 (x <= B + 4) all give log2(1) = 0.
  std::string zeros;
  for (int i = 0; i <= B + 4; ++i) zeros += "0.000000 ";
  ASSERT_EQ(s.substr(head.size(), zeros.size()), zeros);
  std::size_t pos = head.size() + zeros.size();
  EXPECT_EQ(s.substr(pos, 9), fixed(std::log2(1.25)));  // x = B + 5
  EXPECT_EQ(fixed(std::log2(1.25)), "0.321928 ");

  // The length of the ev row is not computed; its end is found by the closing bracket, and the
  // last entry is checked backwards from there.
  const std::size_t ev_end = s.find("];\n", pos);
  ASSERT_NE(ev_end, std::string::npos);
  // The last ev entry is log2(65535/4 - B/4).
  const std::string last_ev = fixed(std::log2(65535 * 0.25 - B * 0.25));
  EXPECT_EQ(s.substr(ev_end - last_ev.size(), last_ev.size()), last_ev);
  pos = ev_end + 3;
  ASSERT_EQ(s.substr(pos, 5), "f = [");
  pos += 5;
  // The plotted row must be the returned table itself, value by value.
  std::string values;
  for (double v : curve) values += fixed(v);
  ASSERT_EQ(s.substr(pos, values.size()), values);
  pos += values.size();
  EXPECT_EQ(s.substr(pos), "];\nplot(ev, f);\nprint -dpng fullres-curve.png\n");
}

TEST_F(CurveScriptTest, MixScriptRowAndOverwrite) {
  install_fake_octave();
  // The old file is longer than the new script, which needs about 1.2 million characters, so any z
  // left over would show that the file was not cut when reopened.
  std::ofstream(dir_.file("mix-curve.m")) << std::string(2000000, 'z');
  std::vector<double> table(65536, 0.5);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(write_curve_script(test::console(), MIX_CURVE_SCRIPT, table, 0));
  testing::internal::GetCapturedStdout();
  const std::string s = read("mix-curve.m");
  EXPECT_EQ(s.find('z'), std::string::npos);
  EXPECT_NE(s.find("];\nk = [0.500000 0.500000 "), std::string::npos);
  const std::string tail = "0.500000 ];\nplot(ev, k);\nprint -dpng mix-curve.png\n";
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  EXPECT_EQ(read("octave-calls"), "--persist mix-curve.m\n");
}

TEST_F(CurveScriptTest, OctaveMissingIsOneLineAndProcessingGoesOn) {
  hide_octave();
  std::vector<double> curve;
  testing::internal::CaptureStdout();
  curve = build_fullres_curve(test::console(), 8188, true);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("fullres-curve.m"), std::string::npos) << out;
  // The script is still written, so the plot can be made by hand later.
  EXPECT_FALSE(read("fullres-curve.m").empty());
  EXPECT_EQ(curve[8188 + 4 * 128], 1.0);
}

TEST_F(CurveScriptTest, UncreatableScriptWarnsAndSkipsOctave) {
  install_fake_octave();
  // A directory in the script's place cannot be opened for writing (root ignores modes).
  ASSERT_EQ(mkdir(dir_.file("fullres-curve.m").c_str(), 0755), 0);
  std::vector<double> curve;
  testing::internal::CaptureStdout();
  curve = build_fullres_curve(test::console(), 8188, true);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "**WARNING** cannot create fullres-curve.m, plot skipped\n");
  // The fake octave creates this file when it runs, so its absence shows that no call was made.
  EXPECT_NE(access(dir_.file("octave-calls").c_str(), F_OK), 0) << "octave must not run";
  EXPECT_EQ(curve[8188 + 4 * 128], 1.0) << "the curve is built regardless";
}

TEST_F(CurveScriptTest, ShortWriteWarnsAndSkipsOctave) {
  install_fake_octave();
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // Opening /dev/full for writing succeeds but the data is refused as if the disk were full. That
  // reaches the failed write, whereas the directory in the test above already stops the open.
  ASSERT_EQ(symlink("/dev/full", dir_.file("mix-curve.m").c_str()), 0);
  std::vector<double> table(65536, 0.0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(write_curve_script(test::console(), MIX_CURVE_SCRIPT, table, 8188));
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "**WARNING** cannot write mix-curve.m, plot skipped\n");
  EXPECT_NE(access(dir_.file("octave-calls").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace lumaweld
