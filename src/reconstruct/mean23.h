// Rebuilding both exposures at every pixel by averaging the nearest 2 or 3 same-colour
// samples of the other exposure in the EV domain, and filling the images' margins.
#pragma once

#include "base/image.h"
#include "raw/ev_tables.h"
#include "raw/raw_descriptor.h"
#include "raw/report.h"

namespace lumaweld {

// Prints "Interpolation   : mean23" and writes rows 2 .. H-3 and columns 2 .. (the last
// even-started pair below W-3) of `dark` and `bright` from the frame. Reads the frame only.
void interpolate_mean23(Report& report, const RawDescriptor& raw, const int row_is_bright[4],
                        const EvTables& ev, int bright_clip_level, View16 dark, View16 bright);

// Writes the first three rows, the last two rows, the first two columns and the last three
// columns of both images with real frame samples two rows (and columns) away, in three
// overwriting steps. Frames smaller than 5 x 5 have no such samples and are left as they are.
void fill_interpolation_borders(const RawDescriptor& raw, const int row_is_bright[4], View16 dark,
                                View16 bright);

}  // namespace lumaweld
