// What a run prints besides (or instead of) the report, as a user or a script meets it:
// --quiet's one line a file, --json's JSON Lines (valid whatever the names, the values
// the report prints), "--" before a name that begins with "-", and the progress line on
// a terminal only, never in standard output or in the report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "dir_files.h"
#include "program_run.h"
#include "run_program.h"
#include "synth.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using nlohmann::json;
using test::RunResult;

class Results : public ::testing::Test {
 protected:
  void SetUp() override {
    synth::write_dng(synth::generate(synth::preset_small()), dir.file("a.CR2"));
    synth::Params single = synth::preset_small();
    single.interlaced = false;
    single.detail = 0.3;
    synth::write_dng(synth::generate(single), dir.file("sky.CR2"));
  }
  RunResult run(const std::vector<std::string>& args) const {
    test::RunOptions o;
    o.cwd = dir.path();
    return test::run_lumaweld(args, o);
  }
  void copy(const std::string& from, const std::string& to) const {
    std::ofstream(dir.file(to), std::ios::binary) << test::read_file(dir.file(from));
  }
  test::TempDir dir;
};

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> objects;
  for (const std::string& line : test::split_lines(text)) objects.push_back(json::parse(line));
  return objects;
}

TEST_F(Results, QuietPrintsOneLineAFileAndTheSummary) {
  const RunResult r = run({"-q", "a.CR2", "sky.CR2", "nosuch.CR2"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "a.CR2: converted -> a.DNG\n"
            "sky.CR2: skipped (not interlaced)\n"
            "nosuch.CR2: failed (nosuch.CR2: No such file or directory)\n"
            "\n"
            "Summary         : 1 converted, 1 skipped, 1 failed\n");
  EXPECT_EQ(r.err, "Error: nosuch.CR2: No such file or directory\n");
  EXPECT_TRUE(exists(dir.file("a.DNG")));
  // Unknown options are said on the error stream then; the exit status is as without -q.
  const RunResult one = run({"--quiet", "--bogus", "sky.CR2"});
  EXPECT_EQ(one.exit_status, 0);
  EXPECT_EQ(one.out, "sky.CR2: skipped (not interlaced)\n");
  EXPECT_EQ(one.err, "Unknown option: --bogus\n");
}

TEST_F(Results, JsonOnStandardOutputHoldsNothingElse) {
  const RunResult r = run({"--json=-", "--bogus", "a.CR2", "sky.CR2", "nosuch.CR2"});
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<json> objects = json_lines(r.out);
  ASSERT_EQ(objects.size(), 4u) << r.out;
  const char* outcomes[] = {"converted", "skipped", "failed"};
  const char* inputs[] = {"a.CR2", "sky.CR2", "nosuch.CR2"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(objects[i]["type"], "file");
    EXPECT_EQ(objects[i]["index"], i + 1);
    EXPECT_EQ(objects[i]["input"], inputs[i]);
    EXPECT_EQ(objects[i]["outcome"], outcomes[i]);
  }
  EXPECT_EQ(objects[0]["output"], "a.DNG");
  EXPECT_TRUE(objects[0]["reason"].is_null());
  EXPECT_TRUE(objects[1]["output"].is_null());
  EXPECT_EQ(objects[1]["reason"], "not interlaced");
  EXPECT_EQ(objects[2]["reason"], "nosuch.CR2: No such file or directory");
  EXPECT_EQ(objects[2]["warnings"], json::array({"Error: nosuch.CR2: No such file or directory"}));
  EXPECT_EQ(objects[3],
            json({{"type", "summary"}, {"converted", 1}, {"skipped", 1}, {"failed", 1}, {"exit_status", 1}}));
  EXPECT_EQ(r.err, "Unknown option: --bogus\nError: nosuch.CR2: No such file or directory\n");
}

// A run that stops early still ends its JSON with the summary: the file it stopped in is
// failed with what stopped it, and the settings it ran with are given.
TEST_F(Results, JsonOfARunThatStops) {
  const RunResult r = run({"--json=-", "--iso-diff=3", "--debug-amaze", "sky.CR2", "a.CR2", "a.CR2"});
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<json> objects = json_lines(r.out);
  ASSERT_EQ(objects.size(), 3u) << r.out;
  EXPECT_EQ(objects[0]["outcome"], "skipped");
  EXPECT_EQ(objects[1]["input"], "a.CR2");
  EXPECT_EQ(objects[1]["outcome"], "failed");
  EXPECT_EQ(objects[1]["reason"], "debug exit");
  const json& summary = objects[2];
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["skipped"], 1);
  EXPECT_EQ(summary["failed"], 1);
  EXPECT_EQ(summary["exit_status"], 1);
  EXPECT_EQ(summary["error"], "debug exit");
  EXPECT_EQ(summary["settings"]["iso_difference"], json({{"value", 3.0}, {"unit", "EV"}, {"from", "user"}}));
  // Standard output held the JSON alone: the debug exit is said on standard error.
  EXPECT_NE(r.err.find("debug exit\n"), std::string::npos);
}

// The values are the report's: each printed the way the report prints it gives its line.
TEST_F(Results, JsonFileBesideAnUnchangedReport) {
  const RunResult plain = run({"a.CR2"});
  ASSERT_EQ(plain.exit_status, 0);
  const RunResult r = run({"--json=results.jsonl", "a.CR2"});
  ASSERT_EQ(r.exit_status, 0);
  // The listing names the added option; the report itself is the same byte for byte.
  EXPECT_EQ(test::without_times(test::file_blocks(r.out)), test::without_times(test::file_blocks(plain.out)));
  const std::vector<json> objects = json_lines(test::read_file(dir.file("results.jsonl")));
  ASSERT_EQ(objects.size(), 2u);
  const json& v = objects[0]["values"];
  auto printed = [](const char* format, auto... values) {
    char text[200];
    std::snprintf(text, sizeof text, format, values...);
    return std::string(text);
  };
  auto d = [&](const json& j) { return j.get<double>(); };
  const std::vector<std::string> lines = {
      printed("Full size       : %d x %d", v["full_size"]["width"].get<int>(),
              v["full_size"]["height"].get<int>()),
      printed("White level     : %d", v["white_level"]["value"].get<int>()),
      printed("Black borders   : %d left, %d top", v["black_borders"]["left"].get<int>(),
              v["black_borders"]["top"].get<int>()),
      printed("Black level     : %d", v["black_level"]["value"].get<int>()),
      "ISO pattern     : " + v["iso_pattern"]["value"].get<std::string>() + " " +
          v["iso_pattern"]["row_phase"].get<std::string>(),
      printed("Noise levels    : %.02f %.02f %.02f %.02f (14-bit)", d(v["noise_levels"]["value"][0]),
              d(v["noise_levels"]["value"][1]), d(v["noise_levels"]["value"][2]),
              d(v["noise_levels"]["value"][3])),
      printed("ISO difference  : %.2f EV (%d)", d(v["iso_difference"]["value"]),
              static_cast<int>(std::lround(d(v["iso_difference"]["ratio"]) * 100))),
      printed("Black delta     : %.2f", d(v["black_delta"]["value"])),
      printed("Dynamic range   : %.02f (+) %.02f => %.02f EV (in theory)", d(v["dynamic_range"]["dark"]),
              d(v["dynamic_range"]["bright"]), d(v["dynamic_range"]["combined"])),
      printed("Hot pixels      : %d", v["hot_pixels"]["value"].get<int>()),
      printed("Semi-overexposed: %.02f%%", d(v["semi_overexposed"]["value"])),
      printed("Deep shadows    : %.02f%%", d(v["deep_shadows"]["value"])),
      printed("ISO overlap     : %.1f EV (approx)", d(v["iso_overlap"]["value"])),
      printed("Noise level     : %.02f (16-bit), ideally %.02f", d(v["output_noise"]["value"]),
              d(v["output_noise"]["ideal"])),
      printed("Dynamic range   : %.02f EV (cooked)", d(v["dynamic_range_output"]["value"])),
      printed("Black adjust    : %d", v["black_adjust"]["value"].get<int>()),
      "Output file     : " + objects[0]["output"].get<std::string>(),
  };
  for (const std::string& line : lines) EXPECT_TRUE(test::has_line(plain.out, line)) << line;
  EXPECT_EQ(objects[1]["type"], "summary");
  // The JSON file may not be a file the run reads.
  const RunResult onto_input = run({"--json=a.CR2", "sky.CR2", "a.CR2"});
  EXPECT_EQ(onto_input.exit_status, 1);
  EXPECT_NE(onto_input.err.find("Error: --json=a.CR2: "), std::string::npos) << onto_input.err;
  EXPECT_EQ(onto_input.out.find("Input file"), std::string::npos);
}

TEST_F(Results, NamesComeBackExactlyAndAfterTheEndOfOptions) {
  const std::string newline = "two\nlines.CR2", not_utf8 = "bad\xff\xfe.CR2", dash = "-odd.CR2";
  copy("a.CR2", newline);
  copy("a.CR2", not_utf8);
  copy("sky.CR2", dash);
  const RunResult r = run({"--json=-", "--mean23", "--", newline, not_utf8, dash});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::vector<json> objects = json_lines(r.out);  // throws unless every line is JSON
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[0]["input"], newline);
  EXPECT_EQ(objects[0]["output"], "two\nlines.DNG");
  EXPECT_FALSE(objects[0].contains("input_bytes"));
  EXPECT_EQ(objects[1]["input"], "bad\xef\xbf\xbd\xef\xbf\xbd.CR2");
  EXPECT_EQ(objects[1]["input_bytes"], "YmFk//4uQ1Iy");  // base64 of the name's bytes
  EXPECT_EQ(objects[1]["output_bytes"], "YmFk//4uRE5H");
  // Read as "./-odd.CR2" (the outside programs would take the bare name for an option).
  EXPECT_EQ(objects[2]["input"], dash);
  EXPECT_EQ(objects[2]["outcome"], "skipped");
  EXPECT_EQ(objects[2]["reason"], "not interlaced");
  EXPECT_TRUE(exists(dir.file("two\nlines.DNG")));
  EXPECT_TRUE(exists(dir.file("bad\xff\xfe.DNG")));
  // Without "--" the name is an option nobody knows.
  const RunResult without = run({dash});
  EXPECT_NE(without.out.find("Unknown option: -odd.CR2\n"), std::string::npos);
  EXPECT_EQ(without.out.find("Input file"), std::string::npos);
}

// Runs lumaweld in a pseudo-terminal (standard output and error both on it) with script(1).
RunResult run_on_terminal(const test::TempDir& dir, const std::string& args) {
  const std::string command = std::string("cd '") + dir.path() + "' && " + LUMAWELD_BINARY + " " + args;
  return test::run_command({"script", "-qec", command, "/dev/null"});
}

std::string without_progress(std::string text) {
  // The line and its erasing: "\r[k/N] ... \033[K" drawn, "\r\033[K" cleared.
  text = std::regex_replace(text, std::regex("\r\\[[0-9]+/[0-9]+\\][^\r\n]*\x1b\\[K"), "");
  text = std::regex_replace(text, std::regex("\r\x1b\\[K"), "");
  // The terminal turns each newline into a carriage return and a newline.
  return std::regex_replace(text, std::regex("\r\n"), "\n");
}

TEST_F(Results, ProgressOnATerminalOnlyAndNeverInsideTheReport) {
  if (test::run_command({"script", "--version"}).exit_status != 0) GTEST_SKIP() << "no script(1)";
  copy("a.CR2", "b.CR2");
  const RunResult plain = run({"a.CR2", "b.CR2", "sky.CR2"});
  for (const char* name : {"a.DNG", "b.DNG"}) std::remove(dir.file(name).c_str());
  const RunResult r = run_on_terminal(dir, "a.CR2 b.CR2 sky.CR2");
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_NE(r.out.find("\r[1/3] a.CR2  "), std::string::npos);
  EXPECT_NE(r.out.find("\r[3/3] sky.CR2  "), std::string::npos);
  EXPECT_NE(r.out.find("  ETA "), std::string::npos);
  // Taken off before every line of text and at the end: what remains is the plain run's.
  EXPECT_EQ(test::without_times(without_progress(r.out)), test::without_times(plain.out));
  // Not on a terminal: no line, unless asked for; never on standard output.
  EXPECT_EQ(plain.err.find('['), std::string::npos);
  const RunResult forced = run({"--progress", "-q", "a.CR2", "sky.CR2"});
  EXPECT_NE(forced.err.find("\r[2/2] sky.CR2  "), std::string::npos);
  EXPECT_EQ(forced.out.find('['), std::string::npos);
  const RunResult off = run_on_terminal(dir, "--no-progress -q a.CR2 sky.CR2");
  EXPECT_EQ(off.out.find("[1/2]"), std::string::npos);
}

}  // namespace
}  // namespace lumaweld
