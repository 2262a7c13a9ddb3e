#include "raw/levels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/parallel.h"
#include "raw/frame_copy.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumaweld {

namespace {

constexpr int WHITE_MARGIN = 500;
constexpr int WHITE_REPEATS = 50;
constexpr int MIN_BORDER = 10;

// The frame as the debug image `name`, its descriptor holding the level just measured.
void save_with_level(Report& report, const RawDescriptor& raw, int RawDescriptor::*level, int value,
                     const char* name) {
  RawDescriptor with_level = raw;
  with_level.*level = value;
  report.debug_image(name, with_level);
}

}  // namespace

int detect_white_level(Report& report, const RawDescriptor& raw, bool debug_black) {
  // Per colour class: the running maximum, how often it has come up, and the last maximum
  // that came up more than WHITE_REPEATS times. A sample below the starting maximum never
  // changes anything.
  const int start = (5 * raw.white_level) / 6;
  int maximum[8], candidate[8], count[8];
  for (int c = 0; c < 8; ++c) {
    maximum[c] = start;
    candidate[c] = maximum[c] + WHITE_MARGIN;
    count[c] = 0;
  }
  const ActiveArea& a = raw.active_area;
  const ConstView16 frame = frame_view(raw);

  // Blocks of rows in parallel. Each block lists, per class, the values that were a new
  // maximum within the block (from start on) and how often each came up before the next
  // one; running these lists in block order repeats the scan of the whole area exactly.
  struct Record {
    int value, count;
  };
  constexpr int BLOCK_ROWS = 32;
  const int rows = std::max(a.y2 - a.y1, 0);
  const int blocks = (rows + BLOCK_ROWS - 1) / BLOCK_ROWS;
  std::vector<std::vector<Record>> records(static_cast<std::size_t>(blocks) * 8);
  parallel_blocks(0, rows, BLOCK_ROWS, [&](int lo, int hi, int) {
    std::vector<Record>* list = &records[static_cast<std::size_t>(lo / BLOCK_ROWS) * 8];
    int local[8];
    for (int& m : local) m = start - 1;
    auto scan = [&](const std::uint16_t* row, int y, int x_begin, int x_end) {
      for (int x = x_begin; x < x_end; ++x) {
        const int c = (y % 4) + 4 * (x % 2);
        const int p = row[x];
        if (p > local[c]) {
          local[c] = p;
          list[c].push_back({p, 1});
        } else if (p == local[c] && !list[c].empty()) {  // start - 1 is no record
          ++list[c].back().count;
        }
      }
    };
    for (int y = a.y1 + lo; y < a.y1 + hi; ++y) {
      const std::uint16_t* row = frame.row(y);
      int x = a.x1;
#if defined(__SSE2__)
      // A sample below start changes nothing (every maximum is at least start - 1, and the
      // class has no record while it is start - 1): eight samples at a time, only groups
      // holding one at or above start are scanned, in order.
      if (start > 0 && start <= 65536) {
        const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
        const __m128i below = _mm_set1_epi16(static_cast<short>((start - 1) ^ 0x8000));
        for (; x + 8 <= a.x2; x += 8) {
          const __m128i p = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), flip);
          if (_mm_movemask_epi8(_mm_cmpgt_epi16(p, below)) != 0) scan(row, y, x, x + 8);
        }
      }
#endif
      scan(row, y, x, a.x2);
    }
  });
  for (int b = 0; b < blocks; ++b)
    for (int c = 0; c < 8; ++c)
      for (const Record& r : records[static_cast<std::size_t>(b) * 8 + static_cast<std::size_t>(c)]) {
        if (r.value > maximum[c]) {  // a new maximum: counted from its first sample
          maximum[c] = r.value;
          count[c] = r.count;
        } else if (r.value == maximum[c]) {
          count[c] += r.count;
        } else {
          continue;
        }
        if (count[c] > WHITE_REPEATS) candidate[c] = maximum[c];
      }
  const int white_level = *std::min_element(candidate, candidate + 8) - WHITE_MARGIN;
  report.printf("White level     : %d\n", white_level);
  if (debug_black) save_with_level(report, raw, &RawDescriptor::white_level, white_level, "untouched.dng");
  return white_level;
}

bool black_borders_usable(int left_border, int top_border) {
  return left_border >= MIN_BORDER && top_border >= MIN_BORDER;
}

namespace {

// The black frame: each row's smoothed offset from the left border, plus, from row Z on,
// the top border's column pattern of the row's phase. It is never stored: a sample is
//   row_black[y] + column_pattern[(y - Z) % 4][x]   (16-bit arithmetic; rows below Z: row_black[y]).
struct BlackFrame {
  int Z = 0;
  std::vector<std::uint16_t> row_black;
  std::vector<std::int32_t> column_pattern[4];

  std::uint16_t at(int x, int y) const {
    const std::uint16_t b = row_black[static_cast<std::size_t>(y)];
    if (y < Z) return b;
    return static_cast<std::uint16_t>(b + column_pattern[(y - Z) % 4][static_cast<std::size_t>(x)]);
  }
};

// Row offsets: mean of border columns 2 .. L-9. A border of exactly 10 columns leaves
// no column to average; its rows then take the current black level (no drift measured).
std::vector<std::int32_t> measure_row_offsets(ConstView16 frame, int L, int black_level) {
  std::vector<std::int32_t> rowoff(static_cast<std::size_t>(frame.height));
  parallel_for(0, frame.height, [&](int y) {
    if (L > MIN_BORDER) {
      // 64-bit: a border tens of thousands of columns wide overflows 32 bits.
      std::int64_t sum = 0;
      for (int x = 2; x <= L - 9; ++x) sum += frame.at(x, y);
      rowoff[static_cast<std::size_t>(y)] = static_cast<std::int32_t>(sum / (L - 10));
    } else {
      rowoff[static_cast<std::size_t>(y)] = black_level;
    }
  });
  return rowoff;
}

// Row smoothing over 20 rows of the same phase, rows above Z left out, stored as 16-bit
// samples.
std::vector<std::uint16_t> smooth_row_offsets(const std::vector<std::int32_t>& rowoff, int Z) {
  const int H = static_cast<int>(rowoff.size());
  std::vector<std::int32_t> smoothed(static_cast<std::size_t>(H));
  parallel_for(0, H, [&](int y) {
    std::int32_t sum = 0, used = 0;
    for (int yy = y - 40; yy <= y + 36; yy += 4) {
      if (yy >= Z && yy < H) {
        sum += rowoff[static_cast<std::size_t>(yy)];
        ++used;
      }
    }
    smoothed[static_cast<std::size_t>(y)] = used ? sum / used : rowoff[static_cast<std::size_t>(y)];
  });
  std::vector<std::uint16_t> row_black(static_cast<std::size_t>(H));
  for (int y = 0; y < H; ++y)
    row_black[static_cast<std::size_t>(y)] =
        static_cast<std::uint16_t>(smoothed[static_cast<std::size_t>(y)]);
  return row_black;
}

// Column pattern of the top border, per row phase q and column phase: the difference of
// rows Z + q and Z + q + 4 to their row black, averaged over the same column phase within
// -1024 ... +1016 columns.
void measure_column_pattern(ConstView16 frame, BlackFrame& black) {
  const int W = frame.width;
  std::vector<std::int64_t> prefix(static_cast<std::size_t>(W / 8 + 2));  // sums of up to W / 8 offsets
  for (int q = 0; q < 4; ++q) {
    const int r0 = black.Z + q;
    std::vector<std::int32_t>& coloff = black.column_pattern[q];
    coloff.assign(static_cast<std::size_t>(W), 0);
    const int ref =
        (black.row_black[static_cast<std::size_t>(r0)] + black.row_black[static_cast<std::size_t>(r0 + 4)]) /
        2;
    for (int u = 0; u < 8; ++u) {
      for (int x = u; x < W; x += 8)
        coloff[static_cast<std::size_t>(x)] = ((frame.at(x, r0) - ref) + (frame.at(x, r0 + 4) - ref)) / 2;
      // Window sums from running totals (integer sums, the same in any order).
      const int n = u < W ? (W - 1 - u) / 8 + 1 : 0;
      prefix[0] = 0;
      for (int k = 0; k < n; ++k)
        prefix[static_cast<std::size_t>(k) + 1] =
            prefix[static_cast<std::size_t>(k)] + coloff[static_cast<std::size_t>(u + 8 * k)];
      for (int k = 0; k < n; ++k) {
        const int lo = std::max(k - 128, 0);
        const int hi = std::min(k + 127, n - 1);
        const std::int64_t sum =
            prefix[static_cast<std::size_t>(hi) + 1] - prefix[static_cast<std::size_t>(lo)];
        coloff[static_cast<std::size_t>(u + 8 * k)] = static_cast<std::int32_t>(sum / (hi - lo + 1));
      }
    }
  }
}

// "black.dng": the black frame itself, its levels the lowest and highest value of the
// active area.
void save_black_frame(Report& report, const RawDescriptor& raw, const BlackFrame& black) {
  const int W = raw.width, H = raw.height;
  FrameCopy image(raw);
  const View16 samples = image.view();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) samples.at(x, y) = black.at(x, y);
  const ActiveArea& a = raw.active_area;
  int lo = 65535, hi = 0;
  for (int y = a.y1; y < a.y2; ++y)
    for (int x = a.x1; x < a.x2; ++x) {
      const int v = samples.at(x, y);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  if (lo > hi) lo = hi = raw.black_level;  // empty active area
  image.set_levels(lo, hi);
  report.debug_image("black.dng", image.raw());
}

// The smallest and largest column pattern value of each row phase: a row whose black
// values cannot leave the 16-bit range is then summed or subtracted without wrapping.
struct PatternBounds {
  std::int32_t lo[4] = {0, 0, 0, 0}, hi[4] = {0, 0, 0, 0};
  std::int64_t sum[4] = {0, 0, 0, 0};  // over columns L .. W-1
};

PatternBounds pattern_bounds(const BlackFrame& black, int W, int L) {
  PatternBounds b;
  for (int q = 0; q < 4; ++q) {
    const std::vector<std::int32_t>& cp = black.column_pattern[q];
    if (cp.empty()) continue;
    b.lo[q] = *std::min_element(cp.begin(), cp.end());
    b.hi[q] = *std::max_element(cp.begin(), cp.end());
    for (int x = std::max(L, 0); x < W; ++x) b.sum[q] += cp[static_cast<std::size_t>(x)];
  }
  return b;
}

// Reference level: mean black frame over the image area (a 64-bit integer sum). With no
// image area there is nothing to level against: `fallback`.
double mean_black_level(const BlackFrame& black, const PatternBounds& bounds, int W, int H, int L, int T,
                        double fallback) {
  std::vector<std::int64_t> row_sums(static_cast<std::size_t>(H), 0);
  parallel_for(T, H, [&](int y) {
    const int b = black.row_black[static_cast<std::size_t>(y)];
    const int q = (y - black.Z) % 4;
    const std::int64_t n = std::max(W - L, 0);
    std::int64_t sum = 0;
    if (y < black.Z) {
      sum = n * b;
    } else if (b + bounds.lo[q] >= 0 && b + bounds.hi[q] <= 65535) {
      // No value of the row wraps: the row's black plus the pattern's own sum.
      sum = n * b + bounds.sum[q];
    } else {
      for (int x = L; x < W; ++x) sum += black.at(x, y);
    }
    row_sums[static_cast<std::size_t>(y)] = sum;
  });
  std::int64_t sum = 0;
  for (const std::int64_t r : row_sums) sum += r;
  const std::int64_t count = static_cast<std::int64_t>(H - T) * (W - L);
  return count > 0 ? static_cast<double>(sum) / static_cast<double>(count) : fallback;
}

// Every sample moves by (mean - its black frame value), kept to the 14-bit range.
void subtract_black_frame(View16 frame, const BlackFrame& black, const PatternBounds& bounds, double mean) {
  // The move for every black value k, from the expression itself: trunc(mean - k).
  std::vector<int> move(65536);
  for (int k = 0; k < 65536; ++k) move[static_cast<std::size_t>(k)] = static_cast<int>(std::trunc(mean - k));
  // Up to `linear_end` the moves are those of whole numbers, m - k, plus `up` past m where
  // truncation rounds a negative difference up. For a mean that is a ratio of integers
  // that is every k; rows with other values take the table.
  const int m = move[0];
  const int up = m + 1 < 65536 && move[static_cast<std::size_t>(m) + 1] == 0 ? 1 : 0;
  int linear_end = 0;
  while (linear_end < 65536 &&
         move[static_cast<std::size_t>(linear_end)] == m - linear_end + (linear_end > m ? up : 0))
    ++linear_end;
  const std::vector<std::int32_t> no_pattern(static_cast<std::size_t>(frame.width), 0);

  parallel_for(0, frame.height, [&](int y) {
    std::uint16_t* row = frame.row(y);
    const int b = black.row_black[static_cast<std::size_t>(y)];
    const bool patterned = y >= black.Z;
    const int q = patterned ? (y - black.Z) % 4 : 0;
    const std::int32_t* cp = patterned ? black.column_pattern[q].data() : no_pattern.data();
    const int lo = patterned ? b + bounds.lo[q] : b;
    const int hi = patterned ? b + bounds.hi[q] : b;
    int x = 0;
#if defined(__SSE2__)
    if (lo >= 0 && hi < linear_end) {
      // Eight samples at a time, in 32-bit lanes; the 14-bit clamp after a saturating
      // pack to 16 bits gives the same as clamping the 32-bit values.
      const __m128i zero = _mm_setzero_si128();
      const __m128i m_b = _mm_set1_epi32(m - b);
      const __m128i b4 = _mm_set1_epi32(b);
      const __m128i m4 = _mm_set1_epi32(m);
      const __m128i up4 = _mm_set1_epi32(up);
      const __m128i top = _mm_set1_epi16(16383);
      for (; x + 8 <= frame.width; x += 8) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cp + x));
        const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cp + x + 4));
        // move = m - k + (k > m ? up : 0), k = b + c
        const __m128i k0 = _mm_add_epi32(b4, c0), k1 = _mm_add_epi32(b4, c1);
        const __m128i d0 = _mm_add_epi32(_mm_sub_epi32(m_b, c0), _mm_and_si128(_mm_cmpgt_epi32(k0, m4), up4));
        const __m128i d1 = _mm_add_epi32(_mm_sub_epi32(m_b, c1), _mm_and_si128(_mm_cmpgt_epi32(k1, m4), up4));
        const __m128i v0 = _mm_add_epi32(_mm_unpacklo_epi16(r, zero), d0);
        const __m128i v1 = _mm_add_epi32(_mm_unpackhi_epi16(r, zero), d1);
        const __m128i v = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(v0, v1), zero), top);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), v);
      }
    }
#endif
    for (; x < frame.width; ++x) {
      const int k = static_cast<std::uint16_t>(b + cp[x]);
      const int v = row[x] + move[static_cast<std::size_t>(k)];
      row[x] = static_cast<std::uint16_t>(std::clamp(v, 0, 16383));
    }
  });
}

}  // namespace

std::optional<int> detect_black_level(Report& report, RawDescriptor& raw, int left_border, int top_border,
                                      bool debug_black) {
  const int L = left_border, T = top_border;
  if (!black_borders_usable(L, T)) {
    report.printf("Black borders   : N/A\n");
    return std::nullopt;
  }
  report.printf("Black borders   : %d left, %d top\n", L, T);

  const View16 frame = frame_view(raw);
  BlackFrame black;
  black.Z = 4 * ((T - 10) / 4);
  black.row_black = smooth_row_offsets(measure_row_offsets(frame, L, raw.black_level), black.Z);
  measure_column_pattern(frame, black);
  if (debug_black) save_black_frame(report, raw, black);

  const PatternBounds bounds = pattern_bounds(black, raw.width, L);
  const double mean =
      mean_black_level(black, bounds, raw.width, raw.height, L, T, static_cast<double>(raw.black_level));
  subtract_black_frame(frame, black, bounds, mean);

  const int black_level = static_cast<int>(std::lround(mean));
  report.printf("Black level     : %d\n", black_level);
  if (debug_black) save_with_level(report, raw, &RawDescriptor::black_level, black_level, "subtracted.dng");
  return black_level;
}

Levels scale_levels_to_16bit(Levels levels) { return {4 * levels.black, 4 * levels.white}; }

void scale_samples_to_16bit(View16 frame) {
  parallel_rows(0, frame.height, [&](int lo, int hi) {
    for (int y = lo; y < hi; ++y) {
      std::uint16_t* row = frame.row(y);
      int x = 0;
#if defined(__SSE2__)
      const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
      const __m128i top14 = _mm_set1_epi16(static_cast<short>(16383 ^ 0x8000));
      for (; x + 8 <= frame.width; x += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        // Samples above 16383 become all ones, the others move up by two bits.
        const __m128i over = _mm_cmpgt_epi16(_mm_xor_si128(v, flip), top14);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_or_si128(_mm_slli_epi16(v, 2), over));
      }
#endif
      for (; x < frame.width; ++x) {
        // A sample above the 14-bit range would wrap when shifted: keep it at the 16-bit top.
        const int v = row[x] << 2;
        row[x] = static_cast<std::uint16_t>(std::min(v, 65535));
      }
    }
  });
}

BorderStats measure_border_noise(ConstView16 frame, int black_level, int x_end, int y_start, int y_end,
                                 int y_step) {
  const BorderStats nothing{static_cast<double>(black_level), 8.0};
  if (y_end <= y_start) return nothing;
  // Keep the strip inside the frame whatever the caller's geometry.
  x_end = std::min(x_end, frame.width);
  y_end = std::min(y_end, frame.height);
  if (y_step < 1) y_step = 1;
  while (y_start < 0) y_start += y_step;
  std::int64_t sum = 0, n = 0;
  for (int y = y_start; y < y_end; y += y_step)
    for (int x = 8; x < x_end; ++x) {
      sum += frame.at(x, y);
      ++n;
    }
  if (n == 0) return nothing;
  const double mean = static_cast<double>(sum) / static_cast<double>(n);
  // One sample carries no spread: keep its mean, report the default deviation.
  if (n == 1) return {mean, 8.0};
  double s = 0;
  for (int y = y_start; y < y_end; y += y_step)
    for (int x = 8; x < x_end; ++x) {
      const double d = frame.at(x, y) - mean;
      s += d * d;
    }
  return {mean, std::sqrt(s / static_cast<double>(n - 1))};
}

}  // namespace lumaweld
