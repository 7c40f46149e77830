/*
 * Converts call signals between their structs and JSON text. Incoming text is parsed to a JSON
 * object whose fields are then read with type checks, and the failures raised here are
 * SignalFormatException. Outgoing structs build an ordered JSON object, so keys are written in the
 * order they are assigned. Signals can be nested as text: the data field of a signal payload holds
 * the JSON text of a SignalData, which is parsed in a second step.
 */
#include "backend/models/call_signals.h"

#include "backend/graphql/generated/events_graphql.h"
#include "backend/graphql/type_failure.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>

namespace tolvic {

namespace {

using Json = nlohmann::ordered_json;

// The position is the SignalType's number: toJson indexes with it and signalTypeFromJson casts it
// back, so "offer", at index 3, is SignalType 3. The order must follow the enum, and a new
// enumerator needs an entry here.
constexpr std::array<const char *, 11> kSignalTypes = {
    "incomingCall", "calleeRinging", "calleeReady",       "offer",        "answer", "iceCandidate",
    "audioToggled", "videoToggled",  "callOnHoldToggled", "disconnected", "busy"};

// Names the owner and the key but not the value, so what the signal carried stays out of the
// message. It never returns, which lets requiredText dereference its optional right after the
// check.
[[noreturn]] void fail(const char *owner, const char *key, const char *problem)
{
    throw SignalFormatException(
        QStringLiteral("Unreadable %1: \"%2\" %3").arg(QLatin1String(owner), QLatin1String(key), QLatin1String(problem)));
}

Json parseObject(const QString &text, const char *owner)
{
    Json json;
    try {
        json = Json::parse(text.toStdString());
    } catch (const Json::exception &) {
        throw SignalFormatException(QStringLiteral("Unreadable %1: not JSON").arg(QLatin1String(owner)));
    }
    if (!json.is_object())
        throw SignalFormatException(QStringLiteral("Unreadable %1: not a JSON object").arg(QLatin1String(owner)));
    return json;
}

// Treats a missing key and an explicit null alike. The pointer leads into object, so it holds only
// while object lives and is not changed.
const Json *present(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Absence gives nullopt, but a present value of another type fails: the number 5 is refused, not
// turned into "5".
std::optional<QString> optionalText(const Json &object, const char *key, const char *owner)
{
    const auto *value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        fail(owner, key, "is not a text");
    return QString::fromStdString(value->get<std::string>());
}

// An empty string counts as present and passes.
QString requiredText(const Json &object, const char *key, const char *owner)
{
    const auto value = optionalText(object, key, owner);
    if (!value)
        fail(owner, key, "is missing");
    return *value;
}

// Writes null rather than leaving the key out; present reads null as absent, so an unset field
// survives the round trip.
Json textOrNull(const std::optional<QString> &value)
{
    return value ? Json(value->toStdString()) : Json(nullptr);
}

} // namespace

QString toJson(SignalType type)
{
    return QLatin1String(kSignalTypes[static_cast<std::size_t>(type)]);
}

SignalType signalTypeFromJson(const QString &value)
{
    for (std::size_t i = 0; i < kSignalTypes.size(); ++i) {
        // The match is exact and case-sensitive: "Offer" is refused.
        if (value == QLatin1String(kSignalTypes[i]))
            return static_cast<SignalType>(i);
    }
    throw SignalFormatException(QStringLiteral("Cannot find signal type with value ") + value);
}

QString toJson(CallMode mode)
{
    return mode == CallMode::audio ? QStringLiteral("audio") : QStringLiteral("video");
}

CallMode callModeFromJson(const QString &value)
{
    if (value == QLatin1String("audio"))
        return CallMode::audio;
    if (value == QLatin1String("video"))
        return CallMode::video;
    throw SignalFormatException(QStringLiteral("Unreadable SignalData: \"callMode\" has an unknown value"));
}

Json ICEPayload::toJson() const
{
    Json json = Json::object();
    json["sdpMid"] = textOrNull(sdpMid);
    json["sdpMLineIndex"] = sdpMLineIndex ? Json(*sdpMLineIndex) : Json(nullptr);
    json["sdp"] = textOrNull(sdp);
    return json;
}

ICEPayload ICEPayload::fromJson(const Json &json)
{
    ICEPayload payload;
    payload.sdpMid = optionalText(json, "sdpMid", "ICEPayload");
    if (const auto *index = present(json, "sdpMLineIndex")) {
        if (!index->is_number())
            fail("ICEPayload", "sdpMLineIndex", "is not a number");
        // Read as a double so that 1.0 is accepted as 1 while 1.5 is refused. The range is checked
        // before the cast, because casting a double that int cannot hold is undefined.
        const double value = index->get<double>();
        if (std::trunc(value) != value || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
            fail("ICEPayload", "sdpMLineIndex", "is not a whole number");
        payload.sdpMLineIndex = static_cast<int>(value);
    }
    payload.sdp = optionalText(json, "sdp", "ICEPayload");
    return payload;
}

Json ExtraData::toJson() const
{
    Json json = Json::object();
    json["conversationId"] = textOrNull(conversationId);
    json["deviceId"] = textOrNull(deviceId);
    json["enabled"] = enabled ? Json(*enabled) : Json(nullptr);
    return json;
}

ExtraData ExtraData::fromJson(const Json &json)
{
    ExtraData data;
    data.conversationId = optionalText(json, "conversationId", "ExtraData");
    data.deviceId = optionalText(json, "deviceId", "ExtraData");
    if (const auto *enabled = present(json, "enabled")) {
        if (!enabled->is_boolean())
            fail("ExtraData", "enabled", "is not a boolean");
        data.enabled = enabled->get<bool>();
    }
    return data;
}

Json SignalData::toJson() const
{
    Json json = Json::object();
    json["callId"] = textOrNull(callId);
    // The qualified name is needed: inside the class, the member toJson hides the free functions.
    json["type"] = tolvic::toJson(type).toStdString();
    json["callerUserId"] = textOrNull(callerUserId);
    json["callMode"] = callMode ? Json(tolvic::toJson(*callMode).toStdString()) : Json(nullptr);
    json["conversationId"] = textOrNull(conversationId);
    json["callerName"] = textOrNull(callerName);
    json["callerAvatarId"] = textOrNull(callerAvatarId);
    json["deviceId"] = textOrNull(deviceId);
    json["sdp"] = textOrNull(sdp);
    json["payload"] = payload ? payload->toJson() : Json(nullptr);
    json["data"] = data ? data->toJson() : Json(nullptr);
    return json;
}

QString SignalData::toJsonText() const
{
    return QString::fromStdString(toJson().dump());
}

SignalData SignalData::fromJson(const Json &json)
{
    constexpr const char *owner = "SignalData";
    if (!json.is_object())
        throw SignalFormatException(QStringLiteral("Unreadable SignalData: not a JSON object"));
    SignalData signal;
    signal.callId = optionalText(json, "callId", owner);
    // The one key that must be present; the others may be missing or null.
    const auto type = present(json, "type");
    if (!type)
        fail(owner, "type", "is missing");
    if (!type->is_string())
        fail(owner, "type", "is not a text");
    signal.type = signalTypeFromJson(QString::fromStdString(type->get<std::string>()));
    signal.callerUserId = optionalText(json, "callerUserId", owner);
    // A callMode that is not a string is ignored, while a string other than "audio" or "video"
    // fails.
    if (const auto *mode = present(json, "callMode"); mode && mode->is_string())
        signal.callMode = callModeFromJson(QString::fromStdString(mode->get<std::string>()));
    signal.conversationId = optionalText(json, "conversationId", owner);
    signal.callerName = optionalText(json, "callerName", owner);
    signal.callerAvatarId = optionalText(json, "callerAvatarId", owner);
    signal.deviceId = optionalText(json, "deviceId", owner);
    signal.sdp = optionalText(json, "sdp", owner);
    (void)optionalText(json, "callHistoryReason", owner);
    if (const auto *payload = present(json, "payload"); payload && payload->is_object())
        signal.payload = ICEPayload::fromJson(*payload);
    // The key "data" wins over "extraData", which is read only when "data" is missing or null;
    // toJson writes "data" alone.
    const Json *extra = present(json, "data");
    if (!extra)
        extra = present(json, "extraData");
    if (extra && extra->is_object())
        signal.data = ExtraData::fromJson(*extra);
    return signal;
}

SignalData SignalData::fromJsonText(const QString &text)
{
    return fromJson(parseObject(text, "SignalData"));
}

CallEvent CallEvent::fromSignalPayload(const QString &signalPayloadText)
{
    const Json json = parseObject(signalPayloadText, "signal payload");
    std::optional<Subscription$AnySyncEventSubscription$syncEvents$CONVERSATION_signalPayload> payload;
    // A TypeFailure is turned into SignalFormatException, so a wrong shape is reported with the
    // same type as text that is not JSON.
    try {
        payload.emplace(Subscription$AnySyncEventSubscription$syncEvents$CONVERSATION_signalPayload::fromJson(json));
    } catch (const TypeFailure &failure) {
        throw SignalFormatException(QStringLiteral("Unreadable signal payload: ") + QString::fromUtf8(failure.what()));
    }
    return CallEvent{payload->deviceId(), payload->participantId(), payload->conversationId(), SignalData::fromJsonText(payload->data())};
}

// The id and deviceId must be present as texts, or the frame is refused, but their values are not
// kept. The payload stays unparsed text.
WebSocketSyncEvent WebSocketSyncEvent::fromJson(const QString &frameText)
{
    constexpr const char *owner = "WebSocketSyncEvent";
    const Json json = parseObject(frameText, owner);
    (void)requiredText(json, "id", owner);
    (void)requiredText(json, "deviceId", owner);
    WebSocketSyncEvent event;
    event.type = fromJson$Enum$SyncEventType(requiredText(json, "type", owner));
    event.payload = requiredText(json, "payload", owner);
    return event;
}

Json SignalToDevicesPayload::toJson() const
{
    Json json = Json::object();
    json["signalId"] = signalId.toStdString();
    json["conversationId"] = conversationId.toStdString();
    // Starts as an array, so that an empty device list is written as [] and not as null.
    Json ids = Json::array();
    for (const auto &id : deviceIds)
        ids.push_back(id.toStdString());
    json["deviceIds"] = std::move(ids);
    json["participantId"] = participantId.toStdString();
    json["data"] = data.toStdString();
    return json;
}

QString WebSocketMessage::toJson() const
{
    Json json = Json::object();
    json["event"] = event.toStdString();
    // Dumped to text before it is set, so data travels as a JSON string inside the outer JSON,
    // with its quotes escaped: {"a":1} is written as "{\"a\":1}".
    json["data"] = data.toJson().dump();
    return QString::fromStdString(json.dump());
}

} // namespace tolvic
