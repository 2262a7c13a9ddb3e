// A small little-endian TIFF/DNG writer: IFD0 holds an 8-bit RGB preview, its SubIFD the
// uncompressed CFA frame (16-bit words, or packed at 10 or 12 bits); an Exif IFD carries the exposure and a
// Canon maker note with the model id.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "synth.h"

namespace lumaweld::synth {

namespace {

// Turns a frame into the bytes of a DNG file in memory, then writes them to disk in one go. A
// preview is computed first; the directory entries are then built twice, once with zero offsets to
// measure the directories and once with the offsets worked out from those sizes. Directories,
// preview and sensor samples are appended in ascending offset order, with zero bytes filling the
// gaps. The constants here are the TIFF type codes stored beside each value.
enum TiffType : std::uint16_t {
  BYTE = 1,
  ASCII = 2,
  SHORT = 3,
  LONG = 4,
  RATIONAL = 5,
  UNDEFINED = 7,
  SRATIONAL = 10
};

// One directory entry before layout. `count` is the number of values, not bytes: three SHORTs have
// count 3 and six data bytes, a rational has count 1 and eight.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::vector<std::uint8_t> data;  // value bytes, little-endian
};

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

// Collects entries in call order and turns them into one TIFF directory. Adding a tag appends
// without looking for an earlier one, so each build pass starts from fresh objects.
class Ifd {
 public:
  void shorts(std::uint16_t tag, std::initializer_list<std::uint16_t> v) {
    Entry e{tag, SHORT, static_cast<std::uint32_t>(v.size()), {}};
    for (auto x : v) put16(e.data, x);
    entries_.push_back(std::move(e));
  }
  void longs(std::uint16_t tag, std::initializer_list<std::uint32_t> v) {
    Entry e{tag, LONG, static_cast<std::uint32_t>(v.size()), {}};
    for (auto x : v) put32(e.data, x);
    entries_.push_back(std::move(e));
  }
  // The count is taken from the byte length, so this suits one-byte types such as BYTE, ASCII and
  // UNDEFINED.
  void bytes(std::uint16_t tag, std::uint16_t type, const std::vector<std::uint8_t>& v) {
    entries_.push_back(Entry{tag, type, static_cast<std::uint32_t>(v.size()), v});
  }
  void ascii(std::uint16_t tag, const std::string& s) {
    std::vector<std::uint8_t> v(s.begin(), s.end());
    // TIFF strings end in a NUL that is part of the count: "abc" is stored with count 4 and still
    // fits inline.
    v.push_back(0);
    bytes(tag, ASCII, v);
  }
  void rationals(std::uint16_t tag, std::uint16_t type,
                 const std::vector<std::pair<std::int64_t, std::int64_t>>& v) {
    Entry e{tag, type, static_cast<std::uint32_t>(v.size()), {}};
    for (const auto& r : v) {
      // The cast keeps the low 32 bits, so a negative numerator becomes its two's complement form,
      // which an SRATIONAL reader turns back: -1234 is stored as 0xFFFFFB2E.
      put32(e.data, static_cast<std::uint32_t>(r.first));
      put32(e.data, static_cast<std::uint32_t>(r.second));
    }
    entries_.push_back(std::move(e));
  }
  // Bytes of the directory with its out-of-line values, placed at `offset`.
  std::vector<std::uint8_t> serialise(std::uint32_t offset) const {
    // Sorts a copy because TIFF wants tags in ascending order, while callers may add them in any
    // order.
    std::vector<Entry> sorted = entries_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    std::vector<std::uint8_t> dir, extra;
    // The directory is a 2-byte count, 12 bytes per entry and a 4-byte next pointer; long values
    // follow it. With 3 entries at offset 8 they start at 8 + 2 + 36 + 4 = 50. An even `offset`
    // gives an even base, which the padding below relies on.
    const std::uint32_t extra_base = offset + 2 + 12 * static_cast<std::uint32_t>(sorted.size()) + 4;
    put16(dir, static_cast<std::uint16_t>(sorted.size()));
    for (const auto& e : sorted) {
      put16(dir, e.tag);
      put16(dir, e.type);
      put32(dir, e.count);
      // Values of up to four bytes sit in the entry itself, left-aligned and zero-padded, so one
      // SHORT 1 becomes 01 00 00 00. Longer ones leave an absolute file offset in that slot.
      if (e.data.size() <= 4) {
        std::vector<std::uint8_t> v = e.data;
        v.resize(4, 0);
        dir.insert(dir.end(), v.begin(), v.end());
      } else {
        put32(dir, extra_base + static_cast<std::uint32_t>(extra.size()));
        extra.insert(extra.end(), e.data.begin(), e.data.end());
        if (extra.size() & 1) extra.push_back(0);  // values start on a word boundary
      }
    }
    put32(dir, 0);  // no next IFD
    dir.insert(dir.end(), extra.begin(), extra.end());
    return dir;
  }
  // `offset` changes the stored pointers but not the length, so measuring at 0 is enough.
  std::size_t size() const { return serialise(0).size(); }

 private:
  std::vector<Entry> entries_;
};

// Preview: every f x f block shows its top-left colour quad, white-balanced, square-root gamma.
struct Preview {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// Reduces the frame to at most 512 columns. It divides by the level range and by the red and blue
// gains, so white must lie above black and both gains must be non-zero.
Preview make_preview(const Frame& fr) {
  const Params& p = fr.params;
  // The block size stays even so that each block starts on the same mosaic colour. A width of 5920
  // gives f = 12 and 493 preview columns.
  int f = 2;
  while (fr.width / f > 512) f += 2;
  Preview pv;
  pv.width = std::max(1, fr.width / f);
  // The late row is left out here and skipped again in y0, so each quad starts on a red/green row.
  pv.height = std::max(1, (fr.height - fr.row_shift) / f);
  pv.rgb.resize(static_cast<std::size_t>(pv.width) * pv.height * 3);
  const double range = p.white_level - p.black_level;
  const double wb[3] = {1.0 / p.red_gain, 1.0, 1.0 / p.blue_gain};
  for (int by = 0; by < pv.height; ++by) {
    for (int bx = 0; bx < pv.width; ++bx) {
      // The limits keep the 2 x 2 quad inside the frame when the preview size was raised to 1.
      const int x0 = std::min(bx * f, fr.width - 2);
      const int y0 = std::min(by * f + fr.row_shift, fr.height - 2);
      double c[3];
      c[0] = fr.at(x0, y0);
      c[1] = 0.5 * (fr.at(x0 + 1, y0) + fr.at(x0, y0 + 1));
      c[2] = fr.at(x0 + 1, y0 + 1);
      for (int k = 0; k < 3; ++k) {
        double v = (c[k] - p.black_level) * wb[k] / range;
        // Clamping comes before the square root because noise can put a sample below black, and
        // the root of a negative number is NaN.
        v = std::clamp(v, 0.0, 1.0);
        const double g = std::floor(255.0 * std::sqrt(v) + 0.5);
        pv.rgb[(static_cast<std::size_t>(by) * pv.width + bx) * 3 + k] = static_cast<std::uint8_t>(g);
      }
    }
  }
  return pv;
}

// Builds 2 + 12 + 4 = 18 bytes: an entry count, one LONG entry and a zero next pointer.
std::vector<std::uint8_t> canon_maker_note(std::uint32_t model_id) {
  // A bare IFD (offsets would be relative to the TIFF header; this one has inline values only).
  std::vector<std::uint8_t> b;
  put16(b, 1);
  put16(b, 0x0010);  // model id
  put16(b, LONG);
  put32(b, 1);
  put32(b, model_id);
  put32(b, 0);
  return b;
}

// Bits per stored sample: 14-bit frames in 16-bit words, the others packed at their depth.
int stored_bits(const Params& p) { return p.bits == 14 ? 16 : p.bits; }

// Rounds up to whole bytes, matching the flush at the end of each packed row: 9 samples of 10 bits
// are 90 bits, so 12 bytes.
std::size_t row_bytes(const Frame& fr) {
  return (static_cast<std::size_t>(fr.width) * static_cast<std::size_t>(stored_bits(fr.params)) + 7) / 8;
}

// The frame as TIFF stores it: 16-bit little-endian words, or samples packed most
// significant bit first with every row starting on a byte.
void append_samples(const Frame& fr, std::vector<std::uint8_t>& out) {
  const int bits = stored_bits(fr.params);
  if (bits == 16) {
    // The samples are written as they lie in `raw`, which must hold width x height values in row
    // order to match the declared strip size.
    for (std::uint16_t v : fr.raw) put16(out, v);
    return;
  }
  for (int y = 0; y < fr.height; ++y) {
    std::uint32_t acc = 0;
    int held = 0;
    for (int x = 0; x < fr.width; ++x) {
      // At most 7 bits are left over from before, so 12 more make 19 and fit in `acc`. Samples
      // must not exceed `bits` bits, or the OR would alter their left neighbour. At 12 bits, 0xABC
      // and 0xDEF come out as AB CD EF.
      acc = (acc << bits) | fr.at(x, y);
      held += bits;
      while (held >= 8) {
        held -= 8;
        out.push_back(static_cast<std::uint8_t>(acc >> held));
      }
      // Drops the bits already written, so that `acc` holds just the `held` leftover bits.
      acc &= (1u << held) - 1;
    }
    // The last partial byte is filled with zeros on the right, and the next row starts afresh.
    if (held > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - held)));
  }
}

// TIFF offsets and byte counts are 32-bit, so a larger value throws instead of wrapping.
std::uint32_t checked32(std::size_t v) {
  if (v > 0xffffffffULL) throw std::runtime_error("frame too large for a TIFF file");
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Returns the complete file image and throws std::runtime_error when an offset or size does not
// fit in 32 bits. Parameters are used as given, without a call to validate().
std::vector<std::uint8_t> encode_dng(const Frame& fr) {
  const Params& p = fr.params;
  const Preview pv = make_preview(fr);
  const std::size_t preview_bytes = pv.rgb.size();
  const std::size_t raw_bytes = row_bytes(fr) * static_cast<std::size_t>(fr.height);
  const auto W = static_cast<std::uint32_t>(fr.width), H = static_cast<std::uint32_t>(fr.height);
  const auto L = static_cast<std::uint32_t>(fr.left_border), T = static_cast<std::uint32_t>(fr.top_border);

  // Layout: header | IFD0 | raw IFD | Exif IFD (maker note in its data) | preview | raw samples.
  // The IFD sizes do not depend on the offsets they hold, so build twice.
  struct Offsets {
    std::uint32_t raw_ifd = 0, exif_ifd = 0, preview = 0, raw = 0;
  };
  const std::vector<std::uint8_t> maker =
      p.write_model_id ? canon_maker_note(p.model_id) : std::vector<std::uint8_t>{};
  // Both passes must add the same entries with the same value lengths; only the offsets in `o` may
  // differ. An entry that depended on an offset would invalidate the sizes measured in the first
  // pass.
  auto build = [&](const Offsets& o, Ifd& ifd0, Ifd& raw_ifd, Ifd& exif) {
    // Subfile type 1 marks a reduced-size image; the raw directory uses 0 for the full-resolution
    // one.
    ifd0.longs(254, {1});
    ifd0.longs(256, {static_cast<std::uint32_t>(pv.width)});
    ifd0.longs(257, {static_cast<std::uint32_t>(pv.height)});
    ifd0.shorts(258, {8, 8, 8});
    ifd0.shorts(259, {1});
    ifd0.shorts(262, {2});
    ifd0.ascii(271, p.make);
    ifd0.ascii(272, p.model);
    ifd0.longs(273, {o.preview});
    ifd0.shorts(274, {1});
    ifd0.shorts(277, {3});
    // Rows per strip equals the height, so the whole preview is a single strip with one offset and
    // one byte count. The raw image is stored likewise.
    ifd0.longs(278, {static_cast<std::uint32_t>(pv.height)});
    ifd0.longs(279, {checked32(preview_bytes)});
    ifd0.shorts(284, {1});
    ifd0.ascii(305, "lumaweld-synth");
    if (!p.date_time.empty()) ifd0.ascii(306, p.date_time);
    if (!p.artist.empty()) ifd0.ascii(315, p.artist);
    ifd0.longs(330, {o.raw_ifd});
    ifd0.longs(34665, {o.exif_ifd});
    ifd0.bytes(50706, BYTE, {1, 3, 0, 0});
    ifd0.bytes(50707, BYTE, {1, 1, 0, 0});
    ifd0.ascii(50708, p.model);
    {
      std::vector<std::pair<std::int64_t, std::int64_t>> m;
      // Matrix entries are integers in ten-thousandths, so 6500 is written as 6500/10000.
      for (int c : p.color_matrix) m.emplace_back(c, 10000);
      ifd0.rationals(50721, SRATIONAL, m);
    }
    // The neutral is what the camera records for grey, hence the gains themselves and not their
    // inverses: a red gain of 0.5 gives 500000/1000000.
    if (p.write_neutral)
      ifd0.rationals(50728, RATIONAL,
                     {{std::llround(p.red_gain * 1000000.0), 1000000},
                      {1000000, 1000000},
                      {std::llround(p.blue_gain * 1000000.0), 1000000}});
    ifd0.shorts(50778, {21});  // D65

    raw_ifd.longs(254, {0});
    raw_ifd.longs(256, {W});
    raw_ifd.longs(257, {H});
    raw_ifd.shorts(258, {static_cast<std::uint16_t>(stored_bits(p))});
    raw_ifd.shorts(259, {1});
    raw_ifd.shorts(262, {32803});
    raw_ifd.longs(273, {o.raw});
    raw_ifd.shorts(277, {1});
    raw_ifd.longs(278, {H});
    raw_ifd.longs(279, {checked32(raw_bytes)});
    raw_ifd.shorts(284, {1});
    raw_ifd.shorts(33421, {2, 2});
    // Colour of the stored frame's first two rows: RGGB, or GBRG one row late.
    if (fr.row_shift)
      raw_ifd.bytes(33422, BYTE, {1, 2, 0, 1});
    else
      raw_ifd.bytes(33422, BYTE, {0, 1, 1, 2});
    raw_ifd.longs(50714, {static_cast<std::uint32_t>(p.black_level)});
    raw_ifd.longs(50717, {static_cast<std::uint32_t>(p.white_level)});
    raw_ifd.longs(50719, {0, 0});
    // The crop is measured from the active area's corner, so its size excludes the borders: width
    // 5920 with a left border of 120 leaves 5800. The active area itself is top, left, bottom,
    // right in stored-frame coordinates.
    raw_ifd.longs(50720, {W - L, H - T});
    raw_ifd.longs(50829, {T, L, H, W});

    exif.rationals(33434, RATIONAL, {{1, 100}});
    exif.rationals(33437, RATIONAL, {{56, 10}});
    exif.shorts(34855, {static_cast<std::uint16_t>(p.iso)});
    exif.bytes(36864, UNDEFINED, {'0', '2', '3', '0'});
    if (!p.date_time.empty()) exif.ascii(36867, p.date_time);
    if (!maker.empty()) exif.bytes(37500, UNDEFINED, maker);
  };

  Offsets o;
  std::size_t s0, s1, s2;
  {
    Ifd a, b, c;
    build(o, a, b, c);
    s0 = a.size();
    s1 = b.size();
    s2 = c.size();
  }
  auto even = [](std::size_t v) { return v + (v & 1); };
  const std::size_t ifd0_at = 8;
  o.raw_ifd = checked32(even(ifd0_at + s0));
  o.exif_ifd = checked32(even(o.raw_ifd + s1));
  const std::size_t end_exif = even(o.exif_ifd + s2);
  o.preview = checked32(end_exif);
  o.raw = checked32(even(o.preview + preview_bytes));
  // Called for its exception alone: the end of the file must also be within 32-bit reach.
  checked32(o.raw + raw_bytes);

  Ifd ifd0, raw_ifd, exif;
  build(o, ifd0, raw_ifd, exif);
  std::vector<std::uint8_t> out;
  out.reserve(o.raw + raw_bytes);
  out.push_back('I');
  out.push_back('I');
  put16(out, 42);
  put32(out, static_cast<std::uint32_t>(ifd0_at));
  // Pads with zeros up to `at`, then appends. Calls must go in ascending offset order, since a
  // smaller `at` would cut off bytes already written.
  auto append_at = [&](std::size_t at, const std::vector<std::uint8_t>& bytes) {
    out.resize(at, 0);
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  append_at(ifd0_at, ifd0.serialise(static_cast<std::uint32_t>(ifd0_at)));
  append_at(o.raw_ifd, raw_ifd.serialise(o.raw_ifd));
  append_at(o.exif_ifd, exif.serialise(o.exif_ifd));
  append_at(o.preview, pv.rgb);
  out.resize(o.raw, 0);
  append_samples(fr, out);
  return out;
}

// Encoding finishes before the file is opened, so a frame that cannot be encoded leaves an
// existing file untouched.
void write_dng(const Frame& f, const std::string& path) {
  const std::vector<std::uint8_t> bytes = encode_dng(f);
  std::FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), fp);
  // Buffered bytes may reach the disk only at fclose, so its result counts as part of the write.
  // Closing before the test releases the handle on both outcomes.
  const bool closed = std::fclose(fp) == 0;
  if (written != bytes.size() || !closed) throw std::runtime_error("cannot write " + path);
}

}  // namespace lumaweld::synth
