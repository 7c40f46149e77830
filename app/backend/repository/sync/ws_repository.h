#pragma once

#include "backend/graphql/graphql_client.h"
#include "backend/models/call_signals.h"
#include "backend/repository/session/user_session.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

namespace tolvic {

class Clock;
class GraphQLClient;
class SyncRepository;
class TimerHandle;

// The realtime socket of a signed-in user: every connection and every frame wakes the sync loop
// (events queued while the socket was down send no frame), every connection also wakes the
// registered MessageRepository's outgoing worker (the server is back), and call signals are
// published on callEvents. Also sends call signals and fetches a call's STUN/TURN credentials.
class WsRepository : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~WsRepository() override = default;

    // Begins connecting for this sign-in and returns at once.
    virtual void start(UserSession session) = 0;
    // Closes the socket (code 1000) and completes when it is closed; nothing reconnects after it.
    virtual QCoro::Task<> stop() = 0;
    // Sends one call signal; `data` is the JSON text of a SignalData. A non-empty `type` sends it
    // through the server's NotifySignalToDevices instead of the socket. Never fails: a signal
    // that could not be sent answers false.
    virtual QCoro::Task<bool> submitEvent(QString conversationId, QStringList deviceIds, QString data, QString type) = 0;
    // The credentials and server addresses of one call; fails with the server's failures or
    // "Cannot retrieve auth or rtc urls".
    virtual QCoro::Task<RTCData> acquireRTCAuth() = 0;

signals:
    // Each received call signal, in frame order.
    void callEvents(const tolvic::CallEvent &event);
};

// One socket at a time, to Prefs.newWsUrl with the session's "authorization" header. While the
// session is open, an ended connection or a refused handshake is followed by a new attempt:
// the first at once, then after 1 s, doubling up to 30 s; a connection that stayed up for 30 s
// starts that sequence again. A "#logout" failure while connecting signs out; an address that is
// missing or not allowed (wss, or ws to this machine) ends the attempts. A connect that fails for
// want of a network turns the connectivity flag off only when the GraphQL host cannot be reached
// either. A frame or message larger than kMaxIncomingFrameBytes ends the connection (the next one
// wakes the sync loop, which fetches what it announced). Logs never hold the authorization header,
// frame payloads or signal contents.
class WsRepositoryImpl final : public WsRepository {
    Q_OBJECT

public:
    // Where the socket connects (Prefs.newWsUrl in the application).
    using AddressSource = std::function<std::optional<QString>()>;

    static constexpr std::chrono::milliseconds kMaxReconnectDelay{30000};
    static constexpr std::chrono::milliseconds kStableConnection{30000};
    static constexpr std::chrono::milliseconds kCloseTimeout{5000};
    // The largest frame (and message) read: that of the largest event the sync loop reads, whose
    // answer holds at least its payload and more. A frame only wakes the sync loop or carries a
    // call signal, but the server sends every event's payload with it (a large text's ciphertext
    // too), and a frame above the cap ends the connection and loses what follows it (a call
    // signal), so the cap must pass every frame of an event a user can send.
    static constexpr quint64 kMaxIncomingFrameBytes = quint64(GraphQLClient::kMaxAnswerBytes);

    // `sync` is woken by every connection and frame; `clock` times the reconnections and must outlive this.
    explicit WsRepositoryImpl(std::shared_ptr<SyncRepository> sync);
    WsRepositoryImpl(std::shared_ptr<SyncRepository> sync, Clock &clock, AddressSource address);
    ~WsRepositoryImpl() override;

    void start(UserSession session) override;
    QCoro::Task<> stop() override;
    QCoro::Task<bool> submitEvent(QString conversationId, QStringList deviceIds, QString data, QString type) override;
    QCoro::Task<RTCData> acquireRTCAuth() override;

    bool isConnected() const;
    // The wait before reconnection attempt `attempt` (0 for the first after a connection ended).
    static std::chrono::milliseconds reconnectDelay(int attempt);

private:
    struct CloseAwaiter;
    static QCoro::Task<> connectTask(QPointer<WsRepositoryImpl> self, UserSession session, std::uint64_t generation);
    static QCoro::Task<> checkNetworkTask(QPointer<WsRepositoryImpl> self, std::shared_ptr<GraphQLClient> client,
                                          std::uint64_t connections);

    bool isCurrent(std::uint64_t generation) const;
    void connectNow();
    void open(std::uint64_t generation, QString authorization, std::exception_ptr tokenFailure);
    void onFrame(QWebSocket *socket, const QString &frame);
    void onEnded(QWebSocket *socket);
    void checkNetworkAfterFailedConnect();
    void scheduleReconnect();
    void resumeCloseWaiters();

    std::shared_ptr<SyncRepository> m_sync;
    Clock &m_clock;
    AddressSource m_address;
    std::optional<UserSession> m_session;
    bool m_active = false;
    std::uint64_t m_generation = 0;
    QWebSocket *m_socket = nullptr;
    std::optional<std::chrono::milliseconds> m_connectedAt;
    int m_attempt = 0;
    std::unique_ptr<TimerHandle> m_retryTimer;
    // Counts the connections made: a look at the network that outlived one changes nothing.
    std::uint64_t m_connections = 0;
    bool m_checkingNetwork = false;
    std::vector<std::coroutine_handle<>> m_closeWaiters;
};

} // namespace tolvic
