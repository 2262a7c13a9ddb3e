// The test chart. Bands from top to bottom:
//   0.00-0.14  step wedge: 16 neutral steps of 1 EV, brightest at the left
//   0.14-0.21  smooth neutral ramp over 15 EV (logarithmic), bright at the left
//   0.21-0.28  smooth hue sweep at a mid level
//   0.28-0.72  three panels: radial chirp (aliasing) | hard and diagonal edges | colour patches
//   0.72-1.00  multi-octave texture over 9 EV | deep-shadow gradient
// Everything is a function of the pixel centre, evaluated with det_* arithmetic only.
#include "scene.h"

#include <algorithm>
#include <cmath>

#include "detmath.h"

namespace lumaweld::synth::detail {

namespace {

// Linear reflectances of a 6 x 4 colour chart, row by row.
constexpr double kPatches[24][3] = {
    {0.17, 0.09, 0.06}, {0.55, 0.33, 0.25}, {0.12, 0.19, 0.33}, {0.10, 0.15, 0.06}, {0.24, 0.22, 0.43},
    {0.13, 0.51, 0.41}, {0.68, 0.20, 0.03}, {0.07, 0.11, 0.39}, {0.55, 0.09, 0.12}, {0.11, 0.04, 0.14},
    {0.34, 0.50, 0.05}, {0.75, 0.37, 0.02}, {0.03, 0.05, 0.28}, {0.06, 0.30, 0.07}, {0.44, 0.03, 0.04},
    {0.80, 0.58, 0.01}, {0.52, 0.08, 0.30}, {0.00, 0.24, 0.38}, {0.88, 0.88, 0.87}, {0.58, 0.59, 0.59},
    {0.36, 0.36, 0.36}, {0.19, 0.19, 0.19}, {0.09, 0.09, 0.09}, {0.03, 0.03, 0.03}};

inline double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

inline void set_grey(double out[3], double v) { out[0] = out[1] = out[2] = v; }

}  // namespace

double scene_scale_for(const Params& p) {
  const double range = static_cast<double>(p.white_level - p.black_level);
  double scale;
  if (p.scene == SceneKind::flat) {
    scale = p.flat_level;
  } else if (p.highlight > 0.0) {
    scale = p.highlight;
  } else {
    scale = 4.0 * range;  // the two brightest steps clip in every channel of both exposures
  }
  if (p.no_clip) {
    // Keep the brightest sample (any channel, bright rows) at 0.8 of the range, leaving room
    // for noise; hot pixels may still reach the clip level.
    const double max_rel = std::max({1.0, p.red_gain, p.blue_gain});
    const double gain = p.interlaced ? p.iso_ratio : 1.0;
    const double limit = 0.8 * range / (gain * max_rel);
    scale = std::min(scale, limit);
  }
  return scale;
}

SceneRenderer::SceneRenderer(const Params& p, int width, int height, int row_origin)
    : p_(p), w_(width), h_(height), scale_(scene_scale_for(p)), row_origin_(row_origin) {
  two_row_factor_ = det_exp2(-p.two_row_ev);
  lower_band_factor_ = det_exp2(p.brighten_ev);
  // Highest local frequency of the chirp, cycles per pixel: 0.5 (pixel Nyquist) at full detail.
  zone_fmax_ = 0.5 * p.detail;
  // Finest texture cell, pixels: 6 at full detail, coarser as detail drops.
  tex_cell_ = 6.0 / std::max(p.detail, 0.05);
}

double SceneRenderer::texture(double u, double v, int octaves, double base_cell, std::uint64_t salt) const {
  double sum = 0.0, norm = 0.0, amp = 1.0, cell = base_cell;
  for (int o = 0; o < octaves; ++o) {
    const double fu = u / cell, fv = v / cell;
    const double iu = std::floor(fu), iv = std::floor(fv);
    const double tu = smooth(fu - iu), tv = smooth(fv - iv);
    const auto i = static_cast<std::int64_t>(iu), j = static_cast<std::int64_t>(iv);
    const std::uint64_t s = salt * 16 + static_cast<std::uint64_t>(o);
    const double a = lattice_hash(p_.seed, i, j, s), b = lattice_hash(p_.seed, i + 1, j, s);
    const double c = lattice_hash(p_.seed, i, j + 1, s), d = lattice_hash(p_.seed, i + 1, j + 1, s);
    const double top = a + (b - a) * tu, bottom = c + (d - c) * tu;
    sum = sum + amp * (top + (bottom - top) * tv);
    norm = norm + amp;
    amp = amp * 0.6;
    cell = cell * 0.5;
  }
  return sum / norm;
}

void SceneRenderer::chart(double u, double v, double out[3]) const {
  const double W = w_, H = h_;
  const double t = v / H;
  if (t < 0.14) {  // step wedge
    int k = static_cast<int>(u / W * 16.0);
    k = std::clamp(k, 0, 15);
    set_grey(out, std::ldexp(1.0, -k));
    return;
  }
  if (t < 0.21) {  // neutral ramp, 2^0 .. 2^-15
    set_grey(out, det_exp2(-15.0 * u / W));
    return;
  }
  if (t < 0.28) {  // hue sweep
    const double hue = u / W;
    const double two_pi = 2.0 * kPi;
    const double level = 0.125;
    out[0] = level * (0.08 + 0.92 * (0.5 + 0.5 * det_cos(two_pi * hue)));
    out[1] = level * (0.08 + 0.92 * (0.5 + 0.5 * det_cos(two_pi * (hue - 1.0 / 3.0))));
    out[2] = level * (0.08 + 0.92 * (0.5 + 0.5 * det_cos(two_pi * (hue - 2.0 / 3.0))));
    return;
  }
  if (t < 0.72) {
    const double y0 = 0.28 * H, y1 = 0.72 * H;
    const double ph = y1 - y0;
    if (u < 0.34 * W) {  // radial chirp around the panel centre
      const double pw = 0.34 * W;
      const double cx = 0.5 * pw, cy = y0 + 0.5 * ph;
      const double dx = u - cx, dy = v - cy;
      const double r = std::sqrt(dx * dx + dy * dy);
      const double R = 0.5 * std::min(pw, ph);
      // Local frequency f_max * r / R up to R, then f_max: phase pi f r^2 / R, continued linearly.
      const double f = zone_fmax_;
      const double phase = r <= R ? kPi * f * r * r / R : kPi * f * R + 2.0 * kPi * f * (r - R);
      set_grey(out, 0.015625 * (1.0 + 0.8 * p_.detail * det_cos(phase)));
      return;
    }
    if (u < 0.67 * W) {  // edges
      const double px0 = 0.34 * W, pw = 0.33 * W;
      const double cx = px0 + 0.5 * pw, cy = y0 + 0.5 * ph;
      const double dx = u - cx, dy = v - cy;
      const double m = std::min(pw, ph);
      // Square turned by 30 degrees.
      const double c30 = std::sqrt(3.0) * 0.5, s30 = 0.5;
      const double rx = c30 * dx + s30 * dy, ry = -s30 * dx + c30 * dy;
      // Contrasts in EV around 2^-6, scaled by the detail setting.
      const double d = p_.detail;
      if (std::fabs(rx) < 0.22 * m && std::fabs(ry) < 0.22 * m) {
        set_grey(out, det_exp2(-6.0 + 4.0 * d));
        return;
      }
      // Thin bright lines, 1 and 2 pixels wide, near the left of the panel.
      const double lx = u - (px0 + 0.1 * pw);
      if ((lx >= 0.0 && lx < 1.0) || (lx >= 4.0 && lx < 6.0)) {
        set_grey(out, det_exp2(-6.0 + 3.0 * d));
        return;
      }
      // Background split by a 45-degree edge.
      set_grey(out, dx + dy > 0.0 ? 0.015625 : det_exp2(-6.0 - 4.0 * d));
      return;
    }
    // Colour patches with dark gaps.
    const double px0 = 0.67 * W, pw = W - px0;
    const double fu = (u - px0) / pw * 6.0, fv = (v - y0) / ph * 4.0;
    const int col = std::clamp(static_cast<int>(fu), 0, 5), row = std::clamp(static_cast<int>(fv), 0, 3);
    const double gu = fu - col, gv = fv - row;
    if (gu < 0.12 || gu > 0.88 || gv < 0.12 || gv > 0.88) {
      set_grey(out, det_exp2(-4.3 - 5.7 * p_.detail));  // gaps darker with more detail
      return;
    }
    const double* c = kPatches[row * 6 + col];
    for (int i = 0; i < 3; ++i) out[i] = 0.25 * c[i];
    return;
  }
  if (u < 0.67 * W) {  // texture over 9 EV with a slow colour tint
    const double n = texture(u, v, 5, tex_cell_ * 8.0, 1);
    // About 2^-13 .. 2^-4 at full detail; less contrast with less detail.
    const double lum = det_exp2(-8.5 + 18.0 * (0.4 + 0.6 * p_.detail) * (n - 0.5));
    const double tr = 0.7 + 0.6 * texture(u, v, 2, 64.0, 2);
    const double tb = 0.7 + 0.6 * texture(u, v, 2, 64.0, 3);
    out[0] = lum * tr;
    out[1] = lum;
    out[2] = lum * tb;
    return;
  }
  // Deep shadows: 2^-16 .. 2^-8 from left to right, a little darker at the bottom.
  const double sx = (u - 0.67 * W) / (0.33 * W);
  const double sy = (t - 0.72) / 0.28;
  set_grey(out, det_exp2(-16.0 + 8.0 * sx) * (1.0 - 0.4 * sy));
}

void SceneRenderer::rgb(int x, int y, double out[3]) const {
  if (p_.scene == SceneKind::flat) {
    set_grey(out, 1.0);  // a flat field: every site at the same level, whatever its colour
    return;
  }
  chart(x + 0.5, y + 0.5, out);
  if (p_.brighten_ev != 0.0 && (y + 0.5) / h_ >= 0.72) {
    for (int i = 0; i < 3; ++i) out[i] *= lower_band_factor_;
  }
  if (p_.scene == SceneKind::two_row && (((y + row_origin_) >> 1) & 1)) {
    for (int i = 0; i < 3; ++i) out[i] *= two_row_factor_;
  }
  out[0] *= p_.red_gain;
  out[2] *= p_.blue_gain;
}

}  // namespace lumaweld::synth::detail
