/*
 * Owns an interpreter together with the delegate it may depend on, and closes the interpreter
 * before the delegate goes. LoadedInterpreter holds the pair while a model is being loaded, so an
 * exception midway still releases both; TfliteModelDisposable then takes them over and releases
 * them through dispose().
 */
#include "face_detection_tflite/tflite_model_disposable.h"

#include "litert/interpreter.h"
#include "litert/interpreter_factory.h"
#include "litert/litert_errors.h"
#include "litert/xnnpack_delegate.h"

namespace tolvic::face_detection_tflite {

// Defined here because the header only forward-declares the interpreter and delegate, and
// unique_ptr needs the complete types to destroy them.
LoadedInterpreter::LoadedInterpreter() = default;
LoadedInterpreter::LoadedInterpreter(LoadedInterpreter &&) noexcept = default;
LoadedInterpreter &LoadedInterpreter::operator=(LoadedInterpreter &&) noexcept = default;
LoadedInterpreter::~LoadedInterpreter()
{
    // An interpreter that never became a model's: close it before its delegate goes.
    if (interpreter && !interpreter->isDeleted())
        interpreter->close();
}

// Moving empties the pointers in the argument, so its destructor finds no interpreter to close.
TfliteModelDisposable::TfliteModelDisposable(LoadedInterpreter loaded)
    : m_interpreter(std::move(loaded.interpreter))
    , m_delegate(std::move(loaded.delegate))
    , m_inputWidth(loaded.width)
    , m_inputHeight(loaded.height)
{
}

TfliteModelDisposable::~TfliteModelDisposable()
{
    try {
        dispose();
    } catch (...) {
        // Destruction must not throw; dispose() already marked the model disposed.
    }
}

void TfliteModelDisposable::dispose()
{
    if (m_disposed)
        return;
    // Set before closing, so that if close() throws, the destructor does not try again.
    m_disposed = true;
    if (m_interpreter && !m_interpreter->isDeleted())
        m_interpreter->close();
    if (m_delegate) {
        // Moved to a local first, so hasDelegate() is false even if delete_() throws.
        std::unique_ptr<XNNPackDelegate> delegate = std::move(m_delegate);
        delegate->delete_();
    }
}

LoadedInterpreter TfliteModelDisposable::loadModelInterpreter(const InterpreterLoader &loader, std::optional<PerformanceConfig> config)
{
    auto [options, delegate] = InterpreterFactory::create(config);
    LoadedInterpreter loaded;
    loaded.delegate = std::move(delegate);
    loaded.interpreter = loader(options);
    const std::vector<int> shape = loaded.interpreter->getInputTensor(0).shape();
    // Guards the reads of shape[1] and shape[2] as height and width.
    if (shape.size() != 4)
        throw TfLiteArgumentError(QStringLiteral("Expected a 4-dimensional input"));
    loaded.height = shape[1];
    loaded.width = shape[2];
    loaded.interpreter->resizeInputTensor(0, {1, loaded.height, loaded.width, 3});
    loaded.interpreter->allocateTensors();
    return loaded;
}

InterpreterLoader bufferLoader(QByteArray bytes)
{
    return [bytes](const InterpreterOptions &options) { return Interpreter::fromBuffer(bytes, &options); };
}

std::map<int, std::vector<int>> collectOutputTensorInfo(Interpreter &interpreter)
{
    std::map<int, std::vector<int>> shapes;
    for (int index = 0;; ++index) {
        try {
            // The right side is evaluated first, so a rejected index leaves no empty entry in the
            // map.
            shapes[index] = interpreter.getOutputTensor(index).shape();
        } catch (const TfLiteArgumentError &) {
            break;
        }
    }
    return shapes;
}

} // namespace tolvic::face_detection_tflite
