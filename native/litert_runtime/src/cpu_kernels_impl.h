// The vector kernels, written once with the compiler's vector extensions and compiled once per
// instruction set (cpu_kernels_portable.cpp, cpu_kernels_avx2.cpp) inside its own namespace.
#include "cpu_kernels.h"

#include <algorithm>
#include <cstring>

namespace tolvic::litert::TOLVIC_KERNEL_NS {

// Internal to this file: the wider-than-native vector type never crosses an ABI boundary.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float v8 __attribute__((vector_size(32), aligned(4)));

static inline v8 load8(const float *p)
{
    v8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

static inline void store8(float *p, v8 v) { std::memcpy(p, &v, sizeof v); }

static inline v8 splat(float x) { return v8{} + x; }

static inline v8 clamp8(v8 v, v8 lo, v8 hi)
{
    v = v < lo ? lo : v;
    return v > hi ? hi : v;
}

template <int R>
static void gemmPanel(const GemmArgs &g, int panel)
{
    const int k = g.k;
    const float *b = g.packed + static_cast<size_t>(panel) * kGemmPanel * k;
    const float *const *a = g.a;
    v8 acc0[R], acc1[R];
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
    for (int i = 0; i < k; ++i) {
        const v8 w0 = load8(b);
        const v8 w1 = load8(b + 8);
        b += kGemmPanel;
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const v8 x = splat(ar[r][i]);
            acc0[r] += x * w0;
            acc1[r] += x * w1;
        }
    }
    const v8 lo = splat(g.lo), hi = splat(g.hi);
    const int col = panel * kGemmPanel;
    const int cols = std::min(kGemmPanel, g.n - col);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        float *out = g.c[r] + col;
        const v8 o0 = clamp8(acc0[r], lo, hi);
        const v8 o1 = clamp8(acc1[r], lo, hi);
        if (cols == kGemmPanel) {
            store8(out, o0);
            store8(out + 8, o1);
        } else {
            float tmp[kGemmPanel];
            store8(tmp, o0);
            store8(tmp + 8, o1);
            std::memcpy(out, tmp, sizeof(float) * static_cast<size_t>(cols));
        }
    }
}

template <int R>
static void gemmRowsR(const GemmArgs &g)
{
    for (int p = g.panelBegin; p < g.panelEnd; ++p)
        gemmPanel<R>(g, p);
}

static void gemm(const GemmArgs &g)
{
    switch (g.rows) {
    case 1: gemmRowsR<1>(g); break;
    case 2: gemmRowsR<2>(g); break;
    case 3: gemmRowsR<3>(g); break;
    case 4: gemmRowsR<4>(g); break;
    case 5: gemmRowsR<5>(g); break;
    default: gemmRowsR<6>(g); break;
    }
}

// One output row of a depthwise convolution with a fixed window (KH x KW), channels in blocks of
// eight with the window's weights held in registers; columns whose window lies fully inside the
// image skip the bounds checks.
template <int KH, int KW>
static void depthwiseFixed(const DepthwiseRowArgs &d)
{
    const int C = d.channels;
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
    while (xBegin < d.outW && xBegin * d.strideW - d.padLeft < 0)
        ++xBegin;
    int xEnd = d.outW;
    while (xEnd > xBegin && (xEnd - 1) * d.strideW - d.padLeft + (KW - 1) * d.dilationW >= d.inW)
        --xEnd;
    const v8 lo = splat(d.lo), hi = splat(d.hi);
    const int cVec = C & ~7;
    for (int c = 0; c < cVec; c += 8) {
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
                    const float *p = rows[ky] + static_cast<size_t>(ix0) * C + c;
#pragma GCC unroll 5
                    for (int kx = 0; kx < KW; ++kx)
                        acc += load8(p + static_cast<size_t>(kx) * d.dilationW * C) * w[ky * KW + kx];
                }
            } else {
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

static void depthwiseRow(const DepthwiseRowArgs &d)
{
    if (d.kernelH == 3 && d.kernelW == 3)
        depthwiseFixed<3, 3>(d);
    else if (d.kernelH == 5 && d.kernelW == 5)
        depthwiseFixed<5, 5>(d);
    else
        depthwiseGeneric(d);
}

extern const CpuKernels kKernels;
const CpuKernels kKernels = {TOLVIC_KERNEL_NAME, gemm, depthwiseRow};

}
