#include "kernels/median.h"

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

}  // namespace

int median5(int* a) {
  compare_exchange(a, 0, 1);
  compare_exchange(a, 3, 4);
  compare_exchange(a, 0, 3);
  compare_exchange(a, 1, 4);
  compare_exchange(a, 1, 2);
  compare_exchange(a, 2, 3);
  compare_exchange(a, 1, 2);
  return a[2];
}

int median9(int* a) {
  compare_exchange(a, 1, 2);
  compare_exchange(a, 4, 5);
  compare_exchange(a, 7, 8);
  compare_exchange(a, 0, 1);
  compare_exchange(a, 3, 4);
  compare_exchange(a, 6, 7);
  compare_exchange(a, 1, 2);
  compare_exchange(a, 4, 5);
  compare_exchange(a, 7, 8);
  compare_exchange(a, 0, 3);
  compare_exchange(a, 5, 8);
  compare_exchange(a, 4, 7);
  compare_exchange(a, 3, 6);
  compare_exchange(a, 1, 4);
  compare_exchange(a, 2, 5);
  compare_exchange(a, 4, 7);
  // The closing steps order the pair the other way round: a[4] <= a[2] afterwards.
  compare_exchange(a, 4, 2);
  compare_exchange(a, 6, 4);
  compare_exchange(a, 4, 2);
  return a[4];
}

namespace {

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

// Expands the table into straight-line code with constant indices.
template <std::size_t... I>
inline void run_median25(int* a, std::index_sequence<I...>) {
  (compare_exchange(a, MEDIAN25_STEPS[I][0], MEDIAN25_STEPS[I][1]), ...);
}

}  // namespace

int median25(int* a) {
  run_median25(a, std::make_index_sequence<99>{});
  return a[12];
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
