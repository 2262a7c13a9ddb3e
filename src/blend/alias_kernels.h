// The alias map's row smoothing, built once per instruction set (alias_kernels_baseline.cpp,
// alias_kernels_avx2.cpp) and chosen at run time. Integer code: every build gives the same
// values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu_features.h"

namespace lumaweld::alias_kernels {

// Smooths one row: for each i in [0, n) with deep[bright[i]] != 0, out[i] becomes the
// weighted sum of the same-colour neighbours of dilated[i] (rows `stride` apart), capped
// at 65535; other samples of `out` are left as they are. dilated must have 6 rows and
// columns on every side of the n columns.
using SmoothRow = void (*)(const std::uint8_t* deep, const std::uint16_t* bright,
                           const std::uint16_t* dilated, std::ptrdiff_t stride, int n, std::uint16_t* out);

namespace baseline {
void smooth_row(const std::uint8_t* deep, const std::uint16_t* bright, const std::uint16_t* dilated,
                std::ptrdiff_t stride, int n, std::uint16_t* out);
}
#if defined(LUMAWELD_AVX2_TILES)
namespace avx2 {
void smooth_row(const std::uint8_t* deep, const std::uint16_t* bright, const std::uint16_t* dilated,
                std::ptrdiff_t stride, int n, std::uint16_t* out);
}
#endif

using Code = KernelBuild;

// The row smoothing of `code` (automatic: AVX2 where the processor has it).
SmoothRow smooth_row(Code code = Code::automatic);

}  // namespace lumaweld::alias_kernels
