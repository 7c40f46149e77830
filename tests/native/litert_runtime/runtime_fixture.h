/*
 * Feeds the same model bytes and float inputs to the runtime and to the reference walk, then
 * compares the outputs. expectMatchesReference loads the model once, computes the reference once,
 * and repeats runRuntime for each entry of allModes(). Every runtime pass builds a new
 * interpreter, so no tensor state carries over between modes. Helpers that return values report
 * problems as non-fatal failures, and their callers must check the result before using it.
 */
#pragma once

#include "interpreter.h"
#include "model_builder.h"
#include "reference_ops.h"
#include "tflite_custom_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace tolvic::litert::test {

// One way to run a model: thread count, kernel set, and whether the delegate's graph is used.
struct RunMode {
    int threads;
    const CpuKernels *cpu;
    bool delegated;

    // Used as the trace label, so a failure names the thread count, kernel set and graph in use.
    std::string text() const
    {
        return std::to_string(threads) + " thread(s), " + cpu->name + (delegated ? " kernels, delegated" : " kernels");
    }
};

// Every kernel set the processor runs, on 1 and 4 threads, and the delegated graph.
inline const std::vector<RunMode> &allModes()
{
    // Built on the first call and then shared, so the returned reference stays valid for the rest
    // of the run.
    static const std::vector<RunMode> modes = [] {
        std::vector<RunMode> m;
        for (const CpuKernels *cpu : supportedCpuKernels()) {
            m.push_back({1, cpu, false});
            m.push_back({4, cpu, false});
        }
        m.push_back({3, &bestCpuKernels(), true});
        return m;
    }();
    return modes;
}

inline RunMode plainMode(int threads = 1)
{
    return {threads, &bestCpuKernels(), false};
}

// The generator is seeded explicitly, so a failing case can be repeated with the same seed.
inline std::vector<float> randomValues(size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float &x : v)
        x = dist(rng);
    return v;
}

struct Output {
    std::vector<int32_t> dims;
    std::vector<float> values;
};

// Returns null after recording a failure when the bytes do not load, so callers assert on the
// result before dereferencing it.
inline std::shared_ptr<const ModelData> load(const std::vector<uint8_t> &bytes)
{
    std::string error;
    auto model = loadModel(bytes.data(), bytes.size(), error);
    EXPECT_TRUE(model) << error;
    return model;
}

inline InterpreterConfig configFor(const RunMode &mode)
{
    InterpreterConfig config;
    config.threads = mode.threads;
    config.delegated = mode.delegated;
    config.cpu = mode.cpu;
    config.customOps.push_back({"Convolution2DTransposeBias", *TfLiteExt_RegisterConvolution2DTransposeBias(), 1, 1});
    return config;
}

// Runs the model once with the given float inputs; fails the test on any error.
inline std::vector<Output> runRuntime(const std::shared_ptr<const ModelData> &model, const std::vector<std::vector<float>> &inputs,
                                      const RunMode &mode)
{
    std::string error;
    auto interpreter = Interpreter::create(model, configFor(mode), error);
    EXPECT_TRUE(interpreter) << error;
    // gtest's ASSERT macros need a void function, so this returns early by hand; the empty list
    // then fails the output count check in expectMatchesReference.
    if (!interpreter)
        return {};
    // Tensor storage has to exist before the inputs are copied in through f32().
    EXPECT_EQ(interpreter->allocateTensors(), kTfLiteOk);
    for (size_t i = 0; i < inputs.size(); ++i) {
        TfLiteTensor *t = interpreter->inputTensor(static_cast<int>(i));
        EXPECT_EQ(static_cast<size_t>(t->elements()), inputs[i].size());
        std::copy(inputs[i].begin(), inputs[i].end(), t->f32());
    }
    EXPECT_EQ(interpreter->invoke(), kTfLiteOk);
    std::vector<Output> outputs;
    for (int i = 0; i < interpreter->outputCount(); ++i) {
        const TfLiteTensor *t = interpreter->outputTensor(i);
        // Values are copied out because the interpreter, and the tensors it holds, go away when
        // this function returns.
        outputs.push_back({t->dims, std::vector<float>(t->f32(), t->f32() + t->elements())});
    }
    return outputs;
}

inline std::vector<reference::Tensor> runReference(const ModelData &model, const std::vector<std::vector<float>> &inputs)
{
    std::vector<reference::Tensor> in;
    for (size_t i = 0; i < inputs.size(); ++i) {
        reference::Tensor t;
        // Input vectors are flat, so the shape comes from the model; each vector must hold exactly
        // that many elements.
        t.dims = model.tensors[static_cast<size_t>(model.inputs[i])].shape;
        t.v.assign(inputs[i].begin(), inputs[i].end());
        in.push_back(std::move(t));
    }
    auto all = reference::run(model, in);
    std::vector<reference::Tensor> out;
    for (int index : model.outputs)
        out.push_back(all.at(index));
    return out;
}

// Largest difference between the runtime and the reference, relative to the reference's range.
inline double relativeError(const Output &got, const reference::Tensor &want)
{
    // The small floor keeps the division defined when the reference is all zeros. With a largest
    // reference value of 4 and a largest difference of 0.0002, the result is 5e-5.
    double range = 1e-6, diff = 0;
    for (size_t i = 0; i < want.v.size(); ++i) {
        range = std::max(range, std::fabs(want.v[i]));
        diff = std::max(diff, std::fabs(double(got.values[i]) - want.v[i]));
    }
    return diff / range;
}

// Checks every run mode against the reference: same shapes, values within `tolerance` of the
// reference's range.
inline void expectMatchesReference(const std::vector<uint8_t> &bytes, const std::vector<std::vector<float>> &inputs,
                                   double tolerance = 2e-5)
{
    auto model = load(bytes);
    ASSERT_TRUE(model);
    const auto want = runReference(*model, inputs);
    for (const RunMode &mode : allModes()) {
        SCOPED_TRACE(mode.text());
        const auto got = runRuntime(model, inputs, mode);
        // These assertions are fatal because the code after them indexes want[i] and got.values by
        // the other side's length.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].dims, want[i].dims) << "output " << i;
            ASSERT_EQ(got[i].values.size(), want[i].v.size());
            EXPECT_LE(relativeError(got[i], want[i]), tolerance) << "output " << i;
        }
    }
}

} // namespace tolvic::litert::test
