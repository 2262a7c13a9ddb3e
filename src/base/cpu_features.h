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

// Which build of such a kernel to run: the best the processor has (automatic), or one by
// name, as the tests do to run both builds on the same data.
enum class KernelBuild { automatic, baseline, avx2 };

// Whether this program and processor can run `build` (automatic and baseline: always).
inline bool build_runs_here(KernelBuild build) { return build != KernelBuild::avx2 || cpu_has_avx2(); }

}  // namespace lumaweld
