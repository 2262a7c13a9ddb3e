// The lossless JPEG tiles of the built-in compression, decoded by readers we did not
// write: dcraw and LibRaw must give back exactly the samples that were saved, whatever
// they are and wherever the tile edges fall.
#include "dng/lossless_jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dng/dng_save.h"
#include "dng/dng_writer.h"
#include "dng_fixture.h"
#include "golden.h"
#include "platform/protected_files.h"
#include "program_run.h"
#include "report_sinks.h"
#include "run_program.h"
#include "temp_dir.h"

namespace lumaweld {
namespace {

using test::TempDir;
using test::TestFrame;

using Pattern = std::function<std::uint16_t(int x, int y, std::mt19937& rng)>;

struct NamedPattern {
  const char* name;
  Pattern value;
};

std::uint16_t u16(unsigned v) { return static_cast<std::uint16_t>(v & 0xFFFF); }
unsigned draw(std::mt19937& rng) { return static_cast<unsigned>(rng()); }

const std::vector<NamedPattern>& patterns() {
  static const std::vector<NamedPattern> p = {
      {"all 0", [](int, int, std::mt19937&) { return u16(0); }},
      {"all 65535", [](int, int, std::mt19937&) { return u16(65535); }},
      // Each component constant, the two at opposite ends of the range.
      {"columns 0 / 65535", [](int x, int, std::mt19937&) { return u16(x & 1 ? 65535 : 0); }},
      // Neighbours of one colour 65535 apart: the differences wrap around 2^16.
      {"same colour 0 / 65535", [](int x, int, std::mt19937&) { return u16((x >> 1) & 1 ? 65535 : 0); }},
      // Neighbours of one colour 32768 apart: the class sent without extra bits.
      {"same colour 0 / 32768", [](int x, int, std::mt19937&) { return u16((x >> 1) & 1 ? 32768 : 0); }},
      // Rows of extremes: each row's first samples are predicted from the row above.
      {"rows 0 / 65535", [](int, int y, std::mt19937&) { return u16(y & 1 ? 65535 : 0); }},
      {"2x2 cells 0 / 65535",
       [](int x, int y, std::mt19937&) { return u16(((x >> 1) + (y >> 1)) & 1 ? 65535 : 0); }},
      {"uniform random", [](int, int, std::mt19937& rng) { return u16(draw(rng)); }},
      {"noise near black",
       [](int, int, std::mt19937& rng) { return u16(8192 + static_cast<unsigned>(draw(rng) % 97)); }},
      {"ramp", [](int x, int y, std::mt19937&) { return u16(static_cast<unsigned>(x * 37 + y * 101)); }},
  };
  return p;
}

void fill(TestFrame& f, const Pattern& value, unsigned seed) {
  std::mt19937 rng(seed);
  for (int y = 0; y < f.raw.height; ++y)
    for (int x = 0; x < f.raw.width; ++x) f.at(x, y) = value(x, y, rng);
}

std::vector<std::uint16_t> view_samples(const TestFrame& f) {
  const ConstView16 view = frame_view(f.raw);
  return std::vector<std::uint16_t>(
      view.data, view.data + static_cast<std::size_t>(f.raw.width) * static_cast<std::size_t>(f.raw.height));
}

// Equal sample lists, or where they first differ.
::testing::AssertionResult same_samples(const std::vector<std::uint16_t>& got,
                                        const std::vector<std::uint16_t>& expected, int width) {
  if (got == expected) return ::testing::AssertionSuccess();
  if (got.size() != expected.size())
    return ::testing::AssertionFailure() << got.size() << " samples instead of " << expected.size();
  std::size_t i = 0;
  while (got[i] == expected[i]) ++i;
  const std::size_t n = static_cast<std::size_t>(
      std::count_if(got.begin(), got.end(),
                    [&, k = std::size_t{0}](std::uint16_t v) mutable { return v != expected[k++]; }));
  return ::testing::AssertionFailure()
         << n << " samples differ, the first at x " << i % static_cast<std::size_t>(width) << ", y "
         << i / static_cast<std::size_t>(width) << ": " << got[i] << " instead of " << expected[i];
}

// Saves the frame compressed and expects dcraw and LibRaw to read back its samples.
void expect_exact_round_trip(TestFrame& f, const TempDir& dir) {
  const std::string name = dir.file("out.dng");
  const std::vector<std::uint16_t> before = f.samples_copy();
  ASSERT_EQ(save_raw_dng(test::console(), f.raw, name, ProtectedFiles{}, RawEncoding::lossless_jpeg), 1);
  EXPECT_EQ(f.samples_copy(), before);
  const std::vector<std::uint16_t> expected = view_samples(f);
  test::Samples dcraw, libraw;
  ASSERT_TRUE(test::read_with_dcraw(name, dcraw));
  EXPECT_EQ(dcraw.width, f.raw.width);
  EXPECT_EQ(dcraw.height, f.raw.height);
  EXPECT_TRUE(same_samples(dcraw.v, expected, f.raw.width)) << "dcraw";
  ASSERT_TRUE(test::read_with_libraw(name, libraw));
  EXPECT_EQ(libraw.width, f.raw.width);
  EXPECT_EQ(libraw.height, f.raw.height);
  EXPECT_TRUE(same_samples(libraw.v, expected, f.raw.width)) << "LibRaw";
}

struct Size {
  int width, height;
};

// Frame sizes around the tile edges: six tiles, odd sizes, one sample more or less than a
// tile, frames narrower than a tile, a column of 16-wide tiles, a row of short tiles. (dcraw
// takes the larger of the raw image and the 384 x 252 preview, so every frame is larger.)
const Size SIZES[] = {{600, 300}, {601, 301}, {512, 257}, {513, 255},
                      {255, 513}, {47, 2200}, {30, 3400}, {3000, 40}};

TEST(LosslessJpegTiles, ExtremeAndRandomSamplesDecodeExactly) {
  for (const Size& size : SIZES) {
    for (const NamedPattern& p : patterns()) {
      SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) + ", " + p.name);
      TempDir dir;
      TestFrame f(size.width, size.height, 2, 2);
      fill(f, p.value, static_cast<unsigned>(size.width * 1000 + size.height));
      expect_exact_round_trip(f, dir);
    }
  }
}

// Random frames: random sizes, each sample drawn from a per-frame mix of extremes, noise
// around the last value and uniform values.
TEST(LosslessJpegTiles, RandomFramesDecodeExactly) {
  std::mt19937 rng(20261224);
  for (int round = 0; round < 40; ++round) {
    const int w = 22 + static_cast<int>(draw(rng) % 1400);
    const int h = 100000 / w + 1 + static_cast<int>(draw(rng) % 300);
    const unsigned extreme = draw(rng) % 100, noisy = draw(rng) % 100, spread = 1 + draw(rng) % 4096;
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(w) + " x " + std::to_string(h));
    TempDir dir;
    TestFrame f(w, h, 2, 2);
    unsigned last = draw(rng) & 0xFFFF;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const unsigned pick = draw(rng) % 100;
        if (pick < extreme) {
          last = draw(rng) & 1 ? 65535 : 0;
        } else if (pick < extreme + noisy) {
          last = (last + draw(rng) % (2 * spread + 1) - spread) & 0xFFFF;
        } else {
          last = draw(rng) & 0xFFFF;
        }
        f.at(x, y) = u16(last);
      }
    expect_exact_round_trip(f, dir);
  }
}

// The same frame saved twice while the view is shifted one row (a debug save of the row
// alignment): the tiles hold the view's rows.
TEST(LosslessJpegTiles, ShiftedViewDecodesItsRows) {
  TempDir dir;
  TestFrame f(600, 301, 12, 6);
  f.shift_view();
  expect_exact_round_trip(f, dir);
}

// The samples of a scan-order list of differences, reconstructed as a decoder would.
std::vector<std::uint16_t> samples_from_differences(const std::vector<int>& d, int w, int h) {
  std::vector<std::uint16_t> s(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t i =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      const int pred = x >= 2 ? s[i - 2] : y > 0 ? s[i - static_cast<std::size_t>(w)] : 32768;
      s[i] = u16(static_cast<unsigned>(pred + d[i]));
    }
  return s;
}

struct Dht {
  std::vector<int> counts;  // codes of each length 1 .. 16
  std::vector<int> symbols;
};

Dht read_dht(const std::vector<std::uint8_t>& jpeg) {
  Dht t;
  for (std::size_t i = 0; i + 4 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF || jpeg[i + 1] != 0xC4) continue;
    std::size_t p = i + 5;  // length, then class and id
    int n = 0;
    for (int len = 0; len < 16; ++len, ++p) {
      t.counts.push_back(jpeg[p]);
      n += jpeg[p];
    }
    for (int k = 0; k < n; ++k) t.symbols.push_back(jpeg[p + static_cast<std::size_t>(k)]);
    break;
  }
  return t;
}

// Difference classes with Fibonacci frequencies make an unlimited Huffman tree deeper than
// 16: the table must be limited to 16 bits, leave the all-ones code unused, and still
// decode exactly.
TEST(LosslessJpeg, SkewedClassesGiveALimitedTableThatDecodes) {
  constexpr int W = 256, H = 256;
  std::vector<int> classes;
  int a = 1, b = 1;
  for (int k = 16; k >= 0; --k) {
    classes.insert(classes.end(), static_cast<std::size_t>(a), k);
    const int c = a + b;
    a = b;
    b = c;
  }
  classes.resize(W * H, 0);
  std::mt19937 rng(7);
  std::shuffle(classes.begin(), classes.end(), rng);
  std::vector<int> d;
  for (int k : classes) {
    const int magnitude = k == 16 ? 32768 : k == 0 ? 0 : 1 << (k - 1);
    d.push_back(k == 16 ? -32768 : draw(rng) & 1 ? magnitude : -magnitude);
  }
  const std::vector<std::uint16_t> s = samples_from_differences(d, W, H);

  const std::vector<std::uint8_t> jpeg = encode_lossless_jpeg(ConstView16(s.data(), W, H, W));
  const Dht t = read_dht(jpeg);
  ASSERT_EQ(t.counts.size(), 16u);
  EXPECT_EQ(t.symbols.size(), 17u);
  EXPECT_GT(t.counts[15], 0) << "the limit was not reached: the case tests nothing";
  double kraft = 0;
  for (int len = 1; len <= 16; ++len) kraft += t.counts[static_cast<std::size_t>(len - 1)] / double(1 << len);
  EXPECT_LT(kraft, 1.0);
  EXPECT_EQ(t.symbols[0], 0) << "the most frequent class has the shortest code";

  // A frame of three such tiles side by side: each tile is this encoding.
  TempDir dir;
  TestFrame f(3 * W, H, 2, 2);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < 3 * W; ++x) f.at(x, y) = s[static_cast<std::size_t>(y * W + x % W)];
  const DngTiles tiles = encode_frame_tiles(ConstView16(f.raw.buffer, 3 * W, H, 3 * W));
  ASSERT_EQ(tiles.data.size(), 3u);
  for (const std::vector<std::uint8_t>& tile : tiles.data) EXPECT_TRUE(tile == jpeg);
  expect_exact_round_trip(f, dir);
}

TEST(LosslessJpeg, MarkersAndFrameHeader) {
  std::vector<std::uint16_t> s(32 * 3, 1000);
  const std::vector<std::uint8_t> j = encode_lossless_jpeg(ConstView16(s.data(), 32, 3, 32));
  ASSERT_GT(j.size(), 40u);
  EXPECT_EQ(j[0], 0xFF);
  EXPECT_EQ(j[1], 0xD8);
  EXPECT_EQ(j[j.size() - 2], 0xFF);
  EXPECT_EQ(j[j.size() - 1], 0xD9);
  const std::uint8_t sof_marker[2] = {0xFF, 0xC3}, sos_marker[2] = {0xFF, 0xDA};
  const auto sof = std::search(j.begin(), j.end(), std::begin(sof_marker), std::end(sof_marker));
  ASSERT_NE(sof, j.end());
  // Length 14, 16 bits, 3 rows, 16 columns, 2 components without subsampling.
  const std::vector<std::uint8_t> header(sof + 2, sof + 16);
  EXPECT_EQ(header, (std::vector<std::uint8_t>{0, 14, 16, 0, 3, 0, 16, 2, 1, 0x11, 0, 2, 0x11, 0}));
  const auto sos = std::search(j.begin(), j.end(), std::begin(sos_marker), std::end(sos_marker));
  ASSERT_NE(sos, j.end());
  // Both components on table 0, predictor 1, no point transform.
  EXPECT_EQ(std::vector<std::uint8_t>(sos + 2, sos + 12),
            (std::vector<std::uint8_t>{0, 10, 2, 1, 0x00, 2, 0x00, 1, 0, 0}));
}

TEST(LosslessJpegTiles, TileSizes) {
  struct Case {
    int width, height, tile_width, tile_length;
  };
  const Case cases[] = {
      {5920, 3950, 256, 256}, {400, 270, 256, 256}, {256, 256, 256, 256},
      {255, 257, 240, 256},   {512, 100, 240, 112}, {47, 33, 32, 48},
      {30, 22, 16, 32},       {15, 9, 16, 16},      {5, 16, 16, 16},
  };
  for (const Case& c : cases) {
    int tw = 0, tl = 0;
    choose_tile_size(c.width, c.height, tw, tl);
    EXPECT_EQ(tw, c.tile_width) << c.width << " x " << c.height;
    EXPECT_EQ(tl, c.tile_length) << c.width << " x " << c.height;
  }
}

std::size_t value_size(const test::ReadEntry& e) {
  const std::size_t unit = e.type == TIFF_RATIONAL || e.type == TIFF_SRATIONAL ? 8
                           : e.type == TIFF_LONG || e.type == TIFF_SLONG       ? 4
                           : e.type == TIFF_SHORT                              ? 2
                                                                               : 1;
  return unit * e.count;
}

// Frames smaller than one tile, held in buffers of exactly their size (a read past them
// shows in the sanitizer build): one padded 16 x 16 tile, a JPEG of 8 x 16 two-component
// rows.
TEST(LosslessJpegTiles, FramesSmallerThanATileGiveOnePaddedTile) {
  for (const Size& size : {Size{1, 1}, Size{5, 5}, Size{15, 9}, Size{16, 16}}) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(size.width * size.height), 40000);
    const DngTiles tiles = encode_frame_tiles(ConstView16(samples.data(), size.width, size.height));
    EXPECT_EQ(tiles.tile_width, 16);
    EXPECT_EQ(tiles.tile_length, 16);
    ASSERT_EQ(tiles.data.size(), 1u);
    const std::vector<std::uint8_t>& j = tiles.data[0];
    const std::uint8_t sof_marker[2] = {0xFF, 0xC3};
    const auto sof = std::search(j.begin(), j.end(), std::begin(sof_marker), std::end(sof_marker));
    ASSERT_NE(sof, j.end());
    EXPECT_EQ(std::vector<std::uint8_t>(sof + 5, sof + 9), (std::vector<std::uint8_t>{0, 16, 0, 8}));
  }
}

// The compressed file: the uncompressed one's directories with the strip tags replaced
// by the tile tags, and the tiles back to back after the preview, each a JPEG image.
TEST(LosslessJpegDng, TileTagsReplaceTheStripTagsAndPointAtTheTiles) {
  TempDir dir;
  TestFrame f(600, 300, 12, 6);
  fill(f, patterns().back().value, 1);  // a ramp: smooth, so that it compresses
  ASSERT_EQ(save_raw_dng(test::console(), f.raw, dir.file("plain.dng"), ProtectedFiles{}), 1);
  ASSERT_EQ(save_raw_dng(test::console(), f.raw, dir.file("tiled.dng"), ProtectedFiles{}, RawEncoding::lossless_jpeg), 1);
  const std::vector<std::uint8_t> plain = test::read_file_bytes(dir.file("plain.dng"));
  const std::vector<std::uint8_t> tiled = test::read_file_bytes(dir.file("tiled.dng"));

  const std::vector<test::ReadEntry> plain_main = test::read_ifd(plain, 8);
  const std::vector<test::ReadEntry> tiled_main = test::read_ifd(tiled, 8);
  const test::ReadEntry* sub = test::find_tag(tiled_main, 0x014A);
  const test::ReadEntry* exif = test::find_tag(tiled_main, 0x8769);
  ASSERT_TRUE(sub && exif);
  EXPECT_EQ(sub->value, 458u);
  EXPECT_EQ(exif->value, 740u);
  const std::vector<test::ReadEntry> tiled_raw = test::read_ifd(tiled, sub->value);
  const std::vector<test::ReadEntry> plain_raw = test::read_ifd(plain, 458);

  std::vector<std::uint16_t> tags;
  for (const test::ReadEntry& e : tiled_raw) tags.push_back(e.tag);
  EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
  for (int strip_tag : {0x0111, 0x0116, 0x0117})
    EXPECT_EQ(test::find_tag(tiled_raw, static_cast<std::uint16_t>(strip_tag)), nullptr);
  // Every other entry of the raw directory as in the uncompressed file (an out-of-line
  // value by its bytes), Compression 7.
  for (const test::ReadEntry& p : plain_raw) {
    if (p.tag == 0x0111 || p.tag == 0x0116 || p.tag == 0x0117) continue;
    const test::ReadEntry* t = test::find_tag(tiled_raw, p.tag);
    ASSERT_NE(t, nullptr) << p.tag;
    EXPECT_EQ(t->type, p.type) << p.tag;
    EXPECT_EQ(t->count, p.count) << p.tag;
    if (p.tag == 0x0103) {
      EXPECT_EQ(t->value, 7u);
      continue;
    }
    const std::size_t n = value_size(p);
    if (n <= 4) {
      EXPECT_EQ(t->value, p.value) << p.tag;
    } else {
      EXPECT_TRUE(std::equal(plain.begin() + p.value, plain.begin() + p.value + static_cast<long>(n),
                             tiled.begin() + t->value))
          << p.tag;
    }
  }
  // The main directory's entries are the same but for the header size (preview offset).
  ASSERT_EQ(tiled_main.size(), plain_main.size());
  const test::ReadEntry* tiled_preview = test::find_tag(tiled_main, 0x0111);
  const test::ReadEntry* plain_preview = test::find_tag(plain_main, 0x0111);
  ASSERT_TRUE(tiled_preview && plain_preview);
  EXPECT_TRUE(std::equal(plain.begin() + plain_preview->value,
                         plain.begin() + plain_preview->value + static_cast<long>(PREVIEW_DATA_SIZE),
                         tiled.begin() + tiled_preview->value));

  const test::ReadEntry* tw = test::find_tag(tiled_raw, 0x0142);
  const test::ReadEntry* tl = test::find_tag(tiled_raw, 0x0143);
  const test::ReadEntry* offsets = test::find_tag(tiled_raw, 0x0144);
  const test::ReadEntry* counts = test::find_tag(tiled_raw, 0x0145);
  ASSERT_TRUE(tw && tl && offsets && counts);
  EXPECT_EQ(tw->value, 256u);
  EXPECT_EQ(tl->value, 256u);
  ASSERT_EQ(offsets->count, 3u * 2u);
  ASSERT_EQ(counts->count, offsets->count);
  std::size_t at = tiled_preview->value + PREVIEW_DATA_SIZE;
  for (std::uint32_t i = 0; i < offsets->count; ++i) {
    const std::uint32_t offset = test::le32(tiled, offsets->value + 4 * i);
    const std::uint32_t count = test::le32(tiled, counts->value + 4 * i);
    EXPECT_EQ(offset, at) << "tile " << i;
    ASSERT_LE(offset + count, tiled.size());
    EXPECT_EQ(tiled[offset], 0xFF);
    EXPECT_EQ(tiled[offset + 1], 0xD8);
    EXPECT_EQ(tiled[offset + count - 2], 0xFF);
    EXPECT_EQ(tiled[offset + count - 1], 0xD9);
    at = offset + count;
  }
  EXPECT_EQ(at, tiled.size());
  EXPECT_LT(tiled.size(), plain.size());
}

}  // namespace
}  // namespace lumaweld
