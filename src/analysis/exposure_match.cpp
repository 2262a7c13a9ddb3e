#include "analysis/exposure_match.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/parallel.h"

namespace lumaweld {

namespace {

// In 16-bit units: a limit of 1000 here is 250 in the reported black delta.
constexpr double MAX_BLACK_DELTA = 1000;
constexpr double MIN_ISO_RATIO = 1.2;

}  // namespace

void exposure_histograms(const RawDescriptor& raw, const int row_is_bright[4], std::vector<int>& dark,
                         std::vector<int>& bright) {
  dark.assign(65536, 0);
  bright.assign(65536, 0);
  const int y_first = std::max(raw.active_area.y1 - 8, 0) / 4 * 4;
  const int y_end = raw.height / 4 * 4;
  // Counts per worker, added up afterwards (integer counts: the same in any order). The
  // first worker counts into the results themselves.
  std::vector<std::vector<int>> worker_dark(static_cast<std::size_t>(thread_count()));
  std::vector<std::vector<int>> worker_bright(worker_dark.size());
  const ConstView16 frame = frame_view(raw);
  parallel_blocks(y_first, y_end, 0, [&](int lo, int hi, int worker) {
    std::vector<int>& wd = worker == 0 ? dark : worker_dark[static_cast<std::size_t>(worker)];
    std::vector<int>& wb = worker == 0 ? bright : worker_bright[static_cast<std::size_t>(worker)];
    if (wd.empty()) {
      wd.assign(65536, 0);
      wb.assign(65536, 0);
    }
    for (int y = lo; y < hi; ++y) {
      int* h = row_is_bright[y % 4] ? wb.data() : wd.data();
      const std::uint16_t* row = frame.row(y);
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
  // Carried from one v to the next: accB cannot shrink, so the cursor moves forward and one pass
  // serves both histograms. With 300 dark samples at level 10 and accB = 200, it stops at 11.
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
    // The matched dark level has reached white, so brighter levels have no unclipped partner.
    if (j >= Wl) break;
    // Requires over 100 further bright samples per pair, so sparse bins are merged, and leaves out
    // both ends of the distribution, where few pixels decide the level.
    if (accB - last > 100 && accB > total / 100 &&
        static_cast<double>(accB) < static_cast<double>(total) * 99.99 / 100) {
      s.x.push_back(i);
      s.y.push_back(j - B);
      // Brighter levels pull harder on the fit: the weight is 100 at black and 0 from 100 below
      // black downwards.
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
  f.mxy = swxy / sw;
  f.mxx = swxx / sw;
  // Covariance over variance. Equal weights on (0, 10) and (100, 35) give mx = 50, my = 22.5, mxy
  // = 1750, mxx = 5000, so a = 625 / 2500 = 0.25 and b = 10.
  f.a = (f.mxy - f.mx * f.my) / (f.mxx - f.mx * f.mx);
  f.b = f.my - f.a * f.mx;
  return f;
}

std::string iso_curve_script(const MatchSamples& s, const std::vector<int>& dark,
                             const std::vector<int>& bright, double a, double b) {
  std::string script;
  char number[512];  // "%f" of the largest double
  auto list = [&](const char* header, const auto& values) {
    script += header;
    for (int v : values) {
      std::snprintf(number, sizeof number, "%d ", v);
      script += number;
    }
    script += "];\n";
  };
  list("x = [", s.x);
  list("y = [", s.y);
  list("hl = [", dark);
  list("hh = [", bright);
  std::snprintf(number, sizeof number, "a = %f;\n", a);
  script += number;
  std::snprintf(number, sizeof number, "b = %f;\n", b);
  script += number;
  script += "plot(x, y); hold on;\n";
  script += "plot(x, y - b, 'g');\n";
  script += "plot(x, a * x, 'r');\n";
  script += "print -dpng iso-curve.png\n";
  return script;
}

ExposureLine exposure_line(const LineFit& fit, const GivenLine& given) {
  ExposureLine line;
  if (given.slope && given.black_delta) {
    line.a = *given.slope;
    line.b = *given.black_delta;
  } else if (given.slope) {
    line.a = *given.slope;
    line.b = fit.my - line.a * fit.mx;  // the fit's own formula: its b again for its a
  } else if (given.black_delta) {
    // If the fit had a = 0.25, b = 10, mx = 50, mxy = 1750 and mxx = 5000, a given 0 yields 0.25 +
    // 10 * 50 / 5000 = 0.35, the same as 1750 / 5000.
    line.b = *given.black_delta;
    // The slope of least squares through the given intercept, (mxy - b mx) / mxx, written
    // as the fit's slope plus its change, so that the fit's own b gives the fit's a back.
    line.a = std::isfinite(fit.a) ? fit.a + (fit.b - line.b) * fit.mx / fit.mxx
                                  : (fit.mxy - line.b * fit.mx) / fit.mxx;
  } else {
    line.a = fit.a;
    line.b = fit.b;
  }
  // Also rejects an undefined fit (no sample, or all samples at one level): b is NaN then,
  // and a given intercept without a slope to go with it.
  if (!(std::fabs(line.b) <= MAX_BLACK_DELTA) || !std::isfinite(line.a)) {
    line.rejected = true;
    // This fallback slope is not applied to pixels, but match_exposures still derives the ISO
    // ratio from it.
    line.a = given.slope ? *given.slope : fit.my / fit.mx;
    line.b = 0;
  }
  return line;
}

bool exposure_line_usable(const ExposureLine& line) {
  // Slope 0 makes r infinite, a negative slope makes it negative, and NaN fails the comparison, so
  // all three return false.
  const double r = 1 / line.a;
  return !line.rejected && r >= MIN_ISO_RATIO && std::isfinite(r);
}

ExposureLine measure_exposure_line(const RawDescriptor& raw, const int row_is_bright[4],
                                   const GivenLine& given) {
  std::vector<int> dark, bright;
  exposure_histograms(raw, row_is_bright, dark, bright);
  return exposure_line(fit_line(matching_samples(dark, bright, raw.black_level, raw.white_level)), given);
}

ExposureMatch match_exposures(Report& report, RawDescriptor& raw, const int row_is_bright[4],
                              double log2_min_noise, double log2_max_noise, bool plot_iso_curve,
                              const GivenLine& given) {
  const int B = raw.black_level, Wl = raw.white_level;
  std::vector<int> dark, bright;
  exposure_histograms(raw, row_is_bright, dark, bright);
  const MatchSamples samples = matching_samples(dark, bright, B, Wl);
  const ExposureLine line = exposure_line(fit_line(samples), given);
  const double a = line.a, b = line.b;

  ExposureMatch m;
  if (line.rejected) {
    report.printf("Black delta looks bad, skipping correction\n");
    m.bright_clip_level = std::clamp(Wl, 0, 65535);
  } else {
    std::vector<std::uint16_t> bright_map(65536), dark_map(65536);
    for (int p = 0; p < 65536; ++p) {
      bright_map[static_cast<std::size_t>(p)] = clamp_u16(static_cast<double>(p - B) * a + B + a * b);
      dark_map[static_cast<std::size_t>(p)] = clamp_u16(p - b + a * b);
    }
    // Every row, the last one included: a bright last row would otherwise keep the bright
    // exposure's scale (and a dark one miss the black shift).
    const View16 frame = frame_view(raw);
    for (int y = 0; y < raw.height; ++y) {
      const std::uint16_t* map = row_is_bright[y % 4] ? bright_map.data() : dark_map.data();
      std::uint16_t* row = frame.row(y);
      for (int x = 0; x < raw.width; ++x) row[x] = map[row[x]];
    }
    // The corrected value of a bright pixel at the white level (kept within 0 .. 65535).
    m.bright_clip_level = clamp_u16((static_cast<double>(Wl - B) + b) * a + B);
  }
  m.a = a;
  m.b = b;
  m.black_delta = b;

  if (plot_iso_curve) {
    report.printf("Least squares   : y = %f*x + %f\n", a, b);
    if (report.plot_script("iso-curve.m", iso_curve_script(samples, dark, bright, a, b)) !=
        FileWrite::written)
      report.printf("**WARNING** cannot create %s, plot skipped\n", report.path_of("iso-curve.m").c_str());
  }

  double r = 1 / a;
  if (r < MIN_ISO_RATIO || !std::isfinite(r)) {
    report.printf("Doesn't look like interlaced ISO\n");
    r = 1.0;
  }
  m.iso_ratio = r;
  m.iso_difference_ev = std::log2(r);
  report.printf("ISO difference  : %.2f EV (%d)\n", m.iso_difference_ev,
                static_cast<int>(std::lround(r * 100)));
  report.printf("Black delta     : %.2f\n", b / 4);

  m.raw_range = Wl - B;
  m.dr_min_noise_ev = std::log2(m.raw_range) - log2_min_noise;
  m.dr_max_noise_ev = std::log2(m.raw_range) - log2_max_noise;
  report.printf("Dynamic range   : %.02f (+) %.02f => %.02f EV (in theory)\n", m.dr_min_noise_ev,
                m.dr_max_noise_ev, m.iso_difference_ev + m.dr_max_noise_ev);
  return m;
}

}  // namespace lumaweld
