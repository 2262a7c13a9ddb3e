/*
 * Decodes a lossless JPEG of one narrow form; an empty string means success, any other text names
 * the first violation found. decode_lossless_jpeg walks the marker segments with Reader: read_dht
 * fills the Huffman tables and the SOF3 branch the geometry, and both must come before the SOS
 * branch, which decodes the scan and returns. There BitReader supplies bits, decode_symbol turns
 * them into difference lengths, and each difference is added to a prediction from an earlier
 * sample. After a failure, out may be partly filled.
 */
#include "ljpeg_decoder.h"

#include <array>

namespace lumaweld::fuzz {

namespace {

// One DC table. The arrays are indexed by code length 1 .. 16, so slot 0 stays unused.
struct Huffman {
  bool defined = false;
  // Canonical codes: for each length, the first code, the number of codes and the index
  // of its first symbol.
  std::array<int, 17> first_code{}, count{}, first_symbol{};
  // Difference lengths in bits (0 .. 16), in the order of their codes.
  std::vector<std::uint8_t> symbols;
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool has(std::size_t n) const { return size_ - pos_ >= n; }
  int u8() { return data_[pos_++]; }
  int u16() {
    const int v = data_[pos_] << 8 | data_[pos_ + 1];
    pos_ += 2;
    return v;
  }
  std::size_t pos() const { return pos_; }
  void skip(std::size_t n) { pos_ += n; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Entropy-coded bits, most significant first: a 0xFF byte must be followed by a stuffed
// zero; a marker ends the data (reading past it is an error).
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // pos_ moves when a byte is loaded, not when its last bit is used, so pos() already counts the
  // byte being read. The pair FF 00 advances it by two and yields eight ones.
  bool bit(int& b) {
    if (n_ == 0) {
      if (pos_ >= size_) return false;
      const std::uint8_t byte = data_[pos_];
      if (byte == 0xFF) {
        if (pos_ + 1 >= size_ || data_[pos_ + 1] != 0) return false;
        pos_ += 2;
      } else {
        pos_ += 1;
      }
      acc_ = byte;
      n_ = 8;
    }
    --n_;
    b = (acc_ >> n_) & 1;
    return true;
  }
  bool bits(int n, int& v) {
    v = 0;
    for (int i = 0; i < n; ++i) {
      int b = 0;
      if (!bit(b)) return false;
      v = v << 1 | b;
    }
    return true;
  }
  // The unread bits of the last byte must all be ones (the standard's padding).
  bool padding_is_ones() const { return n_ == 0 || ((acc_ & ((1 << n_) - 1)) == (1 << n_) - 1); }
  std::size_t pos() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int acc_ = 0;
  int n_ = 0;
};

// Lengthens the code bit by bit until it falls among the codes of its length. If length 2 has 00,
// 01, 10 and length 3 has 110, the bits 110 give 3 at length 2, outside 0 .. 2, then 6 at length
// 3, the fourth symbol. Fails when the data ends or 16 bits match nothing.
bool decode_symbol(BitReader& in, const Huffman& h, int& symbol) {
  int code = 0;
  for (int len = 1; len <= 16; ++len) {
    int b = 0;
    if (!in.bit(b)) return false;
    code = code << 1 | b;
    if (h.count[len] > 0 && code - h.first_code[len] < h.count[len] && code >= h.first_code[len]) {
      symbol = h.symbols[static_cast<std::size_t>(h.first_symbol[len] + code - h.first_code[len])];
      return true;
    }
  }
  return false;
}

std::string read_dht(Reader& in, int length, std::array<Huffman, 4>& tables) {
  std::size_t end = in.pos() + static_cast<std::size_t>(length) - 2;
  while (in.pos() < end) {
    if (end - in.pos() < 17) return "DHT: short table";
    const int tc_th = in.u8();
    if ((tc_th >> 4) != 0 || (tc_th & 15) > 3) return "DHT: not a DC table 0..3";
    Huffman& h = tables[static_cast<std::size_t>(tc_th & 15)];
    // A repeated table number replaces the earlier table; without the reset, the new symbols would
    // be appended behind the old ones.
    h = Huffman{};
    int total = 0;
    for (int len = 1; len <= 16; ++len) total += h.count[len] = in.u8();
    if (total == 0 || total > 17 || end - in.pos() < static_cast<std::size_t>(total)) return "DHT: symbol count";
    for (int i = 0; i < total; ++i) {
      const int s = in.u8();
      if (s > 16) return "DHT: symbol above 16";
      h.symbols.push_back(static_cast<std::uint8_t>(s));
    }
    // Canonical code assignment (annex C). At no length may the codes reach the all-ones
    // code: that would be over-full, or use the code the standard reserves.
    int code = 0, k = 0;
    // code is the next free code. Three codes of length 2 leave it at 3, below 4, and length 3
    // starts at 6 (110). A fourth would be 11, raise it to 4 and be refused.
    for (int len = 1; len <= 16; ++len) {
      h.first_code[len] = code;
      h.first_symbol[len] = k;
      code += h.count[len];
      k += h.count[len];
      if (code >= (1 << len)) return "DHT: over-full, or the all-ones code used";
      code <<= 1;
    }
    h.defined = true;
  }
  return in.pos() == end ? "" : "DHT: length";
}

}  // namespace

std::string decode_lossless_jpeg(const std::uint8_t* data, std::size_t size, DecodedJpeg& out) {
  Reader in(data, size);
  if (!in.has(2) || in.u16() != 0xFFD8) return "no SOI";
  std::array<Huffman, 4> tables;
  std::array<int, 4> component_ids{};
  bool have_frame = false;
  for (;;) {
    if (!in.has(4)) return "stream ends before the scan";
    const int marker = in.u16();
    const int length = in.u16();
    if ((marker >> 8) != 0xFF || length < 2 || !in.has(static_cast<std::size_t>(length) - 2))
      return "bad marker segment";
    if (marker == 0xFFC4) {
      const std::string e = read_dht(in, length, tables);
      if (!e.empty()) return e;
    } else if (marker == 0xFFC3) {
      if (have_frame) return "second SOF";
      out.precision = in.u8();
      out.height = in.u16();
      out.width = in.u16();
      out.components = in.u8();
      if (out.precision < 2 || out.precision > 16 || out.height == 0 || out.width == 0 || out.components < 1 ||
          out.components > 4 || length != 8 + 3 * out.components)
        return "SOF3: header";
      for (int c = 0; c < out.components; ++c) {
        component_ids[static_cast<std::size_t>(c)] = in.u8();
        if (in.u8() != 0x11) return "SOF3: sampling other than 1 x 1";
        in.skip(1);
      }
      have_frame = true;
    } else if (marker == 0xFFDA) {
      if (!have_frame) return "SOS before SOF";
      const int ns = in.u8();
      if (ns != out.components || length != 6 + 2 * ns) return "SOS: not every component interleaved";
      std::array<int, 4> table_of{};
      for (int c = 0; c < ns; ++c) {
        if (in.u8() != component_ids[static_cast<std::size_t>(c)]) return "SOS: component order";
        const int t = in.u8() >> 4;
        if (t > 3 || !tables[static_cast<std::size_t>(t)].defined) return "SOS: undefined table";
        table_of[static_cast<std::size_t>(c)] = t;
      }
      const int predictor = in.u8();
      const int se = in.u8();
      const int ah_al = in.u8();
      if (predictor != 1 || se != 0 || ah_al != 0) return "SOS: only predictor 1 without point transform";

      // Entropy-coded data up to the EOI marker that must end the stream.
      if (size - in.pos() < 2 || data[size - 2] != 0xFF || data[size - 1] != 0xD9) return "no EOI at the end";
      // The range leaves out the two EOI bytes, so a scan that is too short runs out of data
      // instead of reading the marker.
      BitReader bits(data + in.pos(), size - in.pos() - 2);
      const int nc = out.components;
      const std::size_t line = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(nc);
      out.samples.assign(line * static_cast<std::size_t>(out.height), 0);
      const int mask = (1 << out.precision) - 1;
      for (int y = 0; y < out.height; ++y) {
        std::uint16_t* row = out.samples.data() + line * static_cast<std::size_t>(y);
        for (int x = 0; x < out.width; ++x) {
          for (int c = 0; c < nc; ++c) {
            int s = 0;
            if (!decode_symbol(bits, tables[static_cast<std::size_t>(table_of[static_cast<std::size_t>(c)])], s))
              return "bad Huffman code at line " + std::to_string(y);
            int diff = 0;
            if (s == 16) {
              // Length 16 is followed by no extra bits.
              diff = 32768;
            } else if (s > 0) {
              int v = 0;
              if (!bits.bits(s, v)) return "data ends inside a difference";
              // A leading 0 bit marks a negative difference: for s = 3, v = 4 .. 7 stays as it is
              // and v = 0 .. 3 becomes -7 .. -4.
              diff = v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
            }
            const std::size_t i = static_cast<std::size_t>(x) * static_cast<std::size_t>(nc) + static_cast<std::size_t>(c);
            int prediction;
            // The first column has no left neighbour and takes the sample above; the first pixel
            // has neither and starts at half the range, 8192 for 14 bits.
            if (x > 0)
              prediction = row[i - static_cast<std::size_t>(nc)];
            else if (y > 0)
              prediction = (row - line)[i];
            else
              prediction = 1 << (out.precision - 1);
            // The sum wraps within the precision: at 14 bits, 0 + -1 becomes 16383.
            row[i] = static_cast<std::uint16_t>((prediction + diff) & mask);
          }
        }
      }
      // At most seven bits of the last loaded byte can be left here; whole unread bytes are caught
      // by the position check that follows.
      if (!bits.padding_is_ones()) return "padding bits are not ones";
      if (bits.pos() != size - in.pos() - 2) return "bytes left after the last sample";
      return "";
    } else {
      return "unexpected marker " + std::to_string(marker);
    }
  }
}

}  // namespace lumaweld::fuzz
