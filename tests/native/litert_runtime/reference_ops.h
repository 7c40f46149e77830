/*
 * Computes the expected results that the runtime is measured against. run() first turns the
 * model's float constants and the caller's inputs into double tensors held in a map keyed by
 * tensor index, then walks the operators in stored order, each reading its operands from that map
 * and adding its result for later ones. Image operators share one layout, batch, height, width,
 * channel, and the convolutions and pools take output size and padding from window(). Shapes are
 * not validated here, so the model must already have passed the loader's checks.
 */
#pragma once

// Straightforward double-precision versions of the runtime's operators, written from their
// definitions (loops over every output element, no packing, no threads), and a graph walker that
// runs a whole checked model with them. The tests compare the runtime against these.

#include "fp16.h"
#include "model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvic::litert::reference {

// Dense row-major values: the last dimension varies fastest, and v holds size() elements.
struct Tensor {
    std::vector<int32_t> dims;
    std::vector<double> v;

    // An empty dims list gives 1, so a scalar still owns one value. The product is kept in 64 bits
    // so that large shapes do not overflow an int.
    int64_t size() const
    {
        int64_t n = 1;
        for (int32_t d : dims)
            n *= d;
        return n;
    }
    // Valid only for four dimensions, and unchecked. With dims {1, 4, 5, 3}, element (0, 2, 1, 2)
    // lies at ((0 * 4 + 2) * 5 + 1) * 3 + 2 = 35.
    double &at4(int n, int y, int x, int c) { return v[static_cast<size_t>(((int64_t(n) * dims[1] + y) * dims[2] + x) * dims[3] + c)]; }
    double at4(int n, int y, int x, int c) const
    {
        return v[static_cast<size_t>(((int64_t(n) * dims[1] + y) * dims[2] + x) * dims[3] + c)];
    }
};

inline Tensor make(std::vector<int32_t> dims, double fill = 0.0)
{
    Tensor t;
    t.dims = std::move(dims);
    // The dimensions must be in place before this line, since size() reads them.
    t.v.assign(static_cast<size_t>(t.size()), fill);
    return t;
}

inline double activate(double x, Activation a)
{
    switch (a) {
    case Activation::None:
        return x;
    case Activation::Relu:
        return std::max(x, 0.0);
    case Activation::ReluN1To1:
        return std::min(std::max(x, -1.0), 1.0);
    case Activation::Relu6:
        return std::min(std::max(x, 0.0), 6.0);
    }
    // A value that matches no case leaves x unchanged.
    return x;
}

// Output size and leading padding of a window along one axis.
inline void window(Padding p, int in, int k, int s, int d, int &out, int &pad)
{
    // Span of the dilated kernel: 3 taps with dilation 2 cover (3 - 1) * 2 + 1 = 5 input
    // positions.
    const int eff = (k - 1) * d + 1;
    if (p == Padding::Same) {
        // Rounds up, so the output depends on the stride and not on the kernel: 5 inputs at stride
        // 2 give 3 outputs.
        out = (in + s - 1) / s;
        // Total padding is what the last window needs beyond the input, and the halving rounds
        // down, so an odd pixel goes to the trailing side. Input 5, kernel 3, stride 2 needs 2 * 2
        // + 3 - 5 = 2, so pad is 1; input 4 needs 1 * 2 + 3 - 4 = 1, so pad is 0. The clamp covers
        // strides wider than the kernel, where the total would be negative.
        pad = std::max((out - 1) * s + eff - in, 0) / 2;
    } else {
        // Counts only windows that fit entirely: input 5, kernel 3, stride 2 gives (5 - 3) / 2 + 1
        // = 2. The kernel span must not exceed the input.
        out = (in - eff) / s + 1;
        pad = 0;
    }
}

// Weights are laid out as output channel, height, width, input channel. A null bias counts as
// zero, and the activation is applied once, after the whole sum.
inline Tensor conv2d(const Tensor &x, const Tensor &w, const Tensor *bias, const OpOptions &o)
{
    const int n = x.dims[0], h = x.dims[1], wd = x.dims[2], cin = x.dims[3];
    const int cout = w.dims[0], kh = w.dims[1], kw = w.dims[2];
    int oh, ow, pt, pl;
    window(o.padding, h, kh, o.strideH, o.dilationH, oh, pt);
    window(o.padding, wd, kw, o.strideW, o.dilationW, ow, pl);
    Tensor y = make({n, oh, ow, cout});
    for (int b = 0; b < n; ++b)
        for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox)
                for (int oc = 0; oc < cout; ++oc) {
                    double acc = bias ? bias->v[static_cast<size_t>(oc)] : 0.0;
                    for (int ky = 0; ky < kh; ++ky)
                        for (int kx = 0; kx < kw; ++kx) {
                            // The window starts pt rows above the scaled output position: output
                            // row 0 with pt = 1 reads rows -1, 0 and 1 for a kernel of 3.
                            const int iy = oy * o.strideH - pt + ky * o.dilationH;
                            const int ix = ox * o.strideW - pl + kx * o.dilationW;
                            // Padding counts as zeros, so skipping positions outside the image
                            // gives the same sum and keeps at4 in bounds.
                            if (iy < 0 || iy >= h || ix < 0 || ix >= wd)
                                continue;
                            for (int ic = 0; ic < cin; ++ic)
                                acc += x.at4(b, iy, ix, ic) * w.at4(oc, ky, kx, ic);
                        }
                    y.at4(b, oy, ox, oc) = activate(acc, o.activation);
                }
    return y;
}

// Weights have a leading dimension of 1 and the output channel last, unlike conv2d, so the channel
// count comes from dims[3]. Each output channel reads a single input channel.
inline Tensor depthwise(const Tensor &x, const Tensor &w, const Tensor *bias, const OpOptions &o)
{
    const int n = x.dims[0], h = x.dims[1], wd = x.dims[2], cin = x.dims[3];
    const int kh = w.dims[1], kw = w.dims[2], cout = w.dims[3];
    const int mult = cout / cin;
    int oh, ow, pt, pl;
    window(o.padding, h, kh, o.strideH, o.dilationH, oh, pt);
    window(o.padding, wd, kw, o.strideW, o.dilationW, ow, pl);
    Tensor y = make({n, oh, ow, cout});
    for (int b = 0; b < n; ++b)
        for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox)
                for (int oc = 0; oc < cout; ++oc) {
                    // Consecutive output channels share an input channel. With 2 inputs and 6
                    // outputs mult is 3, so outputs 0 to 2 read channel 0 and outputs 3 to 5 read
                    // channel 1. cout must be a multiple of cin.
                    const int ic = oc / mult;
                    double acc = bias ? bias->v[static_cast<size_t>(oc)] : 0.0;
                    for (int ky = 0; ky < kh; ++ky)
                        for (int kx = 0; kx < kw; ++kx) {
                            const int iy = oy * o.strideH - pt + ky * o.dilationH;
                            const int ix = ox * o.strideW - pl + kx * o.dilationW;
                            if (iy >= 0 && iy < h && ix >= 0 && ix < wd)
                                acc += x.at4(b, iy, ix, ic) * w.at4(0, ky, kx, oc);
                        }
                    y.at4(b, oy, ox, oc) = activate(acc, o.activation);
                }
    return y;
}

// Transposed convolution written as "which input pixels reach this output pixel".
inline Tensor transposeConv(const Tensor &x, const Tensor &w, const Tensor *bias, int oh, int ow, Padding padding, int sh, int sw,
                            Activation act)
{
    const int n = x.dims[0], h = x.dims[1], wd = x.dims[2], cin = x.dims[3];
    const int cout = w.dims[0], kh = w.dims[1], kw = w.dims[2];
    // The caller supplies the output size, so the padding is derived backwards as half the excess
    // of the full result. Height 3, stride 2, kernel 3 spreads over 2 * 2 + 3 = 7 rows; for oh = 5
    // one row is cropped at the top. The clamp applies when the requested output is larger than
    // that spread.
    const int pt = padding == Padding::Same ? std::max(0, ((h - 1) * sh + kh - oh) / 2) : 0;
    const int pl = padding == Padding::Same ? std::max(0, ((wd - 1) * sw + kw - ow) / 2) : 0;
    Tensor y = make({n, oh, ow, cout});
    for (int b = 0; b < n; ++b)
        for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox)
                for (int oc = 0; oc < cout; ++oc) {
                    double acc = bias ? bias->v[static_cast<size_t>(oc)] : 0.0;
                    for (int ky = 0; ky < kh; ++ky)
                        for (int kx = 0; kx < kw; ++kx) {
                            // Input row iy contributes to output row iy * sh + ky - pt; this
                            // solves that for iy.
                            const int ty = oy + pt - ky, tx = ox + pl - kx;
                            // Only exact multiples of the stride come from an input pixel. With sh
                            // = 2, pt = 0 and oy = 3, ky = 1 gives ty = 2 and input row 1, while
                            // ky = 0 gives 3 and is skipped. The sign test comes first because a
                            // negative multiple would pass the remainder test.
                            if (ty < 0 || tx < 0 || ty % sh != 0 || tx % sw != 0)
                                continue;
                            const int iy = ty / sh, ix = tx / sw;
                            if (iy >= h || ix >= wd)
                                continue;
                            for (int ic = 0; ic < cin; ++ic)
                                acc += x.at4(b, iy, ix, ic) * w.at4(oc, ky, kx, ic);
                        }
                    y.at4(b, oy, ox, oc) = activate(acc, act);
                }
    return y;
}

inline Tensor pool(const Tensor &x, const OpOptions &o, bool max)
{
    const int n = x.dims[0], h = x.dims[1], wd = x.dims[2], c = x.dims[3];
    int oh, ow, pt, pl;
    window(o.padding, h, o.filterH, o.strideH, 1, oh, pt);
    window(o.padding, wd, o.filterW, o.strideW, 1, ow, pl);
    Tensor y = make({n, oh, ow, c});
    for (int b = 0; b < n; ++b)
        for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox)
                for (int ch = 0; ch < c; ++ch) {
                    // Starting from minus infinity lets an all-negative window keep its true
                    // maximum, which a start of 0 would hide.
                    double acc = max ? -std::numeric_limits<double>::infinity() : 0.0;
                    int count = 0;
                    for (int ky = 0; ky < o.filterH; ++ky)
                        for (int kx = 0; kx < o.filterW; ++kx) {
                            const int iy = oy * o.strideH - pt + ky, ix = ox * o.strideW - pl + kx;
                            if (iy < 0 || iy >= h || ix < 0 || ix >= wd)
                                continue;
                            const double v = x.at4(b, iy, ix, ch);
                            acc = max ? std::max(acc, v) : acc + v;
                            // Counts only pixels inside the image, so the average at an edge is
                            // not diluted by padding: a 3x3 window over an image corner with one
                            // row and one column outside divides by 4, not 9.
                            ++count;
                        }
                    y.at4(b, oy, ox, ch) = activate(max ? acc : acc / count, o.activation);
                }
    return y;
}

// Element-wise binary operation with numpy broadcasting.
template<typename F>
Tensor binary(const Tensor &a, const Tensor &b, F f, Activation act)
{
    const size_t rank = std::max(a.dims.size(), b.dims.size());
    std::vector<int32_t> ad(rank, 1), bd(rank, 1), od(rank, 1);
    // Shapes are aligned at their last dimension and filled with 1 in front, so {8} against {1, 4,
    // 4, 8} is treated as {1, 1, 1, 8}.
    std::copy(a.dims.begin(), a.dims.end(), ad.begin() + static_cast<long>(rank - a.dims.size()));
    std::copy(b.dims.begin(), b.dims.end(), bd.begin() + static_cast<long>(rank - b.dims.size()));
    // Takes the larger extent without checking compatibility: on each axis the two must be equal
    // or one of them 1.
    for (size_t i = 0; i < rank; ++i)
        od[i] = std::max(ad[i], bd[i]);
    Tensor y = make(od);
    std::vector<int32_t> idx(rank, 0);
    for (int64_t flat = 0; flat < y.size(); ++flat) {
        int64_t rem = flat;
        // Splits the flat position into coordinates from the last axis backwards: in a {2, 3}
        // output, position 4 gives 4 % 3 = 1, then 1 % 2 = 1, so the coordinates are (1, 1).
        for (size_t i = rank; i-- > 0;) {
            idx[i] = static_cast<int32_t>(rem % od[i]);
            rem /= od[i];
        }
        int64_t ai = 0, bi = 0;
        for (size_t i = 0; i < rank; ++i) {
            // An axis of length 1 keeps index 0 while the output index advances, which repeats
            // that operand's values without copying them.
            ai = ai * ad[i] + (ad[i] == 1 ? 0 : idx[i]);
            bi = bi * bd[i] + (bd[i] == 1 ? 0 : idx[i]);
        }
        y.v[static_cast<size_t>(flat)] = activate(f(a.v[static_cast<size_t>(ai)], b.v[static_cast<size_t>(bi)]), act);
    }
    return y;
}

inline Tensor resizeBilinear(const Tensor &x, int oh, int ow, bool alignCorners, bool halfPixel)
{
    const int n = x.dims[0], h = x.dims[1], w = x.dims[2], c = x.dims[3];
    auto scale = [&](int in, int out) {
        // The quotient is deliberately formed in float and only then widened, so that sampling
        // positions carry single-precision rounding. Going from 3 to 5, aligned corners give 2 / 4
        // = 0.5 and the plain ratio gives 0.6. An output of 1 uses the plain ratio, which avoids
        // dividing by zero.
        return alignCorners && out > 1 ? double(float(in - 1) / float(out - 1)) : double(float(in) / float(out));
    };
    const double sy = scale(h, oh), sx = scale(w, ow);
    Tensor y = make({n, oh, ow, c});
    for (int b = 0; b < n; ++b)
        for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox) {
                // Half-pixel mode maps pixel centres: from 2 rows to 4, sy is 0.5 and output row 0
                // falls at 0.5 * 0.5 - 0.5 = -0.25.
                const double fy = halfPixel ? (oy + 0.5) * sy - 0.5 : oy * sy;
                const double fx = halfPixel ? (ox + 0.5) * sx - 0.5 : ox * sx;
                // Positions beyond the border collapse both neighbours onto the edge row. At -0.25
                // both y0 and y1 are 0, and although dy is negative the weights 1 - dy and dy
                // still add up to 1, so the edge value comes out unchanged.
                const int y0 = std::max(int(std::floor(fy)), 0), y1 = std::min(int(std::ceil(fy)), h - 1);
                const int x0 = std::max(int(std::floor(fx)), 0), x1 = std::min(int(std::ceil(fx)), w - 1);
                const double dy = fy - y0, dx = fx - x0;
                for (int ch = 0; ch < c; ++ch)
                    y.at4(b, oy, ox, ch) = x.at4(b, y0, x0, ch) * (1 - dy) * (1 - dx) + x.at4(b, y1, x0, ch) * dy * (1 - dx)
                                           + x.at4(b, y0, x1, ch) * (1 - dy) * dx + x.at4(b, y1, x1, ch) * dy * dx;
            }
    return y;
}

// Reads shape, axis and padding constants. Any type other than int32 is read as 8-byte integers,
// so callers must pass only int32 or int64 tensors with data attached.
inline std::vector<int64_t> ints(const TensorDesc &d)
{
    std::vector<int64_t> out;
    const size_t n = d.size / elementSize(d.type);
    for (size_t i = 0; i < n; ++i) {
        if (d.type == kTfLiteInt32) {
            int32_t v;
            // memcpy avoids assuming that the raw model bytes are aligned for the integer type.
            std::memcpy(&v, d.data + 4 * i, 4);
            out.push_back(v);
        } else {
            int64_t v;
            std::memcpy(&v, d.data + 8 * i, 8);
            out.push_back(v);
        }
    }
    return out;
}

// Anything that is not float16 is read as 32-bit float, which is why run() filters out the integer
// tensors before calling this.
inline Tensor constant(const TensorDesc &d)
{
    Tensor t;
    t.dims = d.shape;
    t.v.resize(static_cast<size_t>(t.size()));
    for (size_t i = 0; i < t.v.size(); ++i) {
        if (d.type == kTfLiteFloat16) {
            uint16_t h;
            std::memcpy(&h, d.data + 2 * i, 2);
            t.v[i] = halfToFloat(h);
        } else {
            float f;
            std::memcpy(&f, d.data + 4 * i, 4);
            t.v[i] = f;
        }
    }
    return t;
}

// Runs every operator of `model` in order on the given inputs; returns all tensors by index.
// Custom "Convolution2DTransposeBias" nodes are evaluated as a transposed convolution plus bias.
inline std::map<int, Tensor> run(const ModelData &model, const std::vector<Tensor> &inputs)
{
    std::map<int, Tensor> t;
    // Integer constants get no map entry; operators that need them call ints() on the descriptor
    // instead, and asking in() for one throws.
    for (size_t i = 0; i < model.tensors.size(); ++i)
        if (model.tensors[i].data != nullptr && model.tensors[i].type != kTfLiteInt32 && model.tensors[i].type != kTfLiteInt64)
            t[static_cast<int>(i)] = constant(model.tensors[i]);
    for (size_t i = 0; i < model.inputs.size(); ++i)
        t[model.inputs[i]] = inputs.at(i);
    for (const OpDesc &op : model.ops) {
        // Throws if the operand does not exist or has not been computed yet, so the operators must
        // be stored in execution order. The references stay valid because inserting into a
        // std::map does not move its elements.
        auto in = [&](size_t k) -> const Tensor & { return t.at(op.inputs.at(k)); };
        // An optional operand is absent either when the list is too short or when its index is
        // negative; both give null.
        auto opt = [&](size_t k) -> const Tensor * { return k < op.inputs.size() && op.inputs[k] >= 0 ? &t.at(op.inputs[k]) : nullptr; };
        const OpOptions &o = op.options;
        Tensor y;
        switch (op.kind) {
        case OpKind::Conv2D:
            y = conv2d(in(0), in(1), opt(2), o);
            break;
        case OpKind::DepthwiseConv2D:
            y = depthwise(in(0), in(1), opt(2), o);
            break;
        case OpKind::AveragePool2D:
            y = pool(in(0), o, false);
            break;
        case OpKind::MaxPool2D:
            y = pool(in(0), o, true);
            break;
        case OpKind::Add:
            y = binary(
                in(0), in(1), [](double a, double b) { return a + b; }, o.activation);
            break;
        case OpKind::Sub:
            y = binary(
                in(0), in(1), [](double a, double b) { return a - b; }, o.activation);
            break;
        case OpKind::Mul:
            y = binary(
                in(0), in(1), [](double a, double b) { return a * b; }, o.activation);
            break;
        case OpKind::Prelu:
            // The slope operand goes through the same broadcasting as the arithmetic operators, so
            // one slope per channel works without special handling.
            y = binary(
                in(0), in(1), [](double a, double b) { return a >= 0 ? a : a * b; }, Activation::None);
            break;
        case OpKind::Relu:
            // This copies the operand, so changing y in place leaves the stored input intact for
            // other operators that read it.
            y = in(0);
            for (double &v : y.v)
                v = std::max(v, 0.0);
            break;
        case OpKind::Relu6:
            y = in(0);
            for (double &v : y.v)
                v = std::min(std::max(v, 0.0), 6.0);
            break;
        case OpKind::ReluN1To1:
            y = in(0);
            for (double &v : y.v)
                v = std::min(std::max(v, -1.0), 1.0);
            break;
        case OpKind::Abs:
            y = in(0);
            for (double &v : y.v)
                v = std::fabs(v);
            break;
        case OpKind::Logistic:
            y = in(0);
            for (double &v : y.v)
                v = 1.0 / (1.0 + std::exp(-v));
            break;
        case OpKind::HardSwish:
            y = in(0);
            // For v = 1 this is 1 * 4 / 6, about 0.667; at or below -3 it is 0, and from 3 upwards
            // it is v.
            for (double &v : y.v)
                v = v * std::min(std::max(v + 3, 0.0), 6.0) / 6;
            break;
        case OpKind::Dequantize:
            // Values are already doubles, because constant() widened the half floats, so only a
            // copy remains.
            y = in(0);
            break;
        case OpKind::Reshape: {
            y = in(0);
            // A shape tensor takes precedence over the shape in the options, and it must be a
            // constant because it is read from the model rather than from t.
            std::vector<int64_t> shape = op.inputs.size() > 1 && op.inputs[1] >= 0
                                             ? ints(model.tensors[static_cast<size_t>(op.inputs[1])])
                                             : std::vector<int64_t>(o.newShape.begin(), o.newShape.end());
            int64_t known = 1;
            for (int64_t d : shape)
                if (d != -1)
                    known *= d;
            y.dims.clear();
            // The element order does not change, only dims. A -1 takes whatever is left: 24
            // elements with {2, -1, 3} give known = 6 and a dimension of 4. The size comes from
            // in(0) because y.dims is being rebuilt here.
            for (int64_t d : shape)
                y.dims.push_back(static_cast<int32_t>(d == -1 ? in(0).size() / known : d));
            break;
        }
        case OpKind::Pad: {
            // Holds a before and after pair for each axis, so axis d uses p[2 * d] and p[2 * d +
            // 1].
            const std::vector<int64_t> p = ints(model.tensors[static_cast<size_t>(op.inputs[1])]);
            const Tensor &x = in(0);
            std::vector<int32_t> od;
            for (size_t d = 0; d < x.dims.size(); ++d)
                od.push_back(static_cast<int32_t>(x.dims[d] + p[2 * d] + p[2 * d + 1]));
            // make() fills with zeros, so the loop only has to place the original elements.
            y = make(od);
            std::vector<int64_t> idx(x.dims.size());
            for (int64_t flat = 0; flat < x.size(); ++flat) {
                int64_t rem = flat, o2 = 0;
                for (size_t d = x.dims.size(); d-- > 0;) {
                    idx[d] = rem % x.dims[d];
                    rem /= x.dims[d];
                }
                // Shifts each coordinate by its leading padding and flattens with the output
                // extents: on an axis of length 3 padded by 1 and 2, index 0 lands at 1 of 6.
                for (size_t d = 0; d < x.dims.size(); ++d)
                    o2 = o2 * od[d] + idx[d] + p[2 * d];
                y.v[static_cast<size_t>(o2)] = x.v[static_cast<size_t>(flat)];
            }
            break;
        }
        case OpKind::Concatenation: {
            const Tensor &first = in(0);
            const int rank = static_cast<int>(first.dims.size());
            const int axis = o.axis < 0 ? o.axis + rank : o.axis;
            std::vector<int32_t> od = first.dims;
            // Starts from zero because the loop over the operands adds the first one's extent
            // again.
            od[static_cast<size_t>(axis)] = 0;
            for (int k : op.inputs)
                od[static_cast<size_t>(axis)] += t.at(k).dims[static_cast<size_t>(axis)];
            y = make(od);
            int64_t outer = 1, inner = 1;
            for (int d = 0; d < axis; ++d)
                outer *= od[static_cast<size_t>(d)];
            for (int d = axis + 1; d < rank; ++d)
                inner *= od[static_cast<size_t>(d)];
            size_t pos = 0;
            for (int64_t ou = 0; ou < outer; ++ou)
                for (int k : op.inputs) {
                    const Tensor &src = t.at(k);
                    // Number of consecutive elements one operand supplies per outer step. Joining
                    // {1, 2, 2, 3} and {1, 2, 2, 5} on axis 3 gives outer = 4 and inner = 1, so
                    // chunks of 3 and 5 alternate four times.
                    const int64_t chunk = src.dims[static_cast<size_t>(axis)] * inner;
                    for (int64_t e = 0; e < chunk; ++e)
                        y.v[pos++] = activate(src.v[static_cast<size_t>(ou * chunk + e)], o.activation);
                }
            break;
        }
        case OpKind::Mean: {
            const Tensor &x = in(0);
            std::vector<int64_t> axes = ints(model.tensors[static_cast<size_t>(op.inputs[1])]);
            const size_t rank = x.dims.size();
            std::vector<bool> red(rank, false);
            // Negative axes count from the end, and marking flags means an axis listed twice is
            // still reduced and counted once.
            for (int64_t a : axes)
                red[static_cast<size_t>(a < 0 ? a + static_cast<int64_t>(rank) : a)] = true;
            // od is the shape reported to later operators, while full keeps the input's rank with
            // 1 on reduced axes. Averaging {1, 4, 4, 8} over axes 1 and 2 has count 16 and full
            // {1, 1, 1, 8}, whereas od is {1, 8} without keepDims.
            std::vector<int32_t> od, full;
            int64_t count = 1;
            for (size_t d = 0; d < rank; ++d) {
                full.push_back(red[d] ? 1 : x.dims[d]);
                if (red[d])
                    count *= x.dims[d];
                if (!red[d] || o.keepDims)
                    od.push_back(red[d] ? 1 : x.dims[d]);
            }
            y = make(od);
            std::vector<int64_t> idx(rank);
            for (int64_t flat = 0; flat < x.size(); ++flat) {
                int64_t rem = flat, oi = 0;
                for (size_t d = rank; d-- > 0;) {
                    idx[d] = rem % x.dims[d];
                    rem /= x.dims[d];
                }
                // Indexing through full gives the same flat offset whether or not the reduced axes
                // were dropped, since extents of 1 do not affect it.
                for (size_t d = 0; d < rank; ++d)
                    oi = oi * full[d] + (red[d] ? 0 : idx[d]);
                y.v[static_cast<size_t>(oi)] += x.v[static_cast<size_t>(flat)] / double(count);
            }
            break;
        }
        case OpKind::ResizeBilinear: {
            // The size tensor holds the output height first, then the width.
            const std::vector<int64_t> s = ints(model.tensors[static_cast<size_t>(op.inputs[1])]);
            y = resizeBilinear(in(0), static_cast<int>(s[0]), static_cast<int>(s[1]), o.alignCorners, o.halfPixelCenters);
            break;
        }
        case OpKind::TransposeConv: {
            // Operand order differs from the other convolutions: output shape, weights, image,
            // optional bias. Entries 1 and 2 of the shape are height and width.
            const std::vector<int64_t> s = ints(model.tensors[static_cast<size_t>(op.inputs[0])]);
            y = transposeConv(in(2), in(1), opt(3), static_cast<int>(s[1]), static_cast<int>(s[2]), o.padding, o.strideH, o.strideW,
                              o.activation);
            break;
        }
        case OpKind::Custom: {
            // The options must hold at least the three 32-bit integers copied below; checking the
            // length first keeps the memcpy within the buffer.
            if (op.customName != "Convolution2DTransposeBias" || op.customOptions.size() < 12)
                throw std::runtime_error("reference: unknown custom operator " + op.customName);
            int32_t p[3];
            std::memcpy(p, op.customOptions.data(), 12);
            const Tensor &x = in(0), &w = in(1);
            const Padding padding = p[0] == 1 ? Padding::Same : Padding::Valid;
            // No output shape is supplied, so it is derived: height 8 with stride 2 gives 16 for
            // Same, and 7 * 2 + 3 = 17 for Valid with a kernel of 3. p[2] is the vertical stride
            // and p[1] the horizontal one.
            const int oh = padding == Padding::Same ? x.dims[1] * p[2] : (x.dims[1] - 1) * p[2] + w.dims[1];
            const int ow = padding == Padding::Same ? x.dims[2] * p[1] : (x.dims[2] - 1) * p[1] + w.dims[2];
            // The bias is required here: in(2) throws when it is missing, unlike opt() in the
            // built-in operators.
            y = transposeConv(x, w, &in(2), oh, ow, padding, p[2], p[1], Activation::None);
            break;
        }
        }
        // Only the first output is stored. References obtained through in() are no longer used at
        // this point, so replacing an existing entry is harmless.
        t[op.outputs.at(0)] = std::move(y);
    }
    return t;
}

} // namespace tolvic::litert::reference
