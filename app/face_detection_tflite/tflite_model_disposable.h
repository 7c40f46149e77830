#pragma once

#include "litert/performance_config.h"

#include <QByteArray>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tolvic {
class Interpreter;
class InterpreterOptions;
class XNNPackDelegate;
} // namespace tolvic

namespace tolvic::face_detection_tflite {

// Makes an interpreter with the given options (from model bytes or a model file).
using InterpreterLoader = std::function<std::unique_ptr<Interpreter>(const InterpreterOptions &options)>;

// What loading a model gives: its interpreter with input 0 sized [1, height, width, 3] and
// allocated, the input size, and the delegate the interpreter uses (if any).
struct LoadedInterpreter {
    std::unique_ptr<Interpreter> interpreter;
    int width = 0;
    int height = 0;
    std::unique_ptr<XNNPackDelegate> delegate;

    LoadedInterpreter();
    LoadedInterpreter(LoadedInterpreter &&) noexcept;
    LoadedInterpreter &operator=(LoadedInterpreter &&) noexcept;
    ~LoadedInterpreter();
};

// The common base of the face models: the interpreter, its delegate and the disposed flag. Every
// model runs directly on the thread that owns it (the face worker thread); one run at a time.
class TfliteModelDisposable {
public:
    virtual ~TfliteModelDisposable();
    TfliteModelDisposable(const TfliteModelDisposable &) = delete;
    TfliteModelDisposable &operator=(const TfliteModelDisposable &) = delete;

    bool isDisposed() const { return m_disposed; }
    // Closes the interpreter, then deletes the delegate; a second call does nothing.
    void dispose();

    int inputWidth() const { return m_inputWidth; }
    int inputHeight() const { return m_inputHeight; }
    Interpreter &interpreter() const { return *m_interpreter; }
    bool hasDelegate() const { return m_delegate != nullptr; }

protected:
    explicit TfliteModelDisposable(LoadedInterpreter loaded);

    // Options and delegate by the configuration, the interpreter from the loader, input 0 resized
    // to [1, height, width, 3] and the tensors allocated.
    static LoadedInterpreter loadModelInterpreter(const InterpreterLoader &loader, std::optional<PerformanceConfig> config);

    std::unique_ptr<Interpreter> m_interpreter;
    std::unique_ptr<XNNPackDelegate> m_delegate;
    int m_inputWidth = 0;
    int m_inputHeight = 0;
    bool m_disposed = false;
};

// A loader over model bytes (the bytes are copied into the interpreter's own memory).
InterpreterLoader bufferLoader(QByteArray bytes);

// The shape of every output, by index, up to the first index the interpreter rejects.
std::map<int, std::vector<int>> collectOutputTensorInfo(Interpreter &interpreter);

} // namespace tolvic::face_detection_tflite
