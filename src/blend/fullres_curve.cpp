#include "blend/fullres_curve.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "platform/output_folder.h"
#include "platform/process.h"
#include "platform/protected_files.h"

namespace lumaweld {

const CurveScript MIX_CURVE_SCRIPT = {"mix-curve.m", "k = [", "plot(ev, k);\n", "print -dpng mix-curve.png\n",
                                      "octave --persist mix-curve.m"};
const CurveScript FULLRES_CURVE_SCRIPT = {"fullres-curve.m", "f = [", "plot(ev, f);\n",
                                          "print -dpng fullres-curve.png\n",
                                          "octave --persist fullres-curve.m"};

void build_fullres_curve(std::vector<double>& fullres_curve, int B, bool plot) {
  fullres_curve.assign(CURVE_SIZE, 0.0);
  for (int x = 0; x < CURVE_SIZE; ++x) {
    const double v = x * 0.25 - B * 0.25;
    double f = 0.0;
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
  if (plot) write_curve_script(FULLRES_CURVE_SCRIPT, fullres_curve, B);
}

bool write_curve_script(const CurveScript& script, const std::vector<double>& table, int B) {
  const std::string file = debug_file(script.file);
  if (refuse_to_replace(file)) return false;
  std::FILE* f = std::fopen(file.c_str(), "w");
  if (!f) {
    std::printf("**WARNING** cannot create %s, plot skipped\n", file.c_str());
    return false;
  }
  std::fputs("x = 0:65535; \n", f);
  std::fputs("ev = [", f);
  for (int x = 0; x < CURVE_SIZE; ++x) {
    const double v = x * 0.25 - B * 0.25;
    std::fprintf(f, "%f ", std::log2(v > 1 ? v : 1.0));
  }
  std::fputs("];\n", f);
  std::fputs(script.array_header, f);
  for (int x = 0; x < CURVE_SIZE; ++x)
    std::fprintf(f, "%f ", x < static_cast<int>(table.size()) ? table[static_cast<std::size_t>(x)] : 0.0);
  std::fputs("];\n", f);
  std::fputs(script.plot_line, f);
  std::fputs(script.print_line, f);
  // A short write (a full disk) leaves a script octave cannot run: say so, skip the plot.
  const bool write_error = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || write_error) {
    std::printf("**WARNING** cannot write %s, plot skipped\n", file.c_str());
    return false;
  }
  run_octave_script(file);
  return true;
}

}  // namespace lumaweld
