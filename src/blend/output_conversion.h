// Output conversion: noise and dynamic-range report and the black-level correction of the
// finished frame.
#pragma once

#include "base/image.h"
#include "raw/raw_descriptor.h"
#include "raw/report.h"

namespace lumaweld {

// Standard deviation of the left-border strip used by both noise figures: columns 8 ..
// active_area.x1 - 9, rows active_area.y1 + 20 .. active_area.y2 - 21 (8 when empty).
double measure_output_border_noise(const RawDescriptor& raw);

// The same strip with `image` in place of the frame's rows 3 .. H-3, columns 2 .. W-3 (the
// high-ISO exposure: the ideal noise), the frame left as it is.
double measure_ideal_noise(const RawDescriptor& raw, ConstView16 image);

// Measures the output noise on the finished frame, reports the noise and dynamic-range
// lines and returns the output noise.
double report_output_quality(Report& report, const RawDescriptor& raw, double raw_range, double ideal_noise);

// Measures the mean of the nonzero samples in columns 2 .. left_border - 9, prints
// "Black adjust    : %d" with black_level - mean, and rescales every nonzero sample so
// that the white level stays and the measured mean moves to the black level. With no
// nonzero sample there the adjustment is 0 and no sample changes. Returns the adjustment.
int adjust_black_level(Report& report, RawDescriptor& raw, int left_border);

}  // namespace lumaweld
