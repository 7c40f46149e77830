/*
 * Runs the generated GraphQL operations against a local API server and checks that typed requests
 * are accepted and that typed answers read correctly. One server object serves the whole suite;
 * before each test it is reset, seeded with the same small company, and its request log is
 * cleared. A test takes a client, with or without a bearer token, builds typed options, runs the
 * coroutine to its end with runSync and unwraps the result with servedDataOf, dataOf or
 * serverErrorOf. Steps inside a test often build on each other, because later calls use ids,
 * tokens and codes from earlier answers. Where an answer has to be staged, the test arms a rule or
 * a failure first, and several tests read the request log to see what was really sent.
 */
#include "backend/graphql/generated/app_graphql.h"
#include "backend/graphql/generated/av_call_signaling_graphql.h"
#include "backend/graphql/generated/attachments_graphql.h"
#include "backend/graphql/generated/contacts_graphql.h"
#include "backend/graphql/generated/conversations_graphql.h"
#include "backend/graphql/generated/events_graphql.h"
#include "backend/graphql/generated/messages_graphql.h"
#include "backend/graphql/generated/pre_keys_graphql.h"
#include "backend/graphql/generated/user_graphql.h"
#include "backend/graphql/token_provider.h"
#include "backend/repository/sync/batched_acknowledgement.h"
#include "backend/server_exceptions.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"
#include "backend/sign_out_handler.h"
#include "support/collect_results.h"
#include "support/local_api_server.h"
#include "support/qt_printers.h"
#include "support/recording_sign_out_handler.h"
#include "support/run_task.h"
#include "support/test_tokens.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

using namespace tolvic;

namespace {

// The password user() gives to the seeded accounts. Sign-in and device restore have to send
// exactly this text; only the password reset test replaces it, and only for cat.
const QString kPassword = QStringLiteral("correct horse");

using test::RecordingSignOutHandler;

using test::MemoryTokenStore;

// Builds the seed record of an account in the company "acme". Neither country nor phone is set, so
// a test that expects one of them must insert it, and otherwise the field reads back as absent.
QJsonObject user(const char *id, const char *email, const char *firstName)
{
    return QJsonObject{{"id", id},        {"email", email},     {"password", kPassword}, {"firstName", firstName},
                       {"lastName", "L"}, {"companyId", "acme"}};
}

// Builds the seed record of a device. The order of preKeys matters: reservations hand the keys out
// from the front, so a device seeded with "1#b1" and "2#b2" gives "1#b1" first.
QJsonObject device(const char *id, const char *userId, const char *identityKey, QJsonArray preKeys)
{
    return QJsonObject{{"id", id}, {"userId", userId}, {"identityKey", identityKey}, {"preKeys", preKeys}};
}

// The state a test starts from: three users, of whom cat has no device, and one conversation
// between ann and ben. Tests rely on its exact counts. Ann's single phone makes her first device
// list one long, and the single conversation does the same for her conversation list, so an
// addition here can break assertions further down.
QJsonObject world()
{
    QJsonObject ann = user("ann", "ann@acme.test", "Ann");
    // Ann is the one user with a country, which lets the sign-in test check a text read as an enum
    // value next to a phone that stays absent.
    ann.insert(QStringLiteral("country"), QStringLiteral("DE"));
    return QJsonObject{
        {"companies", QJsonArray{QJsonObject{{"id", "acme"}, {"name", "Acme"}}}},
        {"users", QJsonArray{ann, user("ben", "ben@acme.test", "Ben"), user("cat", "cat@acme.test", "Cat")}},
        {"devices", QJsonArray{device("ann-phone", "ann", "annIdentity", QJsonArray{"1#a1"}),
                               device("ben-phone", "ben", "benIdentity", QJsonArray{"1#b1", "2#b2"})}},
        {"conversations",
         QJsonArray{QJsonObject{{"id", "ann-ben"}, {"conversationType", "COUPLED"}, {"participants", QJsonArray{"ann", "ben"}}}}},
    };
}

// Turns a bare access token into the token source a client is built with. The "Bearer " prefix is
// added here, so callers must not pass it themselves.
GraphQLClient::TokenSource bearer(QString accessToken)
{
    return test::fixedToken(QStringLiteral("Bearer ") + accessToken);
}

// Unwraps a result that is expected to be a success. A failure held by the result is thrown by
// dataOrThrow, and an answer with neither failure nor data becomes a runtime_error, so a test
// never goes on with an empty value.
template<typename T>
T dataOf(QueryResult<T> result)
{
    std::optional<T> data = dataOrThrow(std::move(result));
    if (!data)
        throw std::runtime_error("no data");
    // The explicit move is needed: *data is an lvalue inside a local optional, so returning it
    // plainly would copy the whole result.
    return std::move(*data);
}

// The typed data of an answer the server made itself, which must also read back exactly: the
// typed result written to JSON is the server's data, key for key and in its order, and reads
// again to an equal value.
template<typename T>
T servedDataOf(QueryResult<T> result)
{
    // Copied before the result is moved into dataOf, because the raw JSON is still needed for the
    // comparison afterwards.
    const std::optional<graphql::Json> raw = result.data;
    T data = dataOf(std::move(result));
    // These are EXPECT checks because gtest's fatal assertions cannot be used in a function that
    // returns a value. After a mismatch the test is marked as failed, but the data is still
    // returned and the caller goes on.
    EXPECT_EQ(data.toJson().dump(), raw ? raw->dump() : std::string("(no data)"));
    EXPECT_EQ(T::fromJson(data.toJson()), data);
    return data;
}

// Gives the message of the server error a request is expected to fail with. A success yields a
// fixed text instead, so a comparison with the expected message fails with readable output.
// Exceptions that are not a GraphQLException pass through to the test.
template<typename T>
QString serverErrorOf(QueryResult<T> result)
{
    try {
        dataOrThrow(std::move(result));
    } catch (const GraphQLException &e) {
        return e.message();
    }
    return QStringLiteral("(no server error)");
}

// The server lives in static members and is shared, while gtest builds a new fixture object for
// each test, so the logout count in `auth` starts afresh every time. The server pointer is null
// before SetUpTestSuite and after TearDownTestSuite, and the client helpers dereference it, so
// they may be called only between the two.
class LocalServerRoundTrip : public ::testing::Test {
protected:
    // Starts the server once, since reset and seed are enough to separate the tests. The outcome
    // is only stored here; SetUp asserts it, so each test reports the server's own error text if
    // the start failed.
    static void SetUpTestSuite()
    {
        server = new test::LocalApiServer();
        started = server->start();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(started) << server->errorText().toStdString();
        server->reset();
        server->seed(world());
        // Cleared last, after reset and seed, so that the log begins empty for the test body.
        // Several tests count its entries or address them by index.
        server->clearRequestLog();
        // The registry outlives the fixture, so the recorder is put in for each test and taken out
        // again in TearDown. Without the removal the registry would still hold the recorder of a
        // finished test.
        ServiceRegistry::instance().put<SignOutHandler>(auth);
    }
    void TearDown() override { ServiceRegistry::instance().remove<SignOutHandler>(); }

    std::shared_ptr<GraphQLClient> unauthenticated() const { return createUnauthenticatedClient(server->graphqlUrl()); }
    // The token is fixed when the client is built. A test that receives a newer token therefore
    // calls this again to get a client that uses it.
    std::shared_ptr<GraphQLClient> as(const QString &accessToken) const
    {
        return createGraphQLClient(server->graphqlUrl(), server->realtimeUrl(), bearer(accessToken));
    }
    // A device token minted by the server for a seeded device.
    QString deviceToken(const QString &userId, const QString &deviceId) const
    {
        // A missing accessToken does not fail here: Qt reads an absent key as an undefined value,
        // which becomes an empty string.
        return server->mintTokens(userId, deviceId).value(QStringLiteral("accessToken")).toString();
    }

    static inline test::LocalApiServer *server = nullptr;
    static inline bool started = false;
    std::shared_ptr<RecordingSignOutHandler> auth = std::make_shared<RecordingSignOutHandler>();
};

} // namespace

// Follows a device login as one chain: sign in, list the devices, add a desktop, restore its
// login, delete the phone, refresh the tokens and list the participants' devices. Tokens and ids
// from one answer feed the later calls, so the steps cannot be reordered.
TEST_F(LocalServerRoundTrip, SignInRegistersDeviceAndListsDevicesFromTheServer)
{
    auto signIn = unauthenticated();
    const auto login = servedDataOf(test::runSync(mutate$LoginMutation(
        signIn, Options$Mutation$LoginMutation(Variables$Mutation$LoginMutation(QStringLiteral("ann@acme.test"), kPassword)))));
    EXPECT_EQ(login.login().userData().id(), QStringLiteral("ann"));
    // The seeded text "DE" must arrive as the enum value, and the phone that world() never sets
    // must arrive as an empty optional rather than as an empty text.
    EXPECT_EQ(login.login().userData().country(), Enum$Countries::DE);
    EXPECT_FALSE(login.login().userData().phone().has_value());

    auto withLogin = signIn->withBearerToken(login.login().accessToken());
    // This list holds one device. It also sets up the later check, since a cached answer served
    // again would still show one device after the desktop has been added.
    const auto before = servedDataOf(test::runSync(query$AllDevicesQuery(withLogin)));
    ASSERT_EQ(before.allDevices().size(), 1u);
    EXPECT_EQ(before.allDevices().front().id(), QStringLiteral("ann-phone"));

    const auto added = servedDataOf(test::runSync(mutate$AddDeviceMutation(
        withLogin, Options$Mutation$AddDeviceMutation(Variables$Mutation$AddDeviceMutation(
                       QStringLiteral("Linux (Test)"), Enum$DeviceTypes::DESKTOP, QStringLiteral("annDesktopIdentity"),
                       QStringList({QStringLiteral("1#k1"), QStringLiteral("2#k2")}))))));
    EXPECT_EQ(added.addDevice().device().deviceType(), Enum$DeviceTypes::DESKTOP);
    // The server chooses the id of the new device, so it is kept for the restore call below.
    const QString desktop = added.addDevice().device().id();

    // The second list, through a copy that shares the first one's cache, must include the new device.
    const auto after = servedDataOf(test::runSync(query$AllDevicesQuery(signIn->withBearerToken(added.addDevice().accessToken()))));
    // The seeded phone and the added desktop make two.
    ASSERT_EQ(after.allDevices().size(), 2u);

    // A new client without a token is used on purpose: device id, password and email must be
    // enough to get a working pair of tokens.
    const auto restored = servedDataOf(test::runSync(mutate$RestoreDeviceLoginMutation(
        unauthenticated(), Options$Mutation$RestoreDeviceLoginMutation(
                               Variables$Mutation$RestoreDeviceLoginMutation(desktop, kPassword, QStringLiteral("ann@acme.test"))))));
    EXPECT_EQ(restored.restoreDeviceLogin().userData().firstName(), QStringLiteral("Ann"));

    // This session belongs to the restored desktop. Deleting ann-phone therefore removes a
    // different device, and the desktop's tokens can still be used for the refresh that follows.
    auto session = as(restored.restoreDeviceLogin().accessToken());
    const auto deleted = servedDataOf(test::runSync(mutate$DeleteDeviceMutation(
        session, Options$Mutation$DeleteDeviceMutation(Variables$Mutation$DeleteDeviceMutation(QStringLiteral("ann-phone"))))));
    EXPECT_TRUE(deleted.deleteDevice().success());

    // The refresh sends both tokens of the restored pair as variables, through a client that
    // carries no bearer token.
    const auto refreshed = servedDataOf(test::runSync(mutate$RefreshTokensMutation(
        unauthenticated(), Options$Mutation$RefreshTokensMutation(Variables$Mutation$RefreshTokensMutation(
                               restored.restoreDeviceLogin().refreshToken(), restored.restoreDeviceLogin().accessToken())))));
    EXPECT_FALSE(refreshed.refreshTokens().accessToken().isEmpty());

    // Using the refreshed token for a real query shows that the server accepts it, which the check
    // for a non-empty text alone would not.
    const auto participants = servedDataOf(test::runSync(query$AllParticipantsDevicesQuery(as(refreshed.refreshTokens().accessToken()))));
    // The test does not fix how many participants are listed or in which order, so it searches for
    // ben together with ben-phone. Once true, the flag stays true for the remaining entries.
    bool sawBen = false;
    for (const auto &entry : participants.allParticipantsDevices())
        sawBen = sawBen || (entry.userId() == QStringLiteral("ben") && entry.deviceIds().contains(QStringLiteral("ben-phone")));
    EXPECT_TRUE(sawBen);
}

// Takes cat through a forgotten password without any session: request a code, change the password
// with it, then sign in with the new one. The sign-in at the end is what proves that the new
// password was stored. The next SetUp resets and seeds the server, so the change does not reach
// other tests.
TEST_F(LocalServerRoundTrip, PasswordResetAndVersions)
{
    auto client = unauthenticated();
    const auto versions = servedDataOf(test::runSync(query$VersionsQuery(client)));
    EXPECT_FALSE(versions.versions().latestAvailableDesktop().isEmpty());
    const auto forgot = servedDataOf(test::runSync(mutate$ForgotPasswordMutation(
        client, Options$Mutation$ForgotPasswordMutation(Variables$Mutation$ForgotPasswordMutation(QStringLiteral("cat@acme.test"))))));
    EXPECT_TRUE(forgot.forgotPassword().success());
    // The GraphQL answer is checked only for success; the code itself comes from the server's
    // control interface. An absent code would read as an empty text, and the assertion below stops
    // the test before that is sent on.
    const QString code = server->control("GET", QStringLiteral("reset-code?email=cat@acme.test")).value(QStringLiteral("code")).toString();
    ASSERT_FALSE(code.isEmpty());
    const auto changed = servedDataOf(test::runSync(
        mutate$ChangePasswordMutation(client, Options$Mutation$ChangePasswordMutation(Variables$Mutation$ChangePasswordMutation(
                                                  QStringLiteral("cat@acme.test"), code, QStringLiteral("a new secret 1"))))));
    EXPECT_TRUE(changed.changePassword().success());
    const auto login =
        servedDataOf(test::runSync(mutate$LoginMutation(client, Options$Mutation$LoginMutation(Variables$Mutation$LoginMutation(
                                                                    QStringLiteral("cat@acme.test"), QStringLiteral("a new secret 1"))))));
    EXPECT_EQ(login.login().userData().id(), QStringLiteral("cat"));
}

// Ann creates a group, renames it, adds cat, makes ben an admin and takes that back, removes cat
// and deletes the group. Each change works on the state left by the ones before it, for example
// ben becomes an admin before that role is taken away, so the order has to stay.
TEST_F(LocalServerRoundTrip, ConversationsGroupsAndContacts)
{
    auto session = as(deviceToken(QStringLiteral("ann"), QStringLiteral("ann-phone")));
    const auto conversations = servedDataOf(
        test::runSync(query$ConversationsQuery(session, Options$Query$ConversationsQuery(Variables$Query$ConversationsQuery(0, 100)))));
    // Only the seeded "ann-ben" exists at this point. The list is read before the group is
    // created, which would raise the count.
    ASSERT_EQ(conversations.conversations().size(), 1u);
    EXPECT_EQ(conversations.conversations().front().conversationType(), Enum$ConversationTypes::COUPLED);
    const auto contacts = servedDataOf(
        test::runSync(query$GroupContactsQuery(session, Options$Query$GroupContactsQuery(Variables$Query$GroupContactsQuery(0, 100)))));
    EXPECT_FALSE(contacts.groupContacts().empty());

    const auto created = servedDataOf(test::runSync(mutate$CreateConversationMutation(
        session,
        Options$Mutation$CreateConversationMutation(Variables$Mutation$CreateConversationMutation(
            QStringLiteral("Team"), QStringList({QStringLiteral("ann"), QStringLiteral("ben")}), Enum$ConversationTypes::GROUP)))));
    // The id is nullable in the generated type. The fatal assertion has to come before the
    // dereference, because reading an empty optional is undefined behaviour.
    ASSERT_TRUE(created.createConversation().id().has_value());
    const QString group = *created.createConversation().id();
    // Ann names herself in the participant list as well, and the answer still holds two entries,
    // so the creator is not counted a second time.
    EXPECT_EQ(created.createConversation().participants().size(), 2u);

    const auto renamed = servedDataOf(test::runSync(mutate$UpdateGroupConversationMutation(
        session, Options$Mutation$UpdateGroupConversationMutation(
                     Variables$Mutation$UpdateGroupConversationMutation(QStringLiteral("Team 2"), group)))));
    EXPECT_TRUE(renamed.updateGroupConversation().success());
    // A list with one element, shared by the call that adds cat and the one that removes her, so
    // both name the same participant.
    const QStringList cat(QStringLiteral("cat"));
    EXPECT_TRUE(servedDataOf(test::runSync(mutate$AddGroupConversationParticipantsMutation(
                                 session, Options$Mutation$AddGroupConversationParticipantsMutation(
                                              Variables$Mutation$AddGroupConversationParticipantsMutation(group, cat)))))
                    .addGroupConversationParticipants()
                    .success());
    EXPECT_TRUE(servedDataOf(test::runSync(mutate$MakeGroupConversationAdminMutation(
                                 session, Options$Mutation$MakeGroupConversationAdminMutation(
                                              Variables$Mutation$MakeGroupConversationAdminMutation(QStringLiteral("ben"), group)))))
                    .makeGroupConversationAdmin()
                    .success());
    EXPECT_TRUE(servedDataOf(test::runSync(mutate$DeleteGroupConversationAdminMutation(
                                 session, Options$Mutation$DeleteGroupConversationAdminMutation(
                                              Variables$Mutation$DeleteGroupConversationAdminMutation(QStringLiteral("ben"), group)))))
                    .deleteGroupConversationAdmin()
                    .success());
    EXPECT_TRUE(servedDataOf(test::runSync(mutate$DeleteGroupConversationParticipantsMutation(
                                 session, Options$Mutation$DeleteGroupConversationParticipantsMutation(
                                              Variables$Mutation$DeleteGroupConversationParticipantsMutation(group, cat)))))
                    .deleteGroupConversationParticipants()
                    .success());
    EXPECT_TRUE(servedDataOf(test::runSync(mutate$DeleteGroupConversationMutation(
                                 session, Options$Mutation$DeleteGroupConversationMutation(
                                              Variables$Mutation$DeleteGroupConversationMutation(group)))))
                    .deleteGroupConversation()
                    .success());
    // This deletes the seeded two-person conversation through its own operation; the group was
    // removed by the call before.
    EXPECT_TRUE(servedDataOf(test::runSync(mutate$DeleteCoupledConversationMutation(
                                 session, Options$Mutation$DeleteCoupledConversationMutation(
                                              Variables$Mutation$DeleteCoupledConversationMutation(QStringLiteral("ann-ben"))))))
                    .deleteCoupledConversation()
                    .success());
}

// Plays both sides of an exchange: ann reserves ben's keys and sends a message, ben reads the
// resulting event, consumes it and reports the message as read, and ann's own events then show the
// result. Two clients are needed because the events belong to the device whose token asks for
// them.
TEST_F(LocalServerRoundTrip, PreKeysMessagesAndSyncEvents)
{
    auto ann = as(deviceToken(QStringLiteral("ann"), QStringLiteral("ann-phone")));
    auto ben = as(deviceToken(QStringLiteral("ben"), QStringLiteral("ben-phone")));
    const auto reserve = [](QString deviceId) {
        return Options$Mutation$ReservePreKeyMutation(Variables$Mutation$ReservePreKeyMutation(deviceId));
    };
    // A reservation uses the key up. Ben's phone was seeded with "1#b1" and "2#b2", so this call
    // gets the first one. The call after the replacement gets "2#b2", which shows that "1#b1" is
    // not handed out twice and that the new "3#b3" does not go ahead of the older key.
    const auto reserved = servedDataOf(test::runSync(mutate$ReservePreKeyMutation(ann, reserve(QStringLiteral("ben-phone")))));
    EXPECT_EQ(reserved.reservePreKey().key(), QStringLiteral("1#b1"));
    EXPECT_EQ(reserved.reservePreKey().identityKey(), QStringLiteral("benIdentity"));
    // Ben's phone learns of the used key from ann's phone and publishes a new one.
    const auto replaced = servedDataOf(
        test::runSync(mutate$ReplacePreKeyMutation(ben, Options$Mutation$ReplacePreKeyMutation(Variables$Mutation$ReplacePreKeyMutation(
                                                            QStringLiteral("ann-phone"), QStringLiteral("3#b3"))))));
    EXPECT_TRUE(replaced.replacePreKey().success());
    EXPECT_EQ(servedDataOf(test::runSync(mutate$ReservePreKeyMutation(ann, reserve(QStringLiteral("ben-phone"))))).reservePreKey().key(),
              QStringLiteral("2#b2"));

    // The message is addressed to ben-phone, which is why the event turns up in the query made
    // with ben's token. Its id "m1" is used again below when ben reports it as read.
    const auto sent = servedDataOf(test::runSync(mutate$AddMessageMutation(
        ann, Options$Mutation$AddMessageMutation(Variables$Mutation$AddMessageMutation(
                 QStringLiteral("ciphertext"), QStringLiteral("ann-ben"), QStringLiteral("ben-phone"), QStringLiteral("m1"), 0, false,
                 QStringLiteral("s1"), true, Input$BackupMessageInput(QStringLiteral("plain")))))));
    EXPECT_TRUE(sent.addMessage().success());

    const auto events = servedDataOf(test::runSync(query$SyncEventsQuery(ben)));
    // Exactly one event is waiting, so the reservations and the replacement before the message
    // left none for ben.
    ASSERT_EQ(events.syncEvents().size(), 1u);
    const auto &event = events.syncEvents().front();
    EXPECT_EQ(event.type(), Enum$SyncEventType::MESSAGE_added);
    ASSERT_TRUE(event.MESSAGE_addedPayload().has_value());
    EXPECT_EQ(event.MESSAGE_addedPayload()->keyType(), 0);
    // The event carries its payload twice, as a typed object and as JSON text. Parsing the text
    // with the same class must give an equal value, so that code may read either form.
    const auto fromText =
        Query$SyncEventsQuery$syncEvents$MESSAGE_addedPayload::fromJson(graphql::Json::parse(event.payload().toStdString()));
    EXPECT_EQ(fromText, *event.MESSAGE_addedPayload());

    const auto consume = [](QString id) {
        return Options$Mutation$ConsumeSyncEventMutation(Variables$Mutation$ConsumeSyncEventMutation(id));
    };
    // Consuming removes the event on the server. The same id sent a second time must therefore be
    // refused, as the next check shows.
    EXPECT_TRUE(servedDataOf(test::runSync(mutate$ConsumeSyncEventMutation(ben, consume(event.id())))).consumeSyncEvent().success());
    EXPECT_TRUE(serverErrorOf(test::runSync(mutate$ConsumeSyncEventMutation(ben, consume(event.id()))))
                    .contains(QStringLiteral("Could not find event")));

    // Ben makes this call, but the effect is looked for in ann's events.
    const auto read = servedDataOf(
        test::runSync(mutate$MessageReadMutation(ben, Options$Mutation$MessageReadMutation(Variables$Mutation$MessageReadMutation(
                                                          QStringLiteral("ann-ben"), QStringLiteral("m1"), QStringLiteral("ann"))))));
    EXPECT_TRUE(read.messageRead().success());
    // Collects only the types, so the order and number of ann's events stay open.
    // MESSAGE_delivered is expected although the test makes no call named for it.
    QSet<Enum$SyncEventType> annTypes;
    const auto annEvents = servedDataOf(test::runSync(query$SyncEventsQuery(ann)));
    for (const auto &e : annEvents.syncEvents())
        annTypes.insert(e.type());
    EXPECT_TRUE(annTypes.contains(Enum$SyncEventType::MESSAGE_delivered));
    EXPECT_TRUE(annTypes.contains(Enum$SyncEventType::MESSAGE_read));
}

// Several sync events acknowledged in one request: each field is checked against the token's device
// as the single operation is, the ids travel only as variables, and a field the server cannot
// answer fails the whole request.
TEST_F(LocalServerRoundTrip, SeveralSyncEventsAcknowledgedInOneRequest)
{
    auto ann = as(deviceToken(QStringLiteral("ann"), QStringLiteral("ann-phone")));
    auto ben = as(deviceToken(QStringLiteral("ben"), QStringLiteral("ben-phone")));
    // Eight messages give eight waiting events. The steps below use them up as two, one and five,
    // so the queue ends empty; changing the count means reworking those steps.
    for (int i = 0; i < 8; ++i) {
        const auto sent = servedDataOf(test::runSync(mutate$AddMessageMutation(
            ann, Options$Mutation$AddMessageMutation(Variables$Mutation$AddMessageMutation(
                     QStringLiteral("ciphertext"), QStringLiteral("ann-ben"), QStringLiteral("ben-phone"), QStringLiteral("m%1").arg(i), 0,
                     false, QStringLiteral("s1"), true, Input$BackupMessageInput(QStringLiteral("plain")))))));
        EXPECT_TRUE(sent.addMessage().success());
    }
    // Asks the server again on each call and returns the ids waiting for ben in the server's
    // order. Listing does not consume events, so it can be called between steps to see what each
    // one took.
    const auto queued = [&] {
        QStringList ids;
        const auto events = servedDataOf(test::runSync(query$SyncEventsQuery(ben)));
        for (const auto &event : events.syncEvents())
            ids.append(event.id());
        return ids;
    };
    // Returns the server's message when the batched request is refused and "(taken)" when it goes
    // through. A refusal arrives as an exception, so it is caught here to be compared as text.
    // Client and ids are taken by value because both are moved into the call.
    const auto refusal = [](std::shared_ptr<GraphQLClient> client, QStringList ids) -> QString {
        try {
            test::runSync(batched_acknowledgement::consume(std::move(client), std::move(ids)));
        } catch (const GraphQLException &e) {
            return e.message();
        }
        return QStringLiteral("(taken)");
    };
    const QStringList ids = queued();
    ASSERT_EQ(ids.size(), 8);

    // Two of the eight are taken, and the next check also requires the other six to keep their
    // order.
    test::runSync(batched_acknowledgement::consume(ben, {ids[0], ids[1]}));
    EXPECT_EQ(queued(), ids.mid(2));
    // Another device's token finds none of them.
    EXPECT_TRUE(refusal(ann, {ids[2], ids[3]}).contains(QStringLiteral("Could not find event")));
    // An id that would change the document were it written into it is only a value.
    const QString spliced = QStringLiteral(R"(x"}) { operation } e9: consumeSyncEvent(IdInput: {id: ")") + ids[4];
    EXPECT_TRUE(refusal(ben, {spliced, ids[3]}).contains(QStringLiteral("Could not find event")));
    // One the server no longer has fails the request; the local server runs the fields one after the
    // other and stops at that one, so those before it are taken.
    EXPECT_TRUE(refusal(ben, {ids[2], ids[0], ids[3]}).contains(QStringLiteral("Could not find event")));
    // Of the three ids just sent, ids[2] was taken, ids[0] had been gone since the first batch and
    // stopped the run, and ids[3] was not reached. That leaves ids[3] to ids[7].
    EXPECT_EQ(queued(), ids.mid(3));
    // As many as one request names.
    ASSERT_EQ(batched_acknowledgement::kMaxEvents, 5u);
    // Eight ids without the first three are five, exactly the limit asserted above. If the limit
    // changes, the number of messages in this test has to change with it.
    test::runSync(batched_acknowledgement::consume(ben, ids.mid(3)));
    EXPECT_TRUE(queued().isEmpty());
    // A document for a single event is refused, and so is one for six, which is one past the
    // limit. Both calls throw while building the document, so neither adds a request to the log
    // counted below.
    EXPECT_THROW(batched_acknowledgement::document(1), TextException);
    EXPECT_THROW(batched_acknowledgement::document(batched_acknowledgement::kMaxEvents + 1), TextException);

    int requests = 0;
    for (const auto &entry : server->requestLog()) {
        const QJsonObject request = entry.toObject();
        // The log also holds the message mutations and the event queries of this test, which are
        // not part of this count.
        if (request.value(QStringLiteral("operationName")).toString() != QStringLiteral("ConsumeSyncEventsMutation"))
            continue;
        ++requests;
        // Checks all eight ids against each batched query text, including ids that the particular
        // request did not name.
        for (const QString &id : ids)
            EXPECT_FALSE(request.value(QStringLiteral("query")).toString().contains(id));
    }
    // The five are the first pair, ann's refused pair, the spliced id, the partly taken three and
    // the final full batch. Refused requests are logged too, so they count.
    EXPECT_EQ(requests, 5);
}

// Arms an answer for each operation just before sending it and then reads it through the generated
// types. The results go through dataOf and not servedDataOf, because the exact write-back check is
// meant for data the server made itself.
TEST_F(LocalServerRoundTrip, OperationsTheServerDoesNotServeParseCannedAnswersAfterValidation)
{
    auto session = as(deviceToken(QStringLiteral("ann"), QStringLiteral("ann-phone")));
    // Arms an answer with status 200 for the named operation. The text is the complete response
    // body, including its outer "data" key. It has to be a valid JSON object: Qt parses malformed
    // text to a null document, whose object() is empty, so a typing error would arm an empty body.
    const auto canned = [](const char *operation, const char *data) {
        QJsonObject rule{{"operation", operation}, {"status", 200}};
        rule.insert(QStringLiteral("body"), QJsonDocument::fromJson(data).object());
        server->armRule(rule);
    };
    canned("AcquireRtcAuth", R"({"data":{"acquireRtcAuth":{"password":"p","username":"u"}}})");
    EXPECT_EQ(dataOf(test::runSync(mutate$AcquireRtcAuth(session, Options$Mutation$AcquireRtcAuth()))).acquireRtcAuth().username(),
              QStringLiteral("u"));
    // One list is filled and the other empty, and the answer has to be read with both present.
    canned("ResolveRtcUrls", R"({"data":{"resolveRtcUrls":{"stunUrls":["stun:x"],"turnUrls":[]}}})");
    EXPECT_EQ(dataOf(test::runSync(query$ResolveRtcUrls(session))).resolveRtcUrls().stunUrls(), QStringList(QStringLiteral("stun:x")));
    canned("NotifySignalToDevices", R"({"data":{"notifySignalToDevices":{"operation":"o","success":true}}})");
    EXPECT_TRUE(dataOf(test::runSync(mutate$NotifySignalToDevices(
                           session, Options$Mutation$NotifySignalToDevices(Variables$Mutation$NotifySignalToDevices(
                                        QStringLiteral("ann-ben"), QStringLiteral("{}"), QStringList(QStringLiteral("ben-phone")),
                                        QStringLiteral("audio"))))))
                    .notifySignalToDevices()
                    .success());
    // Here thumbnailUrl is present but null, so the answer also covers a nullable field without a
    // value.
    canned("BlobUploadUrlMutation", R"({"data":{"blobUploadUrl":{"url":"https://b/u","thumbnailUrl":null,"blobId":"b1"}}})");
    EXPECT_EQ(dataOf(test::runSync(mutate$BlobUploadUrlMutation(
                         session, Options$Mutation$BlobUploadUrlMutation(Variables$Mutation$BlobUploadUrlMutation(
                                      Enum$BlobType::MESSAGE_attachment, QStringLiteral("ann-ben"), QStringLiteral("a1"))))))
                  .blobUploadUrl()
                  .blobId(),
              QStringLiteral("b1"));
    canned("BlobDownloadUrlMutation", R"({"data":{"blobDownloadUrl":{"url":"https://b/d"}}})");
    EXPECT_EQ(
        dataOf(test::runSync(mutate$BlobDownloadUrlMutation(
                   session, Options$Mutation$BlobDownloadUrlMutation(Variables$Mutation$BlobDownloadUrlMutation(QStringLiteral("b1"))))))
            .blobDownloadUrl()
            .url(),
        QStringLiteral("https://b/d"));
    canned("PublicBlobDownloadUrlMutation", R"({"data":{"publicBlobDownloadUrl":{"url":"https://b/p"}}})");
    EXPECT_EQ(dataOf(test::runSync(mutate$PublicBlobDownloadUrlMutation(
                         session, Options$Mutation$PublicBlobDownloadUrlMutation(
                                      Variables$Mutation$PublicBlobDownloadUrlMutation(QStringLiteral("b1"))))))
                  .publicBlobDownloadUrl()
                  .url(),
              QStringLiteral("https://b/p"));

    // A canned answer stands only after the server accepted the request: every one was logged as valid.
    QSet<QString> answered;
    for (const auto &entry : server->requestLog()) {
        const QJsonObject request = entry.toObject();
        EXPECT_EQ(request.value(QStringLiteral("status")).toInt(), 200);
        answered.insert(request.value(QStringLiteral("operationName")).toString());
    }
    // One name for each of the six canned operations. Being a set, it shows that every one of them
    // reached the server, not how often.
    EXPECT_EQ(answered.size(), 6);
}

// Sends one query without variables and one mutation with them, then inspects the bodies as the
// server recorded them.
TEST_F(LocalServerRoundTrip, EveryRequestCarriesTheThreeBodyKeysInOrder)
{
    auto session = as(deviceToken(QStringLiteral("ann"), QStringLiteral("ann-phone")));
    test::runSync(query$SyncEventsQuery(session));
    test::runSync(mutate$LoginMutation(unauthenticated(), Options$Mutation$LoginMutation(Variables$Mutation$LoginMutation(
                                                              QStringLiteral("ben@acme.test"), kPassword, QStringLiteral("acme")))));
    const QJsonArray log = server->requestLog();
    // Minting the device token leaves no entry in this log, so index 0 is the events query and
    // index 1 the login.
    ASSERT_EQ(log.size(), 2);
    for (const auto &entry : log) {
        const QJsonObject request = entry.toObject();
        // The order is compared through an array of key names because a QJsonObject keeps its keys
        // sorted and could not show the order in which they arrived.
        EXPECT_EQ(request.value(QStringLiteral("bodyKeys")).toArray(),
                  QJsonArray({QStringLiteral("operationName"), QStringLiteral("variables"), QStringLiteral("query")}));
        // The key is part of the body, but its value is recorded as null. The operation name the
        // other tests look up in the log is a separate entry.
        EXPECT_TRUE(request.value(QStringLiteral("operationNameSent")).isNull());
    }
    EXPECT_EQ(log.at(0).toObject().value(QStringLiteral("variables")).toObject(), QJsonObject());
}

// Provokes the logout marker twice, once through an armed failure and once with a token the server
// rejects by itself, and counts the calls that reach the recorder registered in SetUp.
TEST_F(LocalServerRoundTrip, LogoutMarkerFromTheServerStartsSignOut)
{
    auto session = as(deviceToken(QStringLiteral("ann"), QStringLiteral("ann-phone")));
    // The error text and the marker are given separately. Of "AUTH 401 --- Session ended" the
    // caller sees only the part after the dashes, as the next line checks, while "#logout" is what
    // must start the sign-out.
    server->failNext(QStringLiteral("SyncEventsQuery"), 1, QStringLiteral("AUTH 401 --- Session ended"), QStringLiteral("#logout"));
    EXPECT_EQ(serverErrorOf(test::runSync(query$SyncEventsQuery(session))), QStringLiteral("Session ended"));
    // Lets pending event loop work run before the count is read, so that a sign-out queued there
    // is included.
    test::drainEvents();
    EXPECT_EQ(auth->logouts, 1);

    // A forged bearer token: the server itself answers with the marker.
    EXPECT_FALSE(serverErrorOf(test::runSync(query$SyncEventsQuery(as(QStringLiteral("a.b.c"))))).isEmpty());
    test::drainEvents();
    // The recorder is the same for the whole test, so the count goes on from one to two.
    EXPECT_EQ(auth->logouts, 2);
}

// Starts ten queries with an access token that has already run out and checks that they share a
// single refresh. A refresh for each request would show up as more than one store update and more
// than one RefreshTokensMutation in the log.
TEST_F(LocalServerRoundTrip, ExpiredAccessTokenIsRefreshedOnceForConcurrentRequests)
{
    auto store = std::make_shared<MemoryTokenStore>();
    // A lifetime of -60 seconds mints an access token that expired a minute ago, while the refresh
    // token is good for an hour. The provider therefore has to refresh before the queries can
    // succeed.
    const QJsonObject pair = server->control(
        "POST", QStringLiteral("tokens"),
        QJsonObject{{"userId", "ann"}, {"deviceId", "ann-phone"}, {"accessLifetimeSec", -60}, {"refreshLifetimeSec", 3600}});
    store->access = pair.value(QStringLiteral("accessToken")).toString();
    store->refresh = pair.value(QStringLiteral("refreshToken")).toString();
    const QUrl gateway = server->graphqlUrl();
    // The callback holds store and gateway by value, so it does not depend on the locals of this
    // test staying alive.
    auto provider =
        std::make_shared<TokenProvider>(store, [store, gateway](QString a, QString r) { return refreshAccessToken(store, gateway, a, r); });
    // The client gets a function instead of a fixed token, so it can pick up the refreshed one.
    // The lambda shares ownership of the provider and keeps it alive with the client.
    auto session = createGraphQLClient(gateway, server->realtimeUrl(), [provider] { return provider->getToken(); });

    auto results = std::make_shared<std::vector<QueryResult<Query$SyncEventsQuery>>>();
    // QCoro tasks begin running when they are created, so all ten requests are under way before
    // the event loop is processed below. That overlap is what the test needs; awaiting them one by
    // one would not exercise it.
    std::vector<QCoro::Task<>> tasks;
    for (int i = 0; i < 10; ++i)
        tasks.push_back(test::collectInto(query$SyncEventsQuery(session), results));
    // The assertion is fatal because the checks below make sense only once all ten results are in.
    ASSERT_TRUE(test::processEventsUntil([&] { return results->size() == 10; }, 15000));
    for (const auto &result : *results)
        EXPECT_FALSE(result.exception.has_value());
    // Checked on both sides: the store was written once, and the server's log shows one refresh
    // request.
    EXPECT_EQ(store->updates, 1);
    int refreshes = 0;
    // The comparison yields a bool, which adds 1 for a refresh request and 0 for any other entry.
    for (const auto &entry : server->requestLog())
        refreshes += entry.toObject().value(QStringLiteral("operationName")).toString() == QStringLiteral("RefreshTokensMutation");
    EXPECT_EQ(refreshes, 1);
}

// Uses an armed answer with three events. In e2 the keyType is the text "one" where a number is
// required, so that event is dropped while e1 and e3 remain.
TEST_F(LocalServerRoundTrip, SyncAnswerWithOneMalformedEventStillYieldsTheOthers)
{
    auto session = as(deviceToken(QStringLiteral("ben"), QStringLiteral("ben-phone")));
    QJsonObject rule{{"operation", "SyncEventsQuery"}, {"status", 200}};
    rule.insert(QStringLiteral("body"), QJsonDocument::fromJson(
                                            R"({"data":{"syncEvents":[
                        {"id":"e1","type":"DEVICE_history","deviceId":"ben-phone","createdAt":"2026-01-01T00:00:00Z","payload":"{}"},
                        {"id":"e2","type":"MESSAGE_added","deviceId":"ben-phone","createdAt":"2026-01-01T00:00:00Z","payload":"{}",
                         "MESSAGE_addedPayload":{"conversationId":"c","message":"m","messageId":"i","senderId":"s","senderDeviceId":"d","keyType":"one"}},
                        {"id":"e3","type":"BRAND_new","deviceId":"ben-phone","createdAt":"2026-01-01T00:00:00Z","payload":"{}"}]}})")
                                            .object());
    server->armRule(rule);
    // Read with dataOf because this answer cannot be written back unchanged: one event is left
    // out, and the type "BRAND_new" is not kept as text.
    const auto events = dataOf(test::runSync(query$SyncEventsQuery(session)));
    ASSERT_EQ(events.syncEvents().size(), 2u);
    EXPECT_EQ(events.syncEvents()[0].id(), QStringLiteral("e1"));
    // Index 1 is e3, which moved up after e2 was dropped. A type the client does not know is kept
    // as $unknown and is no reason to skip the event.
    EXPECT_EQ(events.syncEvents()[1].type(), Enum$SyncEventType::$unknown);
}
