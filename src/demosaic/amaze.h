// Demosaic of a Bayer mosaic (red at even row and even column): of float rows, or packed
// from the rows of a 16-bit frame as the guide of the edge-directed stage.
#pragma once

#include "demosaic/amaze_guide.h"
#include "raw/report.h"

namespace lumaweld {

// Reads input rows window_y ... window_y + window_height - 1, columns window_x ... ;
// writes exactly that window of the three output planes. Reports its start and its
// elapsed (wall) time.
void amaze_demosaic(Report& report, float** input_rows, float** red_rows, float** green_rows, float** blue_rows,
                    int window_x, int window_y, int window_width, int window_height);

// The demosaic of the whole mosaic, written as the guide: exactly the float planes of
// amaze_demosaic on the packed mosaic, multiplied out and truncated as above. Reports
// like amaze_demosaic.
void amaze_demosaic_guide(Report& report, const GuideMosaic& mosaic, const GuideOutput& out);

}  // namespace lumaweld
