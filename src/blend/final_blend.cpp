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

namespace {

// 100 where the bright sample reaches `clip` or the dark one `white`, else 0.
void mark_overexposed(const std::uint16_t* __restrict bright, const std::uint16_t* __restrict dark, int clip,
                      int white, int W, std::uint16_t* __restrict marks) {
  for (int x = 0; x < W; ++x) marks[x] = (bright[x] >= clip) | (dark[x] >= white) ? 100 : 0;
}

// Columns 3 ... W - 4 of a smoothed row from three rows of marks. The sums are never
// negative, so unsigned division by 1024 gives the same quotient as signed.
void smooth_marks(const std::uint16_t* __restrict up, const std::uint16_t* __restrict c,
                  const std::uint16_t* __restrict down, int W, std::uint16_t* __restrict out) {
  for (int x = 3; x <= W - 4; ++x) {
    const unsigned n = 0u + up[x] + down[x] + c[x - 1] + c[x + 1];
    const unsigned d = 0u + up[x - 1] + up[x + 1] + down[x - 1] + down[x + 1];
    out[x] =
        static_cast<std::uint16_t>(c[x] + SMOOTH_NEAR_WEIGHT * n / 1024 + SMOOTH_DIAGONAL_WEIGHT * d / 1024);
  }
}

}  // namespace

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
    auto marks_of = [&](int y) {
      return mark_rows.data() + static_cast<std::size_t>(y % 3) * static_cast<std::size_t>(W);
    };
    auto mark = [&](int y) {
      mark_overexposed(bright.row(y), dark.row(y), bright_clip_level, white_level, W, marks_of(y));
    };
    if (lo > 0) mark(lo - 1);
    mark(lo);
    for (int y = lo; y < hi; ++y) {
      if (y + 1 < H) mark(y + 1);
      const std::uint16_t* c = marks_of(y);
      std::uint16_t* out = m.row(y);
      if (y < 3 || y >= H - 3) {
        std::memcpy(out, c, static_cast<std::size_t>(W) * sizeof(std::uint16_t));
        continue;
      }
      const int edge = std::min(3, W);
      for (int x = 0; x < edge; ++x) out[x] = c[x];
      smooth_marks(marks_of(y - 1), c, marks_of(y + 1), W, out);
      for (int x = std::max(edge, W - 3); x < W; ++x) out[x] = c[x];
    }
  });
}

void final_blend(const FinalBlendInputs& in, View16 frame) {
  const int W = frame.width;
  const int H = frame.height;
  const EvTables& ev = *in.ev;
  const std::int32_t* evr = ev.ev_from_raw.data();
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
  const bool curve_in_unit_range = std::all_of(in.fullres_curve->begin(), in.fullres_curve->end(),
                                               [](double v) { return v >= 0.0 && v <= 1.0; });
  const double snr_open_from =
      snr_unit > 0 && curve_in_unit_range ? snr_unit : std::numeric_limits<double>::infinity();
  const bool positive_unit = snr_unit > 0;
  const bool use_alias_map = in.use_alias_map;
  const int black = in.black_level;

  parallel_blocks(0, H, 0, [&](int lo, int hi, int) {
    // The pixels of a row that need the 3 MiB inverse table: looked up after the row's
    // arithmetic, in one loop of independent loads.
    std::vector<int> later_x(static_cast<std::size_t>(W));
    std::vector<int> later_e(static_cast<std::size_t>(W));
    for (int y = lo; y < hi; ++y) {
      const std::uint16_t* hs = in.halfres_smooth.row(y);
      const std::uint16_t* fr = in.fullres.row(y);
      const std::uint16_t* fs = in.fullres_smooth.row(y);
      const std::uint16_t* br = in.bright.row(y);
      const std::uint16_t* dk = in.dark.row(y);
      const std::uint16_t* al = use_alias_map ? in.alias_map.row(y) : nullptr;
      const std::uint16_t* ov = in.overexposure_map.row(y);
      std::uint16_t* out = frame.row(y);
      int* lx = later_x.data();
      int* le = later_e.data();
      int later = 0;
      for (int x = 0; x < W; ++x) {
        const int b = br[x];
        const double c = curve[b];
        const double o = over_weight[std::min<int>(ov[x], 200)];
        const int mean_above_black = (b + dk[x]) / 2 - black;
        const bool snr_open = mean_above_black >= snr_open_from;
        if (snr_open) {
          // w = 1 and s = 1 (o = 1) or s = 0 (c = 1, o = 0): f and e are the EV of the
          // smoothed or of the plain full-resolution sample itself (the other terms are
          // signed zeros).
          if (o == 1.0) {
            out[x] = roundtrip[fs[x]];
            continue;
          }
          if (c == 1.0 && o == 0.0) {
            out[x] = roundtrip[fr[x]];
            continue;
          }
        }
        double a = 0.0;
        if (use_alias_map) {
          const int v = al[x];
          a = v == 0 ? 0.0 : v >= ALIAS_FULL_WEIGHT ? 1.0 : v / static_cast<double>(ALIAS_FULL_WEIGHT);
        }
        double w = std::max({c, a, o});
        // Signal-to-noise limit. A noise-free border (noise floor 0) gives +inf above
        // black, -inf below and NaN at black: anything not above 0 means no signal, w = 0.
        if (!snr_open) {
          if (mean_above_black <= 0 && positive_unit) {
            w = 0;
          } else {
            const double n = mean_above_black / snr_unit;
            if (n > 0)
              w = std::min(w, n);
            else
              w = 0;
          }
        }
        // w = 0 leaves e at the half-resolution EV itself (f is finite).
        if (w == 0) {
          out[x] = roundtrip[hs[x]];
          continue;
        }
        const double eh = evr[hs[x]];
        const double ef = evr[fr[x]];
        const double es = evr[fs[x]];
        const double s = std::max(o, 1 - c);
        const double f = s * es + (1 - s) * ef;
        const double e = std::trunc((1 - w) * eh + w * f);
        const double clamped =
            std::clamp(e, static_cast<double>(EV_MIN_STEPS), static_cast<double>(EV_MAX_STEPS - 1));
        lx[later] = x;
        le[later] = static_cast<int>(clamped);
        ++later;
      }
      for (int i = 0; i < later; ++i) out[lx[i]] = static_cast<std::uint16_t>(ev.raw_from_ev(le[i]));
    }
  });
}

}  // namespace lumaweld
