// The whole program on each reference vector: the report lines from "Full size" to
// "Output file" and the samples of the output DNG, read back by dcraw.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "golden.h"
#include "program_run.h"
#include "run_program.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

namespace fs = std::filesystem;

// The printed lines from the first "Full size" line to the first "Output file" line.
std::vector<std::string> report_section(const std::string& out) {
  std::vector<std::string> section;
  bool inside = false;
  for (const std::string& line : test::split_lines(out)) {
    // A find that matches only at position 0 is a starts-with test, so "Full size" in the middle
    // of a line does not open the section.
    if (!inside && line.rfind("Full size", 0) == 0) inside = true;
    if (!inside) continue;
    // The line is kept before the end test below, so the "Output file" line is part of the result.
    // Without such a line the section runs to the end of the output, and without "Full size" it is
    // empty.
    section.push_back(line);
    if (line.rfind("Output file", 0) == 0) break;
  }
  return section;
}

// A measured time differs from run to run, so compare_reports checks such a line by form and not
// by value.
bool is_timing_line(const std::string& line) { return line.rfind("Amaze took ", 0) == 0; }

// "Amaze took %.2f s": digits, a point, two digits, " s".
bool is_timing_format(const std::string& line) {
  const std::string prefix = "Amaze took ";
  // Six is the shortest possible tail, as in "0.12 s". The check also keeps the subtractions below
  // from wrapping around.
  if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 6) return false;
  // For "Amaze took 1.23 s" (17 characters, prefix 11) this takes 17 - 11 - 2 = 4 characters:
  // "1.23".
  const std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 2);
  if (line.compare(line.size() - 2, 2, " s") != 0) return false;
  const std::size_t point = value.find('.');
  // In "1.23" the point is at 1 and 4 - 1 = 3, the point and two digits. A point at 0 means there
  // is no digit before it.
  if (point == std::string::npos || point == 0 || value.size() - point != 3) return false;
  // A second point fails here too: "1..3" passes the length test but its character 2 is no digit.
  // The cast is needed because isdigit is undefined for negative char values.
  for (std::size_t i = 0; i < value.size(); ++i)
    if (i != point && !std::isdigit(static_cast<unsigned char>(value[i]))) return false;
  return true;
}

// Empty when equal; otherwise where and how the reports part.
std::string compare_reports(const std::vector<std::string>& expected,
                            const std::vector<std::string>& actual) {
  // Going to the longer length makes a missing or surplus line a difference, shown as "<no line>".
  const std::size_t n = std::max(expected.size(), actual.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string e = i < expected.size() ? expected[i] : "<no line>";
    const std::string a = i < actual.size() ? actual[i] : "<no line>";
    // The expected line alone picks the rule, so a timing line where the reference has another
    // line still fails.
    const bool same = is_timing_line(e) ? is_timing_format(a) : e == a;
    if (!same) {
      std::ostringstream msg;
      msg << "report line " << i + 1 << " differs\n  expected: " << e << "\n  actual:   " << a;
      return msg.str();
    }
  }
  return "";
}

// The parameter is the path of one vector directory; each TEST_P below runs once for each path.
class GoldenVector : public testing::TestWithParam<std::string> {};

// The program run on a copy of the vector's input in a fresh directory.
struct VectorRun {
  test::TempDir dir;
  test::RunResult r;
  VectorRun(const std::string& vector_dir, const std::vector<std::string>& args) {
    // This overload throws when the copy fails, so the program is not started without its input.
    fs::copy_file(vector_dir + "/input.CR2", dir.file("input.CR2"));
    test::RunOptions options;
    // The tests pass the bare name "input.CR2", which resolves to the copy only from this working
    // directory.
    options.cwd = dir.path();
    r = test::run_lumaweld(args, options);
  }
};

TEST_P(GoldenVector, ReportAndOutputSamples) {
  const std::string vector_dir = GetParam();
  std::vector<std::string> args = test::read_args(vector_dir);
  args.push_back("input.CR2");

  const VectorRun run(vector_dir, args);
  // These references point into run, which must therefore stay a named local until the last check.
  const test::TempDir& dir = run.dir;
  const test::RunResult& r = run.r;
  ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << "\n" << r.err;
  // Not fatal, so the report and the samples are still compared after a non-zero status.
  EXPECT_EQ(r.exit_status, 0) << r.err;

  const std::string diff =
      compare_reports(test::read_lines(vector_dir + "/report.txt"), report_section(r.out));
  EXPECT_TRUE(diff.empty()) << diff;

  const std::string output = dir.file("input.DNG");
  ASSERT_TRUE(fs::exists(output)) << "no output DNG";
  test::Samples back;
  ASSERT_TRUE(test::read_with_dcraw(output, back));
  const int w = back.width, h = back.height;
  const std::vector<unsigned short>& samples = back.v;
  const Image16 expected = test::read_stage_image(vector_dir, "output");
  // Both sizes must match before the loop, which indexes the expected image with the bounds of the
  // one read back.
  ASSERT_EQ(w, expected.width());
  ASSERT_EQ(h, expected.height());
  long differing = 0;
  int fx = -1, fy = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Samples lie row by row: with w = 320, x = 3, y = 2 is index 2 * 320 + 3 = 643.
      const unsigned short got =
          samples[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
      if (got != expected.at(x, y)) {
        // Every difference is counted, but only the first in row order is kept for the message.
        if (differing++ == 0) {
          fx = x;
          fy = y;
        }
      }
    }
  EXPECT_EQ(differing, 0) << differing << " of " << w * h << " output samples differ; first at x=" << fx
                          << " y=" << fy << ": expected " << (fx >= 0 ? expected.at(fx, fy) : 0) << ", got "
                          << (fx >= 0 ? samples[static_cast<std::size_t>(fy) * static_cast<std::size_t>(w) +
                                                static_cast<std::size_t>(fx)]
                                      : 0);
}

// The stage images the program writes with "--debug-black" and "--debug-blend", read back
// by dcraw. Working images are copied into the frame's interior (rows 3 .. H-3, columns
// 2 .. W-3); the frames themselves ("subtracted.dng", "normal.dng") are whole.
TEST_P(GoldenVector, StageImagesThroughTheDebugFiles) {
  const std::string vector_dir = GetParam();
  std::vector<std::string> args = test::read_args(vector_dir);
  // The vector's own options decide which stage files must appear, so these flags follow the
  // argument list.
  const bool fullres = std::find(args.begin(), args.end(), "--no-fullres") == args.end();
  const bool smoothing = std::find(args.begin(), args.end(), "--no-cs") == args.end();
  args.insert(args.end(), {"--debug-black", "--debug-blend", "input.CR2"});

  const VectorRun run(vector_dir, args);
  const test::TempDir& dir = run.dir;
  const test::RunResult& r = run.r;
  ASSERT_TRUE(r.exited) << "ended by signal " << r.signal << "\n" << r.err;
  ASSERT_EQ(r.exit_status, 0) << r.err;

  // Pairs a file the program writes with its reference stage; interior limits the comparison to
  // the copied area, and written says whether these options produce the file.
  struct Dump {
    const char* file;
    const char* stage;
    bool interior;
    bool written;
  };
  // With "--no-cs" both smooth files must be absent while fullres.dng remains; with "--no-fullres"
  // fullres.dng and fullres_smooth.dng must be absent.
  const std::vector<Dump> dumps = {
      {"subtracted.dng", "subtracted", false, true},
      {"normal.dng", "normal", false, true},
      {"bright.dng", "bright", true, true},
      {"dark.dng", "dark", true, true},
      {"fullres.dng", "fullres", true, fullres},
      {"halfres.dng", "halfres", true, true},
      {"fullres_smooth.dng", "fullres_smooth", true, fullres && smoothing},
      {"halfres_smooth.dng", "halfres_smooth", true, smoothing},
      // The debug saves leave the output as it would be without them.
      {"input.DNG", "output", false, true},
  };
  for (const Dump& d : dumps) {
    SCOPED_TRACE(d.file);
    // A stage that is switched off must leave no file at all, and no reference is read for it.
    if (!d.written) {
      EXPECT_FALSE(fs::exists(dir.file(d.file)));
      continue;
    }
    test::Samples back;
    ASSERT_TRUE(test::read_with_dcraw(dir.file(d.file), back));
    const int w = back.width, h = back.height;
    const std::vector<unsigned short>& samples = back.v;
    const Image16 expected = test::read_stage_image(vector_dir, d.stage);
    ASSERT_EQ(w, expected.width());
    ASSERT_EQ(h, expected.height());
    // The upper bounds are exclusive: for h = 220 the rows are 3 to 217, and for w = 320 the
    // columns are 2 to 317.
    const int y0 = d.interior ? 3 : 0, y1 = d.interior ? h - 2 : h;
    const int x0 = d.interior ? 2 : 0, x1 = d.interior ? w - 2 : w;
    long differing = 0;
    int fx = -1, fy = -1;
    // The increment sits behind the &&, so it runs only for differing samples, and the body only
    // for the first of them.
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (samples[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] !=
            expected.at(x, y) && differing++ == 0) {
          fx = x;
          fy = y;
        }
    EXPECT_EQ(differing, 0) << differing << " samples differ from " << d.stage << ", first at x=" << fx
                            << " y=" << fy;
  }
}

// GoogleTest accepts only letters, digits and underscores here, so "iso-100" becomes "iso_100".
// Names must stay unique: directories "a-b" and "a_b" would clash.
std::string vector_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = fs::path(info.param).filename().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Pipeline, GoldenVector, testing::ValuesIn(test::golden_pipeline_vectors()),
                         vector_name);
// With no vectors the suite has no tests, which GoogleTest would otherwise report as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GoldenVector);

// A vector directory that lost a file would drop out of the runs above unnoticed (only
// directories with values.json are run): every directory must be complete. The build
// unpacks the vectors, so their absence is a fault too (the tests that read them would
// only skip).
TEST(GoldenVectors, EveryDirectoryIsACompleteVector) {
  const std::string dir = test::golden_dir();
  ASSERT_FALSE(dir.empty()) << "no reference vectors at " << LUMAWELD_GOLDEN_DIR
                            << " (the build unpacks tests/golden/vectors.tar.xz there)";
  int pipeline = 0, demosaic = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_directory()) continue;
    SCOPED_TRACE(e.path().filename().string());
    const bool is_demosaic = e.path().filename().string().rfind("demosaic-", 0) == 0;
    const std::vector<std::string> needed =
        is_demosaic ? std::vector<std::string>{"input.f32", "red.f32", "green.f32", "blue.f32"}
                    : std::vector<std::string>{"args", "input.CR2", "output.u16", "report.txt", "values.json",
                                               "stages"};
    for (const std::string& f : needed) EXPECT_TRUE(fs::exists(e.path() / f)) << f;
    ++(is_demosaic ? demosaic : pipeline);
  }
  EXPECT_EQ(static_cast<std::size_t>(pipeline), test::golden_pipeline_vectors().size());
  EXPECT_GE(pipeline, 1);
  EXPECT_GE(demosaic, 1);
}

}  // namespace
}  // namespace lumaweld
