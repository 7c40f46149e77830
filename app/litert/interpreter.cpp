/*
 * Wraps one native TensorFlow Lite interpreter and tracks whether its tensors are allocated and
 * whether it has been deleted. The factories build a model, create and allocate the interpreter
 * from it, then move the model's bytes into the interpreter. A run sizes the inputs, allocates if
 * a resize made that necessary, copies the values in and invokes. Tensor lists and counts are
 * fetched on first use and cached; a successful resize drops them all, so references to a cached
 * list do not survive it.
 */
#include "litert/interpreter.h"

#include "litert/interpreter_options.h"
#include "litert/litert_errors.h"
#include "litert/shape_helpers.h"
#include "litert/tensorflow_lite_bindings.h"

namespace tolvic {

namespace {

const QString kFailedPrecondition = QStringLiteral("failed precondition");

} // namespace

Interpreter::Interpreter(TfLiteInterpreter *handle, bool allocated, bool owning)
    : m_handle(handle)
    , m_owning(owning)
    , m_allocated(allocated)
{
}

std::unique_ptr<Interpreter> Interpreter::create(Model &model, const InterpreterOptions *options)
{
    TfLiteInterpreter *handle = tfliteBinding().TfLiteInterpreterCreate(model.handle(), options ? options->handle() : nullptr);
    if (handle == nullptr)
        throw TfLiteArgumentError(QStringLiteral("Unable to create interpreter."));
    std::unique_ptr<Interpreter> interpreter(new Interpreter(handle, false, true));
    interpreter->allocateTensors(); // on failure the new interpreter closes itself
    // The bytes change hands only after allocation has succeeded; until then they stay with the
    // model, which the caller deletes on failure too.
    interpreter->m_modelBytes = model.detachBuffer();
    return interpreter;
}

std::unique_ptr<Interpreter> Interpreter::fromBuffer(const QByteArray &bytes, const InterpreterOptions *options)
{
    std::unique_ptr<Model> model = Model::fromBuffer(bytes);
    std::unique_ptr<Interpreter> interpreter;
    try {
        interpreter = create(*model, options);
    } catch (...) {
        // The model is deleted on both paths, here before the error goes on; on success its bytes
        // have already moved to the interpreter.
        model->delete_();
        throw;
    }
    model->delete_();
    return interpreter;
}

std::unique_ptr<Interpreter> Interpreter::fromFile(const QString &path, const InterpreterOptions *options)
{
    std::unique_ptr<Model> model = Model::fromFile(path);
    std::unique_ptr<Interpreter> interpreter;
    try {
        interpreter = create(*model, options);
    } catch (...) {
        model->delete_();
        throw;
    }
    model->delete_();
    return interpreter;
}

std::unique_ptr<Interpreter> Interpreter::fromAddress(quintptr address)
{
    // Passing true for allocated lets invoke() run without a call to allocateTensors(); passing
    // false for owning makes the destructor leave the handle alone.
    return std::unique_ptr<Interpreter>(new Interpreter(reinterpret_cast<TfLiteInterpreter *>(address), true, false));
}

Interpreter::~Interpreter()
{
    if (m_owning && !m_deleted) {
        // An exception leaving a destructor would end the process, so a failing close is dropped
        // here.
        try {
            close();
        } catch (...) {
        }
    }
}

void Interpreter::allocateTensors()
{
    if (tfliteBinding().TfLiteInterpreterAllocateTensors(m_handle) != 0)
        throw TfLiteStateError(kFailedPrecondition);
    m_allocated = true;
}

void Interpreter::invoke()
{
    if (!m_allocated)
        throw TfLiteStateError(QStringLiteral("Interpreter not allocated."));
    if (tfliteBinding().TfLiteInterpreterInvoke(m_handle) != 0)
        throw TfLiteStateError(kFailedPrecondition);
}

void Interpreter::resizeInputTensor(int index, const std::vector<int> &shape)
{
    const std::vector<int32_t> dims(shape.begin(), shape.end());
    const TfLiteStatus status =
        tfliteBinding().TfLiteInterpreterResizeInputTensor(m_handle, index, dims.data(), static_cast<int32_t>(dims.size()));
    if (status != 0)
        throw TfLiteStateError(kFailedPrecondition);
    // Reached only when the resize succeeded; after a refusal the caches and the allocated flag
    // stay as they were. Clearing the flag makes invoke() fail until allocateTensors() has run
    // again.
    m_inputTensors.reset();
    m_outputTensors.reset();
    m_inputCount.reset();
    m_outputCount.reset();
    m_allocated = false;
}

int Interpreter::inputCount()
{
    if (!m_inputCount)
        m_inputCount = tfliteBinding().TfLiteInterpreterGetInputTensorCount(m_handle);
    return *m_inputCount;
}

int Interpreter::outputCount()
{
    if (!m_outputCount)
        m_outputCount = tfliteBinding().TfLiteInterpreterGetOutputTensorCount(m_handle);
    return *m_outputCount;
}

const std::vector<Tensor> &Interpreter::getInputTensors()
{
    if (!m_inputTensors) {
        auto &tflite = tfliteBinding();
        std::vector<Tensor> tensors;
        const int32_t count = tflite.TfLiteInterpreterGetInputTensorCount(m_handle);
        for (int32_t i = 0; i < count; ++i)
            tensors.emplace_back(tflite.TfLiteInterpreterGetInputTensor(m_handle, i));
        m_inputTensors = std::move(tensors);
    }
    return *m_inputTensors;
}

const std::vector<Tensor> &Interpreter::getOutputTensors()
{
    if (!m_outputTensors) {
        auto &tflite = tfliteBinding();
        std::vector<Tensor> tensors;
        const int32_t count = tflite.TfLiteInterpreterGetOutputTensorCount(m_handle);
        // The C API hands out output tensors as const pointers, while Tensor is built from a
        // mutable one, hence the cast.
        for (int32_t i = 0; i < count; ++i)
            tensors.emplace_back(const_cast<TfLiteTensor *>(tflite.TfLiteInterpreterGetOutputTensor(m_handle, i)));
        m_outputTensors = std::move(tensors);
    }
    return *m_outputTensors;
}

Tensor Interpreter::getInputTensor(int index)
{
    // The range check comes first because the cached vector is indexed unchecked; with 2 inputs, 0
    // and 1 pass and 2 fails.
    if (index < 0 || index >= inputCount())
        throw TfLiteArgumentError(QStringLiteral("Invalid input Tensor index: %1").arg(index));
    if (m_inputTensors)
        return (*m_inputTensors)[static_cast<size_t>(index)];
    return Tensor(tfliteBinding().TfLiteInterpreterGetInputTensor(m_handle, index));
}

Tensor Interpreter::getOutputTensor(int index)
{
    if (index < 0 || index >= outputCount())
        throw TfLiteArgumentError(QStringLiteral("Invalid output Tensor index: %1").arg(index));
    if (m_outputTensors)
        return (*m_outputTensors)[static_cast<size_t>(index)];
    return Tensor(const_cast<TfLiteTensor *>(tfliteBinding().TfLiteInterpreterGetOutputTensor(m_handle, index)));
}

void Interpreter::runInference(const std::vector<TensorValue> &inputs)
{
    if (inputs.empty())
        throw TfLiteArgumentError(QStringLiteral("Input error: Inputs should not be null or empty."));
    {
        // This must be a copy: resizeInputTensor() resets the cached vector, so a reference to it
        // would dangle after the first resize in the loop below.
        const std::vector<Tensor> tensors = getInputTensors();
        // Fewer inputs than tensors are accepted, and the remaining tensors are not written; 3
        // inputs for 2 tensors fail with index 2.
        if (inputs.size() > tensors.size())
            throw TfLiteArgumentError(QStringLiteral("Invalid input Tensor index: %1").arg(tensors.size()));
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (auto shape = getInputShapeIfDifferent(inputs[i], tensors[i].shape()))
                resizeInputTensor(static_cast<int>(i), *shape);
        }
    }
    if (!m_allocated)
        allocateTensors();
    // Fetched again because a resize emptied the cache and allocation may have moved the tensors'
    // data.
    const std::vector<Tensor> tensors = getInputTensors();
    for (size_t i = 0; i < inputs.size(); ++i) {
        Tensor tensor = tensors[i];
        tensor.setTo(inputs[i]);
    }
    invoke();
}

void Interpreter::close()
{
    if (m_deleted)
        throw TfLiteStateError(QStringLiteral("Interpreter already deleted."));
    // The native interpreter goes first because it reads the model from m_modelBytes while it
    // exists.
    tfliteBinding().TfLiteInterpreterDelete(m_handle);
    m_modelBytes = NativeModelBytes{};
    m_deleted = true;
}

} // namespace tolvic
