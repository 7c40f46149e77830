/*
 * Pins the JSON form of PayloadMessage with golden texts for writing and reading, then the
 * reader's defaults and refusals, the choice of message type, the text form and the geofence copy.
 * envelope wraps one payload in fixed sender and time values, and goldenCases pairs such messages
 * with their exact JSON. The golden list feeds both the round-trip test and the test that toString
 * hides content, so a new case there goes through both. read builds short inputs for the test of
 * defaults.
 */
#include "backend/models/payload_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace tolvic;

namespace {

// The sender, time and empty receipt list are repeated in the golden texts, so changing one here
// means changing them there too.
PayloadMessage envelope(MessagePayload payload, MessageChannel channel = MessageChannel::tolvicOff)
{
    PayloadMessage message;
    message.senderDeviceId = QStringLiteral("dev-1");
    message.channel = channel;
    message.createdAt = Timestamp::fromMillisecondsSinceEpoch(1700000000123);
    message.payloads = {std::move(payload)};
    // Set but empty, so the key is written as []; a reset optional leaves the key out.
    message.readReceiptDeviceIds = QStringList();
    return message;
}

MessagePayload textPayload(QString text, std::optional<QList<UserMention>> mentions = std::nullopt)
{
    MessagePayload payload;
    payload.text = TextPayload{std::move(text), std::move(mentions)};
    return payload;
}

// name labels failures through SCOPED_TRACE, and json is the exact text expected from message,
// compared character for character.
struct GoldenCase {
    const char *name;
    PayloadMessage message;
    const char *json;
};

std::vector<GoldenCase> goldenCases()
{
    std::vector<GoldenCase> cases;

    // The mention covers @Ann: index 3 is the @ in Hi @Ann and the length of 4 takes in the three
    // letters after it. tolvicOn is written as channel 0, the default tolvicOff as 1.
    auto text =
        envelope(textPayload(QStringLiteral("Hi @Ann"), QList<UserMention>{{QStringLiteral("u-2"), 3, 4}}), MessageChannel::tolvicOn);
    text.geofence = PayloadGeofence{52.5, 13.25, 150.0, QStringLiteral("Office"), QStringLiteral("Main St 1")};
    text.quoteUuid = QStringLiteral("m-0");
    // Zero is a set value and must be written; an absent duration has no key.
    text.burnDuration = 0;
    cases.push_back(
        {"text with everything", text,
         R"({"senderDeviceId":"dev-1","channel":0,"createdAt":1700000000123,"geofence":{"lat":52.5,"lon":13.25,"radius":150.0,"name":"Office","address":"Main St 1"},"payloads":[{"text":{"text":"Hi @Ann","mentions":[{"userId":"u-2","startIndex":3,"length":4}]}}],"readReceiptDeviceIds":[],"quoteUuid":"m-0","burnDuration":0})"});

    cases.push_back(
        {"plain text", envelope(textPayload(QStringLiteral("plain"))),
         R"({"senderDeviceId":"dev-1","channel":1,"createdAt":1700000000123,"payloads":[{"text":{"text":"plain"}}],"readReceiptDeviceIds":[]})"});

    MessagePayload attachment;
    // The empty thumbnailId is still written. isLocked is false here, which proves that the
    // written value is read back, since a missing key would read as true.
    attachment.attachment = AttachmentPayload{QStringLiteral("a.pdf"),
                                              QStringLiteral("S0V5"),
                                              QStringLiteral("S0V5"),
                                              QStringLiteral("application/pdf"),
                                              QStringLiteral("blob-1"),
                                              QString(),
                                              false};
    cases.push_back(
        {"attachment", envelope(attachment),
         R"({"senderDeviceId":"dev-1","channel":1,"createdAt":1700000000123,"payloads":[{"attachment":{"filename":"a.pdf","aesKey":"S0V5","hmacKey":"S0V5","mimeType":"application/pdf","attachmentId":"blob-1","thumbnailId":"","isLocked":false}}],"readReceiptDeviceIds":[]})"});

    MessagePayload giphy;
    giphy.giphy = GiphyPayload{QStringLiteral("xT9IgG50Fb7Mi0prBC")};
    cases.push_back(
        {"giphy", envelope(giphy),
         R"({"senderDeviceId":"dev-1","channel":1,"createdAt":1700000000123,"payloads":[{"giphy":{"giphy":"xT9IgG50Fb7Mi0prBC"}}],"readReceiptDeviceIds":[]})"});

    MessagePayload location;
    location.myLocation = LocationPayload{-33.75, 151.5};
    cases.push_back(
        {"location", envelope(location),
         R"({"senderDeviceId":"dev-1","channel":1,"createdAt":1700000000123,"payloads":[{"myLocation":{"lat":-33.75,"lon":151.5}}],"readReceiptDeviceIds":[]})"});

    MessagePayload command;
    command.command = CommandPayload{CommandType::decryptionError, QStringLiteral("sess-9")};
    cases.push_back(
        {"command", envelope(command, MessageChannel::system),
         R"({"senderDeviceId":"dev-1","channel":-1,"createdAt":1700000000123,"payloads":[{"command":{"commandType":5,"commandUuid":"sess-9"}}],"readReceiptDeviceIds":[]})"});

    MessagePayload system;
    // Absent subjects are written as null inside the payload, unlike absent envelope fields, whose
    // keys are left out.
    system.system = SystemPayload{SystemPayloadType::adminAddedUser, std::nullopt, QStringLiteral("u-3"), QStringLiteral("c-1")};
    cases.push_back(
        {"system", envelope(system, MessageChannel::system),
         R"({"senderDeviceId":"dev-1","channel":-1,"createdAt":1700000000123,"payloads":[{"system":{"messageType":1,"subjectDevice":null,"subjectUser":"u-3","subjectConversation":"c-1"}}],"readReceiptDeviceIds":[]})"});

    MessagePayload request;
    // Request types can be negative: declined is -3, and the reader must accept it. The absent
    // filename is written as null.
    request.request = RequestPayload{RequestPayloadType::declined, std::nullopt, QStringLiteral("m-5")};
    cases.push_back(
        {"request", envelope(request),
         R"({"senderDeviceId":"dev-1","channel":1,"createdAt":1700000000123,"payloads":[{"request":{"requestType":-3,"filename":null,"messageId":"m-5"}}],"readReceiptDeviceIds":[]})"});

    MessagePayload call;
    // The member is callPayload but its JSON key is call.
    call.callPayload = CallHistoryPayload{95, true, QStringLiteral("missed")};
    cases.push_back(
        {"call", envelope(call),
         R"({"senderDeviceId":"dev-1","channel":1,"createdAt":1700000000123,"payloads":[{"call":{"duration":95,"isVideoCall":true,"reason":"missed"}}],"readReceiptDeviceIds":[]})"});
    return cases;
}

TEST(PayloadMessage, EveryKindWritesItsGoldenTextAndReadsItBack)
{
    for (const auto &[name, message, json] : goldenCases()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(message.toJsonText().toStdString(), json);
        const auto read = PayloadMessage::fromJsonText(QString::fromUtf8(json));
        EXPECT_EQ(read, message);
        // Equal messages must hash alike, or lookups in a QSet or QHash would miss them.
        EXPECT_EQ(qHash(read), qHash(message));
    }
}

TEST(PayloadMessage, OptionalEnvelopeKeysAreLeftOutWhenAbsent)
{
    PayloadMessage message = envelope(textPayload(QStringLiteral("x")));
    message.readReceiptDeviceIds.reset();
    const auto json = message.toJson();
    for (const char *key : {"geofence", "quoteUuid", "burnDuration", "readReceiptDeviceIds"})
        EXPECT_FALSE(json.contains(key)) << key;
}

// extra goes in straight after the payloads value, so it must start with its own comma. The
// two-argument arg call replaces both markers in one pass, so a percent sign in payloads is not
// taken for a marker.
PayloadMessage read(const char *payloads, const char *extra = "")
{
    const auto text = QStringLiteral(R"({"senderDeviceId":"d","channel":1,"createdAt":1,"payloads":%1%2})")
                          .arg(QString::fromUtf8(payloads), QString::fromUtf8(extra));
    return PayloadMessage::fromJsonText(text);
}

TEST(PayloadMessage, ReaderDefaultsAndLenientNumbers)
{
    // A missing isLocked reads as locked, and so does a null one below.
    const auto attachment =
        read(R"([{"attachment":{"filename":"f","aesKey":"k","hmacKey":"k","mimeType":"m","attachmentId":"a","thumbnailId":""}}])");
    EXPECT_TRUE(attachment.payloads[0].attachment->isLocked);
    const auto attachmentNull = read(
        R"([{"attachment":{"filename":"f","aesKey":"k","hmacKey":"k","mimeType":"m","attachmentId":"a","thumbnailId":"","isLocked":null}}])");
    EXPECT_TRUE(attachmentNull.payloads[0].attachment->isLocked);

    const auto geofence = read(R"([{"text":{"text":"t"}}])", R"(,"geofence":{"lat":1,"lon":2,"radius":3})");
    // A missing name or address becomes a text of two single quote characters, not an empty one.
    EXPECT_EQ(geofence.geofence->name, QStringLiteral("''"));
    EXPECT_EQ(geofence.geofence->address, QStringLiteral("''"));
    const auto named = read(R"([{"text":{"text":"t"}}])", R"(,"geofence":{"lat":1,"lon":2,"radius":3,"name":"Home"})");
    EXPECT_EQ(named.geofence->name, QStringLiteral("Home"));

    // The fraction is cut off, not rounded: 12.9 gives 12. A missing reason reads as empty text.
    const auto call = read(R"([{"call":{"duration":12.9,"isVideoCall":false}}])");
    EXPECT_EQ(call.payloads[0].callPayload->reason, QString());
    EXPECT_EQ(call.payloads[0].callPayload->duration, 12);

    // A whole number written as 4.0 is accepted for an enum. extra adds a second channel key here,
    // and the checks below don't look at which one counts.
    const auto system = read(R"([{"system":{"messageType":4.0}}])", R"(,"channel":-1)");
    EXPECT_EQ(system.payloads[0].system->messageType, SystemPayloadType::userBecameAdmin);
    EXPECT_FALSE(system.payloads[0].system->subjectUser.has_value());

    const auto declined = read(R"([{"request":{"requestType":-3,"messageId":"m"}}])");
    EXPECT_EQ(declined.payloads[0].request->requestType, RequestPayloadType::declined);

    // Unknown keys are skipped at three levels: inside text, inside the payload and in the
    // envelope.
    const auto unknownKeys = read(R"([{"text":{"text":"t","extra":1},"future":{}}])", R"(,"somethingNew":[1,2])");
    EXPECT_EQ(unknownKeys.payloads[0].text->text, QStringLiteral("t"));
}

TEST(PayloadMessage, UnreadablePayloadsFail)
{
    // Enum numbers outside the known set are refused, not mapped to a fallback. 9.2e18 still fits
    // a signed 64-bit integer, so createdAt needs a tighter range check than that. 4294967296 is 2
    // to the power 32 and would turn into 0 if cut to 32 bits, so it must fail before it is
    // narrowed.
    const struct {
        const char *name;
        const char *text;
    } cases[] = {
        {"not JSON", R"({"senderDeviceId":)"},
        {"not an object", R"([1,2])"},
        {"missing sender", R"({"channel":1,"createdAt":1,"payloads":[]})"},
        {"channel 2", R"({"senderDeviceId":"d","channel":2,"createdAt":1,"payloads":[]})"},
        {"channel as text", R"({"senderDeviceId":"d","channel":"1","createdAt":1,"payloads":[]})"},
        {"requestType 3", R"({"senderDeviceId":"d","channel":1,"createdAt":1,"payloads":[{"request":{"requestType":3,"messageId":"m"}}]})"},
        {"commandType 6",
         R"({"senderDeviceId":"d","channel":-1,"createdAt":1,"payloads":[{"command":{"commandType":6,"commandUuid":"x"}}]})"},
        {"systemType 12", R"({"senderDeviceId":"d","channel":-1,"createdAt":1,"payloads":[{"system":{"messageType":12}}]})"},
        {"text missing", R"({"senderDeviceId":"d","channel":1,"createdAt":1,"payloads":[{"text":{"mentions":[]}}]})"},
        {"mention without index",
         R"({"senderDeviceId":"d","channel":1,"createdAt":1,"payloads":[{"text":{"text":"t","mentions":[{"userId":"u","length":1}]}}]})"},
        {"payloads not a list", R"({"senderDeviceId":"d","channel":1,"createdAt":1,"payloads":{}})"},
        {"createdAt beyond any clock", R"({"senderDeviceId":"d","channel":1,"createdAt":9.2e18,"payloads":[]})"},
        {"startIndex beyond 32 bits",
         R"({"senderDeviceId":"d","channel":1,"createdAt":1,"payloads":[{"text":{"text":"t","mentions":[{"userId":"u","startIndex":4294967296,"length":1}]}}]})"},
        {"boolean as number", R"({"senderDeviceId":"d","channel":1,"createdAt":1,"payloads":[{"call":{"duration":1,"isVideoCall":1}}]})"},
    };
    for (const auto &[name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(PayloadMessage::fromJsonText(QString::fromUtf8(text)), PayloadFormatException);
    }
}

TEST(PayloadMessage, TypeComesFromTheFirstPayloadInTestOrder)
{
    // A payload can have several members set at once. The type then comes from a fixed order in
    // which text precedes attachment, and command and request both precede giphy.
    MessagePayload both = textPayload(QStringLiteral("t"));
    both.attachment = AttachmentPayload{};
    EXPECT_EQ(envelope(both).messageType(), MessageType::text);

    MessagePayload giphyAndCommand;
    giphyAndCommand.giphy = GiphyPayload{QStringLiteral("g")};
    giphyAndCommand.command = CommandPayload{CommandType::deleteMessage, QStringLiteral("m")};
    EXPECT_EQ(envelope(giphyAndCommand).messageType(), MessageType::command);

    MessagePayload requestAndGiphy;
    requestAndGiphy.giphy = GiphyPayload{QStringLiteral("g")};
    requestAndGiphy.request = RequestPayload{RequestPayloadType::requestToSave, std::nullopt, QStringLiteral("m")};
    EXPECT_EQ(envelope(requestAndGiphy).messageType(), MessageType::request);

    // Only the first element counts.
    auto second = envelope(MessagePayload{});
    // The text in second place does not rescue the empty first payload.
    second.payloads.append(textPayload(QStringLiteral("late")));
    try {
        (void)second.messageType();
        FAIL() << "an empty first payload has no type";
    } catch (const TextException &error) {
        EXPECT_EQ(error.text(), QStringLiteral("No valid payload found!"));
    }

    // With no payload at all the failure is std::out_of_range, not the TextException that an empty
    // payload gives.
    auto none = envelope(MessagePayload{});
    none.payloads.clear();
    EXPECT_THROW((void)none.messageType(), std::out_of_range);
}

TEST(PayloadMessage, TextFormShowsStructureButNoContentOrKeys)
{
    for (const auto &[name, message, json] : goldenCases()) {
        SCOPED_TRACE(name);
        const auto text = message.toString();
        EXPECT_TRUE(text.startsWith(QStringLiteral("PayloadMessage(senderDeviceId: dev-1, channel: MessageChannel.")));
        // Each of these texts is searched for in the output of each golden case, so none may occur
        // in toString's own labels. A new golden case with other content needs its text added
        // here.
        for (const char *secret : {"Hi @Ann", "plain", "S0V5", "a.pdf", "Office", "Main St 1", "52.5", "-33.75"})
            EXPECT_FALSE(text.contains(QLatin1String(secret))) << secret;
    }
}

TEST(PayloadGeofence, CopyWithReplacesOnlyTheGivenFields)
{
    const PayloadGeofence original{1, 2, 3, QStringLiteral("n"), QStringLiteral("a")};
    // nullopt keeps the old value, and the omitted last argument keeps the address: the second
    // field goes from 2 to 5 and the name from n to m.
    const auto copy = original.copyWith(std::nullopt, 5.0, std::nullopt, QStringLiteral("m"));
    EXPECT_EQ(copy, (PayloadGeofence{1, 5, 3, QStringLiteral("m"), QStringLiteral("a")}));
    EXPECT_NE(copy, original);
}

} // namespace
