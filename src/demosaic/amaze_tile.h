// The demosaic's tiles: their geometry, the work arrays of one tile, and the tile code,
// built once for the baseline instruction set and once for AVX2. Both builds perform the
// same single-precision operations in the same order (no fused multiply-add, no
// contraction), so the planes are the same to the bit whichever one runs.
//
// Only plain types and declarations live here: the code of each build is compiled in its
// own file with its own instruction set and must not share inline functions with the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu_features.h"
#include "demosaic/amaze_guide.h"

namespace lumaweld::amaze {

constexpr int TS = 512;          // tile size
constexpr int TILE_STEP = 480;   // TS - 32
constexpr int TILE_BORDER = 16;  // loaded but never written
constexpr std::size_t WORK_BLOCK_BYTES = 30016960;
constexpr std::size_t WORK_ALIGN = 64;

constexpr std::size_t FULL = static_cast<std::size_t>(TS) * TS;
constexpr std::size_t HALF = FULL / 2;

// The per-tile work arrays, carved out of one aligned block. A tile's state lives
// entirely here, so tiles can run in separate blocks without affecting each other.
struct TileWork {
  float* rgb[3];
  float* cfa;
  float* dh;
  float* dv;
  float* grad2;  // dh * dh + dv * dv
  float* wv;
  float* wh;
  float* cdv;
  float* cdh;
  float* cdv_ha;
  float* cdh_ha;
  float* cdsq;
  float* fv;
  float* fh;
  // The choice between the adaptive and the Hamilton-Adams differences reads the
  // unbounded differences at its neighbours; its results are gathered here before they
  // replace cdv and cdh.
  float* cdv_pick;
  float* cdh_pick;
  float* hvw;
  std::uint8_t* nyq;
  // The terms of the variance weight at each R/B site, zero where the site is not flagged:
  // the horizontal and vertical second differences (halved), then the mean squared
  // horizontal and vertical first differences.
  float* nyq_terms[4];
  float* dp;
  float* dm;
  float* sqp;
  float* sqm;
  float* ep;
  float* em;
  float* pmw;
  float* rbs;
  float* cvh;
  float* cvv;
  float* d0;
  float* d1;
  unsigned char* begin;
  std::size_t bytes;  // from begin to the end of the last array
};

// The mosaic and the planes of one demosaic. Float mode: input and red, green, blue rows.
// Guide mode (frame != nullptr): the mosaic is packed from the rows of a 16-bit frame on
// the fly, and the output is the guide's 16-bit planes and luminance (see amaze_guide.h).
struct Planes {
  float** input = nullptr;
  float** red = nullptr;
  float** green = nullptr;
  float** blue = nullptr;
  int wx = 0;
  int wy = 0;
  int ww = 0;
  int wh = 0;

  // Mosaic row y is frame row source_row[y] (< 0: a row of zeros), green sites at half
  // their signal above black (integer division toward zero).
  const std::uint16_t* frame = nullptr;
  std::ptrdiff_t frame_stride = 0;
  const int* source_row = nullptr;
  int black = 0;
  // Per mosaic row: red, blue and green (green restored to its full signal above black
  // and limited to 0 ... 65535 in single precision), each truncated to 16 bits, and the
  // luminance 0.5 green + 0.25 red + 0.25 blue in double precision, truncated.
  std::uint16_t** red16 = nullptr;
  std::uint16_t** green16 = nullptr;
  std::uint16_t** blue16 = nullptr;
  std::uint16_t** luma16 = nullptr;
};

// One tile: its origin in frame coordinates, its size, and the part inside the window.
struct Tile {
  int top;
  int left;
  int rows;
  int cols;
  int rmin;
  int rmax;
  int cmin;
  int cmax;
};

// Demosaics one tile in `work` and writes its inner part to the planes. Every array a
// stage reads before writing it is cleared first, so the result depends on the tile's
// input alone, never on what an earlier tile left in the block. The stages run in bands
// of `band_rows` rows (<= 0: the whole tile at once); the planes do not depend on it.
using TileFunction = void (*)(const Tile& t, const TileWork& work, const Planes& p, int band_rows);

namespace baseline {
void process_tile(const Tile& t, const TileWork& work, const Planes& p, int band_rows);
}
#if defined(LUMAWELD_AVX2_TILES)
namespace avx2 {
void process_tile(const Tile& t, const TileWork& work, const Planes& p, int band_rows);
}
#endif

// Rows per band: a band of every work array fits the second-level cache.
constexpr int BAND_ROWS = 16;

using TileCode = KernelBuild;


// The demosaic with a chosen tile code and band height, for tests comparing the builds.
// With poison >= 0 every work block is filled with that byte before every tile, so a
// value a tile reads without having written or cleared it shows up in the planes.
void demosaic_with(TileCode code, int poison, int band_rows, float** input_rows, float** red_rows,
                   float** green_rows, float** blue_rows, int window_x, int window_y, int window_width,
                   int window_height);

// The same in either mode, the planes given whole.
void demosaic_planes_with(TileCode code, int poison, int band_rows, const Planes& planes);

// The guide mode's planes for the whole mosaic.
Planes guide_planes(const GuideMosaic& mosaic, const GuideOutput& out);

}  // namespace lumaweld::amaze
