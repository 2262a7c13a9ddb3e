// The blending steps inside whole runs of the program on generated frames: the plot
// options, the full-resolution switch, and a frame whose black border has no noise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "golden.h"
#include "in_temp_dir.h"
#include "platform/process.h"

namespace lumaweld {
namespace {

// The tests give the program bare names such as a.CR2 while generate() and exists() go through
// dir_, so the current directory and dir_ have to be the same place during a test.
class BlendStepsRun : public test::InTempDirTest {
 protected:
  void SetUp() override {
    // The check comes before the base set-up because GTEST_SKIP returns from SetUp at once; the
    // test body is then not run.
    if (!is_executable_file(LUMAWELD_SYNTH_BINARY)) GTEST_SKIP() << "frame generator not built";
    InTempDirTest::SetUp();
  }
  void generate(const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> argv = {LUMAWELD_SYNTH_BINARY, "--out", dir_.file(name)};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string out;
    // ASSERT_TRUE needs a void function, as it returns on failure, and it leaves this helper
    // rather than the calling test.
    ASSERT_TRUE(run_process(argv, &out).ok()) << out;
  }
  // Runs the program with a recording octave first on PATH (or none at all).
  std::string run(std::vector<std::string> args, bool with_octave = true, int* status = nullptr) {
    // Both branches set the state explicitly, so a script left by an earlier run() in the same
    // test cannot leak into a run without it; remove() accepts a file that is not there.
    if (with_octave)
      write_recording_octave();
    else
      std::filesystem::remove(bin_ + "/octave");
    // The child inherits this environment. bin_ stands first so that the recording script is found
    // before an installed octave, and the old PATH is put back right after the run.
    setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    std::vector<std::string> argv = {LUMAWELD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const ExitInfo info = run_process(argv, &out, true);
    setenv("PATH", old_path_.c_str(), 1);
    // A program ended by a signal has no exit status; -1 makes the callers' comparison with 0
    // fail.
    if (status) *status = info.exited ? info.exit_status : -1;
    return out;
  }
  bool exists(const std::string& name) { return std::filesystem::exists(dir_.file(name)); }
};

// Lines of `out` that appear in this order (others may stand between them).
::testing::AssertionResult in_order(const std::string& out, const std::vector<std::string>& lines) {
  std::size_t pos = 0;
  for (const std::string& l : lines) {
    const std::size_t at = out.find(l, pos);
    if (at == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: " << l << "\n" << out;
    // Searching resumes behind the match, so one piece of text cannot serve two entries:
    // {"mix-curve.m", "\n"} needs a newline after the name, not one before it.
    pos = at + l.size();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(BlendStepsRun, PlotScriptsAreWrittenAndOctaveRunInPipelineOrder) {
  generate("a.CR2", {});
  int status = -1;
  const std::string out = run({"--mean23", "--mix-curve", "--fullres-curve", "a.CR2"}, true, &status);
  EXPECT_EQ(status, 0) << out;
  // The entry that begins with " EV (approx)" spans two lines, so nothing may be printed between
  // the overlap and the start of blending.
  EXPECT_TRUE(in_order(
      out, {"Interpolation   : mean23\n", "Full-res reconstruction...\n",
            "ISO overlap     : ", " EV (approx)\nHalf-res blending...\n", "Output file     : a.DNG\n"}));
  // The full-resolution plot comes first although --mix-curve is given first: the order follows
  // the processing, not the command line.
  EXPECT_EQ(test::read_text_file(dir_.file("octave-calls")),
            "--persist fullres-curve.m\n--persist mix-curve.m\n");
  for (const char* script : {"fullres-curve.m", "mix-curve.m"}) {
    const std::string s = test::read_text_file(dir_.file(script));
    // rfind with position 0 can match at the very start only, which makes this a "starts with"
    // test.
    EXPECT_EQ(s.rfind("x = 0:65535; \nev = [", 0), 0u) << script;
  }
  EXPECT_TRUE(exists("a.DNG"));
}

TEST_F(BlendStepsRun, WithoutOctaveEachPlotIsOneLineAndTheFileIsFinished) {
  generate("a.CR2", {});
  int status = -1;
  const std::string out = run({"--mean23", "--mix-curve", "--fullres-curve", "a.CR2"}, false, &status);
  EXPECT_EQ(status, 0) << out;
  // One script name must come before half-res blending and the other after it, the same order as
  // when octave is present.
  EXPECT_TRUE(in_order(out, {"fullres-curve.m", "\n", "Half-res blending...\n", "mix-curve.m", "\n",
                             "Output file     : a.DNG\n"}));
  EXPECT_TRUE(exists("a.DNG"));
}

TEST_F(BlendStepsRun, NoFullresSkipsTheReconstructionAndNoPlotWithoutTheOptions) {
  generate("a.CR2", {});
  const std::string out = run({"--mean23", "--no-fullres", "a.CR2"});
  EXPECT_EQ(out.find("Full-res reconstruction..."), std::string::npos) << out;
  EXPECT_TRUE(in_order(out, {"Interpolation   : mean23\n", "ISO overlap     : ", "Half-res blending...\n",
                             "Output file     : a.DNG\n"}));
  // The recording script was on PATH in this run, so a missing call log means that octave was not
  // started.
  EXPECT_FALSE(exists("octave-calls"));
  EXPECT_FALSE(exists("mix-curve.m"));
  EXPECT_FALSE(exists("fullres-curve.m"));
}

// A black border without noise makes the overlap infinite: the file is still blended (the
// mix curve's limit, the dark exposure throughout) and written.
TEST_F(BlendStepsRun, NoiseFreeBorderGivesAnInfiniteOverlapAndStillAnOutput) {
  generate("a.CR2", {"--no-noise"});
  for (const char* method : {"--mean23", "--amaze-edge"}) {
    SCOPED_TRACE(method);
    int status = -1;
    const std::string out = run({method, "a.CR2"}, true, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(in_order(
        out, {"ISO overlap     : inf EV (approx)\n", "Half-res blending...\n", "Output file     : a.DNG\n"}));
    EXPECT_EQ(out.find("ISO blending didn't work"), std::string::npos) << out;
    EXPECT_TRUE(exists("a.DNG"));
    // Both methods write the same output name; without the removal the second round could pass on
    // the first round's file.
    std::filesystem::remove(dir_.file("a.DNG"));
  }
}

}  // namespace
}  // namespace lumaweld
