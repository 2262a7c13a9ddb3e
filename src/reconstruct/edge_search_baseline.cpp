// The edge search's cost comparison for the baseline instruction set of the target, and
// the choice between the builds.
#define EDGE_SEARCH_NAMESPACE baseline
#include "reconstruct/edge_search_stages.h"

#include "base/cpu_features.h"

namespace lumaweld::edge_search {

BestFunction best_function(Code code) {
#if defined(LUMAWELD_AVX2_TILES)
  if (code == Code::avx2 || (code == Code::automatic && cpu_has_avx2())) return avx2::best_directions;
#endif
  (void)code;
  return baseline::best_directions;
}

}  // namespace lumaweld::edge_search
