#include "reconstruct/bad_pixels.h"

#include <algorithm>
#include <cstdio>

#include "base/image.h"
#include "base/parallel.h"
#include "kernels/median.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumaweld {

namespace {

constexpr int MAX_NEIGHBOURS = (2 * BAD_PIX_RADIUS + 1) * (2 * BAD_PIX_RADIUS + 1) - 1;

// A repair found by the search: written into the frame only once nothing reads the
// pixel's old value any more.
struct Repair {
  int x, y;
  std::uint16_t value;
};

// One row's neighbourhoods: the neighbour positions depend only on the row and the column
// parity, as offsets into the frame. `common` holds those of both parities, `own[q]` those
// of parity q alone (greens see the diagonal rows, reds and blues do not).
struct RowNeighbours {
  std::ptrdiff_t offsets[2][MAX_NEIGHBOURS];
  int count[2];
  std::ptrdiff_t common[MAX_NEIGHBOURS];
  int common_count;
  std::ptrdiff_t own[2][MAX_NEIGHBOURS];
  int own_count[2];
};

void list_neighbours(const int row_is_bright[4], int y, std::ptrdiff_t stride, RowNeighbours& nb) {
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
        nb.offsets[parity][n++] = static_cast<std::ptrdiff_t>(dy) * stride + dx;
      }
    }
    nb.count[parity] = n;
  }
  nb.common_count = 0;
  nb.own_count[0] = nb.own_count[1] = 0;
  for (int parity = 0; parity < 2; ++parity) {
    const std::ptrdiff_t* other = nb.offsets[1 - parity];
    const int other_count = nb.count[1 - parity];
    for (int i = 0; i < nb.count[parity]; ++i) {
      const std::ptrdiff_t o = nb.offsets[parity][i];
      if (std::find(other, other + other_count, o) != other + other_count) {
        if (parity == 0) nb.common[nb.common_count++] = o;
      } else {
        nb.own[parity][nb.own_count[parity]++] = o;
      }
    }
  }
}

struct Search {
  int mode;
  int cold_limit;
  int noise_limit;
  const std::int32_t* ev;

  // The hot test from the second and third brightest neighbours.
  bool hot(int p, int max2, int max3) const {
    const int d2 = ev[p] - ev[max2];
    if (mode == 1) return d2 > BAD_PIX_HOT_EV && max2 > noise_limit;
    return (d2 > BAD_PIX_HOT_EV_MAX2 && max2 > noise_limit) || ev[p] - ev[max3] > BAD_PIX_HOT_EV_MAX3;
  }

  // The whole examination of one pixel from its n neighbours: the repair value (0: none).
  std::uint16_t examine(const std::uint16_t* centre, const std::ptrdiff_t* off, int n, bool bright_row,
                        BadPixelCounts& counts) const {
    const int p = *centre;
    const bool cold = p < cold_limit;
    // Bright rows are only searched for cold pixels.
    if (bright_row && !cold) return 0;
    if (n < BAD_PIX_MIN_NEIGHBOURS) return 0;
    // A hot pixel is brighter than its second (mode 1) or third (mode 2) brightest
    // neighbour: with that many neighbours at least as bright it cannot be hot, and most
    // pixels are settled after a few of them.
    if (!cold) {
      const int need = mode == 1 ? 2 : 3;
      int as_bright = 0;
      for (int i = 0; i < n && as_bright < need; ++i) as_bright += centre[off[i]] >= p;
      if (as_bright >= need) return 0;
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
    std::uint16_t repair = 0;
    if (hot(p, max2, max3)) {
      ++counts.hot;
      repair = static_cast<std::uint16_t>(max3);
    }
    if (cold) {
      ++counts.cold;
      // Stored negated, so that ascending selection gives the brightest first.
      int values[MAX_NEIGHBOURS];
      for (int i = 0; i < n; ++i) values[i] = -centre[off[i]];
      // On negated values the lower middle gives the upper middle value.
      repair = static_cast<std::uint16_t>(-lower_median(values, n));
    }
    return repair;
  }
};

// Calls found(x, value) for every repair of row y (columns margin .. W - margin - 1), in
// column order.
template <class Found>
void search_row(const Search& s, const std::uint16_t* row, int W, bool bright_row, const RowNeighbours& nb,
                BadPixelCounts& counts, Found&& found) {
  int x = BAD_PIX_MARGIN;
  const int x_end = W - BAD_PIX_MARGIN;
#if defined(__SSE2__)
  // Eight pixels at a time: a pixel that the examination leaves at once (not cold, and on a
  // dark row at least `need` neighbours as bright) is passed over; every other one is
  // examined in full, or, when not cold, tested with the brightest neighbours found here,
  // which are the same values. Unsigned order through a sign flip: SSE2 compares signed.
  const bool usable = nb.count[0] >= BAD_PIX_MIN_NEIGHBOURS && nb.count[1] >= BAD_PIX_MIN_NEIGHBOURS &&
                      s.cold_limit <= 65535 && (x & 1) == 0;
  if (usable) {
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i lanes_of[2] = {_mm_set1_epi32(0x0000ffff), _mm_set1_epi32(static_cast<int>(0xffff0000u))};
    // Nothing is cold under a limit of 0 or below.
    const bool any_cold = s.cold_limit > 0;
    const __m128i cold_limit = _mm_set1_epi16(static_cast<short>(std::max(s.cold_limit, 0) ^ 0x8000));
    alignas(16) std::uint16_t max2s[8], max3s[8];
    for (; x + 8 <= x_end; x += 8) {
      const std::uint16_t* centre = row + x;
      const __m128i p = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(centre)), flip);
      int candidates = 0;
      __m128i m2 = flip, m3 = flip;
      if (any_cold) candidates = _mm_movemask_epi8(_mm_cmpgt_epi16(cold_limit, p));
      if (!bright_row) {
        __m128i m1 = flip;
        auto take = [&](__m128i v) {
          const __m128i lower1 = _mm_min_epi16(m1, v);
          m1 = _mm_max_epi16(m1, v);
          const __m128i lower2 = _mm_min_epi16(m2, lower1);
          m2 = _mm_max_epi16(m2, lower1);
          m3 = _mm_max_epi16(m3, lower2);
        };
        for (int i = 0; i < nb.common_count; ++i)
          take(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(centre + nb.common[i])), flip));
        // A neighbour of one parity only counts as 0 in the other parity's lanes: below
        // every real neighbour, of which there are more than three.
        for (int q = 0; q < 2; ++q)
          for (int i = 0; i < nb.own_count[q]; ++i)
            take(_mm_xor_si128(
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(centre + nb.own[q][i])), lanes_of[q]),
                flip));
        candidates |= _mm_movemask_epi8(_mm_cmpgt_epi16(p, s.mode == 1 ? m2 : m3));
      }
      if (candidates == 0) continue;
      _mm_store_si128(reinterpret_cast<__m128i*>(max2s), _mm_xor_si128(m2, flip));
      _mm_store_si128(reinterpret_cast<__m128i*>(max3s), _mm_xor_si128(m3, flip));
      for (int i = 0; i < 8; ++i) {
        if (((candidates >> (2 * i)) & 1) == 0) continue;
        const int q = (x + i) & 1;
        const int v = centre[i];
        std::uint16_t repair = 0;
        if (v < s.cold_limit) {
          repair = s.examine(centre + i, nb.offsets[q], nb.count[q], bright_row, counts);
        } else if (s.hot(v, max2s[i], max3s[i])) {
          ++counts.hot;
          repair = max3s[i];
        }
        if (repair != 0) found(x + i, repair);
      }
    }
  }
#endif
  for (; x < x_end; ++x) {
    const int q = x & 1;
    const std::uint16_t repair = s.examine(row + x, nb.offsets[q], nb.count[q], bright_row, counts);
    if (repair != 0) found(x, repair);
  }
}

}  // namespace

BadPixelCounts fix_bad_pixels(Report& report, View16 frame, int black_level, const int row_is_bright[4],
                              const std::vector<std::int32_t>& ev_from_raw, double noise_floor,
                              int bad_pix_mode, int black_bad_pix) {
  BadPixelCounts counts;
  if (bad_pix_mode == 0) return counts;

  report.printf("Looking for hot/cold pixels...\n");
  const int W = frame.width;
  const int H = frame.height;

  const int N = static_cast<int>(noise_floor);
  Search search;
  search.mode = bad_pix_mode;
  search.cold_limit = black_level - BAD_PIX_NOISE_MULTIPLE * N;
  search.noise_limit = black_level + BAD_PIX_NOISE_MULTIPLE * N;
  search.ev = ev_from_raw.data();
  const std::uint16_t black = clamp_u16(black_level);
  auto apply = [&](const Repair& r) { frame.at(r.x, r.y) = black_bad_pix ? black : r.value; };

  // Rows in parallel. The search reads the frame as it was: a row's repairs wait until the
  // rows within the radius below it have been searched, and the first and last rows of a
  // block, which the neighbouring blocks read, wait until every block is done.
  constexpr int RING = BAD_PIX_RADIUS + 1;
  std::vector<BadPixelCounts> worker_counts(static_cast<std::size_t>(thread_count()));
  std::vector<std::vector<Repair>> worker_deferred(worker_counts.size());
  parallel_blocks(BAD_PIX_MARGIN, H - BAD_PIX_MARGIN, 0, [&](int y_begin, int y_end, int worker) {
    BadPixelCounts& c = worker_counts[static_cast<std::size_t>(worker)];
    std::vector<Repair>& deferred = worker_deferred[static_cast<std::size_t>(worker)];
    std::vector<Repair> waiting[RING];
    RowNeighbours nb;
    auto release = [&](int y) {
      std::vector<Repair>& list = waiting[y % RING];
      if (y < y_begin + BAD_PIX_RADIUS || y >= y_end - BAD_PIX_RADIUS) {
        deferred.insert(deferred.end(), list.begin(), list.end());
      } else {
        for (const Repair& r : list) apply(r);
      }
      list.clear();
    };
    for (int y = y_begin; y < y_end; ++y) {
      list_neighbours(row_is_bright, y, frame.stride, nb);
      std::vector<Repair>& list = waiting[y % RING];
      search_row(search, frame.row(y), W, row_is_bright[y % 4] != 0, nb, c, [&](int x, std::uint16_t value) {
        list.push_back({x, y, value});
      });
      if (y - BAD_PIX_RADIUS >= y_begin) release(y - BAD_PIX_RADIUS);
    }
    for (int y = std::max(y_end - BAD_PIX_RADIUS, y_begin); y < y_end; ++y) release(y);
  });
  for (const std::vector<Repair>& list : worker_deferred)
    for (const Repair& r : list) apply(r);
  for (const BadPixelCounts& c : worker_counts) {
    counts.hot += c.hot;
    counts.cold += c.cold;
  }

  if (counts.hot) report.printf("Hot pixels      : %d\n", counts.hot);
  if (counts.cold) report.printf("Cold pixels     : %d\n", counts.cold);
  return counts;
}

}  // namespace lumaweld
