// White level, black frame and black level, level scaling, border statistics.
#pragma once

#include "raw/raw_descriptor.h"
#include "raw/report.h"

namespace lumaweld {

// Finds the clipping level (14-bit) of the active area, stores it in the descriptor,
// prints "White level"; with debug_black saves "untouched.dng".
int detect_white_level(Report& report, RawDescriptor& raw, bool debug_black);

// Whether the masked borders are wide enough for the black frame.
bool black_borders_usable(int left_border, int top_border);

// With usable borders: subtracts a black frame (row drift from the left border, column
// pattern from the top border) from every sample and stores the flat black level
// (14-bit). Without: prints "Black borders   : N/A" and changes nothing.
// Returns whether the borders were usable. With debug_black saves "black.dng" and
// "subtracted.dng" (usable borders only).
bool detect_black_level(Report& report, RawDescriptor& raw, int left_border, int top_border,
                        bool debug_black);

// Both levels from 14-bit to 16-bit units.
void scale_levels_to_16bit(RawDescriptor& raw);

// Every sample of the view from 14-bit to 16-bit units (x 4, held at 65535).
void scale_samples_to_16bit(View16 frame);

struct BorderStats {
  double mean = 0;
  double stdev = 0;
};

// Mean and standard deviation of columns 8 .. x_end-1 of rows y_start, y_start+y_step, ...
// below y_end, in the buffer's current units. Nothing measured: (black level, 8.0).
BorderStats measure_border_noise(const RawDescriptor& raw, int x_end, int y_start, int y_end, int y_step);

}  // namespace lumaweld
