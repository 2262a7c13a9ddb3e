// The alias map's row smoothing. This file is compiled once per instruction set, each time
// into its own namespace ALIAS_KERNELS_NAMESPACE; all but smooth_row has internal linkage
// and nothing here calls a function template, so no code built for one instruction set is
// linked into the other.
#ifndef ALIAS_KERNELS_NAMESPACE
#error "define ALIAS_KERNELS_NAMESPACE before including this file"
#endif

#include <cstddef>
#include <cstdint>

#include "blend/alias_kernels.h"
#include "blend/alias_map.h"

namespace lumaweld::alias_kernels::ALIAS_KERNELS_NAMESPACE {

namespace {

// The smoothed value of the pixel at a (unclamped). All terms are sums of 16-bit samples
// times positive weights, never negative, so each division by 1024 is a shift.
[[gnu::always_inline]] inline std::uint32_t smoothed_sum(const std::uint16_t* a, std::ptrdiff_t s) {
  const std::uint32_t c = a[0];
  const std::uint32_t n4 = std::uint32_t{a[-2 * s]} + a[2 * s] + a[-2] + a[2];
  const std::uint32_t d4 = std::uint32_t{a[-2 * s - 2]} + a[-2 * s + 2] + a[2 * s - 2] + a[2 * s + 2];
  const std::uint32_t a4 = std::uint32_t{a[-6 * s]} + a[6 * s] + a[-6] + a[6];
  const std::uint32_t e8 = std::uint32_t{a[-2 * s - 6]} + a[-2 * s + 6] + a[2 * s - 6] + a[2 * s + 6] +
                           a[-6 * s - 2] + a[-6 * s + 2] + a[6 * s - 2] + a[6 * s + 2];
  return c + ((SMOOTH_NEAR_WEIGHT * n4) >> 10) + ((421 * n4) >> 10) + ((SMOOTH_DIAGONAL_WEIGHT * d4) >> 10) +
         ((674 * d4) >> 10) + ((173 * d4) >> 10) + ((139 * a4) >> 10) + ((111 * e8) >> 10) +
         ((57 * e8) >> 10);
}

[[gnu::always_inline]] inline std::uint16_t capped(std::uint32_t v) {
  return static_cast<std::uint16_t>(v >= 65535u ? 65535u : v);
}

constexpr int CHUNK = 16;

}  // namespace

void smooth_row(const std::uint8_t* deep, const std::uint16_t* bright, const std::uint16_t* dilated,
                std::ptrdiff_t stride, int n, std::uint16_t* out) {
  if (n < CHUNK) {
    for (int i = 0; i < n; ++i)
      if (deep[bright[i]]) out[i] = capped(smoothed_sum(dilated + i, stride));
    return;
  }
  // Chunks of columns with a constant length (vectorized), skipped when no pixel of them
  // is in deep shadow; the last one is moved back to end at the last column and so
  // recomputes a few values already stored.
  for (int base = 0; base < n; base += CHUNK) {
    const int i0 = base < n - CHUNK ? base : n - CHUNK;
    std::uint8_t take[CHUNK];
    int any = 0;
    for (int l = 0; l < CHUNK; ++l) {
      take[l] = deep[bright[i0 + l]];
      any |= take[l];
    }
    if (!any) continue;
    std::uint32_t sum[CHUNK];
    for (int l = 0; l < CHUNK; ++l) sum[l] = smoothed_sum(dilated + i0 + l, stride);
    for (int l = 0; l < CHUNK; ++l)
      if (take[l]) out[i0 + l] = capped(sum[l]);
  }
}

}  // namespace lumaweld::alias_kernels::ALIAS_KERNELS_NAMESPACE
