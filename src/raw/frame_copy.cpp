/*
 * Copies a frame's visible samples into storage of its own, then lets an image be drawn over the
 * interior of that copy, directly or through a sample mapping.
 */
#include "raw/frame_copy.h"

#include <cstring>

#include "base/parallel.h"

namespace lumaweld {

FrameCopy::FrameCopy(const RawDescriptor& raw) : raw_(raw) {
  const ConstView16 frame = frame_view(raw);
  samples_.allocate(frame.width, frame.height);
  // Must precede view(), which would otherwise still address the source frame. Only the view's
  // rows were copied, hence row 0.
  raw_.buffer = samples_.data();
  raw_.view_row = 0;
  const View16 copy = view();
  const std::size_t row_bytes = static_cast<std::size_t>(frame.width) * sizeof(std::uint16_t);
  if (row_bytes == 0) return;
  parallel_for(0, frame.height, [&](int y) { std::memcpy(copy.row(y), frame.row(y), row_bytes); });
}

void FrameCopy::draw(ConstView16 image, const SampleMapping& mapping) {
  const int W = raw_.width;
  const View16 frame = view();
  if (W - 4 <= 0) return;
  // The end is exclusive: a height of 6 draws row 3 alone.
  parallel_for(3, raw_.height - 2, [&](int y) {
    if (!mapping) {
      std::memcpy(&frame.at(2, y), &image.at(2, y), static_cast<std::size_t>(W - 4) * sizeof(std::uint16_t));
      return;
    }
    for (int x = 2; x < W - 2; ++x) frame.at(x, y) = mapping(image.at(x, y));
  });
}

}  // namespace lumaweld
