// Built with -mavx2 -mfma (see CMakeLists.txt); used only when the processor has both.
#define TOLVIC_KERNEL_NS avx2
#define TOLVIC_KERNEL_NAME "avx2"
#include "cpu_kernels_impl.h"
