/*
 * Builds interpreter options from a performance configuration and decides whether an interpreter
 * gets a worker thread. The options receive a thread count in every mode; an XNNPack delegate with
 * the same count is added only for xnnpack and auto_. The delegate returned by create() is what
 * createIsolateIfNeeded() is meant to be given: having one means no worker.
 */
#include "litert/interpreter_factory.h"

#include "litert/interpreter.h"
#include "litert/isolate_interpreter.h"
#include "litert/xnnpack_delegate_options.h"

#include <QThread>

#include <algorithm>

namespace tolvic {

int InterpreterFactory::threadCount(std::optional<int> numThreads, int processorCount)
{
    // A request of 12 becomes 8 and -1 becomes 0; without a request, 16 processors give 4 and 2
    // give 2.
    if (numThreads)
        return std::clamp(*numThreads, 0, 8);
    return std::min(processorCount, 4);
}

std::pair<InterpreterOptions, std::unique_ptr<XNNPackDelegate>> InterpreterFactory::create(std::optional<PerformanceConfig> config,
                                                                                           bool addMediaPipeCustomOps)
{
    InterpreterOptions options;
    // This stands outside the try block below, so a failure to register the custom operation
    // reaches the caller instead of being swallowed.
    if (addMediaPipeCustomOps)
        options.addMediaPipeCustomOps();
    const PerformanceConfig effective = config.value_or(PerformanceConfig{});
    const int threads = threadCount(effective.numThreads, QThread::idealThreadCount());
    options.setThreads(threads);

    switch (effective.mode) {
    case PerformanceMode::disabled:
    case PerformanceMode::gpu:
    case PerformanceMode::coreml:
        return {options, nullptr};
    case PerformanceMode::xnnpack:
    case PerformanceMode::auto_:
        break;
    }

    try {
        XNNPackDelegateOptions delegateOptions(threads);
        auto delegate = std::make_unique<XNNPackDelegate>(delegateOptions);
        delegateOptions.delete_(); // the library copied them
        if (delegate->handle() == nullptr)
            return {options, nullptr}; // no delegate was made
        // The options take only the raw handle, so the delegate travels back with them and must
        // outlive an interpreter built from them.
        options.addDelegate(*delegate);
        return {options, std::move(delegate)};
    } catch (const std::exception &) {
        // A library without the delegate: the interpreter runs on its own CPU kernels.
        return {options, nullptr};
    }
}

QCoro::Task<std::unique_ptr<IsolateInterpreter>> InterpreterFactory::createIsolateIfNeeded(Interpreter *interpreter,
                                                                                           const Delegate *delegate)
{
    if (delegate != nullptr)
        co_return std::unique_ptr<IsolateInterpreter>();
    const quintptr address = interpreter->address();
    std::unique_ptr<IsolateInterpreter> runner = co_await IsolateInterpreter::create(address);
    co_return runner;
}

} // namespace tolvic
