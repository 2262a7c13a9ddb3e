// Lossless JPEG (process 14, predictor 1, Huffman-coded differences) for 16-bit CFA
// samples, and the frame cut into DNG tiles encoded that way, the compression every raw
// reader decodes.
#pragma once

#include <cstdint>
#include <vector>

#include "base/image.h"

namespace lumaweld {

// Encodes a block of samples of even width as one JPEG image with two interleaved
// components of width / 2 columns: component 0 takes the even columns, component 1 the
// odd ones, so that each predicts a sample from the last one of its own colour. The
// Huffman table is the optimal one for this block's differences.
std::vector<std::uint8_t> encode_lossless_jpeg(ConstView16 block);

// The frame as DNG tiles, row by row, left to right. Tiles on the right and bottom edges
// are full-sized; their part beyond the frame repeats the last column and row of the same
// colour, which costs almost nothing to encode.
struct DngTiles {
  int tile_width = 0;
  int tile_length = 0;
  int across = 0;
  int down = 0;
  std::vector<std::vector<std::uint8_t>> data;
};

// The tile size for a frame: 256 x 256, or smaller multiples of 16 for frames smaller than
// that. A tile is never wider than the frame (rounded down to 16), since some readers end
// a tile's row at the frame's width, nor exactly half as wide (512: 240).
void choose_tile_size(int width, int height, int& tile_width, int& tile_length);

// Encodes every tile of the frame, spread over the thread pool. The frame is only read.
DngTiles encode_frame_tiles(ConstView16 frame);

}  // namespace lumaweld
