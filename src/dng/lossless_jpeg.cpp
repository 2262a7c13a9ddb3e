#include "dng/lossless_jpeg.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

#include "base/parallel.h"

namespace lumaweld {

namespace {

constexpr int PRECISION = 16;
constexpr int CATEGORIES = 17;  // difference magnitude classes 0 .. 16
constexpr int MAX_CODE_LENGTH = 16;

// The difference of a sample and its prediction, modulo 2^16, as the signed value the
// decoder adds back (-32768 .. 32767).
inline int wrapped_difference(int sample, int prediction) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(sample - prediction));
}

// The magnitude class: the bit length of |d|; -32768 is class 16, sent without extra bits.
inline int category(int d) {
  if (d == -32768) return 16;
  return static_cast<int>(std::bit_width(static_cast<unsigned>(d < 0 ? -d : d)));
}

// Calls emit(d) for every difference of the block, in scan order: each sample predicted
// from the one two columns to its left (the same component); a row's first sample of each
// component from the one above it, and the very first ones from half the range.
template <class Emit>
void for_each_difference(ConstView16 block, Emit&& emit) {
  for (int y = 0; y < block.height; ++y) {
    const std::uint16_t* row = block.row(y);
    const std::uint16_t* above = y > 0 ? block.row(y - 1) : nullptr;
    for (int x = 0; x < 2 && x < block.width; ++x) emit(wrapped_difference(row[x], above ? above[x] : 32768));
    for (int x = 2; x < block.width; ++x) emit(wrapped_difference(row[x], row[x - 2]));
  }
}

struct HuffmanTable {
  std::array<std::uint8_t, MAX_CODE_LENGTH + 1> counts{};  // codes of each length, [0] unused
  std::vector<std::uint8_t> symbols;                       // in code order
  std::array<std::uint16_t, CATEGORIES> code{};
  std::array<std::uint8_t, CATEGORIES> length{};
};

// The optimal code lengths for the frequencies, limited to 16 bits and never using the
// code of all ones: the construction of the JPEG standard's annex K (a reserved symbol of
// frequency 1 takes the all-ones code and is dropped at the end).
HuffmanTable optimal_table(const std::array<long, CATEGORIES>& frequencies) {
  constexpr int N = CATEGORIES + 1;  // the last one is the reserved symbol
  std::array<long, N> freq{};
  for (int i = 0; i < CATEGORIES; ++i) freq[i] = frequencies[i];
  freq[CATEGORIES] = 1;
  std::array<int, N> size{};
  std::array<int, N> others;
  others.fill(-1);
  for (;;) {
    // The two least frequent trees; ties go to the higher symbol, so the reserved one
    // ends up deepest.
    int c1 = -1, c2 = -1;
    for (int i = 0; i < N; ++i)
      if (freq[i] > 0 && (c1 < 0 || freq[i] <= freq[c1])) c1 = i;
    for (int i = 0; i < N; ++i)
      if (freq[i] > 0 && i != c1 && (c2 < 0 || freq[i] <= freq[c2])) c2 = i;
    if (c2 < 0) break;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    for (++size[c1]; others[c1] >= 0; ++size[c1]) c1 = others[c1];
    others[c1] = c2;
    for (++size[c2]; others[c2] >= 0; ++size[c2]) c2 = others[c2];
  }
  std::array<int, 2 * N + 1> bits{};
  for (int i = 0; i < N; ++i)
    if (size[i] > 0) ++bits[static_cast<std::size_t>(size[i])];
  // Lengths above 16: move pairs of the longest codes up, borrowing a shorter code.
  for (int i = 2 * N; i > MAX_CODE_LENGTH; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int longest = MAX_CODE_LENGTH;
  while (bits[longest] == 0) --longest;
  --bits[longest];  // the reserved symbol's code

  HuffmanTable t;
  for (int len = 1; len <= MAX_CODE_LENGTH; ++len) t.counts[len] = static_cast<std::uint8_t>(bits[len]);
  // Symbols by increasing code size (the sizes before limiting keep their order); the
  // limited counts then assign lengths in that order.
  std::vector<int> order;
  for (int len = 1; len <= 2 * N; ++len)
    for (int i = 0; i < CATEGORIES; ++i)
      if (size[i] == len) order.push_back(i);
  std::uint16_t next = 0;
  std::size_t k = 0;
  for (int len = 1; len <= MAX_CODE_LENGTH; ++len) {
    for (int n = 0; n < bits[len]; ++n, ++k) {
      const int s = order[k];
      t.symbols.push_back(static_cast<std::uint8_t>(s));
      t.code[s] = next++;
      t.length[s] = static_cast<std::uint8_t>(len);
    }
    next = static_cast<std::uint16_t>(next << 1);
  }
  return t;
}

// Entropy-coded bits, most significant first, with a zero byte stuffed after every 0xFF,
// into a buffer the caller sized for the worst case (see entropy_bound).
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : begin_(out), out_(out) {}

  // len <= 31
  void put(std::uint32_t value, int len) {
    acc_ = acc_ << len | value;
    n_ += len;
    if (n_ >= 32) {
      n_ -= 32;
      const auto word = static_cast<std::uint32_t>(acc_ >> n_);
      // No 0xFF byte in the word (no zero byte in its complement): four bytes at once.
      if (((~word - 0x01010101u) & word & 0x80808080u) == 0) {
        out_[0] = static_cast<std::uint8_t>(word >> 24);
        out_[1] = static_cast<std::uint8_t>(word >> 16);
        out_[2] = static_cast<std::uint8_t>(word >> 8);
        out_[3] = static_cast<std::uint8_t>(word);
        out_ += 4;
      } else {
        for (int s = 24; s >= 0; s -= 8) byte(static_cast<std::uint8_t>(word >> s));
      }
    }
  }

  // Pads the last byte with one bits; returns the bytes written.
  std::size_t finish() {
    const int pad = (8 - n_ % 8) % 8;
    put((1u << pad) - 1, pad);
    while (n_ > 0) {
      n_ -= 8;
      byte(static_cast<std::uint8_t>(acc_ >> n_));
    }
    return static_cast<std::size_t>(out_ - begin_);
  }

 private:
  void byte(std::uint8_t b) {
    *out_++ = b;
    if (b == 0xFF) *out_++ = 0;
  }

  std::uint8_t* begin_;
  std::uint8_t* out_;
  std::uint64_t acc_ = 0;
  int n_ = 0;
};

// At most 31 bits a sample, each byte possibly followed by a stuffed zero.
std::size_t entropy_bound(std::size_t samples) { return 2 * (samples * 31 / 8 + 8); }

void put16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void marker(std::vector<std::uint8_t>& out, int m) { put16(out, 0xFF00 | m); }

// The last index below `n` with the same parity as `i` (for i >= n): the same colour.
inline int same_colour_clamp(int i, int n) {
  if (i < n) return i;
  const int last = n - 1;
  return (i - last) % 2 == 0 || last == 0 ? last : last - 1;
}

}  // namespace

std::vector<std::uint8_t> encode_lossless_jpeg(ConstView16 block) {
  std::array<long, CATEGORIES> frequencies{};
  for_each_difference(block, [&frequencies](int d) { ++frequencies[static_cast<std::size_t>(category(d))]; });
  const HuffmanTable table = optimal_table(frequencies);

  std::vector<std::uint8_t> out;
  out.reserve(64);
  marker(out, 0xD8);  // SOI
  marker(out, 0xC4);  // DHT: one table, class 0, id 0, for both components
  put16(out, 2 + 1 + 16 + static_cast<int>(table.symbols.size()));
  out.push_back(0x00);
  out.insert(out.end(), table.counts.begin() + 1, table.counts.end());
  out.insert(out.end(), table.symbols.begin(), table.symbols.end());
  marker(out, 0xC3);  // SOF3: lossless, Huffman
  put16(out, 8 + 3 * 2);
  out.push_back(PRECISION);
  put16(out, block.height);
  put16(out, block.width / 2);
  out.push_back(2);
  for (int id : {1, 2}) {
    out.push_back(static_cast<std::uint8_t>(id));
    out.push_back(0x11);  // no subsampling
    out.push_back(0);
  }
  marker(out, 0xDA);  // SOS
  put16(out, 6 + 2 * 2);
  out.push_back(2);
  for (int id : {1, 2}) {
    out.push_back(static_cast<std::uint8_t>(id));
    out.push_back(0x00);  // Huffman table 0
  }
  out.push_back(1);  // predictor 1: the sample to the left
  out.push_back(0);
  out.push_back(0);  // no point transform

  // The worst case is far larger than the usual result: written into a scratch buffer of
  // this thread's, then copied.
  thread_local std::vector<std::uint8_t> scratch;
  scratch.resize(
      entropy_bound(static_cast<std::size_t>(block.width) * static_cast<std::size_t>(block.height)));
  BitWriter bits(scratch.data());
  for_each_difference(block, [&bits, &table](int d) {
    const int c = category(d);
    const int extra = c == 16 ? 0 : c;
    // A negative difference is sent as d - 1 in its class's bits (its ones' complement).
    const auto value = static_cast<std::uint32_t>(d < 0 ? d - 1 : d) & ((1u << extra) - 1);
    bits.put(static_cast<std::uint32_t>(table.code[c]) << extra | value, table.length[c] + extra);
  });
  const std::size_t n = bits.finish();
  out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
  marker(out, 0xD9);  // EOI
  return out;
}

void choose_tile_size(int width, int height, int& tile_width, int& tile_length) {
  constexpr int TILE = 256;
  // Tiles are multiples of 16 wide and long, as TIFF asks; a frame narrower than 16 gets
  // one padded tile across (no raw reader opens a frame that small anyway).
  tile_width = width >= TILE ? TILE : width >= 16 ? width / 16 * 16 : 16;
  // A reader takes a JPEG row of two components whose samples add up to the frame's width
  // for a row of another layout: a tile of exactly half the frame's width is misread.
  if (2 * tile_width == width) tile_width -= 16;
  tile_length = std::min(TILE, (height + 15) / 16 * 16);
}

DngTiles encode_frame_tiles(ConstView16 frame) {
  DngTiles tiles;
  choose_tile_size(frame.width, frame.height, tiles.tile_width, tiles.tile_length);
  if (frame.width <= 0 || frame.height <= 0) return tiles;
  tiles.across = (frame.width + tiles.tile_width - 1) / tiles.tile_width;
  tiles.down = (frame.height + tiles.tile_length - 1) / tiles.tile_length;
  tiles.data.resize(static_cast<std::size_t>(tiles.across) * static_cast<std::size_t>(tiles.down));
  const int tw = tiles.tile_width;
  const int tl = tiles.tile_length;
  parallel_blocks(0, static_cast<int>(tiles.data.size()), 1, [&](int lo, int hi, int) {
    std::vector<std::uint16_t> padded;
    for (int i = lo; i < hi; ++i) {
      const int x0 = i % tiles.across * tw;
      const int y0 = i / tiles.across * tl;
      const int w = std::min(tw, frame.width - x0);
      const int h = std::min(tl, frame.height - y0);
      ConstView16 block(frame.data + static_cast<std::ptrdiff_t>(y0) * frame.stride + x0, tw, tl,
                        frame.stride);
      if (w < tw || h < tl) {
        padded.resize(static_cast<std::size_t>(tw) * static_cast<std::size_t>(tl));
        for (int y = 0; y < tl; ++y) {
          std::uint16_t* dst = padded.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(tw);
          if (y < h) {
            const std::uint16_t* src = frame.row(y0 + y) + x0;
            for (int x = 0; x < tw; ++x) dst[x] = src[same_colour_clamp(x, w)];
          } else {
            // Each component constant at the value above it: every difference is 0.
            const std::uint16_t* above = dst - tw;
            for (int x = 0; x < tw; ++x) dst[x] = above[x & 1];
          }
        }
        block = ConstView16(padded.data(), tw, tl, tw);
      }
      tiles.data[static_cast<std::size_t>(i)] = encode_lossless_jpeg(block);
    }
  });
  return tiles;
}

}  // namespace lumaweld
