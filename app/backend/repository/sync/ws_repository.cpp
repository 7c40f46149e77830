/*
 * Keeps one websocket to the server open for the signed-in session and turns what arrives on it
 * into wakes for the sync repository. A start leads through a token fetch to an opened socket;
 * when that socket ends, a reconnect is scheduled with a growing delay until stop() or an address
 * or sign-out failure. The current socket pointer, the active flag and a generation counter decide
 * whether a late signal, timer or task still counts. Call signals are also passed on to listeners,
 * and outgoing signals and the call servers' credentials go through the same session.
 */
#include "backend/repository/sync/ws_repository.h"

#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/async/resume.h"
#include "backend/async/task_scope.h"
#include "backend/graphql/generated/av_call_signaling_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/graphql/server_address.h"
#include "backend/logger.h"
#include "backend/prefs.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/session/sign_out_request.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"

#include <QNetworkRequest>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

namespace tolvic {

namespace {

// The socket's address is missing or not one we may use: trying again will not help.
class WsAddressException : public TextException {
public:
    using TextException::TextException;
};

// The socket could not reach the server because there is no usable network (no route, no
// name resolution, no answer), as opposed to a server that refused or closed the socket. A name
// that cannot be resolved ends the socket with no error of its own (unknown).
bool isNetworkFailure(QAbstractSocket::SocketError error)
{
    // Only these errors speak for a missing network. A refused connection or one closed by the
    // remote host falls to the default, because there a server was reached.
    switch (error) {
    case QAbstractSocket::UnknownSocketError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::TemporaryError:
        return true;
    default:
        return false;
    }
}

const QString kRtcFailure = QStringLiteral("Cannot retrieve auth or rtc urls");

// What a failed operation result says, without its data.
QString describeFailure(const OperationException &failure)
{
    // The most specific text wins: the "message" extension of the first GraphQL error, then that
    // error's own message, then the exception of the link. Further GraphQL errors are not
    // mentioned.
    if (!failure.graphqlErrors.empty()) {
        const GraphQLError &first = failure.graphqlErrors.front();
        if (first.extensions && first.extensions->is_object()) {
            // The type is checked before reading, since get<std::string>() throws on a JSON value
            // of another type.
            auto message = first.extensions->find("message");
            if (message != first.extensions->end() && message->is_string())
                return QString::fromStdString(message->get<std::string>());
        }
        return first.message;
    }
    if (failure.linkException)
        return describeException(failure.linkException->originalException);
    return QStringLiteral("unknown failure");
}

} // namespace

// Lets a coroutine wait until there is no current socket. With none it does not suspend at all;
// otherwise its handle is parked in m_closeWaiters until resumeCloseWaiters() takes it. Resuming
// reads no member, because the repository may be destroyed by then.
struct WsRepositoryImpl::CloseAwaiter {
    WsRepositoryImpl *self;
    bool await_ready() const noexcept { return self->m_socket == nullptr; }
    void await_suspend(std::coroutine_handle<> handle) { self->m_closeWaiters.push_back(handle); }
    void await_resume() const noexcept {}
};

WsRepositoryImpl::WsRepositoryImpl(std::shared_ptr<SyncRepository> sync)
    : WsRepositoryImpl(std::move(sync), Clock::system(), [] { return Prefs::newWsUrl(); })
{
}

// The address comes as a function and is asked anew on each attempt to open a socket, so a changed
// setting takes effect with the next reconnect.
WsRepositoryImpl::WsRepositoryImpl(std::shared_ptr<SyncRepository> sync, Clock &clock, AddressSource address)
    : m_sync(std::move(sync))
    , m_clock(clock)
    , m_address(std::move(address))
{
}

WsRepositoryImpl::~WsRepositoryImpl()
{
    m_active = false;
    ++m_generation;
    m_retryTimer.reset();
    if (m_socket) {
        // Signals are cut before the abort, which can emit them at once: otherwise onEnded() would
        // run on an object that is being destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
    }
    // Waiters of stop() resume and find the repository gone (they are guarded).
    resumeCloseWaiters();
}

// Attempt 0 gives no delay, 1 gives 1000 ms, 2 gives 2000 ms and 4 gives 8000 ms (three
// doublings). The loop stops once the cap is reached, so a high attempt number cannot overflow the
// delay, and the final min cuts off a last doubling that passed the cap.
std::chrono::milliseconds WsRepositoryImpl::reconnectDelay(int attempt)
{
    if (attempt <= 0)
        return std::chrono::milliseconds(0);
    std::chrono::milliseconds delay(1000);
    for (int i = 1; i < attempt && delay < kMaxReconnectDelay; ++i)
        delay *= 2;
    return std::min(delay, kMaxReconnectDelay);
}

bool WsRepositoryImpl::isConnected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

// Work that waited asks this before touching the connection. start() and stop() both raise the
// generation, so a number captured earlier no longer matches and the late work ends without
// effect.
bool WsRepositoryImpl::isCurrent(std::uint64_t generation) const
{
    return m_active && generation == m_generation && m_session && !m_session->scope->isClosed();
}

void WsRepositoryImpl::start(UserSession session)
{
    if (!session.scope || !session.client) {
        logger().e(QStringLiteral("Cannot start the call websocket without a signed-in session"));
        return;
    }
    // A connection of an earlier start is closed and forgotten.
    ++m_generation;
    m_retryTimer.reset();
    if (m_socket) {
        QWebSocket *old = m_socket;
        // Cleared before the old socket is closed, so that it is no longer the current one for any
        // handler. Since its signals are cut as well, onEnded() will not run for it, and
        // coroutines waiting for its end have to be resumed here.
        m_socket = nullptr;
        old->disconnect(this);
        old->close(QWebSocketProtocol::CloseCodeNormal);
        old->deleteLater();
        resumeCloseWaiters();
    }
    m_session = std::move(session);
    m_active = true;
    // A network check begun under an earlier sign-in would otherwise keep this one from starting
    // its own.
    m_checkingNetwork = false;
    m_attempt = 0;
    m_connectedAt.reset();
    connectNow();
}

void WsRepositoryImpl::connectNow()
{
    if (!m_session)
        return;
    // The session and generation are copied and the repository is held by a QPointer, because the
    // task may outlive this call, a later start() or the repository itself.
    const UserSession session = *m_session;
    const std::uint64_t generation = m_generation;
    QPointer<WsRepositoryImpl> self(this);
    session.scope->start([self, session, generation]() { return connectTask(self, session, generation); },
                         QStringLiteral("Error while trying to connect ws"));
}

QCoro::Task<> WsRepositoryImpl::connectTask(QPointer<WsRepositoryImpl> self, UserSession session, std::uint64_t generation)
{
    QString authorization;
    std::exception_ptr failure;
    try {
        const GraphQLClient::TokenSource tokenSource = session.client->tokenSource();
        if (!tokenSource)
            throw TextException(QStringLiteral("The client of this sign-in has no token"));
        QCoro::Task<QString> getting = tokenSource();
        authorization = co_await std::move(getting);
    } catch (...) {
        // Kept rather than handled here, so that a failed token fetch goes through the same
        // sign-out and retry decisions in open() as a failure to open the socket.
        failure = std::current_exception();
    }
    // The wait for the token may have outlasted the sign-in or the repository. The scope is
    // checked first, then the object, then the generation; only after all three may a member be
    // used.
    session.scope->throwIfClosed();
    if (!self || !self->isCurrent(generation))
        co_return;
    self->open(generation, authorization, failure);
}

void WsRepositoryImpl::open(std::uint64_t generation, QString authorization, std::exception_ptr tokenFailure)
{
    try {
        // Rethrown inside the try so that the catch below handles it like any other failure; no
        // socket has been created at this point.
        if (tokenFailure)
            std::rethrow_exception(tokenFailure);
        const std::optional<QString> address = m_address();
        if (!address || address->isEmpty())
            throw WsAddressException(QStringLiteral("No realtime socket address is configured"));
        const QUrl url(*address);
        const QString scheme = url.scheme().toLower();
        // Both conditions must hold: a ws or wss scheme, compared in lower case, and an address
        // the shared server rule accepts.
        if ((scheme != QStringLiteral("ws") && scheme != QStringLiteral("wss")) || !isAllowedServerAddress(url))
            throw WsAddressException(QStringLiteral("The realtime socket address is not allowed: ") + url.toString());
        logger().d(QStringLiteral("Connecting to ws url: ") + url.toString());

        auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        // A larger frame is never read: Qt closes the connection when its header announces more.
        socket->setMaxAllowedIncomingFrameSize(kMaxIncomingFrameBytes);
        socket->setMaxAllowedIncomingMessageSize(kMaxIncomingFrameBytes);
        // Made current before the signals are connected, since every handler that acts on a socket
        // first compares it with m_socket.
        m_socket = socket;
        m_connectedAt.reset();
        connect(socket, &QWebSocket::connected, this, [this, socket] {
            if (socket != m_socket)
                return;
            // Set only here. Its absence tells onEnded() that the connection was never made, and
            // its age tells scheduleReconnect() whether the connection was stable.
            m_connectedAt = m_clock.monotonic();
            // Lets a network check still under way notice that a connection was made meanwhile.
            ++m_connections;
            logger().d(QStringLiteral("WS is now ready!"));
            // The server answered: the network is there, whatever the connectivity monitor says.
            if (const std::shared_ptr<NetworkListenerRepository> network = ServiceRegistry::instance().tryFind<NetworkListenerRepository>())
                network->serverReached();
            // Events queued while the socket was down sent no frame: fetch them now. Messages
            // kept while the server was away go out now too.
            if (m_sync)
                m_sync->processPendingSyncEvents();
            if (const std::shared_ptr<MessageRepository> messages = ServiceRegistry::instance().tryFind<MessageRepository>())
                messages->wakeWorker();
        });
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &frame) { onFrame(socket, frame); });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [](const QByteArray &) { logger().d(QStringLiteral("Dropping a binary ws frame")); });
        // A failed connect may report an error with no disconnected signal, so an unconnected
        // socket is ended here. Should the signal follow anyway, onEnded() ignores it, because the
        // socket is no longer current.
        connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, socket](QAbstractSocket::SocketError) {
            logger().e(QStringLiteral("Call WS error"), socket->errorString());
            if (socket->state() == QAbstractSocket::UnconnectedState)
                onEnded(socket);
        });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { onEnded(socket); });

        QNetworkRequest request(url);
        request.setRawHeader(QByteArrayLiteral("authorization"), authorization.toUtf8());
        socket->open(request);
        logger().d(QStringLiteral("Will listen for ws events"));
        logger().d(QStringLiteral("Waiting for ws to be ready"));
    } catch (...) {
        const auto failure = std::current_exception();
        const QString error = describeException(failure);
        logger().e(QStringLiteral("Error while trying to connect ws"), error);
        // An error whose text holds "#logout", in any letter case, ends the sign-in instead of
        // being retried. The flag is cleared first so that nothing reconnects while the sign-out
        // runs.
        if (error.toLower().contains(QStringLiteral("#logout"))) {
            m_active = false;
            requestSignOut(QStringLiteral("Error while logging out"));
            return;
        }
        // The stored exception is thrown once more just to learn its type. An address failure
        // schedules no retry, so the socket stays down until the next start(); other failures are
        // retried while this generation is current.
        bool addressFailure = false;
        try {
            std::rethrow_exception(failure);
        } catch (const WsAddressException &) {
            addressFailure = true;
        } catch (...) {
        }
        if (!addressFailure && isCurrent(generation))
            scheduleReconnect();
    }
}

// A frame that can be read wakes the sync repository whatever its type; the event itself is then
// fetched from the server's queue. Only a call signal has its payload read here, and it is emitted
// before the wake. An unreadable frame or call signal is dropped and wakes nothing.
void WsRepositoryImpl::onFrame(QWebSocket *socket, const QString &frame)
{
    if (socket != m_socket)
        return;
    WebSocketSyncEvent event;
    try {
        event = WebSocketSyncEvent::fromJson(frame);
    } catch (const std::exception &) {
        logger().d(QStringLiteral("Dropping an unreadable ws frame"));
        return;
    }
    logger().d(QStringLiteral("Got ws data: ") + toString(event.type));
    if (event.type == Enum$SyncEventType::CONVERSATION_signal) {
        CallEvent call;
        try {
            call = CallEvent::fromSignalPayload(event.payload);
        } catch (const std::exception &) {
            logger().d(QStringLiteral("Dropping an unreadable call signal"));
            return;
        }
        // A listener may destroy this repository while the signal is being delivered, so the
        // pointer is checked before m_sync is used.
        QPointer<WsRepositoryImpl> self(this);
        emit callEvents(call);
        if (!self)
            return;
    }
    if (m_sync)
        m_sync->processPendingSyncEvents();
}

// The single place where a current socket ends on its own or through stop(). It can be reached
// from the error and disconnected signals, from stop() and from its timeout; the first call clears
// m_socket, which turns later ones for the same socket into no-ops.
void WsRepositoryImpl::onEnded(QWebSocket *socket)
{
    if (!socket || socket != m_socket)
        return;
    logger().d(QStringLiteral("WS ended... Reason: %1, code: %2").arg(socket->closeReason()).arg(int(socket->closeCode())));
    // A connect that failed for want of a network may turn the connectivity flag off (until a
    // later connect, or the monitor, says otherwise).
    if (!m_connectedAt && isNetworkFailure(socket->error())) {
        logger().d(QStringLiteral("WS could not reach the server: ") + socket->errorString());
        checkNetworkAfterFailedConnect();
    }
    // Cleared before the waiters are resumed and before a reconnect may install a new socket. The
    // old one is deleted later, because this often runs inside one of its own signals.
    m_socket = nullptr;
    socket->disconnect(this);
    socket->deleteLater();
    resumeCloseWaiters();
    // stop() clears both the flag and the session before it closes the socket, so an end it asked
    // for schedules nothing.
    if (m_active && m_session && !m_session->scope->isClosed())
        scheduleReconnect();
}

void WsRepositoryImpl::checkNetworkAfterFailedConnect()
{
    // The socket's host alone may be out of reach (another name, a blocked port): the network
    // counts as gone only when the GraphQL host cannot be reached either, since sends and uploads
    // go there.
    if (!m_session || m_checkingNetwork)
        return;
    // Set before the task starts, so that a task finishing at once can clear it again. While it is
    // set, further failed connects start no second check.
    m_checkingNetwork = true;
    const std::shared_ptr<GraphQLClient> client = m_session->client;
    const std::uint64_t connections = m_connections;
    QPointer<WsRepositoryImpl> self(this);
    const bool started = m_session->scope->start([self, client, connections]() { return checkNetworkTask(self, client, connections); },
                                                 QStringLiteral("Error while checking the network"));
    // The scope did not take the task, so nothing else would clear the flag.
    if (!started)
        m_checkingNetwork = false;
}

QCoro::Task<> WsRepositoryImpl::checkNetworkTask(QPointer<WsRepositoryImpl> self, std::shared_ptr<GraphQLClient> client,
                                                 std::uint64_t connections)
{
    QCoro::Task<bool> asking = client->reachesServer();
    const bool reached = co_await std::move(asking);
    if (!self)
        co_return;
    // Cleared before the early returns below, or later failed connects could not be checked.
    self->m_checkingNetwork = false;
    // A connection made meanwhile has said more than this look.
    if (self->m_connections != connections)
        co_return;
    if (reached) {
        logger().d(QStringLiteral("The GraphQL server's host answers: the network stays on"));
        co_return;
    }
    logger().d(QStringLiteral("The GraphQL server's host cannot be reached either: no network"));
    if (const std::shared_ptr<NetworkListenerRepository> network = ServiceRegistry::instance().tryFind<NetworkListenerRepository>())
        network->serverUnreachable();
}

// Counts failures across attempts. After a start the first failure reconnects at once, the second
// waits 1000 ms and the third 2000 ms. Only a connection that lasted at least kStableConnection
// sets the count back, so a server that accepts and soon drops the socket still meets growing
// delays.
void WsRepositoryImpl::scheduleReconnect()
{
    if (m_connectedAt && m_clock.monotonic() - *m_connectedAt >= kStableConnection)
        m_attempt = 0;
    // Cleared after the check above, so that the next failed attempt is not judged by this
    // connection's age.
    m_connectedAt.reset();
    const std::chrono::milliseconds delay = reconnectDelay(m_attempt++);
    const std::uint64_t generation = m_generation;
    if (delay.count() == 0) {
        connectNow();
        return;
    }
    logger().d(QStringLiteral("Reconnecting ws in %1 ms").arg(delay.count()));
    QPointer<WsRepositoryImpl> self(this);
    m_retryTimer = m_clock.startTimer(delay, false, [self, generation] {
        // Queued: the timer's handle is replaced by what the attempt schedules.
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation] {
                // A stop() or a new start() may come between the timer firing and this queued
                // call; the generation shows it.
                if (self && self->isCurrent(generation))
                    self->connectNow();
            },
            Qt::QueuedConnection);
    });
}

void WsRepositoryImpl::resumeCloseWaiters()
{
    // Taken out of the member first, so that each handle is resumed just once: resuming a finished
    // coroutine again is undefined behaviour.
    auto waiting = std::move(m_closeWaiters);
    m_closeWaiters.clear();
    for (auto handle : waiting)
        resumeFromEventLoop(handle);
}

QCoro::Task<> WsRepositoryImpl::stop()
{
    logger().d(QStringLiteral("Stopping call websocket!"));
    // The flag, generation, timer and session are cleared before the socket is touched, so a token
    // fetch or retry still pending finds itself outdated. From here on submitEvent() and
    // acquireRTCAuth() refuse new work.
    m_active = false;
    ++m_generation;
    m_retryTimer.reset();
    m_session.reset();
    if (!m_socket)
        co_return;
    QPointer<QWebSocket> socket(m_socket);
    // A socket that is already unconnected may send no further disconnected signal, and waiting
    // for one could last for ever, so its end is handled directly.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        onEnded(socket);
        co_return;
    }
    // A server that never answers the close does not hold sign-out up.
    QTimer::singleShot(kCloseTimeout, this, [this, socket] {
        if (!socket || socket != m_socket)
            return;
        // abort() may emit disconnected at once and so run onEnded(); the check after it covers
        // the case where no signal came. Either way the waiting stop() is resumed.
        socket->abort();
        if (socket == m_socket)
            onEnded(socket);
    });
    socket->close(QWebSocketProtocol::CloseCodeNormal);
    // Nothing of this object is used after the wait; its destruction ends the wait too.
    CloseAwaiter closed{this};
    co_await closed;
}

// A non-empty type sends the signal through the GraphQL mutation, which needs no socket; an empty
// one sends it as a frame over the open socket. A failure is logged and answered with false, not
// thrown. Over the socket, true means only that the frame was handed over, not that a device
// received it.
QCoro::Task<bool> WsRepositoryImpl::submitEvent(QString conversationId, QStringList deviceIds, QString data, QString type)
{
    if (!m_session) {
        logger().w(QStringLiteral("Cannot submit signal event: no user is signed in."));
        co_return false;
    }
    // Copied because stop() may reset m_session while the mutation is under way. On that path no
    // member is read after the wait.
    const UserSession session = *m_session;
    WebSocketMessage message;
    message.data.signalId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    message.data.conversationId = conversationId;
    message.data.deviceIds = deviceIds;
    message.data.participantId = session.userId;
    message.data.data = data;
    // The frame holds the signal (session descriptions, candidates): only its ids are logged.
    logger().d(QStringLiteral("Submitting signal event: %1 to %2 device(s) of conversation %3, ws=%4")
                   .arg(message.data.signalId)
                   .arg(deviceIds.size())
                   .arg(conversationId, isConnected() ? QStringLiteral("connected") : QStringLiteral("not connected")));

    if (!type.isEmpty()) {
        QString failure;
        try {
            const auto options =
                Options$Mutation$NotifySignalToDevices(Variables$Mutation$NotifySignalToDevices(conversationId, data, deviceIds, type));
            QCoro::Task<QueryResult<Mutation$NotifySignalToDevices>> sending = mutate$NotifySignalToDevices(session.client, options);
            QueryResult<Mutation$NotifySignalToDevices> result = co_await std::move(sending);
            if (!result.exception)
                co_return true;
            failure = describeFailure(*result.exception);
        } catch (...) {
            failure = describeException(std::current_exception());
        }
        logger().e(QStringLiteral("Failed to notify signal devices"), failure);
        co_return false;
    }
    if (!isConnected()) {
        logger().w(QStringLiteral("Cannot submit signal event: websocket is not connected."));
        co_return false;
    }
    m_socket->sendTextMessage(message.toJson());
    co_return true;
}

// Asks for the credentials first and the server addresses second, and returns them only when both
// answers hold data; otherwise it throws, so a caller never gets half a result.
QCoro::Task<RTCData> WsRepositoryImpl::acquireRTCAuth()
{
    if (!m_session)
        throw TextException(kRtcFailure);
    const UserSession session = *m_session;
    QCoro::Task<QueryResult<Mutation$AcquireRtcAuth>> acquiring = mutate$AcquireRtcAuth(session.client);
    QueryResult<Mutation$AcquireRtcAuth> authResult = co_await std::move(acquiring);
    // The sign-in may have ended during the request. Checked after each wait, so that neither a
    // second request nor a result follows for a closed session.
    session.scope->throwIfClosed();
    const std::optional<Mutation$AcquireRtcAuth> auth = dataOrThrow(std::move(authResult));
    QCoro::Task<QueryResult<Query$ResolveRtcUrls>> resolving = query$ResolveRtcUrls(session.client);
    QueryResult<Query$ResolveRtcUrls> urlsResult = co_await std::move(resolving);
    session.scope->throwIfClosed();
    const std::optional<Query$ResolveRtcUrls> urls = dataOrThrow(std::move(urlsResult));
    if (!auth || !urls)
        throw TextException(kRtcFailure);
    RTCData rtc;
    rtc.username = auth->acquireRtcAuth().username();
    rtc.password = auth->acquireRtcAuth().password();
    rtc.stunUrls = urls->resolveRtcUrls().stunUrls();
    rtc.turnUrls = urls->resolveRtcUrls().turnUrls();
    co_return rtc;
}

} // namespace tolvic
