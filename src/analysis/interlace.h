// Which row phases are bright, the Bayer row phase, and the noise of each row phase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "raw/raw_descriptor.h"
#include "raw/report.h"

namespace lumaweld {

// Returns bayer_row_shift: 0 when row 0 is a red/green row, else 1 after moving the
// descriptor's view down by one row (undone by restore_bayer_view).
int align_bayer_rows(RawDescriptor& raw);
// Its measurement alone: 0 or 1 (a given row phase then goes through shift_bayer_view).
int measure_bayer_row_shift(ConstView16 frame);

// The sums it compares, over odd rows r and even columns x up to W - 5: of the smaller
// difference of sample (x + 2, r + 1) to (x + 3, r) and (x + 3, r + 2) (red and blue
// against their diagonal neighbours when the frame is RGGB), and of (x + 3, r + 1) to
// (x + 2, r) and (x + 2, r + 2) (greens against greens). RGGB when the first is larger.
struct BayerRowSums {
  std::int64_t red_blue = 0;
  std::int64_t green = 0;
};
BayerRowSums measure_bayer_row_sums(ConstView16 frame);

// The view one row further down (its first row, height, sample bytes, active area, crop):
// the frame as read one row late, the allocation as it is, its first row kept as it was.
void shift_bayer_view(RawDescriptor& raw);

// The exact inverse of the view shift of align_bayer_rows; nothing when bayer_row_shift is 0.
void restore_bayer_view(RawDescriptor& raw, int bayer_row_shift);

// Whether the (16-bit) white level is still a 14-bit value, as the row detection needs.
bool white_level_in_range(const RawDescriptor& raw);

// "RGGB" for bayer_row_shift 0, "GBRG" for 1, as the ISO pattern report names them.
const char* bayer_phase_name(int bayer_row_shift);

// The flags of a supported pattern named as the report prints it ("ddBB", "dBBd",
// "BddB", "BBdd"); false for any other text. With bayer_row_shift, the report's whole
// value is read too ("dBBd GBRG"): the row phase it names, or none when only the
// letters are given.
bool parse_iso_pattern(const std::string& text, int row_is_bright[4],
                       std::optional<int>* bayer_row_shift = nullptr);
// "ddBB" for the flags 0 0 1 1.
std::string iso_pattern_name(const int row_is_bright[4]);

// The row detection without its report: fills row_is_bright and returns why the pattern
// is unusable ("Bright/dark detection error", "Interlacing method not supported"), or
// nullptr.
const char* find_bright_rows(const RawDescriptor& raw, int row_is_bright[4]);

// "ISO pattern     : ddBB RGGB".
void report_iso_pattern(Report& report, const int row_is_bright[4], int bayer_row_shift);

// Fills row_is_bright, prints "ISO pattern"; on an unusable pattern prints why and
// returns false.
bool detect_bright_rows(Report& report, const RawDescriptor& raw, int bayer_row_shift, int row_is_bright[4]);

struct NoiseLevels {
  double levels[4] = {0, 0, 0, 0};  // 14-bit
  double noise_floor = 0;           // 16-bit: 4 x the smallest level
  double log2_min_noise = 0;        // log2 of the smallest level in 16-bit units
  double log2_max_noise = 0;        // log2 of the largest level in 16-bit units
};

// Measures and reports the noise of the left black border per row phase (14-bit samples).
NoiseLevels measure_noise_levels(Report& report, const RawDescriptor& raw);

}  // namespace lumaweld
