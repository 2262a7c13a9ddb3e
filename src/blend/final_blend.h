// The final blend: half- and full-resolution images mixed per pixel in the EV domain,
// written into the descriptor's frame.
#pragma once

#include <vector>

#include "base/image.h"
#include "raw/ev_tables.h"
#include "raw/raw_descriptor.h"

namespace lumaweld {

// Marks bright samples at or above the bright clip level and dark samples at or above
// the white level with 100, then smooths the marks (values 0 ... 676). Allocates `map`.
void build_overexposure_map(ConstView16 dark, ConstView16 bright, int bright_clip_level, int white_level,
                            Image16& map);

struct FinalBlendInputs {
  ConstView16 dark, bright;
  ConstView16 fullres, fullres_smooth, halfres_smooth;
  ConstView16 alias_map, overexposure_map;
  const std::vector<double>* fullres_curve = nullptr;
  const EvTables* ev = nullptr;
  double noise_floor = 0;
  int black_level = 0;  // 16-bit
  bool use_fullres = true;
  bool use_alias_map = true;
};

// Writes every sample of `frame` (the size of the working images). Prints nothing.
void final_blend(const FinalBlendInputs& in, View16 frame);

}  // namespace lumaweld
