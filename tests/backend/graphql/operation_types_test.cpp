// How the generated operation types read and write JSON. Answers of the real (local) server are
// read in local_server_round_trip_test.cpp; these cases cover what that server never sends.
#include "backend/graphql/generated/app_graphql.h"
#include "backend/graphql/generated/av_call_signaling_graphql.h"
#include "backend/graphql/generated/conversations_graphql.h"
#include "backend/graphql/generated/events_graphql.h"
#include "backend/graphql/generated/messages_graphql.h"
#include "backend/graphql/generated/schema_graphql.h"
#include "backend/graphql/generated/user_graphql.h"
#include "backend/server_result.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace tolvic;
using Json = graphql::Json;

namespace {

// Joins the keys with commas in iteration order, so a test can compare the order of keys as one
// string. An object written as {"b":1,"a":2} gives "b,a", because this JSON type keeps the order
// of insertion.
std::string keysOf(const Json &object)
{
    std::string out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!out.empty())
            out += ',';
        out += it.key();
    }
    return out;
}

// The variables the document declares, in order, read from its printed text.
std::string declaredVariables(const GraphQLDocument &document)
{
    // Cuts the text at the first brace, where the selection begins, so that uses of a variable in
    // the body are not counted. From "mutation M($a: String!, $b: Int) {" it yields "a,b". A
    // default value written as an object would put a brace earlier and cut the list short.
    const QString text = QString::fromUtf8(document.queryText);
    const QString header = text.left(text.indexOf(QLatin1Char('{')));
    std::string out;
    // The colon after the name is what marks a declaration. The expression is static so that it is
    // built only once.
    static const QRegularExpression variable(QStringLiteral("\\$(\\w+)\\s*:"));
    for (auto it = variable.globalMatch(header); it.hasNext();) {
        if (!out.empty())
            out += ',';
        out += it.next().captured(1).toStdString();
    }
    return out;
}

// Runs the read and returns the text of the TypeFailure it throws. If nothing is thrown, a fixed
// text comes back, so a comparison fails with readable output; exceptions of unrelated types reach
// the test.
std::string typeFailureText(const std::function<void()> &read)
{
    try {
        read();
    } catch (const TypeFailure &failure) {
        return failure.what();
    }
    return "(no type failure)";
}

} // namespace

// ---- enums -----------------------------------------------------------------------------------

TEST(ServerEnums, ReadExactWireNamesOnlyAndAnyOtherTextAsUnknown)
{
    // UNKNOWN is a real wire name of this enum and differs from the fallback $unknown. Matching is
    // exact: the lower-case form and the one with a leading space below both end in the fallback.
    EXPECT_EQ(fromJson$Enum$DeviceTypes(QStringLiteral("UNKNOWN")), Enum$DeviceTypes::UNKNOWN);
    EXPECT_EQ(fromJson$Enum$DeviceTypes(QStringLiteral("unknown")), Enum$DeviceTypes::$unknown);
    EXPECT_EQ(fromJson$Enum$DeviceTypes(QStringLiteral(" DESKTOP")), Enum$DeviceTypes::$unknown);
    EXPECT_EQ(fromJson$Enum$DeviceTypes(QStringLiteral("$unknown")), Enum$DeviceTypes::$unknown);
    EXPECT_EQ(fromJson$Enum$Countries(QStringLiteral("AN")), Enum$Countries::AN);
    EXPECT_EQ(fromJson$Enum$Countries(QStringLiteral("KP")), Enum$Countries::$unknown);
    // A payload class with this name exists, but the enum has no member spelled this way, so the
    // text reads as the fallback.
    EXPECT_EQ(fromJson$Enum$SyncEventType(QStringLiteral("CONVERSATION_participantsAdded")), Enum$SyncEventType::$unknown);

    EXPECT_EQ(toJson(Enum$DeviceTypes::DESKTOP), QStringLiteral("DESKTOP"));
    // The original text is not remembered. "CHANNEL" goes in and "$unknown" comes out, so writing
    // a value that was read this way does not restore what the server sent.
    EXPECT_EQ(toJson(fromJson$Enum$ConversationTypes(QStringLiteral("CHANNEL"))), QStringLiteral("$unknown"));
    // toString gives the name with its enum type in front, unlike toJson, which gives the wire
    // text.
    EXPECT_EQ(toString(Enum$BlobType::MESSAGE_attachment), QStringLiteral("Enum$BlobType.MESSAGE_attachment"));
}

// An enum text the client does not know must not fail the whole object: the other fields, such as
// the mobile type, are still read. A value of another JSON type in the same place does fail.
TEST(ServerEnums, UnknownTextInAnAnswerReadsAsUnknownAndIsWrittenAsDollarUnknown)
{
    using Device = Query$SyncEventsQuery$syncEvents$DEVICE_addedPayload;
    const auto device = Device::fromJson(Json::parse(
        R"({"id":"d","deviceType":"Fridge","deviceName":"n","createdAt":"t","updatedAt":"t","identityKey":"k","mobileType":"iOS"})"));
    EXPECT_EQ(device.deviceType(), Enum$DeviceTypes::$unknown);
    EXPECT_EQ(device.mobileType(), Enum$MobileType::iOS);
    EXPECT_EQ(device.toJson()["deviceType"], "$unknown");
    // A value that is not text is no enum text at all.
    EXPECT_THROW(
        Device::fromJson(Json::parse(R"({"id":"d","deviceType":3,"deviceName":"n","createdAt":"t","updatedAt":"t","identityKey":"k"})")),
        TypeFailure);
}

// ---- variables and inputs ----------------------------------------------------------------------

TEST(OperationVariables, WriteInTheDocumentsOrderAndLeaveAbsentOptionalsOut)
{
    // All nine variables are given, so the written keys must match the full list the document
    // declares.
    const Json everything =
        Variables$Mutation$AddMessageMutation(QStringLiteral("ct"), QStringLiteral("c1"), QStringLiteral("d1"), QStringLiteral("m1"), 0,
                                              true, QStringLiteral("s1"), false, Input$BackupMessageInput(QStringLiteral("hello")))
            .toJson();
    // The expected order comes from the document and is not repeated here, so the check still
    // holds if the document is regenerated with another order.
    EXPECT_EQ(keysOf(everything), declaredVariables(document$Mutation$AddMessageMutation));
    // The same rule holds inside a nested input: its second, optional member was not given, so no
    // key is written for it.
    EXPECT_EQ(everything["backupMessage"].dump(), R"({"messageTLS":"hello"})");

    const Json restore = Variables$Mutation$RestoreDeviceLoginMutation(QStringLiteral("dev"), QStringLiteral("pw"), QStringLiteral("a@b.c"),
                                                                       QStringLiteral("org"))
                             .toJson();
    EXPECT_EQ(keysOf(restore), declaredVariables(document$Mutation$RestoreDeviceLoginMutation));

    // Optional variables left out, or given as std::nullopt, are not written at all.
    EXPECT_EQ(Variables$Mutation$AddMessageMutation(QStringLiteral("ct"), QStringLiteral("c1"), QStringLiteral("d1"), QStringLiteral("m1"),
                                                    1, std::nullopt, std::nullopt, std::nullopt, std::nullopt)
                  .toJson()
                  .dump(),
              R"({"message":"ct","conversationId":"c1","deviceId":"d1","messageId":"m1","keyType":1})");
    EXPECT_EQ(
        Variables$Mutation$ChangePasswordMutation(QStringLiteral("a@b.c"), QStringLiteral("123"), QStringLiteral("pw")).toJson().dump(),
        R"({"email":"a@b.c","code":"123","password":"pw"})");
    EXPECT_EQ(Input$BackupMessageInput(QStringLiteral("plain")).toJson().dump(), R"({"messageTLS":"plain"})");
}

TEST(OperationVariables, AnAbsentOptionalDiffersFromAPresentEmptyOne)
{
    // Leaving the argument out gives an empty optional. Passing QString() gives an optional that
    // holds an empty text, which counts as present and must be written.
    const Variables$Mutation$LoginMutation without(QStringLiteral("a@b.c"), QStringLiteral("pw"));
    const Variables$Mutation$LoginMutation withEmpty(QStringLiteral("a@b.c"), QStringLiteral("pw"), QString());
    EXPECT_NE(without, withEmpty);
    // The organization is the last constructor argument but is written between email and password,
    // so the order of the arguments says nothing about the order in the JSON.
    EXPECT_EQ(withEmpty.toJson().dump(), R"({"email":"a@b.c","organizationId":"","password":"pw"})");
    // Input objects follow the same rule as variables when they are compared.
    EXPECT_NE(Input$BackupMessageInput(QStringLiteral("p")), Input$BackupMessageInput(QStringLiteral("p"), QString()));
    EXPECT_EQ(Input$BackupMessageInput(QStringLiteral("p")), Input$BackupMessageInput(QStringLiteral("p")));
}

// ---- results -----------------------------------------------------------------------------------

TEST(OperationResults, MissingNullableKeysReadAsNullAndAreWrittenBackAsNullInSelectionOrder)
{
    using UserUpdated = Query$SyncEventsQuery$syncEvents$USER_updatedPayload;
    // Of the selected fields only id is given. The others are nullable, so their absence is
    // accepted and reads like an explicit null.
    const auto user = UserUpdated::fromJson(Json::parse(R"({"id":"u1"})"));
    EXPECT_EQ(user.id(), QStringLiteral("u1"));
    EXPECT_FALSE(user.country().has_value());
    // Writing puts out every selected key, with null for what was missing. The text is therefore
    // longer than the input, yet reading it again gives an equal value.
    EXPECT_EQ(user.toJson().dump(),
              R"({"country":null,"email":null,"firstName":null,"id":"u1","lastName":null,"phone":null,"profilePicture":null})");
    EXPECT_EQ(UserUpdated::fromJson(user.toJson()), user);

    using ParticipantUpdated = Query$SyncEventsQuery$syncEvents$CONVERSATION_participantUpdatedPayload;
    const auto participant = ParticipantUpdated::fromJson(Json::parse(R"({"country":"DE","id":"u2"})"));
    // The input had country first, but the output follows this class's own order, which also
    // differs from that of UserUpdated above.
    EXPECT_EQ(keysOf(participant.toJson()), "id,profilePicture,firstName,lastName,phone,email,country");
    EXPECT_EQ(participant.country(), Enum$Countries::DE);

    // A null id and an empty participant list are both valid here, in contrast to a missing
    // required field, which the next test covers.
    const auto created =
        Mutation$CreateConversationMutation::fromJson(Json::parse(R"({"createConversation":{"id":null,"participants":[]}})"));
    EXPECT_FALSE(created.createConversation().id().has_value());
    EXPECT_EQ(Mutation$CreateConversationMutation::fromJson(created.toJson()), created);
}

// Runs a table of answers that must all be refused. It shows only that some TypeFailure is thrown;
// the exact texts are checked in the test after it.
TEST(OperationResults, MissingNonNullOrWrongTypedValuesFailWithTypeFailure)
{
    // The name is printed when a row does not throw, which is the only way to tell the rows apart
    // in the output.
    struct Case {
        const char *name;
        std::function<void()> read;
    };
    const Case cases[] = {
        {"success as the text true",
         [] { Mutation$AddMessageMutation::fromJson(Json::parse(R"({"addMessage":{"operation":"x","success":"true"}})")); }},
        {"missing root object", [] { Mutation$MessageReadMutation::fromJson(Json::parse(R"({})")); }},
        {"keyType as text",
         [] {
             Query$SyncEventsQuery$syncEvents$MESSAGE_addedPayload::fromJson(
                 Json::parse(R"({"conversationId":"c","message":"m","messageId":"i","senderId":"s","senderDeviceId":"sd","keyType":"0"})"));
         }},
        {"keyType past the signed 64-bit range",
         [] {
             // The number is 2^63, one more than the largest signed 64-bit value
             // 9223372036854775807. It must be refused and not wrap round to a negative keyType.
             Query$SyncEventsQuery$syncEvents$MESSAGE_addedPayload::fromJson(Json::parse(
                 R"({"conversationId":"c","message":"m","messageId":"i","senderId":"s","senderDeviceId":"sd","keyType":9223372036854775808})"));
         }},
        {"conversation added without participants",
         [] {
             Query$SyncEventsQuery$syncEvents$CONVERSATION_addedPayload::fromJson(
                 Json::parse(R"({"conversationType":"GROUP","createdAt":"t","participantDevices":[]})"));
         }},
        {"isAdmin as text",
         [] {
             // This field may be true, false or null, so the text "yes" is refused for its type
             // and is not read as a boolean.
             Query$ConversationsQuery::fromJson(Json::parse(
                 R"({"conversations":[{"conversationType":"GROUP","createdAt":"t","updatedAt":"t","participants":[{"isAdmin":"yes"}]}]})"));
         }},
        {"a number in a text list",
         [] { Query$ResolveRtcUrls::fromJson(Json::parse(R"({"resolveRtcUrls":{"stunUrls":[1],"turnUrls":[]}})")); }},
        {"userData without firstName",
         [] {
             Mutation$LoginMutation::fromJson(
                 Json::parse(R"({"login":{"accessToken":"a","refreshToken":"r","userData":{"id":"u","lastName":"l"}}})"));
         }},
        {"signal payload without participantId",
         [] {
             Subscription$AnySyncEventSubscription$syncEvents$CONVERSATION_signalPayload::fromJson(
                 Json::parse(R"({"conversationId":"c","data":"{}","deviceId":"d"})"));
         }},
        {"a list element that is not an object", [] { Query$AllDevicesQuery::fromJson(Json::parse(R"({"allDevices":["d1"]})")); }},
    };
    for (const auto &c : cases)
        EXPECT_THROW(c.read(), TypeFailure) << c.name;
}

// The reading code for a common shape must still report the path from the class the caller used,
// such as Mutation$DeleteDeviceMutation$deleteDevice. Without that the message could not tell
// which operation received the bad answer.
TEST(OperationResults, AFailureInsideAShapeSeveralOperationsShareNamesTheClassTheCallerRead)
{
    // deleteDevice and addMessage select the same {operation, success} shape.
    EXPECT_EQ(
        typeFailureText([] { Mutation$DeleteDeviceMutation::fromJson(Json::parse(R"({"deleteDevice":{"operation":"x","success":1}})")); }),
        "Mutation$DeleteDeviceMutation$deleteDevice.success: expected a boolean, got number");
    // A missing key is reported in the same words as an explicit null.
    EXPECT_EQ(typeFailureText([] { Mutation$AddMessageMutation::fromJson(Json::parse(R"({"addMessage":{"success":true}})")); }),
              "Mutation$AddMessageMutation$addMessage.operation: expected a string, got null");
    // For a nullable field the message names null among the accepted types. The path names the
    // list but not the position of the element in it.
    EXPECT_EQ(typeFailureText([] {
                  Query$SyncEventsQuery$syncEvents$CONVERSATION_addedPayload::fromJson(Json::parse(
                      R"({"conversationType":"GROUP","createdAt":"t","participantDevices":[],"participants":[{"isAdmin":"yes"}]})"));
              }),
              "Query$SyncEventsQuery$syncEvents$CONVERSATION_addedPayload$participants.isAdmin: expected a boolean or null, "
              "got string");
}

TEST(OperationResults, ParseFailureReachesTheCallerThroughDataOrThrow)
{
    // The failed parse does not escape from toQueryResult. The result keeps the raw data and has
    // no parsed data, and the TypeFailure surfaces only when dataOrThrow is called, so a caller
    // that skips that call has to check for it.
    QueryResult<Query$VersionsQuery> result = graphql::toQueryResult<Query$VersionsQuery>(
        GraphQLClient::RawResult{Json::parse(R"({"versions":{}})"), std::nullopt, std::nullopt}, &Options$Query$VersionsQuery::parse);
    EXPECT_TRUE(result.data.has_value());
    EXPECT_FALSE(result.parsedData.has_value());
    EXPECT_THROW(dataOrThrow(std::move(result)), TypeFailure);
}

TEST(OperationResults, EqualityComparesListsInOrder)
{
    using Added = Query$SyncEventsQuery$syncEvents$CONVERSATION_participantsAddedPayload;
    // Parsed separately from b, so the two can be equal only by their content. The swapped variant
    // holds the same participants in reverse and must differ.
    const auto a = Added::fromJson(Json::parse(R"({"conversationId":"c","participants":[{"id":"u1"},{"id":"u2"}]})"));
    const auto b = Added::fromJson(Json::parse(R"({"conversationId":"c","participants":[{"id":"u1"},{"id":"u2"}]})"));
    const auto swapped = Added::fromJson(Json::parse(R"({"conversationId":"c","participants":[{"id":"u2"},{"id":"u1"}]})"));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, swapped);
    using Deleted = Query$SyncEventsQuery$syncEvents$CONVERSATION_participantsDeletedPayload;
    // The ids are given out of alphabetical order to show that reading does not sort them.
    const auto deleted = Deleted::fromJson(Json::parse(R"({"conversationId":"c","participantIds":["b","a"],"reason":"LEFT"})"));
    EXPECT_EQ(deleted.participantIds(), QStringList({QStringLiteral("b"), QStringLiteral("a")}));
}

// ---- sync events -----------------------------------------------------------------------------

namespace {

// Builds a complete event without any typed payload; tests then spoil or extend a copy. Note that
// payload is a text containing JSON and not a nested object.
Json event(const char *id, const char *type)
{
    Json e = Json::object();
    e["id"] = id;
    e["type"] = type;
    e["deviceId"] = "dev";
    e["createdAt"] = "2026-01-01T00:00:00.000Z";
    e["payload"] = "{}";
    return e;
}

} // namespace

// Feeds in four events of which two are broken in different places, and expects the answer as a
// whole to survive.
TEST(SyncEventsResult, MalformedEventIsLoggedAndSkippedWhileTheOthersArrive)
{
    Json events = Json::array();
    events.push_back(event("e1", "DEVICE_history"));
    Json bad = event("e2", "MESSAGE_added");
    // Breaks the envelope itself: payload has to be text.
    bad["payload"] = 42;
    events.push_back(bad);
    // Here the envelope is sound but the typed payload lacks required fields. That also drops the
    // whole event, so no event arrives with its payload silently missing.
    Json badPayload = event("e3", "MESSAGE_added");
    badPayload["MESSAGE_addedPayload"] = Json::parse(R"({"conversationId":"c"})");
    events.push_back(badPayload);
    events.push_back(event("e4", "SOMETHING_new"));
    Json data = Json::object();
    data["syncEvents"] = events;

    // Has to exist before the parsing starts, because the warnings are logged while the events are
    // read.
    test::LogCapture logs;
    const auto result = Query$SyncEventsQuery::fromJson(data);
    // Of four events e2 and e3 are dropped, so e4 moves to index 1. Its type is not known to the
    // client, but that alone does not make it malformed.
    ASSERT_EQ(result.syncEvents().size(), 2u);
    EXPECT_EQ(result.syncEvents()[0].id(), QStringLiteral("e1"));
    EXPECT_EQ(result.syncEvents()[1].id(), QStringLiteral("e4"));
    EXPECT_EQ(result.syncEvents()[1].type(), Enum$SyncEventType::$unknown);
    // One warning for each dropped event. The checks after it require the event ids in the log, so
    // a skipped event can be traced.
    EXPECT_EQ(logs.at(LogLevel::warning).size(), 2);
    EXPECT_TRUE(logs.contains(QStringLiteral("e2")));
    EXPECT_TRUE(logs.contains(QStringLiteral("e3")));
}

TEST(SyncEventsResult, AnEnvelopeWithoutTypedPayloadsRoundTripsAndAListIsRequired)
{
    Json data = Json::object();
    data["syncEvents"] = Json::array();
    // The type has no typed payload in the data here, so the optional payload members must all
    // cope with missing keys.
    data["syncEvents"].push_back(event("e1", "USER_disconnectedByOtherDevice"));
    const auto result = Query$SyncEventsQuery::fromJson(data);
    ASSERT_EQ(result.syncEvents().size(), 1u);
    const auto &e = result.syncEvents().front();
    EXPECT_EQ(e.type(), Enum$SyncEventType::USER_disconnectedByOtherDevice);
    EXPECT_FALSE(e.MESSAGE_addedPayload().has_value());
    const Json written = e.toJson();
    EXPECT_EQ(written.begin().key(), "id");
    // A payload that was absent when read is written as an explicit null, and reading that again
    // gives an equal result.
    EXPECT_TRUE(written["DEVICE_deletedPayload"].is_null());
    EXPECT_EQ(Query$SyncEventsQuery::fromJson(result.toJson()), result);

    EXPECT_TRUE(Query$SyncEventsQuery::fromJson(Json::parse(R"({"syncEvents":[]})")).syncEvents().empty());
    // Tolerance applies to the elements and not to the list: an empty list is a valid answer,
    // while an object in its place fails the whole read.
    EXPECT_THROW(Query$SyncEventsQuery::fromJson(Json::parse(R"({"syncEvents":{}})")), TypeFailure);
}
