// The edge search's cost comparison built for AVX2 (the build gives this file -mavx2 and
// no FMA), chosen at run time on processors that have it.
#if defined(LUMAWELD_AVX2_TILES)
#define EDGE_SEARCH_NAMESPACE avx2
#include "reconstruct/edge_search_stages.h"
#endif
