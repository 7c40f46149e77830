/*
 * Routes frames posted by the library to the coroutines awaiting them. open registers a port in a
 * mutex-guarded table, post removes it and queues the frame to the application's thread, and
 * complete resumes the waiter there.
 */
#include "backend/native/native_reply_port.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace tolvic {
namespace {

struct Ports {
    std::mutex mutex;
    std::unordered_map<int64_t, std::shared_ptr<NativeReplyPort>> open;
    std::atomic<int64_t> next{1};
};

Ports &ports()
{
    static Ports instance;
    return instance;
}

} // namespace

std::shared_ptr<NativeReplyPort> NativeReplyPort::open()
{
    auto port = std::make_shared<NativeReplyPort>();
    auto &all = ports();
    // Ids count up from 1 and are not reused, so a late post cannot reach a newer port.
    port->m_id = all.next.fetch_add(1);
    std::lock_guard lock(all.mutex);
    all.open.emplace(port->m_id, port);
    return port;
}

void NativeReplyPort::close()
{
    auto &all = ports();
    std::lock_guard lock(all.mutex);
    all.open.erase(m_id);
}

void NativeReplyPort::post(int64_t portId, const uint8_t *frame, int64_t length)
{
    std::shared_ptr<NativeReplyPort> port;
    {
        auto &all = ports();
        std::lock_guard lock(all.mutex);
        auto it = all.open.find(portId);
        if (it == all.open.end())
            return;
        // Removing the entry under the lock makes the port one-shot: a second post finds nothing.
        port = std::move(it->second);
        all.open.erase(it);
    }
    // Copies the frame, since the queued call runs after post has returned.
    QByteArray bytes(reinterpret_cast<const char *>(frame), static_cast<qsizetype>(length > 0 ? length : 0));
    auto *app = QCoreApplication::instance();
    if (app == nullptr)
        return;
    QMetaObject::invokeMethod(
        app, [port, bytes = std::move(bytes)]() mutable { port->complete(std::move(bytes)); }, Qt::QueuedConnection);
}

void NativeReplyPort::complete(QByteArray frame)
{
    // Stored before resuming because await_resume reads it; without a waiter yet, await_ready will
    // find it.
    m_frame = std::move(frame);
    if (auto waiter = std::exchange(m_waiter, {}))
        waiter.resume();
}

} // namespace tolvic
