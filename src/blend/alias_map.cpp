#include "blend/alias_map.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/parallel.h"
#include "blend/debug_image.h"
#include "kernels/median.h"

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

}  // namespace

void build_alias_map(const DeepShadowTest& shadow, ConstView16 fullres_smooth, ConstView16 halfres_smooth,
                     const EvTables& ev, double noise_floor, View16 alias_map) {
  const int W = alias_map.width;
  const int H = alias_map.height;
  const std::int32_t* evr = ev.ev_from_raw.data();
  parallel_for(0, H, [&](int y) {
    for (int x = 0; x < W; ++x) {
      if (!shadow(x, y)) {
        alias_map.at(x, y) = 0;
        continue;
      }
      const int f = fullres_smooth.at(x, y);
      const int h = halfres_smooth.at(x, y);
      // A NaN noise floor fails the comparison and leaves the linear term at 0.
      const double t = std::abs(f - h) - 1.5 * noise_floor;
      const int lin = t > 0 ? 8 * static_cast<int>(std::trunc(t)) : 0;
      const int lg = std::abs(evr[f] - evr[h]) / 8;
      alias_map.at(x, y) = static_cast<std::uint16_t>(std::min({lg, 65530, lin}));
    }
  });
}

void rank_filter_alias_map(const DeepShadowTest& shadow, ConstView16 alias_map, View16 alias_dilated) {
  const int W = alias_map.width;
  const int H = alias_map.height;
  parallel_rows(0, H, [&](int lo, int hi) {
    for (int y = lo; y < hi; ++y) std::copy(alias_map.row(y), alias_map.row(y) + W, alias_dilated.row(y));
  });

  // The map is mostly zero, and with fewer than six nonzero neighbours the sixth largest
  // is 0, which is what the selection would find. A block of rows first counts, per row,
  // the nonzero samples of each column parity up to each column; the disc's count is then
  // seven differences of those counts (one per row of the disc), and only a pixel with six
  // or more nonzero neighbours gathers them and ranks them.
  constexpr int DISC_HALF_WIDTH[7] = {2, 4, 6, 6, 6, 4, 2};  // rows -6, -4, ..., +6
  const std::size_t pitch = static_cast<std::size_t>(W) + 2;
  parallel_blocks(6, H - 6, 32, [&](int lo, int hi, int) {
    const int first = lo - 6;
    const int rows = hi - lo + 12;
    std::vector<int> running(static_cast<std::size_t>(rows) * pitch);
    for (int i = 0; i < rows; ++i) {
      const std::uint16_t* src = alias_map.row(first + i);
      int* q = running.data() + static_cast<std::size_t>(i) * pitch;
      q[0] = q[1] = 0;
      for (int x = 0; x < W; ++x) q[x + 2] = q[x] + (src[x] != 0);
    }
    int values[37];
    for (int y = lo; y < hi; ++y) {
      for (int x = 6; x <= W - 7; ++x) {
        if (!shadow(x, y)) continue;
        int nonzero = 0;
        for (int k = 0; k < 7; ++k) {
          const int* q = running.data() + static_cast<std::size_t>(y - 6 + 2 * k - first) * pitch;
          nonzero += q[x + DISC_HALF_WIDTH[k] + 2] - q[x - DISC_HALF_WIDTH[k]];
        }
        if (nonzero < 6) {
          alias_dilated.at(x, y) = 0;
          continue;
        }
        for (int k = 0; k < 37; ++k)
          values[k] = -static_cast<int>(alias_map.at(x + RANK_OFFSETS[k].dx, y + RANK_OFFSETS[k].dy));
        alias_dilated.at(x, y) = static_cast<std::uint16_t>(-kth_smallest(values, 37, 5));
      }
    }
  });
}

void smooth_alias_map(const DeepShadowTest& shadow, ConstView16 alias_dilated, View16 alias_map) {
  const int W = alias_map.width;
  const int H = alias_map.height;
  parallel_for(6, H - 6, [&](int y) {
    for (int x = 6; x <= W - 7; ++x) {
      if (!shadow(x, y)) continue;
      auto a = [&](int dy, int dx) { return static_cast<std::int32_t>(alias_dilated.at(x + dx, y + dy)); };
      const std::int32_t c = a(0, 0);
      const std::int32_t n4 = a(-2, 0) + a(2, 0) + a(0, -2) + a(0, 2);
      const std::int32_t d4 = a(-2, -2) + a(-2, 2) + a(2, -2) + a(2, 2);
      const std::int32_t a4 = a(-6, 0) + a(6, 0) + a(0, -6) + a(0, 6);
      const std::int32_t e8 =
          a(-2, -6) + a(-2, 6) + a(2, -6) + a(2, 6) + a(-6, -2) + a(-6, 2) + a(6, -2) + a(6, 2);
      const std::int32_t sum = c + SMOOTH_NEAR_WEIGHT * n4 / 1024 + 421 * n4 / 1024 +
                               SMOOTH_DIAGONAL_WEIGHT * d4 / 1024 + 674 * d4 / 1024 + 173 * d4 / 1024 +
                               139 * a4 / 1024 + 111 * e8 / 1024 + 57 * e8 / 1024;
      // The weights add up to about 13.6: a sum past the 16-bit range is stored as 65535,
      // which the spread and the final blend read as full weight like any value from 15000.
      alias_map.at(x, y) = clamp_u16(sum);
    }
  });
}

void spread_alias_map(View16 alias_map) {
  const int W = alias_map.width;
  const int H = alias_map.height;
  const int x_last = 2 + floor_even(W - 5);
  // Each cell is two rows of its own: row pairs in parallel.
  parallel_for(0, H > 4 ? (H - 4 + 1) / 2 : 0, [&](int pair) {
    const int y = 2 + 2 * pair;
    for (int x = 2; x <= x_last; x += 2) {
      std::uint16_t v = std::max(
          {alias_map.at(x, y), alias_map.at(x + 1, y), alias_map.at(x, y + 1), alias_map.at(x + 1, y + 1)});
      if (v > ALIAS_FULL_WEIGHT) v = ALIAS_FULL_WEIGHT;
      alias_map.at(x, y) = alias_map.at(x + 1, y) = alias_map.at(x, y + 1) = alias_map.at(x + 1, y + 1) = v;
    }
  });
}

void run_alias_map_stage(Report& report, RawDescriptor& raw, const AliasMapInputs& in, View16 alias_map,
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
  smooth_alias_map(shadow, alias_dilated.view(), alias_map);
  if (debug) save_debug_image(report, raw, alias_map, "alias-smooth.dng", scaled(128));

  spread_alias_map(alias_map);
  if (debug) save_debug_image(report, raw, alias_map, "alias-filtered.dng", filtered);
}

}  // namespace lumaweld
