// The lossless JPEG encoder on random frames: every block it writes must decode, under a
// strict decoder of our own (fuzz/ljpeg_decoder.h), to exactly the samples it was given,
// one block or a whole frame cut into tiles, whatever the samples and the frame's size.
//
// Input layout (missing bytes read as 0, sample bytes repeat cyclically):
//   0       bit 0: the frame in tiles (else one block); bits 1-2: how the bytes become
//           samples (16-bit pairs, a random walk of each colour, extremes, four levels);
//           bit 3: the view is narrower than its rows (stride beyond the width)
//   1, 2    width (one block: even, 2 .. 192; tiles: 1 .. 600)
//   3, 4    height (one block: 1 .. 64; tiles: 1 .. 320)
//   5 ...   sample bytes
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/image.h"
#include "base/parallel.h"
#include "dng/lossless_jpeg.h"
#include "ljpeg_decoder.h"

namespace {

std::uint8_t byte_at(const std::uint8_t* data, std::size_t size, std::size_t i) { return i < size ? data[i] : 0; }

[[noreturn]] void fault(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "lossless_jpeg_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

std::vector<std::uint16_t> make_samples(int form, int width, int height, int stride, const std::uint8_t* body,
                                        std::size_t body_size) {
  std::vector<std::uint16_t> s(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height), 0xA5A5);
  if (body_size == 0) return s;
  std::size_t k = 0;
  auto next = [&] { return body[k++ % body_size]; };
  for (int y = 0; y < height; ++y) {
    std::uint16_t* row = s.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (int x = 0; x < width; ++x) {
      switch (form) {
        case 0:
          row[x] = static_cast<std::uint16_t>(next() | next() << 8);
          break;
        case 1: {  // small steps from the last sample of the same colour: short codes
          const int before = x >= 2 ? row[x - 2] : y > 0 ? row[x - stride] : 8192;
          row[x] = static_cast<std::uint16_t>(before + static_cast<std::int8_t>(next()));
          break;
        }
        case 2: {  // the ends of the range and the differences that wrap around 2^16
          static const std::uint16_t ends[8] = {0, 65535, 32768, 32767, 1, 65534, 16384, 49152};
          row[x] = ends[next() % 8];
          break;
        }
        default:  // few distinct values: a skewed table
          row[x] = static_cast<std::uint16_t>((next() & 3) * 1000);
          break;
      }
    }
  }
  return s;
}

// Decodes a block of block_width x block_height samples: two components of
// block_width / 2 columns, interleaved as the block's even and odd columns.
lumaweld::fuzz::DecodedJpeg decode(const std::vector<std::uint8_t>& jpeg, int block_width, int block_height) {
  lumaweld::fuzz::DecodedJpeg d;
  const std::string error = lumaweld::fuzz::decode_lossless_jpeg(jpeg.data(), jpeg.size(), d);
  if (!error.empty()) fault("the encoder's stream does not decode:", error);
  if (d.precision != 16 || d.components != 2 || 2 * d.width != block_width || d.height != block_height)
    fault("the stream's frame header does not describe the block");
  return d;
}

std::uint16_t decoded_at(const lumaweld::fuzz::DecodedJpeg& d, int x, int y) {
  return d.samples[static_cast<std::size_t>(y) * static_cast<std::size_t>(2 * d.width) + static_cast<std::size_t>(x)];
}

void expect_sample(std::uint16_t got, std::uint16_t want, const char* what, int x, int y) {
  if (got != want)
    fault(what, "at " + std::to_string(x) + ", " + std::to_string(y) + ": " + std::to_string(got) + " instead of " +
                    std::to_string(want));
}

void check_tiles(lumaweld::ConstView16 frame) {
  int tw = 0, tl = 0;
  lumaweld::choose_tile_size(frame.width, frame.height, tw, tl);
  if (tw % 16 != 0 || tl % 16 != 0 || tw < 16 || tl < 16 || tw > 256 || tl > 256 ||
      (frame.width >= 16 && tw > frame.width) || 2 * tw == frame.width)
    fault("tile size", std::to_string(tw) + " x " + std::to_string(tl));
  const lumaweld::DngTiles tiles = lumaweld::encode_frame_tiles(frame);
  if (tiles.tile_width != tw || tiles.tile_length != tl || (tiles.across - 1) * tw >= frame.width ||
      tiles.across * tw < frame.width || (tiles.down - 1) * tl >= frame.height || tiles.down * tl < frame.height ||
      tiles.data.size() != static_cast<std::size_t>(tiles.across) * static_cast<std::size_t>(tiles.down))
    fault("the tiles do not cover the frame once");
  for (int i = 0; i < static_cast<int>(tiles.data.size()); ++i) {
    const int x0 = i % tiles.across * tw, y0 = i / tiles.across * tl;
    const int w = std::min(tw, frame.width - x0), h = std::min(tl, frame.height - y0);
    const lumaweld::fuzz::DecodedJpeg d = decode(tiles.data[static_cast<std::size_t>(i)], tw, tl);
    // Inside the frame the samples themselves; to the right of it, in the frame's rows,
    // the last column of the same colour. (Below the frame the padding is free.)
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < tw; ++x) {
        const int from = x < w ? x : (x - (w - 1)) % 2 == 0 || w == 1 ? w - 1 : w - 2;
        expect_sample(decoded_at(d, x, y), frame.at(x0 + from, y0 + y),
                      x < w ? "a decoded sample differs" : "the padding is not the last column of its colour", x0 + x,
                      y0 + y);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (lumaweld::set_thread_count(1), true);
  (void)ready;
  const int mode = byte_at(data, size, 0);
  const bool tiled = mode & 1;
  const int form = (mode >> 1) & 3;
  const int w_bytes = byte_at(data, size, 1) | byte_at(data, size, 2) << 8;
  const int h_bytes = byte_at(data, size, 3) | byte_at(data, size, 4) << 8;
  const int width = tiled ? 1 + w_bytes % 600 : 2 * (1 + w_bytes % 96);
  const int height = tiled ? 1 + h_bytes % 320 : 1 + h_bytes % 64;
  const int stride = (mode & 8) ? width + 1 + (w_bytes >> 12) : width;
  constexpr std::size_t HEADER = 5;
  const std::uint8_t* body = size > HEADER ? data + HEADER : nullptr;
  std::vector<std::uint16_t> samples = make_samples(form, width, height, stride, body, size > HEADER ? size - HEADER : 0);
  const lumaweld::ConstView16 view(samples.data(), width, height, stride);
  if (tiled) {
    check_tiles(view);
  } else {
    const std::vector<std::uint16_t> before = samples;
    const lumaweld::fuzz::DecodedJpeg d = decode(lumaweld::encode_lossless_jpeg(view), width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) expect_sample(decoded_at(d, x, y), view.at(x, y), "a decoded sample differs", x, y);
    if (samples != before) fault("the encoder changed its input");
  }
  return 0;
}
