#include "blend/final_blend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "base/parallel.h"
#include "blend/alias_map.h"
#include "blend/ev_roundtrip.h"

namespace lumaweld {

void build_overexposure_map(ConstView16 dark, ConstView16 bright, int bright_clip_level, int white_level,
                            Image16& map) {
  const int W = bright.width;
  const int H = bright.height;
  map.allocate(W, H);
  View16 m = map.view();
  // Each block of rows marks the rows it reads (one above and below its own) into three
  // rows of its own, so no copy of the whole map is needed before smoothing.
  parallel_rows(0, H, [&](int lo, int hi) {
    std::vector<std::uint16_t> mark_rows(3 * static_cast<std::size_t>(W));
    auto mark_row = [&](int y) {
      std::uint16_t* r = mark_rows.data() + static_cast<std::size_t>(y % 3) * static_cast<std::size_t>(W);
      const std::uint16_t* b = bright.row(y);
      const std::uint16_t* d = dark.row(y);
      for (int x = 0; x < W; ++x) r[x] = (b[x] >= bright_clip_level || d[x] >= white_level) ? 100 : 0;
      return r;
    };
    auto marks_of = [&](int y) {
      return mark_rows.data() + static_cast<std::size_t>(y % 3) * static_cast<std::size_t>(W);
    };
    if (lo > 0) mark_row(lo - 1);
    mark_row(lo);
    for (int y = lo; y < hi; ++y) {
      if (y + 1 < H) mark_row(y + 1);
      const std::uint16_t* c = marks_of(y);
      std::uint16_t* out = m.row(y);
      if (y < 3 || y >= H - 3) {
        std::memcpy(out, c, static_cast<std::size_t>(W) * sizeof(std::uint16_t));
        continue;
      }
      const std::uint16_t* up = marks_of(y - 1);
      const std::uint16_t* down = marks_of(y + 1);
      const int edge = std::min(3, W);
      for (int x = 0; x < edge; ++x) out[x] = c[x];
      for (int x = 3; x <= W - 4; ++x) {
        const int n = up[x] + down[x] + c[x - 1] + c[x + 1];
        const int d = up[x - 1] + up[x + 1] + down[x - 1] + down[x + 1];
        out[x] = static_cast<std::uint16_t>(c[x] + SMOOTH_NEAR_WEIGHT * n / 1024 + SMOOTH_DIAGONAL_WEIGHT * d / 1024);
      }
      for (int x = std::max(edge, W - 3); x < W; ++x) out[x] = c[x];
    }
  });
}

void final_blend(const FinalBlendInputs& in, View16 frame) {
  const int W = frame.width;
  const int H = frame.height;
  const EvTables& ev = *in.ev;
  const std::int32_t* evr = ev.ev_from_raw.data();
  const std::int32_t* raw_from_ev = ev.raw_from_ev_table.data() - EV_MIN_STEPS;
  const double* curve = in.fullres_curve->data();
  const double snr_unit = 4 * in.noise_floor;
  const std::vector<std::uint16_t> roundtrip_table = ev_roundtrip_table(ev);
  const std::uint16_t* roundtrip = roundtrip_table.data();

  if (!in.use_fullres) {
    // e is the EV of the smoothed half-resolution sample itself.
    parallel_for(0, H, [&](int y) {
      const std::uint16_t* hs = in.halfres_smooth.row(y);
      std::uint16_t* out = frame.row(y);
      for (int x = 0; x < W; ++x) out[x] = roundtrip[hs[x]];
    });
    return;
  }

  // o = overexposure / 200 held to 1, for every map value below 200.
  double over_weight[201];
  for (int v = 0; v <= 200; ++v) over_weight[v] = std::clamp(v / 200.0, 0.0, 1.0);
  // From this mean above black on, n >= 1 >= w: the noise limit leaves w as it is. The
  // shortcuts below also need every curve value in 0 ... 1 (so that w <= 1 and 1 - c <= 1);
  // otherwise, or without a positive noise unit, every pixel takes the general path.
  const bool curve_in_unit_range =
      std::all_of(in.fullres_curve->begin(), in.fullres_curve->end(), [](double v) { return v >= 0.0 && v <= 1.0; });
  const double snr_open_from =
      snr_unit > 0 && curve_in_unit_range ? snr_unit : std::numeric_limits<double>::infinity();
  const bool use_alias_map = in.use_alias_map;
  const int black = in.black_level;

  parallel_for(0, H, [&](int y) {
    const std::uint16_t* hs = in.halfres_smooth.row(y);
    const std::uint16_t* fr = in.fullres.row(y);
    const std::uint16_t* fs = in.fullres_smooth.row(y);
    const std::uint16_t* br = in.bright.row(y);
    const std::uint16_t* dk = in.dark.row(y);
    const std::uint16_t* al = use_alias_map ? in.alias_map.row(y) : nullptr;
    const std::uint16_t* ov = in.overexposure_map.row(y);
    std::uint16_t* out = frame.row(y);
    for (int x = 0; x < W; ++x) {
      const int b = br[x];
      const double c = curve[b];
      const double o = over_weight[std::min<int>(ov[x], 200)];
      const int mean_above_black = (b + dk[x]) / 2 - black;
      if (mean_above_black >= snr_open_from) {
        // w = 1 and s = 1 (o = 1) or s = 0 (c = 1, o = 0): f and e are the EV of the smoothed
        // or of the plain full-resolution sample itself (the other terms are signed zeros).
        if (o == 1.0) {
          out[x] = roundtrip[fs[x]];
          continue;
        }
        if (c == 1.0 && o == 0.0) {
          out[x] = roundtrip[fr[x]];
          continue;
        }
      }
      const double eh = evr[hs[x]];
      const double ef = evr[fr[x]];
      const double es = evr[fs[x]];
      const double a = use_alias_map ? std::clamp(al[x] / static_cast<double>(ALIAS_FULL_WEIGHT), 0.0, 1.0) : 0.0;
      const double s = std::max(o, 1 - c);
      const double f = s * es + (1 - s) * ef;
      double w = std::max({c, a, o});
      // Signal-to-noise limit. A noise-free border (noise floor 0) gives +inf above
      // black, -inf below and NaN at black: anything not above 0 means no signal, w = 0.
      const double n = mean_above_black / snr_unit;
      if (n > 0)
        w = std::min(w, n);
      else
        w = 0;
      // w = 0 leaves e at the half-resolution EV itself (f is finite).
      if (w == 0) {
        out[x] = roundtrip[hs[x]];
        continue;
      }
      const double e = std::trunc((1 - w) * eh + w * f);
      const double clamped =
          std::clamp(e, static_cast<double>(EV_MIN_STEPS), static_cast<double>(EV_MAX_STEPS - 1));
      out[x] = static_cast<std::uint16_t>(raw_from_ev[static_cast<int>(clamped)]);
    }
  });
}

}  // namespace lumaweld
