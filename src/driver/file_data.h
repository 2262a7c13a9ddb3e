// One file's data: everything its pipeline hands from stage to stage. Owned by the driver,
// rebuilt for every file: nothing about a file outlives it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/exposure_match.h"
#include "base/image.h"
#include "driver/file_summary.h"
#include "raw/ev_tables.h"
#include "raw/raw_descriptor.h"
#include "raw/white_balance.h"

namespace lumaweld {

struct FileData {
  std::string input_name;
  std::string output_name;

  // The frame allocation: full_width x (full_height + 1) samples, the spare row last.
  Image16 frame;
  // The descriptor every stage reads: its buffer points into `frame` (one row further
  // while the view is shifted).
  RawDescriptor raw;

  // Sizes from the identify run.
  int full_width = 0, full_height = 0;
  int active_width = 0, active_height = 0;
  int left_border = 0, top_border = 0;
  bool borders_usable = false;

  // From the identify runs: the bit depth of the samples dcraw delivers, and the shot's
  // white balance, which the output carries.
  int raw_bits = RAW_BITS;
  AsShotNeutral as_shot_neutral = DEFAULT_AS_SHOT_NEUTRAL;

  // Interlace analysis.
  int bayer_row_shift = 0;
  int row_is_bright[4] = {0, 0, 0, 0};
  double noise_levels[4] = {0, 0, 0, 0};  // 14-bit
  double noise_floor = 0;                 // 16-bit: 4 x the smallest noise level
  double log2_min_noise = 0;              // log2 of the smallest noise level, 16-bit
  double log2_max_noise = 0;              // log2 of the largest noise level, 16-bit

  EvTables ev;

  // Exposure matching: ratio, black delta, bright clip level, dynamic-range figures.
  ExposureMatch match;

  // Reconstruction.
  int hot_pixels = 0, cold_pixels = 0;

  // Blending.
  double overlap = 0;
  std::vector<double> mix_curve = std::vector<double>(65536);
  std::vector<double> fullres_curve = std::vector<double>(65536);

  // The five working images, W x H of the working frame, zero-filled by the driver.
  Image16 dark, bright, fullres, halfres, alias_map;
  // Chroma-smoothed copies; each view names either fullres / halfres or its copy.
  Image16 fullres_smooth_copy, halfres_smooth_copy;
  ConstView16 fullres_smooth, halfres_smooth;
  Image16 overexposure_map;

  // Output conversion.
  double ideal_noise = 0;
  double output_noise = 0;
  int black_adjust = 0;

  // The values the report printed, for the run's results (moved out at the file's end).
  FileSummary summary;

  // Frees the five working images, the overexposure map and the smoothed copies.
  void release_working_images();
};

}  // namespace lumaweld
