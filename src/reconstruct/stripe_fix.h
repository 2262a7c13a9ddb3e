// Row-by-row alignment of the dark exposure to the bright one: per brightness band, the
// median difference bright - dark of the row is added back to dark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/image.h"
#include "raw/report.h"

namespace lumaweld {

constexpr int STRIPE_BANDS = 14;
constexpr int STRIPE_BAND_WIDTH = 32768;  // one EV of ev_from_raw
constexpr int STRIPE_HALF_BAND = 16384;   // a band's offset belongs to its middle
constexpr int STRIPE_MAX_OFFSET = 200;    // a median beyond +-200 is taken as 0
constexpr double STRIPE_POSITION_MIN = 0.01;
constexpr double STRIPE_POSITION_MAX = 12.99;

// Prints "Horizontal stripe fix..." and corrects `dark` in place; `bright` is only read.
// Pixels where bright >= bright_clip_level or dark >= white_level are neither measured nor
// corrected.
void fix_horizontal_stripes(Report& report, View16 dark, ConstView16 bright, int white_level,
                            int bright_clip_level, const std::vector<std::int32_t>& ev_from_raw);

// The offset of each band for one row, from the per-band differences (reordered by the call):
// the lower middle value, 0 beyond the limit, empty bands filled from measured neighbours.
void stripe_band_offsets(std::vector<std::int32_t>* band_samples, const int band_counts[STRIPE_BANDS],
                         int offsets[STRIPE_BANDS]);

// The filling step alone: each band without samples takes the mean of its measured
// neighbours (truncated toward zero), or the one measured neighbour it has.
void stripe_fill_empty_bands(const int band_counts[STRIPE_BANDS], int offsets[STRIPE_BANDS]);

// A band's differences as a histogram: one bin per value within the limit and one at each
// end for all values beyond it.
constexpr int STRIPE_HISTOGRAM_BINS = 2 * STRIPE_MAX_OFFSET + 3;
inline int stripe_histogram_bin(int difference) {
  return std::clamp(difference, -STRIPE_MAX_OFFSET - 1, STRIPE_MAX_OFFSET + 1) + STRIPE_MAX_OFFSET + 1;
}

// The band's offset from its histogram of `count` differences: the lower middle value, 0
// beyond the limit or without samples (what stripe_band_offsets takes before filling).
int stripe_histogram_offset(const std::int32_t* histogram, int count);

// dark + offset[lo] * (1 - f) + offset[hi] * f for a pixel whose bright sample has EV `ev`,
// truncated toward zero; results outside the 16-bit range are clamped.
std::uint16_t stripe_corrected_value(int dark, int ev, const int offsets[STRIPE_BANDS]);

// Marks a pixel of a row's EV list that is left as it is.
constexpr std::int32_t STRIPE_SKIPPED = INT32_MIN;

// stripe_corrected_value over a row: dark[x] from the EV ev[x] of its bright sample, for
// every x whose EV is not STRIPE_SKIPPED (offsets within +-200, as the bands give them).
void stripe_correct_row(std::uint16_t* dark, const std::int32_t* ev, int width, const int offsets[STRIPE_BANDS]);

}  // namespace lumaweld
