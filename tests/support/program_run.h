// Whole-program runs on generated frames: write a frame into a temporary directory, run
// lumaweld there, read what it wrote back with dcraw and pick numbers out of its report.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "synth.h"
#include "temp_dir.h"

namespace lumaweld::test {

struct Samples {
  int width = 0, height = 0;
  std::vector<unsigned short> v;
  double at(int x, int y) const { return value(x, y); }
  // The sample itself, for integer arithmetic.
  int value(int x, int y) const {
    return v[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
};

// The stored samples of a raw file as "dcraw -4 -E -c -t 0" streams them. Succeeds only when
// dcraw exits with 0 and writes exactly "P5\nW H\n65535\n" and W x H big-endian samples;
// otherwise the failure says what came instead, with dcraw's standard error.
::testing::AssertionResult read_with_dcraw(const std::string& path, Samples& s);

// The stored samples as LibRaw's unprocessed_raw writes them (FILE.pgm beside the file,
// removed afterwards): the whole frame, margins included, as dcraw streams it.
::testing::AssertionResult read_with_libraw(const std::string& path, Samples& s);

// Whether `text` holds `line` as a whole line.
bool has_line(const std::string& text, const std::string& line);

// The number after `label` on the first report line that starts with it, read with the
// scanf `format` (e.g. "%lf"); NaN when there is none.
double report_number(const std::string& text, const std::string& label, const char* format = "%lf");

// Generates `params` (or takes a frame generated before) as "shot.CR2" in a fresh temporary
// directory and runs lumaweld there with `options` followed by the file name.
struct ProgramRun {
  TempDir dir;
  synth::Frame frame;
  RunResult result;
  ProgramRun(const synth::Params& params, const std::vector<std::string>& options,
             const RunOptions& run_options = {});
  ProgramRun(synth::Frame frame, const std::vector<std::string>& options, const RunOptions& run_options = {});
  bool exists(const std::string& name) const;
};

}  // namespace lumaweld::test
