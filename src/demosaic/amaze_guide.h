// The 16-bit mosaic and planes of the demosaic's guide mode; plain types only, shared
// with the tile code of every instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumaweld {

// A mosaic packed from the rows of a 16-bit frame as it is read: mosaic row y is frame
// row source_row[y] (< 0: a row of zeros), its green sites at half their signal above
// black (integer division toward zero). width x height samples, rows stride apart.
struct GuideMosaic {
  const std::uint16_t* frame;
  int width;
  int height;
  std::ptrdiff_t stride;
  const int* source_row;
  int black;
};

// Row pointers of the guide planes, one per mosaic row: red and blue, green restored to
// its full signal above black and limited to 0 ... 65535 in single precision, each
// truncated to 16 bits (0 for a NaN), and the luminance 0.5 green + 0.25 red + 0.25 blue
// (double precision, truncated and limited the same way).
struct GuideOutput {
  std::uint16_t** red;
  std::uint16_t** green;
  std::uint16_t** blue;
  std::uint16_t** luma;
};

}  // namespace lumaweld
