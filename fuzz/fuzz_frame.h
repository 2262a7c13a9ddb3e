// Turning a fuzz input into one frame for the per-file pipeline: geometry, borders, the
// option switches and the samples all come from the bytes.
//
// Layout (missing bytes read as 0, sample bytes repeat cyclically):
//   0       width - 1 (mod MAX_FUZZ_SIDE)
//   1       height - 1 (mod MAX_FUZZ_SIDE)
//   2       left border: value mod (width + 4), minus 2 (so -2 .. width + 1)
//   3       top border, the same way with the height
//   4, 5    option bits, little-endian: 0 mean23, 1-2 chroma smoothing (2, none, 3, 5),
//           3-4 bad pixels (1, 0, 2, 1), 5 black bad pixels, 6 no fullres, 7 no alias map,
//           8 no stripe fix; with bit 15 set, 9-12 the debug dumps (black, blend, alias,
//           demosaic)
//   6       sample mode: even = plain 16-bit samples (little-endian byte pairs),
//           odd = interlaced rows (bit 1..4: which row phases are bright; bits 5..7 pick
//           the bright gain), one byte a sample; the first four sample bytes also pick
//           the black level (0 .. 4000) and the clip level (just above black .. 16383)
//   7 ...   sample bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/file_data.h"
#include "driver/options.h"

namespace lumaweld::fuzz {

constexpr int MAX_FUZZ_SIDE = 72;
constexpr std::size_t FUZZ_HEADER_SIZE = 7;

struct FuzzFrame {
  int width = 0, height = 0;
  int left_border = 0, top_border = 0;
  Options options;
  std::vector<std::uint16_t> samples;  // width x height, row-major
};

// The option switches a fuzz run can set: everything that does not start an outside
// program (the plots start octave, the edge debug files dcraw, compression the converter).
Options decode_options(unsigned bits);

FuzzFrame decode_fuzz_frame(const std::uint8_t* data, std::size_t size);

// Fills ctx the way the identify and extract runs do: sizes, borders, the frame
// allocation with its spare row.
void load_fuzz_frame(const FuzzFrame& f, FileData& ctx);

// The inverse for seeds: a header for the given geometry and options, then the samples
// as plain 16-bit pairs.
std::vector<std::uint8_t> encode_fuzz_frame(int width, int height, int left_border, int top_border,
                                            unsigned option_bits, const std::vector<std::uint16_t>& samples);

// Removes the files in `dir` and the folder itself, after leaving it.
void remove_folder(const char* dir);

// Makes `tmpl` (ending in XXXXXX) a fresh folder and the working directory, removed with
// what the last run left in it when the fuzzer ends; standard output goes to /dev/null and
// the loops run on one thread (fast runs whose results do not depend on it).
void enter_scratch_folder(char* tmpl);

}  // namespace lumaweld::fuzz
