/*
 * Draws synthetic colour scenes from formulas, keeps one colour per pixel to make a mosaic, fills
 * the other two back in with a neighbourhood average, and scores a rebuilt image against the
 * scene. The mosaic and the average both take the pattern from colour_at, so they agree on which
 * sample sits where. Scene values are floats that are not clamped, so a peak above 1 can go past
 * 65535.
 */
#include "scenes.h"

#include <cmath>

namespace lumaweld::test {

namespace {

constexpr double PI = 3.14159265358979323846;

// The result is also the index that RgbImage::plane takes.
int colour_at(int x, int y) {
  if ((x & 1) == (y & 1)) return (y & 1) ? 2 : 0;
  return 1;
}

// Reflects about the edge sample without repeating it: with n = 6, -1 becomes 1 and 6 becomes 4.
// This keeps the parity, so a mirrored position has the colour the pattern would have there. It
// reflects once, so i may lie at most n - 1 beyond either edge sample.
int mirror(int i, int n) {
  if (i < 0) return -i;
  if (i >= n) return 2 * (n - 1) - i;
  return i;
}

void put(RgbImage& s, int x, int y, double r, double g, double b, float peak) {
  const double k = 65535.0 * peak;
  s.r.at(x, y) = static_cast<float>(r * k);
  s.g.at(x, y) = static_cast<float>(g * k);
  s.b.at(x, y) = static_cast<float>(b * k);
}

}  // namespace

RgbImage make_scene(int width, int height, float peak) {
  RgbImage s(width, height);
  const double w = width;
  const double h = height;
  const double cx = 0.7 * w;
  const double cy = 0.62 * h;
  const double radius = 0.28 * std::min(w, h);
  // Local frequency of the chirp k * d / pi reaches 0.4 cycles per pixel at its rim.
  const double k = 0.4 * PI / radius;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double r = 0.35 + 0.25 * std::sin(2 * PI * 1.3 * x / w + 0.4);
      double g = 0.45 + 0.2 * std::cos(2 * PI * 0.9 * y / h);
      double b = 0.3 + 0.2 * std::sin(2 * PI * 1.7 * (x + y) / (w + h));
      // Later shapes overwrite earlier ones: this rectangle, then the lower-left triangle with its
      // 45 degree edge, then the disc.
      if (x >= 0.12 * w && x < 0.4 * w && y >= 0.15 * h && y < 0.42 * h) {
        r = 0.9, g = 0.2, b = 0.1;
      }
      if (x < y - 0.55 * h) {
        r = 0.1, g = 0.5, b = 0.85;
      }
      const double d = std::hypot(x - cx, y - cy);
      if (d < radius) {
        // Brightness swings between 0.1 and 0.9 while the channel ratios stay fixed, so the fine
        // detail has a constant hue.
        const double lum = 0.5 + 0.4 * std::cos(k * d * d);
        r = 0.9 * lum, g = lum, b = 0.8 * lum;
      }
      put(s, x, y, r, g, b, peak);
    }
  return s;
}

RgbImage make_periodic_scene(int width, int height, int period) {
  RgbImage s(width, height);
  const double p = period;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Folding the coordinates before any arithmetic makes the repeats bit-identical, which sines
      // of the full x and y would not guarantee.
      const int px = x % period;
      const int py = y % period;
      const double r = 0.4 + 0.3 * std::sin(2 * PI * px / p) * std::cos(2 * PI * py / p);
      const double g = (px < period / 2 && py < period / 3) ? 0.7 : 0.3;
      const double b = 0.3 + 0.2 * std::cos(2 * PI * (px + 2 * py) / p);
      put(s, x, y, r, g, b, 0.8f);
    }
  return s;
}

Image<float> mosaic_of(const RgbImage& scene) {
  Image<float> m(scene.width(), scene.height());
  for (int y = 0; y < scene.height(); ++y)
    for (int x = 0; x < scene.width(); ++x) m.at(x, y) = scene.plane(colour_at(x, y)).at(x, y);
  return m;
}

RgbImage bilinear_demosaic(const Image<float>& mosaic) {
  const int w = mosaic.width();
  const int h = mosaic.height();
  RgbImage out(w, h);
  Image<float>* planes[3] = {&out.r, &out.g, &out.b};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int own = colour_at(x, y);
      for (int k = 0; k < 3; ++k) {
        if (k == own) {
          planes[k]->at(x, y) = mosaic.at(x, y);
          continue;
        }
        // Averages the samples of colour k in the 3 x 3 window: four for each missing colour at
        // red and blue pixels, two at green ones. Mirroring keeps these counts at the borders, so
        // n is not zero as long as both sides are at least 2.
        double sum = 0;
        int n = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int xx = mirror(x + dx, w);
            const int yy = mirror(y + dy, h);
            if (colour_at(xx, yy) != k) continue;
            sum += mosaic.at(xx, yy);
            ++n;
          }
        planes[k]->at(x, y) = static_cast<float>(sum / n);
      }
    }
  return out;
}

double colour_psnr(const RgbImage& truth, const Image<float>& r, const Image<float>& g, const Image<float>& b,
                   int margin) {
  const Image<float>* got[3] = {&r, &g, &b};
  double sse = 0;
  long n = 0;
  for (int k = 0; k < 3; ++k)
    for (int y = margin; y < truth.height() - margin; ++y)
      for (int x = margin; x < truth.width() - margin; ++x) {
        const double e = static_cast<double>(got[k]->at(x, y)) - truth.plane(k).at(x, y);
        sse += e * e;
        ++n;
      }
  // One mean over all planes, not a mean of three scores; an RMS error of 655.35 gives 40 dB.
  // Identical planes give infinity, and the margin must leave some pixels.
  const double mse = sse / static_cast<double>(n);
  return 10.0 * std::log10(65535.0 * 65535.0 / mse);
}

}  // namespace lumaweld::test
