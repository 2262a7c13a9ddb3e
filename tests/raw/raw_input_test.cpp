#include "raw/raw_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "driver/file_data.h"

namespace lumaweld {
namespace {

// Parses `text` as a PGM header and returns it with the next byte of the stream (-1 at
// its end), which shows where the header stopped.
std::pair<PgmHeader, int> parse(const std::string& text) {
  std::string buf = text;
  std::FILE* f = fmemopen(buf.data(), buf.size(), "rb");
  if (!f) return {PgmHeader{}, -2};
  PgmHeader h = parse_pgm_header(f);
  const int next = std::fgetc(f);
  std::fclose(f);
  return {h, next};
}

TEST(PgmHeader, Table) {
  struct Case {
    std::string text;
    bool valid;
    std::int64_t w, h, max;
    int next;  // first byte after the header
  } cases[] = {
      {"P5\n320 220\n65535\nAB", true, 320, 220, 65535, 'A'},
      {"P5 320 220 65535 AB", true, 320, 220, 65535, 'A'},
      // Exactly one whitespace character ends the header, even when more follow.
      {"P5\n4 3\n65535\n\nX", true, 4, 3, 65535, '\n'},
      {"P5\t4\r3\v65535\fX", true, 4, 3, 65535, 'X'},
      // Comments: a line of its own, a comment right after the magic, one inside a number.
      {"P5\n# made by dcraw 9.28\n4 3\n65535\nX", true, 4, 3, 65535, 'X'},
      {"P5# 7 8 9\n4 3 65535 X", true, 4, 3, 65535, 'X'},
      // The newline that ends a comment completes the number it interrupted.
      {"P5\n12#c\n3 4 5 X", true, 12, 3, 4, '5'},
      {"P5\n1#6\n6 12 65535\nX", true, 1, 6, 12, '6'},
      // A comment after the third number: the newline ending it is the final whitespace.
      {"P5 4 3 65535#x\nX", true, 4, 3, 65535, 'X'},
      // Stray characters between numbers are ignored.
      {"P5 w=4, h=3, m=255 X", false, 0, 0, 0, 0},
      {"P5 :4 ;3 ,255 X", true, 4, 3, 255, 'X'},
      // Invalid: wrong magic, end of stream, a number followed by neither digit nor space.
      {"P6\n4 3\n65535\n", false, 0, 0, 0, 0},
      {"p5\n4 3\n65535\n", false, 0, 0, 0, 0},
      {"P", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      {"P5\n4 3", false, 0, 0, 0, 0},
      {"P5\n4 3\n65535", false, 0, 0, 0, 0},
      {"P5\n4 3 # the end\n", false, 0, 0, 0, 0},
      {"P5\n4x3 65535\n", false, 0, 0, 0, 0},
      {"P5\n4 3,65535\n", false, 0, 0, 0, 0},
      // Absurdly long numbers saturate instead of wrapping.
      {"P5\n99999999999999999999999999 3 1 X", true, -1, 3, 1, 'X'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [h, next] = parse(c.text);
    ASSERT_EQ(h.valid, c.valid);
    if (!c.valid) continue;
    if (c.w >= 0) {
      EXPECT_EQ(h.width, c.w);
    } else {
      EXPECT_GT(h.width, std::int64_t{1} << 40);
    }
    EXPECT_EQ(h.height, c.h);
    EXPECT_EQ(h.max_value, c.max);
    EXPECT_EQ(next, c.next);
  }
}

TEST(SizeLine, ScansLikeTheFormat) {
  struct Case {
    const char* line;
    const char* prefix;
    int count, a, b;
  } cases[] = {
      {"Full size: 5920 x 3950\n", "Full size: ", 2, 5920, 3950},
      {"Output size: 5796 x 3870\n", "Output size: ", 2, 5796, 3870},
      {"Full size: 12x34", "Full size: ", 2, 12, 34},
      {"Full size:    +12   x  -4 trailing", "Full size: ", 2, 12, -4},
      {"Full size: abc\n", "Full size: ", 0, 0, 0},
      {"Full size: 12\n", "Full size: ", 1, 12, 0},
      {"Full size: 12 by 34\n", "Full size: ", 1, 12, 0},
      {"Full size: 12 x\n", "Full size: ", 1, 12, 0},
      {"Full size: 99999999999999999999 x 1\n", "Full size: ", 2, 2147483647, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int a = 0, b = 0;
    EXPECT_EQ(scan_size_line(c.line, c.prefix, a, b), c.count);
    if (c.count >= 1) {
      EXPECT_EQ(a, c.a);
    }
    if (c.count == 2) {
      EXPECT_EQ(b, c.b);
    }
  }
}

// A frame in memory with the default levels, as loaded.
struct TestFrame {
  int w, h;
  std::vector<std::uint16_t> samples;
  RawDescriptor raw;
  TestFrame(int width, int height, std::uint16_t fill)
      : w(width),
        h(height),
        samples(static_cast<std::size_t>(width) * static_cast<std::size_t>(height + 1), fill) {
    raw.buffer = samples.data();
    raw.width = w;
    raw.height = h;
    raw.pitch = 2 * w;
    raw.frame_size = raw.pitch * h;
  }
  std::uint16_t& at(int x, int y) {
    return samples[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
  }
  // Rows whose phase (y mod 4) is 2 or 3 get `bright`.
  void interlace(std::uint16_t dark, std::uint16_t bright) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) at(x, y) = (y % 4 >= 2) ? bright : dark;
  }
};

TEST(CheckInterlaced, FlatFrameFailsInterlacedFramePasses) {
  TestFrame flat(40, 30, 3000);
  EXPECT_FALSE(check_interlaced(flat.raw));

  // Rows two apart differ by one EV above black: passes.
  TestFrame one_ev(40, 30, 0);
  one_ev.interlace(2048 + 1000, 2048 + 2000);
  EXPECT_TRUE(check_interlaced(one_ev.raw));

  // Just below and just above the 0.5 EV threshold (mean over all pairs).
  TestFrame below(40, 30, 0);
  below.interlace(2048 + 1000, static_cast<std::uint16_t>(2048 + std::lround(1000 * std::pow(2.0, 0.49))));
  EXPECT_FALSE(check_interlaced(below.raw));
  TestFrame above(40, 30, 0);
  above.interlace(2048 + 1000, static_cast<std::uint16_t>(2048 + std::lround(1000 * std::pow(2.0, 0.51))));
  EXPECT_TRUE(check_interlaced(above.raw));
}

// A mean of exactly 0.5 EV is not above the threshold, one pair more is; the decision
// is the same on every thread count. Even columns differ by one EV, odd ones not at all.
TEST(CheckInterlaced, MeanAtTheThresholdDecidesAsOneRunningSum) {
  struct Case {
    int flipped_odd_columns;   // odd columns given the one-EV difference too
    int flipped_even_columns;  // even columns given none
    bool expected;
  };
  const Case cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, false}, {2, 2, false}, {3, 2, true}};
  for (const Case& c : cases) {
    TestFrame f(40, 203, 0);
    for (int y = 0; y < f.h; ++y)
      for (int x = 0; x < f.w; ++x) {
        const bool differs = (x % 2 == 0) ? x >= 2 + 2 * c.flipped_even_columns : x < 3 + 2 * c.flipped_odd_columns;
        f.at(x, y) = static_cast<std::uint16_t>(y % 4 >= 2 && differs ? 2048 + 2000 : 2048 + 1000);
      }
    for (int threads : {1, 3, 16}) {
      set_thread_count(threads);
      EXPECT_EQ(check_interlaced(f.raw), c.expected)
          << c.flipped_odd_columns << " odd, " << c.flipped_even_columns << " even, " << threads << " threads";
    }
  }
  set_thread_count(0);
}

TEST(CheckInterlaced, SmallFramesFail) {
  for (int h : {0, 1, 2, 3, 4}) {
    TestFrame f(40, h, 0);
    f.interlace(2100, 9000);
    EXPECT_FALSE(check_interlaced(f.raw)) << h;
  }
  TestFrame five(40, 5, 0);
  five.interlace(3000, 9000);
  EXPECT_TRUE(check_interlaced(five.raw));
  TestFrame narrow(4, 40, 0);  // no column from 2 to width - 3
  narrow.interlace(3000, 9000);
  EXPECT_FALSE(check_interlaced(narrow.raw));
}

TEST(CheckInterlaced, NearBlackAndClippedPairsAreLeftOut) {
  // Interlaced by 2 EV, but the bright rows clip at the white level: every pair has one
  // clipped sample and none is counted.
  TestFrame clipped(40, 30, 0);
  clipped.interlace(2048 + 3000, 15000);
  EXPECT_FALSE(check_interlaced(clipped.raw));
  // Dark rows just below the clip: counted, 15000 - 1 is not clipped.
  TestFrame below_clip(40, 30, 0);
  below_clip.interlace(2048 + 3000, 14999);
  EXPECT_TRUE(check_interlaced(below_clip.raw));

  // Both samples at most black + 32: skipped, although log2 would differ by 5 EV.
  TestFrame near_black(40, 30, 0);
  near_black.interlace(2049, 2048 + 32);
  EXPECT_FALSE(check_interlaced(near_black.raw));
  // One of them above black + 32: counted.
  TestFrame one_above(40, 30, 0);
  one_above.interlace(2049, 2048 + 33);
  EXPECT_TRUE(check_interlaced(one_above.raw));

  // Values beyond the 14-bit range (a camera that does not fit) are skipped, not read
  // past the table.
  TestFrame wild(40, 30, 0);
  wild.interlace(3000, 60000);
  EXPECT_FALSE(check_interlaced(wild.raw));
}

TEST(CheckInterlaced, OnlyRowsAndColumnsInsideTheMarginCount) {
  // A flat frame whose outer two rows and columns are wildly different: still fails.
  TestFrame f(40, 30, 3000);
  for (int x = 0; x < 40; ++x) f.at(x, 0) = f.at(x, 1) = 12000;
  for (int y = 0; y < 30; ++y) f.at(0, y) = f.at(1, y) = f.at(38, y) = f.at(39, y) = 12000;
  EXPECT_FALSE(check_interlaced(f.raw));
  // The last two rows take part only as the lower sample of a pair.
  for (int x = 0; x < 40; ++x) f.at(x, 28) = f.at(x, 29) = 12000;
  EXPECT_FALSE(check_interlaced(f.raw));  // 2 of 26 rows: a mean of 0.26 EV
}

TEST(LoadRawDescriptor, GeometryFromTheFrameAndBorders) {
  FileData ctx;
  ctx.frame.allocate(40, 30, 1);
  ctx.left_border = 6;
  ctx.top_border = 4;
  RawDescriptor raw;
  raw.black_level = 8192;
  raw.white_level = 60000;
  raw.color_matrix[0] = SRational{6722, 10000};
  load_raw_descriptor(raw, ctx.frame, ctx.left_border, ctx.top_border);
  EXPECT_EQ(raw.buffer, ctx.frame.data());
  EXPECT_EQ(raw.width, 40);
  EXPECT_EQ(raw.height, 30);
  EXPECT_EQ(raw.pitch, 80);
  EXPECT_EQ(raw.frame_size, 2400);
  EXPECT_EQ(raw.bits_per_pixel, 16);
  EXPECT_EQ(raw.black_level, 2048);
  EXPECT_EQ(raw.white_level, 15000);
  EXPECT_EQ(raw.active_area.y1, 4);
  EXPECT_EQ(raw.active_area.x1, 6);
  EXPECT_EQ(raw.active_area.y2, 30);
  EXPECT_EQ(raw.active_area.x2, 40);
  EXPECT_EQ(raw.crop.x, 0);
  EXPECT_EQ(raw.crop.y, 0);
  EXPECT_EQ(raw.crop.width, 34);
  EXPECT_EQ(raw.crop.height, 26);
  EXPECT_EQ(raw.cfa_pattern, CFA_RGGB);
  EXPECT_EQ(raw.exposure_bias.num, 0);
  EXPECT_EQ(raw.exposure_bias.den, 0);
  EXPECT_EQ(raw.color_matrix[0].num, 6722);
  // The spare row is part of the allocation and zero.
  ASSERT_EQ(ctx.frame.size(), 40u * 31u);
  for (int x = 0; x < 40; ++x) EXPECT_EQ(ctx.frame.data()[30 * 40 + x], 0);
}

}  // namespace
}  // namespace lumaweld
