/*
 * Drives the runtime through its C interface as a host program would, checking results, refusals
 * and object lifetimes. A typical test takes bytes from resizableModel() or smallModel(), gets an
 * interpreter, allocates tensors, copies input in, invokes and copies output out. That order
 * matters: copying before allocation, or invoking after a resize without a new allocation, is
 * expected to fail. Several tests release the model bytes, the model or the options early, so the
 * interpreter must not depend on them. The last test opens the built shared libraries and looks up
 * their exports by name.
 */
#include "interpreter.h"
#include "model_builder.h"
#include "model.h"
#include "tensorflowlite_c.h"
#include "tflite_custom_ops.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tolvic::litert;
using namespace tolvic::litert::test;

namespace {

struct ModelDeleter {
    void operator()(TfLiteModel *m) const { TfLiteModelDelete(m); }
};
struct InterpreterDeleter {
    void operator()(TfLiteInterpreter *i) const { TfLiteInterpreterDelete(i); }
};
// The C interface has no function to release options; tests free them through the library's
// own type (interpreter.h).
struct OptionsDeleter {
    void operator()(TfLiteInterpreterOptions *o) const { delete o; }
};
struct DelegateDeleter {
    void operator()(TfLiteDelegate *d) const { TfLiteXNNPackDelegateDelete(d); }
};
using ModelPtr = std::unique_ptr<TfLiteModel, ModelDeleter>;
using InterpreterPtr = std::unique_ptr<TfLiteInterpreter, InterpreterDeleter>;
using OptionsPtr = std::unique_ptr<TfLiteInterpreterOptions, OptionsDeleter>;
using DelegatePtr = std::unique_ptr<TfLiteDelegate, DelegateDeleter>;

class CApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Many tests provoke errors on purpose, so their messages are dropped. The sink is set
        // through a free function and would outlast the fixture object, which is why TearDown
        // clears it.
        setErrorSink([](const char *) {});
    }
    void TearDown() override { setErrorSink(nullptr); }

    // y = conv(x) with a 3x3 window on [1, H, W, 2] -> [1, H, W, 3]: any input size works.
    static std::vector<uint8_t> resizableModel()
    {
        ModelBuilder b;
        const int x = b.tensor({1, 4, 4, 2}, fb::TensorType_FLOAT32, "input_image");
        // The filter is laid out as output channels, height, width, input channels: 3 * 3 * 3 * 2
        // = 54 weights, of which the first 18 belong to output channel 0.
        std::vector<float> w(3 * 3 * 3 * 2);
        // The weights cycle through -0.2, -0.1, 0, 0.1, 0.2, so a test can work out an expected
        // output from the index alone.
        for (size_t i = 0; i < w.size(); ++i)
            w[i] = 0.1f * static_cast<float>(i % 5) - 0.2f;
        const int wt = b.floats({3, 3, 3, 2}, w);
        const int y = b.tensor({1, 4, 4, 3}, fb::TensorType_FLOAT32, "features");
        // The padding stays at the schema's default, SAME, so with stride 1 the output keeps the
        // input's height and width. The strides have to be set because the schema leaves them at
        // 0.
        fb::Conv2DOptionsT o;
        o.stride_w = o.stride_h = 1;
        b.op(fb::BuiltinOperator_CONV_2D, {x, wt}, {y}, options(o));
        b.inputs({x});
        b.outputs({y});
        return b.finish();
    }

    // The local model handle is deleted on return, and callers often pass the bytes as a
    // temporary, so the interpreter has to live on without either of them. A null interpreter is
    // passed on, because some tests expect creation to fail.
    static InterpreterPtr interpreterFor(const std::vector<uint8_t> &bytes, const TfLiteInterpreterOptions *options)
    {
        ModelPtr model(TfLiteModelCreate(bytes.data(), bytes.size()));
        EXPECT_TRUE(model);
        return InterpreterPtr(TfLiteInterpreterCreate(model.get(), options));
    }

    static std::vector<int32_t> shapeOf(const TfLiteTensor *t)
    {
        std::vector<int32_t> dims;
        for (int32_t i = 0; i < TfLiteTensorNumDims(t); ++i)
            dims.push_back(TfLiteTensorDim(t, i));
        return dims;
    }
};

TEST_F(CApi, ModelBytesCanBeReleasedAfterCreationAndModelBeforeInterpreter)
{
    auto bytes = std::make_unique<std::vector<uint8_t>>(resizableModel());
    ModelPtr model(TfLiteModelCreate(bytes->data(), bytes->size()));
    ASSERT_TRUE(model);
    // Overwriting the bytes before freeing them makes a model that still points into the caller's
    // buffer give wrong results, where freed memory might happen to keep its old content.
    std::fill(bytes->begin(), bytes->end(), 0xAB);
    bytes.reset();
    InterpreterPtr interpreter(TfLiteInterpreterCreate(model.get(), nullptr));
    // The model goes before allocation and inference, so both have to work from what the
    // interpreter itself keeps alive.
    model.reset();
    ASSERT_TRUE(interpreter);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter.get()), kTfLiteOk);
    // The input [1, 4, 4, 2] holds 32 floats, which are the 128 bytes copied below.
    std::vector<float> x(32, 1.0f);
    ASSERT_EQ(TfLiteTensorCopyFromBuffer(TfLiteInterpreterGetInputTensor(interpreter.get(), 0), x.data(), 128), kTfLiteOk);
    ASSERT_EQ(TfLiteInterpreterInvoke(interpreter.get()), kTfLiteOk);
    const float *y = static_cast<const float *>(TfLiteTensorData(TfLiteInterpreterGetOutputTensor(interpreter.get(), 0)));
    // Centre pixel, output channel 0: all 18 taps of ones times the weights w[0..17].
    float expected = 0;
    // Three full cycles of five weights cancel out, and i = 15, 16, 17 leave -0.2 - 0.1 + 0, so
    // the expected value is about -0.3.
    for (int i = 0; i < 18; ++i)
        expected += 0.1f * static_cast<float>(i % 5) - 0.2f;
    // Row 1, column 1 of a map 4 wide with 3 channels is element 15. Its 3x3 window lies wholly
    // inside the image, so no padding zeros enter the sum.
    EXPECT_NEAR(y[(1 * 4 + 1) * 3 + 0], expected, 1e-5);
}

TEST_F(CApi, BytesThatAreNoModelGiveNull)
{
    // Twelve bytes leave room for a root offset and a file identifier, so the refusal has to come
    // from the content and not just from the length.
    const std::vector<uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(TfLiteModelCreate(junk.data(), junk.size()), nullptr);
    EXPECT_EQ(TfLiteModelCreate(nullptr, 0), nullptr);
    EXPECT_EQ(TfLiteModelCreateFromFile("/nonexistent/model.tflite"), nullptr);
    EXPECT_EQ(TfLiteInterpreterCreate(nullptr, nullptr), nullptr);
}

TEST_F(CApi, ModelFromFile)
{
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's file.
    const auto path = std::filesystem::temp_directory_path() / ("litert_c_api_" + std::to_string(::getpid()) + ".tflite");
    const auto bytes = resizableModel();
    {
        // The inner scope closes the stream, which flushes the last bytes to disk before the
        // library opens the file.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ModelPtr model(TfLiteModelCreateFromFile(path.c_str()));
    // The name is removed before the interpreter exists, so creating it must not open the path
    // again. Doing this ahead of the assertion also leaves no file behind when loading fails.
    std::filesystem::remove(path);
    ASSERT_TRUE(model);
    InterpreterPtr interpreter(TfLiteInterpreterCreate(model.get(), nullptr));
    ASSERT_TRUE(interpreter);
    EXPECT_EQ(TfLiteInterpreterGetInputTensorCount(interpreter.get()), 1);
    EXPECT_EQ(TfLiteInterpreterGetOutputTensorCount(interpreter.get()), 1);
}

TEST_F(CApi, TensorsReportTypeShapeNameAndSize)
{
    auto interpreter = interpreterFor(resizableModel(), nullptr);
    ASSERT_TRUE(interpreter);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter.get()), kTfLiteOk);
    const TfLiteTensor *in = TfLiteInterpreterGetInputTensor(interpreter.get(), 0);
    const TfLiteTensor *out = TfLiteInterpreterGetOutputTensor(interpreter.get(), 0);
    EXPECT_EQ(TfLiteTensorType(in), kTfLiteFloat32);
    EXPECT_STREQ(TfLiteTensorName(in), "input_image");
    EXPECT_STREQ(TfLiteTensorName(out), "features");
    EXPECT_EQ(shapeOf(out), (std::vector<int32_t>{1, 4, 4, 3}));
    // 48 elements of 4 bytes each, 192 bytes in all.
    EXPECT_EQ(TfLiteTensorByteSize(out), 4u * 4 * 3 * 4);
    // The output has four dimensions, so valid indices are 0 to 3. One past the end and a negative
    // index both give -1, which cannot be mistaken for a size.
    EXPECT_EQ(TfLiteTensorDim(out, 4), -1);
    EXPECT_EQ(TfLiteTensorDim(out, -1), -1);
    // The graph has one input and one output, so index 0 is the sole valid one on either side.
    // Other indices give null, and the interpreter stays usable.
    EXPECT_EQ(TfLiteInterpreterGetInputTensor(interpreter.get(), 1), nullptr);
    EXPECT_EQ(TfLiteInterpreterGetInputTensor(interpreter.get(), -1), nullptr);
    EXPECT_EQ(TfLiteInterpreterGetOutputTensor(interpreter.get(), 1), nullptr);
}

TEST_F(CApi, OutputsReadBeforeTheFirstInvokeAreZero)
{
    auto interpreter = interpreterFor(resizableModel(), nullptr);
    ASSERT_TRUE(interpreter);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter.get()), kTfLiteOk);
    const TfLiteTensor *out = TfLiteInterpreterGetOutputTensor(interpreter.get(), 0);
    // The buffer starts at 7, so the zeros checked below must have come from the tensor. Its 48
    // floats match the output [1, 4, 4, 3].
    std::vector<float> y(48, 7.0f);
    ASSERT_EQ(TfLiteTensorCopyToBuffer(out, y.data(), y.size() * 4), kTfLiteOk);
    for (float v : y)
        EXPECT_EQ(v, 0.0f);
}

TEST_F(CApi, CopiesCheckTheByteCount)
{
    auto interpreter = interpreterFor(resizableModel(), nullptr);
    ASSERT_TRUE(interpreter);
    // This handle is taken before allocation and used again after it, so AllocateTensors must give
    // the existing tensor its memory and not replace the tensor object.
    TfLiteTensor *in = TfLiteInterpreterGetInputTensor(interpreter.get(), 0);
    // 64 floats are 256 bytes, more than the largest count tried below, so the oversized case
    // cannot run past the end of this buffer.
    std::vector<float> buffer(64, 1.0f);
    // Not yet allocated: no memory behind the tensor.
    EXPECT_NE(TfLiteTensorCopyFromBuffer(in, buffer.data(), 128), kTfLiteOk);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter.get()), kTfLiteOk);
    // The tensor holds exactly 128 bytes. One float less, one float more and zero bytes are all
    // refused: a copy has to cover the whole tensor, with no partial transfers.
    const struct {
        size_t bytes;
        TfLiteStatus in, out;
    } cases[] = {
        {128, kTfLiteOk, kTfLiteOk}, {124, kTfLiteError, kTfLiteError}, {132, kTfLiteError, kTfLiteError}, {0, kTfLiteError, kTfLiteError}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(TfLiteTensorCopyFromBuffer(in, buffer.data(), c.bytes), c.in);
        EXPECT_EQ(TfLiteTensorCopyToBuffer(in, buffer.data(), c.bytes), c.out);
    }
    EXPECT_NE(TfLiteTensorCopyFromBuffer(nullptr, buffer.data(), 128), kTfLiteOk);
    EXPECT_NE(TfLiteTensorCopyToBuffer(nullptr, buffer.data(), 128), kTfLiteOk);
}

TEST_F(CApi, ResizingAnInputReplansShapesAndMemory)
{
    auto interpreter = interpreterFor(resizableModel(), nullptr);
    ASSERT_TRUE(interpreter);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter.get()), kTfLiteOk);
    // The batch grows from 1 to 2 and height and width become unequal, so a mix-up of the axes
    // would show in the shapes. The channel count must stay 2 to fit the filter.
    const int32_t dims[] = {2, 9, 7, 2};
    ASSERT_EQ(TfLiteInterpreterResizeInputTensor(interpreter.get(), 0, dims, 4), kTfLiteOk);
    // Until allocation the old memory is gone for inference.
    EXPECT_NE(TfLiteInterpreterInvoke(interpreter.get()), kTfLiteOk);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter.get()), kTfLiteOk);
    TfLiteTensor *in = TfLiteInterpreterGetInputTensor(interpreter.get(), 0);
    const TfLiteTensor *out = TfLiteInterpreterGetOutputTensor(interpreter.get(), 0);
    EXPECT_EQ(shapeOf(in), (std::vector<int32_t>{2, 9, 7, 2}));
    EXPECT_EQ(shapeOf(out), (std::vector<int32_t>{2, 9, 7, 3}));
    EXPECT_EQ(TfLiteTensorByteSize(out), 2u * 9 * 7 * 3 * 4);
    std::vector<float> x(2 * 9 * 7 * 2, 0.5f);
    ASSERT_EQ(TfLiteTensorCopyFromBuffer(in, x.data(), x.size() * 4), kTfLiteOk);
    ASSERT_EQ(TfLiteInterpreterInvoke(interpreter.get()), kTfLiteOk);
    // Both batch entries got the same input, so they give the same output.
    const float *y = static_cast<const float *>(TfLiteTensorData(out));
    // One batch entry is 9 * 7 * 3 = 189 floats, so the second starts at y + 189 and 756 bytes are
    // compared bit for bit.
    EXPECT_EQ(std::memcmp(y, y + 9 * 7 * 3, 9 * 7 * 3 * 4), 0);

    // Three refusals by the resize call itself: a negative dimension, an input index that does not
    // exist, and too many dimensions.
    const int32_t bad[] = {1, -2, 3, 2};
    EXPECT_NE(TfLiteInterpreterResizeInputTensor(interpreter.get(), 0, bad, 4), kTfLiteOk);
    EXPECT_NE(TfLiteInterpreterResizeInputTensor(interpreter.get(), 1, dims, 4), kTfLiteOk);
    // The call claims nine dimensions while dims holds four, so the count has to be refused before
    // the entries are read.
    EXPECT_NE(TfLiteInterpreterResizeInputTensor(interpreter.get(), 0, dims, 9), kTfLiteOk);
    // A shape the operator cannot take (three channels against a two-channel filter).
    const int32_t wrong[] = {1, 4, 4, 3};
    // Resizing accepts this shape because it is well formed by itself. The clash with the filter
    // shows when allocation works out the operator's shapes, and after that failure the
    // interpreter must refuse to invoke.
    ASSERT_EQ(TfLiteInterpreterResizeInputTensor(interpreter.get(), 0, wrong, 4), kTfLiteOk);
    EXPECT_NE(TfLiteInterpreterAllocateTensors(interpreter.get()), kTfLiteOk);
    EXPECT_NE(TfLiteInterpreterInvoke(interpreter.get()), kTfLiteOk);
}

TEST_F(CApi, StringTensorsAreResizedByRealloc)
{
    ModelBuilder b;
    // No operator reads the text input. It is there to be resized and copied, while the RELU gives
    // the graph something to compute.
    const int text = b.tensor({1}, fb::TensorType_STRING, "text");
    const int x = b.tensor({2});
    const int y = b.tensor({2});
    b.op(fb::BuiltinOperator_RELU, {x}, {y});
    b.inputs({text, x});
    b.outputs({y});
    auto interpreter = interpreterFor(b.finish(), nullptr);
    ASSERT_TRUE(interpreter);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter.get()), kTfLiteOk);
    TfLiteTensor *s = TfLiteInterpreterGetInputTensor(interpreter.get(), 0);
    EXPECT_EQ(TfLiteTensorType(s), kTfLiteString);
    // The string block of ["a", "bc"]: count, three offsets, then the bytes.
    const uint8_t block[19] = {2, 0, 0, 0, 16, 0, 0, 0, 17, 0, 0, 0, 19, 0, 0, 0, 'a', 'b', 'c'};
    // A string's size depends on its content and not on the shape, so the tensor must get its new
    // byte size first. The copy after it has to match that size exactly.
    ASSERT_EQ(TfLiteTensorRealloc(sizeof block, s), kTfLiteOk);
    EXPECT_EQ(TfLiteTensorByteSize(s), sizeof block);
    ASSERT_EQ(TfLiteTensorCopyFromBuffer(s, block, sizeof block), kTfLiteOk);
    uint8_t back[19] = {};
    ASSERT_EQ(TfLiteTensorCopyToBuffer(s, back, sizeof back), kTfLiteOk);
    EXPECT_EQ(std::memcmp(back, block, sizeof block), 0);
    // Only string tensors are resized this way.
    EXPECT_NE(TfLiteTensorRealloc(8, TfLiteInterpreterGetInputTensor(interpreter.get(), 1)), kTfLiteOk);
    EXPECT_NE(TfLiteTensorRealloc(8, nullptr), kTfLiteOk);
}

TEST_F(CApi, DelegateOptionsRecordAndDelegatedRunsMatch)
{
    const TfLiteXNNPackDelegateOptions defaults = TfLiteXNNPackDelegateOptionsDefault();
    // The record is returned by value and passed by pointer across the C interface, so its size is
    // part of the binary contract with callers that are already built.
    static_assert(sizeof defaults == 56);
    // The thread count is the first four bytes of the record. memcpy reads it here, and writes it
    // in runWith, without naming a field.
    int32_t threads;
    std::memcpy(&threads, &defaults, sizeof threads);
    EXPECT_EQ(threads, 0);

    const auto bytes = smallModel();
    std::vector<float> x(8 * 8 * 3);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(static_cast<float>(i));
    // Runs the same model and input under one thread and delegate setting and returns the flat
    // output. It uses EXPECT throughout because gtest's ASSERT macros return without a value,
    // which a lambda returning a vector does not allow.
    auto runWith = [&](int optionThreads, int delegateThreads, bool delegate) {
        OptionsPtr options(TfLiteInterpreterOptionsCreate());
        TfLiteInterpreterOptionsSetNumThreads(options.get(), optionThreads);
        // Declared outside the if block so that the delegate lives until the lambda ends and
        // outlasts the interpreter built with it.
        DelegatePtr d;
        if (delegate) {
            TfLiteXNNPackDelegateOptions record = TfLiteXNNPackDelegateOptionsDefault();
            std::memcpy(&record, &delegateThreads, sizeof delegateThreads);
            d.reset(TfLiteXNNPackDelegateCreate(&record));
            EXPECT_TRUE(d);
            TfLiteInterpreterOptionsAddDelegate(options.get(), d.get());
        }
        auto interpreter = interpreterFor(bytes, options.get());
        // The options are freed right after creation, so the interpreter must already have taken
        // over the thread count and the delegate pointer.
        options.reset();
        EXPECT_TRUE(interpreter);
        // A positive delegate thread count wins, otherwise the options' count holds, with a
        // minimum of 1. The pairs below give {1, 4} -> 4, {4, 2} -> 2 and {2, 0} -> 2.
        EXPECT_EQ(interpreter->impl->threads(), delegate && delegateThreads > 0 ? delegateThreads : std::max(optionThreads, 1));
        EXPECT_EQ(TfLiteInterpreterAllocateTensors(interpreter.get()), kTfLiteOk);
        EXPECT_EQ(TfLiteTensorCopyFromBuffer(TfLiteInterpreterGetInputTensor(interpreter.get(), 0), x.data(), x.size() * 4), kTfLiteOk);
        EXPECT_EQ(TfLiteInterpreterInvoke(interpreter.get()), kTfLiteOk);
        // Output 1 of the small model is the flat [1, 64] copy, so 64 floats or 256 bytes.
        std::vector<float> y(64);
        EXPECT_EQ(TfLiteTensorCopyToBuffer(TfLiteInterpreterGetOutputTensor(interpreter.get(), 1), y.data(), 256), kTfLiteOk);
        interpreter.reset(); // before the delegate it was built with
        return y;
    };
    const auto plain = runWith(1, 0, false);
    for (auto [optionThreads, delegateThreads] : {std::pair{1, 4}, std::pair{4, 2}, std::pair{2, 0}}) {
        const auto delegated = runWith(optionThreads, delegateThreads, true);
        // The tolerance grows with the value: 1e-5 around zero, about 1e-3 at 100. Thread count
        // and delegate may change rounding but not the result beyond that.
        for (size_t i = 0; i < plain.size(); ++i)
            EXPECT_NEAR(delegated[i], plain[i], 1e-5 * (1 + std::fabs(plain[i])));
    }
}

TEST_F(CApi, CustomOperatorRunsThroughItsRegistration)
{
    ModelBuilder b;
    const int x = b.tensor({1, 2, 2, 1});
    const int w = b.floats({1, 2, 2, 1}, {1, 2, 3, 4});
    const int bias = b.floats({1}, {0.5f});
    const int y = b.tensor({1, 4, 4, 1});
    // The reference stays good while the custom options are filled in, because the builder holds
    // its operators by pointer.
    auto &op = b.op(fb::BuiltinOperator_CUSTOM, {x, w, bias}, {y}, {}, "Convolution2DTransposeBias");
    const int32_t params[3] = {1, 2, 2};
    // Custom options are plain bytes that the operator interprets itself, here three 32-bit
    // integers, 12 bytes.
    op.custom_options.assign(reinterpret_cast<const uint8_t *>(params), reinterpret_cast<const uint8_t *>(params) + 12);
    b.inputs({x});
    b.outputs({y});
    const auto bytes = b.finish();

    // Without the registration the interpreter cannot be built.
    EXPECT_EQ(interpreterFor(bytes, nullptr), nullptr);

    OptionsPtr options(TfLiteInterpreterOptionsCreate());
    // The last two arguments are the lowest and highest version served. The builder leaves the
    // operator code at the schema's default version 1, which lies in 1..1 but not in the 2..3 used
    // at the end of this test.
    TfLiteInterpreterOptionsAddCustomOp(options.get(), "Convolution2DTransposeBias", TfLiteExt_RegisterConvolution2DTransposeBias(), 1, 1);
    auto interpreter = interpreterFor(bytes, options.get());
    ASSERT_TRUE(interpreter);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter.get()), kTfLiteOk);
    // Powers of ten show in each output which input pixel it came from. For example out[6], row 1
    // and column 2, is pixel 10 times kernel value 3 plus 0.5, so 30.5.
    const float in[4] = {1, 10, 100, 1000};
    ASSERT_EQ(TfLiteTensorCopyFromBuffer(TfLiteInterpreterGetInputTensor(interpreter.get(), 0), in, 16), kTfLiteOk);
    ASSERT_EQ(TfLiteInterpreterInvoke(interpreter.get()), kTfLiteOk);
    float out[16];
    ASSERT_EQ(TfLiteTensorCopyToBuffer(TfLiteInterpreterGetOutputTensor(interpreter.get(), 0), out, sizeof out), kTfLiteOk);
    // Each input pixel spreads over its own 2x2 block: value * kernel + bias.
    const float expected[16] = {1.5f,   2.5f,   10.5f,   20.5f,   3.5f,   4.5f,   30.5f,   40.5f,
                                100.5f, 200.5f, 1000.5f, 2000.5f, 300.5f, 400.5f, 3000.5f, 4000.5f};
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(out[i], expected[i]) << i;

    // A version outside the registered range does not match.
    OptionsPtr later(TfLiteInterpreterOptionsCreate());
    TfLiteInterpreterOptionsAddCustomOp(later.get(), "Convolution2DTransposeBias", TfLiteExt_RegisterConvolution2DTransposeBias(), 2, 3);
    EXPECT_EQ(interpreterFor(bytes, later.get()), nullptr);
}

TEST_F(CApi, AnInterpreterRunsOnAnotherThreadOneCallAtATime)
{
    // The worker-thread runner: the owner writes the input, another thread invokes, the owner
    // reads the output; then the owner invokes itself. Both give the same result.
    OptionsPtr options(TfLiteInterpreterOptionsCreate());
    TfLiteInterpreterOptionsSetNumThreads(options.get(), 4);
    auto interpreter = interpreterFor(smallModel(), options.get());
    ASSERT_TRUE(interpreter);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter.get()), kTfLiteOk);
    std::vector<float> x(8 * 8 * 3);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = std::cos(0.1f * static_cast<float>(i));
    // The input is written once and serves all 40 invokes below, so inference must not reuse the
    // input's memory for intermediate results.
    ASSERT_EQ(TfLiteTensorCopyFromBuffer(TfLiteInterpreterGetInputTensor(interpreter.get(), 0), x.data(), x.size() * 4), kTfLiteOk);
    std::vector<float> fromWorker(64), fromOwner(64);
    for (int round = 0; round < 20; ++round) {
        // Starting from an error means the check passes only if the worker really stored a
        // success.
        TfLiteStatus status = kTfLiteError;
        std::thread worker([&] { status = TfLiteInterpreterInvoke(interpreter.get()); });
        // The join orders the worker's writes to the status and the output before the owner's
        // reads, so no lock is needed. Without it two calls could also overlap on one interpreter.
        worker.join();
        ASSERT_EQ(status, kTfLiteOk);
        const TfLiteTensor *out = TfLiteInterpreterGetOutputTensor(interpreter.get(), 1);
        ASSERT_EQ(TfLiteTensorCopyToBuffer(out, fromWorker.data(), 256), kTfLiteOk);
        ASSERT_EQ(TfLiteInterpreterInvoke(interpreter.get()), kTfLiteOk);
        ASSERT_EQ(TfLiteTensorCopyToBuffer(out, fromOwner.data(), 256), kTfLiteOk);
        // The comparison is exact: the same interpreter with the same input and thread count has
        // to give identical bits from either thread.
        EXPECT_EQ(fromWorker, fromOwner);
    }
}

TEST_F(CApi, SharedLibrariesExportTheCInterfaceOnly)
{
    // RTLD_NOW resolves undefined functions at load, so a missing dependency fails here and not at
    // a later call. RTLD_LOCAL keeps the library's symbols from serving lookups elsewhere in the
    // test program.
    void *lib = dlopen(LITERT_RUNTIME_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char *names[] = {"TfLiteModelCreate",
                           "TfLiteModelCreateFromFile",
                           "TfLiteModelDelete",
                           "TfLiteInterpreterOptionsCreate",
                           "TfLiteInterpreterOptionsSetNumThreads",
                           "TfLiteInterpreterOptionsAddDelegate",
                           "TfLiteInterpreterOptionsAddCustomOp",
                           "TfLiteInterpreterCreate",
                           "TfLiteInterpreterDelete",
                           "TfLiteInterpreterGetInputTensorCount",
                           "TfLiteInterpreterGetInputTensor",
                           "TfLiteInterpreterResizeInputTensor",
                           "TfLiteInterpreterAllocateTensors",
                           "TfLiteInterpreterInvoke",
                           "TfLiteInterpreterGetOutputTensorCount",
                           "TfLiteInterpreterGetOutputTensor",
                           "TfLiteTensorType",
                           "TfLiteTensorNumDims",
                           "TfLiteTensorDim",
                           "TfLiteTensorByteSize",
                           "TfLiteTensorData",
                           "TfLiteTensorName",
                           "TfLiteTensorCopyFromBuffer",
                           "TfLiteTensorCopyToBuffer",
                           "TfLiteTensorRealloc",
                           "TfLiteXNNPackDelegateOptionsDefault",
                           "TfLiteXNNPackDelegateCreate",
                           "TfLiteXNNPackDelegateDelete"};
    static_assert(std::size(names) == 28);
    for (const char *name : names)
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // An internal C++ function, looked up by its mangled name, must stay hidden. The lookup also
    // gives null when the name no longer fits the function, so this string has to follow a change
    // of its signature.
    EXPECT_EQ(dlsym(lib, "_ZN6tolvic6litert12reportErrorERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"), nullptr);

    // The loaded library works on its own: a model through its functions.
    using Create = TfLiteModel *(*)(const void *, size_t);
    using Delete = void (*)(TfLiteModel *);
    const auto bytes = smallModel();
    // Both functions come from the opened library, so the model is created and freed by the same
    // copy of the runtime and not by one linked into the test.
    auto create = reinterpret_cast<Create>(dlsym(lib, "TfLiteModelCreate"));
    auto destroy = reinterpret_cast<Delete>(dlsym(lib, "TfLiteModelDelete"));
    TfLiteModel *model = create(bytes.data(), bytes.size());
    EXPECT_NE(model, nullptr);
    destroy(model);
    dlclose(lib);

    void *ops = dlopen(LITERT_CUSTOM_OPS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(ops, nullptr) << dlerror();
    using Register = const TfLiteRegistration *(*)();
    auto reg = reinterpret_cast<Register>(dlsym(ops, "TfLiteExt_RegisterConvolution2DTransposeBias"));
    ASSERT_NE(reg, nullptr);
    // The registration is owned by the library and must not be touched after dlclose, so its
    // fields are checked before that.
    const TfLiteRegistration *r = reg();
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->prepare, nullptr);
    EXPECT_NE(r->invoke, nullptr);
    dlclose(ops);
}

} // namespace
