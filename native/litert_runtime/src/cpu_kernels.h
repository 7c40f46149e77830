#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvic::litert {

// The matrix product behind convolutions works on B packed into panels of kGemmPanel columns:
// panel p holds, for k = 0..K-1, columns p*kGemmPanel .. p*kGemmPanel+kGemmPanel-1 of row k (zero
// beyond N), one panel after another. A is read as up to CpuKernels::gemmRows row pointers (at
// most kMaxGemmRows).
inline constexpr int kGemmPanel = 16;
inline constexpr int kMaxGemmRows = 6;

inline int gemmPanels(int n)
{
    return (n + kGemmPanel - 1) / kGemmPanel;
}
inline size_t gemmPackedSize(int n, int k)
{
    return static_cast<size_t>(gemmPanels(n)) * kGemmPanel * k;
}

// Packs B given as N rows of K (the layout of convolution filters: output channel major).
void packGemmWeights(const float *w, int n, int k, float *packed);

struct GemmArgs {
    int rows;              // 1..CpuKernels::gemmRows
    const float *const *a; // rows pointers, K floats each
    int k;
    const float *packed; // packed B
    const float *bias;   // gemmPanels(N) * kGemmPanel floats (zero padded)
    int panelBegin;
    int panelEnd;
    int n;
    float *const *c; // rows pointers, N floats each
    float lo;
    float hi;
};

struct DepthwiseRowArgs {
    const float *input; // one batch image, H x W x C
    int inH, inW, channels;
    int kernelH, kernelW;
    int strideH, strideW;
    int dilationH, dilationW;
    int padTop, padLeft;
    const float *weights; // kernelH x kernelW x C
    const float *bias;    // C
    int outY;
    int outW;
    float *output; // outW x C
    float lo, hi;
};

enum class BinaryOp { Add, Sub, Mul, Prelu };

// rows x n outputs: y[r*n + i] = op(a[r*aRowStride + i*aStep], b[r*bRowStride + i*bStep]),
// clamped to [lo, hi]. Steps are 0 (broadcast) or 1.
struct BinaryArgs {
    BinaryOp op;
    const float *a;
    const float *b;
    float *y;
    int64_t rows, n;
    int64_t aRowStride, bRowStride;
    int aStep, bStep;
    float lo, hi;
};

enum class UnaryOp { Relu, ReluN1To1, Relu6, Abs, Logistic, HardSwish };

struct CpuKernels {
    const char *name;
    // Rows of A that one call of `gemm` takes at most (the register tile's height).
    int gemmRows;
    void (*gemm)(const GemmArgs &args);
    void (*depthwiseRow)(const DepthwiseRowArgs &args);
    void (*binary)(const BinaryArgs &args);
    void (*unary)(UnaryOp op, const float *x, float *y, int64_t n);
};

// The widest instruction set the processor runs, chosen once at run time.
const CpuKernels &bestCpuKernels();
const CpuKernels &portableCpuKernels();
// Every kernel set this processor runs, portable first (tests compare them all).
std::vector<const CpuKernels *> supportedCpuKernels();

} // namespace tolvic::litert
