// Matching the bright rows to the dark rows: histogram matching, a weighted line fit,
// and the in-place correction of the frame.
#pragma once

#include <string>
#include <vector>

#include "raw/raw_descriptor.h"
#include "raw/report.h"

namespace lumaweld {

struct ExposureMatch {
  double a = 0, b = 0;  // slope and intercept after the sanity check
  double iso_ratio = 1.0;
  double iso_difference_ev = 0;
  double black_delta = 0;  // 16-bit
  int bright_clip_level = 0;
  double raw_range = 0;
  double dr_min_noise_ev = 0;
  double dr_max_noise_ev = 0;
};

// Matched level pairs: x = bright level - B, y = matched dark level - B.
struct MatchSamples {
  std::vector<int> x, y;
  std::vector<double> weight;
};

// The dark and bright histograms of the working frame (65536 bins each).
void exposure_histograms(const RawDescriptor& raw, const int row_is_bright[4], std::vector<int>& dark,
                         std::vector<int>& bright);

// Walks the bright histogram and takes matched samples (B, Wl: 16-bit levels).
MatchSamples matching_samples(const std::vector<int>& dark, const std::vector<int>& bright, int B, int Wl);

struct LineFit {
  double a = 0, b = 0;
  double mx = 0, my = 0;
};

// Weighted least squares of y against x (NaN throughout when there is no sample).
LineFit fit_line(const MatchSamples& s);

// The text of the "--iso-curve" plot script.
std::string iso_curve_script(const MatchSamples& s, const std::vector<int>& dark,
                             const std::vector<int>& bright, double a, double b);

// Matches the exposures, corrects the frame in place (rows 0 .. H-2), reports its lines
// and, with plot_iso_curve, hands over the plot script "iso-curve.m".
ExposureMatch match_exposures(Report& report, RawDescriptor& raw, const int row_is_bright[4],
                              double log2_min_noise, double log2_max_noise, bool plot_iso_curve);

}  // namespace lumaweld
