/*
 * Turns convolution filters into the panel layout that the matrix kernels read, and picks which
 * compiled kernel set runs. Packing has to happen before gemm, whose loops assume full panels. The
 * AVX2 set is offered only on x86-64 when the processor has both AVX2 and FMA; otherwise the
 * portable set serves.
 */
#include "cpu_kernels.h"

#include <algorithm>

namespace tolvic::litert {

namespace portable {
extern const CpuKernels kKernels;
}
#if defined(__x86_64__)
namespace avx2 {
extern const CpuKernels kKernels;
}
#endif

void packGemmWeights(const float *w, int n, int k, float *packed)
{
    const int panels = gemmPanels(n);
    for (int p = 0; p < panels; ++p) {
        float *dst = packed + static_cast<size_t>(p) * kGemmPanel * k;
        for (int i = 0; i < k; ++i) {
            for (int j = 0; j < kGemmPanel; ++j) {
                const int col = p * kGemmPanel + j;
                // With n = 20, columns 20 to 31 of the second panel become zeros.
                dst[static_cast<size_t>(i) * kGemmPanel + j] = col < n ? w[static_cast<size_t>(col) * k + i] : 0.0f;
            }
        }
    }
}

const CpuKernels &portableCpuKernels()
{
    return portable::kKernels;
}

std::vector<const CpuKernels *> supportedCpuKernels()
{
    std::vector<const CpuKernels *> sets = {&portable::kKernels};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        sets.push_back(&avx2::kKernels);
#endif
    return sets;
}

const CpuKernels &bestCpuKernels()
{
#if defined(__x86_64__)
    static const bool hasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (hasAvx2)
        return avx2::kKernels;
#endif
    return portable::kKernels;
}

} // namespace tolvic::litert
