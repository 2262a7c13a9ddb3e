// The tile code for the baseline instruction set of the target (SSE2 on x86-64).
#define AMAZE_TILE_NAMESPACE baseline
#include "demosaic/amaze_tile_stages.h"
