#pragma once

#include <span>
#include <vector>

namespace tolvic {

class Interpreter;

// Float32 views of an interpreter's tensors, one per input and one per output in tensor order,
// over the tensors' memory without a copy. Valid until the tensors are allocated again or the
// interpreter is closed: capture again after a resize and allocation.
class TensorFloat32Views {
public:
    static TensorFloat32Views capture(Interpreter &interpreter);

    const std::vector<std::span<float>> &inputs() const { return m_inputs; }
    const std::vector<std::span<float>> &outputs() const { return m_outputs; }

private:
    std::vector<std::span<float>> m_inputs;
    std::vector<std::span<float>> m_outputs;
};

} // namespace tolvic
