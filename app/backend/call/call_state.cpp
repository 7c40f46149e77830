/*
 * Turns a call phase into its name and derives changed copies of a session or a state. Both copy
 * functions are const: they start from a full copy and overwrite the fields the caller gave, so
 * the object being copied stays as it was.
 */
#include "backend/call/call_state.h"

namespace tolvic {

QString toString(CallPhase phase)
{
    switch (phase) {
    case CallPhase::incoming:
        return QStringLiteral("incoming");
    case CallPhase::outgoing:
        return QStringLiteral("outgoing");
    case CallPhase::connecting:
        return QStringLiteral("connecting");
    case CallPhase::connected:
        return QStringLiteral("connected");
    case CallPhase::reconnecting:
        return QStringLiteral("reconnecting");
    case CallPhase::busy:
        return QStringLiteral("busy");
    }
    // Reached only by a value outside the enumerators.
    return QString();
}

CallSession CallSession::copyWith(std::optional<QString> newActivePeerDeviceId, std::optional<QString> newPeerName,
                                  std::optional<CallMode> newCallMode) const
{
    CallSession next = *this;
    if (newActivePeerDeviceId)
        next.activePeerDeviceId = std::move(newActivePeerDeviceId);
    if (newPeerName)
        next.peerName = std::move(newPeerName);
    if (newCallMode)
        next.callMode = *newCallMode;
    return next;
}

CallState CallState::copyWith(CallStateChange change) const
{
    CallState next = *this;
    // A given session replaces the old one whole. An empty optional means keep, so no change can
    // lead back to idle; that takes a default CallState.
    if (change.session)
        next.session = std::move(change.session);
    if (change.phase)
        next.phase = change.phase;
    if (change.connectedAt)
        next.connectedAt = change.connectedAt;
    // Runs after connectedAt was assigned, so clearing wins when both are given. The duration is
    // separate: a state at 75 seconds keeps 75 unless the change sets it too.
    if (change.clearConnectedAt)
        next.connectedAt.reset();
    if (change.connectedDurationSeconds)
        next.connectedDurationSeconds = *change.connectedDurationSeconds;
    if (change.isVideoEnabled)
        next.isVideoEnabled = *change.isVideoEnabled;
    if (change.isAudioEnabled)
        next.isAudioEnabled = *change.isAudioEnabled;
    if (change.isRemoteAudioEnabled)
        next.isRemoteAudioEnabled = *change.isRemoteAudioEnabled;
    if (change.isRemoteVideoEnabled)
        next.isRemoteVideoEnabled = *change.isRemoteVideoEnabled;
    if (change.isScreenSharing)
        next.isScreenSharing = *change.isScreenSharing;
    return next;
}

} // namespace tolvic
