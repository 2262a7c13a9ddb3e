#include "raw/levels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/parallel.h"
#include "dng/dng_save.h"
#include "platform/output_folder.h"

namespace lumaweld {

namespace {

constexpr int WHITE_MARGIN = 500;
constexpr int WHITE_REPEATS = 50;
constexpr int MIN_BORDER = 10;

inline std::size_t at(int x, int y, int width) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

}  // namespace

int detect_white_level(RawDescriptor& raw, bool debug_black) {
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
    for (int y = a.y1 + lo; y < a.y1 + hi; ++y) {
      const std::uint16_t* row = raw.buffer + at(0, y, raw.width);
      for (int x = a.x1; x < a.x2; ++x) {
        const int c = (y % 4) + 4 * (x % 2);
        const int p = row[x];
        if (p > local[c]) {
          local[c] = p;
          list[c].push_back({p, 1});
        } else if (p == local[c] && !list[c].empty()) {  // start - 1 is no record
          ++list[c].back().count;
        }
      }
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
  raw.white_level = *std::min_element(candidate, candidate + 8) - WHITE_MARGIN;
  std::printf("White level     : %d\n", raw.white_level);
  if (debug_black) save_raw_dng(raw, debug_file("untouched.dng"));
  return raw.white_level;
}

bool black_borders_usable(int left_border, int top_border) {
  return left_border >= MIN_BORDER && top_border >= MIN_BORDER;
}

bool detect_black_level(RawDescriptor& raw, int left_border, int top_border, bool debug_black) {
  const int L = left_border, T = top_border;
  if (!black_borders_usable(L, T)) {
    std::printf("Black borders   : N/A\n");
    return false;
  }
  std::printf("Black borders   : %d left, %d top\n", L, T);

  const int W = raw.width, H = raw.height;
  std::uint16_t* const pixels = raw.buffer;
  const int Z = 4 * ((T - 10) / 4);

  std::vector<std::int32_t> rowoff(static_cast<std::size_t>(H));
  std::vector<std::int32_t> smoothed(static_cast<std::size_t>(H));

  // Row offsets: mean of border columns 2 .. L-9. A border of exactly 10 columns leaves
  // no column to average; its rows then take the current black level (no drift measured).
  parallel_for(0, H, [&](int y) {
    if (L > MIN_BORDER) {
      // 64-bit: a border tens of thousands of columns wide overflows 32 bits.
      std::int64_t sum = 0;
      for (int x = 2; x <= L - 9; ++x) sum += pixels[at(x, y, W)];
      rowoff[static_cast<std::size_t>(y)] = static_cast<std::int32_t>(sum / (L - 10));
    } else {
      rowoff[static_cast<std::size_t>(y)] = raw.black_level;
    }
  });

  // Row smoothing over 20 rows of the same phase, rows above Z left out. The black frame
  // starts as each row's smoothed offset, stored as a 16-bit sample.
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

  // Column pattern of the top border, per row phase and column phase: column_pattern[q][x]
  // is added to every row r >= Z with (r - Z) % 4 == q. Each sample of the black frame gets
  // exactly one such addition, so the frame is never stored: a sample is
  //   row_black[y] + column_pattern[(y - Z) % 4][x]   (16-bit arithmetic; rows below Z: row_black[y]).
  std::vector<std::int32_t> column_pattern[4];
  std::vector<std::int64_t> prefix(static_cast<std::size_t>(W / 8 + 2));  // sums of up to W / 8 offsets
  for (int q = 0; q < 4; ++q) {
    const int r0 = Z + q;
    std::vector<std::int32_t>& coloff = column_pattern[q];
    coloff.assign(static_cast<std::size_t>(W), 0);
    const int ref =
        (row_black[static_cast<std::size_t>(r0)] + row_black[static_cast<std::size_t>(r0 + 4)]) / 2;
    for (int u = 0; u < 8; ++u) {
      for (int x = u; x < W; x += 8)
        coloff[static_cast<std::size_t>(x)] =
            ((pixels[at(x, r0, W)] - ref) + (pixels[at(x, r0 + 4, W)] - ref)) / 2;
      // Mean over the same phase within -1024 ... +1016 columns: window sums from running
      // totals (integer sums, the same in any order).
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
  auto black_at = [&](int x, int y) -> std::uint16_t {
    const std::uint16_t b = row_black[static_cast<std::size_t>(y)];
    if (y < Z) return b;
    return static_cast<std::uint16_t>(b + column_pattern[(y - Z) % 4][static_cast<std::size_t>(x)]);
  };

  if (debug_black) {
    std::vector<std::uint16_t> black_frame(static_cast<std::size_t>(W) * static_cast<std::size_t>(H));
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) black_frame[at(x, y, W)] = black_at(x, y);
    const ActiveArea& a = raw.active_area;
    int lo = 65535, hi = 0;
    for (int y = a.y1; y < a.y2; ++y)
      for (int x = a.x1; x < a.x2; ++x) {
        const int v = black_frame[at(x, y, W)];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    if (lo > hi) lo = hi = raw.black_level;  // empty active area
    std::uint16_t* const saved_buffer = raw.buffer;
    const int saved_black = raw.black_level, saved_white = raw.white_level;
    raw.buffer = black_frame.data();
    raw.black_level = lo;
    raw.white_level = hi;
    save_raw_dng(raw, debug_file("black.dng"));
    raw.buffer = saved_buffer;
    raw.black_level = saved_black;
    raw.white_level = saved_white;
  }

  // Reference level: mean black frame over the image area (a 64-bit integer sum).
  std::vector<std::int64_t> row_sums(static_cast<std::size_t>(H), 0);
  parallel_for(T, H, [&](int y) {
    std::int64_t sum = 0;
    for (int x = L; x < W; ++x) sum += black_at(x, y);
    row_sums[static_cast<std::size_t>(y)] = sum;
  });
  std::int64_t sum = 0;
  for (const std::int64_t r : row_sums) sum += r;
  const std::int64_t count = static_cast<std::int64_t>(H - T) * (W - L);
  // No image area: nothing to level against, keep the current black level.
  const double mean = count > 0 ? static_cast<double>(sum) / static_cast<double>(count)
                                : static_cast<double>(raw.black_level);

  parallel_for(0, H, [&](int y) {
    for (int x = 0; x < W; ++x) {
      std::uint16_t& p = pixels[at(x, y, W)];
      const int v = p + static_cast<int>(std::trunc(mean - black_at(x, y)));
      p = static_cast<std::uint16_t>(std::clamp(v, 0, 16383));
    }
  });

  raw.black_level = static_cast<int>(std::lround(mean));
  std::printf("Black level     : %d\n", raw.black_level);
  if (debug_black) save_raw_dng(raw, debug_file("subtracted.dng"));
  return true;
}

void scale_levels_to_16bit(RawDescriptor& raw) {
  raw.black_level *= 4;
  raw.white_level *= 4;
}

BorderStats measure_border_noise(const RawDescriptor& raw, int x_end, int y_start, int y_end, int y_step) {
  const BorderStats nothing{static_cast<double>(raw.black_level), 8.0};
  if (y_end <= y_start) return nothing;
  // Keep the strip inside the frame whatever the caller's geometry.
  x_end = std::min(x_end, raw.width);
  y_end = std::min(y_end, raw.height);
  if (y_step < 1) y_step = 1;
  while (y_start < 0) y_start += y_step;
  std::int64_t sum = 0, n = 0;
  for (int y = y_start; y < y_end; y += y_step)
    for (int x = 8; x < x_end; ++x) {
      sum += raw.buffer[at(x, y, raw.width)];
      ++n;
    }
  if (n == 0) return nothing;
  const double mean = static_cast<double>(sum) / static_cast<double>(n);
  // One sample carries no spread: keep its mean, report the default deviation.
  if (n == 1) return {mean, 8.0};
  double s = 0;
  for (int y = y_start; y < y_end; y += y_step)
    for (int x = 8; x < x_end; ++x) {
      const double d = raw.buffer[at(x, y, raw.width)] - mean;
      s += d * d;
    }
  return {mean, std::sqrt(s / static_cast<double>(n - 1))};
}

}  // namespace lumaweld
