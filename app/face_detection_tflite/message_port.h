#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tolvic::face_detection_tflite {

// The receiving side of a worker thread's messages: any thread sends, the worker takes them in
// order of arrival. Closing wakes the worker and drops what was not taken yet.
class MessageQueue {
public:
    // False once the queue is closed (the message is dropped).
    bool send(QVariant message);
    // The next message; nothing once the queue is closed.
    std::optional<QVariant> receive();
    void close();
    bool isClosed() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<QVariant> m_messages;
    bool m_closed = false;
};

// The head every request to a worker carries: an integer "id" and a text "op".
struct WorkerRequest {
    QVariantMap map;
    QVariant id;
    QString op;
};

// The request in `message`; nothing when it is not a map with such a head.
std::optional<WorkerRequest> readWorkerRequest(const QVariant &message);

// The answer to request `id`: {"id": id, key: value}.
QVariantMap workerReply(const QVariant &id, const char *key, QVariant value);

// A worker's request port as it travels in a message.
struct SendPort {
    std::shared_ptr<MessageQueue> queue;
    bool send(QVariant message) const { return queue && queue->send(std::move(message)); }
};

class ReplyPort;

// The sending side of a reply port, handed to a worker thread: each message is delivered on the
// port's own (UI) thread, in order; after the port is closed messages are dropped.
class ReplySender {
public:
    bool send(QVariant message) const;

private:
    friend class ReplyPort;
    struct Shared {
        std::mutex mutex;
        ReplyPort *port = nullptr;
    };
    std::shared_ptr<Shared> m_shared;
};

// A worker's request loop: answers each request with `handle` (a null answer sends nothing) until
// the queue closes, a stop is requested or `handle` reports disposal; answers that come after a
// stop request are dropped. Closes the queue at the end.
void serveRequests(MessageQueue &requests, const ReplySender &replies, const std::atomic<bool> &stopRequested,
                   const std::function<QVariant(const QVariant &message, bool &disposed)> &handle);

// The UI side of a worker's replies: one listener at a time receives every message.
class ReplyPort : public QObject {
    Q_OBJECT

public:
    explicit ReplyPort(QObject *parent = nullptr);
    ~ReplyPort() override;

    ReplySender sender() const;
    void listen(std::function<void(const QVariant &)> listener);
    void close();
    bool isClosed() const { return m_closed; }

Q_SIGNALS:
    // Emitted once, when the port closes.
    void closed();

private:
    friend class ReplySender;
    void deliver(const QVariant &message);

    ReplySender m_sender;
    std::function<void(const QVariant &)> m_listener;
    bool m_closed = false;
};

// A named worker thread that owns its request queue. stop() closes the queue and asks the body
// to end at its next step; the thread is joined when the handle is destroyed.
class WorkerThread {
public:
    using Body = std::function<void(std::shared_ptr<MessageQueue> requests, const std::atomic<bool> &stopRequested)>;

    static std::unique_ptr<WorkerThread> start(const QString &name, Body body);
    ~WorkerThread();
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

    void stop();
    bool isStopRequested() const { return m_stop->load(); }
    std::shared_ptr<MessageQueue> requests() const { return m_requests; }

private:
    WorkerThread() = default;

    std::shared_ptr<MessageQueue> m_requests;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::thread m_thread;
};

} // namespace tolvic::face_detection_tflite

Q_DECLARE_METATYPE(tolvic::face_detection_tflite::SendPort)
