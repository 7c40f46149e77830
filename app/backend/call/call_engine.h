#pragma once

#include "backend/call/call_peer_client.h"
#include "backend/call/call_state.h"
#include "backend/database/tables.h"
#include "backend/models/call_signals.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tolvic {

class Clock;
class NetworkListenerRepository;
class TimerHandle;
class WsRepository;

// What plays the ringtones of a call. Whoever sounds the device implements it; the engine says
// when and which.
class CallRingtone {
public:
    virtual ~CallRingtone() = default;
    // Plays the shipped asset ("packages/…/ringtones/….mp3") in a loop until stop().
    virtual QCoro::Task<> playLooping(QString asset) = 0;
    // Silences the ringtone; nothing when none plays.
    virtual QCoro::Task<> stop() = 0;
};

struct CallEngineOptions {
    // Times every timer and the call durations; the system clock when none. Must outlive the engine.
    Clock *clock = nullptr;
    // Makes the call page's client. A call whose peer is to be set up without one fails.
    CallPeerClientFactory peerClientFactory;
    // Makes the call page ready while a call rings or dials, for its client to take over; none
    // is prepared when empty.
    CallPagePreparer preparePage;
    // Brings the user's conversations, with their members and the members' user rows, from the
    // server into the database; the data sync's conversation step when none.
    std::function<QCoro::Task<>()> fetchConversations;
    // Whether the application cannot show a ringing call now (a screen covers everything and
    // takes every input); such calls are answered busy at once. Never when none.
    std::function<bool()> refusesIncomingCalls;
    // Plays the ringtones; the calls ring silently when none.
    std::shared_ptr<CallRingtone> ringtone;
};

// The one owner of one-to-one calls in the process: the call's state, the signals exchanged with
// the other side through the realtime socket, the call page (through a CallPeerClient), the
// ringtone (through a CallRingtone) and its timers, and on the calling side the call-history
// message of every call. It knows nothing of screens: what the user must be told goes out as
// errorForUser, and the call's state as stateChanged.
//
// Who may ring: an incomingCall rings only when its sender is a known user who is an active
// member of the stored, not deleted one-to-one conversation named by the envelope (and the
// signal's own conversation id, when it names one, is that one); anything else is dropped and
// logged. A conversation, membership or caller not stored yet (a first call from a new contact)
// is fetched once from the server before the check is made again. Events are taken in arrival
// order: later events of a call wait while that check (and fetch) runs. While the application
// refuses calls (the forced-update screen is up) a call that may ring is answered busy instead.
// The shown caller's name and picture come from our own user row, never from the signal.
// The called side gives up 120 s after accepting when the call never connected.
class CallEngine : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kIncomingCallTimeout{120};
    static constexpr std::chrono::seconds kOutgoingCallTimeout{120};
    static constexpr std::chrono::seconds kAcceptedCallTimeout{120};
    static constexpr std::chrono::seconds kTerminalCallStatusDuration{2};
    static constexpr std::chrono::seconds kConnectedTick{1};

    static const QString kIncomingRingtone;
    static const QString kOutgoingRingtone;

    using Options = CallEngineOptions;

    // Looks up WsRepository and NetworkListenerRepository in the service registry and listens
    // to the call events.
    explicit CallEngine(Options options = {}, QObject *parent = nullptr);
    ~CallEngine() override;

    const CallState &state() const { return m_state; }
    // Whether received call events still wait to be handled (the caller check of an incoming call
    // reads the database).
    bool hasPendingEvents() const { return m_pumping || !m_inbox.empty(); }
    bool isClosed() const { return m_closed; }
    // Ends the call without a signal, stops every timer and listens to no more events; a closed
    // engine changes its state no more. Idempotent.
    void close();

    // Starts a call from a one-to-one conversation; completes when the first signal was sent.
    QCoro::Task<> startOutgoingCall(CallMode callMode, QString conversationId, std::optional<QString> peerAvatarId,
                                    QStringList targetDeviceIds, std::optional<QString> peerName, QString peerUserId);
    // Accepts the ringing call; completes after the last signal was handed over.
    QCoro::Task<> onAcceptIncomingCall();
    QCoro::Task<> onDeclineIncomingCall();
    // Cancels, ends or dismisses the current call.
    void onEndCall();
    void closeCallSession(bool notifyPeer);
    void closeIncomingCallOverlay();

signals:
    void stateChanged();
    // Something the user must be told ("No network connection").
    void errorForUser(const QString &message);

private:
    struct SetupWaiter;

    void emitState(CallState next);
    Clock &clock() const { return *m_clock; }

    // Signals.
    QCoro::Task<bool> _sendSignal(QString conversationId, SignalData signal, QStringList deviceIds);
    void sendSignalDetached(QString conversationId, SignalData signal, QStringList deviceIds);
    static QStringList _resolveTargetDeviceIds(const CallSession &session);
    static bool _eventMatchesSession(const CallEvent &event, const std::optional<CallSession> &session);
    std::optional<CallSession> _lockOutgoingTargetIfNeeded(const CallEvent &event);
    void _handlePeerSignal(QJsonObject map, CallSession session);

    // Inbound events.
    void _onCallEvent(CallEvent event);
    void pumpInbox();
    // The caller's user row when the event may ring, else none (logged).
    QCoro::Task<std::optional<User>> mayRing(CallEvent event);
    void dispatch(CallEvent event, std::optional<User> caller);
    void _handleIncomingCall(CallEvent event, User caller);
    void _handleCalleeRinging(const CallEvent &event);
    void _handleCalleeReady(CallEvent event);
    void _handleOffer(CallEvent event);
    void _handleAnswer(CallEvent event);
    void _handleIceCandidate(CallEvent event);
    void _handleRemoteAudioToggled(const CallEvent &event);
    void _handleRemoteVideoToggled(const CallEvent &event);
    void _handlePeerDeclinedOrEnded(const CallEvent &event);
    void _handlePeerBusy(const CallEvent &event);

    // Lifecycles and timers.
    void startOutgoingLifecycle();
    void startIncomingLifecycle();
    void stopOutgoingLifecycle();
    void stopIncomingLifecycle();
    void cancelLifecycleTimers();
    void restartRingtone(QString asset);
    void stopRingtone();
    void restartConnectedTicker();

    // The page.
    void preparePage(const QString &callId);
    QCoro::Task<> _setupPeer(CallSession session, bool isInitiator);
    void disposeDetached(std::shared_ptr<CallPeerClient> client);
    void _onPeerConnected();
    void _onPeerClosed();
    void _onPeerError(QString message);
    void _onLocalMediaStateChanged(LocalMediaState state);
    void _onEndCallRequested();
    void activateMediaDetached(CallMode mode);
    CallState _resolveMediaState(std::optional<bool> isVideoEnabled, std::optional<bool> isAudioEnabled,
                                 std::optional<bool> isRemoteAudioEnabled, std::optional<bool> isRemoteVideoEnabled,
                                 std::optional<bool> isScreenSharing) const;

    // Endings and call history.
    void _closeCallSessionWithFailure();
    std::int64_t connectedDurationMs() const;
    void _sendCallStatusMessage(QString reason, std::int64_t durationMs);
    void teardown();
    void finishSetup();
    void showMainWindow();

    Clock *m_clock;
    CallPeerClientFactory m_peerClientFactory;
    CallPagePreparer m_preparePage;
    std::function<QCoro::Task<>()> m_fetchConversations;
    std::function<bool()> m_refusesIncomingCalls;
    std::shared_ptr<CallRingtone> m_ringtone;
    std::shared_ptr<WsRepository> m_ws;
    std::shared_ptr<NetworkListenerRepository> m_network;
    QMetaObject::Connection m_events;
    bool m_closed = false;

    CallState m_state;
    std::shared_ptr<CallPeerClient> m_peerClient;
    // The page made ready while the call rang or dialled, until its set-up takes it; dropped
    // (and with it closed) when the call ends first.
    std::shared_ptr<PreparedCallPage> m_preparedPage;
    QString m_preparedCallId;
    std::optional<LocalMediaState> m_lastLocalMediaState;
    std::vector<QJsonObject> m_pendingPeerSignals;
    std::optional<CallEvent> m_pendingOffer;
    std::vector<QJsonObject> m_pendingIncomingCandidates;
    bool m_isDeclining = false;

    std::unique_ptr<TimerHandle> m_incomingCallTimeout;
    std::unique_ptr<TimerHandle> m_outgoingCallTimeout;
    std::unique_ptr<TimerHandle> m_acceptedCallTimeout;
    std::unique_ptr<TimerHandle> m_terminalCallStatusTimer;
    std::unique_ptr<TimerHandle> m_connectedTicker;

    // A peer set-up under way: the call it is for and who waits for it.
    std::optional<QString> m_setupCallId;
    std::vector<std::coroutine_handle<>> m_setupWaiters;

    std::deque<CallEvent> m_inbox;
    bool m_pumping = false;
};

} // namespace tolvic
