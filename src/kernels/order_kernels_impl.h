// The column forms of the median networks and the rank kernel. This file is compiled once
// per instruction set, each time into its own namespace ORDER_KERNELS_NAMESPACE; all but
// `kernels` has internal linkage and nothing here calls a function template of the
// standard library, so no code built for one instruction set is linked into the other.
#ifndef ORDER_KERNELS_NAMESPACE
#error "define ORDER_KERNELS_NAMESPACE before including this file"
#endif

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels/median_networks.h"
#include "kernels/order_kernels.h"

namespace lumaweld::order_kernels::ORDER_KERNELS_NAMESPACE {

namespace {

// The network runs on LANES columns at once: row k of `a` holds value k of every column,
// so each step is a minimum and a maximum of two whole rows, which the compiler turns into
// vector instructions (the trip count is a constant).
constexpr int LANES = 16;

template <int N>
using Lanes = int[N][LANES];

template <int N>
inline void lane_exchange(Lanes<N>& a, int i, int j) {
  int* p = a[i];
  int* q = a[j];
  for (int l = 0; l < LANES; ++l) {
    const int x = p[l];
    const int y = q[l];
    p[l] = y < x ? y : x;
    q[l] = y < x ? x : y;
  }
}

template <int N, std::size_t S, std::size_t... I>
inline void run_lane_network(Lanes<N>& a, const unsigned char (&steps)[S][2], std::index_sequence<I...>) {
  (lane_exchange<N>(a, steps[I][0], steps[I][1]), ...);
}

template <int N, int MID, std::size_t S>
void network_columns(const unsigned char (&steps)[S][2], const int* const* src, int count, int* out) {
  alignas(64) Lanes<N> a;
  for (int base = 0; base < count; base += LANES) {
    const int m = count - base < LANES ? count - base : LANES;
    if (m == LANES) {
      for (int k = 0; k < N; ++k)
        for (int l = 0; l < LANES; ++l) a[k][l] = src[k][base + l];
    } else {
      for (int k = 0; k < N; ++k)
        for (int l = 0; l < LANES; ++l) a[k][l] = l < m ? src[k][base + l] : 0;
    }
    run_lane_network<N>(a, steps, std::make_index_sequence<S>{});
    for (int l = 0; l < m; ++l) out[base + l] = a[MID][l];
  }
}

void median5(const int* const* src, int count, int* out) {
  network_columns<5, 2>(median_networks::MEDIAN5_STEPS, src, count, out);
}
void median9(const int* const* src, int count, int* out) {
  network_columns<9, 4>(median_networks::MEDIAN9_STEPS, src, count, out);
}
void median25(const int* const* src, int count, int* out) {
  network_columns<25, 12>(median_networks::MEDIAN25_STEPS, src, count, out);
}

// Each value passes down a column of six running maxima (a larger value takes the place,
// the smaller one moves on), which leaves the six largest of the lane in descending order.
void sixth_largest(const RankLanes& v, std::int16_t* out) {
  std::int16_t top[6][RANK_LANES];
  for (int p = 0; p < 6; ++p)
    for (int l = 0; l < RANK_LANES; ++l) top[p][l] = INT16_MIN;
  for (int k = 0; k < RANK_VALUES; ++k) {
    std::int16_t x[RANK_LANES];
    for (int l = 0; l < RANK_LANES; ++l) x[l] = v[k][l];
    for (int p = 0; p < 6; ++p) {
      for (int l = 0; l < RANK_LANES; ++l) {
        const std::int16_t t = top[p][l];
        top[p][l] = t < x[l] ? x[l] : t;
        x[l] = t < x[l] ? t : x[l];
      }
    }
  }
  for (int l = 0; l < RANK_LANES; ++l) out[l] = top[5][l];
}

}  // namespace

extern const Kernels kernels;
const Kernels kernels = {median5, median9, median25, sixth_largest};

}  // namespace lumaweld::order_kernels::ORDER_KERNELS_NAMESPACE
