// The order kernels for the baseline instruction set of the target (SSE2 on x86-64).
#define ORDER_KERNELS_NAMESPACE baseline
#include "kernels/order_kernels_impl.h"
