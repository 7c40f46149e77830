/*
 * Lets coroutines call a worker thread through message ports and await the answers. initWorker
 * spawns the thread and waits in setupIsolateHandshake for a first message carrying the worker's
 * SendPort; later messages reach handleResponse, which finds the waiting request in m_pending by
 * its id. sendRequest works only after that handshake, and disposal fails the requests still
 * waiting. m_pending is used without a lock, so sending, replies and disposal belong on one
 * thread.
 */
#include "face_detection_tflite/isolate_rpc_client.h"

#include "face_detection_tflite/face_errors.h"

#include <QPointer>
#include <QTimer>

namespace tolvic::face_detection_tflite {

IsolateRpcClient::IsolateRpcClient()
    : m_replyPort(std::make_unique<ReplyPort>())
{
}

IsolateRpcClient::~IsolateRpcClient()
{
    // After an earlier disposal this finds m_pending empty and m_sendPort reset, so no request
    // fails twice and no second dispose message goes out.
    failAllAndDispose();
}

void IsolateRpcClient::setWorkerThread(std::unique_ptr<WorkerThread> thread)
{
    m_thread = std::move(thread);
}

// Errors thrown here surface when the task is awaited. "id" and "op" are inserted last and replace
// entries of the same name in `fields`.
QCoro::Task<QVariant> IsolateRpcClient::sendRequest(QString op, QVariantMap fields)
{
    if (!m_sendPort)
        throw FaceStateError(QStringLiteral("IsolateRpcClient not ready: sendPort is null"));
    const int id = m_nextId++;
    Completer<QVariant> completion;
    // Registered before sending, so that a reply always finds its entry. The copy in the map
    // shares its outcome with the local completer awaited below.
    m_pending.emplace(id, completion);
    fields.insert(QStringLiteral("id"), id);
    fields.insert(QStringLiteral("op"), op);
    if (!m_sendPort->send(QVariant(std::move(fields)))) {
        m_pending.erase(id);
        throw FaceStateError(QStringLiteral("IsolateRpcClient failed to send: the worker's port is closed"));
    }
    // The reply (or disposal) removes the id before completing: nothing of `this` is touched after the wait.
    QVariant result = co_await completion;
    co_return result;
}

void IsolateRpcClient::handleResponse(const QVariant &message)
{
    if (message.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap map = message.toMap();
    const QVariant id = map.value(QStringLiteral("id"));
    // Without this check a missing id would become 0 through toInt() and could be taken for the
    // request of that number.
    if (id.typeId() != QMetaType::Int && id.typeId() != QMetaType::LongLong)
        return;
    const auto it = m_pending.find(id.toInt());
    if (it == m_pending.end())
        return;
    // Copied out and erased first, because completing can resume the waiting coroutine, which may
    // send again or drop the client.
    Completer<QVariant> completion = it->second;
    m_pending.erase(it);
    const QVariant error = map.value(QStringLiteral("error"));
    if (error.isNull())
        completion.complete(map.value(QStringLiteral("result")));
    else
        completion.fail(std::make_exception_ptr(FaceStateError(error.toString())));
}

// Fails waiting requests first, then tells the worker to end, stops its thread and closes the
// reply port. The dispose message must precede m_sendPort.reset().
void IsolateRpcClient::failAllAndDispose()
{
    std::map<int, Completer<QVariant>> pending;
    // Swapped out so that code resumed by a failure can change m_pending without disturbing the
    // loop.
    pending.swap(m_pending);
    for (auto &[id, completion] : pending) {
        if (!completion.isCompleted())
            completion.fail(std::make_exception_ptr(FaceStateError(QStringLiteral("IsolateRpcClient disposed"))));
    }
    if (m_sendPort) {
        QVariantMap dispose;
        // No entry in m_pending is made for this id: nobody waits for an answer to the dispose
        // message.
        dispose.insert(QStringLiteral("id"), -1);
        dispose.insert(QStringLiteral("op"), QStringLiteral("dispose"));
        m_sendPort->send(dispose); // a closed port is ignored
    }
    // The worker stops taking messages at once; the thread itself is joined when the client goes.
    if (m_thread)
        m_thread->stop();
    m_replyPort->close();
    m_sendPort.reset();
}

// Whichever comes first settles the handshake: the first message, the timeout or the closing of
// the port. Only a SendPort as first message makes it succeed.
QCoro::Task<SendPort> setupIsolateHandshake(std::function<void(const QVariant &)> handler, ReplyPort *replyPort,
                                            std::chrono::milliseconds limit, QString timeoutText)
{
    Completer<SendPort> decided;
    auto *timer = new QTimer(replyPort); // goes with the port
    timer->setSingleShot(true);
    QPointer<ReplyPort> port(replyPort);
    QObject::connect(timer, &QTimer::timeout, replyPort, [decided, port, timeoutText]() mutable {
        // Removes the listener, so a SendPort that arrives after the timeout is no longer taken
        // up.
        if (port)
            port->listen(nullptr);
        decided.fail(std::make_exception_ptr(FaceTimeoutError(timeoutText)));
    });
    QObject::connect(replyPort, &ReplyPort::closed, timer, [decided]() mutable {
        decided.fail(std::make_exception_ptr(FaceStateError(QStringLiteral("IsolateRpcClient disposed"))));
    });
    // The listener stays in place after the handshake and passes later messages to `handler`, so
    // there is no gap between two listeners in which a reply could be lost.
    replyPort->listen([decided, handler, timer](const QVariant &message) mutable {
        if (decided.isCompleted()) {
            if (handler)
                handler(message);
            return;
        }
        timer->stop();
        // canConvert alone would also accept types that merely convert; the type id comparison
        // demands a real SendPort.
        if (message.canConvert<SendPort>() && message.userType() == qMetaTypeId<SendPort>()) {
            decided.complete(message.value<SendPort>());
        } else if (message.typeId() == QMetaType::QVariantMap && !message.toMap().value(QStringLiteral("error")).isNull()) {
            // A worker that fails to start can answer with a map holding "error"; its text becomes
            // the exception's.
            decided.fail(std::make_exception_ptr(FaceStateError(message.toMap().value(QStringLiteral("error")).toString())));
        } else {
            decided.fail(std::make_exception_ptr(FaceStateError(QStringLiteral("Expected SendPort, got ")
                                                                + QString::fromLatin1(message.typeName() ? message.typeName() : "Null"))));
        }
    });
    timer->start(limit);
    SendPort sendPort = co_await decided;
    co_return sendPort;
}

IsolateWorkerBase::IsolateWorkerBase(QString workerName)
    : m_workerName(std::move(workerName))
    , m_client(std::make_unique<IsolateRpcClient>())
{
}

IsolateWorkerBase::~IsolateWorkerBase() = default;

// The worker object must outlive this coroutine, since m_initialized is written after the wait. On
// failure the thread is stopped, the port closed and the original exception passed on.
QCoro::Task<> IsolateWorkerBase::initWorker(Spawn spawn, std::chrono::milliseconds limit)
{
    IsolateRpcClient *client = m_client.get();
    try {
        client->setWorkerThread(spawn(client->replyPort().sender()));
        auto handler = [client](const QVariant &message) { client->handleResponse(message); };
        SendPort port = co_await setupIsolateHandshake(handler, &client->replyPort(), limit,
                                                       QStringLiteral("Detection isolate initialization timed out"));
        client->setSendPort(std::move(port));
        m_initialized = true;
    } catch (...) {
        // The thread is null when spawn itself threw.
        if (client->workerThread())
            client->workerThread()->stop();
        client->replyPort().close();
        throw;
    }
}

QCoro::Task<QVariant> IsolateWorkerBase::sendRequest(QString op, QVariantMap fields)
{
    // Checked ahead of the client's own test so that the error names the worker.
    if (!m_initialized)
        throw FaceStateError(m_workerName + QStringLiteral(" not initialized."));
    QVariant result = co_await m_client->sendRequest(std::move(op), std::move(fields));
    co_return result;
}

// Waiting requests fail with "IsolateRpcClient disposed"; requests made afterwards get the "not
// initialized" error.
void IsolateWorkerBase::dispose()
{
    m_client->failAllAndDispose();
    m_initialized = false;
}

} // namespace tolvic::face_detection_tflite
