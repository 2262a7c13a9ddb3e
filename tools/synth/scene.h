// The test chart: relative linear light, 1.0 at the brightest wedge step.
#pragma once

#include "synth.h"

namespace lumaweld::synth::detail {

// Renders the scene for a canvas of width x height samples (the image area).
class SceneRenderer {
 public:
  // row_origin: mosaic row of canvas row 0 (the two-row scene changes with mosaic row pairs).
  SceneRenderer(const Params& p, int width, int height, int row_origin = 0);
  // Relative camera-space RGB (channel gains applied, not yet scaled) at canvas column x,
  // canvas row y (pixel centres at x + 0.5, y + 0.5).
  void rgb(int x, int y, double out[3]) const;
  // Dark-exposure level (14-bit units above black) of relative value 1.
  double scale() const { return scale_; }

 private:
  void chart(double u, double v, double out[3]) const;
  double texture(double u, double v, int octaves, double base_cell, std::uint64_t salt) const;

  const Params& p_;
  int w_, h_;
  double scale_;
  double two_row_factor_;
  double lower_band_factor_;  // brighten_ev as a factor
  double zone_fmax_;
  double tex_cell_;
  int row_origin_;
};

// Scale of the scene for these parameters (see SceneRenderer::scale).
double scene_scale_for(const Params& p);

}  // namespace lumaweld::synth::detail
