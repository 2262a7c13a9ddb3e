// Values a run uses in place of each file's own measurement (additions): the user's ISO
// pattern, ISO difference and black delta, and one measurement for all files of the run
// (--same-settings), made on a sample of them and combined by the median, so that the
// frames of one video are all converted alike instead of flickering with the scene.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/exposure_match.h"
#include "driver/options.h"

namespace lumaweld {

// What replaces the measurement in every file: bayer_row_shift for the row alignment,
// row_is_bright for the row detection, the slope a (1 / ISO ratio) and the black delta b
// (16-bit) for exposure matching. The pattern names the phases of the aligned rows, so a
// frame whose own alignment differs (a flat or almost black frame cannot tell) would read
// it one row off: the shared measurement always gives the phase with the pattern.
struct GivenValues {
  std::optional<int> bayer_row_shift;
  std::optional<std::array<int, 4>> row_is_bright;
  GivenLine line;
};

// The user's values: a pattern (and its row phase, if given) as it is, an ISO difference e
// as the slope 1 / 2^e, a black delta in 14-bit units as four times it.
GivenValues given_by_user(const Options& options);

// What one file's own measurement found, with the given values held.
struct FrameMeasurement {
  bool pattern_found = false;  // the row detection found a usable pattern (or it was given)
  int bayer_row_shift = 0;     // the row alignment's (or the given one)
  std::array<int, 4> row_is_bright{};
  bool line_found = false;  // exposure matching's line is usable (exposure_line_usable)
  double slope = 0, black_delta = 0;
};

// Indices of the files to measure: at most `wanted` of `count`, spread evenly over the run
// (the middle of each of `wanted` equal stretches).
std::vector<std::size_t> files_to_measure(std::size_t count, std::size_t wanted);

// The combined measurement. A value is absent when no file gave one.
struct SharedSettings {
  std::optional<int> bayer_row_shift;  // with row_is_bright: the phase it was found in
  std::optional<std::array<int, 4>> row_is_bright;
  std::optional<double> slope, black_delta;
  int pattern_files = 0;  // the files that found the pattern chosen, in its phase
  int line_files = 0;     // the files whose line went into the medians
};

// The pattern most files found, in the row phase they found it in (of equally frequent
// ones, the one found first); the medians of the slopes and of the black deltas of the
// files that found a line with it.
SharedSettings combine_measurements(const std::vector<FrameMeasurement>& measured);

// The memory budget of measuring files side by side: whether a frame of `pixels` samples
// may be decoded and measured beside frames of `admitted_pixels` samples in all, with
// `available` bytes free when the pass began (-1: unknown, never). Each measurement holds
// the frame, dcraw's copy while it decodes and the measuring stages' images
// (MEASUREMENT_BYTES_PER_PIXEL); MEASUREMENT_MARGIN stays free. One file alone is always
// measured.
constexpr std::int64_t MEASUREMENT_BYTES_PER_PIXEL = 16;
constexpr std::int64_t MEASUREMENT_MARGIN = std::int64_t{256} << 20;
bool measurement_fits(std::int64_t available, std::int64_t admitted_pixels, std::int64_t pixels);

// The user's values, then the combined ones for what the user did not give.
GivenValues shared_values(const GivenValues& user, const SharedSettings& shared);

// The line printed before the first file: each value, whether it was given or on how many
// files it was measured, and how many of the run's files were measured. The ISO difference
// and black delta in full (the black delta given back with --black-delta is the same number).
std::string same_settings_line(const GivenValues& user, const SharedSettings& shared, std::size_t measured,
                               std::size_t files);

}  // namespace lumaweld
