/*
 * Picks the row-smoothing function at run time: the automatic choice is resolved once and cached,
 * and asking for a build that cannot run here throws before any kernel is returned.
 */
#include "blend/alias_kernels.h"

#include <stdexcept>

#include "base/cpu_features.h"

namespace lumaweld::alias_kernels {

SmoothRow smooth_row(Code code) {
  if (code == Code::automatic) {
    static const SmoothRow chosen = smooth_row(cpu_has_avx2() ? Code::avx2 : Code::baseline);
    return chosen;
  }
  if (!build_runs_here(code)) throw std::logic_error("alias kernels not available on this processor");
#if defined(LUMAWELD_AVX2_TILES)
  if (code == Code::avx2) return avx2::smooth_row;
#endif
  return baseline::smooth_row;
}

}  // namespace lumaweld::alias_kernels
