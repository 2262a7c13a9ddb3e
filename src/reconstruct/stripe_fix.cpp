#include "reconstruct/stripe_fix.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/parallel.h"
#include "kernels/median.h"

namespace lumaweld {

void stripe_band_offsets(std::vector<std::int32_t>* band_samples, const int band_counts[STRIPE_BANDS],
                         int offsets[STRIPE_BANDS]) {
  for (int k = 0; k < STRIPE_BANDS; ++k) {
    const int n = band_counts[k];
    offsets[k] = 0;
    if (n == 0) continue;
    const int m = lower_median(band_samples[k].data(), n);
    offsets[k] = std::abs(m) <= STRIPE_MAX_OFFSET ? m : 0;
  }
  // Only measured bands feed the empty ones, so a filled band never feeds another.
  int filled[STRIPE_BANDS];
  for (int k = 0; k < STRIPE_BANDS; ++k) {
    filled[k] = offsets[k];
    if (band_counts[k] != 0) continue;
    const bool below = k > 0 && band_counts[k - 1] != 0;
    const bool above = k + 1 < STRIPE_BANDS && band_counts[k + 1] != 0;
    if (below && above) {
      filled[k] = (offsets[k - 1] + offsets[k + 1]) / 2;
    } else if (below) {
      filled[k] = offsets[k - 1];
    } else if (above) {
      filled[k] = offsets[k + 1];
    }
  }
  for (int k = 0; k < STRIPE_BANDS; ++k) offsets[k] = filled[k];
}

std::uint16_t stripe_corrected_value(int dark, int ev, const int offsets[STRIPE_BANDS]) {
  double p = static_cast<double>(ev - STRIPE_HALF_BAND) / STRIPE_BAND_WIDTH;
  if (p < STRIPE_POSITION_MIN) p = STRIPE_POSITION_MIN;
  if (p > STRIPE_POSITION_MAX) p = STRIPE_POSITION_MAX;
  // p lies in [0.01, 12.99]: truncation is the floor, and the ceiling is one above it
  // unless p is whole (no library call per sample).
  const double lo = static_cast<double>(static_cast<int>(p));
  const double hi = p > lo ? lo + 1 : lo;
  const double f = p - lo;
  const double v =
      static_cast<double>(dark) + offsets[static_cast<int>(lo)] * (1 - f) + offsets[static_cast<int>(hi)] * f;
  // Only samples within 200 of either end of the range can leave it; those are clamped.
  return clamp_u16(std::trunc(v));
}

void fix_horizontal_stripes(Report& report, View16 dark, ConstView16 bright, int white_level,
                            int bright_clip_level, const std::vector<std::int32_t>& ev_from_raw) {
  report.printf("Horizontal stripe fix...\n");
  const int W = dark.width;
  const int H = dark.height;
  const std::int32_t* ev = ev_from_raw.data();

  // Every row is corrected from its own samples alone: rows in parallel, each block of
  // rows with its own band lists.
  parallel_rows(0, H, [&](int y_begin, int y_end) {
    std::vector<std::int32_t> band_samples[STRIPE_BANDS];
    for (auto& s : band_samples) s.resize(static_cast<std::size_t>(W > 0 ? W : 1));
    int band_counts[STRIPE_BANDS];
    int offsets[STRIPE_BANDS];

    for (int y = y_begin; y < y_end; ++y) {
      std::uint16_t* d = dark.row(y);
      const std::uint16_t* b = bright.row(y);

      for (int& c : band_counts) c = 0;
      for (int x = 0; x < W; ++x) {
        if (b[x] >= bright_clip_level || d[x] >= white_level) continue;
        int k = ev[b[x]] / STRIPE_BAND_WIDTH;
        if (k < 0) k = 0;
        if (k > STRIPE_BANDS - 1) k = STRIPE_BANDS - 1;
        band_samples[k][static_cast<std::size_t>(band_counts[k]++)] = b[x] - d[x];
      }

      stripe_band_offsets(band_samples, band_counts, offsets);

      for (int x = 0; x < W; ++x) {
        if (b[x] >= bright_clip_level || d[x] >= white_level) continue;
        d[x] = stripe_corrected_value(d[x], ev[b[x]], offsets);
      }
    }
  });
}

}  // namespace lumaweld
