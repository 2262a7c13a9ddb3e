// What the processor offers beyond the baseline instruction set, for the kernels built a
// second time for AVX2 and chosen at run time (same operations in the same order).
#pragma once

namespace lumaweld {

inline bool cpu_has_avx2() {
#if defined(LUMAWELD_AVX2_TILES)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace lumaweld
