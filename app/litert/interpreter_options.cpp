#include "litert/interpreter_options.h"

#include "litert/delegate.h"
#include "litert/tensorflow_lite_bindings.h"
#include "litert/transpose_conv_bias_op.h"

namespace tolvic {

InterpreterOptions::InterpreterOptions()
    : m_handle(tfliteBinding().TfLiteInterpreterOptionsCreate())
{
}

void InterpreterOptions::setThreads(int threads)
{
    tfliteBinding().TfLiteInterpreterOptionsSetNumThreads(m_handle, threads);
}

void InterpreterOptions::addDelegate(const Delegate &delegate)
{
    tfliteBinding().TfLiteInterpreterOptionsAddDelegate(m_handle, delegate.handle());
}

void InterpreterOptions::addMediaPipeCustomOps()
{
    TransposeConvBiasOp::registerWithOptions(m_handle);
}

} // namespace tolvic
