#include "blend/alias_map.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/parallel.h"
#include "blend/alias_kernels.h"
#include "blend/debug_image.h"
#include "kernels/order_kernels.h"

namespace lumaweld {

namespace {

struct Offset {
  int dy, dx;
};

// The 37 same-colour positions of the rank filter: a disc of radius 6 samples.
constexpr Offset RANK_OFFSETS[37] = {
    {-6, -2}, {-6, 0},  {-6, 2},                                       //
    {-4, -4}, {-4, -2}, {-4, 0},  {-4, 2}, {-4, 4},                    //
    {-2, -6}, {-2, -4}, {-2, -2}, {-2, 0}, {-2, 2}, {-2, 4}, {-2, 6},  //
    {0, -6},  {0, -4},  {0, -2},  {0, 0},  {0, 2},  {0, 4},  {0, 6},   //
    {2, -6},  {2, -4},  {2, -2},  {2, 0},  {2, 2},  {2, 4},  {2, 6},   //
    {4, -4},  {4, -2},  {4, 0},   {4, 2},  {4, 4},                     //
    {6, -2},  {6, 0},   {6, 2},
};

// Largest even number not above n (n may be negative).
int floor_even(int n) { return n >= 0 ? n & ~1 : -((-n + 1) & ~1); }

constexpr int EV_LAST = EV_MAX_STEPS - 1;

// The deep-shadow test for every 16-bit bright value (1: the pixel takes part), so that a
// pixel costs one byte lookup instead of a lookup in the curve and a comparison of doubles.
std::vector<std::uint8_t> deep_shadow_table(const DeepShadowTest& shadow) {
  std::vector<std::uint8_t> table(65536);
  const std::vector<double>& curve = *shadow.fullres_curve;
  for (int v = 0; v < 65536; ++v)
    table[static_cast<std::size_t>(v)] = curve[static_cast<std::size_t>(v)] <= 0.8;
  return table;
}

// The rank filter's lanes: the values of a pixel, offset by -32768 so that 16-bit signed
// order is the order of the samples, are ranked RANK_LANES pixels at a time.
using order_kernels::RANK_LANES;
using order_kernels::RankLanes;
constexpr int RANK_COUNT = order_kernels::RANK_VALUES;

}  // namespace

void build_alias_map(const DeepShadowTest& shadow, ConstView16 fullres_smooth, ConstView16 halfres_smooth,
                     const EvTables& ev, double noise_floor, View16 alias_map) {
  const int W = alias_map.width;
  const int H = alias_map.height;
  const std::int32_t* evr = ev.ev_from_raw.data();
  const std::vector<std::uint8_t> deep_table = deep_shadow_table(shadow);
  const std::uint8_t* deep = deep_table.data();
  // The linear term depends on |f - h| alone: one entry per 16-bit difference, already
  // capped at 65530 like the value.
  std::vector<std::uint16_t> linear_table(65536);
  for (int d = 0; d < 65536; ++d) {
    // A NaN noise floor fails the comparison and leaves the linear term at 0.
    const double t = d - 1.5 * noise_floor;
    const int lin = t > 0 ? 8 * static_cast<int>(std::trunc(t)) : 0;
    linear_table[static_cast<std::size_t>(d)] = static_cast<std::uint16_t>(std::min(lin, 65530));
  }
  const std::uint16_t* linear = linear_table.data();
  parallel_for(0, H, [&](int y) {
    const std::uint16_t* bright = shadow.bright.row(y);
    const std::uint16_t* full = fullres_smooth.row(y);
    const std::uint16_t* half = halfres_smooth.row(y);
    std::uint16_t* out = alias_map.row(y);
    for (int x = 0; x < W; ++x) {
      if (!deep[bright[x]]) {
        out[x] = 0;
        continue;
      }
      const int f = full[x];
      const int h = half[x];
      const int lin = linear[std::abs(f - h)];
      const int lg = std::abs(evr[f] - evr[h]) / 8;
      out[x] = static_cast<std::uint16_t>(std::min(lg, lin));
    }
  });
}

void rank_filter_alias_map(const DeepShadowTest& shadow, ConstView16 alias_map, View16 alias_dilated) {
  const int W = alias_map.width;
  const int H = alias_map.height;
  auto copy_rows = [&](int begin, int end) {
    for (int y = begin; y < end; ++y) std::copy(alias_map.row(y), alias_map.row(y) + W, alias_dilated.row(y));
  };
  if (H < 13) {
    parallel_rows(0, H, copy_rows);
    return;
  }
  const std::vector<std::uint8_t> deep_table = deep_shadow_table(shadow);
  const std::uint8_t* deep = deep_table.data();

  // The map is mostly zero, and with fewer than six nonzero neighbours the sixth largest
  // is 0, which is what the selection would find. A block works down its rows keeping, in
  // a ring of 13 rows, the count of nonzero samples of each column parity up to each
  // column, modulo 2^16 (the differences taken of them are at most 7, so they are exact).
  // The disc's count is then seven differences of those counts (one per row of the disc),
  // and only a pixel with six or more nonzero neighbours gathers them; the gathered pixels
  // of a row are ranked RANK_LANES at a time. Each row is copied just before its pixels
  // are written (the first and last block also copy the six rows beyond them).
  constexpr int DISC_HALF_WIDTH[7] = {2, 4, 6, 6, 6, 4, 2};  // rows -6, -4, ..., +6
  constexpr int RING_ROWS = 13;
  constexpr int COUNT_CHUNK = 16;
  const std::size_t pitch = static_cast<std::size_t>(W) + 2;
  // Each worker's ring, kept from block to block: every row is refilled before it is read.
  std::vector<std::vector<std::uint16_t>> counts(static_cast<std::size_t>(std::max(1, thread_count())));
  parallel_blocks(6, H - 6, 64, [&](int lo, int hi, int worker) {
    std::vector<std::uint16_t>& running = counts[static_cast<std::size_t>(worker)];
    if (running.empty()) running.resize(RING_ROWS * pitch);
    auto ring_row = [&](int y) {
      return running.data() + static_cast<std::size_t>((y - lo + 6) % RING_ROWS) * pitch;
    };
    auto fill = [&](int y) {
      const std::uint16_t* src = alias_map.row(y);
      std::uint16_t* q = ring_row(y);
      q[0] = q[1] = 0;
      for (int x = 0; x < W; ++x) q[x + 2] = static_cast<std::uint16_t>(q[x] + (src[x] != 0));
    };
    if (lo == 6) copy_rows(0, 6);
    for (int y = lo - 6; y < lo + 6; ++y) fill(y);
    std::ptrdiff_t offsets[RANK_COUNT];
    for (int k = 0; k < RANK_COUNT; ++k)
      offsets[k] = static_cast<std::ptrdiff_t>(RANK_OFFSETS[k].dy) * alias_map.stride + RANK_OFFSETS[k].dx;
    const order_kernels::Kernels& kernels = order_kernels::kernels();
    alignas(64) RankLanes values{};
    std::int16_t ranked[RANK_LANES];
    int lane_x[RANK_LANES];
    for (int y = lo; y < hi; ++y) {
      fill(y + 6);
      copy_rows(y, y + 1);
      const std::uint16_t* bright = shadow.bright.row(y);
      const std::uint16_t* centre = alias_map.row(y);
      std::uint16_t* out = alias_dilated.row(y);
      const std::uint16_t* q[7];
      for (int k = 0; k < 7; ++k) q[k] = ring_row(y - 6 + 2 * k);
      int lanes = 0;
      auto rank_lanes = [&] {
        kernels.sixth_largest(values, ranked);
        for (int l = 0; l < lanes; ++l) out[lane_x[l]] = static_cast<std::uint16_t>(ranked[l] ^ INT16_MIN);
        lanes = 0;
      };
      auto visit = [&](int x, int nonzero) {
        if (nonzero < 6) {
          out[x] = 0;
          return;
        }
        const std::uint16_t* c = centre + x;
        for (int k = 0; k < RANK_COUNT; ++k)
          values[k][lanes] = static_cast<std::int16_t>(c[offsets[k]] ^ 0x8000u);
        lane_x[lanes++] = x;
        if (lanes == RANK_LANES) rank_lanes();
      };
      auto disc_count = [&](int x) {
        std::uint16_t nonzero = 0;
        for (int k = 0; k < 7; ++k)
          nonzero = static_cast<std::uint16_t>(nonzero + q[k][x + DISC_HALF_WIDTH[k] + 2] -
                                               q[k][x - DISC_HALF_WIDTH[k]]);
        return nonzero;
      };
      // Columns 6 .. W - 7 in chunks of constant length, whose counts are worked out
      // together (vectorized) when any of their pixels is in deep shadow; the last chunk
      // is moved back to end at the last column and skips the columns already visited.
      const int n = W - 12;
      if (n < COUNT_CHUNK) {
        for (int x = 6; x <= W - 7; ++x)
          if (deep[bright[x]]) visit(x, disc_count(x));
      } else {
        for (int next = 6; next <= W - 7;) {
          const int x0 = std::min(next, W - 6 - COUNT_CHUNK);
          int any = 0;
          for (int l = 0; l < COUNT_CHUNK; ++l) any |= deep[bright[x0 + l]];
          if (any) {
            std::uint16_t count[COUNT_CHUNK];
            for (int l = 0; l < COUNT_CHUNK; ++l) count[l] = 0;
            for (int k = 0; k < 7; ++k) {
              const std::uint16_t* up = q[k] + x0 + DISC_HALF_WIDTH[k] + 2;
              const std::uint16_t* down = q[k] + x0 - DISC_HALF_WIDTH[k];
              for (int l = 0; l < COUNT_CHUNK; ++l)
                count[l] = static_cast<std::uint16_t>(count[l] + up[l] - down[l]);
            }
            for (int x = next; x < x0 + COUNT_CHUNK; ++x)
              if (deep[bright[x]]) visit(x, count[x - x0]);
          }
          next = x0 + COUNT_CHUNK;
        }
      }
      if (lanes > 0) rank_lanes();  // the unused lanes rank stale values, never stored
    }
    if (hi == H - 6) copy_rows(H - 6, H);
  });
}

namespace {

// Row y (6 .. H - 7) of the smoothing, for maps at least 13 wide. The weights add up to
// about 13.6: a sum past the 16-bit range is stored as 65535, which the spread and the
// final blend read as full weight like any value from 15000.
void smooth_row(alias_kernels::SmoothRow kernel, const std::uint8_t* deep, const DeepShadowTest& shadow,
                ConstView16 alias_dilated, View16 alias_map, int y) {
  kernel(deep, shadow.bright.row(y) + 6, alias_dilated.row(y) + 6, alias_dilated.stride, alias_map.width - 12,
         alias_map.row(y) + 6);
}

// Number of row pairs the spread visits, and the spread of the pair at rows y, y + 1.
int spread_pairs(int H) { return H > 4 ? (H - 4 + 1) / 2 : 0; }

void spread_pair(View16 alias_map, int y) {
  const int x_last = 2 + floor_even(alias_map.width - 5);
  std::uint16_t* top = alias_map.row(y);
  std::uint16_t* bottom = alias_map.row(y + 1);
  for (int x = 2; x <= x_last; x += 2) {
    std::uint16_t v = std::max(std::max(top[x], top[x + 1]), std::max(bottom[x], bottom[x + 1]));
    if (v > ALIAS_FULL_WEIGHT) v = ALIAS_FULL_WEIGHT;
    top[x] = top[x + 1] = bottom[x] = bottom[x + 1] = v;
  }
}

// The smoothing and then the spread in one pass over row pairs: a pair's smoothing reads
// only `alias_dilated`, and its spread only the pair's own rows.
void smooth_and_spread_alias_map(const DeepShadowTest& shadow, ConstView16 alias_dilated, View16 alias_map) {
  const int W = alias_map.width;
  const int H = alias_map.height;
  const std::vector<std::uint8_t> deep_table = deep_shadow_table(shadow);
  const std::uint8_t* deep = deep_table.data();
  const alias_kernels::SmoothRow kernel = alias_kernels::smooth_row();
  // Every smoothed row (6 .. H - 7) lies in one of the pairs.
  parallel_for(0, spread_pairs(H), [&](int pair) {
    const int y = 2 + 2 * pair;
    for (int r = y; r <= y + 1; ++r)
      if (W >= 13 && r >= 6 && r <= H - 7) smooth_row(kernel, deep, shadow, alias_dilated, alias_map, r);
    spread_pair(alias_map, y);
  });
}

}  // namespace

void smooth_alias_map(const DeepShadowTest& shadow, ConstView16 alias_dilated, View16 alias_map) {
  const int W = alias_map.width;
  const int H = alias_map.height;
  if (W < 13) return;
  const std::vector<std::uint8_t> deep_table = deep_shadow_table(shadow);
  const std::uint8_t* deep = deep_table.data();
  const alias_kernels::SmoothRow kernel = alias_kernels::smooth_row();
  parallel_for(6, H - 6, [&](int y) { smooth_row(kernel, deep, shadow, alias_dilated, alias_map, y); });
}

void spread_alias_map(View16 alias_map) {
  // Each cell is two rows of its own: row pairs in parallel.
  parallel_for(0, spread_pairs(alias_map.height), [&](int pair) { spread_pair(alias_map, 2 + 2 * pair); });
}

void run_alias_map_stage(Report& report, const RawDescriptor& raw, const AliasMapInputs& in, View16 alias_map,
                         bool debug) {
  const EvTables& ev = *in.ev;

  // Debug views of the map: brighter means stronger. The table index is kept inside the
  // table for any 16-bit value (the spread caps only the cells it visits).
  auto scaled = [&ev](long long factor) {
    return [&ev, factor](std::uint16_t a) {
      return static_cast<std::uint16_t>(
          ev.raw_from_ev(static_cast<int>(std::min<long long>(factor * a, EV_LAST))));
    };
  };
  auto filtered = [&ev](std::uint16_t a) {
    const long long e = 425984LL * a / ALIAS_FULL_WEIGHT;
    return static_cast<std::uint16_t>(ev.raw_from_ev(static_cast<int>(std::min<long long>(e, EV_LAST))));
  };

  report.printf("Building alias map...\n");
  Image16 alias_dilated(alias_map.width, alias_map.height);
  const DeepShadowTest shadow{in.bright, in.fullres_curve};
  build_alias_map(shadow, in.fullres_smooth, in.halfres_smooth, ev, in.noise_floor, alias_map);
  if (debug) save_debug_image(report, raw, alias_map, "alias.dng", scaled(1024));

  report.printf("Filtering alias map...\n");
  rank_filter_alias_map(shadow, alias_map, alias_dilated.view());
  if (debug) save_debug_image(report, raw, alias_dilated.view(), "alias-dilated.dng", scaled(1024));

  report.printf("Smoothing alias map...\n");
  if (!debug) {
    smooth_and_spread_alias_map(shadow, alias_dilated.view(), alias_map);
    return;
  }
  smooth_alias_map(shadow, alias_dilated.view(), alias_map);
  save_debug_image(report, raw, alias_map, "alias-smooth.dng", scaled(128));
  spread_alias_map(alias_map);
  save_debug_image(report, raw, alias_map, "alias-filtered.dng", filtered);
}

}  // namespace lumaweld
