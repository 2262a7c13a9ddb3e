// The driver's report and debug sink: report text as printf would print it, plot scripts
// written and run, or refused with the answer the stage needs for its warning.
#include "driver/console_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dir_files.h"
#include "in_temp_dir.h"
#include "platform/protected_files.h"
#include "report_sinks.h"

namespace lumaweld {
namespace {

TEST(Report, FormatsAsPrintfWouldAtAnyLength) {
  test::RecordingReport r;
  r.printf("Noise levels    : %.02f %.02f (14-bit)\n", 6.954, 7.0);
  const std::string long_name(700, 'n');  // past the formatting buffer on the stack
  r.printf("Input file      : %s\n", long_name.c_str());
  r.printf("%s", "");
  EXPECT_EQ(r.out, "Noise levels    : 6.95 7.00 (14-bit)\nInput file      : " + long_name + "\n");
}

class ConsoleReportTest : public test::InTempDirTest {};

TEST_F(ConsoleReportTest, PlotScriptsWrittenRunRefusedOrNotCreated) {
  write_recording_octave();
  setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  std::ofstream("input.CR2") << "raw";
  ProtectedFiles inputs;
  inputs.add("input.CR2");
  ConsoleReport report(inputs);

  testing::internal::CaptureStdout();
  EXPECT_EQ(report.plot_script("curve.m", "x = [1 2];\n"), FileWrite::written);
  EXPECT_EQ(report.plot_script("input.CR2", "x = [];\n"), FileWrite::refused);
  EXPECT_EQ(report.plot_script("missing-dir/curve.m", "x = [];\n"), FileWrite::not_created);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "**WARNING** input.CR2 is a file named on the command line; not overwriting it\n");
  EXPECT_EQ(test::read_file("curve.m"), "x = [1 2];\n");
  EXPECT_EQ(test::read_file("input.CR2"), "raw");
  EXPECT_EQ(test::read_file("octave-calls"), "--persist curve.m\n");  // run once, on the written script

  // Without octave the script stays for later, and the report says so.
  setenv("PATH", bin_.c_str(), 1);
  ASSERT_EQ(unlink((bin_ + "/octave").c_str()), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(report.plot_script("later.m", "y = 1;\n"), FileWrite::written);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "octave not found; plot script later.m left for later\n");
  EXPECT_EQ(test::read_file("later.m"), "y = 1;\n");
}

}  // namespace
}  // namespace lumaweld
