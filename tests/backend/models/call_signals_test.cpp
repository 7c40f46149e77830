/*
 * Pins the JSON forms of call signalling: the exact text that is written, what the reader
 * tolerates and what makes it throw SignalFormatException. A signal travels as JSON text inside a
 * string field of an outer frame, so the tests cover the signal alone, the CallEvent built from
 * the frame around it, the sync event envelope and the outgoing WebSocketMessage.
 */
#include "backend/models/call_signals.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace tolvic;

namespace {

// Puts the signal in as a string value, not as a nested object, which is the shape
// CallEvent::fromSignalPayload reads. The ids d9, u9 and c1 are the ones the CallEvent test
// expects back.
QString signalPayload(const QString &signalText)
{
    nlohmann::ordered_json json = {
        {"conversationId", "c1"}, {"data", signalText.toStdString()}, {"deviceId", "d9"}, {"participantId", "u9"}};
    return QString::fromStdString(json.dump());
}

TEST(SignalData, WritesAllElevenKeysInOrderAndReadsThemBack)
{
    SignalData signal;
    signal.callId = QStringLiteral("call-1");
    signal.type = SignalType::iceCandidate;
    signal.payload = ICEPayload{QStringLiteral("0"), 1, QStringLiteral("candidate:1")};
    // A whole-text comparison fixes the key order and shows that unset fields are written as null,
    // not left out.
    EXPECT_EQ(
        signal.toJsonText().toStdString(),
        R"({"callId":"call-1","type":"iceCandidate","callerUserId":null,"callMode":null,"conversationId":null,"callerName":null,"callerAvatarId":null,"deviceId":null,"sdp":null,"payload":{"sdpMid":"0","sdpMLineIndex":1,"sdp":"candidate:1"},"data":null})");
    EXPECT_EQ(SignalData::fromJsonText(signal.toJsonText()), signal);

    SignalData toggled;
    toggled.type = SignalType::videoToggled;
    toggled.callMode = CallMode::video;
    // The false shows that a stored false comes back as false and not as absent.
    toggled.data = ExtraData{QStringLiteral("c1"), std::nullopt, false};
    EXPECT_EQ(SignalData::fromJsonText(toggled.toJsonText()), toggled);
}

TEST(SignalData, ReaderRules)
{
    const auto read = [](const char *text) { return SignalData::fromJsonText(QString::fromUtf8(text)); };
    EXPECT_EQ(read(R"({"type":"offer","extraData":{"enabled":true}})").data, (ExtraData{std::nullopt, std::nullopt, true}));
    // A data object wins over extraData, while a null data falls through to it, as the next line
    // shows.
    EXPECT_EQ(read(R"({"type":"offer","data":{"enabled":false},"extraData":{"enabled":true}})").data->enabled, false);
    EXPECT_EQ(read(R"({"type":"offer","data":null,"extraData":{"deviceId":"d"}})").data->deviceId, QStringLiteral("d"));
    EXPECT_EQ(read(R"({"type":"offer","data":"text"})").data, std::nullopt);
    // A callMode that is not text reads as absent, but unknown text such as screen throws, as the
    // list below shows.
    EXPECT_EQ(read(R"({"type":"incomingCall","callMode":5})").callMode, std::nullopt);
    EXPECT_EQ(read(R"({"type":"incomingCall","callMode":"audio","callHistoryReason":null})").callMode, CallMode::audio);
    EXPECT_EQ(read(R"({"type":"answer","payload":[1]})").payload, std::nullopt);

    const char *const failing[] = {
        R"({"type":"incomingCall","callMode":"screen"})",
        R"({"type":"ring"})",
        R"({"callId":"x"})",
        R"({"type":"offer","sdp":7})",
        R"({"type":"offer","callHistoryReason":1})",
        R"({"type":"iceCandidate","payload":{"sdpMLineIndex":1.5}})",
        R"(["offer"])",
    };
    for (const char *text : failing)
        EXPECT_THROW(read(text), SignalFormatException) << text;
    // The loop has already shown that this input throws; this block checks the message.
    try {
        read(R"({"type":"ring"})");
    } catch (const SignalFormatException &error) {
        EXPECT_EQ(error.text(), QStringLiteral("Cannot find signal type with value ring"));
    }
}

TEST(CallEvent, BuiltFromTheSignalPayloadOfAFrame)
{
    SignalData offer;
    offer.type = SignalType::offer;
    offer.sdp = QStringLiteral("v=0");
    const auto event = CallEvent::fromSignalPayload(signalPayload(offer.toJsonText()));
    EXPECT_EQ(event, (CallEvent{QStringLiteral("d9"), QStringLiteral("u9"), QStringLiteral("c1"), offer}));
    // A bad signal inside a well-formed frame throws the same type as a frame with keys missing.
    EXPECT_THROW(CallEvent::fromSignalPayload(signalPayload(QStringLiteral(R"({"type":"nope"})"))), SignalFormatException);
    EXPECT_THROW(CallEvent::fromSignalPayload(QStringLiteral(R"({"conversationId":"c1"})")), SignalFormatException);
}

TEST(WebSocketSyncEvent, KeepsTypeAndPayloadAndRejectsBrokenFrames)
{
    const auto known = WebSocketSyncEvent::fromJson(QStringLiteral(R"({"id":"e","type":"MESSAGE_added","deviceId":"d","payload":"{}"})"));
    EXPECT_EQ(known.type, Enum$SyncEventType::MESSAGE_added);
    // An unknown type text becomes $unknown and the frame is kept; a type that is not text, as in
    // the last case below, throws.
    const auto unknown = WebSocketSyncEvent::fromJson(QStringLiteral(R"({"id":"e","type":"FUTURE_thing","deviceId":"d","payload":"{}"})"));
    EXPECT_EQ(unknown.type, Enum$SyncEventType::$unknown);
    for (const char *text :
         {R"({"id":"e","type":"MESSAGE_added","deviceId":"d"})", R"({"type":"MESSAGE_added","deviceId":"d","payload":"{}"})", "not json",
          R"({"id":"e","type":1,"deviceId":"d","payload":"{}"})"})
        EXPECT_THROW(WebSocketSyncEvent::fromJson(QString::fromUtf8(text)), SignalFormatException) << text;
}

TEST(WebSocketMessage, CarriesThePayloadAsAJsonText)
{
    WebSocketMessage message;
    message.data = SignalToDevicesPayload{QStringLiteral("s1"),
                                          QStringLiteral("c1"),
                                          {QStringLiteral("d1"), QStringLiteral("d2")},
                                          QStringLiteral("me"),
                                          QStringLiteral(R"({"type":"busy"})")};
    // Quotes are escaped once for data and again for the signal inside it, so a receiver parses
    // three times: the frame, its data text, and the data text within that.
    EXPECT_EQ(
        message.toJson().toStdString(),
        R"({"event":"signal","data":"{\"signalId\":\"s1\",\"conversationId\":\"c1\",\"deviceIds\":[\"d1\",\"d2\"],\"participantId\":\"me\",\"data\":\"{\\\"type\\\":\\\"busy\\\"}\"}"})");
}

} // namespace
