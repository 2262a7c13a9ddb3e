// The raw frame record every stage reads and the DNG writer serialises.
#pragma once

#include <cstdint>

#include "base/image.h"

namespace lumaweld {

constexpr int RAW_BITS = 14;
constexpr int DEFAULT_BLACK_LEVEL = 2048;
constexpr int DEFAULT_WHITE_LEVEL = 15000;

struct SRational {
  std::int32_t num = 0;
  std::int32_t den = 0;
};

struct CropWindow {
  int x = 0, y = 0, width = 0, height = 0;
};

struct ActiveArea {
  int y1 = 0, x1 = 0, y2 = 0, x2 = 0;  // top, left, bottom, right; bottom and right exclusive
};

constexpr std::uint32_t CFA_RGGB = 0x02010100;
constexpr std::uint32_t CFA_GRBG = 0x01020001;
constexpr std::uint32_t CFA_GBRG = 0x01000201;
constexpr std::uint32_t CFA_BGGR = 0x00010102;

// The colour of sample (x, y) in the working frame, a red-first mosaic: red at even row
// and even column, blue at odd/odd, green elsewhere.
enum CfaColour { CFA_RED = 0, CFA_GREEN = 1, CFA_BLUE = 2 };
constexpr int cfa_colour(int x, int y) { return ((x ^ y) & 1) ? CFA_GREEN : ((y & 1) ? CFA_BLUE : CFA_RED); }

// The frame's geometry describes its current view: `height` rows of `width` samples from
// row `view_row` of the allocation on (1 while the row alignment hides the first row).
struct RawDescriptor {
  std::uint16_t* buffer = nullptr;  // the frame's allocation, from its first row
  int view_row = 0;
  int height = 0;
  int width = 0;
  int pitch = 0;
  int frame_size = 0;
  int bits_per_pixel = 16;
  int black_level = DEFAULT_BLACK_LEVEL;
  int white_level = DEFAULT_WHITE_LEVEL;
  CropWindow crop;
  ActiveArea active_area;
  SRational exposure_bias{0, 0};
  std::uint32_t cfa_pattern = CFA_RGGB;
  SRational color_matrix[9];
};

// The current view of the frame: writable through a writable descriptor, read-only
// through a const one.
inline View16 frame_view(RawDescriptor& raw) {
  return View16(raw.buffer + static_cast<std::ptrdiff_t>(raw.view_row) * raw.width, raw.width, raw.height,
                raw.width);
}
inline ConstView16 frame_view(const RawDescriptor& raw) {
  return ConstView16(raw.buffer + static_cast<std::ptrdiff_t>(raw.view_row) * raw.width, raw.width,
                     raw.height, raw.width);
}

}  // namespace lumaweld
