// The full-resolution picture: every row from its own exposure, clipped bright samples
// replaced by the dark exposure where that is larger.
#pragma once

#include "base/image.h"
#include "raw/report.h"

namespace lumaweld {

// Prints "Full-res reconstruction..." and writes every sample of `fullres` (same size as
// `dark` and `bright`).
void reconstruct_fullres(Report& report, ConstView16 dark, ConstView16 bright, const int row_is_bright[4],
                         int bright_clip_level, View16 fullres);

}  // namespace lumaweld
