// Debug images of the working images, each drawn into a copy of the frame
// (raw/frame_copy.h): the frame itself stays as it is.
#pragma once

#include <string>

#include "base/image.h"
#include "raw/frame_copy.h"
#include "raw/raw_descriptor.h"
#include "raw/report.h"

namespace lumaweld {

// The frame with rows 3 .. H-3 and columns 2 .. W-3 of `image` drawn in (through
// `mapping`, identity when empty), handed to the report as the debug image `file_name`.
void save_debug_image(Report& report, const RawDescriptor& raw, ConstView16 image,
                      const std::string& file_name, const SampleMapping& mapping = {});

// The images of the blend, for the "--debug-blend" dump.
struct BlendImages {
  ConstView16 dark, bright, fullres, halfres;
  ConstView16 fullres_smooth, halfres_smooth;
  bool use_fullres = true;  // fullres (and its smoothed copy) hold an image
  bool smoothed = true;     // the smoothed copies differ from the images
};

// The "--debug-blend" dump: the frame as it is, then bright, dark, fullres, halfres and
// the smoothed copies, each drawn into the frame as save_debug_image does.
void save_blend_images(Report& report, const RawDescriptor& raw, const BlendImages& images);

}  // namespace lumaweld
