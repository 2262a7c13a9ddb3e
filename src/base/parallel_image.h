// Whole-image work split across the cores.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/image.h"
#include "base/parallel.h"

namespace lumaweld {

// A copy of `image` made row block by row block on all cores.
inline Image16 copy_in_parallel(const Image16& image) {
  Image16 copy(image.width(), image.height());
  const std::size_t width = static_cast<std::size_t>(image.width());
  parallel_rows(0, image.height(), [&](int lo, int hi) {
    std::memcpy(copy.data() + static_cast<std::size_t>(lo) * width,
                image.data() + static_cast<std::size_t>(lo) * width,
                static_cast<std::size_t>(hi - lo) * width * sizeof(std::uint16_t));
  });
  return copy;
}

}  // namespace lumaweld
