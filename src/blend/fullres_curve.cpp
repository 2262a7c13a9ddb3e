/*
 * Computes a weight for each 16-bit raw value from its distance above black, and turns such tables
 * into octave script text that the report writes out.
 */
#include "blend/fullres_curve.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

namespace lumaweld {

// The variable opened by the array header must be the one the plot line draws against ev.
const CurveScript MIX_CURVE_SCRIPT = {"mix-curve.m", "k = [", "plot(ev, k);\n", "print -dpng mix-curve.png\n",
                                      "octave --persist mix-curve.m"};
const CurveScript FULLRES_CURVE_SCRIPT = {"fullres-curve.m", "f = [", "plot(ev, f);\n",
                                          "print -dpng fullres-curve.png\n",
                                          "octave --persist fullres-curve.m"};

std::vector<double> build_fullres_curve(Report& report, int B, bool plot) {
  std::vector<double> fullres_curve(CURVE_SIZE, 0.0);
  for (int x = 0; x < CURVE_SIZE; ++x) {
    // Quarter steps turn 16-bit values into 14-bit units: with B = 8192, x = 8320 gives v = 32, d
    // = 1 and f = 0.25.
    const double v = x * 0.25 - B * 0.25;
    double f = 0.0;
    // Keeps zero and negative values out of log2; they stay at weight 0.
    if (v > 1) {
      const double d = std::log2(v) - 4;
      if (d >= 3)
        f = 1.0;
      else if (d <= 0)
        f = 0.0;
      else
        f = (1 - std::cos(std::numbers::pi * d / 3)) / 2;
    }
    fullres_curve[static_cast<std::size_t>(x)] = f;
  }
  if (plot) write_curve_script(report, FULLRES_CURVE_SCRIPT, fullres_curve, B);
  return fullres_curve;
}

bool write_curve_script(Report& report, const CurveScript& script, const std::vector<double>& table, int B) {
  std::string text = "x = 0:65535; \n";
  text += "ev = [";
  char number[512];  // "%f" of the largest double
  for (int x = 0; x < CURVE_SIZE; ++x) {
    const double v = x * 0.25 - B * 0.25;
    // Holding v to at least 1 gives EV 0 at and below black.
    std::snprintf(number, sizeof number, "%f ", std::log2(v > 1 ? v : 1.0));
    text += number;
  }
  text += "];\n";
  text += script.array_header;
  for (int x = 0; x < CURVE_SIZE; ++x) {
    // A table shorter than the curve is padded with zeros, so the array keeps the length of ev.
    std::snprintf(number, sizeof number, "%f ",
                  x < static_cast<int>(table.size()) ? table[static_cast<std::size_t>(x)] : 0.0);
    text += number;
  }
  text += "];\n";
  text += script.plot_line;
  text += script.print_line;
  switch (report.plot_script(script.file, text)) {
    case FileWrite::written:
      return true;
    // A refusal returns false without a warning here, unlike the two failures below.
    case FileWrite::refused:
      return false;
    case FileWrite::not_created:
      report.printf("**WARNING** cannot create %s, plot skipped\n", report.path_of(script.file).c_str());
      return false;
    case FileWrite::not_written:
      report.printf("**WARNING** cannot write %s, plot skipped\n", report.path_of(script.file).c_str());
      return false;
  }
  return false;
}

}  // namespace lumaweld
