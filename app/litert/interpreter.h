#pragma once

#include "litert/model.h"
#include "litert/tensor.h"
#include "litert/tensor_value.h"
#include "litert/tflite_c_types.h"

#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <vector>

namespace tolvic {

class InterpreterOptions;

// Owner of a native interpreter: created from model bytes or a model file with a set of options,
// its inputs sized and its tensors allocated, run, and closed exactly once. The interpreter keeps
// the model's native bytes until it is closed. Options and delegates are not owned.
//
// An interpreter made by fromBuffer or fromFile that is destroyed without close() closes itself; a
// wrapper made by fromAddress never does (only the owner of the native interpreter closes it).
class Interpreter {
public:
    static std::unique_ptr<Interpreter> fromBuffer(const QByteArray &bytes, const InterpreterOptions *options = nullptr);
    static std::unique_ptr<Interpreter> fromFile(const QString &path, const InterpreterOptions *options = nullptr);
    // Wraps an existing native interpreter: counted as allocated, holding no model bytes.
    static std::unique_ptr<Interpreter> fromAddress(quintptr address);

    ~Interpreter();
    Interpreter(const Interpreter &) = delete;
    Interpreter &operator=(const Interpreter &) = delete;

    TfLiteInterpreter *handle() const { return m_handle; }
    quintptr address() const { return reinterpret_cast<quintptr>(m_handle); }
    bool isAllocated() const { return m_allocated; }
    bool isDeleted() const { return m_deleted; }

    void allocateTensors();
    void invoke();
    // Drops the cached tensors and counts and marks the interpreter not allocated.
    void resizeInputTensor(int index, const std::vector<int> &shape);

    const std::vector<Tensor> &getInputTensors();
    const std::vector<Tensor> &getOutputTensors();
    Tensor getInputTensor(int index);
    Tensor getOutputTensor(int index);

    // Resizes inputs whose shape differs, allocates when needed, copies every input in and runs.
    void runInference(const std::vector<TensorValue> &inputs);

    // Deletes the native interpreter and frees the model bytes; a second call fails with
    // "Interpreter already deleted.".
    void close();

private:
    Interpreter(TfLiteInterpreter *handle, bool allocated, bool owning);
    static std::unique_ptr<Interpreter> create(Model &model, const InterpreterOptions *options);
    int inputCount();
    int outputCount();

    TfLiteInterpreter *m_handle = nullptr;
    NativeModelBytes m_modelBytes;
    bool m_owning = true;
    bool m_deleted = false;
    bool m_allocated = false;
    std::optional<std::vector<Tensor>> m_inputTensors;
    std::optional<std::vector<Tensor>> m_outputTensors;
    std::optional<int> m_inputCount;
    std::optional<int> m_outputCount;
};

} // namespace tolvic
