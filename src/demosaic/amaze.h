// Demosaic of a float mosaic (red at even row and even column), used as a guide.
#pragma once

#include "raw/report.h"

namespace lumaweld {

// Reads input rows window_y ... window_y + window_height - 1, columns window_x ... ;
// writes exactly that window of the three output planes. Reports its start and its
// elapsed (wall) time.
void amaze_demosaic(Report& report, float** input_rows, float** red_rows, float** green_rows, float** blue_rows,
                    int window_x, int window_y, int window_width, int window_height);

}  // namespace lumaweld
