#include "blend/halfres_blend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "base/parallel.h"
#include "blend/ev_roundtrip.h"
#include "blend/fullres_curve.h"

namespace lumaweld {

double compute_iso_overlap(Report& report, double dr_min_noise_ev, double iso_difference_ev) {
  const double D = dr_min_noise_ev - iso_difference_ev;
  const double overlap = D - std::min(3.0, D - 3);
  report.printf("ISO overlap     : %.1f EV (approx)\n", overlap);
  return overlap;
}

OverlapVerdict check_iso_overlap(Report& report, double overlap) {
  if (!(overlap >= 0.5)) {
    report.printf("Overlap error\n");
    return OverlapVerdict::error;
  }
  if (overlap < 2) {
    report.printf("Overlap too small, use a smaller ISO difference for better results.\n");
    return OverlapVerdict::too_small;
  }
  return OverlapVerdict::usable;
}

void build_mix_curve(std::vector<double>& mix_curve, int B, int w14, double iso_difference_ev,
                     double overlap) {
  mix_curve.assign(CURVE_SIZE, 0.0);
  if (std::isinf(overlap) && overlap > 0) {
    // m / overlap tends to 1 at every finite e as the overlap grows without bound.
    std::fill(mix_curve.begin(), mix_curve.end(), 1.0);
    return;
  }
  const int b14 = B / 4;
  const double L = std::log2(static_cast<double>(w14 - b14));
  for (int x = 0; x < CURVE_SIZE; ++x) {
    const double v = x * 0.25 - b14;
    const double e = std::log2(std::max(v, 1.0));
    const double a = e + iso_difference_ev - (L - overlap);
    double m = std::min(a, overlap);
    if (m <= 0) m = 0;
    mix_curve[static_cast<std::size_t>(x)] = (1 - std::cos(std::numbers::pi * m / overlap)) / 2;
  }
}

void blend_halfres(ConstView16 dark, ConstView16 bright, const std::vector<double>& mix_curve,
                   const EvTables& ev, View16 halfres) {
  const int W = halfres.width;
  const int H = halfres.height;
  const std::int32_t* ev_from_raw = ev.ev_from_raw.data();
  const double* curve = mix_curve.data();
  const std::vector<std::uint16_t> roundtrip_table = ev_roundtrip_table(ev);
  const std::uint16_t* roundtrip = roundtrip_table.data();
  parallel_for(0, H, [&](int y) {
    const std::uint16_t* d = dark.row(y);
    const std::uint16_t* b = bright.row(y);
    std::uint16_t* out = halfres.row(y);
    for (int x = 0; x < W; ++x) {
      const double k = curve[b[x]];
      // A weight that is not a number (a curve built from a failed measurement) counts as
      // 0, so no NaN ever reaches the integer conversion below. At k = 0 or 1 the mix is
      // the EV of one sample alone (the other term is a signed zero).
      if (!(k > 0)) {
        out[x] = roundtrip[b[x]];
      } else if (k >= 1) {
        out[x] = roundtrip[d[x]];
      } else {
        const double e = (1 - k) * ev_from_raw[b[x]] + k * ev_from_raw[d[x]];
        // Between two table entries (|e| < 2^31); the lookup holds a table whose top entries
        // run past +14 EV inside it.
        out[x] = static_cast<std::uint16_t>(ev.raw_from_ev(static_cast<int>(e)));
      }
    }
  });
}

}  // namespace lumaweld
