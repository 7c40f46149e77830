#pragma once

#include "litert/interpreter_options.h"
#include "litert/performance_config.h"
#include "litert/xnnpack_delegate.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <utility>

namespace tolvic {

class Delegate;
class Interpreter;
class IsolateInterpreter;

// How every interpreter of the face models is configured: thread count, the accelerated delegate
// and, for the segmentation models, the custom operation.
class InterpreterFactory {
public:
    // The options to build an interpreter with and the delegate they hold, if any; the caller owns
    // the delegate from then on. An absent configuration counts as mode auto with no thread count.
    // A failure to make the delegate is swallowed (no delegate); a missing library or custom-ops
    // library fails.
    static std::pair<InterpreterOptions, std::unique_ptr<XNNPackDelegate>> create(std::optional<PerformanceConfig> config = std::nullopt,
                                                                                  bool addMediaPipeCustomOps = false);

    // The thread count for a requested count: clamped to 0..8; without one, the processor count,
    // at most 4.
    static int threadCount(std::optional<int> numThreads, int processorCount);

    // With a delegate: nothing (a delegate-bound interpreter runs on its owner's thread). Without:
    // a runner for the interpreter on its own worker thread.
    static QCoro::Task<std::unique_ptr<IsolateInterpreter>> createIsolateIfNeeded(Interpreter *interpreter, const Delegate *delegate);
};

} // namespace tolvic
