#include "kernels/median.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace lumaweld {

namespace {

// Leaves a[i] <= a[j] (signed comparison). Written as a minimum and a maximum, so that it
// compiles without a branch: on noisy image data a branch here is mispredicted half the time.
inline void compare_exchange(int* a, int i, int j) {
  const int x = a[i];
  const int y = a[j];
  a[i] = y < x ? y : x;
  a[j] = y < x ? x : y;
}

constexpr unsigned char MEDIAN5_STEPS[7][2] = {{0, 1}, {3, 4}, {0, 3}, {1, 4}, {1, 2}, {2, 3}, {1, 2}};

// The closing steps order the pair the other way round: a[4] <= a[2] afterwards.
constexpr unsigned char MEDIAN9_STEPS[19][2] = {
    {1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2}, {4, 5}, {7, 8}, {0, 3},
    {5, 8}, {4, 7}, {3, 6}, {1, 4}, {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2},
};

constexpr unsigned char MEDIAN25_STEPS[99][2] = {
    {0, 1},   {3, 4},   {2, 4},   {2, 3},   {6, 7},   {5, 7},   {5, 6},   {9, 10},  {8, 10},  {8, 9},
    {12, 13}, {11, 13}, {11, 12}, {15, 16}, {14, 16}, {14, 15}, {18, 19}, {17, 19}, {17, 18}, {21, 22},
    {20, 22}, {20, 21}, {23, 24}, {2, 5},   {3, 6},   {0, 6},   {0, 3},   {4, 7},   {1, 7},   {1, 4},
    {11, 14}, {8, 14},  {8, 11},  {12, 15}, {9, 15},  {9, 12},  {13, 16}, {10, 16}, {10, 13}, {20, 23},
    {17, 23}, {17, 20}, {21, 24}, {18, 24}, {18, 21}, {19, 22}, {8, 17},  {9, 18},  {0, 18},  {0, 9},
    {10, 19}, {1, 19},  {1, 10},  {11, 20}, {2, 20},  {2, 11},  {12, 21}, {3, 21},  {3, 12},  {13, 22},
    {4, 22},  {4, 13},  {14, 23}, {5, 23},  {5, 14},  {15, 24}, {6, 24},  {6, 15},  {7, 16},  {7, 19},
    {13, 21}, {15, 23}, {7, 13},  {7, 15},  {1, 9},   {3, 11},  {5, 17},  {11, 17}, {9, 17},  {4, 10},
    {6, 12},  {7, 14},  {4, 6},   {4, 7},   {12, 14}, {10, 14}, {6, 7},   {10, 12}, {6, 10},  {6, 17},
    {12, 17}, {7, 17},  {7, 10},  {12, 18}, {7, 12},  {10, 18}, {12, 20}, {10, 20}, {10, 12},
};

// Expands a table into straight-line code with constant indices.
template <std::size_t N, std::size_t... I>
inline void run_network(int* a, const unsigned char (&steps)[N][2], std::index_sequence<I...>) {
  (compare_exchange(a, steps[I][0], steps[I][1]), ...);
}

// The row form runs the same network on LANES columns at once: row k of `a` holds value k
// of every column, so each step is a minimum and a maximum of two whole rows, which the
// compiler turns into vector instructions (the trip count is a constant).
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
void network_rows(const unsigned char (&steps)[S][2], const int* const* src, int count, int* out) {
  alignas(64) Lanes<N> a;
  for (int base = 0; base < count; base += LANES) {
    const int m = std::min(LANES, count - base);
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

}  // namespace

int median5(int* a) {
  run_network(a, MEDIAN5_STEPS, std::make_index_sequence<7>{});
  return a[2];
}

int median9(int* a) {
  run_network(a, MEDIAN9_STEPS, std::make_index_sequence<19>{});
  return a[4];
}

int median25(int* a) {
  run_network(a, MEDIAN25_STEPS, std::make_index_sequence<99>{});
  return a[12];
}

void median5_rows(const int* const* src, int count, int* out) { network_rows<5, 2>(MEDIAN5_STEPS, src, count, out); }
void median9_rows(const int* const* src, int count, int* out) { network_rows<9, 4>(MEDIAN9_STEPS, src, count, out); }
void median25_rows(const int* const* src, int count, int* out) {
  network_rows<25, 12>(MEDIAN25_STEPS, src, count, out);
}

int kth_smallest(int* a, int n, int k) {
  int lo = 0;
  int hi = n - 1;
  while (lo < hi) {
    const int x = a[k];
    int i = lo;
    int j = hi;
    do {
      while (a[i] < x) ++i;
      while (x < a[j]) --j;
      if (i <= j) {
        const int t = a[i];
        a[i] = a[j];
        a[j] = t;
        ++i;
        --j;
      }
    } while (i <= j);
    if (j < k) lo = i;
    if (k < i) hi = j;
  }
  return a[k];
}

}  // namespace lumaweld
