// White level, black frame and black level, level scaling, border statistics.
#pragma once

#include <optional>

#include "raw/raw_descriptor.h"
#include "raw/report.h"

namespace lumaweld {

// Finds and returns the clipping level (14-bit) of the active area, prints "White level";
// with debug_black saves the frame, at that level, as "untouched.dng".
int detect_white_level(Report& report, const RawDescriptor& raw, bool debug_black);

// Whether the masked borders are wide enough for the black frame.
bool black_borders_usable(int left_border, int top_border);

// With usable borders: subtracts a black frame (row drift from the left border, column
// pattern from the top border) from every sample of the frame and returns the flat black
// level (14-bit). Without: prints "Black borders   : N/A", changes nothing and returns
// nothing. With debug_black saves "black.dng" and "subtracted.dng" (usable borders only).
std::optional<int> detect_black_level(Report& report, RawDescriptor& raw, int left_border, int top_border,
                                      bool debug_black);

struct Levels {
  int black = 0;
  int white = 0;
};

// Both levels from 14-bit to 16-bit units.
Levels scale_levels_to_16bit(Levels levels);

// Every sample of the view from 14-bit to 16-bit units (x 4, held at 65535).
void scale_samples_to_16bit(View16 frame);

struct BorderStats {
  double mean = 0;
  double stdev = 0;
};

// Mean and standard deviation of columns 8 .. x_end-1 of rows y_start, y_start+y_step, ...
// below y_end of the frame, in its current units. Nothing measured: (black_level, 8.0).
BorderStats measure_border_noise(ConstView16 frame, int black_level, int x_end, int y_start, int y_end,
                                 int y_step);

}  // namespace lumaweld
