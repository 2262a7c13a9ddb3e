#include "analysis/exposure_match.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/parallel.h"
#include "platform/output_folder.h"
#include "platform/process.h"
#include "platform/protected_files.h"

namespace lumaweld {

namespace {

constexpr double MAX_BLACK_DELTA = 1000;
constexpr double MIN_ISO_RATIO = 1.2;

// Corrected values are stored in 16-bit samples; out-of-range results are clamped.
std::uint16_t store(double v) {
  const double t = std::trunc(v);
  if (!(t > 0)) return 0;
  if (t >= 65535) return 65535;
  return static_cast<std::uint16_t>(t);
}

}  // namespace

void exposure_histograms(const RawDescriptor& raw, const int row_is_bright[4], std::vector<int>& dark,
                         std::vector<int>& bright) {
  dark.assign(65536, 0);
  bright.assign(65536, 0);
  const int y_first = std::max(raw.active_area.y1 - 8, 0) / 4 * 4;
  const int y_end = raw.height / 4 * 4;
  // Counts per worker, added up afterwards (integer counts: the same in any order).
  std::vector<std::vector<int>> worker_dark(static_cast<std::size_t>(thread_count()));
  std::vector<std::vector<int>> worker_bright(worker_dark.size());
  parallel_blocks(y_first, y_end, 0, [&](int lo, int hi, int worker) {
    std::vector<int>& wd = worker_dark[static_cast<std::size_t>(worker)];
    std::vector<int>& wb = worker_bright[static_cast<std::size_t>(worker)];
    if (wd.empty()) {
      wd.assign(65536, 0);
      wb.assign(65536, 0);
    }
    for (int y = lo; y < hi; ++y) {
      int* h = row_is_bright[y % 4] ? wb.data() : wd.data();
      const std::uint16_t* row =
          raw.buffer + static_cast<std::size_t>(y) * static_cast<std::size_t>(raw.width);
      for (int x = 0; x < raw.width; ++x) ++h[row[x]];
    }
  });
  for (std::size_t w = 0; w < worker_dark.size(); ++w) {
    if (worker_dark[w].empty()) continue;
    for (std::size_t v = 0; v < 65536; ++v) {
      dark[v] += worker_dark[w][v];
      bright[v] += worker_bright[w][v];
    }
  }
}

MatchSamples matching_samples(const std::vector<int>& dark, const std::vector<int>& bright, int B, int Wl) {
  MatchSamples s;
  std::int64_t total = 0;
  for (int v = 0; v < 65536; ++v) total += bright[static_cast<std::size_t>(v)];
  std::int64_t accB = 0, accD = 0, last = 0;
  int j = 0;
  const int top = std::min(Wl, 65536);
  for (int v = 0; v < top; ++v) {
    const int i = v - B;
    accB += bright[static_cast<std::size_t>(v)];
    // The dark cursor ends one past the level at which the dark count reaches accB.
    while (accD < accB && j < 65536) {
      accD += dark[static_cast<std::size_t>(j)];
      j += 1;
    }
    if (j >= Wl) break;
    if (accB - last > 100 && accB > total / 100 &&
        static_cast<double>(accB) < static_cast<double>(total) * 99.99 / 100) {
      s.x.push_back(i);
      s.y.push_back(j - B);
      s.weight.push_back(std::max(i + 100, 0));
      last = accB;
    }
  }
  return s;
}

LineFit fit_line(const MatchSamples& s) {
  double sw = 0, swx = 0, swy = 0, swxy = 0, swxx = 0;
  for (std::size_t n = 0; n < s.x.size(); ++n) {
    const double w = s.weight[n], x = s.x[n], y = s.y[n];
    sw += w;
    swx += w * x;
    swy += w * y;
    swxy += w * x * y;
    swxx += w * x * x;
  }
  LineFit f;
  f.mx = swx / sw;
  f.my = swy / sw;
  const double mxy = swxy / sw;
  const double mxx = swxx / sw;
  f.a = (mxy - f.mx * f.my) / (mxx - f.mx * f.mx);
  f.b = f.my - f.a * f.mx;
  return f;
}

bool write_iso_curve_script(const std::string& file_name, const MatchSamples& s, const std::vector<int>& dark,
                            const std::vector<int>& bright, double a, double b) {
  if (refuse_to_replace(file_name)) return false;
  std::FILE* f = std::fopen(file_name.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "x = [");
  for (int v : s.x) std::fprintf(f, "%d ", v);
  std::fprintf(f, "];\n");
  std::fprintf(f, "y = [");
  for (int v : s.y) std::fprintf(f, "%d ", v);
  std::fprintf(f, "];\n");
  std::fprintf(f, "hl = [");
  for (int v : dark) std::fprintf(f, "%d ", v);
  std::fprintf(f, "];\n");
  std::fprintf(f, "hh = [");
  for (int v : bright) std::fprintf(f, "%d ", v);
  std::fprintf(f, "];\n");
  std::fprintf(f, "a = %f;\n", a);
  std::fprintf(f, "b = %f;\n", b);
  std::fprintf(f, "plot(x, y); hold on;\n");
  std::fprintf(f, "plot(x, y - b, 'g');\n");
  std::fprintf(f, "plot(x, a * x, 'r');\n");
  std::fprintf(f, "print -dpng iso-curve.png\n");
  const bool written = !std::ferror(f);
  return std::fclose(f) == 0 && written;
}

ExposureMatch match_exposures(RawDescriptor& raw, const int row_is_bright[4], double log2_min_noise,
                              double log2_max_noise, bool plot_iso_curve) {
  const int B = raw.black_level, Wl = raw.white_level;
  std::vector<int> dark, bright;
  exposure_histograms(raw, row_is_bright, dark, bright);
  const MatchSamples samples = matching_samples(dark, bright, B, Wl);
  const LineFit fit = fit_line(samples);
  double a = fit.a, b = fit.b;

  ExposureMatch m;
  // Also rejects an undefined fit (no sample, or all samples at one level): b is NaN then.
  if (!(std::fabs(b) <= MAX_BLACK_DELTA)) {
    std::printf("Black delta looks bad, skipping correction\n");
    a = fit.my / fit.mx;
    b = 0;
    m.bright_clip_level = std::clamp(Wl, 0, 65535);
  } else {
    std::vector<std::uint16_t> bright_map(65536), dark_map(65536);
    for (int p = 0; p < 65536; ++p) {
      bright_map[static_cast<std::size_t>(p)] = store(static_cast<double>(p - B) * a + B + a * b);
      dark_map[static_cast<std::size_t>(p)] = store(p - b + a * b);
    }
    for (int y = 0; y < raw.height - 1; ++y) {
      const std::uint16_t* map = row_is_bright[y % 4] ? bright_map.data() : dark_map.data();
      std::uint16_t* row = raw.buffer + static_cast<std::size_t>(y) * static_cast<std::size_t>(raw.width);
      for (int x = 0; x < raw.width; ++x) row[x] = map[row[x]];
    }
    // The corrected value of a bright pixel at the white level (kept within 0 .. 65535).
    m.bright_clip_level = store((static_cast<double>(Wl - B) + b) * a + B);
  }
  m.a = a;
  m.b = b;
  m.black_delta = b;

  if (plot_iso_curve) {
    std::printf("Least squares   : y = %f*x + %f\n", a, b);
    const std::string script = debug_file("iso-curve.m");
    if (write_iso_curve_script(script, samples, dark, bright, a, b)) {
      run_octave_script(script);
    } else {
      std::printf("**WARNING** cannot create %s, plot skipped\n", script.c_str());
    }
  }

  double r = 1 / a;
  if (r < MIN_ISO_RATIO || !std::isfinite(r)) {
    std::printf("Doesn't look like interlaced ISO\n");
    r = 1.0;
  }
  m.iso_ratio = r;
  m.iso_difference_ev = std::log2(r);
  std::printf("ISO difference  : %.2f EV (%d)\n", m.iso_difference_ev,
              static_cast<int>(std::lround(r * 100)));
  std::printf("Black delta     : %.2f\n", b / 4);

  m.raw_range = Wl - B;
  m.dr_min_noise_ev = std::log2(m.raw_range) - log2_min_noise;
  m.dr_max_noise_ev = std::log2(m.raw_range) - log2_max_noise;
  std::printf("Dynamic range   : %.02f (+) %.02f => %.02f EV (in theory)\n", m.dr_min_noise_ev,
              m.dr_max_noise_ev, m.iso_difference_ev + m.dr_max_noise_ev);
  return m;
}

}  // namespace lumaweld
