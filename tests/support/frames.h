// Frames built in memory for stage tests.
#pragma once

#include <cstdint>
#include <vector>

#include "base/image.h"
#include "raw/raw_descriptor.h"
#include "synth.h"

namespace lumaweld::test {

// A frame as the input stage loads it: a descriptor over an owned buffer of width x height
// samples and one spare row, masked borders left and top, the image area reaching the right
// and bottom edges, levels at the descriptor's defaults.
struct LoadedFrame {
  Image16 image;
  RawDescriptor raw;  // buffer: image; moving the frame keeps it valid
  int left = 0, top = 0;

  LoadedFrame(int w, int h, int left_border, int top_border, std::uint16_t fill = 0);
  // A generated frame's samples and borders.
  explicit LoadedFrame(const synth::Frame& f);
  // Sample (x, y) of the current view.
  std::uint16_t& at(int x, int y) { return frame_view(raw).at(x, y); }
  // The buffer's first width x height samples (the spare row left out).
  std::vector<std::uint16_t> samples() const;
};

// A frame record over an owned buffer of exactly width x height samples with the given 16-bit
// levels: no borders, and no spare row, so that a read past the frame stays out of bounds.
struct BareFrame {
  Image16 samples;
  RawDescriptor raw;  // buffer: samples

  BareFrame(int w, int h, int black_level, int white_level) : samples(w, h) {
    raw.buffer = samples.data();
    raw.width = w;
    raw.pitch = 2 * w;
    raw.height = h;
    raw.black_level = black_level;
    raw.white_level = white_level;
  }
  std::uint16_t& at(int x, int y) { return samples.at(x, y); }
};

}  // namespace lumaweld::test
