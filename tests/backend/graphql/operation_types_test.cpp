#include "backend/graphql/generated/app_graphql.h"
#include "backend/graphql/generated/av_call_signaling_graphql.h"
#include "backend/graphql/generated/attachments_graphql.h"
#include "backend/graphql/generated/contacts_graphql.h"
#include "backend/graphql/generated/conversations_graphql.h"
#include "backend/graphql/generated/events_graphql.h"
#include "backend/graphql/generated/messages_graphql.h"
#include "backend/graphql/generated/pre_keys_graphql.h"
#include "backend/graphql/generated/schema_graphql.h"
#include "backend/graphql/generated/user_graphql.h"
#include "backend/server_result.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace tolvic;
using Json = graphql::Json;

namespace {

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

QString oneLine(const char *text)
{
    return QString::fromUtf8(text).simplified();
}

} // namespace

// ---- enums -----------------------------------------------------------------------------------

TEST(ServerEnums, ReadsExactWireNamesOnlyAndUnknownTextAsUnknown)
{
    EXPECT_EQ(fromJson$Enum$DeviceTypes(QStringLiteral("UNKNOWN")), Enum$DeviceTypes::UNKNOWN);
    EXPECT_EQ(fromJson$Enum$DeviceTypes(QStringLiteral("unknown")), Enum$DeviceTypes::$unknown);
    EXPECT_EQ(fromJson$Enum$DeviceTypes(QStringLiteral("desktop")), Enum$DeviceTypes::$unknown);
    EXPECT_EQ(fromJson$Enum$DeviceTypes(QStringLiteral("$unknown")), Enum$DeviceTypes::$unknown);
    EXPECT_EQ(fromJson$Enum$MobileType(QStringLiteral("android")), Enum$MobileType::$unknown);
    EXPECT_EQ(fromJson$Enum$Countries(QStringLiteral("AN")), Enum$Countries::AN);
    EXPECT_EQ(fromJson$Enum$Countries(QStringLiteral("SS")), Enum$Countries::$unknown);
    EXPECT_EQ(fromJson$Enum$Countries(QStringLiteral("KP")), Enum$Countries::$unknown);
    EXPECT_EQ(fromJson$Enum$SyncEventType(QStringLiteral("CONVERSATION_participantsAdded")), Enum$SyncEventType::$unknown);
    EXPECT_EQ(fromJson$Enum$SyncEventType(QStringLiteral("CONVERSATION_participantAdded")),
              Enum$SyncEventType::CONVERSATION_participantAdded);
}

TEST(ServerEnums, IndexesFollowTheFixedValueOrderWithUnknownLast)
{
    EXPECT_EQ(static_cast<int>(Enum$SyncEventType::CONTACT_requestRead), 2);
    EXPECT_EQ(static_cast<int>(Enum$SyncEventType::USER_updated), 29);
    EXPECT_EQ(static_cast<int>(Enum$SyncEventType::$unknown), 30);
    EXPECT_EQ(static_cast<int>(Enum$Countries::AN), 7);
    EXPECT_EQ(static_cast<int>(Enum$Countries::ZW), 244);
    EXPECT_EQ(static_cast<int>(Enum$Countries::$unknown), 245);
    EXPECT_EQ(static_cast<int>(Enum$DeviceTypes::UNKNOWN), 3);
    EXPECT_EQ(static_cast<int>(Enum$DeviceTypes::$unknown), 5);
    EXPECT_EQ(static_cast<int>(Enum$BlobType::USER_profilePicture), 2);
    EXPECT_EQ(static_cast<int>(Enum$DeletionReason::SELF_DELETED), 5);
}

TEST(ServerEnums, WritesWireTextAndUnknownAsDollarUnknown)
{
    EXPECT_EQ(toJson(Enum$DeviceTypes::DESKTOP), QStringLiteral("DESKTOP"));
    EXPECT_EQ(toJson(fromJson$Enum$ConversationTypes(QStringLiteral("CHANNEL"))), QStringLiteral("$unknown"));
    EXPECT_EQ(toString(Enum$BlobType::MESSAGE_attachment), QStringLiteral("Enum$BlobType.MESSAGE_attachment"));
}

TEST(BackupMessageInput, WritesOptionalFieldOnlyWhenGivenAndComparesPresence)
{
    Input$BackupMessageInput tlsOnly(QStringLiteral("plain"));
    EXPECT_EQ(tlsOnly.toJson().dump(), R"({"messageTLS":"plain"})");
    Input$BackupMessageInput both(QStringLiteral("plain"), QStringLiteral("olm"));
    EXPECT_EQ(both.toJson().dump(), R"({"messageOLM":"olm","messageTLS":"plain"})");
    EXPECT_NE(tlsOnly, both);
    EXPECT_NE(tlsOnly.hash(), Input$BackupMessageInput(QStringLiteral("plain"), QString()).hash());
    EXPECT_EQ(tlsOnly, Input$BackupMessageInput(QStringLiteral("plain")));
}

// ---- variables -------------------------------------------------------------------------------

TEST(OperationVariables, WriteKeysInDocumentOrderAndLeaveAbsentOptionalsOut)
{
    struct Case {
        const char *name;
        Json json;
        const char *expected;
    };
    const Case cases[] = {
        {"AddMessage with all nine",
         Variables$Mutation$AddMessageMutation(QStringLiteral("ct"), QStringLiteral("c1"), QStringLiteral("d1"),
                                               QStringLiteral("m1"), 0, true, QStringLiteral("s1"), false,
                                               Input$BackupMessageInput(QStringLiteral("hello")))
             .toJson(),
         R"({"message":"ct","conversationId":"c1","deviceId":"d1","messageId":"m1","keyType":0,"isMentioned":true,"sessionId":"s1","notify":false,"backupMessage":{"messageTLS":"hello"}})"},
        {"AddMessage without optionals",
         Variables$Mutation$AddMessageMutation(QStringLiteral("ct"), QStringLiteral("c1"), QStringLiteral("d1"),
                                               QStringLiteral("m1"), 1)
             .toJson(),
         R"({"message":"ct","conversationId":"c1","deviceId":"d1","messageId":"m1","keyType":1})"},
        {"Login without organisation",
         Variables$Mutation$LoginMutation(QStringLiteral("a@b.c"), QStringLiteral("pw")).toJson(),
         R"({"email":"a@b.c","password":"pw"})"},
        {"RestoreDeviceLogin with organisation",
         Variables$Mutation$RestoreDeviceLoginMutation(QStringLiteral("dev"), QStringLiteral("pw"),
                                                       QStringLiteral("a@b.c"), QStringLiteral("org"))
             .toJson(),
         R"({"deviceId":"dev","organizationId":"org","password":"pw","email":"a@b.c"})"},
        {"ChangePassword without organisation",
         Variables$Mutation$ChangePasswordMutation(QStringLiteral("a@b.c"), QStringLiteral("123"), QStringLiteral("pw"))
             .toJson(),
         R"({"email":"a@b.c","code":"123","password":"pw"})"},
        {"RefreshTokens",
         Variables$Mutation$RefreshTokensMutation(QStringLiteral("r"), QStringLiteral("a")).toJson(),
         R"({"refreshToken":"r","accessToken":"a"})"},
        {"NotifySignal with one device",
         Variables$Mutation$NotifySignalToDevices(QStringLiteral("c1"), QStringLiteral("{}"),
                                                  QStringList(QStringLiteral("d1")), QStringLiteral("audio"))
             .toJson(),
         R"({"conversationId":"c1","data":"{}","deviceIds":["d1"],"type":"audio"})"},
        {"BlobUpload for a profile picture",
         Variables$Mutation$BlobUploadUrlMutation(Enum$BlobType::USER_profilePicture).toJson(),
         R"({"type":"USER_profilePicture"})"},
        {"AddDevice as sign-in sends it",
         Variables$Mutation$AddDeviceMutation(QStringLiteral("Linux Debian"), Enum$DeviceTypes::DESKTOP,
                                              QStringLiteral("idk"), QStringList(QStringLiteral("k1")))
             .toJson(),
         R"({"deviceName":"Linux Debian","deviceType":"DESKTOP","identityKey":"idk","preKeys":["k1"]})"},
        {"MakeAdmin writes participant before conversation",
         Variables$Mutation$MakeGroupConversationAdminMutation(QStringLiteral("u1"), QStringLiteral("c1")).toJson(),
         R"({"participantId":"u1","conversationId":"c1"})"},
        {"ReservePreKey", Variables$Mutation$ReservePreKeyMutation(QStringLiteral("d1")).toJson(),
         R"({"deviceId":"d1"})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.json.dump(), c.expected) << c.name;
}

TEST(OperationVariables, AbsentAndPresentOptionalDifferInEqualityAndHash)
{
    const Variables$Mutation$LoginMutation without(QStringLiteral("a@b.c"), QStringLiteral("pw"));
    const Variables$Mutation$LoginMutation withEmpty(QStringLiteral("a@b.c"), QStringLiteral("pw"), QString());
    EXPECT_NE(without, withEmpty);
    EXPECT_NE(without.hash(), withEmpty.hash());

    auto message = [](std::optional<bool> notify) {
        return Variables$Mutation$AddMessageMutation(QStringLiteral("ct"), QStringLiteral("c"), QStringLiteral("d"),
                                                     QStringLiteral("m"), 1, false, QStringLiteral("s"), notify,
                                                     Input$BackupMessageInput(QStringLiteral("p")));
    };
    EXPECT_NE(message(true), message(false));
    EXPECT_EQ(message(true), message(true));
    EXPECT_EQ(message(true).hash(), message(true).hash());
}

TEST(OperationOptions, CarryTheOperationsPoliciesAndEmptyVariablesWhenNoneAreDeclared)
{
    const Options$Query$SyncEventsQuery sync;
    EXPECT_EQ(sync.variables().dump(), "{}");
    EXPECT_EQ(sync.fetchPolicy(), FetchPolicy::noCache);
    EXPECT_EQ(sync.cacheRereadPolicy(), CacheRereadPolicy::ignoreAll);
    const Options$Query$ResolveRtcUrls rtc;
    EXPECT_FALSE(rtc.fetchPolicy().has_value());
    EXPECT_FALSE(rtc.cacheRereadPolicy().has_value());
    const Options$Query$VersionsQuery versions;
    EXPECT_EQ(versions.fetchPolicy(), FetchPolicy::networkOnly);
    EXPECT_FALSE(versions.cacheRereadPolicy().has_value());
    const Options$Mutation$ReservePreKeyMutation reserve(Variables$Mutation$ReservePreKeyMutation(QStringLiteral("d1")));
    EXPECT_FALSE(reserve.fetchPolicy().has_value());
    EXPECT_EQ(reserve.variables().dump(), R"({"deviceId":"d1"})");
    // The device list after registering a device must come from the server.
    EXPECT_EQ(Options$Query$AllDevicesQuery().fetchPolicy(), FetchPolicy::networkOnly);
}

// ---- documents -------------------------------------------------------------------------------

TEST(OperationDocuments, PrintTheDocumentsStructure)
{
    EXPECT_EQ(oneLine(document$Mutation$ReservePreKeyMutation.queryText),
              QStringLiteral("mutation ReservePreKeyMutation($deviceId: String!) { reservePreKey(IdInput: {id: "
                             "$deviceId}) { key deviceId identityKey } }"));
    EXPECT_EQ(oneLine(document$Mutation$BlobDownloadUrlMutation.queryText),
              QStringLiteral("mutation BlobDownloadUrlMutation($blobId: String!, $thumbnail: Boolean) { "
                             "blobDownloadUrl(BlobDownloadUrlInput: {blobId: $blobId, thumbnail: $thumbnail}) { url "
                             "thumbnailUrl } }"));
    EXPECT_EQ(oneLine(document$Mutation$AcquireRtcAuth.queryText),
              QStringLiteral("mutation AcquireRtcAuth { acquireRtcAuth { password username } }"));
    EXPECT_EQ(document$Query$SyncEventsQuery.type, OperationType::query);
    EXPECT_STREQ(document$Query$SyncEventsQuery.operationName, "SyncEventsQuery");
    const QString sync = oneLine(document$Query$SyncEventsQuery.queryText);
    EXPECT_EQ(sync.count(QRegularExpression(QStringLiteral("\\b[A-Z]+_[A-Za-z]+Payload \\{"))), 27);
}

// ---- results ---------------------------------------------------------------------------------

TEST(OperationResults, NullableKeysReadAsNullAndAreWrittenBackInSelectionOrder)
{
    using UserUpdated = Query$SyncEventsQuery$syncEvents$USER_updatedPayload;
    const auto user = UserUpdated::fromJson(Json::parse(R"({"id":"u1"})"));
    EXPECT_EQ(user.id(), QStringLiteral("u1"));
    EXPECT_FALSE(user.country().has_value());
    EXPECT_FALSE(user.email().has_value());
    EXPECT_EQ(user.toJson().dump(),
              R"({"country":null,"email":null,"firstName":null,"id":"u1","lastName":null,"phone":null,"profilePicture":null})");

    using ParticipantUpdated = Query$SyncEventsQuery$syncEvents$CONVERSATION_participantUpdatedPayload;
    const auto participant = ParticipantUpdated::fromJson(Json::parse(R"({"country":"DE","id":"u2"})"));
    EXPECT_EQ(keysOf(participant.toJson()), "id,profilePicture,firstName,lastName,phone,email,country");
    EXPECT_EQ(participant.country(), Enum$Countries::DE);

    using Device = Query$SyncEventsQuery$syncEvents$DEVICE_addedPayload;
    const auto device = Device::fromJson(Json::parse(
        R"({"id":"d","deviceType":"Fridge","deviceName":"n","createdAt":"t","updatedAt":"t","identityKey":"k",
            "notificationConfig":{"MESSAGE_read":true}})"));
    EXPECT_EQ(device.deviceType(), Enum$DeviceTypes::$unknown);
    EXPECT_FALSE(device.mobileType().has_value());
    ASSERT_TRUE(device.notificationConfig().has_value());
    EXPECT_EQ(device.notificationConfig()->MESSAGE_read(), true);
    EXPECT_FALSE(device.notificationConfig()->MESSAGE_added().has_value());
    EXPECT_EQ(device.toJson()["deviceType"], "$unknown");

    const auto noSession = Query$SyncEventsQuery$syncEvents$MESSAGE_addedPayload::fromJson(Json::parse(
        R"({"conversationId":"c","message":"m","messageId":"i","senderId":"s","senderDeviceId":"sd","keyType":0})"));
    EXPECT_FALSE(noSession.sessionId().has_value());
    EXPECT_EQ(noSession.keyType(), 0);

    const auto created = Mutation$CreateConversationMutation::fromJson(
        Json::parse(R"({"createConversation":{"id":null,"participants":[]}})"));
    EXPECT_FALSE(created.createConversation().id().has_value());
    EXPECT_TRUE(created.createConversation().participants().empty());
}

TEST(OperationResults, MissingNonNullOrWrongTypedValuesFailWithTypeFailure)
{
    struct Case {
        const char *name;
        std::function<void()> read;
    };
    const Case cases[] = {
        {"versions without latestSupportedDesktop",
         [] { Query$VersionsQuery::fromJson(Json::parse(R"({"versions":{"latestAvailableDesktop":"1.2"}})")); }},
        {"versions with a number",
         [] {
             Query$VersionsQuery::fromJson(
                 Json::parse(R"({"versions":{"latestAvailableDesktop":"1.2","latestSupportedDesktop":3}})"));
         }},
        {"success as the text true",
         [] {
             Mutation$AddMessageMutation::fromJson(Json::parse(R"({"addMessage":{"operation":"x","success":"true"}})"));
         }},
        {"missing root object", [] { Mutation$MessageReadMutation::fromJson(Json::parse(R"({})")); }},
        {"keyType as text",
         [] {
             Query$SyncEventsQuery$syncEvents$MESSAGE_addedPayload::fromJson(Json::parse(
                 R"({"conversationId":"c","message":"m","messageId":"i","senderId":"s","senderDeviceId":"sd","keyType":"0"})"));
         }},
        {"keyType past the signed 64-bit range",
         [] {
             Query$SyncEventsQuery$syncEvents$MESSAGE_addedPayload::fromJson(Json::parse(
                 R"({"conversationId":"c","message":"m","messageId":"i","senderId":"s","senderDeviceId":"sd","keyType":9223372036854775808})"));
         }},
        {"conversation added without participants",
         [] {
             Query$SyncEventsQuery$syncEvents$CONVERSATION_addedPayload::fromJson(
                 Json::parse(R"({"conversationType":"GROUP","createdAt":"t","participantDevices":[]})"));
         }},
        {"phone as a number",
         [] { Query$GroupContactsQuery::fromJson(Json::parse(R"({"groupContacts":[{"phone":5}]})")); }},
        {"isAdmin as text",
         [] {
             Query$ConversationsQuery::fromJson(Json::parse(
                 R"({"conversations":[{"conversationType":"GROUP","createdAt":"t","updatedAt":"t","participants":[{"isAdmin":"yes"}]}]})"));
         }},
        {"stunUrls missing",
         [] { Query$ResolveRtcUrls::fromJson(Json::parse(R"({"resolveRtcUrls":{"turnUrls":[]}})")); }},
        {"a number in a text list",
         [] { Query$ResolveRtcUrls::fromJson(Json::parse(R"({"resolveRtcUrls":{"stunUrls":[1],"turnUrls":[]}})")); }},
        {"userData without firstName",
         [] {
             Mutation$LoginMutation::fromJson(Json::parse(
                 R"({"login":{"accessToken":"a","refreshToken":"r","userData":{"id":"u","lastName":"l"}}})"));
         }},
        {"signal payload without participantId",
         [] {
             Subscription$AnySyncEventSubscription$syncEvents$CONVERSATION_signalPayload::fromJson(
                 Json::parse(R"({"conversationId":"c","data":"{}","deviceId":"d"})"));
         }},
        {"a list element that is not an object",
         [] { Query$AllDevicesQuery::fromJson(Json::parse(R"({"allDevices":["d1"]})")); }},
    };
    for (const auto &c : cases)
        EXPECT_THROW(c.read(), TypeFailure) << c.name;
}

TEST(OperationResults, ParseFailureReachesTheCallerThroughDataOrThrow)
{
    QueryResult<Query$VersionsQuery> result =
        graphql::toQueryResult<Query$VersionsQuery>(GraphQLClient::RawResult{Json::parse(R"({"versions":{}})"), std::nullopt},
                                                    &Options$Query$VersionsQuery::parse);
    EXPECT_TRUE(result.data.has_value());
    EXPECT_FALSE(result.parsedData.has_value());
    EXPECT_THROW(dataOrThrow(std::move(result)), TypeFailure);
}

TEST(OperationResults, EqualValuesAreEqualAndHashAlikeAndListOrderMatters)
{
    using Added = Query$SyncEventsQuery$syncEvents$CONVERSATION_participantsAddedPayload;
    const auto a = Added::fromJson(Json::parse(R"({"conversationId":"c","participants":[{"id":"u1"},{"id":"u2"}]})"));
    const auto b = Added::fromJson(Json::parse(R"({"conversationId":"c","participants":[{"id":"u1"},{"id":"u2"}]})"));
    const auto swapped =
        Added::fromJson(Json::parse(R"({"conversationId":"c","participants":[{"id":"u2"},{"id":"u1"}]})"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_NE(a, swapped);
    EXPECT_NE(a.hash(), swapped.hash());
    using Deleted = Query$SyncEventsQuery$syncEvents$CONVERSATION_participantsDeletedPayload;
    const auto deleted =
        Deleted::fromJson(Json::parse(R"({"conversationId":"c","participantIds":["b","a"],"reason":"LEFT"})"));
    EXPECT_EQ(deleted.participantIds(), QStringList({QStringLiteral("b"), QStringLiteral("a")}));
}

// ---- sync events -----------------------------------------------------------------------------

namespace {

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

TEST(SyncEventsResult, MalformedEventIsLoggedAndSkippedWhileTheOthersArrive)
{
    Json events = Json::array();
    events.push_back(event("e1", "DEVICE_history"));
    Json bad = event("e2", "MESSAGE_added");
    bad["payload"] = 42;
    events.push_back(bad);
    Json badPayload = event("e3", "MESSAGE_added");
    badPayload["MESSAGE_addedPayload"] = Json::parse(R"({"conversationId":"c"})");
    events.push_back(badPayload);
    events.push_back(event("e4", "SOMETHING_new"));
    Json data = Json::object();
    data["syncEvents"] = events;

    test::LogCapture logs;
    const auto result = Query$SyncEventsQuery::fromJson(data);
    ASSERT_EQ(result.syncEvents().size(), 2u);
    EXPECT_EQ(result.syncEvents()[0].id(), QStringLiteral("e1"));
    EXPECT_EQ(result.syncEvents()[1].id(), QStringLiteral("e4"));
    EXPECT_EQ(result.syncEvents()[1].type(), Enum$SyncEventType::$unknown);
    EXPECT_EQ(logs.at(LogLevel::warning).size(), 2);
    EXPECT_TRUE(logs.contains(QStringLiteral("e2")));
    EXPECT_TRUE(logs.contains(QStringLiteral("e3")));
}

TEST(SyncEventsResult, ReadsEnvelopeWithoutTypedPayloadsAndWritesAll32Keys)
{
    Json data = Json::object();
    data["syncEvents"] = Json::array();
    data["syncEvents"].push_back(event("e1", "USER_disconnectedByOtherDevice"));
    const auto result = Query$SyncEventsQuery::fromJson(data);
    ASSERT_EQ(result.syncEvents().size(), 1u);
    const auto &e = result.syncEvents().front();
    EXPECT_EQ(e.type(), Enum$SyncEventType::USER_disconnectedByOtherDevice);
    EXPECT_FALSE(e.MESSAGE_addedPayload().has_value());
    const Json written = e.toJson();
    EXPECT_EQ(written.size(), 32u);
    EXPECT_EQ(written.begin().key(), "id");
    EXPECT_TRUE(written["DEVICE_deletedPayload"].is_null());
    EXPECT_EQ(Query$SyncEventsQuery::fromJson(result.toJson()), result);

    EXPECT_TRUE(Query$SyncEventsQuery::fromJson(Json::parse(R"({"syncEvents":[]})")).syncEvents().empty());
    EXPECT_THROW(Query$SyncEventsQuery::fromJson(Json::parse(R"({"syncEvents":{}})")), TypeFailure);
}
