// The tile code built for AVX2 (the build gives this file -mavx2 and no FMA), chosen at
// run time on processors that have it.
#if defined(LUMAWELD_AVX2_TILES)
#define AMAZE_TILE_NAMESPACE avx2
#include "demosaic/amaze_tile_stages.h"
#endif
