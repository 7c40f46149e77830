#pragma once

#include "litert/tflite_c_types.h"

namespace tolvic {

class Delegate;

// A native interpreter options handle. Nothing deletes it: every interpreter is built with its own
// options, which stay allocated after the interpreter exists.
class InterpreterOptions {
public:
    InterpreterOptions();

    TfLiteInterpreterOptions *handle() const { return m_handle; }

    void setThreads(int threads);
    void addDelegate(const Delegate &delegate);
    // Registers the custom operation "Convolution2DTransposeBias" (the segmentation models need it).
    void addMediaPipeCustomOps();

private:
    TfLiteInterpreterOptions *m_handle;
};

} // namespace tolvic
