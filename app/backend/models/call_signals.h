#pragma once

#include "backend/graphql/generated/schema_graphql.h"
#include "backend/server_exceptions.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace tolvic {

// Call signalling values carried between the realtime socket and the call screens. Signal texts
// hold session descriptions and candidates: their text forms are never logged.

// A signal or frame that cannot be read; the text names the field, never a value.
class SignalFormatException : public TextException {
public:
    using TextException::TextException;
};

enum class SignalType {
    incomingCall,
    calleeRinging,
    calleeReady,
    offer,
    answer,
    iceCandidate,
    audioToggled,
    videoToggled,
    callOnHoldToggled,
    disconnected,
    busy,
};
QString toJson(SignalType type);
// Fails with "Cannot find signal type with value " and the value.
SignalType signalTypeFromJson(const QString &value);

enum class CallMode { audio, video };
QString toJson(CallMode mode);
CallMode callModeFromJson(const QString &value);

struct ICEPayload {
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
    std::optional<QString> sdp;

    nlohmann::ordered_json toJson() const;
    static ICEPayload fromJson(const nlohmann::ordered_json &json);
    bool operator==(const ICEPayload &) const = default;
};

struct ExtraData {
    std::optional<QString> conversationId;
    std::optional<QString> deviceId;
    std::optional<bool> enabled;

    nlohmann::ordered_json toJson() const;
    static ExtraData fromJson(const nlohmann::ordered_json &json);
    bool operator==(const ExtraData &) const = default;
};

struct SignalData {
    std::optional<QString> callId;
    SignalType type = SignalType::disconnected;
    std::optional<QString> callerUserId;
    std::optional<CallMode> callMode;
    std::optional<QString> conversationId;
    std::optional<QString> callerName;
    std::optional<QString> callerAvatarId;
    std::optional<QString> deviceId;
    std::optional<QString> sdp;
    std::optional<ICEPayload> payload;
    std::optional<ExtraData> data; // read from "data", or "extraData" when "data" is absent or null

    nlohmann::ordered_json toJson() const;
    QString toJsonText() const;
    static SignalData fromJson(const nlohmann::ordered_json &json);
    static SignalData fromJsonText(const QString &text);
    bool operator==(const SignalData &) const = default;
};

struct CallEvent {
    QString deviceId;
    QString participantId;
    QString conversationId;
    SignalData data;

    // From the payload text of a CONVERSATION_signal frame.
    static CallEvent fromSignalPayload(const QString &signalPayloadText);
    bool operator==(const CallEvent &) const = default;
};

// The credentials and server addresses of one call.
struct RTCData {
    QString username;
    QString password;
    QStringList stunUrls;
    QStringList turnUrls;
};

// One text frame of the realtime socket; only the type and the payload are kept.
struct WebSocketSyncEvent {
    Enum$SyncEventType type = Enum$SyncEventType::$unknown;
    QString payload;

    static WebSocketSyncEvent fromJson(const QString &frameText);
};

struct SignalToDevicesPayload {
    QString signalId;
    QString conversationId;
    QStringList deviceIds;
    QString participantId;
    QString data;

    nlohmann::ordered_json toJson() const;
};

// The outgoing frame: {"event": "signal", "data": <the payload's JSON text>}.
struct WebSocketMessage {
    QString event = QStringLiteral("signal");
    SignalToDevicesPayload data;

    QString toJson() const;
};

} // namespace tolvic
