// Chroma smoothing of the two blends: the red and blue samples of each 2x2 cell take the
// median, over a few neighbouring cells, of their EV difference to green.
#pragma once

#include "base/image.h"
#include "raw/ev_tables.h"
#include "raw/report.h"

namespace lumaweld {

// Smooths the red and blue samples of `src` into `dst`, which must already hold a copy of
// `src` (same size). Reads `src` only; writes only red and blue samples of `dst`. `size` is
// 2 (5 cells), 3 (3x3 cells) or 5 (5x5 cells); any other value leaves `dst` unchanged.
void chroma_smooth(ConstView16 src, View16 dst, int size, const EvTables& ev);

// The smoothed blends: each view names its copy, or the unsmoothed image itself.
struct SmoothedImages {
  Image16 fullres_copy, halfres_copy;
  ConstView16 fullres, halfres;
};

// The stage: smoothed copies of fullres (only when full-resolution blending is on) and
// halfres with a window of `size` (2, 3, 5), or the images themselves for size 0.
// Reports "Chroma smoothing..." when it smooths.
SmoothedImages smooth_chroma_images(Report& report, const Image16& fullres, const Image16& halfres, int size,
                                    bool use_fullres, const EvTables& ev);

}  // namespace lumaweld
