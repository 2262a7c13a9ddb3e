/*
 * Builds test images by calling a function for each sample, row by row from the left, an order
 * noise_image relies on to repeat its sequence for a given seed, and captures printed text.
 */
#include "small_frames.h"

#include <gtest/gtest.h>

namespace lumaweld::test {

Image16 make_image(int w, int h, const std::function<int(int, int)>& fill) {
  Image16 img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.at(x, y) = static_cast<std::uint16_t>(fill(x, y));
  return img;
}

Image16 noise_image(int w, int h, int lo, int hi, std::uint32_t seed) {
  std::uint32_t s = seed;
  return make_image(w, h, [&](int, int) {
    s = s * 1664525u + 1013904223u;
    return lo + static_cast<int>((s >> 8) % static_cast<std::uint32_t>(hi - lo + 1));
  });
}

std::string capture_stdout(const std::function<void()>& fn) {
  // Text still buffered from earlier output has to leave before capturing starts, or it could
  // appear in fn's result.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace lumaweld::test
