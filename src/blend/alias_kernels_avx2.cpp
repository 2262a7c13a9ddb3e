// The alias map's row smoothing built for AVX2 (the build gives this file -mavx2), chosen
// at run time on processors that have it.
#if defined(LUMAWELD_AVX2_TILES)
#define ALIAS_KERNELS_NAMESPACE avx2
#include "blend/alias_kernels_impl.h"
#endif
