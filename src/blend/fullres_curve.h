// The full-resolution weight curve and the octave plot scripts of 65536-entry curves.
#pragma once

#include <string>
#include <vector>

namespace lumaweld {

constexpr int CURVE_SIZE = 65536;

// The literals that tell one plot script from another.
struct CurveScript {
  const char* file;          // written into the debug folder (debug_file)
  const char* array_header;  // "k = [" / "f = ["
  const char* plot_line;
  const char* print_line;
  const char* command;  // what is run: octave --persist <file>
};

extern const CurveScript MIX_CURVE_SCRIPT;
extern const CurveScript FULLRES_CURVE_SCRIPT;

// Fills `fullres_curve` (resized to 65536) from the 16-bit black level B: 0 up to 16
// 14-bit units above black, 1 from 128 above, a raised cosine in the log domain between.
// With `plot` the curve's script is written and octave is run on it.
void build_fullres_curve(std::vector<double>& fullres_curve, int B, bool plot);

// Writes `script.file` into the debug folder (the curve against the EV of each raw value
// above black B) and runs octave on it, waiting for it. A file that cannot be written
// gives one warning line and no octave run. Returns whether the script was written.
bool write_curve_script(const CurveScript& script, const std::vector<double>& table, int B);

}  // namespace lumaweld
