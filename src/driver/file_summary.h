// What one file's run measured and decided, in a plain record that outlives its
// FileData: the values the report prints (each set by the stage group that prints it,
// absent when the file ended before), for the machine-readable results.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "analysis/exposure_match.h"
#include "reconstruct/bad_pixels.h"
#include "reconstruct/edge_directed.h"

namespace lumaweld {

struct FileSummary {
  std::string input_name;
  std::string output_name;  // the "Output file" line's name, "" before the output was named

  struct Sizes {
    int full_width = 0, full_height = 0;
    int active_width = 0, active_height = 0;
  };
  std::optional<Sizes> sizes;
  std::optional<int> white_level;  // 14-bit
  // Whether the masked borders were usable ("Black borders" line), and their widths.
  std::optional<bool> borders_usable;
  int left_border = 0, top_border = 0;
  std::optional<int> black_level;  // 14-bit, measured on the borders
  std::optional<std::array<int, 4>> row_is_bright;
  int bayer_row_shift = 0;
  std::optional<std::array<double, 4>> noise_levels;  // 14-bit
  std::optional<ExposureMatch> match;
  std::optional<BadPixelCounts> bad_pixels;
  std::optional<EdgeStatistics> edges;              // the edge-directed search's counts
  std::optional<double> iso_overlap;                // EV
  std::optional<double> output_noise, ideal_noise;  // 16-bit
  std::optional<int> black_adjust;

  void note_black_level(bool usable, int left, int top, int black_level_14bit) {
    borders_usable = usable;
    left_border = left;
    top_border = top;
    if (usable) black_level = black_level_14bit;
  }
  void note_iso_pattern(const int bright[4], int row_shift) {
    row_is_bright = std::array<int, 4>{bright[0], bright[1], bright[2], bright[3]};
    bayer_row_shift = row_shift;
  }
};

}  // namespace lumaweld
