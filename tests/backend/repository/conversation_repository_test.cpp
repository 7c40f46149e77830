/*
 * Runs ConversationRepositoryImpl against the fixture's local database and its test GraphQL
 * server, so that both the rows written and the requests sent can be checked. The helpers fill the
 * local tables directly, which lets a test put local rows and the server's state out of step on
 * purpose. Coroutines are run to their end with runSync, while watched queries are awaited with
 * waitFor. Local timestamps come from a manual clock and can be compared as text; a member's
 * removal is the exception, as it takes the server's time. An answer armed on the server has to be
 * set before the call that is to receive it.
 */
#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/graphql/graphql_client.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/server_exceptions.h"

#include "signed_in_fixture.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "support/test_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace tolvic;
using test::FakeHttpServer;
using test::SignedInFixture;

namespace {

// Lies before the manual clock's start in June 2026, so a row that the repository has rewritten
// can be told from one still as seeded.
const Timestamp kOld = Timestamp::fromSql(QStringLiteral("2025-05-05T05:05:05.000Z"));
// The server's seed and addLocalGroup use this same id, so a change addressed to it finds the
// group on both sides.
const QString kGroup = QStringLiteral("g1");
const QString kThird = QStringLiteral("u3");
const QString kThirdDevice = QStringLiteral("d3");
// A further device of kMe that exists only where a test adds it to the local tables; the set-up's
// seed does not name it.
const QString kMySecondDevice = QStringLiteral("my-phone");

QJsonObject seedUser(const QString &id)
{
    return QJsonObject{
        {"id", id}, {"email", id + QStringLiteral("@local.test")}, {"password", "pass word"}, {"firstName", id}, {"lastName", "Test"}};
}

// The identity key is derived from the device id, d3 giving identity-d3, so that devices do not
// share a key.
QJsonObject seedDevice(const QString &id, const QString &userId)
{
    return QJsonObject{{"id", id}, {"userId", userId}, {"identityKey", QStringLiteral("identity-") + id}, {"deviceType", "DESKTOP"}};
}

// The field name goes in twice, as the key of the answer and as its "operation". With success
// false this is a refusal without any GraphQL error, so the repository has to look at the flag
// itself to notice it.
QJsonObject operationAnswer(const QString &field, bool success)
{
    return QJsonObject{{field, QJsonObject{{"operation", field}, {"success", success}}}};
}

// Takes the id as a QJsonValue rather than a string so that null can be passed. That gives an
// answer whose createConversation object is there but has no id, a different case from
// answerNothing, where the data as a whole is null.
QJsonObject createAnswer(const QJsonValue &id, const QJsonArray &participants)
{
    return QJsonObject{{"createConversation", QJsonObject{{"id", id}, {"participants", participants}}}};
}

// An entry for the list that createAnswer takes. The phone is null and no devices are named, so an
// answer built from it also shows that the repository copes without them.
QJsonObject participant(const QString &id, bool admin)
{
    return QJsonObject{
        {"id", id},        {"firstName", id}, {"lastName", "Test"}, {"phone", QJsonValue::Null}, {"email", id + "@local.test"},
        {"isAdmin", admin}};
}

// The signed-in user "me" (device "my-device") with a second user "u2" (device "d2") and a third
// "u3" (device "d3") on the server; "g1" is a group of all three on the server, "me" its admin.
// The repository uses the sign-in's real message repository (its worker not started), so system
// and command messages are visible as rows.
class ConversationRepositoryTest : public SignedInFixture {
protected:
    // The order matters: the base brings up the server and the session, the server is then seeded,
    // and the message repository has to exist before the conversation repository that is given it.
    void SetUp() override
    {
        SignedInFixture::SetUp();
        // Names me and u2 as participants without seeding them, so they must be there from the
        // base's set-up. The group is called "Team" on the server, while addLocalGroup stores no
        // title; a test can therefore see which side a rename has reached.
        server().seed(QJsonObject{{"users", QJsonArray{seedUser(kThird)}},
                                  {"devices", QJsonArray{seedDevice(kThirdDevice, kThird)}},
                                  {"conversations", QJsonArray{QJsonObject{{"id", kGroup},
                                                                           {"conversationType", "GROUP"},
                                                                           {"name", "Team"},
                                                                           {"participants", QJsonArray{kMe, kPeer, kThird}},
                                                                           {"admins", QJsonArray{kMe}}}}}});
        m_messages = std::make_shared<MessageRepositoryImpl>(m_session, m_clock);
        m_repository = std::make_unique<ConversationRepositoryImpl>(m_session, m_messages, m_clock);
        // Setting the time after the repositories were built is enough, as they read this shared
        // clock when they act. A later advance reaches them the same way.
        m_clock.setNow(QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC));
    }

    // For states that the add helpers have no argument for, such as the deletion mark of a device.
    void exec(const QString &sql) { test::runSync(m_session.database->execute(Query(sql))); }
    std::vector<QueryRow> rows(const QString &sql) { return test::runSync(m_session.database->select(Query(sql))); }
    // Reads the column "v" of the first row, so the query has to name its result so. A missing row
    // and a null value both come back as "<null>"; a test that must tell them apart has to count
    // the rows as well.
    QString text(const QString &sql)
    {
        const auto r = rows(sql);
        return r.empty() || r[0].isNull(QStringLiteral("v")) ? QStringLiteral("<null>") : r[0].toText(QStringLiteral("v"));
    }
    // The query must yield at least one row with a column "n", because front() on an empty result
    // is undefined. A plain count(*) meets this, giving one row even when nothing matches.
    int count(const QString &sql) { return int(rows(sql).front().toInt(QStringLiteral("n"))); }

    // Whether this row exists changes what the repository does: a member without it is left out of
    // fetchConversationMembers, and devices in a server's answer are stored only for users who
    // have it.
    void addUser(const QString &id)
    {
        test::runSync(m_session.database->upsert(UsersCompanion{.id = id,
                                                                .firstName = id,
                                                                .lastName = QStringLiteral("Test"),
                                                                .email = id + QStringLiteral("@local.test"),
                                                                .contactStatusId = ContactStatus::added}));
    }
    // Sets no deletion mark; a test that needs a deleted device adds it here and marks it with
    // exec afterwards.
    void addDevice(const QString &id, const QString &userId)
    {
        test::runSync(m_session.database->upsert(UserDevicesCompanion{.id = id, .userId = userId}));
    }
    // The update time comes before the creation time, and both are strings, so exchanging them
    // compiles without complaint and only changes the order of the list. A deleted conversation
    // gets kOld as its mark, and the title stays unset.
    void addConversation(const QString &id, ConversationType type, const QString &updatedAt = QStringLiteral("2026-01-01T00:00:00.000Z"),
                         const QString &createdAt = QStringLiteral("2026-01-01T00:00:00.000Z"), bool deleted = false)
    {
        test::runSync(
            m_session.database->upsert(ConversationsCompanion{.id = id,
                                                              .type = type,
                                                              .createdAt = Timestamp::fromSql(createdAt),
                                                              .updatedAt = Timestamp::fromSql(updatedAt),
                                                              .deletedAt = deleted ? std::optional<Timestamp>(kOld) : std::nullopt}));
    }
    // The row's id is the conversation and the user joined by an underscore, such as g1_u2, and
    // the SQL in the tests finds rows by it. The update time is kOld, so a change made by the
    // repository shows in that column too.
    void addMember(const QString &conversationId, const QString &userId, ConversationMemberStatus status, bool deleted = false)
    {
        test::runSync(
            m_session.database->upsert(ConversationMembersCompanion{.id = conversationId + QLatin1Char('_') + userId,
                                                                    .userId = userId,
                                                                    .conversationId = conversationId,
                                                                    .status = status,
                                                                    .updatedAt = kOld,
                                                                    .deletedAt = deleted ? std::optional<Timestamp>(kOld) : std::nullopt}));
    }
    // Inserts rather than upserts, so the id must not be stored yet. The conversation needs no row
    // of its own: the unread counts are tested with c1 and c2, which have none.
    void addMessage(const QString &id, const QString &conversationId, const QString &senderId, MessageType type = MessageType::text,
                    bool deleted = false)
    {
        test::runSync(m_session.database->insert(MessagesCompanion{.id = id,
                                                                   .senderId = senderId,
                                                                   .senderDeviceId = senderId + QStringLiteral("-device"),
                                                                   .conversationId = conversationId,
                                                                   .sentReadReceipt = false,
                                                                   .deletedAt = deleted ? std::optional<Timestamp>(kOld) : std::nullopt,
                                                                   .channel = MessageChannel::tolvicOn,
                                                                   .type = type}));
    }
    // Joins message, user and device into the id, so one message can have a row for each device of
    // the same user. That is what lets a message be delivered on one of my devices and read on
    // another.
    void addRecipient(const QString &messageId, const QString &userId, const QString &deviceId, MessageRecipientStatus status)
    {
        test::runSync(m_session.database->insert(MessageRecipientsCompanion{
            .id = messageId + userId + deviceId, .messageId = messageId, .userId = userId, .deviceId = deviceId, .status = status}));
    }
    // The local group g1 as the sign-in knows it: three members with their devices, me admin.
    void addLocalGroup()
    {
        // The users are needed as rows, not just as members, for the member list and for devices
        // arriving from the server.
        for (const QString &user : {kMe, kPeer, kThird})
            addUser(user);
        addDevice(kMyDevice, kMe);
        addDevice(kPeerDevice, kPeer);
        addDevice(kThirdDevice, kThird);
        // Leaves the title null on purpose. A check that it is still null then shows that a
        // refused rename wrote nothing here.
        addConversation(kGroup, ConversationType::group);
        addMember(kGroup, kMe, ConversationMemberStatus::admin);
        addMember(kGroup, kPeer, ConversationMemberStatus::chatMember);
        addMember(kGroup, kThird, ConversationMemberStatus::chatMember);
    }
    // "type:subject" of each stored system message, in the order sent.
    QStringList systemMessages()
    {
        // An entry has four parts, type, user, conversation and device, and ends in a colon when
        // there is no subject device, as in "1:me:g1:". Splitting at the colon keeps that empty
        // last part, which the callers rely on when they read the fourth one.
        QStringList out;
        // The join drops a payload whose message row is missing, so an entry in the result stands
        // for a message that was stored as a whole. The three subjects are filled in by one arg
        // call, which keeps a percent sign in an id from being taken for a placeholder.
        for (const QueryRow &row :
             rows(QStringLiteral("SELECT s.type, s.subject_user_id, s.subject_conversation_id, s.subject_device_id FROM system_message s "
                                 "JOIN message m ON m.id = s.message_id ORDER BY s.id")))
            out << QStringLiteral("%1:%2:%3:%4")
                       .arg(row.toInt(QStringLiteral("type")))
                       .arg(row.toText(QStringLiteral("subject_user_id")), row.toText(QStringLiteral("subject_conversation_id")),
                            row.toText(QStringLiteral("subject_device_id")));
        return out;
    }
    // Runs the task and turns its outcome into text, so that success and failure are compared in
    // the same way. The handler for GraphQLException stands first because handlers are tried in
    // order; its prefix lets a test tell that type from other failures with the same words.
    QString failureOf(QCoro::Task<> task)
    {
        try {
            test::runSync(std::move(task));
        } catch (const GraphQLException &error) {
            return QStringLiteral("graphql: ") + error.message();
        } catch (const std::exception &error) {
            return QString::fromUtf8(error.what());
        }
        return QStringLiteral("no failure");
    }
    // For tasks that yield a value, which is dropped. It has no branch of its own for
    // GraphQLException, so the text returned says nothing about the type and never carries the
    // "graphql: " prefix.
    template<typename T>
    QString failureOfValue(QCoro::Task<T> task)
    {
        try {
            test::runSync(std::move(task));
        } catch (const std::exception &error) {
            return QString::fromUtf8(error.what());
        }
        return QStringLiteral("no failure");
    }
    // Answers the next request of the operation with no data and no error.
    void answerNothing(const QString &operation)
    {
        // The status is 200, so neither the transport nor the GraphQL layer has an error to
        // report, and the repository has to notice the missing data itself.
        server().armRule(QJsonObject{{"operation", operation}, {"status", 200}, {"body", QJsonObject{{"data", QJsonValue::Null}}}});
    }
    // The variables of the last request of the operation.
    QJsonObject variablesOf(const QString &operation)
    {
        // The loop runs on after a match, so a later request replaces an earlier one. When the
        // operation was not requested at all the object stays empty; a check that a variable is
        // absent therefore needs another one beside it that a variable is present.
        QJsonObject found;
        for (const auto &entry : server().requestLog()) {
            if (entry.toObject().value(QStringLiteral("operationName")).toString() == operation)
                found = entry.toObject().value(QStringLiteral("variables")).toObject();
        }
        return found;
    }
    // Arms one answer only, so each upload needs its own call beforehand. The address may be one
    // that the uploader refuses, and the blob id is what a successful upload leaves in the
    // conversation's logo column.
    void answerUploadUrl(const QString &url, const QString &blobId)
    {
        server().respondNext(
            QStringLiteral("BlobUploadUrlMutation"), 1,
            QJsonObject{{"blobUploadUrl", QJsonObject{{"url", url}, {"thumbnailUrl", QJsonValue::Null}, {"blobId", blobId}}}});
    }

    // Declared before the repositories that read it: members are destroyed in reverse order, so
    // the clock outlives both of them.
    ManualClock m_clock;
    std::shared_ptr<MessageRepositoryImpl> m_messages;
    std::unique_ptr<ConversationRepositoryImpl> m_repository;
};

// Keeps the order of the list, so comparing the ids checks the sorting as well as the selection.
QStringList idsOf(const std::vector<Conversation> &conversations)
{
    QStringList ids;
    for (const Conversation &c : conversations)
        ids << c.id;
    return ids;
}

// Reads the list once and then watches it, to show that the same query also reacts to a write in
// the message table, although the conversation rows themselves do not change.
TEST_F(ConversationRepositoryTest, ListHoldsGroupsAndConversationsWithMessagesNewestFirstAndRefreshesOnNewMessages)
{
    // Has the latest update time of all, so it would head the list if one-to-one conversations
    // without messages were let in. For the same reason it goes straight to the front once it has
    // a message.
    addConversation(QStringLiteral("quiet-direct"), ConversationType::oneToOne, QStringLiteral("2026-05-01T00:00:00.000Z"));
    addConversation(QStringLiteral("quiet-group"), ConversationType::group, QStringLiteral("2026-02-01T00:00:00.000Z"));
    addConversation(QStringLiteral("busy-direct"), ConversationType::oneToOne, QStringLiteral("2026-03-01T00:00:00.000Z"));
    // Updated in April, after busy-direct in March, so it would come first in the expected list if
    // deleted conversations were not filtered out.
    addConversation(QStringLiteral("deleted-group"), ConversationType::group, QStringLiteral("2026-04-01T00:00:00.000Z"),
                    QStringLiteral("2026-01-01T00:00:00.000Z"), true);
    // Equal update times: the later creation first, then the greater id.
    addConversation(QStringLiteral("tie-a"), ConversationType::group, QStringLiteral("2026-01-05T00:00:00.000Z"),
                    QStringLiteral("2026-01-01T00:00:00.000Z"));
    addConversation(QStringLiteral("tie-b"), ConversationType::group, QStringLiteral("2026-01-05T00:00:00.000Z"),
                    QStringLiteral("2026-01-01T00:00:00.000Z"));
    addConversation(QStringLiteral("tie-c"), ConversationType::group, QStringLiteral("2026-01-05T00:00:00.000Z"),
                    QStringLiteral("2026-01-02T00:00:00.000Z"));
    addMessage(QStringLiteral("m1"), QStringLiteral("busy-direct"), kPeer);

    // By update time: March, February, then the three of 5 January. Among those tie-c was created
    // a day later than the others, and tie-b has the greater id than tie-a.
    const QStringList expected{QStringLiteral("busy-direct"), QStringLiteral("quiet-group"), QStringLiteral("tie-c"),
                               QStringLiteral("tie-b"), QStringLiteral("tie-a")};
    EXPECT_EQ(idsOf(test::runSync(m_repository->fetchConversations().get())), expected);

    // Declared before the live query whose callback fills it, so the query is destroyed first and
    // cannot write to a vector that is gone.
    std::vector<QStringList> seen;
    LiveQuery live = m_repository->fetchConversations().watch([&](std::vector<Conversation> list) { seen.push_back(idsOf(list)); });
    // The first list must have arrived before the next message is stored. Otherwise both states
    // could reach the callback as a single list, and the wait for a second one would run out.
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }));
    addMessage(QStringLiteral("m2"), QStringLiteral("quiet-direct"), kMe);
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.back().front(), QStringLiteral("quiet-direct")) << "a stored message brings the conversation into the list";

    const auto one = test::runSync(m_repository->fetchConversation(QStringLiteral("deleted-group")).getSingleOrNull());
    ASSERT_TRUE(one.has_value()) << "one conversation is read deleted or not";
    EXPECT_TRUE(one->deletedAt.has_value());
    EXPECT_FALSE(test::runSync(m_repository->fetchConversation(QStringLiteral("none")).getSingleOrNull()).has_value());
}

TEST_F(ConversationRepositoryTest, UnreadCountsAreMessagesOfOthersWithoutAReadRowOfMine)
{
    struct Row {
        const char *id;
        const char *conversation;
        QString sender;
        MessageType type;
        bool deleted;
        std::vector<std::tuple<QString, QString, MessageRecipientStatus>> recipients;
        bool unread;
    };
    // Reading on my phone is enough although this device has only a delivered row, while a read
    // row of another user changes nothing. Deleted messages and system messages count as unread
    // like the rest.
    const Row table[] = {
        {"plain", "c1", kPeer, MessageType::text, false, {}, true},
        {"mine", "c1", kMe, MessageType::text, false, {}, false},
        {"read-here", "c1", kPeer, MessageType::text, false, {{kMe, kMyDevice, MessageRecipientStatus::read}}, false},
        {"read-on-my-phone",
         "c1",
         kPeer,
         MessageType::text,
         false,
         {{kMe, kMyDevice, MessageRecipientStatus::delivered}, {kMe, kMySecondDevice, MessageRecipientStatus::read}},
         false},
        {"delivered-only", "c1", kPeer, MessageType::text, false, {{kMe, kMyDevice, MessageRecipientStatus::delivered}}, true},
        {"read-by-someone-else", "c2", kThird, MessageType::text, false, {{kPeer, kPeerDevice, MessageRecipientStatus::read}}, true},
        {"deleted", "c2", kPeer, MessageType::text, true, {}, true},
        {"system", "c2", kPeer, MessageType::system, false, {}, true},
    };
    // The expected numbers are summed from the table, so a new row needs no change further down.
    // It has to belong to c1 or c2, though, because the count for c2 is taken as the total less
    // that of c1.
    int inC1 = 0;
    int total = 0;
    for (const Row &row : table) {
        addMessage(QString::fromLatin1(row.id), QString::fromLatin1(row.conversation), row.sender, row.type, row.deleted);
        for (const auto &[user, device, status] : row.recipients)
            addRecipient(QString::fromLatin1(row.id), user, device, status);
        if (row.unread) {
            ++total;
            if (QLatin1String(row.conversation) == QLatin1String("c1"))
                ++inC1;
        }
    }
    // With the rows above, c1 has two unread messages (plain and delivered-only) and c2 has three,
    // five in total.
    EXPECT_EQ(test::runSync(m_repository->fetchUnreadMessages(QStringLiteral("c1")).getSingle()), inC1);
    EXPECT_EQ(test::runSync(m_repository->fetchUnreadMessages(QStringLiteral("c2")).getSingle()), total - inC1);
    EXPECT_EQ(test::runSync(m_repository->fetchUnreadMessages(QStringLiteral("nowhere")).getSingle()), 0);
    EXPECT_EQ(test::runSync(m_repository->fetchTotalUnreadMessages().getSingle()), total);

    // Watched: a read row of mine lowers the count.
    std::vector<std::int64_t> seen;
    LiveQuery live = m_repository->fetchUnreadMessages(QStringLiteral("c1")).watchSingle([&](std::int64_t n) { seen.push_back(n); });
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }));
    // Gives the message "plain" its first read row of mine, so the watched count falls from two to
    // one.
    addRecipient(QStringLiteral("plain"), kMe, kMyDevice, MessageRecipientStatus::read);
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.back(), inC1 - 1);

    // Nobody signed in: the reader "none" has read nothing, and every message counts, mine too.
    UserSession nobody = m_session;
    // The copied session still reads the same database; only the user is missing from it.
    nobody.userId.clear();
    ConversationRepositoryImpl signedOut(nobody, m_messages, m_clock);
    // All eight messages count, including the one sent by "me" and the two that "me" has read,
    // since none of those rows belong to the reader now asking.
    EXPECT_EQ(test::runSync(signedOut.fetchTotalUnreadMessages().getSingle()), std::int64_t(std::size(table)));
}

// Sets the joined member list against the two yes-or-no checks, which apply different rules to the
// same rows. Code that picks one of them has to know which rule it gets.
TEST_F(ConversationRepositoryTest, MembersAreActiveRowsWithAUserWhileTheChecksReadMemberRowsAlone)
{
    addUser(kMe);
    addUser(kPeer);
    addMember(QStringLiteral("c"), kMe, ConversationMemberStatus::admin);
    addMember(QStringLiteral("c"), kPeer, ConversationMemberStatus::chatMember);
    // Tells the two ways of reading apart: both checks answer true for this member, but the list
    // leaves it out because there is no user to show.
    addMember(QStringLiteral("c"), QStringLiteral("no-user-row"), ConversationMemberStatus::admin);
    addMember(QStringLiteral("c"), QStringLiteral("left"), ConversationMemberStatus::left);
    addMember(QStringLiteral("c"), QStringLiteral("kicked"), ConversationMemberStatus::removedByAdmin);
    // Still has the admin status under its deletion mark. isUserAdmin looks at the status alone
    // and answers true, whereas isUserActiveMember also heeds the mark and answers false.
    addMember(QStringLiteral("c"), QStringLiteral("deleted-admin"), ConversationMemberStatus::admin, true);
    // These three do get user rows, so their absence from the list can only come from their status
    // or their deletion mark.
    for (const char *user : {"left", "kicked", "deleted-admin"})
        addUser(QString::fromLatin1(user));
    // An admin, but of another conversation, so the checks for "c" have to answer false.
    addMember(QStringLiteral("other"), QStringLiteral("elsewhere"), ConversationMemberStatus::admin);

    // Keyed by user, so the comparison does not depend on the order in which the query returns the
    // members.
    std::map<QString, ConversationMemberStatus> members;
    for (const ConversationMemberDetails &details : test::runSync(m_repository->fetchConversationMembers(QStringLiteral("c")).get())) {
        EXPECT_EQ(details.user.id, details.member.userId);
        EXPECT_EQ(details.member.id, QStringLiteral("c_") + details.user.id);
        members[details.user.id] = details.member.status;
    }
    EXPECT_EQ(members, (std::map<QString, ConversationMemberStatus>{{kMe, ConversationMemberStatus::admin},
                                                                    {kPeer, ConversationMemberStatus::chatMember}}));

    struct Check {
        const char *user;
        bool admin;
        bool active;
    };
    const Check checks[] = {{"me", true, true},          {"u2", false, true},       {"no-user-row", true, true},
                            {"left", false, false},      {"kicked", false, false},  {"deleted-admin", true, false},
                            {"elsewhere", false, false}, {"stranger", false, false}};
    for (const Check &check : checks) {
        SCOPED_TRACE(check.user);
        EXPECT_EQ(test::runSync(m_repository->isUserAdmin(QStringLiteral("c"), QString::fromLatin1(check.user))), check.admin);
        EXPECT_EQ(test::runSync(m_repository->isUserActiveMember(QStringLiteral("c"), QString::fromLatin1(check.user))), check.active);
    }
}

// Follows the lookup through its outcomes: no usable local conversation, so one is requested and
// stored; a stored one, answered locally; and server answers that still leave nothing to return,
// which fail.
TEST_F(ConversationRepositoryTest, OneToOneIsTheStoredOneOrMadeOnTheServerWithItsDevices)
{
    addUser(kMe);
    addUser(kPeer);
    addConversation(QStringLiteral("gone"), ConversationType::oneToOne, QStringLiteral("2026-01-01T00:00:00.000Z"),
                    QStringLiteral("2026-01-01T00:00:00.000Z"), true);
    // The partner's member row here is not deleted, so only the mark on the conversation itself
    // can keep the lookup from answering "gone".
    addMember(QStringLiteral("gone"), kPeer, ConversationMemberStatus::chatMember);

    const QString created = test::runSync(m_repository->fetchOneOnOneConversationId(kPeer));
    EXPECT_NE(created, QStringLiteral("gone")) << "a deleted conversation is not reused";
    EXPECT_EQ(answered(QStringLiteral("CreateConversationMutation")), 1);
    EXPECT_EQ(variablesOf(QStringLiteral("CreateConversationMutation")).value(QStringLiteral("participants")).toArray(),
              (QJsonArray{kMe, kPeer}));
    EXPECT_EQ(variablesOf(QStringLiteral("CreateConversationMutation")).value(QStringLiteral("conversationType")).toString(),
              QStringLiteral("COUPLED"));
    const auto stored = test::runSync(m_repository->fetchConversation(created).getSingleOrNull());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, ConversationType::oneToOne);
    EXPECT_FALSE(stored->title.has_value());
    // The creation time is that of the manual clock, not one named by the server.
    EXPECT_EQ(stored->createdAt.toSql(), QStringLiteral("2026-06-01T12:00:00.000Z"));
    // Status 0 is chatMember, and both sides have it: neither is an admin in a one-to-one
    // conversation.
    EXPECT_EQ(count(QStringLiteral(
                        "SELECT count(*) AS n FROM conversation_member WHERE conversation_id = '%1' AND status = 0 AND deleted_at IS NULL")
                        .arg(created)),
              2);
    EXPECT_EQ(text(QStringLiteral("SELECT user_id AS v FROM user_device WHERE id = 'd2'")), kPeer)
        << "the partner's devices are known before the first message";

    // Forgets the request of the first call, so that the zero below speaks for the second call
    // alone.
    server().clearRequestLog();
    EXPECT_EQ(test::runSync(m_repository->fetchOneOnOneConversationId(kPeer)), created);
    EXPECT_EQ(answered(QStringLiteral("CreateConversationMutation")), 0) << "the stored one is answered without the server";

    // The server answers a conversation whose local row is deleted: its member row comes back,
    // but the lookup still finds nothing.
    exec(QStringLiteral("UPDATE conversation SET deleted_at = '2025-01-01T00:00:00.000Z'"));
    // Without a WHERE clause this reaches both members. Status 2, removedByAdmin, serves as a
    // trace: a row written anew would come back with 0, whereas one that is merely undeleted keeps
    // the 2.
    exec(QStringLiteral("UPDATE conversation_member SET deleted_at = '2025-01-01T00:00:00.000Z', status = 2"));
    EXPECT_EQ(failureOfValue(m_repository->fetchOneOnOneConversationId(kPeer)), QStringLiteral("Unable to create conversation!"));
    EXPECT_EQ(
        text(
            QStringLiteral("SELECT deleted_at AS v FROM conversation_member WHERE user_id = 'u2' AND conversation_id = '%1'").arg(created)),
        QStringLiteral("<null>"));
    EXPECT_EQ(
        text(QStringLiteral("SELECT status AS v FROM conversation_member WHERE user_id = 'u2' AND conversation_id = '%1'").arg(created)),
        QStringLiteral("2"))
        << "an existing member row only loses its deletion mark";

    // u3 has no local conversation, so the lookup has to go to the server. Null data and an answer
    // with a null id both end in the same text, and the count at the end shows that neither left a
    // member row behind.
    answerNothing(QStringLiteral("CreateConversationMutation"));
    EXPECT_EQ(failureOfValue(m_repository->fetchOneOnOneConversationId(kThird)), QStringLiteral("Data for create conversation is null!"));
    server().respondNext(QStringLiteral("CreateConversationMutation"), 1, createAnswer(QJsonValue::Null, QJsonArray{}));
    EXPECT_EQ(failureOfValue(m_repository->fetchOneOnOneConversationId(kThird)), QStringLiteral("Data for create conversation is null!"));
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) AS n FROM conversation_member WHERE user_id = 'u3'")), 0);
}

// Runs first with the server's own answer for a new group and then with an armed answer that names
// a group already stored, since new and existing member rows are treated differently.
TEST_F(ConversationRepositoryTest, GroupIsMadeWithTheCreatorFirstAndItsMembersAsTheServerAnswered)
{
    addUser(kMe);
    addUser(kPeer);
    const QString id = test::runSync(m_repository->createGroupConversation(QStringLiteral("Crew"), QStringList{kPeer, kThird}));
    const QJsonObject variables = variablesOf(QStringLiteral("CreateConversationMutation"));
    EXPECT_EQ(variables.value(QStringLiteral("participants")).toArray(), (QJsonArray{kMe, kPeer, kThird}));
    EXPECT_EQ(variables.value(QStringLiteral("conversationType")).toString(), QStringLiteral("GROUP"));
    const auto stored = test::runSync(m_repository->fetchConversation(id).getSingleOrNull());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, ConversationType::group);
    EXPECT_EQ(stored->title, QStringLiteral("Crew"));
    // Status 1 is admin and 0 is chatMember, so the creator alone is an admin. u3 gets a member
    // row even though no user row exists for it.
    EXPECT_EQ(text(QStringLiteral("SELECT group_concat(user_id || '=' || status, ',') AS v FROM (SELECT * FROM conversation_member WHERE "
                                  "conversation_id = '%1' ORDER BY user_id)")
                       .arg(id)),
              QStringLiteral("me=1,u2=0,u3=0"));
    EXPECT_EQ(text(QStringLiteral("SELECT count(*) AS v FROM user WHERE id = 'u3'")), QStringLiteral("0"))
        << "no user rows for new participants";
    EXPECT_EQ(text(QStringLiteral("SELECT count(*) AS v FROM user_device WHERE id = 'd3'")), QStringLiteral("0"))
        << "devices of users without a row are skipped";
    EXPECT_EQ(text(QStringLiteral("SELECT count(*) AS v FROM user_device WHERE id = 'd2'")), QStringLiteral("1"));
    EXPECT_TRUE(systemMessages().isEmpty()) << "making a group announces nothing";

    // An answer naming a group known before: a member that was there keeps its status and is undeleted.
    addConversation(QStringLiteral("g-old"), ConversationType::group);
    addMember(QStringLiteral("g-old"), kPeer, ConversationMemberStatus::removedByAdmin, true);
    // The answer calls u2 an admin, while its local row says 2. The result "2:none" therefore
    // shows that the stored status is kept and not replaced by the server's.
    server().respondNext(QStringLiteral("CreateConversationMutation"), 1,
                         createAnswer(QStringLiteral("g-old"),
                                      QJsonArray{participant(kMe, true), participant(kPeer, true), QJsonObject{{"id", QJsonValue::Null}}}));
    EXPECT_EQ(test::runSync(m_repository->createGroupConversation(QStringLiteral("Again"), QStringList{kPeer})), QStringLiteral("g-old"));
    EXPECT_EQ(
        text(QStringLiteral("SELECT status || ':' || ifnull(deleted_at, 'none') AS v FROM conversation_member WHERE id = 'g-old_u2'")),
        QStringLiteral("2:none"));
    // The armed answer carries no name, so the new title can only come from the argument of the
    // call.
    EXPECT_EQ(text(QStringLiteral("SELECT title AS v FROM conversation WHERE id = 'g-old'")), QStringLiteral("Again"));
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) AS n FROM conversation_member WHERE conversation_id = 'g-old'")), 2)
        << "a participant without id is skipped";

    // A null id and null data give one and the same text here too, but a different one from that
    // of the one-to-one lookup.
    server().respondNext(QStringLiteral("CreateConversationMutation"), 1, createAnswer(QJsonValue::Null, QJsonArray{}));
    EXPECT_EQ(failureOfValue(m_repository->createGroupConversation(QStringLiteral("x"), QStringList{kPeer})),
              QStringLiteral("Failed to create group conversation"));
    answerNothing(QStringLiteral("CreateConversationMutation"));
    EXPECT_EQ(failureOfValue(m_repository->createGroupConversation(QStringLiteral("x"), QStringList{kPeer})),
              QStringLiteral("Failed to create group conversation"));
}

// The changes run one after another on the same group, so each row states what holds after all
// rows up to it. The list of system messages grows in the same way and has to be extended in every
// later row when a new announcing change is put in.
TEST_F(ConversationRepositoryTest, GroupChangesWriteTheirLocalEffectAndAnnounceItOnlyAfterTheServerConfirms)
{
    addLocalGroup();
    struct Row {
        const char *name;
        // Held as a function so that the call is made when its turn comes, after the clock has
        // moved and the earlier changes are in place.
        std::function<QCoro::Task<>()> run;
        QStringList system; // "type:user"
        QString title;
        QString members; // user=status|deleted
        QString conversationDeleted;
    };
    // For each user the status, then the first character of the deletion mark or a dash when there
    // is none. "u3=2|-" is thus a member removed by an admin whose row is still undeleted.
    const QString before = QStringLiteral("me=1|-,u2=0|-,u3=0|-");
    // Message type 1 announces an addition, 4 a new admin, 2 a removal and 3 somebody leaving. A
    // rename and the loss of admin rights announce nothing. Both admin changes leave the local
    // status at 0, and removing oneself gives status 3 where removing another gives 2.
    const Row table[] = {
        {"rename",
         [&] { return m_repository->updateGroupName(kGroup, QStringLiteral("Renamed")); },
         {},
         QStringLiteral("Renamed"),
         before,
         QStringLiteral("-")},
        {"add",
         [&] { return m_repository->addGroupParticipants(kGroup, QStringList{QStringLiteral("me")}); },
         {QStringLiteral("1:me")},
         QStringLiteral("Renamed"),
         before,
         QStringLiteral("-")},
        {"admin on",
         [&] { return m_repository->makeGroupAdmin(kGroup, kPeer); },
         {QStringLiteral("1:me"), QStringLiteral("4:u2")},
         QStringLiteral("Renamed"),
         before,
         QStringLiteral("-")},
        {"admin off",
         [&] { return m_repository->removeGroupAdmin(kGroup, kPeer); },
         {QStringLiteral("1:me"), QStringLiteral("4:u2")},
         QStringLiteral("Renamed"),
         before,
         QStringLiteral("-")},
        {"remove",
         [&] { return m_repository->removeGroupParticipants(kGroup, QStringList{kThird}); },
         {QStringLiteral("1:me"), QStringLiteral("4:u2"), QStringLiteral("2:u3")},
         QStringLiteral("Renamed"),
         QStringLiteral("me=1|-,u2=0|-,u3=2|-"),
         QStringLiteral("-")},
        {"leave",
         [&] { return m_repository->removeGroupParticipants(kGroup, QStringList{kMe}); },
         {QStringLiteral("1:me"), QStringLiteral("4:u2"), QStringLiteral("2:u3"), QStringLiteral("3:me")},
         QStringLiteral("Renamed"),
         QStringLiteral("me=3|-,u2=0|-,u3=2|-"),
         QStringLiteral("-")},
    };
    QDateTime leftFrom;
    QDateTime leftBy;
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        // Gives each change a minute of its own, so the rename, being first, is stamped 12:01 and
        // not with the set-up's 12:00.
        m_clock.advance(std::chrono::minutes(1));
        // Real time, not the manual clock, because the server's answer is dated by the real one.
        // The two values are overwritten in each round, so after the loop they enclose the last
        // change, in which "me" leaves.
        leftFrom = QDateTime::currentDateTimeUtc();
        ASSERT_EQ(failureOf(row.run()), QStringLiteral("no failure"));
        leftBy = QDateTime::currentDateTimeUtc();
        QStringList system;
        for (const QString &entry : systemMessages()) {
            const QStringList parts = entry.split(QLatin1Char(':'));
            EXPECT_EQ(parts[2], kGroup);
            EXPECT_EQ(parts[3], QString()) << "no subject device";
            system << parts[0] + QLatin1Char(':') + parts[1];
        }
        EXPECT_EQ(system, row.system);
        EXPECT_EQ(text(QStringLiteral("SELECT title AS v FROM conversation WHERE id = 'g1'")), row.title);
        if (QLatin1String(row.name) == QLatin1String("rename"))
            EXPECT_EQ(text(QStringLiteral("SELECT updated_at AS v FROM conversation WHERE id = 'g1'")),
                      QStringLiteral("2026-06-01T12:01:00.000Z"));
        EXPECT_EQ(text(QStringLiteral(
                      "SELECT group_concat(user_id || '=' || status || '|' || ifnull(substr(deleted_at, 1, 1), '-'), ',') AS v FROM "
                      "(SELECT * FROM conversation_member WHERE conversation_id = 'g1' ORDER BY user_id)")),
                  row.members);
    }
    // The removal's time is the server's, never this device's clock (here months apart): the end
    // of the second in which the server answered.
    const QDateTime left =
        Timestamp::fromSql(text(QStringLiteral("SELECT updated_at AS v FROM conversation_member WHERE id = 'g1_me'"))).toDateTime();
    // A worked case: called at 10.4 seconds and answered by 10.7, the removal is stored as 11.0.
    // That is later than 10.0, the start of the second of the call, and no later than 11.7.
    EXPECT_TRUE(left > QDateTime::fromSecsSinceEpoch(leftFrom.toSecsSinceEpoch(), Qt::UTC) && left <= leftBy.addSecs(1))
        << left.toString(Qt::ISODateWithMs).toStdString();
    EXPECT_EQ(left.time().msec(), 0) << "a whole second: the server's answer names seconds";
    EXPECT_EQ(answered(QStringLiteral("AddGroupConversationParticipantsMutation")), 1);
}

// Puts each operation through two kinds of refusal: an answer with success false, which gets the
// repository's own text, and a GraphQL error, whose text comes from the server. Neither may leave
// a trace in the local tables.
TEST_F(ConversationRepositoryTest, RefusedGroupChangesFailWithTheirTextAndWriteNothing)
{
    addLocalGroup();
    struct Row {
        const char *name;
        QString operation;
        // The operation selects the request to be answered, and the field is the key under which
        // that answer has to stand; the two differ for each change.
        QString field;
        std::function<QCoro::Task<>()> run;
        QString failure;
    };
    // The arguments need not suit the operation, as with deleteConversation on a group, because
    // the armed answers come in place of the server's own decision.
    const Row table[] = {
        {"rename", QStringLiteral("UpdateGroupConversationMutation"), QStringLiteral("updateGroupConversation"),
         [&] { return m_repository->updateGroupName(kGroup, QStringLiteral("Nope")); }, QStringLiteral("Unable to update group name.")},
        {"add", QStringLiteral("AddGroupConversationParticipantsMutation"), QStringLiteral("addGroupConversationParticipants"),
         [&] { return m_repository->addGroupParticipants(kGroup, QStringList{kPeer}); },
         QStringLiteral("Unable to add group participants.")},
        {"remove", QStringLiteral("DeleteGroupConversationParticipantsMutation"), QStringLiteral("deleteGroupConversationParticipants"),
         [&] { return m_repository->removeGroupParticipants(kGroup, QStringList{kPeer}); },
         QStringLiteral("Unable to remove group participants.")},
        {"admin on", QStringLiteral("MakeGroupConversationAdminMutation"), QStringLiteral("makeGroupConversationAdmin"),
         [&] { return m_repository->makeGroupAdmin(kGroup, kPeer); }, QStringLiteral("Unable to update admin status.")},
        {"admin off", QStringLiteral("DeleteGroupConversationAdminMutation"), QStringLiteral("deleteGroupConversationAdmin"),
         [&] { return m_repository->removeGroupAdmin(kGroup, kPeer); }, QStringLiteral("Unable to update admin status.")},
        {"delete group", QStringLiteral("DeleteGroupConversationMutation"), QStringLiteral("deleteGroupConversation"),
         [&] { return m_repository->deleteGroup(kGroup); }, QStringLiteral("Unable to delete group.")},
        {"delete conversation", QStringLiteral("DeleteCoupledConversationMutation"), QStringLiteral("deleteCoupledConversation"),
         [&] { return m_repository->deleteConversation(kGroup); }, QStringLiteral("Unable to delete conversation.")},
    };
    // Packs titles, marks, statuses, update times and the number of messages into one string. The
    // ifnull calls are needed because joining null to text gives null in SQL, and group_concat
    // skips nulls: g1, which has no title, would otherwise drop out of the comparison.
    const auto snapshot = [&] {
        return text(
            QStringLiteral("SELECT (SELECT group_concat(ifnull(title, '') || ifnull(deleted_at, '') || updated_at) FROM conversation) || "
                           "(SELECT group_concat(id || status || ifnull(deleted_at, '') || updated_at) FROM conversation_member) || "
                           "(SELECT count(*) FROM message) AS v"));
    };
    const QString unchanged = snapshot();
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        // Moves the time on so that a write shows in the snapshot through its update time, even if
        // it stored the same values again.
        m_clock.advance(std::chrono::minutes(1));
        server().respondNext(row.operation, 1, operationAnswer(row.field, false));
        EXPECT_EQ(failureOf(row.run()), QStringLiteral("graphql: ") + row.failure) << "success false";
        // The code in front of the dashes is not part of the failure that the repository passes
        // on; the text expected below starts after them.
        server().failNext(row.operation, 1, QStringLiteral("CONVERSATION 002 --- Only an administrator of the group may do that"));
        EXPECT_EQ(failureOf(row.run()), QStringLiteral("graphql: Only an administrator of the group may do that"))
            << "a server error as it came";
        EXPECT_EQ(snapshot(), unchanged);
    }

    // The picture and the name need an admin row of mine before anything goes to the server.
    exec(QStringLiteral("UPDATE conversation_member SET status = 0 WHERE id = 'g1_me'"));
    // Taken anew because changing my status has itself altered what the snapshot holds.
    const QString asMember = snapshot();
    server().clearRequestLog();
    // No answer is armed for these calls. The empty request log further down shows that they were
    // stopped by the local admin check.
    EXPECT_EQ(failureOf(m_repository->updateGroupName(kGroup, QStringLiteral("x"))),
              QStringLiteral("graphql: Only group admins can update group details."));
    EXPECT_EQ(failureOf(m_repository->updateGroupImage(kGroup, QByteArray("img"))),
              QStringLiteral("graphql: Only group admins can update group details."));
    EXPECT_TRUE(server().requestLog().isEmpty());
    EXPECT_EQ(snapshot(), asMember);
}

// Acts as u2 through a second repository on the same local database, to show that a server refusal
// also keeps the local rows and the announcements back.
TEST_F(ConversationRepositoryTest, TheServerRefusesAdminOperationsOfANonAdmin)
{
    // u2 is no admin of g1 on the server; locally the rows say otherwise, so only the server stops it.
    addLocalGroup();
    // Minted for the peer's own user and device, so the server sees these requests as coming from
    // u2.
    const QString token = server().mintTokens(kPeer, kPeerDevice).value(QStringLiteral("accessToken")).toString();
    UserSession peer = m_session;
    peer.userId = kPeer;
    peer.deviceId = kPeerDevice;
    // A client of its own is needed: changing only the user id would leave the requests with the
    // client of the signed-in user, who is an admin and would be let through.
    peer.client = createGraphQLClient(server().graphqlUrl(), server().realtimeUrl(), test::fixedToken(QStringLiteral("Bearer ") + token));
    // Status 1 makes u2 an admin locally, without which the rename would already fail at the local
    // check and not reach the server.
    exec(QStringLiteral("UPDATE conversation_member SET status = 1 WHERE id = 'g1_u2'"));
    auto peerMessages = std::make_shared<MessageRepositoryImpl>(peer, m_clock);
    ConversationRepositoryImpl asPeer(peer, peerMessages, m_clock);
    const std::pair<const char *, std::function<QCoro::Task<>()>> attempts[] = {
        {"rename", [&] { return asPeer.updateGroupName(kGroup, QStringLiteral("Mine now")); }},
        {"add", [&] { return asPeer.addGroupParticipants(kGroup, QStringList{kMe}); }},
        {"kick", [&] { return asPeer.removeGroupParticipants(kGroup, QStringList{kThird}); }},
        {"admin on", [&] { return asPeer.makeGroupAdmin(kGroup, kThird); }},
        {"admin off", [&] { return asPeer.removeGroupAdmin(kGroup, kMe); }},
        {"delete", [&] { return asPeer.deleteGroup(kGroup); }},
    };
    for (const auto &[name, attempt] : attempts) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf(attempt()), QStringLiteral("graphql: Only an administrator of the group may do that"));
    }
    EXPECT_TRUE(systemMessages().isEmpty());
    // Both sides are checked from here on: the local group has neither a title nor a deletion
    // mark, and the server still has its name and all three members.
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) AS n FROM conversation WHERE id = 'g1' AND deleted_at IS NULL AND title IS NULL")), 1);
    const QJsonObject onServer = server().state().value(QStringLiteral("conversations")).toArray().first().toObject();
    EXPECT_EQ(onServer.value(QStringLiteral("name")).toString(), QStringLiteral("Team"));
    EXPECT_EQ(onServer.value(QStringLiteral("members")).toArray().size(), 3);
}

// Deletes a group and then a one-to-one conversation. In both cases the rows stay in place and
// only receive a mark.
TEST_F(ConversationRepositoryTest, DeletingMarksTheConversationAndItsMembersAtOneTime)
{
    addLocalGroup();
    addMessage(QStringLiteral("kept"), kGroup, kPeer);
    test::runSync(m_repository->deleteGroup(kGroup));
    EXPECT_EQ(text(QStringLiteral("SELECT deleted_at AS v FROM conversation WHERE id = 'g1'")), QStringLiteral("2026-06-01T12:00:00.000Z"));
    // DISTINCT folds equal marks into one, so the result is a single time. Two different times
    // would appear joined by a comma and fail the comparison.
    EXPECT_EQ(text(QStringLiteral("SELECT group_concat(DISTINCT deleted_at) AS v FROM conversation_member WHERE conversation_id = 'g1'")),
              QStringLiteral("2026-06-01T12:00:00.000Z"));
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) AS n FROM message")), 1) << "messages stay";
    EXPECT_TRUE(test::runSync(m_repository->fetchConversations().get()).empty());

    // A one-to-one conversation the same way, and then it is no longer found for the partner.
    server().seed(QJsonObject{
        {"conversations",
         QJsonArray{QJsonObject{{"id", "direct"}, {"conversationType", "COUPLED"}, {"participants", QJsonArray{kMe, kPeer}}}}}});
    addConversation(QStringLiteral("direct"), ConversationType::oneToOne);
    addMember(QStringLiteral("direct"), kPeer, ConversationMemberStatus::chatMember);
    EXPECT_EQ(test::runSync(m_repository->fetchOneOnOneConversationId(kPeer)), QStringLiteral("direct"));
    // Separates this deletion from the group's, so the expected mark is 12:05 and not 12:00.
    m_clock.advance(std::chrono::minutes(5));
    test::runSync(m_repository->deleteConversation(QStringLiteral("direct")));
    EXPECT_EQ(text(QStringLiteral("SELECT deleted_at AS v FROM conversation_member WHERE id = 'direct_u2'")),
              QStringLiteral("2026-06-01T12:05:00.000Z"));
    // The server has deleted the conversation too, so a new one is made there. If it still
    // answered "direct", the deleted local row would make the call fail, as in the test of the
    // one-to-one lookup.
    EXPECT_NE(test::runSync(m_repository->fetchOneOnOneConversationId(kPeer)), QStringLiteral("direct"));
}

// An upload takes three steps: ask for an address, PUT the bytes there, then write the blob id as
// the logo. The later cases fail at one of the first two, and the logo must then stay as it was.
TEST_F(ConversationRepositoryTest, GroupPictureIsPutRawAndItsBlobIdBecomesTheLogo)
{
    addLocalGroup();
    FakeHttpServer store;
    // The handler holds this by reference, so assigning a new value changes how the store answers
    // from then on.
    int status = 200;
    store.setHandler([&](const FakeHttpServer::Request &) {
        FakeHttpServer::Response response;
        response.status = status;
        return response;
    });
    // The length is given explicitly and leaves out the terminating zero. The first byte, 0x89, is
    // not ASCII, so a conversion to text on the way would show in the body received.
    const QByteArray picture("\x89PNG-group", 10);
    answerUploadUrl(store.url(QStringLiteral("/blob/pic-1")).toString(), QStringLiteral("blob-1"));
    test::runSync(m_repository->updateGroupImage(kGroup, picture));
    ASSERT_EQ(store.requests().size(), 1u);
    EXPECT_EQ(store.requests()[0].method, QByteArray("PUT"));
    EXPECT_EQ(store.requests()[0].body, picture);
    EXPECT_EQ(store.requests()[0].header("x-goog-content-length-range"), QByteArray("1,104857600"));
    EXPECT_EQ(store.requests()[0].header("Content-Type"), QByteArray("application/octet-stream"));
    EXPECT_FALSE(store.requests()[0].hasHeader("authorization"));
    const QJsonObject variables = variablesOf(QStringLiteral("BlobUploadUrlMutation"));
    EXPECT_EQ(variables.value(QStringLiteral("type")).toString(), QStringLiteral("CONVERSATION_image"));
    EXPECT_EQ(variables.value(QStringLiteral("conversationId")).toString(), kGroup);
    EXPECT_FALSE(variables.contains(QStringLiteral("attachmentId")));
    // Logo and update time are read as one value, so the cases below can show with a single
    // comparison that neither was touched.
    EXPECT_EQ(text(QStringLiteral("SELECT logo || ' ' || updated_at AS v FROM conversation WHERE id = 'g1'")),
              QStringLiteral("blob-1 2026-06-01T12:00:00.000Z"));

    struct Row {
        const char *name;
        std::function<void()> arrange;
        QString failure;
    };
    // Status 300 is the first above the accepted range, in which 200 and 201 both succeed. A
    // refused address ends in the same text as a bad status; only a missing address has a text of
    // its own.
    const Row rows[] = {
        {"status 300",
         [&] {
             status = 300;
             answerUploadUrl(store.url(QStringLiteral("/blob/pic-2")).toString(), QStringLiteral("blob-2"));
         },
         QStringLiteral("Unable to upload group image")},
        {"address not allowed", [&] { answerUploadUrl(QStringLiteral("http://example.com/blob"), QStringLiteral("blob-3")); },
         QStringLiteral("Unable to upload group image")},
        {"no upload address", [&] { answerNothing(QStringLiteral("BlobUploadUrlMutation")); },
         QStringLiteral("Could not retrieve upload URL")},
    };
    // With the clock moved on, an unwanted write would show as 12:01 in the update time, even if
    // it left the logo alone.
    m_clock.advance(std::chrono::minutes(1));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        // Without the admin check: a plain member's upload right after creating the group.
        exec(QStringLiteral("UPDATE conversation_member SET status = 0 WHERE id = 'g1_me'"));
        EXPECT_EQ(failureOf(m_repository->uploadGroupImage(kGroup, picture)), row.failure);
        EXPECT_EQ(text(QStringLiteral("SELECT logo || ' ' || updated_at AS v FROM conversation WHERE id = 'g1'")),
                  QStringLiteral("blob-1 2026-06-01T12:00:00.000Z"));
    }
    // My status is still 0 from the loop, so this success also shows that uploadGroupImage does
    // without the admin check that updateGroupImage makes.
    status = 201;
    answerUploadUrl(store.url(QStringLiteral("/blob/pic-4")).toString(), QStringLiteral("blob-4"));
    test::runSync(m_repository->uploadGroupImage(kGroup, picture));
    EXPECT_EQ(text(QStringLiteral("SELECT logo AS v FROM conversation WHERE id = 'g1'")), QStringLiteral("blob-4"));
}

// Compares clearing for myself with clearing for everybody. The local effect is the same, the
// messages of that conversation being removed, and the difference lies in which devices have a
// command queued for them.
TEST_F(ConversationRepositoryTest, ClearingDeletesLocallyAndTellsTheRightDevices)
{
    addLocalGroup();
    // group_concat over no rows gives null, so an empty queue reads as "<null>". The inner ORDER
    // BY makes the list independent of the order in which the commands were queued.
    const auto commandTargets = [&] {
        return text(QStringLiteral("SELECT group_concat(receiver_device_id, ',') AS v FROM (SELECT receiver_device_id FROM "
                                   "message_to_encrypt ORDER BY receiver_device_id)"));
    };
    // Adds one message to the group and one to another conversation that must survive. The queue
    // is empty at each call, so the first id is a100 every time, which works because clearing has
    // removed the earlier row. The others stay, so their id counts the stored messages, starting
    // with elsewhere1.
    const auto refill = [&] {
        addMessage(QStringLiteral("a") + QString::number(count(QStringLiteral("SELECT count(*) + 100 AS n FROM message_to_encrypt"))),
                   kGroup, kPeer);
        addMessage(QStringLiteral("elsewhere") + QString::number(count(QStringLiteral("SELECT count(*) AS n FROM message"))),
                   QStringLiteral("other"), kPeer);
    };

    refill();
    test::runSync(m_repository->clearConversationMine(kGroup));
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) AS n FROM message WHERE conversation_id = 'g1'")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) AS n FROM message WHERE conversation_id = 'other'")), 1);
    EXPECT_EQ(commandTargets(), QStringLiteral("<null>")) << "my only device: nothing to tell";

    addDevice(kMySecondDevice, kMe);
    addDevice(QStringLiteral("my-old"), kMe);
    // Marks the old device as deleted, which separates the two kinds of clearing: the first passes
    // it over and the second does not.
    exec(QStringLiteral("UPDATE user_device SET deleted_at = '2025-01-01T00:00:00.000Z' WHERE id = 'my-old'"));
    refill();
    test::runSync(m_repository->clearConversationMine(kGroup));
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) AS n FROM message WHERE conversation_id = 'g1'")), 0);
    EXPECT_EQ(commandTargets(), kMySecondDevice) << "only my other, undeleted devices";
    // One row is in the queue at this point, so the first plaintext is that of the only command.
    // It names the conversation to clear by its id.
    const QString plaintext = text(QStringLiteral("SELECT plaintext AS v FROM message_to_encrypt"));
    EXPECT_TRUE(plaintext.contains(QStringLiteral("\"commandUuid\":\"g1\""))) << plaintext.toStdString();

    // Empties the queue so that the next list of targets comes from clearConversationAll alone.
    exec(QStringLiteral("DELETE FROM message_to_encrypt"));
    refill();
    // Reaches the devices of the other members as well as mine. This device, my-device, is not
    // among the targets, as its messages are deleted directly.
    test::runSync(m_repository->clearConversationAll(kGroup));
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) AS n FROM message WHERE conversation_id = 'g1'")), 0);
    // Deleted devices get a queue row too: the worker drops it.
    EXPECT_EQ(commandTargets(), QStringLiteral("d2,d3,my-old,my-phone")) << "every receiving device of the conversation";
}

// Two members are removed at once while no notice can be sent. Both rows must still change, so a
// failure over one member must not stop the work on the other.
TEST_F(ConversationRepositoryTest, AFailedNoticeIsLoggedAndTheChangeStillCompletes)
{
    addLocalGroup();
    test::LogCapture log;
    UserSession noDevice = m_session;
    // Without a device id the message repository cannot send. Only its session is altered; the
    // conversation repository keeps the full one, so its server request and its local writes go
    // through as usual.
    noDevice.deviceId.clear();
    auto failingMessages = std::make_shared<MessageRepositoryImpl>(noDevice, m_clock);
    ConversationRepositoryImpl repository(m_session, failingMessages, m_clock);
    EXPECT_EQ(failureOf(repository.removeGroupParticipants(kGroup, QStringList{kThird, kPeer})), QStringLiteral("no failure"));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to send system message SystemPayloadType.adminKickedUser for conversation g1")));
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) AS n FROM conversation_member WHERE conversation_id = 'g1' AND status = 2")), 2)
        << "the rows change although no notice went out";
}

// Tries one change that needs the server and one that deletes locally and queues commands, as both
// kinds have to be stopped once the session's scope is closed.
TEST_F(ConversationRepositoryTest, AfterSignOutChangesFail)
{
    addLocalGroup();
    // Awaited to its end, so the scope is surely closed before the calls below are made.
    test::runSync(m_session.scope->close());
    EXPECT_THROW(test::runSync(m_repository->updateGroupName(kGroup, QStringLiteral("late"))), ScopeClosedException);
    EXPECT_THROW(test::runSync(m_repository->clearConversationAll(kGroup)), ScopeClosedException);
    // The set-up above writes to the local database only, so the log needs no clearing first; a
    // request found in it would come from the refused calls.
    EXPECT_TRUE(server().requestLog().isEmpty());
}

} // namespace
