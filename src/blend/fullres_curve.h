// The full-resolution weight curve and the octave plot scripts of 65536-entry curves.
#pragma once

#include <string>
#include <vector>

#include "raw/report.h"

namespace lumaweld {

constexpr int CURVE_SIZE = 65536;

// The literals that tell one plot script from another.
struct CurveScript {
  const char* file;          // written into the current directory
  const char* array_header;  // "k = [" / "f = ["
  const char* plot_line;
  const char* print_line;
  const char* command;  // what is run: octave --persist <file>
};

extern const CurveScript MIX_CURVE_SCRIPT;
extern const CurveScript FULLRES_CURVE_SCRIPT;

// The curve (65536 entries) from the 16-bit black level B: 0 up to 16 14-bit units above
// black, 1 from 128 above, a raised cosine in the log domain between. With `plot` the
// curve's script is written and octave is run on it.
std::vector<double> build_fullres_curve(Report& report, int B, bool plot);

// Hands over `script.file` (the curve against the EV of each raw value above black B) as
// a plot script. A file that cannot be written gives one warning line and no plot.
// Returns whether the script was written.
bool write_curve_script(Report& report, const CurveScript& script, const std::vector<double>& table, int B);

}  // namespace lumaweld
