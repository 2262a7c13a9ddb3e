// Full-colour test scenes with known truth, their mosaic, and a bilinear demosaic to
// compare against.
#pragma once

#include "base/image.h"

namespace lumaweld::test {

struct RgbImage {
  Image<float> r, g, b;
  RgbImage() = default;
  RgbImage(int w, int h) : r(w, h), g(w, h), b(w, h) {}
  int width() const { return r.width(); }
  int height() const { return r.height(); }
  const Image<float>& plane(int k) const { return k == 0 ? r : k == 1 ? g : b; }
};

// Smooth colour gradients, hard-edged colour shapes (axis-aligned and diagonal) and a
// fine chirp pattern reaching close to the sampling limit; values 0 ... 65535 * `peak`.
RgbImage make_scene(int width, int height, float peak = 0.75f);

// A scene repeating with `period` pixels in both directions (period even).
RgbImage make_periodic_scene(int width, int height, int period);

// The Bayer mosaic of a scene: red at even row and column, blue at odd and odd.
Image<float> mosaic_of(const RgbImage& scene);

// Plain bilinear demosaic with mirrored borders.
RgbImage bilinear_demosaic(const Image<float>& mosaic);

// Colour PSNR in dB against a 65535 peak over all three planes, `margin` pixels
// excluded at every edge.
double colour_psnr(const RgbImage& truth, const Image<float>& r, const Image<float>& g, const Image<float>& b,
                   int margin);

}  // namespace lumaweld::test
