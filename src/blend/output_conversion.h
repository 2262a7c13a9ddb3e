// Output conversion: noise and dynamic-range report, row restore, release of the working
// images and the black-level correction of the finished frame.
#pragma once

#include "base/image.h"
#include "driver/file_context.h"
#include "raw/raw_descriptor.h"

namespace lumaweld {

// Standard deviation of the left-border strip used by both noise figures: columns 8 ..
// active_area.x1 - 9, rows active_area.y1 + 20 .. active_area.y2 - 21 (8 when empty).
double measure_output_border_noise(const RawDescriptor& raw);

// Copies `bright` into the frame (rows 3 .. H-3, columns 2 .. W-3) and returns the border
// noise measured on it: the noise of the darkened high-ISO exposure alone.
double measure_ideal_noise(RawDescriptor& raw, ConstView16 bright);

// Measures the output noise on the finished frame, prints the noise and dynamic-range lines
// and returns the output noise.
double report_output_quality(const RawDescriptor& raw, double raw_range, double ideal_noise);

// Undoes the row shift of the Bayer alignment when bayer_row_shift is 1.
void restore_bayer_rows(RawDescriptor& raw, int bayer_row_shift);

// Frees the five working images, the overexposure map and the smoothed copies.
void release_working_images(FileContext& ctx);

// Measures the mean of the nonzero samples in columns 2 .. left_border - 9, prints
// "Black adjust    : %d" with black_level - mean, and rescales every nonzero sample so
// that the white level stays and the measured mean moves to the black level. With no
// nonzero sample there the adjustment is 0 and no sample changes. Returns the adjustment.
int adjust_black_level(RawDescriptor& raw, int left_border);

}  // namespace lumaweld
