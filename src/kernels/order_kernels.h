// Order statistics of many small sets at once (column forms), built once per instruction
// set (order_kernels_baseline.cpp, order_kernels_avx2.cpp) and chosen at run time. The
// kernels are integer code, so every build gives the same values.
#pragma once

#include <cstdint>

#include "base/cpu_features.h"

namespace lumaweld::order_kernels {

// Lanes of the rank kernel: values[k][l] is value k of set l.
constexpr int RANK_LANES = 16;
constexpr int RANK_VALUES = 37;
using RankLanes = std::int16_t[RANK_VALUES][RANK_LANES];

struct Kernels {
  // out[i] = the median of src[0][i], ..., src[n - 1][i] for 0 <= i < count (n = 5, 9, 25).
  void (*median5)(const int* const* src, int count, int* out);
  void (*median9)(const int* const* src, int count, int* out);
  void (*median25)(const int* const* src, int count, int* out);
  // out[l] = the sixth largest of values[0][l], ..., values[36][l] for every lane.
  void (*sixth_largest)(const RankLanes& values, std::int16_t* out);
};

namespace baseline {
extern const Kernels kernels;
}
#if defined(LUMAWELD_AVX2_TILES)
namespace avx2 {
extern const Kernels kernels;
}
#endif

using Code = KernelBuild;

// The kernels of `code` (automatic: AVX2 where the processor has it).
const Kernels& kernels(Code code = Code::automatic);

}  // namespace lumaweld::order_kernels
