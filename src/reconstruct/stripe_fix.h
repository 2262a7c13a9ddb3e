// Row-by-row alignment of the dark exposure to the bright one: per brightness band, the
// median difference bright - dark of the row is added back to dark.
#pragma once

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

// dark + offset[lo] * (1 - f) + offset[hi] * f for a pixel whose bright sample has EV `ev`,
// truncated toward zero; results outside the 16-bit range are clamped.
std::uint16_t stripe_corrected_value(int dark, int ev, const int offsets[STRIPE_BANDS]);

}  // namespace lumaweld
