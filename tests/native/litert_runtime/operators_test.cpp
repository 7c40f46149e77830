/*
 * Builds small TFLite models in memory, one operator or a short chain at a time, and checks what
 * the runtime makes of them. A test typically declares tensors on a ModelBuilder, adds operators
 * that refer to them by index, names the graph's inputs and outputs, then passes the finished
 * bytes and random input values to expectMatchesReference. Other tests drive an Interpreter by
 * hand, in the order create, allocateTensors, fill inputs, invoke, read outputs, or inspect the
 * graph that rewriteForDelegate returns. Inputs come from fixed seeds, so a failing case can be
 * repeated from the number in its trace.
 */
#include "runtime_fixture.h"

using namespace tolvic::litert;
using namespace tolvic::litert::test;

namespace {

// Element count of a shape. Starting from 1 makes an empty shape count as one element, and the
// 64-bit accumulator keeps each product in 64 bits although the extents are 32-bit.
int64_t count(const std::vector<int32_t> &dims)
{
    int64_t n = 1;
    for (int32_t d : dims)
        n *= d;
    return n;
}

// One convolution setup. The input channel count is not stored separately but read from input[3],
// so the input must have four extents; stride and dilation apply to both height and width.
struct ConvCase {
    std::vector<int32_t> input; // N H W C
    int cout, kh, kw, stride, dilation;
    fb::Padding padding;
    fb::ActivationFunctionType activation;
    bool bias;
};

// Covers: the 1x1 product without gathering, gathered windows with padding on each side,
// strides, dilation, channel counts below, at and above the panel width, batches.
const ConvCase kConvCases[] = {
    {{1, 7, 9, 16}, 16, 1, 1, 1, 1, fb::Padding_SAME, fb::ActivationFunctionType_NONE, true},
    {{2, 5, 5, 33}, 70, 1, 1, 1, 1, fb::Padding_VALID, fb::ActivationFunctionType_RELU, true},
    {{1, 12, 12, 3}, 16, 3, 3, 2, 1, fb::Padding_SAME, fb::ActivationFunctionType_NONE, true},
    {{1, 11, 10, 5}, 7, 3, 3, 1, 1, fb::Padding_VALID, fb::ActivationFunctionType_RELU6, false},
    {{1, 13, 13, 8}, 24, 5, 5, 2, 1, fb::Padding_SAME, fb::ActivationFunctionType_RELU_N1_TO_1, true},
    {{1, 9, 9, 4}, 9, 3, 3, 1, 2, fb::Padding_SAME, fb::ActivationFunctionType_NONE, true},
    {{1, 3, 3, 32}, 100, 3, 3, 3, 1, fb::Padding_VALID, fb::ActivationFunctionType_NONE, true},
    {{1, 8, 6, 6}, 5, 2, 3, 2, 1, fb::Padding_SAME, fb::ActivationFunctionType_RELU, true},
    {{1, 6, 6, 8}, 8, 1, 1, 2, 1, fb::Padding_SAME, fb::ActivationFunctionType_NONE, true},
};

TEST(Operators, Conv2DMatchesReference)
{
    // Serves as both the case number in the trace and the base of the random data: input from
    // seed, weights from seed + 100, bias from seed + 200. Inserting a case in the middle of the
    // table therefore changes the data of those after it.
    unsigned seed = 1;
    for (const ConvCase &c : kConvCases) {
        SCOPED_TRACE("conv case " + std::to_string(seed));
        ModelBuilder b;
        const int x = b.tensor(c.input);
        const int cin = c.input[3];
        // Filter layout is output channels, height, width, input channels. The cast comes first so
        // that the whole product is computed in size_t.
        const int w = b.floats({c.cout, c.kh, c.kw, cin}, randomValues(size_t(c.cout) * c.kh * c.kw * cin, seed + 100));
        std::vector<int32_t> inputs = {x, w};
        // The bias is an optional third input; without it the operator gets just the image and the
        // weights.
        if (c.bias)
            inputs.push_back(b.floats({c.cout}, randomValues(size_t(c.cout), seed + 200)));
        // A placeholder extent, not the real result shape: the first case really yields 1x7x9x16.
        // The shape has to be worked out from the input, the filter and the options.
        const int y = b.tensor({1, 1, 1, 1});
        fb::Conv2DOptionsT o;
        // SAME padding may be uneven. For 12 rows, a 3x3 kernel and stride 2 there are 6 output
        // rows, needing (6 - 1) * 2 + 3 - 12 = 1 row of padding, which goes after the image and
        // not before it.
        o.padding = c.padding;
        o.stride_w = o.stride_h = c.stride;
        // Dilation spreads the kernel: 3 taps at dilation 2 span (3 - 1) * 2 + 1 = 5 cells, so
        // SAME padding at stride 1 is 2 on each side instead of 1.
        o.dilation_w_factor = o.dilation_h_factor = c.dilation;
        o.fused_activation_function = c.activation;
        b.op(fb::BuiltinOperator_CONV_2D, inputs, {y}, options(o));
        // Only the image is a graph input. Weights and bias are stored in the model as constants,
        // so one value vector is enough for the comparison below.
        b.inputs({x});
        b.outputs({y});
        expectMatchesReference(b.finish(), {randomValues(size_t(count(c.input)), seed)});
        ++seed;
    }
}

// Unlike ConvCase this has no output channel count, because depthwise output channels follow from
// the input channels and the multiplier. There is no bias switch either: a bias is added in every
// case.
struct DepthwiseCase {
    std::vector<int32_t> input;
    int multiplier, kh, kw, stride, dilation;
    fb::Padding padding;
    fb::ActivationFunctionType activation;
};

// The 3x3 and 5x5 kernels (with their border and interior columns), the generic window, channel
// tails that are not a multiple of eight, and depth multipliers.
const DepthwiseCase kDepthwiseCases[] = {
    {{1, 10, 10, 16}, 1, 3, 3, 1, 1, fb::Padding_SAME, fb::ActivationFunctionType_NONE},
    {{1, 11, 9, 20}, 1, 3, 3, 2, 1, fb::Padding_SAME, fb::ActivationFunctionType_RELU},
    {{2, 12, 12, 13}, 1, 5, 5, 1, 1, fb::Padding_SAME, fb::ActivationFunctionType_RELU6},
    {{1, 13, 13, 24}, 1, 5, 5, 2, 1, fb::Padding_VALID, fb::ActivationFunctionType_NONE},
    {{1, 9, 9, 8}, 1, 3, 3, 1, 2, fb::Padding_SAME, fb::ActivationFunctionType_NONE},
    {{1, 7, 8, 12}, 1, 2, 4, 1, 1, fb::Padding_SAME, fb::ActivationFunctionType_NONE},
    {{1, 6, 6, 3}, 2, 3, 3, 1, 1, fb::Padding_SAME, fb::ActivationFunctionType_NONE},
    {{1, 2, 2, 16}, 1, 3, 3, 1, 1, fb::Padding_SAME, fb::ActivationFunctionType_NONE},
};

TEST(Operators, DepthwiseConv2DMatchesReference)
{
    // Starts where the nine convolution cases stop, so the two tables use different case numbers.
    unsigned seed = 10;
    for (const DepthwiseCase &c : kDepthwiseCases) {
        SCOPED_TRACE("depthwise case " + std::to_string(seed));
        ModelBuilder b;
        const int x = b.tensor(c.input);
        // Each input channel yields `multiplier` output channels: 3 channels with multiplier 2
        // give 6, which is also the length of the bias.
        const int cout = c.input[3] * c.multiplier;
        // Depthwise filters keep a leading extent of 1 and put the output channels last, unlike
        // the CONV_2D layout, where they come first.
        const int w = b.floats({1, c.kh, c.kw, cout}, randomValues(size_t(c.kh) * c.kw * cout, seed + 100));
        const int bias = b.floats({cout}, randomValues(size_t(cout), seed + 200));
        const int y = b.tensor({1, 1, 1, 1});
        fb::DepthwiseConv2DOptionsT o;
        o.padding = c.padding;
        o.stride_w = o.stride_h = c.stride;
        o.dilation_w_factor = o.dilation_h_factor = c.dilation;
        // Has to agree with the last extent of the weights, which was computed from the same
        // multiplier.
        o.depth_multiplier = c.multiplier;
        o.fused_activation_function = c.activation;
        b.op(fb::BuiltinOperator_DEPTHWISE_CONV_2D, {x, w, bias}, {y}, options(o));
        b.inputs({x});
        b.outputs({y});
        expectMatchesReference(b.finish(), {randomValues(size_t(count(c.input)), seed)});
        ++seed;
    }
}

// Pooling has no weights, so the input is the sole data. The 16x16 window over a 16x16 image
// reduces each channel of both batch entries to a single average.
TEST(Operators, PoolingMatchesReference)
{
    struct Case {
        fb::BuiltinOperator op;
        std::vector<int32_t> input;
        int filter, stride;
        fb::Padding padding;
    };
    // Average pooling divides by the cells inside the image only (SAME borders).
    const Case cases[] = {
        {fb::BuiltinOperator_MAX_POOL_2D, {1, 8, 8, 5}, 2, 2, fb::Padding_VALID},
        {fb::BuiltinOperator_MAX_POOL_2D, {1, 7, 9, 3}, 3, 2, fb::Padding_SAME},
        {fb::BuiltinOperator_AVERAGE_POOL_2D, {1, 7, 7, 4}, 3, 2, fb::Padding_SAME},
        {fb::BuiltinOperator_AVERAGE_POOL_2D, {2, 16, 16, 8}, 16, 16, fb::Padding_VALID},
    };
    // Worked example for the average with SAME borders: 7 rows, filter 3 and stride 2 give 4 rows
    // and (4 - 1) * 2 + 3 - 7 = 2 rows of padding, one per side. The corner window then holds 2 *
    // 2 = 4 real cells, and its sum is divided by 4, not by 9.
    unsigned seed = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE("pool case " + std::to_string(seed));
        ModelBuilder b;
        const int x = b.tensor(c.input);
        const int y = b.tensor({1});
        fb::Pool2DOptionsT o;
        o.padding = c.padding;
        o.stride_w = o.stride_h = c.stride;
        o.filter_width = o.filter_height = c.filter;
        b.op(c.op, {x}, {y}, options(o));
        b.inputs({x});
        b.outputs({y});
        expectMatchesReference(b.finish(), {randomValues(size_t(count(c.input)), seed)});
        ++seed;
    }
}

// Exercises elementwise operators whose operand shapes differ, with the second operand either
// stored in the model or supplied at run time.
TEST(Operators, BinaryBroadcastingMatchesReference)
{
    struct Case {
        fb::BuiltinOperator op;
        std::vector<int32_t> a, b;
        bool bConstant;
    };
    // Shapes are aligned at their last extent, and an extent of 1 stretches to match the other.
    // {2, 3, 1, 5} with {1, 1, 4, 1} gives {2, 3, 4, 5}; {3, 1, 7} with {3, 5, 1} stretches both
    // sides to {3, 5, 7}; the last row does the same in five dimensions, giving {2, 5, 3, 2, 4}.
    // In the {1} minus {2, 3, 9} case it is the left operand that stretches, which matters because
    // subtraction is not symmetric.
    const Case cases[] = {
        {fb::BuiltinOperator_ADD, {1, 4, 5, 6}, {1, 4, 5, 6}, false},
        {fb::BuiltinOperator_ADD, {1, 4, 5, 6}, {6}, true},
        {fb::BuiltinOperator_SUB, {1, 4, 5, 6}, {1, 1, 1, 6}, true},
        {fb::BuiltinOperator_SUB, {1}, {2, 3, 9}, false},
        {fb::BuiltinOperator_MUL, {2, 3, 1, 5}, {1, 1, 4, 1}, false},
        {fb::BuiltinOperator_MUL, {3, 1, 7}, {3, 5, 1}, false},
        {fb::BuiltinOperator_MUL, {1, 40, 40, 16}, {1, 1, 1, 16}, false},
        {fb::BuiltinOperator_PRELU, {1, 6, 6, 10}, {1, 1, 10}, true},
        {fb::BuiltinOperator_PRELU, {1, 3, 4, 5}, {1, 3, 4, 5}, true},
        {fb::BuiltinOperator_ADD, {2, 1, 3, 1, 4}, {1, 5, 1, 2, 1}, false},
    };
    unsigned seed = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE("binary case " + std::to_string(seed));
        ModelBuilder b;
        const int x = b.tensor(c.a);
        const int other = c.bConstant ? b.floats(c.b, randomValues(size_t(count(c.b)), seed + 1)) : b.tensor(c.b);
        const int y = b.tensor({1});
        // Stays empty for PRELU, which matches none of the branches below and is added without
        // options.
        fb::BuiltinOptionsUnion o;
        if (c.op == fb::BuiltinOperator_ADD) {
            fb::AddOptionsT add;
            add.fused_activation_function = fb::ActivationFunctionType_RELU6;
            o = options(add);
        } else if (c.op == fb::BuiltinOperator_SUB) {
            fb::SubOptionsT sub;
            sub.fused_activation_function = fb::ActivationFunctionType_RELU_N1_TO_1;
            o = options(sub);
        } else if (c.op == fb::BuiltinOperator_MUL) {
            o = options(fb::MulOptionsT{});
        }
        b.op(c.op, {x, other}, {y}, std::move(o));
        // With run-time operands from -4 to 4 a sum can lie anywhere from -8 to 8, so the RELU6 on
        // ADD can clamp at both of its ends.
        std::vector<std::vector<float>> in = {randomValues(size_t(count(c.a)), seed, -4, 4)};
        // The value list must mirror the graph inputs in number and order. A constant operand is
        // already in the model, so it appears in neither.
        if (c.bConstant) {
            b.inputs({x});
        } else {
            b.inputs({x, other});
            in.push_back(randomValues(size_t(count(c.b)), seed + 2, -4, 4));
        }
        b.outputs({y});
        expectMatchesReference(b.finish(), in);
        ++seed;
    }
}

TEST(Operators, UnaryMatchesReference)
{
    const fb::BuiltinOperator ops[] = {fb::BuiltinOperator_RELU, fb::BuiltinOperator_RELU6,    fb::BuiltinOperator_RELU_N1_TO_1,
                                       fb::BuiltinOperator_ABS,  fb::BuiltinOperator_LOGISTIC, fb::BuiltinOperator_HARD_SWISH};
    unsigned seed = 40;
    for (fb::BuiltinOperator op : ops) {
        SCOPED_TRACE(std::string("unary ") + fb::EnumNameBuiltinOperator(op));
        ModelBuilder b;
        // 33 * 17 * 3 = 1683 elements is an odd number, so a loop that handles 4 or 8 values at a
        // time is left with a remainder.
        const int x = b.tensor({1, 33, 17, 3});
        const int y = b.tensor({1});
        b.op(op, {x}, {y});
        b.inputs({x});
        b.outputs({y});
        // Values from -8 to 8 reach every segment of these functions: both limits of RELU6, and
        // for HARD_SWISH the zero part below -3, the curve in between and the identity above 3.
        expectMatchesReference(b.finish(), {randomValues(33 * 17 * 3, seed++, -8, 8)});
    }
}

TEST(Operators, DataMovementMatchesReference)
{
    // PAD with uneven borders, RESHAPE with an inferred extent, CONCATENATION on a middle and a
    // negative axis, all chained so that each one reads what the previous one wrote.
    ModelBuilder b;
    const int x = b.tensor({1, 3, 4, 5});
    // One row of (before, after) per dimension: nothing on the batch, 1 and 2 on height, 0 and 3
    // on width, 2 and 1 on channels. {1, 3, 4, 5} becomes {1, 6, 7, 8}.
    const int pads = b.ints({4, 2}, {0, 0, 1, 2, 0, 3, 2, 1});
    const int padded = b.tensor({1});
    b.op(fb::BuiltinOperator_PAD, {x, pads}, {padded});
    // The -1 is inferred from the element count: 1 * 6 * 7 * 8 = 336 elements, divided by 1 * 8,
    // gives 42, so the result is {1, 42, 8}.
    const int shape = b.ints({3}, {1, -1, 8});
    const int reshaped = b.tensor({1});
    b.op(fb::BuiltinOperator_RESHAPE, {padded, shape}, {reshaped});
    const int other = b.tensor({1, 6, 8});
    const int joined = b.tensor({1});
    fb::ConcatenationOptionsT c1;
    // Joins along the middle axis: 42 + 6 = 48 rows, which is why the constant added next has 48
    // rows.
    c1.axis = 1;
    b.op(fb::BuiltinOperator_CONCATENATION, {reshaped, other}, {joined}, options(c1));
    const int third = b.floats({1, 48, 2}, randomValues(96, 9));
    const int joined2 = b.tensor({1});
    fb::ConcatenationOptionsT c2;
    // Counts from the end, so on rank 3 it means axis 2: 8 + 2 = 10 columns. The RELU applies to
    // the joined result, so it covers the constant part as well.
    c2.axis = -1;
    c2.fused_activation_function = fb::ActivationFunctionType_RELU;
    b.op(fb::BuiltinOperator_CONCATENATION, {joined, third}, {joined2}, options(c2));
    b.inputs({x, other});
    // The padded and reshaped tensors are outputs too, so a mistake in an early step shows up
    // there and not only in the final result.
    b.outputs({padded, reshaped, joined2});
    // Copies and a clamp at zero round nothing, which is why 0.0 is passed here while the other
    // comparisons omit this argument.
    expectMatchesReference(b.finish(), {randomValues(60, 50), randomValues(48, 51)}, 0.0);
}

TEST(Operators, MeanMatchesReference)
{
    struct Case {
        std::vector<int32_t> input;
        std::vector<int32_t> axes;
        bool keepDims;
    };
    // Result shapes are {1, 1, 1, 5} with the reduced axes kept, {2, 3, 4} where -1 means the last
    // axis, and {3} when the two outer axes, which are not adjacent, are dropped.
    const Case cases[] = {
        {{1, 6, 7, 5}, {1, 2}, true},
        {{2, 3, 4, 5}, {-1}, false},
        {{2, 3, 4}, {0, 2}, false},
    };
    unsigned seed = 60;
    for (const Case &c : cases) {
        SCOPED_TRACE("mean case " + std::to_string(seed));
        ModelBuilder b;
        const int x = b.tensor(c.input);
        const int axes = b.ints({int32_t(c.axes.size())}, c.axes);
        const int y = b.tensor({1});
        fb::ReducerOptionsT o;
        o.keep_dims = c.keepDims;
        b.op(fb::BuiltinOperator_MEAN, {x, axes}, {y}, options(o));
        b.inputs({x});
        b.outputs({y});
        // The increment is safe here because the trace text was already built from the old value.
        expectMatchesReference(b.finish(), {randomValues(size_t(count(c.input)), seed++)});
    }
}

TEST(Operators, ResizeBilinearMatchesReference)
{
    struct Case {
        std::vector<int32_t> input;
        int32_t outH, outW;
        bool alignCorners, halfPixel;
    };
    // The flags choose how an output position maps to the input. With aligned corners, 4 rows to 7
    // step by (4 - 1) / (7 - 1) = 0.5. With half-pixel centers, 16 rows to 32 put the first sample
    // at 0.5 * 0.5 - 0.5 = -0.25, which must be held at row 0. The last case has a single output
    // row and column, where the aligned step would divide by 1 - 1 = 0.
    const Case cases[] = {
        {{1, 4, 5, 3}, 8, 10, false, false},
        {{1, 4, 5, 3}, 7, 3, true, false},
        {{2, 16, 16, 2}, 32, 24, false, true},
        {{1, 3, 3, 1}, 1, 1, true, false},
    };
    unsigned seed = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE("resize case " + std::to_string(seed));
        ModelBuilder b;
        const int x = b.tensor(c.input);
        // The target size is a constant tensor with height first, then width.
        const int size = b.ints({2}, {c.outH, c.outW});
        const int y = b.tensor({1});
        fb::ResizeBilinearOptionsT o;
        o.align_corners = c.alignCorners;
        o.half_pixel_centers = c.halfPixel;
        b.op(fb::BuiltinOperator_RESIZE_BILINEAR, {x, size}, {y}, options(o));
        b.inputs({x});
        b.outputs({y});
        expectMatchesReference(b.finish(), {randomValues(size_t(count(c.input)), seed++)});
    }
}

TEST(Operators, DequantizeConvertsHalfPrecisionExactly)
{
    // Normal numbers, both zeros, a subnormal, the largest finite value and infinity.
    const std::vector<uint16_t> halves = {0x3C00, 0xC000, 0x0000, 0x8000, 0x0001, 0x7BFF, 0x7C00, 0x3555};
    // Every half-precision number has an exact float32 equivalent, so no tolerance is needed. For
    // 0x3555 the exponent field is 13 and the fraction 341: (1 + 341 / 1024) * 2^(13 - 15) =
    // 0.333251953125.
    const std::vector<float> expected = {
        1.0f, -2.0f, 0.0f, -0.0f, std::ldexp(1.0f, -24), 65504.0f, std::numeric_limits<float>::infinity(), 0.333251953125f};
    // Runs the same conversion twice: once from values stored in the model, once from a graph
    // input filled after allocation.
    for (bool constant : {true, false}) {
        SCOPED_TRACE(constant ? "folded at allocation" : "computed at run time");
        ModelBuilder b;
        const int q = constant ? b.halves({8}, halves) : b.tensor({8}, fb::TensorType_FLOAT16);
        const int y = b.tensor({8});
        b.op(fb::BuiltinOperator_DEQUANTIZE, {q}, {y});
        // With a constant source the graph has no inputs at all, so inputTensor(0) must not be
        // used in that pass either.
        if (!constant)
            b.inputs({q});
        b.outputs({y});
        auto bytes = b.finish();
        auto model = load(bytes);
        ASSERT_TRUE(model);
        std::string error;
        auto interpreter = Interpreter::create(model, configFor(plainMode()), error);
        ASSERT_TRUE(interpreter) << error;
        ASSERT_EQ(interpreter->allocateTensors(), kTfLiteOk);
        // Written after allocateTensors, which is what gives the input its memory. Each half takes
        // 2 bytes, 16 in total.
        if (!constant)
            std::memcpy(interpreter->inputTensor(0)->data, halves.data(), halves.size() * 2);
        ASSERT_EQ(interpreter->invoke(), kTfLiteOk);
        const float *out = interpreter->outputTensor(0)->f32();
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(std::memcmp(&out[i], &expected[i], 4), 0) << i << ": " << out[i] << " vs " << expected[i];
    }
}

TEST(Operators, TransposeConvolutionsMatchReference)
{
    // The builtin operator and the custom one from the custom-operations library, with the
    // custom one's weights arriving through DEQUANTIZE as in the segmentation models.
    struct Case {
        std::vector<int32_t> input;
        int cout, k, stride;
        fb::Padding padding;
    };
    const Case cases[] = {
        {{1, 5, 6, 16}, 1, 2, 2, fb::Padding_SAME},
        {{1, 4, 4, 3}, 5, 3, 2, fb::Padding_VALID},
        {{2, 3, 5, 4}, 2, 3, 1, fb::Padding_SAME},
    };
    unsigned seed = 80;
    for (const Case &c : cases) {
        const int cin = c.input[3];
        // Both variants of a case start from the same weights and bias, laid out as output
        // channels, height, width, input channels.
        const auto weights = randomValues(size_t(c.cout) * c.k * c.k * cin, seed + 1);
        const auto bias = randomValues(size_t(c.cout), seed + 2);
        // Inverts the convolution size rule. SAME gives input * stride, so 5 rows at stride 2
        // become 10; VALID gives (input - 1) * stride + kernel, so 4 rows at stride 2 with kernel
        // 3 become 9.
        const int oh = c.padding == fb::Padding_SAME ? c.input[1] * c.stride : (c.input[1] - 1) * c.stride + c.k;
        const int ow = c.padding == fb::Padding_SAME ? c.input[2] * c.stride : (c.input[2] - 1) * c.stride + c.k;
        {
            SCOPED_TRACE("builtin case " + std::to_string(seed));
            ModelBuilder b;
            const int x = b.tensor(c.input);
            const int shape = b.ints({4}, {c.input[0], oh, ow, c.cout});
            const int w = b.floats({c.cout, c.k, c.k, cin}, weights);
            const int bi = b.floats({c.cout}, bias);
            const int y = b.tensor({1});
            fb::TransposeConvOptionsT o;
            o.padding = c.padding;
            o.stride_w = o.stride_h = c.stride;
            // The builtin operator takes the output shape first and the image third. The custom
            // one below takes image, weights, bias and has no shape input, so it must derive the
            // output size itself.
            b.op(fb::BuiltinOperator_TRANSPOSE_CONV, {shape, w, x, bi}, {y}, options(o));
            b.inputs({x});
            b.outputs({y});
            expectMatchesReference(b.finish(), {randomValues(size_t(count(c.input)), seed)});
        }
        {
            SCOPED_TRACE("custom case " + std::to_string(seed));
            ModelBuilder b;
            const int x = b.tensor(c.input);
            std::vector<uint16_t> half(weights.size());
            std::vector<float> rounded(weights.size());
            for (size_t i = 0; i < weights.size(); ++i) {
                // Weights that half precision holds exactly: multiples of 1/1024 in [-1, 1].
                const float v = std::round(weights[i] * 1024.0f) / 1024.0f;
                rounded[i] = v;
                uint16_t h = 0;
                // Zero has no leading one bit and would break the formula below: frexp returns m =
                // 0, making the fraction -1024. It keeps the all-zero pattern instead.
                if (v != 0.0f) {
                    int e;
                    const float m = std::frexp(std::fabs(v), &e); // v = m * 2^e, m in [0.5, 1)
                    // Packs exponent and fraction. For v = 0.75, frexp gives m = 0.75 and e = 0,
                    // so the exponent field is 14 and the fraction 1536 - 1024 = 512, which makes
                    // 0x3A00. The smallest nonzero magnitude, 1/1024, has e = -9 and exponent
                    // field 5, so subnormals never arise and this one formula is enough.
                    h = static_cast<uint16_t>(((e - 1 + 15) << 10) | (static_cast<int>(m * 2048.0f) - 1024));
                    if (v < 0)
                        h |= 0x8000;
                }
                half[i] = h;
            }
            // Checks the hand-written encoder against the runtime's decoder before the model
            // depends on it.
            ASSERT_EQ(halfToFloat(half[0]), rounded[0]);
            const int wq = b.halves({c.cout, c.k, c.k, cin}, half);
            const int w = b.tensor({c.cout, c.k, c.k, cin});
            // The convolution reads w, the float32 result of this operator, and not the stored
            // half-precision tensor.
            b.op(fb::BuiltinOperator_DEQUANTIZE, {wq}, {w});
            const int bi = b.floats({c.cout}, bias);
            const int y = b.tensor({1});
            auto &op = b.op(fb::BuiltinOperator_CUSTOM, {x, w, bi}, {y}, {}, "Convolution2DTransposeBias");
            // Three 32-bit integers: the padding code, 1 for SAME and 2 for VALID, then the two
            // strides. They are attached as raw bytes, 3 * 4 = 12, because a custom operator has
            // no typed options table.
            const int32_t params[3] = {c.padding == fb::Padding_SAME ? 1 : 2, c.stride, c.stride};
            op.custom_options.assign(reinterpret_cast<const uint8_t *>(params), reinterpret_cast<const uint8_t *>(params) + 12);
            b.inputs({x});
            b.outputs({y});
            expectMatchesReference(b.finish(), {randomValues(size_t(count(c.input)), seed)});
        }
        ++seed;
    }
}

TEST(Operators, WrongInputTypesFailAllocation)
{
    // A CONV_2D fed an int32 image and an ADD of float32 and int32: the model loads (the file is
    // well formed) but allocation refuses it.
    ModelBuilder b;
    const int x = b.tensor({1, 4, 4, 2}, fb::TensorType_INT32);
    const int w = b.floats({1, 1, 1, 2}, {1, 1});
    const int y = b.tensor({1, 4, 4, 1});
    fb::Conv2DOptionsT o;
    o.stride_w = o.stride_h = 1;
    b.op(fb::BuiltinOperator_CONV_2D, {x, w}, {y}, options(o));
    b.inputs({x});
    b.outputs({y});
    auto model = load(b.finish());
    ASSERT_TRUE(model);
    std::string error;
    auto interpreter = Interpreter::create(model, configFor(plainMode()), error);
    ASSERT_TRUE(interpreter);
    std::string reported;
    // A lambda without captures can refer to a static local but not to an ordinary one, and the
    // sink is passed such a lambda. The pointer is set again on each run because `reported` is a
    // new object each time.
    static std::string *sink = nullptr;
    sink = &reported;
    setErrorSink([](const char *message) { *sink = message; });
    EXPECT_EQ(interpreter->allocateTensors(), kTfLiteError);
    // Invoking after the failed allocation must fail as well. The sink overwrites its string, so
    // the text checked below is the last message reported, which has to mention invoke.
    EXPECT_EQ(interpreter->invoke(), kTfLiteError);
    // Must happen before `reported` goes out of scope, or a later message would be written through
    // a dangling pointer. The checks above are EXPECTs, which do not return early, so this line is
    // reached even when they fail.
    setErrorSink(nullptr);
    EXPECT_NE(reported.find("invoke"), std::string::npos) << reported;
}

TEST(Operators, ThreadCountsGiveIdenticalResults)
{
    // Work is split by whole output rows and tiles, so one and four threads compute every value
    // with the same operations in the same order.
    ModelBuilder b;
    const int x = b.tensor({1, 40, 40, 8});
    const int w = b.floats({32, 3, 3, 8}, randomValues(32 * 9 * 8, 91));
    const int c1 = b.tensor({1});
    fb::Conv2DOptionsT o;
    o.stride_w = o.stride_h = 1;
    b.op(fb::BuiltinOperator_CONV_2D, {x, w}, {c1}, options(o));
    const int dw = b.floats({1, 5, 5, 32}, randomValues(25 * 32, 92));
    const int c2 = b.tensor({1});
    fb::DepthwiseConv2DOptionsT d;
    d.stride_w = d.stride_h = 1;
    d.depth_multiplier = 1;
    b.op(fb::BuiltinOperator_DEPTHWISE_CONV_2D, {c1, dw}, {c2}, options(d));
    // One slope for each of the 32 channels, stretched over all rows and columns.
    const int alpha = b.floats({32}, randomValues(32, 93));
    const int c3 = b.tensor({1});
    b.op(fb::BuiltinOperator_PRELU, {c2, alpha}, {c3});
    b.inputs({x});
    b.outputs({c3});
    auto model = load(b.finish());
    ASSERT_TRUE(model);
    const auto input = randomValues(40 * 40 * 8, 94);
    const auto one = runRuntime(model, {input}, plainMode(1));
    const auto four = runRuntime(model, {input}, plainMode(4));
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(four.size(), 1u);
    // Equal sizes have to be established first, since the byte comparison takes its length from
    // the first result alone.
    ASSERT_EQ(one[0].values.size(), four[0].values.size());
    // Bitwise equality is stricter than a tolerance: a sum formed in a different order could
    // differ in its last bit and fail here.
    EXPECT_EQ(std::memcmp(one[0].values.data(), four[0].values.data(), one[0].values.size() * 4), 0);
}

} // namespace

namespace {

TEST(Operators, InputsSurviveAnInferenceForTheNext)
{
    // The input is last read by the second operator; later, larger intermediates must not take its
    // memory, or a second inference without a new input would read garbage.
    ModelBuilder b;
    const int x = b.tensor({1, 4, 6, 3});
    const int axes = b.ints({2}, {1, 2});
    const int mean = b.tensor({1});
    fb::ReducerOptionsT r;
    r.keep_dims = true;
    // Averages over height and width, leaving {1, 1, 1, 3}. The input is still needed afterwards,
    // because the multiplication reads it again.
    b.op(fb::BuiltinOperator_MEAN, {x, axes}, {mean}, options(r));
    const int scaled = b.tensor({1});
    b.op(fb::BuiltinOperator_MUL, {x, mean}, {scaled}, options(fb::MulOptionsT{}));
    // Grows the data from 4 * 6 * 3 = 72 to 16 * 24 * 3 = 1152 values, so the later intermediates
    // are 16 times the input's size and would overwrite it if they shared its memory.
    const int size = b.ints({2}, {16, 24});
    const int big = b.tensor({1});
    b.op(fb::BuiltinOperator_RESIZE_BILINEAR, {scaled, size}, {big}, options(fb::ResizeBilinearOptionsT{}));
    const int big2 = b.tensor({1});
    b.op(fb::BuiltinOperator_HARD_SWISH, {big}, {big2});
    const int y = b.tensor({1});
    fb::Pool2DOptionsT p;
    p.stride_w = p.stride_h = p.filter_width = p.filter_height = 4;
    b.op(fb::BuiltinOperator_MAX_POOL_2D, {big2}, {y}, options(p));
    b.inputs({x});
    b.outputs({y});
    auto model = load(b.finish());
    ASSERT_TRUE(model);
    std::string error;
    auto interpreter = Interpreter::create(model, configFor(plainMode()), error);
    ASSERT_TRUE(interpreter) << error;
    ASSERT_EQ(interpreter->allocateTensors(), kTfLiteOk);
    const auto input = randomValues(72, 99, 1, 2);
    std::copy(input.begin(), input.end(), interpreter->inputTensor(0)->f32());
    ASSERT_EQ(interpreter->invoke(), kTfLiteOk);
    const TfLiteTensor *out = interpreter->outputTensor(0);
    // A copy is needed because the second invoke writes its results into the same output tensor.
    const std::vector<float> first(out->f32(), out->f32() + out->elements());
    ASSERT_EQ(interpreter->invoke(), kTfLiteOk);
    EXPECT_EQ(std::memcmp(first.data(), out->f32(), first.size() * 4), 0);
    // Checks the input memory directly, since damaged values could still happen to give the same
    // pooled maxima.
    EXPECT_EQ(std::memcmp(input.data(), interpreter->inputTensor(0)->f32(), input.size() * 4), 0);
}

} // namespace

namespace {

// Checks the rewritten operator list first, then runs the same model bytes against the reference,
// so a fold that looks right but changes the values is caught too.
TEST(Operators, DelegateFoldsActivationsIntoTheirProducers)
{
    // conv -> RELU (folded), add -> RELU6 (folded), mul -> RELU whose input is also a graph
    // output (kept), conv with its own activation -> RELU_N1_TO_1 (kept).
    ModelBuilder b;
    const int x = b.tensor({1, 6, 6, 4});
    const int w = b.floats({4, 3, 3, 4}, randomValues(144, 120));
    const int c = b.tensor({1});
    fb::Conv2DOptionsT conv;
    conv.stride_w = conv.stride_h = 1;
    b.op(fb::BuiltinOperator_CONV_2D, {x, w}, {c}, options(conv));
    const int r = b.tensor({1});
    b.op(fb::BuiltinOperator_RELU, {c}, {r});
    const int a = b.tensor({1});
    b.op(fb::BuiltinOperator_ADD, {r, x}, {a}, options(fb::AddOptionsT{}));
    const int r6 = b.tensor({1});
    b.op(fb::BuiltinOperator_RELU6, {a}, {r6});
    const int m = b.tensor({1});
    b.op(fb::BuiltinOperator_MUL, {r6, x}, {m}, options(fb::MulOptionsT{}));
    const int rm = b.tensor({1});
    b.op(fb::BuiltinOperator_RELU, {m}, {rm});
    const int c2 = b.tensor({1});
    conv.fused_activation_function = fb::ActivationFunctionType_RELU;
    b.op(fb::BuiltinOperator_CONV_2D, {rm, w}, {c2}, options(conv));
    const int out = b.tensor({1});
    // RELU followed by a clamp to [-1, 1] limits values to [0, 1], which neither activation
    // expresses alone, so this operator cannot simply replace the one already on the convolution.
    b.op(fb::BuiltinOperator_RELU_N1_TO_1, {c2}, {out});
    b.inputs({x});
    // Exposing m means its values from before the RELU must stay available. Folding the RELU into
    // the MUL would leave only the clamped ones.
    b.outputs({out, m});
    const auto bytes = b.finish();
    auto model = load(bytes);
    ASSERT_TRUE(model);
    const auto fused = rewriteForDelegate(*model).ops;
    // Eight operators were added and two activations are absorbed, leaving six.
    ASSERT_EQ(fused.size(), 6u);
    EXPECT_EQ(fused[0].kind, OpKind::Conv2D);
    EXPECT_EQ(fused[0].options.activation, Activation::Relu);
    // The merged operator writes straight to the activation's output tensor, so the ADD that reads
    // r still finds its operand under the same index.
    EXPECT_EQ(fused[0].outputs[0], r);
    EXPECT_EQ(fused[1].kind, OpKind::Add);
    EXPECT_EQ(fused[1].options.activation, Activation::Relu6);
    EXPECT_EQ(fused[1].outputs[0], r6);
    EXPECT_EQ(fused[2].kind, OpKind::Mul);
    EXPECT_EQ(fused[3].kind, OpKind::Relu);
    EXPECT_EQ(fused[5].kind, OpKind::ReluN1To1);
    expectMatchesReference(bytes, {randomValues(144, 121, -2, 2)});
}

} // namespace

namespace {

// For t >= 0 the term t - abs(t) is zero and the sum is t. For t < 0 the RELU is zero and the term
// is 2t, so the result is 2c * t, a PRELU with slope 2c. With c = 0.25 and t = -3 this is 0.25 *
// -6 = -1.5, the same as 0.5 * -3.
TEST(Operators, DelegateTurnsTheReluAbsFormOfPreluIntoOnePrelu)
{
    // conv -> t; relu(t) + c * (t - abs(t)), with the operands of the ADD and the MUL in either
    // order; in the second block t is also read by another operator, so it stays as it is.
    ModelBuilder b;
    const int x = b.tensor({1, 5, 5, 8});
    // Adds the five-operator pattern on tensor t and returns the index of its result. `swapped`
    // reverses the operands of the MUL and the ADD but not of the SUB, where the order changes the
    // value. For extraReader only the sign counts: a negative value means no further operator
    // reads t.
    auto block = [&](int t, bool swapped, int extraReader) {
        const int relu = b.tensor({1});
        b.op(fb::BuiltinOperator_RELU, {t}, {relu});
        const int abs = b.tensor({1});
        b.op(fb::BuiltinOperator_ABS, {t}, {abs});
        const int sub = b.tensor({1});
        b.op(fb::BuiltinOperator_SUB, {t, abs}, {sub}, options(fb::SubOptionsT{}));
        const int c = b.floats({8}, randomValues(8, 130, 0.0f, 0.4f));
        const int mul = b.tensor({1});
        // The vector type is spelled out because a conditional expression cannot choose between
        // two bare braced lists.
        b.op(fb::BuiltinOperator_MUL, swapped ? std::vector<int32_t>{sub, c} : std::vector<int32_t>{c, sub}, {mul},
             options(fb::MulOptionsT{}));
        const int y = b.tensor({1});
        b.op(fb::BuiltinOperator_ADD, swapped ? std::vector<int32_t>{mul, relu} : std::vector<int32_t>{relu, mul}, {y},
             options(fb::AddOptionsT{}));
        if (extraReader >= 0) {
            const int z = b.tensor({1});
            b.op(fb::BuiltinOperator_ADD, {y, t}, {z}, options(fb::AddOptionsT{}));
            return z;
        }
        return y;
    };
    // A 1x1 filter with 8 channels in and out keeps the 5x5x8 shape, so the three blocks can be
    // chained and share these weights.
    const int w = b.floats({8, 1, 1, 8}, randomValues(64, 131));
    const int t1 = b.tensor({1});
    fb::Conv2DOptionsT conv;
    conv.stride_w = conv.stride_h = 1;
    b.op(fb::BuiltinOperator_CONV_2D, {x, w}, {t1}, options(conv));
    const int y1 = block(t1, false, -1);
    const int t2 = b.tensor({1});
    b.op(fb::BuiltinOperator_CONV_2D, {y1, w}, {t2}, options(conv));
    const int y2 = block(t2, true, -1);
    const int t3 = b.tensor({1});
    b.op(fb::BuiltinOperator_CONV_2D, {y2, w}, {t3}, options(conv));
    const int y3 = block(t3, false, t3);
    b.inputs({x});
    b.outputs({y3});
    const auto bytes = b.finish();
    auto model = load(bytes);
    ASSERT_TRUE(model);
    const DelegateGraph graph = rewriteForDelegate(*model);
    // Blocks one and two become CONV + PRELU; block three keeps its six operators.
    ASSERT_EQ(graph.ops.size(), 2u + 2u + 7u);
    EXPECT_EQ(graph.ops[1].kind, OpKind::Prelu);
    EXPECT_EQ(graph.ops[3].kind, OpKind::Prelu);
    // One new slope constant for each rewritten block, even though both blocks are built from the
    // same c values.
    ASSERT_EQ(graph.constants.size(), 2u);
    // Added constants are numbered after the model's own tensors, so the first has the index
    // tensors.size() and cannot collide with an existing one.
    EXPECT_EQ(graph.ops[1].inputs[1], static_cast<int>(model->tensors.size()));
    expectMatchesReference(bytes, {randomValues(200, 132, -3, 3)});
}

} // namespace
