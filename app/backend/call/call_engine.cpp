/*
 * Runs one audio or video call at a time, from ringing to hang-up. Signals from the realtime
 * socket enter a queue that one coroutine drains in order, dropping those of another call or
 * device and handing the rest to handlers, which move the single call state through emitState. A
 * peer client carries the media and reports through callbacks bound to the call's id; its own
 * signals go out over the socket. Slow work runs in detached coroutines, which check after a wait
 * that the same call is still there. Calls end in teardown, which drops timers, page and queued
 * signals.
 */
#include "backend/call/call_engine.h"

#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/async/resume.h"
#include "backend/logger.h"
#include "backend/navigator.h"
#include "backend/prefs.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/session/user_repository.h"
#include "backend/repository/sync/data_sync.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/repository/sync/ws_repository.h"
#include "backend/service_registry.h"
#include "backend/text_exception.h"

#include <QJsonValue>
#include <QPointer>
#include <QTimer>
#include <QUuid>

namespace tolvic {

const QString CallEngine::kIncomingRingtone = QStringLiteral("packages/tolvic_core/assets/ringtones/incoming.mp3");
const QString CallEngine::kOutgoingRingtone = QStringLiteral("packages/tolvic_core/assets/ringtones/outgoing_ringing.mp3");

namespace {

// The data sync's conversation step for the signed-in user.
QCoro::Task<> fetchConversationsFromServer()
{
    // The DataSync object stays in this coroutine's frame until its step has finished.
    DataSync sync = DataSync::create();
    QCoro::Task<> running = sync.syncConversations();
    co_await std::move(running);
}

QString newCallId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

SignalData signalOf(SignalType type, std::optional<QString> callId)
{
    SignalData signal;
    signal.type = type;
    signal.callId = std::move(callId);
    return signal;
}

std::optional<QString> fullNameOf(const User &user)
{
    // Trimming covers a missing half: an empty first name with "Doe" gives "Doe", and two empty
    // names give a single space that trims to nothing.
    const QString name = (user.firstName + QLatin1Char(' ') + user.lastName).trimmed();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

// What a log line may say of a signal: its kind and ids, never descriptions or candidates.
QString describeEvent(const CallEvent &event)
{
    return QStringLiteral("%1 call=%2 from device %3 of %4 in %5")
        .arg(toJson(event.data.type), event.data.callId.value_or(QStringLiteral("-")), event.deviceId, event.participantId,
             event.conversationId);
}

// States and messages built outside the coroutines: GCC refuses braced lists inside them.
CallState startedState(CallSession session, CallMode mode)
{
    // Built on an empty state, so no connection time, duration or media flag of an earlier call is
    // carried over.
    return CallState{}.copyWith({.session = std::move(session), .phase = CallPhase::outgoing, .isVideoEnabled = mode == CallMode::video});
}

CallState withPhase(const CallState &state, CallPhase phase)
{
    return state.copyWith({.phase = phase});
}

QJsonObject descriptionSignal(const QString &type, const QString &sdp)
{
    return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("sdp"), sdp}};
}

// A destroyed timer handle must not be the one whose callback is running: it goes after the callback.
void retireLater(std::unique_ptr<TimerHandle> handle)
{
    if (!handle)
        return;
    // The zero timer's function holds the last reference, so the handle is destroyed on a later
    // turn of the event loop, when the timer callback has returned.
    std::shared_ptr<TimerHandle> held(std::move(handle));
    QTimer::singleShot(0, [held] {});
}

} // namespace

// The socket and the network repository are looked up once, here, so they must be registered
// before the engine is built. Without a socket no call events arrive and _sendSignal reports
// failure; without a network repository startOutgoingCall skips its network check. Options left
// empty get defaults: the data sync's conversation step, and never refusing a call.
CallEngine::CallEngine(Options options, QObject *parent)
    : QObject(parent)
    , m_clock(options.clock ? options.clock : &Clock::system())
    , m_peerClientFactory(std::move(options.peerClientFactory))
    , m_preparePage(std::move(options.preparePage))
    , m_fetchConversations(options.fetchConversations ? std::move(options.fetchConversations)
                                                      : std::function<QCoro::Task<>()>(&fetchConversationsFromServer))
    , m_refusesIncomingCalls(options.refusesIncomingCalls ? std::move(options.refusesIncomingCalls)
                                                          : std::function<bool()>([] { return false; }))
    , m_ringtone(std::move(options.ringtone))
{
    ServiceRegistry &registry = ServiceRegistry::instance();
    m_ws = registry.tryFind<WsRepository>();
    m_network = registry.tryFind<NetworkListenerRepository>();
    if (m_ws)
        m_events = connect(m_ws.get(), &WsRepository::callEvents, this, [this](const CallEvent &event) { _onCallEvent(event); });
    else
        logger().e(QStringLiteral("Error while processing call event stream"), QStringLiteral("no realtime socket is registered"));
}

CallEngine::~CallEngine()
{
    disconnect(m_events);
}

// The one place that assigns m_state. An equal state is dropped, so listeners hear only real
// changes, and nothing is emitted after close(). A directly connected listener runs before this
// returns, so callers should not rely on references into the old state afterwards.
void CallEngine::emitState(CallState next)
{
    if (m_closed || next == m_state)
        return;
    m_state = std::move(next);
    emit stateChanged();
}

void CallEngine::showMainWindow()
{
    if (const auto navigator = ServiceRegistry::instance().tryFind<Navigator>())
        navigator->showAndFocusWindow();
}

// ---- signals out ----

QCoro::Task<bool> CallEngine::_sendSignal(QString conversationId, SignalData signal, QStringList deviceIds)
{
    // A copy of the pointer keeps the socket object alive while the send is waiting.
    const std::shared_ptr<WsRepository> ws = m_ws;
    if (!ws)
        co_return false;
    // Only the first signal of a call names its mode here, as the event's type; the others pass an
    // empty type.
    const QString type = signal.type == SignalType::incomingCall && signal.callMode ? toJson(*signal.callMode) : QString();
    QCoro::Task<bool> sending = ws->submitEvent(conversationId, deviceIds, signal.toJsonText(), type);
    const bool sent = co_await std::move(sending);
    co_return sent;
}

// Sends without making the caller wait, and drops the result. Use _sendSignal where a failed send
// must change the call, as startOutgoingCall does. The arguments are moved into the coroutine, so
// the session they came from may be cleared right after this call.
void CallEngine::sendSignalDetached(QString conversationId, SignalData signal, QStringList deviceIds)
{
    const QString what = QStringLiteral("Error while sending the call signal ") + toJson(signal.type);
    startDetached(
        this,
        [this, conversationId = std::move(conversationId), signal = std::move(signal), deviceIds = std::move(deviceIds)]() -> GuardedTask {
            co_await _sendSignal(conversationId, signal, deviceIds);
        },
        what);
}

// An outgoing call first addresses all target devices of the other user. Once one of them is
// locked in, signals go to that one alone: with targets A and B and B locked, the result is just
// B.
QStringList CallEngine::_resolveTargetDeviceIds(const CallSession &session)
{
    if (session.activePeerDeviceId && !session.activePeerDeviceId->isEmpty())
        return QStringList{*session.activePeerDeviceId};
    return session.targetDeviceIds;
}

// A signal without a call id is matched by its conversation alone. True implies that the session
// holds a value, which callers use when they dereference it afterwards.
bool CallEngine::_eventMatchesSession(const CallEvent &event, const std::optional<CallSession> &session)
{
    if (!session)
        return false;
    if (event.data.callId && *event.data.callId != session->callId)
        return false;
    return session->conversationId == event.conversationId;
}

// Ties an outgoing call to the first target device that reacts. With targets A and B, a ready
// signal from B locks B, and pumpInbox then drops what A sends. A session that is incoming or
// already locked comes back as it is; an event of another call, or from a device that was not
// called, gives none and its handler ignores it.
std::optional<CallSession> CallEngine::_lockOutgoingTargetIfNeeded(const CallEvent &event)
{
    if (!m_state.session)
        return std::nullopt;
    const CallSession &session = *m_state.session;
    if (event.data.callId && *event.data.callId != session.callId)
        return std::nullopt;
    if (session.isIncoming || session.activePeerDeviceId)
        return session;
    if (session.targetDeviceIds.contains(event.deviceId)) {
        // A separate copy, because emitState replaces m_state and with it the session that the
        // reference above points to.
        CallSession locked = session.copyWith(event.deviceId);
        emitState(m_state.copyWith({.session = locked}));
        return locked;
    }
    return std::nullopt;
}

// Translates the page's JSON into a call signal and sends it to the peer. The session is the one
// the set-up was started with, so an outgoing call's signals go to the device locked by then.
// Types other than offer, answer and candidate are ignored.
void CallEngine::_handlePeerSignal(QJsonObject map, CallSession session)
{
    const QString type = map.value(QStringLiteral("type")).toString();
    SignalData signal = signalOf(SignalType::offer, session.callId);
    if (type == QLatin1String("offer") || type == QLatin1String("answer")) {
        signal.type = type == QLatin1String("offer") ? SignalType::offer : SignalType::answer;
        signal.sdp = map.value(QStringLiteral("sdp")).toString();
    } else if (type == QLatin1String("candidate")) {
        const QJsonObject candidate = map.value(QStringLiteral("candidate")).toObject();
        ICEPayload payload;
        // The two position fields are optional: a null or a value of another JSON type leaves them
        // unset instead of turning into an empty text or 0.
        if (candidate.value(QStringLiteral("sdpMid")).isString())
            payload.sdpMid = candidate.value(QStringLiteral("sdpMid")).toString();
        if (candidate.value(QStringLiteral("sdpMLineIndex")).isDouble())
            payload.sdpMLineIndex = candidate.value(QStringLiteral("sdpMLineIndex")).toInt();
        payload.sdp = candidate.value(QStringLiteral("candidate")).toString();
        signal.type = SignalType::iceCandidate;
        signal.payload = payload;
    } else {
        return;
    }
    sendSignalDetached(session.conversationId, std::move(signal), _resolveTargetDeviceIds(session));
}

// ---- starting, accepting, declining, ending ----

QCoro::Task<> CallEngine::startOutgoingCall(CallMode callMode, QString conversationId, std::optional<QString> peerAvatarId,
                                            QStringList targetDeviceIds, std::optional<QString> peerName, QString peerUserId)
{
    // The call is shown, rings and has its timeout before the first wait. Only then is the
    // signed-in user read and the invitation sent to the target devices. The set-up of the peer
    // does not begin here but in _handleCalleeReady, once one of the devices says it is ready.
    if (isClosed())
        co_return;
    if (m_state.isActive()) {
        emit errorForUser(QStringLiteral("A call session currently is active!"));
        co_return;
    }
    if (m_network && !m_network->isNetworkAvailable()) {
        emit errorForUser(QStringLiteral("No network connection"));
        co_return;
    }
    CallSession session;
    session.callId = newCallId();
    session.conversationId = conversationId;
    session.peerUserId = peerUserId;
    session.targetDeviceIds = targetDeviceIds;
    session.peerName = peerName;
    session.peerAvatarId = peerAvatarId;
    session.callMode = callMode;
    session.isIncoming = false;
    const QString callId = session.callId;
    emitState(startedState(session, callMode));
    startOutgoingLifecycle();
    preparePage(callId);

    const std::optional<QString> userId = Prefs::loggedInUserId();
    const std::shared_ptr<UserRepository> users = ServiceRegistry::instance().tryFind<UserRepository>();
    if (!userId || !users)
        co_return;
    // Everything after a wait first checks that the view model is still there.
    QPointer<CallEngine> self(this);
    std::optional<User> me;
    try {
        QCoro::Task<std::optional<User>> reading = users->getUser(*userId).getSingleOrNull();
        me = co_await std::move(reading);
    } catch (...) {
        logger().w(QStringLiteral("Unable to read the signed-in user for a call"), describeException(std::current_exception()));
    }
    if (!self || !me)
        co_return;
    SignalData signal = signalOf(SignalType::incomingCall, callId);
    signal.callerUserId = me->id;
    signal.callMode = callMode;
    signal.conversationId = conversationId;
    signal.callerName = me->firstName + QLatin1Char(' ') + me->lastName;
    signal.callerAvatarId = me->profilePicture;
    QCoro::Task<bool> sending = _sendSignal(conversationId, signal, targetDeviceIds);
    const bool sent = co_await std::move(sending);
    if (!self)
        co_return;
    // While the send was waiting, the user may have ended this call and begun another. The id
    // keeps a late failure from closing the newer call.
    if (!sent && m_state.session && m_state.session->callId == callId) {
        emit errorForUser(QStringLiteral("Unable to start call. Please check your connection and try again."));
        _closeCallSessionWithFailure();
    }
}

// Answers the ringing call: tells the caller's device that this side is ready, replays an offer
// that came early, and informs the user's other devices. A second press finds the phase changed
// and does nothing.
QCoro::Task<> CallEngine::onAcceptIncomingCall()
{
    if (!m_state.session || m_state.phase != CallPhase::incoming || m_isDeclining)
        co_return;
    stopIncomingLifecycle();
    // The phase must leave incoming before _handleOffer runs below, which would otherwise put the
    // offer back into the queue.
    emitState(withPhase(m_state, CallPhase::connecting));
    const CallSession session = *m_state.session;
    // The called side does not wait for ever for a call that never connects.
    m_acceptedCallTimeout = clock().startTimer(kAcceptedCallTimeout, false, [this, callId = session.callId] {
        retireLater(std::move(m_acceptedCallTimeout));
        // A timer of an earlier call must not close the present one, so the id is compared as well
        // as the phase.
        if (!m_state.session || m_state.session->callId != callId)
            return;
        if (m_state.phase == CallPhase::connecting || m_state.phase == CallPhase::reconnecting) {
            logger().w(QStringLiteral("The accepted call did not connect in time"));
            closeCallSession(true);
        }
    });
    // This signal makes the calling side open its peer and produce the offer.
    sendSignalDetached(session.conversationId, signalOf(SignalType::calleeReady, session.callId), _resolveTargetDeviceIds(session));
    if (m_pendingOffer) {
        CallEvent offer = std::move(*m_pendingOffer);
        m_pendingOffer.reset();
        _handleOffer(std::move(offer));
    } else {
        // Candidates collected while ringing are of use only together with the offer they
        // followed, and none came.
        m_pendingIncomingCandidates.clear();
    }

    // The user's other active devices get a disconnected signal for this call, since it has been
    // answered here. The current device is taken out of the list when its id is known.
    const std::optional<QString> userId = Prefs::loggedInUserId();
    const std::optional<QString> deviceId = Prefs::loggedInDeviceId();
    const std::shared_ptr<UserRepository> users = ServiceRegistry::instance().tryFind<UserRepository>();
    if (!userId || !users)
        co_return;
    QPointer<CallEngine> self(this);
    QCoro::Task<QStringList> reading = users->getActiveDeviceIdsForUser(*userId);
    QStringList devices = co_await std::move(reading);
    if (!self)
        co_return;
    if (deviceId)
        devices.removeAll(*deviceId);
    sendSignalDetached(session.conversationId, signalOf(SignalType::disconnected, session.callId), devices);
}

// Works only while the call rings. The flag blocks a second decline or an accept until teardown
// clears it, and closing with notice sends the caller a disconnected signal.
QCoro::Task<> CallEngine::onDeclineIncomingCall()
{
    if (!m_state.session || m_state.phase != CallPhase::incoming || m_isDeclining)
        co_return;
    m_isDeclining = true;
    closeCallSession(true);
}

// Hang-up by this side's user. The history entry must be sent before closing, because it reads the
// session and connection time that closing clears. In the busy phase _handlePeerBusy has already
// written the entry and the peer has no call to end, so the session is just closed.
void CallEngine::onEndCall()
{
    const std::optional<CallPhase> phase = m_state.phase;
    if (m_state.session && !m_state.session->isIncoming && phase != CallPhase::busy) {
        // Zero means that the call never connected, so the entry says cancelled; 42000 ms gives a
        // completed call of that length.
        const std::int64_t duration = connectedDurationMs();
        _sendCallStatusMessage(duration < 1 ? QStringLiteral("cancelled") : QStringLiteral("completed"), duration);
    }
    closeCallSession(phase != CallPhase::busy);
}

// Ends the call on this side without a signal to the peer. The incoming timeout uses it when
// nobody answers.
void CallEngine::closeIncomingCallOverlay()
{
    closeCallSession(false);
}

// Ends a call after an error. An outgoing call that never connected is recorded as failed, one
// that broke after connecting as completed with its duration; the called side records nothing. The
// entry is sent first because closing clears what it is built from.
void CallEngine::_closeCallSessionWithFailure()
{
    if (m_state.session && !m_state.session->isIncoming) {
        const std::int64_t duration = connectedDurationMs();
        _sendCallStatusMessage(duration < 1 ? QStringLiteral("failed") : QStringLiteral("completed"), duration);
    }
    closeCallSession(true);
}

// The common end of a call. The signal is built from the session first, then the resources go, and
// the empty state comes last, so listeners that react to it find no timer or page of the old call.
// Pass false when the peer already knows or must not be told.
void CallEngine::closeCallSession(bool notifyPeer)
{
    logger().i(QStringLiteral("Close call session"));
    if (notifyPeer && m_state.session) {
        const CallSession &session = *m_state.session;
        sendSignalDetached(session.conversationId, signalOf(SignalType::disconnected, session.callId), _resolveTargetDeviceIds(session));
    }
    teardown();
    emitState(CallState{});
}

// Drops everything that belongs to the running call except m_state, which the caller resets, and
// may be repeated without harm. A set-up still under way is not cancelled: _setupPeer notices
// after its wait that the call is over and disposes its client. One-shot timer callbacks move
// their own handle out with retireLater before they come here, so the resets do not destroy the
// timer that is running.
void CallEngine::teardown()
{
    stopIncomingLifecycle();
    stopOutgoingLifecycle();
    m_terminalCallStatusTimer.reset();
    m_acceptedCallTimeout.reset();
    stopRingtone();
    m_connectedTicker.reset();
    m_isDeclining = false;
    m_preparedPage.reset();
    m_preparedCallId.clear();
    // Taken out of the member before disposal starts, so no handler can pick up a client that is
    // closing.
    std::shared_ptr<CallPeerClient> old = std::move(m_peerClient);
    m_peerClient.reset();
    m_lastLocalMediaState.reset();
    m_pendingPeerSignals.clear();
    m_pendingOffer.reset();
    m_pendingIncomingCandidates.clear();
    if (old)
        disposeDetached(std::move(old));
}

// The final stop, after which incoming events and state changes are ignored. The page is disposed
// and the ringtone stopped through teardown, so this has to be called while the engine still
// exists. No last state is emitted: m_state keeps its value.
void CallEngine::close()
{
    if (m_closed)
        return;
    teardown();
    disconnect(m_events);
    m_inbox.clear();
    m_closed = true;
}

// ---- lifecycles and timers ----

void CallEngine::cancelLifecycleTimers()
{
    m_incomingCallTimeout.reset();
    m_outgoingCallTimeout.reset();
    m_terminalCallStatusTimer.reset();
}

// Stop and play share one coroutine, so the new tone starts only after the old one has stopped.
// Without a player the call goes on silently.
void CallEngine::restartRingtone(QString asset)
{
    if (!m_ringtone)
        return;
    // A ringtone stopped after the engine went does not start again.
    startDetached(
        this,
        [ringtone = m_ringtone, path = std::move(asset)]() -> GuardedTask {
            co_await ringtone->stop();
            co_await ringtone->playLooping(path);
        },
        QStringLiteral("Error while playing ringtone"));
}

void CallEngine::stopRingtone()
{
    if (!m_ringtone)
        return;
    startDetached(
        this, [ringtone = m_ringtone]() -> GuardedTask { co_await ringtone->stop(); }, QStringLiteral("Error while stopping ringtone"));
}

// Starts the ringing tone and the limit on how long the caller waits. _onPeerConnected removes the
// timer; if it fires before that, the call is recorded as noAnswer and the peer is told.
void CallEngine::startOutgoingLifecycle()
{
    cancelLifecycleTimers();
    restartRingtone(kOutgoingRingtone);
    m_outgoingCallTimeout = clock().startTimer(kOutgoingCallTimeout, false, [this] {
        // Moved out first, because closing the call below resets this member while its callback is
        // still running.
        retireLater(std::move(m_outgoingCallTimeout));
        const std::optional<CallPhase> phase = m_state.phase;
        if (phase == CallPhase::outgoing || phase == CallPhase::connecting || phase == CallPhase::reconnecting) {
            _sendCallStatusMessage(QStringLiteral("noAnswer"), 0);
            closeCallSession(true);
        }
    });
}

// Rings until the call is answered, declined or timed out. On timeout the caller gets no signal
// and no history entry is written here.
void CallEngine::startIncomingLifecycle()
{
    cancelLifecycleTimers();
    restartRingtone(kIncomingRingtone);
    m_incomingCallTimeout = clock().startTimer(kIncomingCallTimeout, false, [this] {
        retireLater(std::move(m_incomingCallTimeout));
        closeIncomingCallOverlay();
    });
}

void CallEngine::stopOutgoingLifecycle()
{
    m_outgoingCallTimeout.reset();
    stopRingtone();
}

void CallEngine::stopIncomingLifecycle()
{
    m_incomingCallTimeout.reset();
    stopRingtone();
}

// Adds one to the shown duration per tick, and pauses the count while the phase is anything but
// connected. Assigning the new timer replaces an earlier one, so a reconnection does not leave two
// tickers counting.
void CallEngine::restartConnectedTicker()
{
    m_connectedTicker = clock().startTimer(kConnectedTick, true, [this] {
        if (m_state.phase == CallPhase::connected)
            emitState(m_state.copyWith({.connectedDurationSeconds = m_state.connectedDurationSeconds + 1}));
    });
}

// ---- inbound events ----

void CallEngine::_onCallEvent(CallEvent event)
{
    // Events are only queued here; their handling may have to wait for database rows, and a later
    // event must not overtake an earlier one.
    if (isClosed())
        return;
    m_inbox.push_back(std::move(event));
    pumpInbox();
}

// Drains the queue with at most one coroutine, guarded by m_pumping. This keeps the order: if a
// disconnected signal arrives while mayRing is still checking the incoming call before it, the
// call rings first and is then closed, rather than ringing after its end.
void CallEngine::pumpInbox()
{
    if (m_pumping || isClosed())
        return;
    m_pumping = true;
    QPointer<CallEngine> self(this);
    startDetached(
        this,
        [this]() -> GuardedTask {
            while (!m_inbox.empty() && !isClosed()) {
                // Taken out of the queue before any wait or failure, so an event that throws is
                // not handled a second time.
                CallEvent event = std::move(m_inbox.front());
                m_inbox.pop_front();
                // Nothing from any device of the signed-in user is handled.
                if (event.participantId == Prefs::loggedInUserId()) {
                    logger().d(QStringLiteral("Dropping a call signal of our own user: ") + describeEvent(event));
                    continue;
                }
                // With a call present, a signal must carry its id, or none, and come from the
                // locked device if there is one. An incoming call is let through so that
                // _handleIncomingCall can answer it with busy.
                if (m_state.session && event.data.type != SignalType::incomingCall) {
                    const CallSession &session = *m_state.session;
                    if ((event.data.callId && *event.data.callId != session.callId)
                        || (session.activePeerDeviceId && event.deviceId != *session.activePeerDeviceId)) {
                        logger().d(QStringLiteral("Dropping a call signal of another call or device: ") + describeEvent(event));
                        continue;
                    }
                }
                logger().d(QStringLiteral("[WebRTC] call event: ") + describeEvent(event));
                std::optional<User> caller;
                if (event.data.type == SignalType::incomingCall) {
                    // The only wait in the loop. An empty result means that the call was refused
                    // and logged, and the next event follows.
                    caller = co_await mayRing(event);
                    if (!caller)
                        continue;
                }
                try {
                    // A handler's exception is caught per event, so one bad signal does not stop
                    // those behind it.
                    dispatch(std::move(event), std::move(caller));
                } catch (...) {
                    logger().e(QStringLiteral("Error while processing call event stream"), describeException(std::current_exception()));
                }
            }
            // There is no wait between the last look at the queue and this line, so an event
            // cannot slip in and remain without a pump.
            m_pumping = false;
        },
        QStringLiteral("Error while processing call event stream"),
        [self](std::exception_ptr) {
            // If the loop itself failed, the flag is cleared and the rest of the queue gets a new
            // coroutine. Without this, the engine would stay deaf to signals.
            if (!self)
                return;
            self->m_pumping = false;
            self->pumpInbox();
        });
}

namespace {

// What the stored rows say about an incoming call: it may ring (with its caller), it is refused
// for good, or a row it needs is not stored yet.
struct RingCheck {
    // checkStoredRows returns with exactly one of the three set.
    std::optional<User> caller;
    std::optional<QString> refusal;
    std::optional<QString> missing;
};

QCoro::Task<RingCheck> checkStoredRows(std::shared_ptr<ConversationRepository> conversations, std::shared_ptr<UserRepository> users,
                                       QString conversationId, QString participantId)
{
    RingCheck check;
    // A row that is absent may still arrive by synchronisation, so it counts as missing and may be
    // fetched. A deleted or group conversation is already known, so that answer is final.
    const std::optional<Conversation> conversation = co_await conversations->fetchConversation(conversationId).getSingleOrNull();
    if (!conversation) {
        check.missing = QStringLiteral("not a stored one-to-one conversation");
        co_return check;
    }
    if (conversation->deletedAt || conversation->type != ConversationType::oneToOne) {
        check.refusal = QStringLiteral("not a stored one-to-one conversation");
        co_return check;
    }
    const bool member = co_await conversations->isUserActiveMember(conversationId, participantId);
    if (!member) {
        // Membership rows come with the conversation's; one that is stored without them is a
        // conversation the caller is not (or no longer) in.
        check.refusal = QStringLiteral("the caller is not an active member of the conversation");
        co_return check;
    }
    check.caller = co_await users->getUser(participantId).getSingleOrNull();
    if (!check.caller)
        check.missing = QStringLiteral("the caller is not a known user");
    co_return check;
}

} // namespace

// Decides whether an incoming call may ring, and returns the caller from the stored rows. The
// conversation must be one-to-one and stored, and the sender an active member and known user. In
// doubt the answer is no: missing repositories, a failed check or a row still absent after one
// fetch all give none.
QCoro::Task<std::optional<User>> CallEngine::mayRing(CallEvent event)
{
    const auto refuse = [&event](const QString &why) {
        logger().w(QStringLiteral("Dropping an incoming call: ") + why + QStringLiteral(" (") + describeEvent(event) + QLatin1Char(')'));
    };
    const SignalData &signal = event.data;
    const std::optional<QString> named =
        signal.conversationId ? signal.conversationId : (signal.data ? signal.data->conversationId : std::nullopt);
    // The checks below use the event's conversation, while _handleIncomingCall prefers the one
    // named in the signal. If the two could differ, a call could be checked against one
    // conversation and ring for another.
    if (named && *named != event.conversationId) {
        refuse(QStringLiteral("the signal names another conversation"));
        co_return std::nullopt;
    }
    ServiceRegistry &registry = ServiceRegistry::instance();
    const std::shared_ptr<ConversationRepository> conversations = registry.tryFind<ConversationRepository>();
    const std::shared_ptr<UserRepository> users = registry.tryFind<UserRepository>();
    if (!conversations || !users) {
        refuse(QStringLiteral("nobody is signed in"));
        co_return std::nullopt;
    }
    QPointer<CallEngine> self(this);
    try {
        RingCheck check = co_await checkStoredRows(conversations, users, event.conversationId, event.participantId);
        if (check.missing && self && !isClosed()) {
            // A first call from a new contact: the conversation (or its caller) reaches this
            // device through synchronisation, which may not have run yet. Fetch once, then check
            // again by the same rules.
            logger().i(QStringLiteral("Fetching conversations for an incoming call: ") + *check.missing + QStringLiteral(" (")
                       + describeEvent(event) + QLatin1Char(')'));
            // Copied into the coroutine, so the function stays alive even if the engine goes
            // during the fetch.
            std::function<QCoro::Task<>()> fetch = m_fetchConversations;
            try {
                QCoro::Task<> fetching = fetch();
                co_await std::move(fetching);
            } catch (...) {
                logger().w(QStringLiteral("Fetching conversations for an incoming call failed: ")
                           + describeException(std::current_exception()));
            }
            if (!self || isClosed())
                co_return std::nullopt;
            // A failed fetch is only logged, since this second look at the rows decides. The rows
            // may have been stored anyway.
            check = co_await checkStoredRows(conversations, users, event.conversationId, event.participantId);
        }
        // What is still missing now counts as refused, so there is one fetch per call and no loop.
        if (check.refusal || check.missing) {
            refuse(check.refusal ? *check.refusal : *check.missing);
            co_return std::nullopt;
        }
        co_return check.caller;
    } catch (...) {
        refuse(QStringLiteral("the checks failed: ") + describeException(std::current_exception()));
    }
    co_return std::nullopt;
}

// The handlers return without waiting; what takes time goes into detached coroutines. The next
// event can therefore be handled while a page is still opening, which is why _handleIceCandidate
// has its queues.
void CallEngine::dispatch(CallEvent event, std::optional<User> caller)
{
    switch (event.data.type) {
    case SignalType::incomingCall:
        if (caller)
            _handleIncomingCall(std::move(event), std::move(*caller));
        break;
    case SignalType::calleeRinging:
        _handleCalleeRinging(event);
        break;
    case SignalType::calleeReady:
        _handleCalleeReady(std::move(event));
        break;
    case SignalType::offer:
        _handleOffer(std::move(event));
        break;
    case SignalType::answer:
        _handleAnswer(std::move(event));
        break;
    case SignalType::iceCandidate:
        _handleIceCandidate(std::move(event));
        break;
    case SignalType::audioToggled:
        _handleRemoteAudioToggled(event);
        break;
    case SignalType::videoToggled:
        _handleRemoteVideoToggled(event);
        break;
    case SignalType::callOnHoldToggled:
        break;
    case SignalType::disconnected:
        _handlePeerDeclinedOrEnded(event);
        break;
    case SignalType::busy:
        _handlePeerBusy(event);
        break;
    }
}

// Turns a checked invitation into a ringing call, or answers it with busy when a call is already
// active or the application refuses calls. pumpInbox has already run mayRing, so caller is a
// stored user.
void CallEngine::_handleIncomingCall(CallEvent event, User caller)
{
    const SignalData &signal = event.data;
    if (m_state.isActive()) {
        const CallSession &session = *m_state.session;
        // With call c1 from device A active, c1 from A again is ignored. An invitation for c2, or
        // from another device B, gets a busy signal that goes only to its sender, and the active
        // call is not touched.
        const bool sameCall = !signal.callId || *signal.callId == session.callId;
        if (sameCall && session.activePeerDeviceId == event.deviceId) {
            logger().d(QStringLiteral("Ignoring a repeated incoming call"));
            return;
        }
        sendSignalDetached(event.conversationId, signalOf(SignalType::busy, signal.callId), QStringList{event.deviceId});
        return;
    }
    if (m_refusesIncomingCalls()) {
        // Nothing could show or answer this call: the caller hears at once that it cannot ring.
        logger().i(QStringLiteral("Answering an incoming call busy: the application cannot show it now"));
        sendSignalDetached(event.conversationId, signalOf(SignalType::busy, signal.callId), QStringList{event.deviceId});
        return;
    }
    const CallMode mode = signal.callMode.value_or(CallMode::audio);
    QString conversationId = event.conversationId;
    // mayRing lets a named conversation pass only if it equals the event's, so each of these
    // choices yields the same id.
    if (signal.conversationId)
        conversationId = *signal.conversationId;
    else if (signal.data && signal.data->conversationId)
        conversationId = *signal.data->conversationId;
    // A call without an id gets a local one, so timers and page callbacks can still tell it from a
    // later call.
    const QString callId = signal.callId.value_or(newCallId());

    sendSignalDetached(conversationId, signalOf(SignalType::calleeRinging, signal.callId), QStringList{event.deviceId});

    CallSession session;
    session.callId = callId;
    session.conversationId = conversationId;
    session.peerUserId = event.participantId;
    session.targetDeviceIds = QStringList{event.deviceId};
    // The caller's device is known from the start, so an incoming call needs no locking and
    // pumpInbox drops signals from other devices at once.
    session.activePeerDeviceId = event.deviceId;
    session.peerName = fullNameOf(caller);
    session.peerAvatarId = caller.profilePicture;
    session.callMode = mode;
    session.isIncoming = true;
    emitState(CallState{}.copyWith({.session = session, .phase = CallPhase::incoming, .isVideoEnabled = mode == CallMode::video}));
    startIncomingLifecycle();
    preparePage(callId);
    showMainWindow();
}

void CallEngine::_handleCalleeRinging(const CallEvent &event)
{
    // Only while still calling: a late or repeated one changes nothing once the call moved on.
    if (_eventMatchesSession(event, m_state.session) && !m_state.session->isIncoming && m_state.phase == CallPhase::outgoing)
        emitState(m_state.copyWith({.phase = CallPhase::outgoing}));
}

// The first called device that is ready wins: the call is locked to it, and this side opens the
// peer as the initiator, which leads to the offer.
void CallEngine::_handleCalleeReady(CallEvent event)
{
    const std::optional<CallSession> session = _lockOutgoingTargetIfNeeded(event);
    if (!session || !_eventMatchesSession(event, session)) {
        logger().d(QStringLiteral("Session is null || not same convo id"));
        return;
    }
    if (session->isIncoming) {
        logger().d(QStringLiteral("WRONG: Incoming call"));
        return;
    }
    // A repeated one (the peer is set up already or being set up) changes nothing.
    if (m_state.phase != CallPhase::outgoing)
        return;
    stopRingtone();
    // Set before the set-up starts, so a repeated ready signal stops at the phase check above
    // instead of opening a second page.
    emitState(m_state.copyWith({.phase = CallPhase::connecting}));
    const CallSession locked = *session;
    startDetached(
        this,
        [this, locked]() -> GuardedTask {
            try {
                co_await _setupPeer(locked, true);
            } catch (const OwnerGoneException &) {
                // The engine no longer exists, so no member may be touched here. The exception
                // goes on to the code that started the coroutine.
                throw;
            } catch (...) {
                logger().e(QStringLiteral("Error while setting up peer: ") + describeException(std::current_exception()));
                // The set-up may fail long after this call was replaced, and then the newer call
                // must be left alone.
                if (m_state.session && m_state.session->callId == locked.callId)
                    _closeCallSessionWithFailure();
            }
        },
        QStringLiteral("Error while setting up peer"));
}

// Passes the peer's session description to the page. While an incoming call still rings, the offer
// is kept and onAcceptIncomingCall calls this method again with it. After that the peer is set up
// if there is none yet, then it gets the offer, then the candidates that came early.
void CallEngine::_handleOffer(CallEvent event)
{
    const std::optional<CallSession> session = m_state.session;
    if (!_eventMatchesSession(event, session) || event.data.sdp.value_or(QString()).isEmpty())
        return;
    if (session->isIncoming && m_state.phase == CallPhase::incoming) {
        logger().d(QStringLiteral("Queueing offer until incoming call is accepted."));
        // A newer offer replaces the queued one, and the candidates gathered so far belonged to
        // the old one.
        if (m_pendingOffer)
            m_pendingIncomingCandidates.clear();
        m_pendingOffer = std::move(event);
        return;
    }
    const CallSession current = *session;
    const QString sdp = *event.data.sdp;
    startDetached(
        this,
        [this, current, sdp]() -> GuardedTask {
            const auto sameCall = [this, &current] { return m_state.session && m_state.session->callId == current.callId; };
            try {
                // If a set-up for this call is under way, this waits for it. Waiting brings no
                // result with it, so the call and the client are both checked again afterwards.
                if (!m_peerClient)
                    co_await _setupPeer(current, false);
                if (!sameCall())
                    co_return;
                const std::shared_ptr<CallPeerClient> client = m_peerClient;
                if (!client)
                    throw TextException(QStringLiteral("The call page is not available"));
                // The offer goes first: WebRTC does not accept candidates before the remote
                // description is set.
                co_await client->signal(descriptionSignal(QStringLiteral("offer"), sdp));
                if (current.isIncoming) {
                    // Moved to a local list, because a teardown during one of the waits below
                    // clears the member while the loop is running.
                    std::vector<QJsonObject> candidates = std::move(m_pendingIncomingCandidates);
                    m_pendingIncomingCandidates.clear();
                    for (const QJsonObject &candidate : candidates)
                        co_await client->signal(candidate);
                }
                // An offer can also arrive in the middle of a connected call. The phase then stays
                // connected.
                if (sameCall() && m_state.phase != CallPhase::connected)
                    emitState(withPhase(m_state, CallPhase::connecting));
            } catch (const OwnerGoneException &) {
                throw;
            } catch (...) {
                logger().e(QStringLiteral("Error while handling remote offer"), describeException(std::current_exception()));
                if (sameCall())
                    _closeCallSessionWithFailure();
            }
        },
        QStringLiteral("Error while handling remote offer"));
}

// Completes the exchange that this side began. Without a page there is no offer that the answer
// could belong to, so it is ignored. The coroutine holds its own pointer to the client, which
// stays valid if the call ends during the wait.
void CallEngine::_handleAnswer(CallEvent event)
{
    const std::optional<CallSession> session = _lockOutgoingTargetIfNeeded(event);
    if (!session || !_eventMatchesSession(event, session) || event.data.sdp.value_or(QString()).isEmpty() || !m_peerClient)
        return;
    const std::shared_ptr<CallPeerClient> client = m_peerClient;
    const QString callId = session->callId;
    const QString sdp = *event.data.sdp;
    startDetached(
        this,
        [this, client, callId, sdp]() -> GuardedTask {
            const auto sameCall = [this, &callId] { return m_state.session && m_state.session->callId == callId; };
            try {
                co_await client->signal(descriptionSignal(QStringLiteral("answer"), sdp));
                if (!sameCall())
                    co_return;
                stopRingtone();
                if (m_state.phase != CallPhase::connected)
                    emitState(withPhase(m_state, CallPhase::connecting));
            } catch (const OwnerGoneException &) {
                throw;
            } catch (...) {
                logger().e(QStringLiteral("Error while handling remote answer"), describeException(std::current_exception()));
                if (sameCall())
                    _closeCallSessionWithFailure();
            }
        },
        QStringLiteral("Error while handling remote answer"));
}

// Routes a network candidate by how far the call has come. While an incoming call rings it waits
// for the offer, during set-up it waits in m_pendingPeerSignals for _setupPeer to replay it, and
// afterwards it goes straight to the page.
void CallEngine::_handleIceCandidate(CallEvent event)
{
    const std::optional<CallSession> session = _lockOutgoingTargetIfNeeded(event);
    if (!session || !_eventMatchesSession(event, session) || !event.data.payload)
        return;
    const ICEPayload &payload = *event.data.payload;
    QJsonObject inner;
    // Absent fields are sent as JSON null, so the page finds all three keys each time.
    inner.insert(QStringLiteral("candidate"), payload.sdp ? QJsonValue(*payload.sdp) : QJsonValue());
    inner.insert(QStringLiteral("sdpMid"), payload.sdpMid ? QJsonValue(*payload.sdpMid) : QJsonValue());
    inner.insert(QStringLiteral("sdpMLineIndex"), payload.sdpMLineIndex ? QJsonValue(*payload.sdpMLineIndex) : QJsonValue());
    const QJsonObject candidate{{QStringLiteral("type"), QStringLiteral("candidate")}, {QStringLiteral("candidate"), inner}};
    if (session->isIncoming && m_state.phase == CallPhase::incoming) {
        m_pendingIncomingCandidates.push_back(candidate);
    } else if (!m_peerClient) {
        m_pendingPeerSignals.push_back(candidate);
    } else {
        startDetached(
            this, [client = m_peerClient, candidate]() -> GuardedTask { co_await client->signal(candidate); },
            QStringLiteral("Error while handing a candidate to the call page"));
    }
}

void CallEngine::_handleRemoteAudioToggled(const CallEvent &event)
{
    if (!_eventMatchesSession(event, m_state.session))
        return;
    // A signal that does not say whether the microphone is on counts as on.
    const bool enabled = event.data.data ? event.data.data->enabled.value_or(true) : true;
    emitState(_resolveMediaState(std::nullopt, std::nullopt, enabled, std::nullopt, std::nullopt));
    if (m_peerClient)
        startDetached(
            this, [client = m_peerClient, enabled]() -> GuardedTask { co_await client->setRemoteMediaState(enabled, std::nullopt); },
            QStringLiteral("Error while passing on the remote microphone"));
}

// Updates the shown state even before a page exists, and tells the page once there is one. As with
// audio, a signal without the flag counts as on.
void CallEngine::_handleRemoteVideoToggled(const CallEvent &event)
{
    if (!_eventMatchesSession(event, m_state.session))
        return;
    const bool enabled = event.data.data ? event.data.data->enabled.value_or(true) : true;
    emitState(_resolveMediaState(std::nullopt, std::nullopt, std::nullopt, enabled, std::nullopt));
    if (!m_peerClient)
        return;
    startDetached(
        this, [client = m_peerClient, enabled]() -> GuardedTask { co_await client->setRemoteMediaState(std::nullopt, enabled); },
        QStringLiteral("Error while passing on the remote video"));
    // Video that is switched on also asks the page to make sure that it receives the picture;
    // switching it off needs no such step.
    if (enabled)
        startDetached(
            this, [client = m_peerClient]() -> GuardedTask { co_await client->ensureRemoteVideoReceiving(); },
            QStringLiteral("Error while receiving the remote video"));
}

// The peer hung up or declined. For an outgoing call, a duration of zero is recorded as rejected
// and anything longer as completed. The peer already knows, so closing sends no signal back.
void CallEngine::_handlePeerDeclinedOrEnded(const CallEvent &event)
{
    const std::optional<CallSession> session = _lockOutgoingTargetIfNeeded(event);
    if (!session || !_eventMatchesSession(event, session))
        return;
    if (!session->isIncoming) {
        const std::int64_t duration = connectedDurationMs();
        _sendCallStatusMessage(duration < 1 ? QStringLiteral("rejected") : QStringLiteral("completed"), duration);
    }
    closeCallSession(false);
}

// Ends the attempt but keeps the session for a while, so that the busy state can be shown. This is
// why it clears timers, page and queues itself instead of calling closeCallSession, which empties
// the state at once. The timer does that later.
void CallEngine::_handlePeerBusy(const CallEvent &event)
{
    const std::optional<CallSession> session = _lockOutgoingTargetIfNeeded(event);
    if (!session || !_eventMatchesSession(event, session) || session->isIncoming)
        return;
    _sendCallStatusMessage(QStringLiteral("busy"), 0);
    stopIncomingLifecycle();
    stopOutgoingLifecycle();
    m_acceptedCallTimeout.reset();
    m_connectedTicker.reset();
    m_terminalCallStatusTimer.reset();
    m_preparedPage.reset();
    m_preparedCallId.clear();
    std::shared_ptr<CallPeerClient> old = std::move(m_peerClient);
    m_peerClient.reset();
    m_pendingPeerSignals.clear();
    m_lastLocalMediaState.reset();
    if (old)
        disposeDetached(std::move(old));
    // Duration and connection time are cleared along with the change of phase, so the busy state
    // shows no leftover call time.
    emitState(m_state.copyWith({.session = *session, .phase = CallPhase::busy, .connectedDurationSeconds = 0, .clearConnectedAt = true}));
    m_terminalCallStatusTimer = clock().startTimer(kTerminalCallStatusDuration, false, [this] {
        retireLater(std::move(m_terminalCallStatusTimer));
        if (m_state.phase == CallPhase::busy)
            closeCallSession(false);
    });
}

// ---- the page ----

void CallEngine::preparePage(const QString &callId)
{
    // A page prepared for an earlier call is dropped first. The call id is stored beside the page,
    // so that _setupPeer hands it only to the call it was made for.
    m_preparedPage.reset();
    m_preparedCallId.clear();
    if (!m_preparePage)
        return;
    // The page starts while the call rings: answering it then only shows the window and
    // starts the media.
    m_preparedPage = m_preparePage();
    if (m_preparedPage)
        m_preparedCallId = callId;
}

// Suspends a coroutine until the set-up under way ends. It does not tell whether that worked, so
// whoever waited must look at m_peerClient.
struct CallEngine::SetupWaiter {
    explicit SetupWaiter(CallEngine *owner)
        : self(owner)
    {
    }
    CallEngine *self;
    bool await_ready() const noexcept { return !self->m_setupCallId; }
    void await_suspend(std::coroutine_handle<> handle) { self->m_setupWaiters.push_back(handle); }
    void await_resume() const noexcept {}
};

// Called on success, on failure and when the call has ended meanwhile, so waiters are not left
// hanging. The list is moved out first and the handles are resumed from the event loop, so their
// code does not run inside this method.
void CallEngine::finishSetup()
{
    m_setupCallId.reset();
    auto waiting = std::move(m_setupWaiters);
    m_setupWaiters.clear();
    for (auto handle : waiting)
        resumeFromEventLoop(handle);
}

// Opens the peer client for a call: gets the server data, builds the callbacks, waits for the page
// to start, then hands over the queued candidates. isInitiator is true on the calling side. It
// returns at once if a client exists. Errors are thrown to the caller, which decides whether to
// close the call.
QCoro::Task<> CallEngine::_setupPeer(CallSession session, bool isInitiator)
{
    if (m_peerClient)
        co_return;
    if (m_setupCallId && *m_setupCallId == session.callId) {
        // One set-up per call: wait for the one under way.
        SetupWaiter waiter(this);
        co_await waiter;
        co_return;
    }
    m_setupCallId = session.callId;
    m_lastLocalMediaState.reset();
    QPointer<CallEngine> self(this);
    try {
        if (!m_ws)
            throw TextException(QStringLiteral("Cannot retrieve auth or rtc urls"));
        QCoro::Task<RTCData> acquiring = m_ws->acquireRTCAuth();
        const RTCData rtc = co_await std::move(acquiring);
        if (!self)
            throw OwnerGoneException();
        const QString callId = session.callId;
        // Callbacks of a client whose call has ended reach nothing.
        const auto current = [self, callId]() -> CallEngine * {
            if (!self || !self->m_state.session || self->m_state.session->callId != callId)
                return nullptr;
            return self.data();
        };
        CallPeerClientArguments arguments;
        arguments.rtcData = rtc;
        arguments.isInitiator = isInitiator;
        arguments.initialCallMode = session.callMode;
        arguments.peerName = session.peerName;
        // The session is captured as it is now, already locked for an outgoing call, so the page's
        // signals reach the right device.
        arguments.onSignal = [current, session](QJsonObject map) {
            if (auto *vm = current())
                vm->_handlePeerSignal(std::move(map), session);
        };
        arguments.onConnected = [current] {
            if (auto *vm = current())
                vm->_onPeerConnected();
        };
        arguments.onClosed = [current] {
            if (auto *vm = current())
                vm->_onPeerClosed();
        };
        arguments.onError = [current](QString message) {
            if (auto *vm = current())
                vm->_onPeerError(std::move(message));
        };
        arguments.onLocalMediaStateChanged = [current](LocalMediaState state) {
            if (auto *vm = current())
                vm->_onLocalMediaStateChanged(state);
        };
        arguments.onEndCallRequested = [current] {
            if (auto *vm = current())
                vm->_onEndCallRequested();
        };
        // A page prepared for another call is not used; the client then gets none.
        if (m_preparedPage && m_preparedCallId == session.callId) {
            arguments.preparedPage = std::move(m_preparedPage);
            m_preparedPage.reset();
            m_preparedCallId.clear();
        }
        if (!m_peerClientFactory)
            throw TextException(QStringLiteral("No call page can be opened"));
        std::shared_ptr<CallPeerClient> client = m_peerClientFactory(std::move(arguments));
        QCoro::Task<> initializing = client->initialize();
        co_await std::move(initializing);
        if (!self) {
            // The engine is gone: its page still closes.
            startDetached(client->dispose(), QStringLiteral("Error while closing the call page")); // lint-coroutines: allow
            throw OwnerGoneException();
        }
        if (!m_state.session || m_state.session->callId != session.callId) {
            // The call ended while the page opened: nothing of it stays.
            disposeDetached(std::move(client));
            finishSetup();
            co_return;
        }
        // Set only after the page has started. Until then _handleIceCandidate sees no client and
        // queues, and the loop below replays what was queued.
        m_peerClient = client;
        std::vector<QJsonObject> pending = std::move(m_pendingPeerSignals);
        m_pendingPeerSignals.clear();
        for (const QJsonObject &signal : pending) {
            QCoro::Task<> handing = client->signal(signal);
            co_await std::move(handing);
            if (!self)
                throw OwnerGoneException();
        }
    } catch (const OwnerGoneException &) {
        // finishSetup is not called on this path, because its members went with the engine.
        throw;
    } catch (...) {
        // The waiters are woken on failure too. They find no client and handle that themselves.
        if (self)
            finishSetup();
        throw;
    }
    finishSetup();
}

void CallEngine::disposeDetached(std::shared_ptr<CallPeerClient> client)
{
    startDetached(
        this, [client = std::move(client)]() -> GuardedTask { co_await client->dispose(); },
        QStringLiteral("Error while closing the call page"));
}

// Marks the call as connected and ends the timeouts that would have closed it. Repeated reports
// are ignored.
void CallEngine::_onPeerConnected()
{
    if (!m_state.session || !m_state.phase || m_state.phase == CallPhase::connected)
        return;
    m_outgoingCallTimeout.reset();
    m_acceptedCallTimeout.reset();
    stopRingtone();
    restartConnectedTicker();
    // A connection time from before means a reconnection. It is kept, so the duration still counts
    // from the first connection.
    if (m_state.connectedAt) {
        emitState(m_state.copyWith({.phase = CallPhase::connected}));
        return;
    }
    emitState(m_state.copyWith({.phase = CallPhase::connected, .connectedAt = clock().nowUtc(), .connectedDurationSeconds = 0}));
    const bool video = m_state.session->callMode == CallMode::video;
    emitState(_resolveMediaState(video, std::nullopt, std::nullopt, video, std::nullopt));
    const std::optional<LocalMediaState> local = m_lastLocalMediaState;
    // Media is asked for only when the last report lacks something the call needs: a video call
    // with a microphone but no camera activates, an audio call with a microphone does not. No
    // report at all counts as lacking.
    const bool lacking = !local || (video ? (!local->hasAudio || !local->hasVideo) : !local->hasAudio);
    if (lacking)
        activateMediaDetached(video ? CallMode::video : CallMode::audio);
}

// Asks the page to open microphone and, for video, camera. A failure is logged and the call goes
// on, since the other side can still be heard.
void CallEngine::activateMediaDetached(CallMode mode)
{
    const std::shared_ptr<CallPeerClient> client = m_peerClient;
    if (!client)
        return;
    startDetached(
        this,
        [this, client, mode]() -> GuardedTask {
            try {
                co_await client->activateMedia(mode);
            } catch (const OwnerGoneException &) {
                throw;
            } catch (...) {
                logger().e(QStringLiteral("Error activating media devices"), describeException(std::current_exception()));
                co_return;
            }
            // The call may have ended or got another client during the wait, and its state must
            // not be changed by this result.
            if (m_peerClient != client)
                co_return;
            const bool video = mode == CallMode::video;
            emitState(_resolveMediaState(video, std::nullopt, std::nullopt, video, std::nullopt));
        },
        QStringLiteral("Error activating media devices"));
}

// The peer is told, since the page closed while the call was active. After closeCallSession the
// session is empty, so the page's own closing does not come back here and end the call twice.
void CallEngine::_onPeerClosed()
{
    if (m_state.isActive())
        closeCallSession(true);
}

void CallEngine::_onPeerError(QString message)
{
    logger().e(QStringLiteral("WebRTC peer error: ") + message);
    _closeCallSessionWithFailure();
}

// Takes over the page's report on microphone, camera and screen sharing, and tells the peer what
// changed. The report is also kept for _onPeerConnected, which uses it to see whether media is
// lacking.
void CallEngine::_onLocalMediaStateChanged(LocalMediaState state)
{
    if (!m_state.isActive())
        return;
    const std::optional<LocalMediaState> previous = m_lastLocalMediaState;
    m_lastLocalMediaState = state;
    emitState(_resolveMediaState(state.isVideoEnabled, state.isAudioEnabled, std::nullopt, std::nullopt, state.isScreenSharing));
    // The first report is only the baseline and sends nothing. If it says the microphone is on and
    // the next says off, one audioToggled signal with enabled false goes out.
    if (!previous || !m_state.session)
        return;
    const CallSession &session = *m_state.session;
    const auto toggled = [&session](SignalType type, bool enabled) {
        SignalData signal = signalOf(type, session.callId);
        ExtraData data;
        data.conversationId = session.conversationId;
        data.enabled = enabled;
        signal.data = data;
        return signal;
    };
    if (previous->isAudioEnabled != state.isAudioEnabled)
        sendSignalDetached(session.conversationId, toggled(SignalType::audioToggled, state.isAudioEnabled),
                           _resolveTargetDeviceIds(session));
    // This signal follows hasVideo, not the isVideoEnabled flag that the shown state uses.
    if (previous->hasVideo != state.hasVideo)
        sendSignalDetached(session.conversationId, toggled(SignalType::videoToggled, state.hasVideo), _resolveTargetDeviceIds(session));
}

void CallEngine::_onEndCallRequested()
{
    if (m_state.isActive())
        onEndCall();
}

// Returns a changed copy of the state, in which an empty argument keeps the present value. Nothing
// is shown until the caller passes the result to emitState.
CallState CallEngine::_resolveMediaState(std::optional<bool> isVideoEnabled, std::optional<bool> isAudioEnabled,
                                         std::optional<bool> isRemoteAudioEnabled, std::optional<bool> isRemoteVideoEnabled,
                                         std::optional<bool> isScreenSharing) const
{
    CallState next = m_state;
    next.isVideoEnabled = isVideoEnabled.value_or(m_state.isVideoEnabled);
    next.isAudioEnabled = isAudioEnabled.value_or(m_state.isAudioEnabled);
    next.isRemoteAudioEnabled = isRemoteAudioEnabled.value_or(m_state.isRemoteAudioEnabled);
    next.isRemoteVideoEnabled = isRemoteVideoEnabled.value_or(m_state.isRemoteVideoEnabled);
    next.isScreenSharing = isScreenSharing.value_or(m_state.isScreenSharing);
    // The mode follows the media: when the peer turns on video in an audio call, the call becomes
    // a video call, and it turns back once no side sends video and no screen is shared.
    // _sendCallStatusMessage records the mode that holds at the end.
    if (next.session)
        next.session->callMode =
            next.isVideoEnabled || next.isRemoteVideoEnabled || next.isScreenSharing ? CallMode::video : CallMode::audio;
    return next;
}

// ---- call history ----

std::int64_t CallEngine::connectedDurationMs() const
{
    // A call that never connected has no start time and lasts 0, which the callers read as
    // cancelled, rejected or failed.
    if (!m_state.connectedAt)
        return 0;
    const std::int64_t ms = m_state.connectedAt->msecsTo(clock().nowUtc());
    // If the system clock was set back during the call, the difference can be zero or negative.
    // The tick count stands in then: 95 ticks give 95000 ms.
    if (ms <= 0)
        return static_cast<std::int64_t>(m_state.connectedDurationSeconds) * 1000;
    return ms;
}

// Writes the call into the conversation's history. Its callers use it only for outgoing calls, so
// the two sides do not both make an entry. It must run before the session is cleared; the
// coroutine works on copies, so the call may be closed right afterwards.
void CallEngine::_sendCallStatusMessage(QString reason, std::int64_t durationMs)
{
    if (!m_state.session)
        return;
    const std::shared_ptr<MessageRepository> messages = ServiceRegistry::instance().tryFind<MessageRepository>();
    if (!messages)
        return;
    CallHistoryPayload payload;
    payload.duration = durationMs;
    payload.isVideoCall = m_state.session->callMode == CallMode::video;
    payload.reason = std::move(reason);
    const QString conversationId = m_state.session->conversationId;
    startDetached(
        this, [messages, conversationId, payload]() -> GuardedTask { co_await messages->sendCallHistoryMessage(conversationId, payload); },
        QStringLiteral("Failed to send call status message for conversation ") + conversationId);
}

} // namespace tolvic
