#include "backend/async/detached.h"

#include "backend/logger.h"

namespace tolvic {

namespace {

QCoro::Task<> watch(QCoro::Task<> task, QString what, std::function<void(std::exception_ptr)> onError)
{
    try {
        co_await std::move(task);
    } catch (...) {
        const auto error = std::current_exception();
        logger().e(what, describeException(error));
        if (onError)
            onError(error);
    }
}

} // namespace

void startDetached(QCoro::Task<> task, QString what)
{
    startDetached(std::move(task), std::move(what), {});
}

void startDetached(QCoro::Task<> task, QString what, std::function<void(std::exception_ptr)> onError)
{
    // The watcher keeps running after its Task handle is dropped; QCoro frees it when it finishes.
    auto watcher = watch(std::move(task), std::move(what), std::move(onError));
    Q_UNUSED(watcher);
}

} // namespace tolvic
