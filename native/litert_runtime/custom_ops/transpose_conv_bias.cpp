/*
 * Implements a transposed 2-D convolution with bias as a custom operation for the inference
 * library. The interpreter calls init to copy the options, prepare to check the tensors and set
 * the output shape, and invoke to compute. Input and output are laid out as batch, height, width,
 * channels; invoke relies on the shapes that prepare accepted.
 */
#include "tflite_custom_ops.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Filled byte for byte from the node's options, so field order and the 32-bit sizes are part of
// the data format.
struct Params {
    int32_t padding; // 1 same, 2 valid
    int32_t strideW;
    int32_t strideH;
};

constexpr int32_t kPaddingSame = 1;
constexpr int32_t kPaddingValid = 2;
constexpr int32_t kMaxStride = 1 << 12;
constexpr int64_t kMaxElements = int64_t{1} << 28;

void *init(const void *options, size_t size)
{
    // Failure is reported as null, which prepare turns into kTfLiteError.
    if (options == nullptr || size < sizeof(Params))
        return nullptr;
    auto *params = new (std::nothrow) Params;
    if (params != nullptr)
        std::memcpy(params, options, sizeof(Params));
    return params;
}

void release(void *userData)
{
    delete static_cast<Params *>(userData);
}

bool isFloat4d(const TfLiteOpTensor &t)
{
    return t.type == kTfLiteFloat32 && t.num_dims == 4;
}

TfLiteStatus prepare(TfLiteOpNode *node)
{
    const auto *p = static_cast<const Params *>(node->user_data);
    if (p == nullptr || node->num_inputs != 3 || node->num_outputs != 1)
        return kTfLiteError;
    if (p->padding != kPaddingSame && p->padding != kPaddingValid)
        return kTfLiteError;
    if (p->strideW < 1 || p->strideH < 1 || p->strideW > kMaxStride || p->strideH > kMaxStride)
        return kTfLiteError;
    const TfLiteOpTensor &x = node->inputs[0], &w = node->inputs[1], &b = node->inputs[2];
    if (!isFloat4d(x) || !isFloat4d(w) || b.type != kTfLiteFloat32)
        return kTfLiteError;
    // Weights are ordered output channels, kernel height, kernel width, input channels.
    const int32_t cin = x.dims[3], cout = w.dims[0], kh = w.dims[1], kw = w.dims[2];
    // The bias may have any shape as long as it holds one value per output channel.
    int64_t biasCount = 1;
    for (int i = 0; i < b.num_dims; ++i)
        biasCount *= b.dims[i];
    if (w.dims[3] != cin || cout <= 0 || kh <= 0 || kw <= 0 || biasCount != cout)
        return kTfLiteError;
    // Each side is computed in 64 bits, since a size times a stride can exceed 32. Height 4,
    // stride 2 and kernel 3 give 8 for "same" and (4 - 1) * 2 + 3 = 9 for "valid".
    int64_t oh, ow;
    if (p->padding == kPaddingSame) {
        oh = int64_t{x.dims[1]} * p->strideH;
        ow = int64_t{x.dims[2]} * p->strideW;
    } else {
        oh = (int64_t{x.dims[1]} - 1) * p->strideH + kh;
        ow = (int64_t{x.dims[2]} - 1) * p->strideW + kw;
    }
    if (oh <= 0 || ow <= 0 || int64_t{x.dims[0]} * oh * ow * cout > kMaxElements)
        return kTfLiteError;
    TfLiteOpTensor &y = node->outputs[0];
    y.type = kTfLiteFloat32;
    y.num_dims = 4;
    y.dims[0] = x.dims[0];
    y.dims[1] = static_cast<int32_t>(oh);
    y.dims[2] = static_cast<int32_t>(ow);
    y.dims[3] = cout;
    return kTfLiteOk;
}

TfLiteStatus invoke(TfLiteOpNode *node)
{
    const auto *p = static_cast<const Params *>(node->user_data);
    const TfLiteOpTensor &xt = node->inputs[0], &wt = node->inputs[1], &bt = node->inputs[2];
    TfLiteOpTensor &yt = node->outputs[0];
    const int n = xt.dims[0], h = xt.dims[1], w = xt.dims[2], cin = xt.dims[3];
    const int cout = wt.dims[0], kh = wt.dims[1], kw = wt.dims[2];
    const int oh = yt.dims[1], ow = yt.dims[2];
    const auto *x = static_cast<const float *>(xt.data);
    const auto *weights = static_cast<const float *>(wt.data);
    const auto *bias = static_cast<const float *>(bt.data);
    auto *y = static_cast<float *>(yt.data);
    if (x == nullptr || weights == nullptr || bias == nullptr || y == nullptr)
        return kTfLiteError;
    // Half of what the full result exceeds the output by is cut at the top, and an odd remainder
    // at the bottom. Height 4, stride 2, kernel 4 and output 8 give (6 + 4 - 8) / 2 = 1. "Valid"
    // gives 0, and max covers kernels smaller than the stride.
    const int padTop = std::max(0, ((h - 1) * p->strideH + kh - oh) / 2);
    const int padLeft = std::max(0, ((w - 1) * p->strideW + kw - ow) / 2);
    const size_t pixels = static_cast<size_t>(n) * oh * ow;
    // Bias goes in first because the loops below only add; pixels that no kernel reaches keep the
    // bare bias.
    for (size_t i = 0; i < pixels; ++i)
        std::copy(bias, bias + cout, y + i * cout);
    // Each input pixel is spread over a kernel-sized patch of the output, and overlapping patches
    // add up.
    for (int b = 0; b < n; ++b)
        for (int iy = 0; iy < h; ++iy)
            for (int ix = 0; ix < w; ++ix) {
                const float *src = x + ((static_cast<size_t>(b) * h + iy) * w + ix) * cin;
                for (int ky = 0; ky < kh; ++ky) {
                    // With a padTop of 1, input row 0 and kernel row 0 land on output row -1,
                    // which is skipped.
                    const int oy = iy * p->strideH - padTop + ky;
                    if (oy < 0 || oy >= oh)
                        continue;
                    for (int kx = 0; kx < kw; ++kx) {
                        const int ox = ix * p->strideW - padLeft + kx;
                        if (ox < 0 || ox >= ow)
                            continue;
                        float *dst = y + ((static_cast<size_t>(b) * oh + oy) * ow + ox) * cout;
                        for (int oc = 0; oc < cout; ++oc) {
                            // Start of the input-channel weights for this output channel and
                            // kernel position; their dot product with the input pixel is added to
                            // the output.
                            const float *f = weights + ((static_cast<size_t>(oc) * kh + ky) * kw + kx) * cin;
                            float acc = 0.0f;
                            for (int ic = 0; ic < cin; ++ic)
                                acc += src[ic] * f[ic];
                            dst[oc] += acc;
                        }
                    }
                }
            }
    return kTfLiteOk;
}

const TfLiteRegistration kRegistration = {init, release, prepare, invoke};

} // namespace

// The record is a constant that lives as long as the library is loaded, so callers must not free
// it.
extern "C" const TfLiteRegistration *TfLiteExt_RegisterConvolution2DTransposeBias(void)
{
    return &kRegistration;
}
