/*
 * Hands out the kernel table for a build and throws if this processor cannot run it; the automatic
 * choice is made once and then kept.
 */
#include "kernels/order_kernels.h"

#include <stdexcept>

#include "base/cpu_features.h"

namespace lumaweld::order_kernels {

const Kernels& kernels(Code code) {
  if (code == Code::automatic) {
    // The inner call passes an explicit build, so it does not re-enter this initialization.
    static const Kernels& chosen = kernels(cpu_has_avx2() ? Code::avx2 : Code::baseline);
    return chosen;
  }
  if (!build_runs_here(code)) throw std::logic_error("order kernels not available on this processor");
#if defined(LUMAWELD_AVX2_TILES)
  if (code == Code::avx2) return avx2::kernels;
#endif
  return baseline::kernels;
}

}  // namespace lumaweld::order_kernels
