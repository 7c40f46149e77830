#include "litert/interpreter_options.h"

#include "litert/delegate.h"
#include "litert/tensorflow_lite_bindings.h"
#include "litert/transpose_conv_bias_op.h"

#include <QMutex>

#include <vector>

namespace tolvic {

namespace {

// The library has no call that frees options: they live as long as the process, and are kept
// reachable here.
void keepForTheProcess(TfLiteInterpreterOptions *handle)
{
    static QMutex mutex;
    static auto *kept = new std::vector<TfLiteInterpreterOptions *>();
    const QMutexLocker lock(&mutex);
    kept->push_back(handle);
}

} // namespace

InterpreterOptions::InterpreterOptions()
    : m_handle(tfliteBinding().TfLiteInterpreterOptionsCreate())
{
    keepForTheProcess(m_handle);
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
