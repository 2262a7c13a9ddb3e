// The alias map's row smoothing for the baseline instruction set of the target (SSE2 on x86-64).
#define ALIAS_KERNELS_NAMESPACE baseline
#include "blend/alias_kernels_impl.h"
