#pragma once

#include <QByteArray>

#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>

namespace tolvic {

// The one-shot port to which the library posts the result frame of an asynchronous call.
// Completion happens on the thread of the application object (the UI event loop).
class NativeReplyPort {
public:
    // A new port registered under a process-wide id.
    static std::shared_ptr<NativeReplyPort> open();
    // Receives posts from the library, on any thread.
    static void post(int64_t port, const uint8_t *frame, int64_t length);

    int64_t id() const { return m_id; }
    // Forgets a port whose call never reached the library.
    void close();

    // Awaits the frame; safe to copy, as coroutine frameworks may do with awaitables.
    struct Awaiter {
        std::shared_ptr<NativeReplyPort> port;
        bool await_ready() const noexcept { return port->m_frame.has_value(); }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { port->m_waiter = waiter; }
        QByteArray await_resume() { return std::move(*port->m_frame); }
    };
    static Awaiter frame(std::shared_ptr<NativeReplyPort> port) { return Awaiter{std::move(port)}; }

private:
    void complete(QByteArray frame);

    int64_t m_id = 0;
    std::optional<QByteArray> m_frame;
    std::coroutine_handle<> m_waiter;
};

} // namespace tolvic
