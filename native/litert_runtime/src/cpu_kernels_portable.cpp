// Baseline instruction set of the target (SSE2 on x86-64).
#define TOLVIC_KERNEL_NS portable
#define TOLVIC_KERNEL_NAME "portable"
#define TOLVIC_GEMM_ROWS 4
#include "cpu_kernels_impl.h"
