#include "reconstruct/bad_pixels.h"

#include <algorithm>
#include <cstdio>

#include "base/image.h"
#include "base/parallel.h"
#include "kernels/median.h"

namespace lumaweld {

namespace {

constexpr int MAX_NEIGHBOURS = (2 * BAD_PIX_RADIUS + 1) * (2 * BAD_PIX_RADIUS + 1) - 1;

}  // namespace

BadPixelCounts fix_bad_pixels(Report& report, RawDescriptor& raw, const int row_is_bright[4],
                              const std::vector<std::int32_t>& ev_from_raw, double noise_floor,
                              int bad_pix_mode, int black_bad_pix) {
  BadPixelCounts counts;
  if (bad_pix_mode == 0) return counts;

  report.printf("Looking for hot/cold pixels...\n");
  const int W = raw.width;
  const int H = raw.height;
  const View16 frame = frame_view(raw);
  Image16 repair_mask(W, H);

  const int N = static_cast<int>(noise_floor);
  const int cold_limit = raw.black_level - BAD_PIX_NOISE_MULTIPLE * N;
  const int noise_limit = raw.black_level + BAD_PIX_NOISE_MULTIPLE * N;
  const std::int32_t* ev = ev_from_raw.data();

  // Rows in parallel: the search reads the frame and writes only the repair mask; the
  // counts are added up per worker, then over the workers.
  std::vector<BadPixelCounts> worker_counts(static_cast<std::size_t>(thread_count()));
  parallel_blocks(BAD_PIX_MARGIN, H - BAD_PIX_MARGIN, 0, [&](int y_begin, int y_end, int worker) {
    BadPixelCounts& counts = worker_counts[static_cast<std::size_t>(worker)];
    int values[MAX_NEIGHBOURS];
    // The neighbour positions depend only on the row and the column parity: list them once
    // per row as offsets into the frame.
    std::ptrdiff_t offsets[2][MAX_NEIGHBOURS];
    int neighbour_count[2];
    for (int y = y_begin; y < y_end; ++y) {
      const int exposure = row_is_bright[y % 4] != 0;
      for (int parity = 0; parity < 2; ++parity) {
        const int x = BAD_PIX_MARGIN + parity;
        const int colour = cfa_colour(x, y);
        int n = 0;
        for (int dy = -BAD_PIX_RADIUS; dy <= BAD_PIX_RADIUS; ++dy) {
          const int yy = y + dy;
          if ((row_is_bright[yy % 4] != 0) != exposure) continue;
          for (int dx = -BAD_PIX_RADIUS; dx <= BAD_PIX_RADIUS; ++dx) {
            if (dx == 0 && dy == 0) continue;
            if (cfa_colour(x + dx, yy) != colour) continue;
            offsets[parity][n++] = static_cast<std::ptrdiff_t>(dy) * frame.stride + dx;
          }
        }
        neighbour_count[parity] = n;
      }
      const std::uint16_t* row = frame.row(y);
      for (int x = BAD_PIX_MARGIN; x < W - BAD_PIX_MARGIN; ++x) {
        const int p = row[x];
        const bool cold = p < cold_limit;
        // Bright rows are only searched for cold pixels.
        if (exposure && !cold) continue;

        const int n = neighbour_count[x & 1];
        if (n < BAD_PIX_MIN_NEIGHBOURS) continue;
        const std::uint16_t* centre = row + x;
        const std::ptrdiff_t* off = offsets[x & 1];
        // A hot pixel is brighter than its second (mode 1) or third (mode 2) brightest
        // neighbour: with that many neighbours at least as bright (the EV table rises with
        // the sample) it cannot be hot, and most pixels are settled after a few of them.
        if (!cold) {
          const int need = bad_pix_mode == 1 ? 2 : 3;
          int as_bright = 0;
          for (int i = 0; i < n && as_bright < need; ++i) as_bright += centre[off[i]] >= p;
          if (as_bright >= need) continue;
        }
        // The three brightest neighbours: the values the selection with k = 1 and k = 2 on
        // the negated neighbours gives, found in one pass without reordering anything.
        int max1 = -1, max2 = -1, max3 = -1;
        for (int i = 0; i < n; ++i) {
          const int v = centre[off[i]];
          const int lower1 = std::min(max1, v);
          max1 = std::max(max1, v);
          const int lower2 = std::min(max2, lower1);
          max2 = std::max(max2, lower1);
          max3 = std::max(max3, lower2);
        }

        const int d2 = ev[p] - ev[max2];
        bool hot;
        if (bad_pix_mode == 1) {
          hot = d2 > BAD_PIX_HOT_EV && max2 > noise_limit;
        } else {
          hot = (d2 > BAD_PIX_HOT_EV_MAX2 && max2 > noise_limit) || ev[p] - ev[max3] > BAD_PIX_HOT_EV_MAX3;
        }
        if (hot) {
          ++counts.hot;
          repair_mask.at(x, y) = static_cast<std::uint16_t>(max3);
        }
        if (cold) {
          ++counts.cold;
          // Stored negated, so that ascending selection gives the brightest first.
          for (int i = 0; i < n; ++i) values[i] = -centre[off[i]];
          // On negated values the lower middle gives the upper middle value.
          repair_mask.at(x, y) = static_cast<std::uint16_t>(-lower_median(values, n));
        }
      }
    }
  });
  for (const BadPixelCounts& c : worker_counts) {
    counts.hot += c.hot;
    counts.cold += c.cold;
  }

  const std::uint16_t black = clamp_u16(raw.black_level);
  parallel_rows(0, H, [&](int lo, int hi) {
    for (int y = lo; y < hi; ++y) {
      const std::uint16_t* mask = repair_mask.view().row(y);
      std::uint16_t* out = frame.row(y);
      for (int x = 0; x < W; ++x) {
        if (mask[x] != 0) out[x] = black_bad_pix ? black : mask[x];
      }
    }
  });

  if (counts.hot) report.printf("Hot pixels      : %d\n", counts.hot);
  if (counts.cold) report.printf("Cold pixels     : %d\n", counts.cold);
  return counts;
}

}  // namespace lumaweld
