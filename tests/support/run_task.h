#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>

namespace tolvic::test {

// Runs the event loop until `done` holds or `timeoutMs` passes; answers whether it held. The
// default budget is far above what the condition needs on an idle machine: it only runs out for a
// condition that never comes, and a loaded machine can take many times the usual time.
inline bool processEventsUntil(const std::function<bool()> &done, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Drains posted events a few rounds, for code that resumes coroutines through the event loop.
inline void drainEvents(int rounds = 5)
{
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Runs `task` to completion in a nested event loop and answers its result; a failure of the
// task is rethrown here (QCoro::waitFor would hang on it instead).
template<typename T>
T runSync(QCoro::Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto watcher = [](QCoro::Task<T> inner, std::optional<T> &out, std::exception_ptr &err, bool &finished) -> QCoro::Task<> {
        try {
            out.emplace(co_await std::move(inner));
        } catch (...) {
            err = std::current_exception();
        }
        finished = true;
    }(std::move(task), result, error, done);
    QEventLoop loop;
    while (!done)
        loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void runSync(QCoro::Task<> task)
{
    std::exception_ptr error;
    bool done = false;
    auto watcher = [](QCoro::Task<> inner, std::exception_ptr &err, bool &finished) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (...) {
            err = std::current_exception();
        }
        finished = true;
    }(std::move(task), error, done);
    QEventLoop loop;
    while (!done)
        loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    if (error)
        std::rethrow_exception(error);
}

} // namespace tolvic::test
