// Finding hot and cold pixels in the interlaced frame and replacing them by an order
// statistic of their neighbours of the same colour and the same exposure.
#pragma once

#include <cstdint>
#include <vector>

#include "base/image.h"
#include "raw/report.h"

namespace lumaweld {

constexpr int BAD_PIX_MARGIN = 6;           // rows and columns 6 .. size - 7 are examined
constexpr int BAD_PIX_RADIUS = 4;           // neighbours at offsets -4 .. +4
constexpr int BAD_PIX_MIN_NEIGHBOURS = 5;   // fewer: the pixel is not examined
constexpr int BAD_PIX_NOISE_MULTIPLE = 8;   // cold limit and noise limit, in noise floors
constexpr int BAD_PIX_HOT_EV = 32768;       // mode 1: above the second brightest neighbour
constexpr int BAD_PIX_HOT_EV_MAX2 = 8192;   // mode 2: above the second brightest neighbour
constexpr int BAD_PIX_HOT_EV_MAX3 = 16384;  // mode 2: above the third brightest neighbour

struct BadPixelCounts {
  int hot = 0;
  int cold = 0;
};

// Repairs `frame` in place (16-bit samples, black level included, exposures matched).
// bad_pix_mode 0 does nothing and prints nothing; 1 is the normal test, 2 the aggressive one.
// Prints "Looking for hot/cold pixels..." and each count that is not zero. With
// black_bad_pix every repaired pixel becomes the black level instead.
BadPixelCounts fix_bad_pixels(Report& report, View16 frame, int black_level, const int row_is_bright[4],
                              const std::vector<std::int32_t>& ev_from_raw, double noise_floor,
                              int bad_pix_mode, int black_bad_pix);

}  // namespace lumaweld
