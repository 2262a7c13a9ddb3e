// Saving a working image as a debug DNG through the descriptor's frame.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/image.h"
#include "raw/raw_descriptor.h"

namespace lumaweld {

using SampleMapping = std::function<std::uint16_t(std::uint16_t)>;

// Copies rows 3 .. H-3 and columns 2 .. W-3 of `image` (through `mapping`, identity when
// empty) into the frame, then saves the frame as `file_name`. Other frame samples keep
// their values; with H <= 5 the frame is saved unchanged. The file goes into the debug
// folder (debug_file).
void save_debug_image(RawDescriptor& raw, ConstView16 image, const std::string& file_name,
                      const SampleMapping& mapping = {});

}  // namespace lumaweld
