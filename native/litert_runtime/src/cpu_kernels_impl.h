// The vector kernels, written once with the compiler's vector extensions and compiled once per
// instruction set (cpu_kernels_portable.cpp, cpu_kernels_avx2.cpp) inside its own namespace.
#include "cpu_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tolvic::litert::TOLVIC_KERNEL_NS {

// Internal to this file: the wider-than-native vector type never crosses an ABI boundary.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float v8 __attribute__((vector_size(32)));
// The same vector in memory that is only float-aligned: loads and stores through it are
// unaligned moves (GCC lets vector types alias their element type).
typedef float v8u __attribute__((vector_size(32), aligned(4)));

static inline v8 load8(const float *p)
{
    return *reinterpret_cast<const v8u *>(p);
}

static inline void store8(float *p, v8 v)
{
    *reinterpret_cast<v8u *>(p) = v;
}

static inline v8 splat(float x)
{
    return v8{x, x, x, x, x, x, x, x};
}

// Clamps each lane on its own: comparing vectors gives a mask that picks lanes from either side. A
// NaN lane fails both comparisons and passes through, which matches std::min(std::max(v, lo), hi)
// in the scalar tails.
static inline v8 clamp8(v8 v, v8 lo, v8 hi)
{
    v = v < lo ? lo : v;
    return v > hi ? hi : v;
}

// R rows times one panel; with Half only the panel's first eight columns are computed (the last
// panel of an N that leaves at most eight columns there).
template<int R, bool Half>
static void gemmPanel(const GemmArgs &g, int panel)
{
    const int k = g.k;
    const float *b = g.packed + static_cast<size_t>(panel) * kGemmPanel * k;
    const float *const *a = g.a;
    v8 acc0[R], acc1[R];
    // Loads sixteen bias values even for a narrow last panel, which is why the bias array must be
    // zero padded to whole panels.
    const v8 bias0 = load8(g.bias + panel * kGemmPanel);
    const v8 bias1 = load8(g.bias + panel * kGemmPanel + 8);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        acc0[r] = bias0;
        acc1[r] = bias1;
    }
    const float *ar[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        ar[r] = a[r];
    // Each step adds one row of packed B, scaled by A's element for that row, to all R output
    // rows, so the weights are loaded once and shared.
    for (int i = 0; i < k; ++i) {
        const v8 w0 = load8(b);
        // The half case never reads the upper eight columns, but b still moves a full kGemmPanel
        // because packing pads each row to that width.
        const v8 w1 = Half ? w0 : load8(b + 8);
        b += kGemmPanel;
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const v8 x = splat(ar[r][i]);
            acc0[r] += x * w0;
            if (!Half)
                acc1[r] += x * w1;
        }
    }
    const v8 lo = splat(g.lo), hi = splat(g.hi);
    const int col = panel * kGemmPanel;
    // With n = 36, panel 2 starts at column 32 and has 4 columns. Storing sixteen floats would run
    // past the end of the output row, so such panels go through tmp and only the real columns are
    // copied.
    const int cols = std::min(kGemmPanel, g.n - col);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        float *out = g.c[r] + col;
        const v8 o0 = clamp8(acc0[r], lo, hi);
        const v8 o1 = clamp8(acc1[r], lo, hi);
        if (cols == kGemmPanel) {
            store8(out, o0);
            store8(out + 8, o1);
        } else if (cols == 8) {
            store8(out, o0);
        } else {
            float tmp[kGemmPanel];
            store8(tmp, o0);
            store8(tmp + 8, o1);
            std::memcpy(out, tmp, sizeof(float) * static_cast<size_t>(cols));
        }
    }
}

template<int R>
static void gemmRowsR(const GemmArgs &g)
{
    // A remainder of 1 to 8 columns lets the last panel use the half kernel. n = 40 leaves 8, so
    // panel 2 is half; n = 44 leaves 12 and n = 48 leaves none, so both give -1 and the panels all
    // run in full.
    const int lastHalf = g.n % kGemmPanel != 0 && g.n % kGemmPanel <= 8 ? gemmPanels(g.n) - 1 : -1;
    for (int p = g.panelBegin; p < g.panelEnd; ++p) {
        if (p == lastHalf)
            gemmPanel<R, true>(g, p);
        else
            gemmPanel<R, false>(g, p);
    }
}

// Maps the run-time row count to a template instance whose row loops have a fixed length. Six rows
// land in the default case, so rows must be 1 to 6, and callers must stay within gemmRows.
static void gemm(const GemmArgs &g)
{
    switch (g.rows) {
    case 1:
        gemmRowsR<1>(g);
        break;
    case 2:
        gemmRowsR<2>(g);
        break;
    case 3:
        gemmRowsR<3>(g);
        break;
    case 4:
        gemmRowsR<4>(g);
        break;
    case 5:
        gemmRowsR<5>(g);
        break;
    default:
        gemmRowsR<6>(g);
        break;
    }
}

// Rows per call: as many as keep the accumulators in registers (16 vector registers hold 6 rows
// of two 8-wide accumulators with AVX; with 4-wide registers each 8-wide value takes two).
#if defined(TOLVIC_GEMM_ROWS)
static constexpr int kTileRows = TOLVIC_GEMM_ROWS;
#else
static constexpr int kTileRows = 6;
#endif

// One output row of a depthwise convolution with a fixed window (KH x KW), channels in blocks of
// eight with the window's weights held in registers; columns whose window lies fully inside the
// image skip the bounds checks.
template<int KH, int KW>
static void depthwiseFixed(const DepthwiseRowArgs &d)
{
    const int C = d.channels;
    // First input row under the window; negative where top padding applies. With padTop 1 and
    // stride 1, output row 0 starts at -1, so the window's first row is marked invalid and
    // contributes nothing.
    const int iy0 = d.outY * d.strideH - d.padTop;
    const float *rows[KH];
    bool rowValid[KH];
    for (int ky = 0; ky < KH; ++ky) {
        const int iy = iy0 + ky * d.dilationH;
        rowValid[ky] = iy >= 0 && iy < d.inH;
        rows[ky] = rowValid[ky] ? d.input + static_cast<size_t>(iy) * d.inW * C : nullptr;
    }
    const bool allRows = [&] {
        for (int ky = 0; ky < KH; ++ky)
            if (!rowValid[ky])
                return false;
        return true;
    }();
    // Columns [xBegin, xEnd) have their whole window inside the width.
    int xBegin = 0;
    // For inW = 8, KW = 3, padLeft = 1, outW = 8 and a stride and dilation of 1, column 0 starts
    // at -1 and column 7 reaches 8, so the range becomes [1, 7). A window wider than the image
    // leaves it empty.
    while (xBegin < d.outW && xBegin * d.strideW - d.padLeft < 0)
        ++xBegin;
    int xEnd = d.outW;
    while (xEnd > xBegin && (xEnd - 1) * d.strideW - d.padLeft + (KW - 1) * d.dilationW >= d.inW)
        --xEnd;
    const v8 lo = splat(d.lo), hi = splat(d.hi);
    // Rounds down to a multiple of eight: 20 channels give 16 in vectors and 4 in the scalar loop
    // below.
    const int cVec = C & ~7;
    for (int c = 0; c < cVec; c += 8) {
        // The channel block is the outer loop, so its weights are loaded once and reused for the
        // whole output row. Weights are stored position by position, C floats each, hence the
        // stride of C.
        v8 w[KH * KW];
#pragma GCC unroll 25
        for (int t = 0; t < KH * KW; ++t)
            w[t] = load8(d.weights + static_cast<size_t>(t) * C + c);
        const v8 bias = load8(d.bias + c);
        for (int ox = 0; ox < d.outW; ++ox) {
            const int ix0 = ox * d.strideW - d.padLeft;
            v8 acc = bias;
            if (allRows && ox >= xBegin && ox < xEnd) {
#pragma GCC unroll 5
                for (int ky = 0; ky < KH; ++ky) {
                    // ix0 is non-negative here because ox >= xBegin, so the conversion to size_t
                    // cannot wrap.
                    const float *p = rows[ky] + static_cast<size_t>(ix0) * C + c;
#pragma GCC unroll 5
                    for (int kx = 0; kx < KW; ++kx)
                        acc += load8(p + static_cast<size_t>(kx) * d.dilationW * C) * w[ky * KW + kx];
                }
            } else {
                // Window positions outside the image are skipped, which gives the same sum as zero
                // padding and keeps the null row pointers from being used.
                for (int ky = 0; ky < KH; ++ky) {
                    if (!rowValid[ky])
                        continue;
                    for (int kx = 0; kx < KW; ++kx) {
                        const int ix = ix0 + kx * d.dilationW;
                        if (ix < 0 || ix >= d.inW)
                            continue;
                        acc += load8(rows[ky] + static_cast<size_t>(ix) * C + c) * w[ky * KW + kx];
                    }
                }
            }
            store8(d.output + static_cast<size_t>(ox) * C + c, clamp8(acc, lo, hi));
        }
    }
    for (int c = cVec; c < C; ++c) {
        for (int ox = 0; ox < d.outW; ++ox) {
            const int ix0 = ox * d.strideW - d.padLeft;
            float acc = d.bias[c];
            for (int ky = 0; ky < KH; ++ky) {
                if (!rowValid[ky])
                    continue;
                for (int kx = 0; kx < KW; ++kx) {
                    const int ix = ix0 + kx * d.dilationW;
                    if (ix >= 0 && ix < d.inW)
                        acc += rows[ky][static_cast<size_t>(ix) * C + c] * d.weights[static_cast<size_t>(ky * KW + kx) * C + c];
                }
            }
            d.output[static_cast<size_t>(ox) * C + c] = std::min(std::max(acc, d.lo), d.hi);
        }
    }
}

// Handles any window size by using the output row as the accumulator: bias first, then one pass
// per window position, then the clamp. Clamping has to wait until the last pass, since a partial
// sum may leave [lo, hi] and come back. The output must not overlap the input, as it is
// overwritten along the way.
static void depthwiseGeneric(const DepthwiseRowArgs &d)
{
    const int C = d.channels;
    const int iy0 = d.outY * d.strideH - d.padTop;
    const v8 lo = splat(d.lo), hi = splat(d.hi);
    const int cVec = C & ~7;
    for (int ox = 0; ox < d.outW; ++ox) {
        const int ix0 = ox * d.strideW - d.padLeft;
        float *out = d.output + static_cast<size_t>(ox) * C;
        for (int c = 0; c < cVec; c += 8)
            store8(out + c, load8(d.bias + c));
        for (int c = cVec; c < C; ++c)
            out[c] = d.bias[c];
        for (int ky = 0; ky < d.kernelH; ++ky) {
            const int iy = iy0 + ky * d.dilationH;
            if (iy < 0 || iy >= d.inH)
                continue;
            for (int kx = 0; kx < d.kernelW; ++kx) {
                const int ix = ix0 + kx * d.dilationW;
                if (ix < 0 || ix >= d.inW)
                    continue;
                const float *in = d.input + (static_cast<size_t>(iy) * d.inW + ix) * C;
                const float *w = d.weights + static_cast<size_t>(ky * d.kernelW + kx) * C;
                for (int c = 0; c < cVec; c += 8)
                    store8(out + c, load8(out + c) + load8(in + c) * load8(w + c));
                for (int c = cVec; c < C; ++c)
                    out[c] += in[c] * w[c];
            }
        }
        for (int c = 0; c < cVec; c += 8)
            store8(out + c, clamp8(load8(out + c), lo, hi));
        for (int c = cVec; c < C; ++c)
            out[c] = std::min(std::max(out[c], d.lo), d.hi);
    }
}

// Only the window size picks the path; a 3x5 window takes the generic one.
static void depthwiseRow(const DepthwiseRowArgs &d)
{
    if (d.kernelH == 3 && d.kernelW == 3)
        depthwiseFixed<3, 3>(d);
    else if (d.kernelH == 5 && d.kernelW == 5)
        depthwiseFixed<5, 5>(d);
    else
        depthwiseGeneric(d);
}

// The final branch is PRELU: a passes when a >= 0 and is multiplied by the slope b otherwise, so
// -4 with slope 0.25 gives -1. apply1 must follow the same rules, or elements in the tail would
// differ from those in the vectors.
template<BinaryOp Op>
static inline v8 apply8(v8 a, v8 b)
{
    if constexpr (Op == BinaryOp::Add)
        return a + b;
    else if constexpr (Op == BinaryOp::Sub)
        return a - b;
    else if constexpr (Op == BinaryOp::Mul)
        return a * b;
    else
        return a >= splat(0.0f) ? a : a * b;
}

template<BinaryOp Op>
static inline float apply1(float a, float b)
{
    if constexpr (Op == BinaryOp::Add)
        return a + b;
    else if constexpr (Op == BinaryOp::Sub)
        return a - b;
    else if constexpr (Op == BinaryOp::Mul)
        return a * b;
    else
        return a >= 0.0f ? a : a * b;
}

// AStep and BStep are compile-time constants, so choosing between a load and the broadcast value
// needs no test inside the loop. With rows = 2, n = 3, aRowStride = 3, bRowStride = 0 and both
// steps 1, the second row combines a[3..5] with b[0..2] again and writes y[3..5].
template<BinaryOp Op, int AStep, int BStep>
static void binaryRows(const BinaryArgs &g)
{
    const v8 lo = splat(g.lo), hi = splat(g.hi);
    const int64_t n = g.n;
    const int64_t nVec = n & ~int64_t{7};
    for (int64_t r = 0; r < g.rows; ++r) {
        const float *a = g.a + r * g.aRowStride;
        const float *b = g.b + r * g.bRowStride;
        float *y = g.y + r * n;
        const v8 av = splat(a[0]), bv = splat(b[0]);
        for (int64_t i = 0; i < nVec; i += 8) {
            const v8 x0 = AStep ? load8(a + i) : av;
            const v8 x1 = BStep ? load8(b + i) : bv;
            store8(y + i, clamp8(apply8<Op>(x0, x1), lo, hi));
        }
        for (int64_t i = nVec; i < n; ++i)
            y[i] = std::min(std::max(apply1<Op>(a[AStep ? i : 0], b[BStep ? i : 0]), g.lo), g.hi);
    }
}

template<BinaryOp Op>
static void binaryOp(const BinaryArgs &g)
{
    if (g.aStep && g.bStep)
        binaryRows<Op, 1, 1>(g);
    else if (g.aStep)
        binaryRows<Op, 1, 0>(g);
    else if (g.bStep)
        binaryRows<Op, 0, 1>(g);
    else
        binaryRows<Op, 0, 0>(g);
}

static void binary(const BinaryArgs &g)
{
    switch (g.op) {
    case BinaryOp::Add:
        binaryOp<BinaryOp::Add>(g);
        break;
    case BinaryOp::Sub:
        binaryOp<BinaryOp::Sub>(g);
        break;
    case BinaryOp::Mul:
        binaryOp<BinaryOp::Mul>(g);
        break;
    case BinaryOp::Prelu:
        binaryOp<BinaryOp::Prelu>(g);
        break;
    }
}

// Applies vf to blocks of eight and sf to the remaining elements, so n = 19 runs two blocks and
// three single calls. Both functions must compute the same result, since position alone decides
// which one an element gets.
template<typename V, typename S>
static void unaryLoop(const float *x, float *y, int64_t n, V vf, S sf)
{
    const int64_t nVec = n & ~int64_t{7};
    for (int64_t i = 0; i < nVec; i += 8)
        store8(y + i, vf(load8(x + i)));
    for (int64_t i = nVec; i < n; ++i)
        y[i] = sf(x[i]);
}

static void unary(UnaryOp op, const float *x, float *y, int64_t n)
{
    const v8 zero = splat(0.0f), one = splat(1.0f), six = splat(6.0f), three = splat(3.0f);
    switch (op) {
    case UnaryOp::Relu:
        unaryLoop(
            x, y, n, [&](v8 v) { return v < zero ? zero : v; }, [](float v) { return std::max(v, 0.0f); });
        break;
    case UnaryOp::ReluN1To1:
        unaryLoop(
            x, y, n, [&](v8 v) { return clamp8(v, -one, one); }, [](float v) { return std::min(std::max(v, -1.0f), 1.0f); });
        break;
    case UnaryOp::Relu6:
        unaryLoop(
            x, y, n, [&](v8 v) { return clamp8(v, zero, six); }, [](float v) { return std::min(std::max(v, 0.0f), 6.0f); });
        break;
    case UnaryOp::Abs:
        unaryLoop(
            x, y, n, [&](v8 v) { return v < zero ? -v : v; }, [](float v) { return std::fabs(v); });
        break;
    case UnaryOp::HardSwish:
        // Computes x * clamp(x + 3, 0, 6) / 6: an input of -4 gives 0, 1 gives about 0.667 and 5
        // gives 5.
        unaryLoop(
            x, y, n, [&](v8 v) { return v * clamp8(v + three, zero, six) * splat(1.0f / 6.0f); },
            [](float v) { return v * std::min(std::max(v + 3.0f, 0.0f), 6.0f) * (1.0f / 6.0f); });
        break;
    case UnaryOp::Logistic:
        // Runs one element at a time through std::exp. A strongly negative input makes the
        // exponential infinite and the result 0.
        for (int64_t i = 0; i < n; ++i)
            y[i] = 1.0f / (1.0f + std::exp(-x[i]));
        break;
    }
}

// A const object at namespace scope has internal linkage by default; this declaration makes it
// external, so that cpu_kernels.cpp can refer to it.
extern const CpuKernels kKernels;
const CpuKernels kKernels = {TOLVIC_KERNEL_NAME, kTileRows, gemm, depthwiseRow, binary, unary};

} // namespace tolvic::litert::TOLVIC_KERNEL_NS
