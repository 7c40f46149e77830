#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace tolvic::face_detection_tflite {

// A one-shot result that one coroutine awaits on the UI thread: completed with a value or a
// failure, at most once. The waiter resumes from the event loop, never inside complete().
template<typename T>
class Completer {
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
        bool done = false;
    };

public:
    Completer()
        : m_state(std::make_shared<State>())
    {
    }

    bool isCompleted() const { return m_state->done; }

    void complete(T value)
    {
        if (m_state->done)
            return;
        m_state->value = std::move(value);
        finish();
    }

    void fail(std::exception_ptr error)
    {
        if (m_state->done)
            return;
        m_state->error = std::move(error);
        finish();
    }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiter = handle; }
        T await_resume()
        {
            if (state->error)
                std::rethrow_exception(state->error);
            return std::move(*state->value);
        }
    };

    Awaiter operator co_await() const { return Awaiter{m_state}; }

private:
    void finish()
    {
        m_state->done = true;
        // Without an event loop (the application is shutting down) nothing resumes the waiter.
        if (QCoreApplication::instance() == nullptr)
            return;
        if (const std::coroutine_handle<> waiter = std::exchange(m_state->waiter, nullptr)) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiter, keep = m_state]() { waiter.resume(); }, Qt::QueuedConnection);
        }
    }

    std::shared_ptr<State> m_state;
};

} // namespace tolvic::face_detection_tflite
