// Working images copied into the descriptor's frame: for the ideal-noise measurement and
// for the debug images, which are saved through the frame.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/image.h"
#include "raw/raw_descriptor.h"
#include "raw/report.h"

namespace lumaweld {

using SampleMapping = std::function<std::uint16_t(std::uint16_t)>;

// Copies rows 3 .. H-3 and columns 2 .. W-3 of `image` (through `mapping`, identity when
// empty) into the frame; other frame samples keep their values, and with H <= 5 nothing
// is copied.
void copy_into_frame(const RawDescriptor& raw, ConstView16 image, const SampleMapping& mapping = {});

// copy_into_frame, then the frame handed to the report as the debug image `file_name`.
void save_debug_image(Report& report, RawDescriptor& raw, ConstView16 image, const std::string& file_name,
                      const SampleMapping& mapping = {});

// The images of the blend, for the "--debug-blend" dump.
struct BlendImages {
  ConstView16 dark, bright, fullres, halfres;
  ConstView16 fullres_smooth, halfres_smooth;
  bool use_fullres = true;  // fullres (and its smoothed copy) hold an image
  bool smoothed = true;     // the smoothed copies differ from the images
};

// The "--debug-blend" dump: the frame as it is, then bright, dark, fullres, halfres and
// the smoothed copies, each copied into the frame.
void save_blend_images(Report& report, RawDescriptor& raw, const BlendImages& images);

}  // namespace lumaweld
