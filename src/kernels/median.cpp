#include "kernels/median.h"

#include <cstddef>
#include <utility>

#include "kernels/median_networks.h"
#include "kernels/order_kernels.h"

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

// Expands a table into straight-line code with constant indices.
template <std::size_t N, std::size_t... I>
inline void run_network(int* a, const unsigned char (&steps)[N][2], std::index_sequence<I...>) {
  (compare_exchange(a, steps[I][0], steps[I][1]), ...);
}

}  // namespace

int median5(int* a) {
  run_network(a, median_networks::MEDIAN5_STEPS, std::make_index_sequence<7>{});
  return a[2];
}

int median9(int* a) {
  run_network(a, median_networks::MEDIAN9_STEPS, std::make_index_sequence<19>{});
  return a[4];
}

int median25(int* a) {
  run_network(a, median_networks::MEDIAN25_STEPS, std::make_index_sequence<99>{});
  return a[12];
}

void median5_rows(const int* const* src, int count, int* out) {
  order_kernels::kernels().median5(src, count, out);
}
void median9_rows(const int* const* src, int count, int* out) {
  order_kernels::kernels().median9(src, count, out);
}
void median25_rows(const int* const* src, int count, int* out) {
  order_kernels::kernels().median25(src, count, out);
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
