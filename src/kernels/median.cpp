#include "kernels/median.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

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

namespace {

// Selection by partitioning around the value at k, for short arrays.
int partition_select(int* a, int n, int k) {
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

// From this length on, selection counts digits instead of partitioning: partitioning
// branches on every comparison, and on noisy data half of those branches are mispredicted.
constexpr int RADIX_MIN = 128;

// Selection by digits of the distance from the minimum, most significant first: each pass
// counts the values per digit, finds the digit that holds rank k and keeps only the values
// with that digit (in a scratch copy; `a` is not reordered). Exact for every input.
int radix_select(const int* a, int n, int k) {
  int lo = a[0];
  int hi = a[0];
  for (int i = 1; i < n; ++i) {
    lo = a[i] < lo ? a[i] : lo;
    hi = a[i] > hi ? a[i] : hi;
  }
  if (lo == hi) return lo;
  const auto base = static_cast<unsigned>(lo);
  const unsigned range = static_cast<unsigned>(hi) - base;  // fits: hi >= lo
  const int digit_bits = n >= 4096 ? 11 : n >= 512 ? 9 : 7;
  int shift = 0;
  while (shift < 32 && (range >> shift) >= (1u << digit_bits)) shift += digit_bits;
  // Here range >> shift < 2^digit_bits: the first digit is bits shift .. shift + digit_bits.

  thread_local std::vector<int> scratch;
  if (scratch.size() < static_cast<std::size_t>(n)) scratch.resize(static_cast<std::size_t>(n));
  int* cand = scratch.data();
  const int* from = a;
  int m = n;
  thread_local std::vector<int> counts;
  const std::size_t bins = std::size_t{1} << digit_bits;
  if (counts.size() < 4 * bins) counts.resize(4 * bins);
  const unsigned mask = (1u << digit_bits) - 1;
  for (;;) {
    // Four interleaved counts, so that runs of equal digits do not wait on one counter.
    std::fill(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(4 * bins), 0);
    int* c0 = counts.data();
    int* c1 = c0 + bins;
    int* c2 = c1 + bins;
    int* c3 = c2 + bins;
    auto digit = [&](int v) { return ((static_cast<unsigned>(v) - base) >> shift) & mask; };
    int i = 0;
    for (; i + 4 <= m; i += 4) {
      ++c0[digit(from[i])];
      ++c1[digit(from[i + 1])];
      ++c2[digit(from[i + 2])];
      ++c3[digit(from[i + 3])];
    }
    for (; i < m; ++i) ++c0[digit(from[i])];
    unsigned d = 0;
    int below = 0;
    for (;; ++d) {
      const int c = c0[d] + c1[d] + c2[d] + c3[d];
      if (below + c > k) break;
      below += c;
    }
    k -= below;
    int kept = 0;
    for (i = 0; i < m; ++i) {
      const int v = from[i];
      cand[kept] = v;
      kept += digit(v) == d;
    }
    m = kept;
    from = cand;
    if (shift == 0) return cand[0];  // every kept value has the same distance from lo
    if (m < RADIX_MIN) return partition_select(cand, m, k);
    shift -= digit_bits;  // a multiple of digit_bits; kept values share every bit above it
  }
}

}  // namespace

int kth_smallest(int* a, int n, int k) {
  if (n >= RADIX_MIN) return radix_select(a, n, k);
  return partition_select(a, n, k);
}

}  // namespace lumaweld
