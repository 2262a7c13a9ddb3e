// Chroma smoothing of the two blends: the red and blue samples of each 2x2 cell take the
// median, over a few neighbouring cells, of their EV difference to green.
#pragma once

#include "base/image.h"
#include "driver/file_context.h"
#include "driver/options.h"
#include "raw/ev_tables.h"
#include "raw/raw_descriptor.h"

namespace lumaweld {

// Smooths the red and blue samples of `src` into `dst`, which must already hold a copy of
// `src` (same size). Reads `src` only; writes only red and blue samples of `dst`. `size` is
// 2 (5 cells), 3 (3x3 cells) or 5 (5x5 cells); any other value leaves `dst` unchanged.
void chroma_smooth(ConstView16 src, View16 dst, int size, const EvTables& ev);

// The stage: points fullres_smooth / halfres_smooth at smoothed copies of fullres / halfres
// (fullres only when full-resolution blending is on), or at the images themselves when
// chroma smoothing is off. Prints "Chroma smoothing..." when it smooths.
void smooth_chroma_images(FileContext& ctx, const Options& options);

// The "--debug-blend" dump (does nothing unless debug_blend is set): the frame as it is,
// then bright, dark, fullres, halfres and the smoothed copies, each copied into the frame.
void save_blend_images(RawDescriptor& raw, const FileContext& ctx, const Options& options);

}  // namespace lumaweld
