#pragma once

#include "face_detection_tflite/completer.h"
#include "face_detection_tflite/message_port.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tolvic::face_detection_tflite {

// Requests to a worker thread and their replies, matched by id. Everything here runs on the UI
// thread; the worker is reached only through its request port.
class IsolateRpcClient {
public:
    IsolateRpcClient();
    ~IsolateRpcClient();
    IsolateRpcClient(const IsolateRpcClient &) = delete;
    IsolateRpcClient &operator=(const IsolateRpcClient &) = delete;

    ReplyPort &replyPort() { return *m_replyPort; }
    void setSendPort(SendPort port) { m_sendPort = std::move(port); }
    bool hasSendPort() const { return m_sendPort.has_value(); }
    void setWorkerThread(std::unique_ptr<WorkerThread> thread);
    WorkerThread *workerThread() const { return m_thread.get(); }

    // Sends {id, op, fields…} and waits, without a time limit, for the reply's result; an error
    // reply fails with FaceStateError carrying its text. Without a request port it fails at once
    // with "IsolateRpcClient not ready: sendPort is null".
    QCoro::Task<QVariant> sendRequest(QString op, QVariantMap fields);

    // A reply {id, result} or {id, error}; anything else, or an id not pending, is ignored.
    void handleResponse(const QVariant &message);

    // Fails every pending request with "IsolateRpcClient disposed", sends {id: -1, op: "dispose"},
    // stops the worker thread and closes the reply port.
    void failAllAndDispose();

    size_t pendingCount() const { return m_pending.size(); }
    // How many requests were sent so far.
    int sentCount() const { return m_nextId; }

private:
    std::map<int, Completer<QVariant>> m_pending;
    int m_nextId = 0;
    std::optional<SendPort> m_sendPort;
    std::unique_ptr<WorkerThread> m_thread;
    std::unique_ptr<ReplyPort> m_replyPort;
};

// Waits for a worker's first message on the reply port: its request port completes the handshake,
// a map with an "error" fails it with that text, anything else fails with "Expected SendPort, got "
// and the value's type; later messages go to `handler`. Nothing within `limit`: FaceTimeoutError
// with `timeoutText`.
QCoro::Task<SendPort> setupIsolateHandshake(std::function<void(const QVariant &)> handler, ReplyPort *replyPort,
                                            std::chrono::milliseconds limit, QString timeoutText);

// A worker thread behind a request/reply client, with the start-up handshake.
class IsolateWorkerBase {
public:
    static constexpr std::chrono::milliseconds kHandshakeTimeLimit{30000};
    using Spawn = std::function<std::unique_ptr<WorkerThread>(ReplySender replyPort)>;

    explicit IsolateWorkerBase(QString workerName);
    virtual ~IsolateWorkerBase();

    // Starts the worker with `spawn` and runs the handshake; on any failure the worker thread is
    // stopped, the reply port closed and the failure passed on.
    QCoro::Task<> initWorker(Spawn spawn, std::chrono::milliseconds limit = kHandshakeTimeLimit);
    // Fails with "<worker name> not initialized." before initWorker succeeded or after dispose().
    QCoro::Task<QVariant> sendRequest(QString op, QVariantMap fields);
    void dispose();

    bool isInitialized() const { return m_initialized; }
    IsolateRpcClient &client() { return *m_client; }

private:
    QString m_workerName;
    std::unique_ptr<IsolateRpcClient> m_client;
    bool m_initialized = false;
};

} // namespace tolvic::face_detection_tflite
