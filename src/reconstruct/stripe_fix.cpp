#include "reconstruct/stripe_fix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/parallel.h"
#include "kernels/median.h"

namespace lumaweld {

namespace {

// Bright EVs t = ev - STRIPE_HALF_BAND whose position t / 2^15 lies inside the limits.
// There every term of the correction is a multiple of 2^-15 far below 2^53 (|offset| <=
// 200, dark < 2^16), so the double sum is exact and equals the integer form.
constexpr int INSIDE_MIN = 328;
constexpr int INSIDE_MAX = 425656;
static_assert(static_cast<double>(INSIDE_MIN) / STRIPE_BAND_WIDTH >= STRIPE_POSITION_MIN &&
              static_cast<double>(INSIDE_MIN - 1) / STRIPE_BAND_WIDTH < STRIPE_POSITION_MIN);
static_assert(static_cast<double>(INSIDE_MAX) / STRIPE_BAND_WIDTH <= STRIPE_POSITION_MAX &&
              static_cast<double>(INSIDE_MAX + 1) / STRIPE_BAND_WIDTH > STRIPE_POSITION_MAX);
static_assert(STRIPE_BAND_WIDTH == 1 << 15 && STRIPE_HALF_BAND == STRIPE_BAND_WIDTH / 2);

}  // namespace

void stripe_fill_empty_bands(const int band_counts[STRIPE_BANDS], int offsets[STRIPE_BANDS]) {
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

void stripe_band_offsets(std::vector<std::int32_t>* band_samples, const int band_counts[STRIPE_BANDS],
                         int offsets[STRIPE_BANDS]) {
  for (int k = 0; k < STRIPE_BANDS; ++k) {
    const int n = band_counts[k];
    offsets[k] = 0;
    if (n == 0) continue;
    const int m = lower_median(band_samples[k].data(), n);
    offsets[k] = std::abs(m) <= STRIPE_MAX_OFFSET ? m : 0;
  }
  stripe_fill_empty_bands(band_counts, offsets);
}

int stripe_histogram_offset(const std::int32_t* histogram, int count) {
  if (count <= 0) return 0;
  // The lower middle value is the first whose bins up to it hold more than (n - 1) / 2.
  const std::int64_t half = (count - 1) / 2;
  std::int64_t below = 0;
  int bin = 0;
  // Whole groups of bins first: most medians lie near the middle bin.
  constexpr int GROUP = 16;
  for (; bin + GROUP <= STRIPE_HISTOGRAM_BINS; bin += GROUP) {
    std::int64_t group = 0;
    for (int i = 0; i < GROUP; ++i) group += histogram[bin + i];
    if (below + group > half) break;
    below += group;
  }
  for (; bin < STRIPE_HISTOGRAM_BINS; ++bin) {
    below += histogram[bin];
    if (below > half) break;
  }
  const int m = bin - (STRIPE_MAX_OFFSET + 1);
  return std::abs(m) <= STRIPE_MAX_OFFSET ? m : 0;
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

void stripe_correct_row(std::uint16_t* dark, const std::int32_t* ev, int width, const int offsets[STRIPE_BANDS]) {
  // Inside the limits, with t = ev - 2^14, lo = t >> 15 and j = t & (2^15 - 1), the sum
  // dark + o[lo] (1 - j / 2^15) + o[lo + 1] j / 2^15 is exact; truncated it is
  // dark + o[lo] + floor((o[lo + 1] - o[lo]) j / 2^15) wherever it is not negative, and
  // a negative sum clamps to 0 either way. (With j = 0 the second band adds nothing.)
  int base[STRIPE_BANDS - 1], step[STRIPE_BANDS - 1];
  for (int k = 0; k + 1 < STRIPE_BANDS; ++k) {
    base[k] = offsets[k];
    step[k] = offsets[k + 1] - offsets[k];
  }
  // Held at either limit the position is one constant, and so are both weighted offsets:
  // the same products the pixel formula forms, added to dark in the same order.
  const double f_low = STRIPE_POSITION_MIN - 0.0;
  const double f_high = STRIPE_POSITION_MAX - (STRIPE_BANDS - 2);
  const double low_lo = offsets[0] * (1 - f_low), low_hi = offsets[1] * f_low;
  const double high_lo = offsets[STRIPE_BANDS - 2] * (1 - f_high), high_hi = offsets[STRIPE_BANDS - 1] * f_high;
  static_assert(static_cast<int>(STRIPE_POSITION_MIN) == 0 && static_cast<int>(STRIPE_POSITION_MAX) == STRIPE_BANDS - 2);
  for (int x = 0; x < width; ++x) {
    const std::int32_t e = ev[x];
    if (e == STRIPE_SKIPPED) continue;
    const int t = e - STRIPE_HALF_BAND;
    if (t >= INSIDE_MIN && t <= INSIDE_MAX) {
      const int lo = t >> 15;
      const int j = t & (STRIPE_BAND_WIDTH - 1);
      const int v = dark[x] + base[lo] + ((step[lo] * j) >> 15);
      dark[x] = static_cast<std::uint16_t>(std::clamp(v, 0, 65535));
    } else if (t < INSIDE_MIN) {
      dark[x] = clamp_u16(std::trunc(static_cast<double>(dark[x]) + low_lo + low_hi));
    } else {
      dark[x] = clamp_u16(std::trunc(static_cast<double>(dark[x]) + high_lo + high_hi));
    }
  }
}

void fix_horizontal_stripes(Report& report, View16 dark, ConstView16 bright, int white_level,
                            int bright_clip_level, const std::vector<std::int32_t>& ev_from_raw) {
  report.printf("Horizontal stripe fix...\n");
  const int W = dark.width;
  const int H = dark.height;
  const std::int32_t* ev = ev_from_raw.data();

  // Every row is corrected from its own samples alone: rows in parallel, each block of
  // rows with its own histograms and EV row.
  parallel_rows(0, H, [&](int y_begin, int y_end) {
    std::vector<std::int32_t> histograms(static_cast<std::size_t>(STRIPE_BANDS) * STRIPE_HISTOGRAM_BINS, 0);
    std::vector<std::int32_t> row_ev(static_cast<std::size_t>(W > 0 ? W : 1));
    int band_counts[STRIPE_BANDS];
    int offsets[STRIPE_BANDS];

    // Held in locals: the histogram stores could otherwise alias them.
    const int clip = bright_clip_level, white = white_level;
    for (int y = y_begin; y < y_end; ++y) {
      std::uint16_t* d = dark.row(y);
      const std::uint16_t* b = bright.row(y);

      for (int& c : band_counts) c = 0;
      for (int x = 0; x < W; ++x) {
        if (b[x] >= clip || d[x] >= white) {
          row_ev[static_cast<std::size_t>(x)] = STRIPE_SKIPPED;
          continue;
        }
        const std::int32_t e = ev[b[x]];
        row_ev[static_cast<std::size_t>(x)] = e;
        const int k = std::clamp(e / STRIPE_BAND_WIDTH, 0, STRIPE_BANDS - 1);
        ++band_counts[k];
        ++histograms[static_cast<std::size_t>(k) * STRIPE_HISTOGRAM_BINS +
                     static_cast<std::size_t>(stripe_histogram_bin(b[x] - d[x]))];
      }

      for (int k = 0; k < STRIPE_BANDS; ++k) {
        std::int32_t* h = &histograms[static_cast<std::size_t>(k) * STRIPE_HISTOGRAM_BINS];
        offsets[k] = stripe_histogram_offset(h, band_counts[k]);
        if (band_counts[k] != 0) std::memset(h, 0, sizeof(std::int32_t) * STRIPE_HISTOGRAM_BINS);
      }
      stripe_fill_empty_bands(band_counts, offsets);
      stripe_correct_row(d, row_ev.data(), W, offsets);
    }
  });
}

}  // namespace lumaweld
