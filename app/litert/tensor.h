#pragma once

#include "litert/tensor_type.h"
#include "litert/tensor_value.h"
#include "litert/tflite_c_types.h"

#include <QString>

#include <cstdint>
#include <span>
#include <vector>

namespace tolvic {

// A tensor of an interpreter: the native handle only. Every property is read from the library at
// each access; a Tensor is valid while its interpreter is open.
class Tensor {
public:
    explicit Tensor(TfLiteTensor *tensor)
        : m_tensor(tensor)
    {
    }

    TfLiteTensor *handle() const { return m_tensor; }

    TensorType type() const;
    QString name() const;
    std::vector<int> shape() const;
    // The tensor's memory without a copy; valid until the tensors are allocated again or the
    // interpreter is closed.
    std::span<uint8_t> data() const;
    size_t numBytes() const;

    // Converts the value to bytes for the tensor's type and copies them in.
    void setTo(const TensorValue &value);
    // Copies the tensor's bytes out. A byte list or byte buffer destination receives the bytes; a
    // list destination receives the nested list of the tensor's shape (the shapes must be equal).
    // Answers what was read: the bytes, or the nested list.
    TensorValue copyTo(TensorValue &destination) const;

    // "Tensor{_tensor: <handle>, name: <name>, type: <type>, shape: <shape>, data: <bytes>}"
    QString toString() const;

private:
    TfLiteTensor *m_tensor;
};

} // namespace tolvic
