/*
 * Builds an in-memory frame whose descriptor points into the image it owns, filled with one value
 * or from a generated frame.
 */
#include "frames.h"

namespace lumaweld::test {

LoadedFrame::LoadedFrame(int w, int h, int left_border, int top_border, std::uint16_t fill)
    : left(left_border), top(top_border) {
  image.allocate(w, h, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.at(x, y) = fill;
  raw.buffer = image.data();
  raw.width = w;
  raw.height = h;
  raw.pitch = 2 * w;
  raw.frame_size = raw.pitch * h;
  // Edges are top, left, bottom, right; the crop counts from the area's own corner. A 100 x 80
  // frame with left 10 and top 4 gets {4, 10, 80, 100} and crop {0, 0, 90, 76}.
  raw.active_area = {top_border, left_border, h, w};
  raw.crop = {0, 0, w - left_border, h - top_border};
}

LoadedFrame::LoadedFrame(const synth::Frame& f)
    : LoadedFrame(f.width, f.height, f.left_border, f.top_border) {
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) image.at(x, y) = f.at(x, y);
}

std::vector<std::uint16_t> LoadedFrame::samples() const {
  return std::vector<std::uint16_t>(
      image.data(),
      image.data() + static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()));
}

}  // namespace lumaweld::test
