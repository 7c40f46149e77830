/*
 * Runs coroutines nobody awaits and logs how they fail, with an ended owner logged at debug level
 * and anything else at error level. Plain tasks are wrapped in watch(); guarded ones get their
 * owner link and handlers from startGuarded() before their first step, and report through their
 * promise.
 */
#include "backend/async/detached.h"

#include "backend/logger.h"

#include <optional>

namespace tolvic {

namespace {

QCoro::Task<> watch(QCoro::Task<> task, QString what, DetachedErrorHandler onError)
{
    try {
        co_await std::move(task);
    } catch (const OwnerGoneException &stopped) {
        logger().d(QStringLiteral("%1 stopped: %2").arg(what, stopped.text()));
    } catch (...) {
        const auto error = std::current_exception();
        logger().e(what, describeException(error));
        if (onError)
            onError(error);
    }
}

} // namespace

OwnerGoneException::OwnerGoneException()
    : TextException(QStringLiteral("its owner is gone"))
{
}

bool isOwnerGone(const std::exception_ptr &error)
{
    // Needs a non-null error, since rethrowing a null exception_ptr is undefined behavior.
    try {
        std::rethrow_exception(error);
    } catch (const OwnerGoneException &) {
        return true;
    } catch (...) {
        return false;
    }
}

void startDetached(QCoro::Task<> task, QString what)
{
    startDetached(std::move(task), std::move(what), {});
}

void startDetached(QCoro::Task<> task, QString what, DetachedErrorHandler onError)
{
    // The watcher keeps running after its Task handle is dropped; QCoro frees it when it finishes.
    auto watcher = watch(std::move(task), std::move(what), std::move(onError));
    Q_UNUSED(watcher); // lint-coroutines: allow (the watcher logs its own failure)
}

void GuardedTask::promise_type::unhandled_exception()
{
    const auto error = std::current_exception();
    try {
        std::rethrow_exception(error);
    } catch (const OwnerGoneException &stopped) {
        logger().d(QStringLiteral("%1 stopped: %2").arg(what, stopped.text()));
        return;
    } catch (...) {
    }
    logger().e(what, describeException(error));
    // The owner is entered again around the handler, so onError runs only while the owner lives
    // and a shared owner stays pinned for the call.
    if (onError && link && link->enter()) {
        onError(error);
        link->leave();
    }
}

namespace detail {

void startGuarded(GuardedStart start)
{
    // A successful enter() also pins a shared owner until the body's first suspension or its end.
    if (!start.link->enter()) {
        logger().d(QStringLiteral("%1 not started: its owner is gone").arg(start.what));
        if (start.onFinished)
            start.onFinished();
        return;
    }
    std::optional<GuardedTask> task;
    try {
        task.emplace(start.make());
    } catch (...) {
        logger().e(start.what, describeException(std::current_exception()));
        start.link->leave();
        if (start.onFinished)
            start.onFinished();
        return;
    }
    // From here the coroutine owns itself: it frees its frame when the body ends.
    const auto handle = std::exchange(task->m_handle, nullptr);
    // The body is still parked at its initial suspend, so the fields are in place before its first
    // co_await reads link; onFinished fires when the promise is destroyed.
    auto &promise = handle.promise();
    promise.link = std::move(start.link);
    promise.keepAlive = std::move(start.keepAlive);
    promise.what = std::move(start.what);
    promise.onError = std::move(start.onError);
    promise.onFinished = std::move(start.onFinished);
    // The body may finish inside this call and free its frame, so neither handle nor promise may
    // be used afterwards.
    handle.resume();
}

} // namespace detail

} // namespace tolvic
