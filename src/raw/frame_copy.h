// A copy of the frame's current view with a descriptor of its own: what a debug image of
// a working image is drawn into, so that the frame itself never holds one.
#pragma once

#include <cstdint>
#include <functional>

#include "base/image.h"
#include "raw/raw_descriptor.h"

namespace lumaweld {

using SampleMapping = std::function<std::uint16_t(std::uint16_t)>;

class FrameCopy {
 public:
  // The samples of raw's current view, and its geometry, levels and metadata.
  explicit FrameCopy(const RawDescriptor& raw);
  FrameCopy(const FrameCopy&) = delete;
  FrameCopy& operator=(const FrameCopy&) = delete;

  // Rows 3 .. H-3 and columns 2 .. W-3 of `image` (through `mapping`, identity when
  // empty); other samples keep their values, and with H <= 5 nothing is drawn.
  void draw(ConstView16 image, const SampleMapping& mapping = {});

  View16 view() { return frame_view(raw_); }
  const RawDescriptor& raw() const { return raw_; }
  void set_levels(int black_level, int white_level) {
    raw_.black_level = black_level;
    raw_.white_level = white_level;
  }

 private:
  Image16 samples_;
  RawDescriptor raw_;
};

}  // namespace lumaweld
