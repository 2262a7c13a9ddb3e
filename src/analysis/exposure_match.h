// Matching the bright rows to the dark rows: histogram matching, a weighted line fit,
// and the in-place correction of the frame.
#pragma once

#include <optional>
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
  double mxx = 0, mxy = 0;  // weighted means of x * x and x * y
};

// Weighted least squares of y against x (NaN throughout when there is no sample).
LineFit fit_line(const MatchSamples& s);

// Values that replace the fit's: the slope a (1 / ISO ratio) and the black delta b
// (16-bit units). What is not given is fitted as before, with the given value held.
struct GivenLine {
  std::optional<double> slope;
  std::optional<double> black_delta;
};

// The slope and intercept the correction uses, and whether the sanity check rejects them
// (then nothing is corrected: a is the given slope or the one through the means, b is 0).
struct ExposureLine {
  double a = 0, b = 0;
  bool rejected = false;
};

// The fit's line with the given values in place of the fitted ones. A given slope keeps
// the intercept that fits best with it (my - a mx), a given intercept the slope that fits
// best with it; a value equal to the fitted one leaves the fit's line exactly as it is.
ExposureLine exposure_line(const LineFit& fit, const GivenLine& given = {});

// Whether a line gives a usable match: accepted by the sanity check, and a plausible ISO
// ratio (1 / a at least 1.2 and finite).
bool exposure_line_usable(const ExposureLine& line);

// The line match_exposures would use on this frame with these given values, leaving the
// frame as it is and reporting nothing.
ExposureLine measure_exposure_line(const RawDescriptor& raw, const int row_is_bright[4],
                                   const GivenLine& given = {});

// The text of the "--iso-curve" plot script.
std::string iso_curve_script(const MatchSamples& s, const std::vector<int>& dark,
                             const std::vector<int>& bright, double a, double b);

// Matches the exposures, corrects the frame in place (rows 0 .. H-2), reports its lines
// and, with plot_iso_curve, hands over the plot script "iso-curve.m". Given values replace
// the fit's (exposure_line).
ExposureMatch match_exposures(Report& report, RawDescriptor& raw, const int row_is_bright[4],
                              double log2_min_noise, double log2_max_noise, bool plot_iso_curve,
                              const GivenLine& given = {});

}  // namespace lumaweld
