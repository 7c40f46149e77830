#pragma once

#include "backend/models/call_signals.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace tolvic {

class CallPhaseClass {
    Q_GADGET
public:
    // `reconnecting` is looked at by the outgoing timeout but never entered.
    enum CallPhase { incoming, outgoing, connecting, connected, reconnecting, busy };
    Q_ENUM(CallPhase)
};
using CallPhase = CallPhaseClass::CallPhase;
QString toString(CallPhase phase);

// One call as both sides know it.
struct CallSession {
    QString callId;
    QString conversationId;
    QString peerUserId;
    // Where signals go while no device of the other user is locked in.
    QStringList targetDeviceIds;
    // The one device of the other user that takes part.
    std::optional<QString> activePeerDeviceId;
    std::optional<QString> peerName;
    std::optional<QString> peerAvatarId;
    CallMode callMode = CallMode::audio;
    bool isIncoming = false;

    // Replaces only these three; an absent argument keeps the old value.
    CallSession copyWith(std::optional<QString> newActivePeerDeviceId = std::nullopt, std::optional<QString> newPeerName = std::nullopt,
                         std::optional<CallMode> newCallMode = std::nullopt) const;
    bool operator==(const CallSession &) const = default;
};

// The fields of a CallState to replace; an absent one keeps its value.
struct CallStateChange {
    std::optional<CallSession> session;
    std::optional<CallPhase> phase;
    std::optional<QDateTime> connectedAt;
    std::optional<int> connectedDurationSeconds;
    std::optional<bool> isVideoEnabled;
    std::optional<bool> isAudioEnabled;
    std::optional<bool> isRemoteAudioEnabled;
    std::optional<bool> isRemoteVideoEnabled;
    std::optional<bool> isScreenSharing;
    // Removes connectedAt whatever else is given.
    bool clearConnectedAt = false;
};

// The call as the engine keeps it and the screens show it; the default value is idle (no session,
// no phase).
struct CallState {
    std::optional<CallSession> session;
    std::optional<CallPhase> phase;
    std::optional<QDateTime> connectedAt;
    int connectedDurationSeconds = 0;
    // The local camera and microphone.
    bool isVideoEnabled = false;
    bool isAudioEnabled = true;
    bool isRemoteAudioEnabled = true;
    bool isRemoteVideoEnabled = false;
    bool isScreenSharing = false;

    CallState copyWith(CallStateChange change) const;
    // Both a session and a phase.
    bool isActive() const { return session.has_value() && phase.has_value(); }

    bool hasSession() const { return session.has_value(); }
    // The phase's name ("incoming", "outgoing", …), empty without a phase.
    QString phaseName() const { return phase ? toString(*phase) : QString(); }
    QString peerNameText() const { return session && session->peerName ? *session->peerName : QString(); }
    QString peerUserIdText() const { return session ? session->peerUserId : QString(); }
    QString peerAvatarIdText() const { return session && session->peerAvatarId ? *session->peerAvatarId : QString(); }
    bool isVideoCall() const { return session && session->callMode == CallMode::video; }

    bool operator==(const CallState &) const = default;
};

} // namespace tolvic
