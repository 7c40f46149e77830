/*
 * Moves messages between the UI thread and worker threads. Requests wait in a mutex-guarded queue
 * on which the worker blocks, and replies return as queued Qt calls that run on the reply port's
 * own thread. Copies of a sender share one record pointing at the port; closing the port clears
 * that pointer, so later sends return false. A worker thread and its handle share the queue and
 * the stop flag, and stopping uses both.
 */
#include "face_detection_tflite/message_port.h"

#include <QMetaObject>

#include <pthread.h>

namespace tolvic::face_detection_tflite {

std::optional<WorkerRequest> readWorkerRequest(const QVariant &message)
{
    if (message.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    WorkerRequest request;
    request.map = message.toMap();
    request.id = request.map.value(QStringLiteral("id"));
    const QVariant op = request.map.value(QStringLiteral("op"));
    // The id must already be an integer variant; a text such as "7" is refused, not converted. It
    // stays a QVariant so that the reply echoes it unchanged.
    if ((request.id.typeId() != QMetaType::Int && request.id.typeId() != QMetaType::LongLong) || op.typeId() != QMetaType::QString)
        return std::nullopt;
    request.op = op.toString();
    return request;
}

QVariantMap workerReply(const QVariant &id, const char *key, QVariant value)
{
    QVariantMap map;
    map.insert(QStringLiteral("id"), id);
    map.insert(QLatin1String(key), std::move(value));
    return map;
}

void serveRequests(MessageQueue &requests, const ReplySender &replies, const std::atomic<bool> &stopRequested,
                   const std::function<QVariant(const QVariant &message, bool &disposed)> &handle)
{
    bool disposed = false;
    while (!disposed && !stopRequested.load()) {
        std::optional<QVariant> message = requests.receive();
        if (!message)
            break;
        const QVariant answer = handle(*message, disposed);
        // The stop flag is read again because it may have been set while the handler ran.
        if (!answer.isNull() && !stopRequested.load())
            replies.send(answer);
    }
    // From here on senders get false instead of filling a queue that this loop no longer reads.
    requests.close();
}

bool MessageQueue::send(QVariant message)
{
    {
        std::lock_guard guard(m_mutex);
        if (m_closed)
            return false;
        m_messages.push_back(std::move(message));
    }
    m_ready.notify_one();
    return true;
}

std::optional<QVariant> MessageQueue::receive()
{
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [this] { return m_closed || !m_messages.empty(); });
    // Closing wins over waiting messages, and a spurious wake-up cannot get here with an empty
    // open queue, so front() below is valid.
    if (m_closed)
        return std::nullopt;
    QVariant message = std::move(m_messages.front());
    m_messages.pop_front();
    return message;
}

void MessageQueue::close()
{
    {
        std::lock_guard guard(m_mutex);
        m_closed = true;
        m_messages.clear();
    }
    m_ready.notify_all();
}

bool MessageQueue::isClosed() const
{
    std::lock_guard guard(m_mutex);
    return m_closed;
}

bool ReplySender::send(QVariant message) const
{
    if (!m_shared)
        return false;
    // Held until the call is posted: close() needs the same mutex to clear the pointer, so the
    // port cannot finish being destroyed in between.
    std::lock_guard guard(m_shared->mutex);
    ReplyPort *port = m_shared->port;
    if (port == nullptr)
        return false;
    // Posted while the port is known to be open; Qt drops the call if the port is deleted first.
    QMetaObject::invokeMethod(
        port, [port, message = std::move(message)]() { port->deliver(message); }, Qt::QueuedConnection);
    return true;
}

ReplyPort::ReplyPort(QObject *parent)
    : QObject(parent)
{
    m_sender.m_shared = std::make_shared<ReplySender::Shared>();
    m_sender.m_shared->port = this;
}

ReplyPort::~ReplyPort()
{
    close();
}

ReplySender ReplyPort::sender() const
{
    return m_sender;
}

void ReplyPort::listen(std::function<void(const QVariant &)> listener)
{
    m_listener = std::move(listener);
}

void ReplyPort::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_listener = nullptr;
    {
        std::lock_guard guard(m_sender.m_shared->mutex);
        m_sender.m_shared->port = nullptr;
    }
    Q_EMIT closed();
}

void ReplyPort::deliver(const QVariant &message)
{
    if (m_closed || !m_listener)
        return;
    // The listener may replace itself while it runs: call a copy.
    const auto listener = m_listener;
    listener(message);
}

std::unique_ptr<WorkerThread> WorkerThread::start(const QString &name, Body body)
{
    std::unique_ptr<WorkerThread> worker(new WorkerThread());
    worker->m_requests = std::make_shared<MessageQueue>();
    worker->m_stop = std::make_shared<std::atomic<bool>>(false);
    // Counted in UTF-8 bytes, so "SegmentationWorker" becomes "SegmentationWor"; a longer name
    // would make pthread_setname_np fail.
    const QByteArray threadName = name.toUtf8().left(15); // the system keeps 15 characters
    worker->m_thread = std::thread([body = std::move(body), requests = worker->m_requests, stop = worker->m_stop, threadName]() {
        pthread_setname_np(pthread_self(), threadName.constData());
        body(requests, *stop);
    });
    return worker;
}

WorkerThread::~WorkerThread()
{
    // Must come before the join: closing the queue wakes a worker blocked in receive(), which
    // would otherwise keep join() waiting. A step already running still has to finish.
    stop();
    if (m_thread.joinable())
        m_thread.join();
}

void WorkerThread::stop()
{
    m_stop->store(true);
    m_requests->close();
}

} // namespace tolvic::face_detection_tflite
