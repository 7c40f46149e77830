/*
 * Implements the operators of the runtime as kernels that work in two phases. prepare() checks the
 * input tensors and options, keeps the geometry it derives in members and writes the output's type
 * and shape, and run() then computes the output data from those members, so it depends on an
 * earlier successful prepare() for the same shapes. KernelBase holds the shared checks and the
 * loop splitter for the thread pool, while convolution, depthwise, binary and unary kernels pass
 * their inner loops to functions in the CPU table of the run context. work() estimates cost and
 * scratchBytes() the temporary memory, both from what prepare() stored. Two factories at the end
 * turn an operator description into a kernel, and custom operators wrap the callbacks of a
 * registration.
 */
#include "fp16.h"
#include "kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tolvic::litert {

// Works out one spatial axis of a sliding window: the output extent and the padding in front. For
// in 224, kernel 3, stride 2, dilation 1, Same gives 112 outputs and padBefore 0, Valid gives (224
// - 3) / 2 + 1 = 111. The stride must be positive because it is a divisor. out and padBefore are
// written only when the result is true.
bool windowOutput(Padding padding, int in, int kernel, int stride, int dilation, int &out, int &padBefore)
{
    // Windows and paddings beyond this many pixels are refused, which keeps every index the
    // kernels compute far inside int.
    constexpr int64_t kMaxExtent = int64_t{1} << 20;
    // A dilated kernel spans the gaps between its taps as well: 3 taps with dilation 2 cover (3 -
    // 1) * 2 + 1 = 5 pixels. The 64-bit type keeps large file values from overflowing before the
    // limit is tested.
    const int64_t effective = (int64_t{kernel} - 1) * dilation + 1;
    if (effective > kMaxExtent)
        return false;
    int64_t o = 0, pad = 0;
    if (padding == Padding::Same) {
        // The output is in / stride rounded up, whatever the kernel size, so 5 pixels at stride 2
        // give 3 outputs.
        o = (int64_t{in} + stride - 1) / stride;
        // The total padding is what the last window lacks, and half of it, rounded down, goes in
        // front, so an odd pixel ends up behind. The clamp to 0 covers strides that step past the
        // input: in 4, kernel 1, stride 2 gives 2 + 1 - 4 = -1, hence no padding.
        pad = std::max<int64_t>((o - 1) * stride + effective - in, 0) / 2;
    } else {
        // This test must precede the division, which rounds towards zero: in 2, effective 3,
        // stride 2 would give -1 / 2 + 1 = 1 output for a window that does not fit.
        if (in < effective)
            return false;
        o = (in - effective) / stride + 1;
    }
    // An input extent of 0 reaches this point under Same with o = 0 and is refused here, so
    // kernels that use this helper can divide by their output height and width.
    if (o <= 0 || pad > kMaxExtent)
        return false;
    out = static_cast<int>(o);
    padBefore = static_cast<int>(pad);
    return true;
}

// Multiplies the factors in order and stops early in two cases: a factor of zero or less returns
// 0, and a product that would pass the int64 range returns the int64 maximum. Work estimates use
// it so that huge shapes compare as very expensive instead of wrapping to a negative number.
int64_t saturatingProduct(std::initializer_list<int64_t> factors)
{
    int64_t product = 1;
    for (int64_t factor : factors) {
        if (factor <= 0)
            return 0;
        // The comparison is done by division because the multiplication itself would already be
        // undefined behaviour on overflow. The factor is at least 1 here, so the division is
        // valid.
        if (product > std::numeric_limits<int64_t>::max() / factor)
            return std::numeric_limits<int64_t>::max();
        product *= factor;
    }
    return product;
}

// Default cost for kernels that do not override it: one unit per output element. It reads the
// output shapes, so it is meaningful once prepare() has set them. A negative element count is
// taken as 0 so that it cannot lower the sum.
int64_t Kernel::work() const
{
    int64_t total = 0;
    for (const TfLiteTensor *t : out)
        total += std::max<int64_t>(t->elements(), 0);
    return total;
}

// Turns a fused activation into a pair of clamp bounds. None becomes minus to plus infinity, which
// lets kernels clamp unconditionally without changing any value in that case.
void activationRange(Activation activation, float &lo, float &hi)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    switch (activation) {
    case Activation::None:
        lo = -inf;
        hi = inf;
        return;
    case Activation::Relu:
        lo = 0.0f;
        hi = inf;
        return;
    case Activation::ReluN1To1:
        lo = -1.0f;
        hi = 1.0f;
        return;
    case Activation::Relu6:
        lo = 0.0f;
        hi = 6.0f;
        return;
    }
}

namespace {

// The argument order matters for NaN: std::max and std::min return their first argument when the
// comparison is false, so a NaN in v passes through instead of turning into a bound.
inline float clampf(float v, float lo, float hi)
{
    return std::min(std::max(v, lo), hi);
}

// Formats a shape for error messages, such as [1, 56, 56, 32]; a scalar's empty shape becomes [].
std::string shapeText(const std::vector<int32_t> &dims)
{
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); ++i)
        s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

// Below this much work (multiply-adds or elements) an operator runs on the calling thread alone:
// waking the workers would cost more than it saves.
constexpr int64_t kParallelWork = int64_t{1} << 18;

// Common base of the kernels below. It reads desc, in and out from Kernel and assigns none of
// these pointers, so they must be in place before prepare() is called. The checks report by
// string: empty means success, anything else is the error text, which callers return at once.
class KernelBase : public Kernel {
protected:
    std::string name() const { return desc->kind == OpKind::Custom ? desc->customName : opKindName(desc->kind); }
    std::string err(const std::string &what) const { return name() + ": " + what; }

    // Checks arity and that the listed inputs are float32 tensors of `rank` dimensions (rank < 0: any).
    std::string needInputs(size_t minCount, size_t maxCount) const
    {
        // Every kernel that calls this has exactly one output, which is what lets setOutput() and
        // checkOutputSize() use out[0] without a test.
        if (in.size() < minCount || in.size() > maxCount || out.size() != 1)
            return err("wrong number of inputs or outputs");
        // Only the first minCount inputs are required to be present. Later ones can be null, so
        // callers compare them with nullptr before use, as the convolutions do with the bias.
        for (size_t i = 0; i < minCount; ++i)
            if (in[i] == nullptr)
                return err("input " + std::to_string(i) + " is missing");
        return {};
    }
    // Dereferences t, so a presence check has to come first. A negative rank accepts any number of
    // dimensions; what is the word for the tensor in the error text.
    std::string needFloat(const TfLiteTensor *t, int rank, const char *what) const
    {
        if (t->type != kTfLiteFloat32)
            return err(std::string(what) + " must be float32, not " + typeName(t->type));
        if (rank >= 0 && t->rank() != rank)
            return err(std::string(what) + " must have " + std::to_string(rank) + " dimensions, has " + shapeText(t->dims));
        return {};
    }
    // Sets type and shape only. The data pointer and byte count that run() reads are not touched
    // here, so storage has to be attached between prepare() and run().
    void setOutput(std::vector<int32_t> dims, TfLiteType type = kTfLiteFloat32)
    {
        out[0]->type = type;
        out[0]->dims = std::move(dims);
    }
    // Bounds the element count of the shape just set. The limit is tested after each factor, so n
    // is at most 2^28 before a multiplication by an extent below 2^31, and the product stays under
    // 2^59. A zero extent is accepted and gives an empty output.
    std::string checkOutputSize() const
    {
        int64_t n = 1;
        for (int32_t d : out[0]->dims) {
            if (d < 0)
                return err("negative output extent");
            n *= d;
            if (n > kMaxTensorElements)
                return err("output too large");
        }
        return {};
    }
    // Runs f(begin, end) over [0, count) on the pool when the work is large enough.
    template<typename F>
    static void parallel(const RunContext &ctx, int64_t count, int64_t workPerItem, F &&f)
    {
        const int threads = ctx.pool->threads();
        // Small jobs run inline as a single range. With a limit of 2^18 = 262144 units, 100 rows
        // of 1000 units stay on the calling thread, while 300 such rows go to the pool if it has
        // more than one thread.
        if (threads <= 1 || count * workPerItem < kParallelWork) {
            f(int64_t{0}, count);
            return;
        }
        // Aims at about four pieces per thread so that uneven progress can balance out: 56 rows on
        // 4 threads give 56 / 16 = 3 rows a piece. The lower bound of 1 matters when count is
        // below four times the thread count.
        const int64_t grain = std::max<int64_t>(1, count / (threads * 4));
        // The thread number is dropped here, so f cannot pick a per-thread buffer. A kernel that
        // needs one, like Conv2D, calls parallelFor itself. f runs concurrently on separate ranges
        // and must write only to what belongs to its range.
        ctx.pool->parallelFor(count, grain, [&](int64_t b, int64_t e, int) { f(b, e); });
    }
};

// ---- convolution --------------------------------------------------------------------------

class Conv2D final : public KernelBase {
public:
    // Prepares convolution as a matrix product: each output pixel is one row holding its flattened
    // input patch of m_k values, and each output channel is one filter of the same length. The
    // filter layout is (output channels, height, width, input channels), so a 3 x 3 filter on 16
    // channels gives m_k = 144.
    std::string prepare(int threads) override
    {
        if (auto e = needInputs(2, 3); !e.empty())
            return e;
        const TfLiteTensor *x = in[0], *f = in[1], *b = input(2);
        if (auto e = needFloat(x, 4, "input"); !e.empty())
            return e;
        if (auto e = needFloat(f, 4, "filter"); !e.empty())
            return e;
        // The weights are read and packed during prepare(), before any computed tensor has its
        // contents, so a filter produced at run time cannot be used.
        if (!f->isConstant())
            return err("the filter must be constant");
        m_n = x->dim(0), m_h = x->dim(1), m_w = x->dim(2), m_cin = x->dim(3);
        m_cout = f->dim(0), m_kh = f->dim(1), m_kw = f->dim(2);
        // The filter's last extent has to equal the input channels, otherwise a gathered patch and
        // a filter would differ in length. The output channel count and kernel extents also have
        // to be positive, as the run divides by values derived from them.
        if (f->dim(3) != m_cin || m_cin <= 0 || m_cout <= 0 || m_kh <= 0 || m_kw <= 0)
            return err("filter " + shapeText(f->dims) + " does not fit input " + shapeText(x->dims));
        if (b != nullptr) {
            if (auto e = needFloat(b, -1, "bias"); !e.empty())
                return e;
            // There is one bias value per output channel, and it is copied below, so it too must
            // be available already in prepare().
            if (!b->isConstant() || b->elements() != m_cout)
                return err("the bias must be a constant of " + std::to_string(m_cout) + " values");
        }
        const OpOptions &o = desc->options;
        if (!windowOutput(o.padding, m_h, m_kh, o.strideH, o.dilationH, m_oh, m_padTop)
            || !windowOutput(o.padding, m_w, m_kw, o.strideW, o.dilationW, m_ow, m_padLeft))
            return err("the window does not fit the input");
        activationRange(o.activation, m_lo, m_hi);
        m_k = m_kh * m_kw * m_cin;
        // With a 1 x 1 kernel, unit strides and no padding, an output pixel's patch is exactly the
        // input pixel at the same place. run() then points the rows straight into the input, and
        // no scratch memory is requested.
        m_direct = m_kh == 1 && m_kw == 1 && o.strideH == 1 && o.strideW == 1 && m_padTop == 0 && m_padLeft == 0;
        m_threads = threads;
        // Packing happens on the first successful pass only. prepare() may run again for another
        // input size, and the packed copy stays valid because it depends on the constant filter,
        // whose channel count was just compared with the input.
        if (m_packed.empty()) {
            m_packed.resize(gemmPackedSize(m_cout, m_k));
            packGemmWeights(f->f32(), m_cout, m_k, m_packed.data());
            // The bias is filled up with zeros to whole panels, and a missing bias is all zeros,
            // so the matrix kernel gets the same kind of array in both cases.
            m_bias.assign(static_cast<size_t>(gemmPanels(m_cout)) * kGemmPanel, 0.0f);
            if (b != nullptr)
                std::copy(b->f32(), b->f32() + m_cout, m_bias.begin());
        }
        setOutput({m_n, m_oh, m_ow, m_cout});
        return checkOutputSize();
    }

    // Reserves one patch buffer of kMaxGemmRows rows per thread. With 4 threads and m_k = 144 that
    // is 4 * 144 * 4 = 2304 bytes for each of those rows. The thread numbers seen in run() must
    // stay below the count given to prepare(), or a buffer would lie outside the scratch area.
    size_t scratchBytes() const override
    {
        return m_direct ? 0 : static_cast<size_t>(m_threads) * kMaxGemmRows * static_cast<size_t>(m_k) * sizeof(float);
    }

    // Counts multiply-adds: a 56 x 56 x 32 output with m_k = 144 costs 100352 * 144 = 14450688.
    int64_t work() const override { return saturatingProduct({m_n, m_oh, m_ow, m_cout, m_k}); }

    // Splits the product into items, each one tile of consecutive output pixels combined with one
    // chunk of filter panels. Item i stands for tile i / chunks and chunk i % chunks. Two items
    // differ in their pixels or in their channels, so threads can fill the output without locking.
    TfLiteStatus run(const RunContext &ctx) override
    {
        const int64_t m = static_cast<int64_t>(m_n) * m_oh * m_ow;
        const int tileRows = ctx.cpu->gemmRows;
        const int64_t tiles = (m + tileRows - 1) / tileRows;
        const int panels = gemmPanels(m_cout);
        const int threads = ctx.pool->threads();
        int chunks = 1;
        // Tiles alone are enough work items when there are at least four per thread. With fewer,
        // the output channels are divided as well: 4 threads, 3 tiles and 10 panels ask for (16 +
        // 3 - 1) / 3 = 6 chunks.
        if (threads > 1 && tiles < 4 * threads)
            chunks = static_cast<int>(std::min<int64_t>(panels, (4 * threads + tiles - 1) / tiles));
        const int perChunk = (panels + chunks - 1) / chunks;
        // Rounding perChunk up can leave chunks at the end without panels, so the count is derived
        // again. In the case of 10 panels and 6 chunks, perChunk is 2 and only 5 chunks remain; a
        // sixth would start at panel 10, past the end.
        chunks = (panels + perChunk - 1) / perChunk;
        const int64_t items = tiles * chunks;
        const int64_t grain = std::max<int64_t>(1, items / (threads * 6));
        const float *x = in[0]->f32();
        float *y = out[0]->f32();
        const CpuKernels *cpu = ctx.cpu;
        const bool alone = threads <= 1 || m * m_k * m_cout < kParallelWork;
        auto body = [&](int64_t begin, int64_t end, int thread) {
            // Each thread gathers into its own slice of the scratch area, selected by the thread
            // number the pool passes in.
            float *rowBuf = m_direct ? nullptr : static_cast<float *>(scratch) + static_cast<size_t>(thread) * kMaxGemmRows * m_k;
            // Remembers which tile the buffer holds. Chunks of one tile are neighbouring items, so
            // its patches are gathered once for all of them within a range. It starts at -1 for
            // each call because the buffer may still hold a tile of an earlier range.
            int64_t gatheredTile = -1;
            const float *a[kMaxGemmRows];
            float *c[kMaxGemmRows];
            for (int64_t item = begin; item < end; ++item) {
                const int64_t tile = item / chunks;
                const int chunk = static_cast<int>(item % chunks);
                const int64_t m0 = tile * tileRows;
                // The last tile may be short: 10 pixels in tiles of 4 give 4, 4 and 2 rows.
                const int rows = static_cast<int>(std::min<int64_t>(tileRows, m - m0));
                for (int r = 0; r < rows; ++r) {
                    c[r] = y + static_cast<size_t>(m0 + r) * m_cout;
                    // In the direct case input and output share the same batch, row and column
                    // grid, so pixel m0 + r has the same number in both, even where a tile crosses
                    // from one image into the next.
                    if (m_direct)
                        a[r] = x + static_cast<size_t>(m0 + r) * m_cin;
                    else
                        a[r] = rowBuf + static_cast<size_t>(r) * m_k;
                }
                if (!m_direct && gatheredTile != tile) {
                    for (int r = 0; r < rows; ++r)
                        gather(x, m0 + r, rowBuf + static_cast<size_t>(r) * m_k);
                    gatheredTile = tile;
                }
                // The panel range is half open, and its end is cut to the real number of panels:
                // with 9 panels in chunks of 2, the fifth chunk covers panel 8 alone.
                GemmArgs g{
                    rows, a,    m_k, m_packed.data(), m_bias.data(), chunk * perChunk, std::min(panels, (chunk + 1) * perChunk), m_cout,
                    c,    m_lo, m_hi};
                cpu->gemm(g);
            }
        };
        if (alone)
            body(0, items, 0);
        else
            ctx.pool->parallelFor(items, grain, body);
        return kTfLiteOk;
    }

private:
    // The input patch of output pixel `pixel` in filter order (ky, kx, channel), zero outside.
    void gather(const float *x, int64_t pixel, float *dst) const
    {
        const OpOptions &o = desc->options;
        // Splits the running pixel number, in which columns vary fastest, then rows, then images.
        // For a 4 x 4 output, pixel 22 is column 22 % 4 = 2, row 5 % 4 = 1 of image 22 / 16 = 1.
        const int ox = static_cast<int>(pixel % m_ow);
        const int oy = static_cast<int>((pixel / m_ow) % m_oh);
        const int n = static_cast<int>(pixel / (static_cast<int64_t>(m_ow) * m_oh));
        const float *image = x + static_cast<size_t>(n) * m_h * m_w * m_cin;
        const size_t rowBytes = static_cast<size_t>(m_cin) * sizeof(float);
        const int ix0 = ox * o.strideW - m_padLeft;
        // True when the window lies inside the image horizontally and has no gaps, so that each of
        // its rows can be copied in one piece. The vertical test is left to the loop because it
        // differs from row to row.
        const bool rowInside = o.dilationW == 1 && ix0 >= 0 && ix0 + m_kw <= m_w;
        for (int ky = 0; ky < m_kh; ++ky) {
            const int iy = oy * o.strideH - m_padTop + ky * o.dilationH;
            if (rowInside && iy >= 0 && iy < m_h) {
                // The window's row is one contiguous run of the input.
                std::memcpy(dst + static_cast<size_t>(ky * m_kw) * m_cin, image + (static_cast<size_t>(iy) * m_w + ix0) * m_cin,
                            rowBytes * m_kw);
                continue;
            }
            for (int kx = 0; kx < m_kw; ++kx) {
                const int ix = ox * o.strideW - m_padLeft + kx * o.dilationW;
                float *d = dst + static_cast<size_t>(ky * m_kw + kx) * m_cin;
                // Positions outside the image are zero padding. The zeros have to be written each
                // time, since the buffer is reused and would otherwise still contain a previous
                // tile's pixels.
                if (iy < 0 || iy >= m_h || ix < 0 || ix >= m_w)
                    std::memset(d, 0, rowBytes);
                else
                    std::memcpy(d, image + (static_cast<size_t>(iy) * m_w + ix) * m_cin, rowBytes);
            }
        }
    }

    // Geometry from the latest prepare(): input and output extents, filter extents, padding in
    // front, and m_k, the length of a patch.
    int m_n = 0, m_h = 0, m_w = 0, m_cin = 0, m_cout = 0, m_kh = 0, m_kw = 0, m_oh = 0, m_ow = 0;
    int m_padTop = 0, m_padLeft = 0, m_k = 0, m_threads = 1;
    bool m_direct = false;
    float m_lo = 0, m_hi = 0;
    // Weights and bias in the matrix kernel's layout. They are filled once and kept over later
    // calls of prepare().
    std::vector<float> m_packed;
    std::vector<float> m_bias;
};

// Filters each input channel on its own. Input channel c produces the m_mult output channels from
// c * m_mult on, and the filter layout is (1, height, width, output channels). A multiplier of 1
// uses the CPU table's row function, other multipliers the plain loop in multiplierRow().
class DepthwiseConv2D final : public KernelBase {
public:
    std::string prepare(int) override
    {
        if (auto e = needInputs(2, 3); !e.empty())
            return e;
        const TfLiteTensor *x = in[0], *f = in[1], *b = input(2);
        if (auto e = needFloat(x, 4, "input"); !e.empty())
            return e;
        if (auto e = needFloat(f, 4, "filter"); !e.empty())
            return e;
        if (!f->isConstant())
            return err("the filter must be constant");
        const OpOptions &o = desc->options;
        m_n = x->dim(0), m_h = x->dim(1), m_w = x->dim(2), m_cin = x->dim(3);
        m_kh = f->dim(1), m_kw = f->dim(2), m_cout = f->dim(3);
        m_mult = o.depthMultiplier;
        if (f->dim(0) != 1 || m_cin <= 0 || m_kh <= 0 || m_kw <= 0 || m_cout != m_cin * m_mult) {
            // Some converters write a multiplier of 1 where the filter says otherwise.
            if (f->dim(0) == 1 && m_cin > 0 && m_cout % m_cin == 0 && m_kh > 0 && m_kw > 0)
                m_mult = m_cout / m_cin;
            else
                return err("filter " + shapeText(f->dims) + " does not fit input " + shapeText(x->dims));
        }
        if (b != nullptr) {
            if (auto e = needFloat(b, -1, "bias"); !e.empty())
                return e;
            if (!b->isConstant() || b->elements() != m_cout)
                return err("the bias must be a constant of " + std::to_string(m_cout) + " values");
        }
        if (!windowOutput(o.padding, m_h, m_kh, o.strideH, o.dilationH, m_oh, m_padTop)
            || !windowOutput(o.padding, m_w, m_kw, o.strideW, o.dilationW, m_ow, m_padLeft))
            return err("the window does not fit the input");
        activationRange(o.activation, m_lo, m_hi);
        // Zeros stand in for an absent bias, so both row paths can add m_bias without a special
        // case. Unlike the weights of Conv2D it is rebuilt in each prepare(), and the filter
        // itself is read from its tensor at run time.
        m_bias.assign(static_cast<size_t>(m_cout), 0.0f);
        if (b != nullptr)
            std::copy(b->f32(), b->f32() + m_cout, m_bias.begin());
        setOutput({m_n, m_oh, m_ow, m_cout});
        return checkOutputSize();
    }

    // There is no factor for the input channels because each output channel reads just one: 56 x
    // 56 x 32 with a 3 x 3 filter costs 100352 * 9 = 903168.
    int64_t work() const override { return saturatingProduct({m_n, m_oh, m_ow, m_cout, m_kh, m_kw}); }

    TfLiteStatus run(const RunContext &ctx) override
    {
        const OpOptions &o = desc->options;
        const float *x = in[0]->f32();
        const float *w = in[1]->f32();
        float *y = out[0]->f32();
        const int64_t rows = static_cast<int64_t>(m_n) * m_oh;
        const CpuKernels *cpu = ctx.cpu;
        // One work item is one output row, counted through all images of the batch, so row / m_oh
        // is the image and row % m_oh the line in it. Ranges write separate rows and need no
        // locking.
        parallel(ctx, rows, static_cast<int64_t>(m_ow) * m_cout * m_kh * m_kw, [&](int64_t begin, int64_t end) {
            for (int64_t row = begin; row < end; ++row) {
                const int n = static_cast<int>(row / m_oh);
                const int oy = static_cast<int>(row % m_oh);
                const float *image = x + static_cast<size_t>(n) * m_h * m_w * m_cin;
                float *dst = y + static_cast<size_t>(row) * m_ow * m_cout;
                if (m_mult == 1) {
                    DepthwiseRowArgs d{image,    m_h,       m_w, m_cin,         m_kh, m_kw, o.strideH, o.strideW, o.dilationH, o.dilationW,
                                       m_padTop, m_padLeft, w,   m_bias.data(), oy,   m_ow, dst,       m_lo,      m_hi};
                    cpu->depthwiseRow(d);
                } else {
                    multiplierRow(image, w, oy, dst);
                }
            }
        });
        return kTfLiteOk;
    }

private:
    // Computes one output row directly in the output: every pixel starts at the bias, collects its
    // taps and is clamped last. With a multiplier of 2, input channel 3 adds to output channels 6
    // and 7.
    void multiplierRow(const float *image, const float *w, int oy, float *dst) const
    {
        const OpOptions &o = desc->options;
        for (int ox = 0; ox < m_ow; ++ox) {
            float *acc = dst + static_cast<size_t>(ox) * m_cout;
            std::copy(m_bias.begin(), m_bias.end(), acc);
            for (int ky = 0; ky < m_kh; ++ky) {
                const int iy = oy * o.strideH - m_padTop + ky * o.dilationH;
                // Leaving out taps beyond the image has the same effect as multiplying zero
                // padding by their weights.
                if (iy < 0 || iy >= m_h)
                    continue;
                for (int kx = 0; kx < m_kw; ++kx) {
                    const int ix = ox * o.strideW - m_padLeft + kx * o.dilationW;
                    if (ix < 0 || ix >= m_w)
                        continue;
                    const float *src = image + (static_cast<size_t>(iy) * m_w + ix) * m_cin;
                    const float *wt = w + static_cast<size_t>(ky * m_kw + kx) * m_cout;
                    for (int c = 0; c < m_cin; ++c)
                        for (int j = 0; j < m_mult; ++j)
                            acc[c * m_mult + j] += src[c] * wt[c * m_mult + j];
                }
            }
            // The clamp has to wait for the full sum, because limiting partial sums would change
            // the result when later taps have the opposite sign.
            for (int c = 0; c < m_cout; ++c)
                acc[c] = clampf(acc[c], m_lo, m_hi);
        }
    }

    int m_n = 0, m_h = 0, m_w = 0, m_cin = 0, m_cout = 0, m_kh = 0, m_kw = 0, m_oh = 0, m_ow = 0, m_mult = 1;
    int m_padTop = 0, m_padLeft = 0;
    float m_lo = 0, m_hi = 0;
    std::vector<float> m_bias;
};

// Transposed convolution: inputs output shape, filter (O, H, W, I), input and an optional bias.
class TransposeConv final : public KernelBase {
public:
    // Takes its inputs in another order than the other convolutions: output shape first, then
    // filter, then image. The filter is not packed or copied, run() reads it from the tensor.
    std::string prepare(int) override
    {
        if (auto e = needInputs(3, 4); !e.empty())
            return e;
        const TfLiteTensor *shape = in[0], *f = in[1], *x = in[2], *b = input(3);
        if (auto e = needFloat(x, 4, "input"); !e.empty())
            return e;
        if (auto e = needFloat(f, 4, "filter"); !e.empty())
            return e;
        if (!f->isConstant())
            return err("the filter must be constant");
        // The output size must be given because the input does not determine it: at stride 2 with
        // Same padding, outputs of 7 and of 8 pixels both belong to an input of 4. It has to be
        // constant since prepare() fixes the output shape.
        if (shape->type != kTfLiteInt32 || !shape->isConstant() || shape->elements() != 4)
            return err("the output shape must be a constant of four int32 values");
        const int32_t *s = static_cast<const int32_t *>(shape->data);
        m_n = x->dim(0), m_h = x->dim(1), m_w = x->dim(2), m_cin = x->dim(3);
        m_cout = f->dim(0), m_kh = f->dim(1), m_kw = f->dim(2);
        m_oh = s[1], m_ow = s[2];
        // Only height and width are taken from the shape input. Its batch and channel entries must
        // agree with the input and the filter, as the loops in run() use a single count for both
        // sides.
        if (s[0] != m_n || s[3] != m_cout || f->dim(3) != m_cin || m_oh <= 0 || m_ow <= 0 || m_kh <= 0 || m_kw <= 0)
            return err("output shape, filter and input do not fit together");
        if (b != nullptr) {
            if (auto e = needFloat(b, -1, "bias"); !e.empty())
                return e;
            if (!b->isConstant() || b->elements() != m_cout)
                return err("the bias must be a constant of " + std::to_string(m_cout) + " values");
        }
        const OpOptions &o = desc->options;
        m_padTop = m_padLeft = 0;
        if (o.padding == Padding::Same) {
            // The pixels that the scattered windows cover beyond the requested output are cropped,
            // half of them in front. For 4 input rows, stride 2 and kernel 3 the windows cover 9
            // rows: an output of 7 crops 2 / 2 = 1 in front, an output of 8 crops 1 / 2 = 0.
            const int64_t top = std::max<int64_t>(0, ((int64_t{m_h} - 1) * o.strideH + m_kh - m_oh) / 2);
            const int64_t left = std::max<int64_t>(0, ((int64_t{m_w} - 1) * o.strideW + m_kw - m_ow) / 2);
            if (top > (1 << 20) || left > (1 << 20))
                return err("padding too large");
            m_padTop = static_cast<int>(top);
            m_padLeft = static_cast<int>(left);
        }
        // Bounds the farthest position a window reaches at 2^30, so that iy * strideH + ky and its
        // horizontal counterpart in run() fit in int.
        if ((int64_t{m_h} - 1) * o.strideH + m_kh > (int64_t{1} << 30) || (int64_t{m_w} - 1) * o.strideW + m_kw > (int64_t{1} << 30))
            return err("stride too large for the input");
        activationRange(o.activation, m_lo, m_hi);
        setOutput({m_n, m_oh, m_ow, m_cout});
        return checkOutputSize();
    }

    // Adds one unit per output element for the bias fill and the final clamp to the multiply-adds
    // of the scattering. The sum is tested by subtraction first, since taps may already be at the
    // int64 maximum.
    int64_t work() const override
    {
        const int64_t taps = saturatingProduct({m_n, m_h, m_w, m_kh, m_kw, m_cout, m_cin});
        const int64_t outputs = saturatingProduct({m_n, m_oh, m_ow, m_cout});
        return taps > std::numeric_limits<int64_t>::max() - outputs ? std::numeric_limits<int64_t>::max() : taps + outputs;
    }

    // Works from the input side: each input pixel adds its weighted window to the output pixels it
    // covers. Windows overlap whenever the kernel is larger than the stride, so pixels share
    // output cells, and splitting the input among threads would make them add to the same memory.
    // It runs on the calling thread.
    TfLiteStatus run(const RunContext &) override
    {
        const OpOptions &o = desc->options;
        const float *x = in[2]->f32();
        const float *w = in[1]->f32();
        const TfLiteTensor *b = input(3);
        float *y = out[0]->f32();
        const size_t pixels = static_cast<size_t>(m_n) * m_oh * m_ow;
        // The output is the accumulator, so it must hold the bias, or zero, before the first
        // window is added.
        for (size_t p = 0; p < pixels; ++p)
            for (int c = 0; c < m_cout; ++c)
                y[p * m_cout + c] = b != nullptr ? b->f32()[c] : 0.0f;
        for (int n = 0; n < m_n; ++n)
            for (int iy = 0; iy < m_h; ++iy)
                for (int ix = 0; ix < m_w; ++ix) {
                    const float *src = x + ((static_cast<size_t>(n) * m_h + iy) * m_w + ix) * m_cin;
                    for (int ky = 0; ky < m_kh; ++ky) {
                        const int oy = iy * o.strideH - m_padTop + ky;
                        if (oy < 0 || oy >= m_oh)
                            continue;
                        for (int kx = 0; kx < m_kw; ++kx) {
                            const int ox = ix * o.strideW - m_padLeft + kx;
                            if (ox < 0 || ox >= m_ow)
                                continue;
                            float *dst = y + ((static_cast<size_t>(n) * m_oh + oy) * m_ow + ox) * m_cout;
                            for (int oc = 0; oc < m_cout; ++oc) {
                                // Weights are ordered (output channel, ky, kx, input channel), so
                                // the loop over ic reads one contiguous run for each output
                                // channel.
                                const float *wt = w + ((static_cast<size_t>(oc) * m_kh + ky) * m_kw + kx) * m_cin;
                                float acc = 0.0f;
                                for (int ic = 0; ic < m_cin; ++ic)
                                    acc += src[ic] * wt[ic];
                                dst[oc] += acc;
                            }
                        }
                    }
                }
        // Clamping needs its own pass: a pixel is complete only after every window that overlaps
        // it has been added.
        for (size_t i = 0; i < pixels * m_cout; ++i)
            y[i] = clampf(y[i], m_lo, m_hi);
        return kTfLiteOk;
    }

private:
    int m_n = 0, m_h = 0, m_w = 0, m_cin = 0, m_cout = 0, m_kh = 0, m_kw = 0, m_oh = 0, m_ow = 0;
    int m_padTop = 0, m_padLeft = 0;
    float m_lo = 0, m_hi = 0;
};

// ---- pooling ------------------------------------------------------------------------------

class Pool2D final : public KernelBase {
public:
    explicit Pool2D(bool max)
        : m_max(max)
    {
    }

    // Pooling keeps the channel count and has no dilation, so windowOutput() gets 1 for it. The
    // padding it returns only shifts the windows; run() reads no padded values.
    std::string prepare(int) override
    {
        if (auto e = needInputs(1, 1); !e.empty())
            return e;
        const TfLiteTensor *x = in[0];
        if (auto e = needFloat(x, 4, "input"); !e.empty())
            return e;
        const OpOptions &o = desc->options;
        m_n = x->dim(0), m_h = x->dim(1), m_w = x->dim(2), m_c = x->dim(3);
        if (!windowOutput(o.padding, m_h, o.filterH, o.strideH, 1, m_oh, m_padTop)
            || !windowOutput(o.padding, m_w, o.filterW, o.strideW, 1, m_ow, m_padLeft))
            return err("the window does not fit the input");
        activationRange(o.activation, m_lo, m_hi);
        setOutput({m_n, m_oh, m_ow, m_c});
        return checkOutputSize();
    }

    // A window never reads more than the input holds, however large the filter.
    int64_t work() const override
    {
        const OpOptions &o = desc->options;
        return saturatingProduct({m_n, m_oh, m_ow, m_c, std::min(o.filterH, m_h), std::min(o.filterW, m_w)});
    }

    TfLiteStatus run(const RunContext &ctx) override
    {
        const OpOptions &o = desc->options;
        const float *x = in[0]->f32();
        float *y = out[0]->f32();
        const int64_t rows = static_cast<int64_t>(m_n) * m_oh;
        parallel(ctx, rows, static_cast<int64_t>(m_ow) * m_c * o.filterH * o.filterW, [&](int64_t begin, int64_t end) {
            for (int64_t row = begin; row < end; ++row) {
                const int n = static_cast<int>(row / m_oh);
                const int oy = static_cast<int>(row % m_oh);
                const int y0 = std::max(0, oy * o.strideH - m_padTop);
                const int y1 = std::min(m_h, oy * o.strideH - m_padTop + o.filterH);
                for (int ox = 0; ox < m_ow; ++ox) {
                    const int x0 = std::max(0, ox * o.strideW - m_padLeft);
                    const int x1 = std::min(m_w, ox * o.strideW - m_padLeft + o.filterW);
                    float *dst = y + (static_cast<size_t>(row) * m_ow + ox) * m_c;
                    // The starting value must be neutral for the operation: minus infinity for a
                    // maximum, so that all-negative windows come out right, and 0 for a sum.
                    const float init = m_max ? -std::numeric_limits<float>::infinity() : 0.0f;
                    for (int c = 0; c < m_c; ++c)
                        dst[c] = init;
                    for (int iy = y0; iy < y1; ++iy)
                        for (int ix = x0; ix < x1; ++ix) {
                            const float *src = x + ((static_cast<size_t>(n) * m_h + iy) * m_w + ix) * m_c;
                            if (m_max)
                                for (int c = 0; c < m_c; ++c)
                                    dst[c] = std::max(dst[c], src[c]);
                            else
                                for (int c = 0; c < m_c; ++c)
                                    dst[c] += src[c];
                        }
                    // The average divides by the pixels actually read, not by the filter area: a 3
                    // x 3 window cut to 2 x 2 in a corner divides by 4. Max pooling uses a scale
                    // of 1, and so does a window with no pixels, which avoids a division by zero.
                    const int count = (y1 - y0) * (x1 - x0);
                    const float scale = m_max || count == 0 ? 1.0f : 1.0f / static_cast<float>(count);
                    for (int c = 0; c < m_c; ++c)
                        dst[c] = clampf(dst[c] * scale, m_lo, m_hi);
                }
            }
        });
        return kTfLiteOk;
    }

private:
    bool m_max;
    int m_n = 0, m_h = 0, m_w = 0, m_c = 0, m_oh = 0, m_ow = 0, m_padTop = 0, m_padLeft = 0;
    float m_lo = 0, m_hi = 0;
};

// ---- element-wise -------------------------------------------------------------------------

// Numpy-style broadcasting of two operands into the output shape, reduced to the fewest
// dimensions: neighbouring dimensions merge when both operands are contiguous (or both broadcast)
// across them, so the common cases (same shape, per-channel vector, scalar) become one block of
// rows x n with unit or zero inner steps.
struct Broadcast {
    int rank = 0; // after merging, at least 1
    // The first rank entries are used, outermost dimension first. Strides count elements, and a
    // stride of 0 means that the operand repeats along that dimension.
    int64_t dims[kMaxDims] = {};
    int64_t aStride[kMaxDims] = {};
    int64_t bStride[kMaxDims] = {};

    // Aligns both shapes at their last dimension and writes the broadcast shape to out. For a =
    // [1, 56, 56, 32] and b = [32] the strides are {0, 1792, 32, 1} and {0, 0, 0, 1}, which merge
    // into dims {3136, 32} with strides {32, 1} and {0, 1}. On false the members and out are only
    // partly set. Neither shape may have more than kMaxDims dimensions, the size of the local
    // arrays.
    bool init(const std::vector<int32_t> &a, const std::vector<int32_t> &b, std::vector<int32_t> &out)
    {
        const int full = static_cast<int>(std::max(a.size(), b.size()));
        out.assign(static_cast<size_t>(full), 1);
        int64_t d[kMaxDims], as[kMaxDims], bs[kMaxDims];
        int64_t aRun = 1, bRun = 1;
        for (int i = full - 1; i >= 0; --i) {
            // Index of dimension i in the shorter shape, negative where that shape has no such
            // dimension. A missing dimension counts as extent 1 and is broadcast.
            const int ai = i - (full - static_cast<int>(a.size()));
            const int bi = i - (full - static_cast<int>(b.size()));
            const int32_t ad = ai >= 0 ? a[static_cast<size_t>(ai)] : 1;
            const int32_t bd = bi >= 0 ? b[static_cast<size_t>(bi)] : 1;
            if (ad != bd && ad != 1 && bd != 1)
                return false;
            // Taking the other extent when one is 1, instead of the larger of the two, keeps zero
            // extents right: 1 against 0 gives 0.
            const int32_t od = ad == 1 ? bd : ad;
            out[static_cast<size_t>(i)] = od;
            d[i] = od;
            as[i] = ad == 1 ? 0 : aRun;
            bs[i] = bd == 1 ? 0 : bRun;
            aRun *= ad;
            bRun *= bd;
        }
        // Merge from the innermost dimension outwards, skipping extents of 1.
        rank = 0;
        for (int i = full - 1; i >= 0; --i) {
            // A dimension of extent 1 has the single index 0, so its stride is never applied and
            // dropping it brings neighbours together that can merge.
            if (d[i] == 1)
                continue;
            if (rank > 0) {
                const int j = kMaxDims - rank; // the outermost merged dimension so far
                // An operand allows the merge if it repeats over both dimensions, or if one step
                // in the outer equals a full pass over the inner. In the example for a, 1792 = 32
                // * 56, so the two extents of 56 become 3136. Both operands must agree, because
                // they share the merged extent.
                const bool aJoin = (as[i] == 0 && aStride[j] == 0) || (as[i] != 0 && as[i] == aStride[j] * dims[j]);
                const bool bJoin = (bs[i] == 0 && bStride[j] == 0) || (bs[i] != 0 && bs[i] == bStride[j] * dims[j]);
                if (aJoin && bJoin) {
                    dims[j] *= d[i];
                    continue;
                }
            }
            // Merging goes from the inside out, so entries are collected at the back of the arrays
            // and each new outer dimension is put in front of the previous one.
            ++rank;
            dims[kMaxDims - rank] = d[i];
            aStride[kMaxDims - rank] = as[i];
            bStride[kMaxDims - rank] = bs[i];
        }
        // All extents were 1, scalars included. One dimension with a single element remains, so
        // that callers can read dims[rank - 1].
        if (rank == 0) {
            rank = 1;
            dims[kMaxDims - 1] = 1;
            aStride[kMaxDims - 1] = 1;
            bStride[kMaxDims - 1] = 1;
        }
        // Shift to the front.
        const int offset = kMaxDims - rank;
        // Source and destination may overlap, but the source index is never below the destination,
        // so copying upwards reads each entry before it is overwritten.
        for (int i = 0; i < rank; ++i) {
            dims[i] = dims[offset + i];
            aStride[i] = aStride[offset + i];
            bStride[i] = bStride[offset + i];
        }
        return true;
    }
};

class Binary final : public KernelBase {
public:
    explicit Binary(BinaryOp op)
        : m_op(op)
    {
    }

    std::string prepare(int) override
    {
        if (auto e = needInputs(2, 2); !e.empty())
            return e;
        if (auto e = needFloat(in[0], -1, "input 0"); !e.empty())
            return e;
        if (auto e = needFloat(in[1], -1, "input 1"); !e.empty())
            return e;
        std::vector<int32_t> dims;
        if (!m_bc.init(in[0]->dims, in[1]->dims, dims))
            return err("shapes " + shapeText(in[0]->dims) + " and " + shapeText(in[1]->dims) + " do not broadcast");
        // Prelu takes its slopes from input 1 and has no fused activation here, so its bounds stay
        // infinite whatever the options contain.
        activationRange(m_op == BinaryOp::Prelu ? Activation::None : desc->options.activation, m_lo, m_hi);
        setOutput(std::move(dims));
        return checkOutputSize();
    }

    TfLiteStatus run(const RunContext &ctx) override
    {
        // Nothing to compute, and leaving here keeps zero extents away from the divisions by rows
        // and dims further down.
        if (out[0]->elements() == 0)
            return kTfLiteOk;
        const Broadcast &bc = m_bc;
        const int r = bc.rank;
        const int64_t n = bc.dims[r - 1];
        // Blocks: the dimensions outside the last two; each block is rows x n.
        const int64_t rows = r >= 2 ? bc.dims[r - 2] : 1;
        int64_t blocks = 1;
        for (int i = 0; i + 2 < r; ++i)
            blocks *= bc.dims[i];
        const float *a = in[0]->f32();
        const float *b = in[1]->f32();
        float *y = out[0]->f32();
        const CpuKernels *cpu = ctx.cpu;
        // Work items: rows of all blocks, in chunks.
        const int64_t total = blocks * rows;
        // Items are rows numbered through all blocks. For [1, 56, 56, 32] with a vector of 32
        // there is one block of 3136 rows with n = 32, so total is 3136.
        parallel(ctx, total, n, [&](int64_t begin, int64_t end) {
            int64_t item = begin;
            // A range can begin inside a block and cover several, and each pass handles what it
            // holds of one block. With 4 rows per block, the range 6 to 13 becomes 2 rows of block
            // 1, 4 rows of block 2 and 1 row of block 3.
            while (item < end) {
                const int64_t block = item / rows, row = item % rows;
                const int64_t count = std::min(end - item, rows - row);
                // Splits the block number into indices of the outer dimensions, the last of them
                // varying fastest, and adds up where the block starts in each operand. A stride of
                // 0 leaves a repeated operand at the same place.
                int64_t ao = 0, bo = 0, rem = block;
                for (int i = r - 3; i >= 0; --i) {
                    const int64_t idx = rem % bc.dims[i];
                    rem /= bc.dims[i];
                    ao += idx * bc.aStride[i];
                    bo += idx * bc.bStride[i];
                }
                const int64_t aRow = r >= 2 ? bc.aStride[r - 2] : 0, bRow = r >= 2 ? bc.bStride[r - 2] : 0;
                // The output has no gaps, so its position is simply item * n, while the operands
                // need their own strides. Reducing the inner step to 0 or 1 loses nothing: only
                // extents of 1 lie inside the last kept dimension, so its stride is 1 or, when
                // repeated, 0.
                BinaryArgs g{m_op,
                             a + ao + row * aRow,
                             b + bo + row * bRow,
                             y + item * n,
                             count,
                             n,
                             aRow,
                             bRow,
                             bc.aStride[r - 1] != 0 ? 1 : 0,
                             bc.bStride[r - 1] != 0 ? 1 : 0,
                             m_lo,
                             m_hi};
                cpu->binary(g);
                item += count;
            }
        });
        return kTfLiteOk;
    }

private:
    BinaryOp m_op;
    Broadcast m_bc;
    float m_lo = 0, m_hi = 0;
};

class Unary final : public KernelBase {
public:
    explicit Unary(UnaryOp op)
        : m_op(op)
    {
    }

    std::string prepare(int) override
    {
        if (auto e = needInputs(1, 1); !e.empty())
            return e;
        if (auto e = needFloat(in[0], -1, "input"); !e.empty())
            return e;
        // The output has the input's shape, so it brings no new size to check.
        setOutput(in[0]->dims);
        return {};
    }

    TfLiteStatus run(const RunContext &ctx) override
    {
        const float *x = in[0]->f32();
        float *y = out[0]->f32();
        const CpuKernels *cpu = ctx.cpu;
        const UnaryOp op = m_op;
        // A logistic element is weighted as 8 units, so the pool is used from 262144 / 8 = 32768
        // elements on, compared with 262144 for the other functions.
        parallel(ctx, in[0]->elements(), op == UnaryOp::Logistic ? 8 : 1,
                 [&](int64_t begin, int64_t end) { cpu->unary(op, x + begin, y + begin, end - begin); });
        return kTfLiteOk;
    }

private:
    UnaryOp m_op;
};

// ---- shape and data movement --------------------------------------------------------------

bool readConstInts(const TfLiteTensor *t, std::vector<int64_t> &values)
{
    // Shapes, paddings and axes are needed in prepare(), when computed tensors have no contents
    // yet, so only constants are accepted. Null counts as failure too, which saves callers a
    // separate test. Both integer types are widened to int64_t, and any other type is refused.
    if (t == nullptr || !t->isConstant())
        return false;
    values.clear();
    const int64_t n = t->elements();
    if (t->type == kTfLiteInt32) {
        const int32_t *p = static_cast<const int32_t *>(t->data);
        values.assign(p, p + n);
        return true;
    }
    if (t->type == kTfLiteInt64) {
        const int64_t *p = static_cast<const int64_t *>(t->data);
        values.assign(p, p + n);
        return true;
    }
    return false;
}

class Reshape final : public KernelBase {
public:
    std::string prepare(int) override
    {
        // The shape input is optional, since the options can carry the target shape instead, so
        // only input 0 is required.
        if (in.empty() || in[0] == nullptr || in.size() > 2 || out.size() != 1)
            return err("wrong number of inputs or outputs");
        const TfLiteTensor *x = in[0];
        // The contents are moved as raw bytes, which needs a fixed element size and rules out
        // strings.
        if (elementSize(x->type) == 0 || x->type == kTfLiteString)
            return err(std::string("unsupported element type ") + typeName(x->type));
        std::vector<int64_t> target;
        const TfLiteTensor *shape = input(1);
        // The shape input comes first, except that an empty list gives way to the shape in the
        // options if there is one. Without that option an empty constant list stands for a scalar,
        // which fits an input of one element.
        if (shape != nullptr && !(shape->rank() == 1 && shape->dims[0] == 0 && desc->options.hasNewShape)) {
            if (!readConstInts(shape, target) || shape->rank() > 1)
                return err("the target shape must be a constant list of integers");
        } else if (desc->options.hasNewShape) {
            target.assign(desc->options.newShape.begin(), desc->options.newShape.end());
        } else {
            return err("no target shape");
        }
        if (target.size() > static_cast<size_t>(kMaxDims))
            return err("the target shape has too many dimensions");
        int unknown = -1;
        int64_t known = 1;
        for (size_t i = 0; i < target.size(); ++i) {
            // A single -1 may be left open. A second one falls through to the next test and is
            // refused as negative, since two unknown extents would have no unique solution.
            if (target[i] == -1 && unknown < 0) {
                unknown = static_cast<int>(i);
                continue;
            }
            if (target[i] < 0 || target[i] > kMaxTensorElements)
                return err("invalid target extent");
            // Both factors are at most 2^28, so the product is at most 2^56 and cannot overflow
            // before it is tested.
            known *= target[i];
            if (known > kMaxTensorElements)
                return err("invalid target shape");
        }
        const int64_t total = x->elements();
        if (unknown >= 0) {
            // For a target of [1, -1, 4] and 48 elements, known is 4 and the open extent becomes
            // 12. A known product of 0 is refused first because any extent would satisfy it and
            // the remainder would divide by zero.
            if (known == 0 || total % known != 0)
                return err("cannot infer the unknown extent");
            target[static_cast<size_t>(unknown)] = total / known;
        } else if (known != total) {
            return err("target shape holds " + std::to_string(known) + " elements, input " + shapeText(x->dims) + " holds "
                       + std::to_string(total));
        }
        setOutput(std::vector<int32_t>(target.begin(), target.end()), x->type);
        return {};
    }

    TfLiteStatus run(const RunContext &) override
    {
        // Input and output may have been given the same storage. Then the data is already in
        // place, and memcpy on identical regions would be undefined.
        if (out[0]->data != in[0]->data)
            std::memcpy(out[0]->data, in[0]->data, in[0]->bytes);
        return kTfLiteOk;
    }
};

class Concatenation final : public KernelBase {
public:
    std::string prepare(int) override
    {
        if (in.empty() || out.size() != 1)
            return err("wrong number of inputs or outputs");
        const TfLiteTensor *first = in[0];
        if (first == nullptr)
            return err("input 0 is missing");
        const int rank = first->rank();
        if (rank == 0)
            return err("inputs must have at least one dimension");
        // A negative axis counts from the end: -1 with four dimensions is axis 3.
        m_axis = desc->options.axis < 0 ? desc->options.axis + rank : desc->options.axis;
        if (m_axis < 0 || m_axis >= rank)
            return err("axis out of range");
        std::vector<int32_t> dims = first->dims;
        int64_t axisTotal = 0;
        // The loop covers every input, the first one included, so axisTotal is the complete
        // extent. Extents may differ only along the joined axis, because run() takes all the
        // others from the first input.
        for (const TfLiteTensor *t : in) {
            if (t == nullptr || t->type != first->type || t->rank() != rank || elementSize(t->type) == 0 || t->type == kTfLiteString)
                return err("inputs must share type and rank");
            for (int d = 0; d < rank; ++d)
                if (d != m_axis && t->dim(d) != first->dim(d))
                    return err("input " + shapeText(t->dims) + " does not fit " + shapeText(first->dims));
            axisTotal += t->dim(m_axis);
        }
        // Tested before the total is narrowed to int32_t in the next statement.
        if (axisTotal > kMaxTensorElements)
            return err("output too large");
        dims[static_cast<size_t>(m_axis)] = static_cast<int32_t>(axisTotal);
        activationRange(desc->options.activation, m_lo, m_hi);
        // The clamp in run() treats the output as floats, so it cannot be applied to other element
        // types.
        if (desc->options.activation != Activation::None && first->type != kTfLiteFloat32)
            return err("a fused activation needs float32");
        setOutput(std::move(dims), first->type);
        return checkOutputSize();
    }

    TfLiteStatus run(const RunContext &) override
    {
        const TfLiteTensor *first = in[0];
        const size_t elem = elementSize(first->type);
        // Everything before the axis is repeated, everything after it is contiguous. Joining [2,
        // 3, 4] and [2, 5, 4] on axis 1 gives outer 2 and inner 4, so the output is written as
        // runs of 12, 20, 12 and 20 elements, 64 in all.
        int64_t outer = 1, inner = 1;
        for (int d = 0; d < m_axis; ++d)
            outer *= first->dim(d);
        for (int d = m_axis + 1; d < first->rank(); ++d)
            inner *= first->dim(d);
        uint8_t *dst = static_cast<uint8_t *>(out[0]->data);
        for (int64_t o = 0; o < outer; ++o) {
            for (const TfLiteTensor *t : in) {
                const size_t chunk = static_cast<size_t>(t->dim(m_axis) * inner) * elem;
                std::memcpy(dst, static_cast<const uint8_t *>(t->data) + static_cast<size_t>(o) * chunk, chunk);
                dst += chunk;
            }
        }
        if (desc->options.activation != Activation::None) {
            float *y = out[0]->f32();
            for (int64_t i = 0; i < out[0]->elements(); ++i)
                y[i] = clampf(y[i], m_lo, m_hi);
        }
        return kTfLiteOk;
    }

private:
    int m_axis = 0;
    float m_lo = 0, m_hi = 0;
};

class Pad final : public KernelBase {
public:
    std::string prepare(int) override
    {
        if (auto e = needInputs(2, 2); !e.empty())
            return e;
        const TfLiteTensor *x = in[0];
        if (auto e = needFloat(x, -1, "input"); !e.empty())
            return e;
        std::vector<int64_t> pads;
        // The values come out as one flat list: before and after of dimension 0, then of dimension
        // 1 and so on. The shape test that follows guarantees the two entries per dimension that
        // the loop reads.
        if (!readConstInts(in[1], pads))
            return err("the paddings must be a constant of integers");
        const int rank = x->rank();
        if (in[1]->rank() != 2 || in[1]->dim(0) != rank || in[1]->dim(1) != 2)
            return err("paddings " + shapeText(in[1]->dims) + " do not fit input " + shapeText(x->dims));
        std::vector<int32_t> dims(static_cast<size_t>(rank));
        m_before.assign(static_cast<size_t>(rank), 0);
        for (int d = 0; d < rank; ++d) {
            const int64_t before = pads[static_cast<size_t>(2 * d)], after = pads[static_cast<size_t>(2 * d + 1)];
            // Limiting both values keeps the sum with the extent far inside int64_t, and the test
            // on extent then makes the narrowing to int32_t lossless.
            if (before < 0 || after < 0 || before > kMaxTensorElements || after > kMaxTensorElements)
                return err("invalid padding");
            const int64_t extent = x->dim(d) + before + after;
            if (extent > kMaxTensorElements)
                return err("output too large");
            dims[static_cast<size_t>(d)] = static_cast<int32_t>(extent);
            m_before[static_cast<size_t>(d)] = before;
        }
        setOutput(std::move(dims));
        return checkOutputSize();
    }

    TfLiteStatus run(const RunContext &) override
    {
        const TfLiteTensor *x = in[0];
        TfLiteTensor *y = out[0];
        // Clears the whole output first, as all-zero bytes are 0.0f, the padding value. The rows
        // copied afterwards overwrite the inner part, so this order cannot be changed.
        std::memset(y->data, 0, y->bytes);
        const int rank = x->rank();
        // An empty input leaves only padding, and its last extent may be 0, by which rows would be
        // divided.
        if (x->elements() == 0)
            return kTfLiteOk;
        // A scalar has no last dimension, so stride[rank - 1] and the row loop below do not apply
        // to it.
        if (rank == 0) {
            y->f32()[0] = x->f32()[0];
            return kTfLiteOk;
        }
        // Output strides, then each input row of the last dimension copied to its place.
        int64_t stride[kMaxDims];
        stride[rank - 1] = 1;
        for (int d = rank - 2; d >= 0; --d)
            stride[d] = stride[d + 1] * y->dim(d + 1);
        const int64_t inner = x->dim(rank - 1);
        const int64_t rows = x->elements() / inner;
        for (int64_t row = 0; row < rows; ++row) {
            int64_t rem = row, offset = m_before[static_cast<size_t>(rank - 1)];
            for (int d = rank - 2; d >= 0; --d) {
                const int64_t idx = rem % x->dim(d);
                rem /= x->dim(d);
                offset += (idx + m_before[static_cast<size_t>(d)]) * stride[d];
            }
            std::memcpy(y->f32() + offset, x->f32() + row * inner, static_cast<size_t>(inner) * sizeof(float));
        }
        return kTfLiteOk;
    }

private:
    std::vector<int64_t> m_before;
};

class Dequantize final : public KernelBase {
public:
    std::string prepare(int) override
    {
        if (auto e = needInputs(1, 1); !e.empty())
            return e;
        // Only half precision floats are widened here. Integer types with scale and zero point are
        // refused, and as the output is float32, every finite half value is represented exactly.
        if (in[0]->type != kTfLiteFloat16)
            return err(std::string("only float16 input is supported, not ") + typeName(in[0]->type));
        setOutput(in[0]->dims);
        return {};
    }

    TfLiteStatus run(const RunContext &) override
    {
        const uint16_t *x = static_cast<const uint16_t *>(in[0]->data);
        float *y = out[0]->f32();
        const int64_t n = in[0]->elements();
        for (int64_t i = 0; i < n; ++i)
            y[i] = halfToFloat(x[i]);
        return kTfLiteOk;
    }
};

class Mean final : public KernelBase {
public:
    std::string prepare(int) override
    {
        if (auto e = needInputs(2, 2); !e.empty())
            return e;
        const TfLiteTensor *x = in[0];
        if (auto e = needFloat(x, -1, "input"); !e.empty())
            return e;
        std::vector<int64_t> axes;
        if (!readConstInts(in[1], axes))
            return err("the axes must be a constant of integers");
        const int rank = x->rank();
        // Flags instead of a list make repeated axes harmless: axis 1 and axis -2 of a
        // three-dimensional input mark the same entry, and its extent enters m_count once.
        m_reduced.assign(static_cast<size_t>(rank), false);
        for (int64_t a : axes) {
            const int64_t axis = a < 0 ? a + rank : a;
            if (axis < 0 || axis >= rank)
                return err("axis out of range");
            m_reduced[static_cast<size_t>(axis)] = true;
        }
        std::vector<int32_t> dims;
        // m_count becomes the number of input elements that fall on one output element, the
        // product of the reduced extents.
        m_count = 1;
        for (int d = 0; d < rank; ++d) {
            if (m_reduced[static_cast<size_t>(d)]) {
                m_count *= x->dim(d);
                if (desc->options.keepDims)
                    dims.push_back(1);
            } else {
                dims.push_back(x->dim(d));
            }
        }
        setOutput(std::move(dims));
        return {};
    }

    // Every input element is added once, and every output element is scaled once.
    int64_t work() const override { return in[0]->elements() + out[0]->elements(); }

    TfLiteStatus run(const RunContext &) override
    {
        const TfLiteTensor *x = in[0];
        float *y = out[0]->f32();
        const int64_t outCount = out[0]->elements();
        std::fill(y, y + outCount, 0.0f);
        const int rank = x->rank();
        // Output stride of each input dimension (0 for reduced ones).
        int64_t ostride[kMaxDims] = {};
        int64_t s = 1;
        // For input [2, 3, 4] reduced over axis 1 the strides become {4, 0, 1}. A stride of 0
        // sends all indices of a reduced dimension to the same output element. keepDims makes no
        // difference here, as extents of 1 do not move any element.
        for (int d = rank - 1; d >= 0; --d) {
            if (!m_reduced[static_cast<size_t>(d)]) {
                ostride[d] = s;
                s *= x->dim(d);
            }
        }
        const int64_t total = x->elements();
        // Leaves the zeros in place for an empty input, and also prevents the division by inner
        // when the last extent is 0.
        if (total == 0)
            return kTfLiteOk;
        const int64_t inner = rank > 0 ? x->dim(rank - 1) : 1;
        const int64_t innerStride = rank > 0 ? ostride[rank - 1] : 0;
        // Walks the input by rows of its last dimension. In the [2, 3, 4] case, row 4 has index 1
        // in the reduced dimension and 1 in the first, so o = 4 and the row is added to y[4] to
        // y[7]. If the last dimension is itself reduced, innerStride is 0 and the row is summed
        // into one element.
        for (int64_t row = 0; row < total / inner; ++row) {
            int64_t rem = row, o = 0;
            for (int d = rank - 2; d >= 0; --d) {
                o += (rem % x->dim(d)) * ostride[d];
                rem /= x->dim(d);
            }
            const float *src = x->f32() + row * inner;
            for (int64_t i = 0; i < inner; ++i)
                y[o + i * innerStride] += src[i];
        }
        const float scale = m_count > 0 ? 1.0f / static_cast<float>(m_count) : 0.0f;
        for (int64_t i = 0; i < outCount; ++i)
            y[i] *= scale;
        return kTfLiteOk;
    }

private:
    std::vector<bool> m_reduced;
    int64_t m_count = 1;
};

class ResizeBilinear final : public KernelBase {
public:
    std::string prepare(int) override
    {
        if (auto e = needInputs(2, 2); !e.empty())
            return e;
        const TfLiteTensor *x = in[0];
        if (auto e = needFloat(x, 4, "input"); !e.empty())
            return e;
        // Two values, the output height and then the output width.
        std::vector<int64_t> size;
        if (!readConstInts(in[1], size) || size.size() != 2)
            return err("the size must be a constant of two integers");
        if (size[0] <= 0 || size[1] <= 0 || size[0] > kMaxTensorElements || size[1] > kMaxTensorElements)
            return err("invalid size");
        const OpOptions &o = desc->options;
        if (o.alignCorners && o.halfPixelCenters)
            return err("align_corners and half_pixel_centers exclude each other");
        // tap() limits source positions to in - 1, which would be -1 without any input pixels.
        if (x->dim(1) <= 0 || x->dim(2) <= 0)
            return err("empty input");
        setOutput({x->dim(0), static_cast<int32_t>(size[0]), static_cast<int32_t>(size[1]), x->dim(3)});
        return checkOutputSize();
    }

    // The column table: for each output column its two source columns and weight.
    size_t scratchBytes() const override { return static_cast<size_t>(out[0]->dim(2)) * sizeof(Tap); }

    int64_t work() const override { return saturatingProduct({out[0]->elements(), 4}); }

    TfLiteStatus run(const RunContext &ctx) override
    {
        const TfLiteTensor *x = in[0];
        const int n = x->dim(0), inH = x->dim(1), inW = x->dim(2), c = x->dim(3);
        const int outH = out[0]->dim(1), outW = out[0]->dim(2);
        // The columns are the same for every row, so their table is built once before the parallel
        // part, and the workers only read it.
        Tap *cols = static_cast<Tap *>(scratch);
        for (int ox = 0; ox < outW; ++ox)
            cols[ox] = tap(inW, outW, ox);
        const float *src = x->f32();
        float *dst = out[0]->f32();
        parallel(ctx, static_cast<int64_t>(n) * outH, static_cast<int64_t>(outW) * c * 4, [&](int64_t begin, int64_t end) {
            for (int64_t row = begin; row < end; ++row) {
                const int b = static_cast<int>(row / outH), oy = static_cast<int>(row % outH);
                const Tap ty = tap(inH, outH, oy);
                const float fy = ty.frac;
                const float *r0 = src + (static_cast<size_t>(b) * inH + ty.lo) * inW * c;
                const float *r1 = src + (static_cast<size_t>(b) * inH + ty.hi) * inW * c;
                float *o = dst + static_cast<size_t>(row) * outW * c;
                for (int ox = 0; ox < outW; ++ox) {
                    const float fx = cols[ox].frac;
                    const size_t a0 = static_cast<size_t>(cols[ox].lo) * c;
                    const size_t a1 = static_cast<size_t>(cols[ox].hi) * c;
                    for (int ch = 0; ch < c; ++ch) {
                        // Blends four source pixels. The weights are products of fy or 1 - fy with
                        // fx or 1 - fx and add up to 1, so a constant image stays constant apart
                        // from rounding.
                        o[static_cast<size_t>(ox) * c + ch] = r0[a0 + ch] * (1 - fy) * (1 - fx) + r1[a0 + ch] * fy * (1 - fx)
                                                              + r0[a1 + ch] * (1 - fy) * fx + r1[a1 + ch] * fy * fx;
                    }
                }
            }
        });
        return kTfLiteOk;
    }

private:
    // Two source positions along one axis and the share of hi; lo gets the remaining 1 - frac.
    struct Tap {
        int lo, hi;
        float frac;
    };

    // Maps an output position to the source. For 4 pixels enlarged to 8, position 3 is 3 * 0.5 =
    // 1.5 by default, which gives lo 1, hi 2 and frac 0.5, and with half pixel centers it is 3.5 *
    // 0.5 - 0.5 = 1.25. Aligned corners use the ratio 3 / 7, so that both end pixels meet. An
    // output size of 1 falls back to the plain ratio because outSize - 1 would be 0.
    Tap tap(int in, int outSize, int i) const
    {
        const OpOptions &o = desc->options;
        const float scale = o.alignCorners && outSize > 1 ? static_cast<float>(in - 1) / static_cast<float>(outSize - 1)
                                                          : static_cast<float>(in) / static_cast<float>(outSize);
        const float v = o.halfPixelCenters ? (static_cast<float>(i) + 0.5f) * scale - 0.5f : static_cast<float>(i) * scale;
        const int l = std::max(static_cast<int>(std::floor(v)), 0);
        const int h = std::min(static_cast<int>(std::ceil(v)), in - 1);
        // Past an edge, frac can leave the usual range, but lo and hi are then the same pixel.
        // Position 0 with half pixel centers in the enlargement from 4 to 8 gives v = -0.25, lo =
        // hi = 0, and the weights 1.25 and -0.25 still add up to 1.
        return {std::min(l, in - 1), std::max(h, 0), v - static_cast<float>(l)};
    }
};

// ---- custom operators ---------------------------------------------------------------------

class Custom final : public KernelBase {
public:
    // Calls init right away with the operator's raw option bytes and keeps the returned pointer
    // for later callbacks. Without an init function the user data stays null.
    explicit Custom(const TfLiteRegistration &registration, const OpDesc &op)
        : m_reg(registration)
    {
        if (m_reg.init != nullptr)
            m_userData = m_reg.init(op.customOptions.data(), op.customOptions.size());
    }

    // Hands the user data back to the registration that created it. free is called whenever it is
    // present, even if there was no init and the pointer is null.
    ~Custom() override
    {
        if (m_reg.free != nullptr)
            m_reg.free(m_userData);
    }

    bool foldable() const override { return false; }

    // Unknown inside: each output element may read all of its largest constant input (weights)
    // per output channel, which bounds a convolution-like operator from above.
    int64_t work() const override
    {
        // Takes the element count of the largest constant input as the weights. Inputs are
        // dereferenced without a test, which relies on prepare() having refused omitted ones.
        int64_t weights = 1;
        for (const TfLiteTensor *t : in) {
            if (t->isConstant())
                weights = std::max<int64_t>(weights, t->elements());
        }
        int64_t total = 0;
        for (const TfLiteTensor *t : out) {
            // The last output extent is taken as the channel count. With 4608 constant values and
            // a 56 x 56 x 32 output, each element costs 4608 / 32 = 144, in total 14450688. The
            // lower bounds of 1 avoid a division by zero and a cost of nothing per element.
            const int64_t channels = t->rank() > 0 ? std::max<int64_t>(t->dim(t->rank() - 1), 1) : 1;
            const int64_t cost = saturatingProduct({t->elements(), std::max<int64_t>(weights / channels, 1)});
            total = cost > std::numeric_limits<int64_t>::max() - total ? std::numeric_limits<int64_t>::max() : total + cost;
        }
        return total;
    }

    std::string prepare(int) override
    {
        if (m_reg.prepare == nullptr || m_reg.invoke == nullptr)
            return err("the registration lacks prepare or invoke");
        m_inputs.assign(in.size(), TfLiteOpTensor{});
        m_outputs.assign(out.size(), TfLiteOpTensor{});
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == nullptr)
                return err("omitted inputs are not supported");
            // Only constants have contents at this stage, so the callback gets a null data pointer
            // and 0 bytes for all other inputs.
            describe(*in[i], m_inputs[i], in[i]->isConstant());
        }
        for (size_t i = 0; i < out.size(); ++i)
            describe(*out[i], m_outputs[i], false);
        // The node points into m_outputs, so the callback changes type and shape there, and the
        // loop after the call reads its answer from the same entries.
        TfLiteOpNode node = this->node();
        if (m_reg.prepare(&node) != kTfLiteOk)
            return err("prepare failed");
        for (size_t i = 0; i < out.size(); ++i) {
            const TfLiteOpTensor &o = m_outputs[i];
            // The answer comes from outside code and is checked before use. In particular,
            // num_dims must be within range before it limits the copy from the dims array.
            if (o.num_dims < 0 || o.num_dims > kMaxDims || elementSize(o.type) == 0 || o.type == kTfLiteString)
                return err("prepare gave an invalid output");
            out[i]->type = o.type;
            out[i]->dims.assign(o.dims, o.dims + o.num_dims);
            int64_t n = 1;
            for (int32_t d : out[i]->dims) {
                if (d < 0)
                    return err("prepare gave a negative extent");
                // The limit is tested after each extent, as in checkOutputSize(), so the 64-bit
                // product cannot overflow.
                n *= d;
                if (n > kMaxTensorElements)
                    return err("output too large");
            }
        }
        return {};
    }

    TfLiteStatus run(const RunContext &) override
    {
        // Fills in the addresses for this run, since non-constant inputs and all outputs were
        // described without data. Types and shapes still come from prepare().
        for (size_t i = 0; i < in.size(); ++i) {
            m_inputs[i].data = in[i]->data;
            m_inputs[i].bytes = in[i]->bytes;
        }
        for (size_t i = 0; i < out.size(); ++i) {
            m_outputs[i].data = out[i]->data;
            m_outputs[i].bytes = out[i]->bytes;
        }
        TfLiteOpNode node = this->node();
        // Any status other than success is reported as the one general error.
        return m_reg.invoke(&node) == kTfLiteOk ? kTfLiteOk : kTfLiteError;
    }

private:
    static void describe(const TfLiteTensor &t, TfLiteOpTensor &d, bool withData)
    {
        d.type = t.type;
        d.num_dims = t.rank();
        std::copy(t.dims.begin(), t.dims.end(), d.dims);
        d.data = withData ? t.data : nullptr;
        d.bytes = withData ? t.bytes : 0;
    }

    // Builds a view on the two vectors without owning anything. The pointers are valid until a
    // vector is reassigned, as prepare() does, so a new node is made for every callback.
    TfLiteOpNode node()
    {
        return TfLiteOpNode{static_cast<int32_t>(m_inputs.size()), m_inputs.data(), static_cast<int32_t>(m_outputs.size()),
                            m_outputs.data(), m_userData};
    }

    // Held by value, so the callbacks stay reachable however long the caller keeps its own
    // registration.
    TfLiteRegistration m_reg;
    void *m_userData = nullptr;
    std::vector<TfLiteOpTensor> m_inputs;
    std::vector<TfLiteOpTensor> m_outputs;
};

} // namespace

// Picks the kernel class from the kind alone. The new kernel has no tensors or description yet;
// these have to be attached before prepare() is called. The four arithmetic kinds share Binary,
// both poolings share Pool2D, and the single-input functions share Unary.
std::unique_ptr<Kernel> createBuiltinKernel(const OpDesc &desc)
{
    switch (desc.kind) {
    case OpKind::Add:
        return std::make_unique<Binary>(BinaryOp::Add);
    case OpKind::Sub:
        return std::make_unique<Binary>(BinaryOp::Sub);
    case OpKind::Mul:
        return std::make_unique<Binary>(BinaryOp::Mul);
    case OpKind::Prelu:
        return std::make_unique<Binary>(BinaryOp::Prelu);
    case OpKind::AveragePool2D:
        return std::make_unique<Pool2D>(false);
    case OpKind::MaxPool2D:
        return std::make_unique<Pool2D>(true);
    case OpKind::Concatenation:
        return std::make_unique<Concatenation>();
    case OpKind::Conv2D:
        return std::make_unique<Conv2D>();
    case OpKind::DepthwiseConv2D:
        return std::make_unique<DepthwiseConv2D>();
    case OpKind::TransposeConv:
        return std::make_unique<TransposeConv>();
    case OpKind::Dequantize:
        return std::make_unique<Dequantize>();
    case OpKind::Logistic:
        return std::make_unique<Unary>(UnaryOp::Logistic);
    case OpKind::Relu:
        return std::make_unique<Unary>(UnaryOp::Relu);
    case OpKind::ReluN1To1:
        return std::make_unique<Unary>(UnaryOp::ReluN1To1);
    case OpKind::Relu6:
        return std::make_unique<Unary>(UnaryOp::Relu6);
    case OpKind::Abs:
        return std::make_unique<Unary>(UnaryOp::Abs);
    case OpKind::HardSwish:
        return std::make_unique<Unary>(UnaryOp::HardSwish);
    case OpKind::Reshape:
        return std::make_unique<Reshape>();
    case OpKind::ResizeBilinear:
        return std::make_unique<ResizeBilinear>();
    case OpKind::Pad:
        return std::make_unique<Pad>();
    case OpKind::Mean:
        return std::make_unique<Mean>();
    // A custom operator needs a registration, which is not available here, so the caller gets null
    // and has to use createCustomKernel().
    case OpKind::Custom:
        return nullptr;
    }
    return nullptr;
}

// The constructor runs the registration's init callback, so user code is executed during this call
// already, before prepare().
std::unique_ptr<Kernel> createCustomKernel(const OpDesc &desc, const TfLiteRegistration &registration)
{
    return std::make_unique<Custom>(registration, desc);
}

} // namespace tolvic::litert
