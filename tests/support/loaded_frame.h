// A frame as the input stage loads it, built in memory: a descriptor over an owned buffer of
// width x height samples and one spare row, masked borders left and top, the image area
// reaching the right and bottom edges, levels at the descriptor's defaults.
#pragma once

#include <cstdint>
#include <vector>

#include "raw/image.h"
#include "raw/raw_descriptor.h"
#include "synth.h"

namespace lumaweld::test {

struct LoadedFrame {
  Image16 image;
  RawDescriptor raw;  // buffer: image; moving the frame keeps it valid
  int left = 0, top = 0;

  LoadedFrame(int w, int h, int left_border, int top_border, std::uint16_t fill = 0);
  // A generated frame's samples and borders.
  explicit LoadedFrame(const synth::Frame& f);
  // Sample (x, y) of the current view.
  std::uint16_t& at(int x, int y) {
    return raw.buffer[static_cast<std::size_t>(y) * static_cast<std::size_t>(raw.width) +
                      static_cast<std::size_t>(x)];
  }
  // The buffer's first width x height samples (the spare row left out).
  std::vector<std::uint16_t> samples() const;
};

}  // namespace lumaweld::test
