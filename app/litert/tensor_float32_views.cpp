/*
 * Collects float spans that point straight into the memory of an interpreter's input and output
 * tensors.
 */
#include "litert/tensor_float32_views.h"

#include "litert/interpreter.h"

namespace tolvic {

namespace {

std::span<float> floatView(const Tensor &tensor)
{
    const std::span<uint8_t> bytes = tensor.data();
    if (bytes.empty())
        return {};
    // The bytes are reinterpreted, not converted, so the tensor must hold float32 values: 16 bytes
    // give a span of 4 floats.
    return {reinterpret_cast<float *>(bytes.data()), bytes.size() / sizeof(float)};
}

} // namespace

TensorFloat32Views TensorFloat32Views::capture(Interpreter &interpreter)
{
    TensorFloat32Views views;
    const size_t inputs = interpreter.getInputTensors().size();
    for (size_t i = 0; i < inputs; ++i)
        views.m_inputs.push_back(floatView(interpreter.getInputTensor(static_cast<int>(i))));
    const size_t outputs = interpreter.getOutputTensors().size();
    for (size_t i = 0; i < outputs; ++i)
        views.m_outputs.push_back(floatView(interpreter.getOutputTensor(static_cast<int>(i))));
    return views;
}

} // namespace tolvic
