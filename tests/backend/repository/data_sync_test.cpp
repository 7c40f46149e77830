/*
 * Runs DataSync against a test server and a local database and checks the rows, requests and log
 * lines it leaves. A test typically seeds or scripts the server, puts older rows in the database,
 * runs a sync and reads the rows back with SQL. The full run takes contacts first, then
 * conversations with their members, then devices, and an error in the contacts or conversations
 * keeps the later steps from starting. Time comes from the manual clock, so the times in a row
 * tell which run wrote it.
 */
#include "signed_in_fixture.h"

#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/repository/sync/data_sync.h"

#include "support/log_capture.h"
#include "support/run_task.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace tolvic;
using namespace tolvic::test;

namespace {

// Pads the number to three digits, so ("c", 7) gives c007. The tests also spell such ids out, as
// in conv-000, so a change of the width breaks them.
QString numbered(const char *prefix, int i)
{
    return QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(i, 3, 10, QLatin1Char('0'));
}

// Adds the seeded world, the clock and short readers for single rows to the signed-in fixture. The
// readers query the session's own database, the same one the sync under test writes to.
class DataSyncTest : public SignedInFixture {
protected:
    // The company holds `contacts` users besides me (u2 among them, with its device d2; each
    // other one with a device of its own), and I am in `conversations` groups, each with one of
    // them, me as admin.
    void seedWorld(int contacts, int conversations)
    {
        QJsonArray users;
        QJsonArray devices;
        // The peer takes the first place and counts as one of the contacts, so the loop starts at
        // 1 and the last generated id is one below the number asked for: 150 contacts are u2 and
        // c001 to c149.
        m_contactIds = QStringList{kPeer};
        for (int i = 1; i < contacts; ++i) {
            const QString id = numbered("c", i);
            m_contactIds.append(id);
            users.append(QJsonObject{{"id", id}, {"email", id + QStringLiteral("@local.test")}, {"firstName", "F"}, {"lastName", id}});
            devices.append(QJsonObject{{"id", id + QStringLiteral("-dev")}, {"userId", id}, {"identityKey", "key"}});
        }
        QJsonArray groups;
        for (int i = 0; i < conversations; ++i) {
            // Goes round the contacts when there are more groups than contacts. With 2 contacts,
            // conv-000 and conv-002 get u2 and conv-001 gets c001.
            const QString other = m_contactIds.at(i % m_contactIds.size());
            groups.append(QJsonObject{{"id", numbered("conv-", i)},
                                      {"conversationType", "GROUP"},
                                      {"name", QStringLiteral("Group %1").arg(i)},
                                      {"participants", QJsonArray{kMe, other}},
                                      {"admins", QJsonArray{kMe}}});
        }
        server().seed(QJsonObject{{"users", users}, {"devices", devices}, {"conversations", groups}});
        // Drops what was logged up to here, so that skips() sees only requests made after the
        // seeding.
        server().clearRequestLog();
    }

    // Each call builds a new DataSync, so nothing is carried from one run to the next except
    // through the session, its database and the clock.
    DataSync dataSync() { return DataSync(m_session, m_clock); }

    // The skip values of the requests of a list operation, in order.
    std::vector<int> skips(const QString &operationName)
    {
        std::vector<int> values;
        for (const auto &entry : server().requestLog()) {
            const QJsonObject request = entry.toObject();
            // A request without a skip variable shows up as -1, which keeps it apart from a real
            // first page with skip 0.
            if (request.value(QStringLiteral("operationName")).toString() == operationName)
                values.push_back(request.value(QStringLiteral("variables")).toObject().value(QStringLiteral("skip")).toInt(-1));
        }
        return values;
    }

    // The query must name its result column n, as in COUNT(*) AS n. An aggregate without GROUP BY
    // gives one row even for an empty table, so front() has something to read.
    int count(const QString &sql)
    {
        const auto rows = runSync(m_session.database->select(Query(sql)));
        return static_cast<int>(rows.front().toInt(QStringLiteral("n")));
    }
    std::optional<User> user(const QString &id)
    {
        return runSync(m_session.database->getSingleOrNull<User>(Query(QStringLiteral("SELECT * FROM \"user\" WHERE id = ?"), {id})));
    }
    std::optional<Conversation> conversation(const QString &id)
    {
        return runSync(
            m_session.database->getSingleOrNull<Conversation>(Query(QStringLiteral("SELECT * FROM conversation WHERE id = ?"), {id})));
    }
    // A member's id is the conversation's id and the user's id joined by an underscore, such as
    // conv-000_me.
    std::optional<ConversationMember> member(const QString &id)
    {
        return runSync(m_session.database->getSingleOrNull<ConversationMember>(
            Query(QStringLiteral("SELECT * FROM conversation_member WHERE id = ?"), {id})));
    }
    std::optional<UserDevice> device(const QString &id)
    {
        return runSync(
            m_session.database->getSingleOrNull<UserDevice>(Query(QStringLiteral("SELECT * FROM user_device WHERE id = ?"), {id})));
    }
    void insert(const UsersCompanion &row) { runSync(m_session.database->insert(row)); }

    // The names and the address differ from what seedWorld gives the server, so a test can tell a
    // row the sync has refreshed from one it left alone.
    static UsersCompanion storedUser(const QString &id, ContactStatus status)
    {
        return UsersCompanion{
            .id = id, .firstName = "Old", .lastName = "Name", .email = id + QStringLiteral("@old.test"), .contactStatusId = status};
    }

    ManualClock m_clock;
    QStringList m_contactIds;
};

// The number of items serves as the number of contacts and of conversations alike, so one list of
// skips holds for both list operations.
struct PagingCase {
    int items;
    std::vector<int> expectedSkips;
};

// Joins the fixture with the parameter, so each size starts with a fixture of its own and thus
// with an empty database.
class DataSyncPagingTest : public DataSyncTest, public ::testing::WithParamInterface<PagingCase> {};

// An empty database filled from the server; 100 items make a full page, so a second one is
// asked for and comes back empty, 101 make a second page of one.
TEST_P(DataSyncPagingTest, FillsAnEmptyDatabaseInPagesOf100)
{
    const PagingCase c = GetParam();
    seedWorld(c.items, c.items);
    LogCapture logs;

    runSync(dataSync().syncAll());

    // A page shorter than 100 ends the listing: 99 items need one request, while 100 and 101 both
    // need a second one at skip 100.
    EXPECT_EQ(skips(QStringLiteral("GroupContactsQuery")), c.expectedSkips);
    EXPECT_EQ(skips(QStringLiteral("ConversationsQuery")), c.expectedSkips);
    EXPECT_EQ(answered(QStringLiteral("AllParticipantsDevicesQuery")), 1);
    // The line is logged only when a page comes back empty. That happens with 100 items; with 99
    // and 101 the last page is short but not empty.
    EXPECT_EQ(logs.contains(QStringLiteral("No more contacts to sync")), c.items % 100 == 0);
    EXPECT_TRUE(logs.contains(QStringLiteral("Fetching contacts: skip=0, limit=100")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Conversations synchronization completed")));

    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM \"user\" WHERE contact_status_id = 3 AND deleted_at IS NULL")), c.items);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM conversation WHERE type = 1 AND deleted_at IS NULL")), c.items);
    // Each group has two members, me and one contact.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM conversation_member")), 2 * c.items);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM conversation_member WHERE status = 1 AND user_id = 'me'")), c.items);
    // Every member's devices: mine, d2 and one per other contact.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM user_device WHERE deleted_at IS NULL")), c.items + 1);

    // The last items are looked up by name because they come from the end of the listing: with 101
    // items conv-100 and c100 are the ones on the second page.
    const QString last = numbered("conv-", c.items - 1);
    const auto lastConversation = conversation(last);
    ASSERT_TRUE(lastConversation.has_value());
    EXPECT_EQ(lastConversation->title, QStringLiteral("Group %1").arg(c.items - 1));
    // There are as many groups as contacts here, so the index does not wrap and the last group
    // holds the last contact.
    const QString lastContact = m_contactIds.at((c.items - 1) % m_contactIds.size());
    EXPECT_TRUE(member(last + QStringLiteral("_") + lastContact).has_value());
    const auto contactDevice = device(numbered("c", c.items - 1) + QStringLiteral("-dev"));
    ASSERT_TRUE(contactDevice.has_value());
    EXPECT_EQ(contactDevice->userId, numbered("c", c.items - 1));
    // The seed gave this device an identity key, so an empty field shows that the key did not come
    // along with the list.
    EXPECT_FALSE(contactDevice->identityKey.has_value()) << "the device list carries ids only";
}

INSTANTIATE_TEST_SUITE_P(Sizes, DataSyncPagingTest,
                         ::testing::Values(PagingCase{99, {0}}, PagingCase{100, {0, 100}}, PagingCase{101, {0, 100}}),
                         [](const ::testing::TestParamInfo<PagingCase> &info) { return "Items" + std::to_string(info.param.items); });

TEST_F(DataSyncTest, AFailedSecondPageMarksNothingDeletedAndStopsTheRun)
{
    seedWorld(150, 3);
    // The server does not know this user, so a complete listing has to mark it deleted, and an
    // incomplete one must not.
    insert(storedUser(QStringLiteral("gone"), ContactStatus::added));
    insert(storedUser(numbered("c", 120), ContactStatus::added)); // listed on the page that fails
    // Only the request with skip 100 matches, so the first page is answered normally and the run
    // fails between two pages.
    server().armRule(QJsonObject{{"operation", "GroupContactsQuery"},
                                 {"variables", QJsonObject{{"skip", 100}}},
                                 {"error", QJsonObject{{"message", "SERVER 500 --- Page lost"}}}});
    LogCapture logs;

    // The error is logged and also passed on to the caller, which is how the full run comes to
    // stop.
    EXPECT_ANY_THROW(runSync(dataSync().syncAll()));

    EXPECT_TRUE(logs.contains(QStringLiteral("Error during contacts sync")));
    // Neither stored user was on the first page. Marking by what had arrived so far would have hit
    // c120, which the server still lists.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM \"user\" WHERE deleted_at IS NOT NULL")), 0);
    // The first page stays saved; conversations are not asked for.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM \"user\" WHERE first_name = 'F' OR id = 'u2'")), 100);
    EXPECT_EQ(answered(QStringLiteral("ConversationsQuery")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM conversation")), 0);

    // The next run gets every page: only the user the server no longer lists is marked.
    m_clock.advance(std::chrono::minutes(1));
    runSync(dataSync().syncAll());
    const auto gone = user(QStringLiteral("gone"));
    ASSERT_TRUE(gone.has_value());
    ASSERT_TRUE(gone->deletedAt.has_value());
    // The mark carries the time of the second run, a minute after the failed one, so it cannot
    // stem from the first.
    EXPECT_EQ(gone->deletedAt->toUtc(), Timestamp::fromDateTime(m_clock.nowUtc()));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM \"user\" WHERE deleted_at IS NOT NULL")), 1);
    EXPECT_FALSE(user(numbered("c", 120))->deletedAt.has_value());
    // The 150 are u2 and c001 to c149; the stored user that is gone is added too, but its mark
    // takes it out of the count.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM \"user\" WHERE contact_status_id = 3 AND deleted_at IS NULL")), 150);
}

TEST_F(DataSyncTest, AFailedConversationPageKeepsTheEarlierPagesAndTheContacts)
{
    seedWorld(2, 130);
    // The rule drops the connection instead of answering with an error, and its count of 2 covers
    // a repeated request for the same page as well.
    server().armRule(
        QJsonObject{{"operation", "ConversationsQuery"}, {"variables", QJsonObject{{"skip", 100}}}, {"drop", true}, {"count", 2}});
    LogCapture logs;

    EXPECT_ANY_THROW(runSync(dataSync().syncAll()));

    EXPECT_TRUE(logs.contains(QStringLiteral("Error during conversations sync")));
    // Each page is stored before the next one is asked for, so the first 100 of the 130 groups
    // outlive the failure.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM conversation")), 100);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM \"user\" WHERE contact_status_id = 3")), 2);
    // The devices are asked for after the last page of conversations, a point this run does not
    // reach.
    EXPECT_EQ(answered(QStringLiteral("AllParticipantsDevicesQuery")), 0);
}

// What is already stored and what the server no longer lists: contacts are marked deleted,
// everything else stays as it is.
TEST_F(DataSyncTest, RowsAlreadyStoredAreKeptOrRefreshedAsTheServerLists)
{
    seedWorld(2, 2);
    // A colleague of another company shares a coupled conversation with me: no contact of mine.
    server().seed(QJsonObject{{"companies", QJsonArray{QJsonObject{{"id", "other"}, {"name", "Other"}}}},
                              {"users", QJsonArray{QJsonObject{{"id", "outsider"},
                                                               {"email", "o@other.test"},
                                                               {"firstName", "Oz"},
                                                               {"lastName", "Out"},
                                                               {"companyId", "other"},
                                                               {"phone", "+1 555"}}}},
                              {"conversations", QJsonArray{QJsonObject{{"id", "pair"},
                                                                       {"conversationType", "COUPLED"},
                                                                       {"participants", QJsonArray{kMe, "outsider"}},
                                                                       {"admins", QJsonArray{"outsider"}}}}}});
    const Timestamp longAgo = Timestamp::fromMillisecondsSinceEpoch(1'600'000'000'000);
    // My own row is stored as a contact although the server does not list me as one. Marking every
    // unlisted row would delete me from my own database.
    insert(storedUser(kMe, ContactStatus::added));
    // This user is a group contact and not an added one, which shows that the marking of unlisted
    // users covers both kinds.
    insert(storedUser(QStringLiteral("member-only"), ContactStatus::groupContact));
    // Type, title, times and mark all differ from what the server would give, so the checks below
    // can tell field by field what a refresh overwrites.
    runSync(m_session.database->insert(ConversationsCompanion{.id = "conv-000",
                                                              .type = ConversationType::oneToOne,
                                                              .title = std::optional<QString>("Old"),
                                                              .createdAt = longAgo,
                                                              .updatedAt = longAgo,
                                                              .deletedAt = longAgo}));
    // The server lists neither this conversation nor its member. Unlike contacts, both must come
    // through the run unmarked.
    runSync(m_session.database->insert(ConversationsCompanion{.id = "local-only", .type = ConversationType::group}));
    runSync(m_session.database->insert(ConversationMembersCompanion{.id = "local-only_member-only",
                                                                    .userId = "member-only",
                                                                    .conversationId = "local-only",
                                                                    .status = ConversationMemberStatus::left}));
    runSync(m_session.database->insert(ConversationMembersCompanion{
        .id = "conv-000_me", .userId = kMe, .conversationId = "conv-000", .status = ConversationMemberStatus::left, .deletedAt = longAgo}));
    // The server lists only me and u2 in conv-000, so this admin is a stored member missing from a
    // conversation that is itself listed.
    runSync(m_session.database->insert(ConversationMembersCompanion{
        .id = "conv-000_member-only", .userId = "member-only", .conversationId = "conv-000", .status = ConversationMemberStatus::admin}));
    // The device list carries no name, so the name stored here can only survive if the refresh
    // leaves that field alone.
    runSync(m_session.database->insert(
        UserDevicesCompanion{.id = kPeerDevice, .userId = kPeer, .name = std::optional<QString>("Phone"), .deletedAt = longAgo}));

    runSync(dataSync().syncAll());

    // Contacts: me untouched, the one the server lists live, the unlisted one marked.
    EXPECT_FALSE(user(kMe)->deletedAt.has_value());
    EXPECT_EQ(user(kMe)->contactStatusId, ContactStatus::added);
    // The conversations come after the contacts and list u2 again as a member; that second write
    // must not turn the contact into a group contact.
    EXPECT_EQ(user(kPeer)->contactStatusId, ContactStatus::added) << "a contact who is also a member stays a contact";
    EXPECT_EQ(user(kPeer)->firstName, QStringLiteral("Bo"));
    EXPECT_TRUE(user(QStringLiteral("member-only"))->deletedAt.has_value());
    // A member known only from a conversation: a group contact, new, so not marked.
    const auto outsider = user(QStringLiteral("outsider"));
    ASSERT_TRUE(outsider.has_value());
    EXPECT_EQ(outsider->contactStatusId, ContactStatus::groupContact);
    EXPECT_EQ(outsider->phone, QStringLiteral("+1 555"));
    EXPECT_FALSE(outsider->deletedAt.has_value());

    // A conversation deleted here keeps its mark and times; its name and type are refreshed.
    const auto deleted = conversation(QStringLiteral("conv-000"));
    EXPECT_EQ(deleted->deletedAt, std::optional<Timestamp>(longAgo));
    EXPECT_EQ(deleted->createdAt, longAgo);
    EXPECT_EQ(deleted->title, QStringLiteral("Group 0"));
    EXPECT_EQ(deleted->type, ConversationType::group);
    EXPECT_EQ(conversation(QStringLiteral("pair"))->type, ConversationType::oneToOne);
    EXPECT_TRUE(conversation(QStringLiteral("local-only")).has_value());
    // Members: the listed one takes the server's status and keeps its mark; unlisted ones stay.
    EXPECT_EQ(member(QStringLiteral("conv-000_me"))->status, ConversationMemberStatus::admin);
    EXPECT_EQ(member(QStringLiteral("conv-000_me"))->deletedAt, std::optional<Timestamp>(longAgo));
    EXPECT_EQ(member(QStringLiteral("conv-000_member-only"))->status, ConversationMemberStatus::admin);
    EXPECT_EQ(member(QStringLiteral("local-only_member-only"))->status, ConversationMemberStatus::left);
    // The seed names the outsider as the admin of this pair, so the status follows the server's
    // flag and not the type of the conversation.
    EXPECT_EQ(member(QStringLiteral("pair_outsider"))->status, ConversationMemberStatus::admin);
    // A device marked deleted here and still listed is active again, and keeps its name.
    EXPECT_FALSE(device(kPeerDevice)->deletedAt.has_value());
    EXPECT_EQ(device(kPeerDevice)->name, QStringLiteral("Phone"));
}

// A look-up of the conversations made to decide an event writes what the server changed (a
// member's status, a user's name, a device this device had marked deleted) and leaves every other
// row as it was, its times too; the full sync writes every row it lists with the time of its run.
TEST_F(DataSyncTest, ALookUpWritesOnlyWhatTheServerChanged)
{
    seedWorld(2, 2);
    const QString other = numbered("c", 1);
    // The first run writes every row with the same clock time, which is the base that the later
    // times are compared with.
    runSync(dataSync().syncConversations());
    const Timestamp first = Timestamp::fromDateTime(m_clock.nowUtc());
    // Meanwhile: this device has me gone from conv-000 and d2 marked deleted; the server renamed c001
    // (a new name and address).
    runSync(m_session.database->execute(Query(QStringLiteral("UPDATE conversation_member SET status = 3 WHERE id = 'conv-000_me'"))));
    // Copying updated_at gives the mark a valid time in the column's own format, without the test
    // having to know that format.
    runSync(m_session.database->execute(Query(QStringLiteral("UPDATE user_device SET deleted_at = updated_at WHERE id = ?"), kPeerDevice)));
    // Seeding an id the server already has changes that user, so the rename reaches the sync as a
    // difference from the stored row.
    server().seed(QJsonObject{
        {"users", QJsonArray{QJsonObject{
                      {"id", other}, {"email", other + QStringLiteral("@renamed.test")}, {"firstName", "G"}, {"lastName", other}}}}});
    // The step of an hour makes a rewritten row visible: without it an unneeded write would leave
    // the same times as before.
    m_clock.advance(std::chrono::hours(1));
    const Timestamp second = Timestamp::fromDateTime(m_clock.nowUtc());

    runSync(dataSync().refreshConversations());
    EXPECT_EQ(member(QStringLiteral("conv-000_me"))->status, ConversationMemberStatus::admin);
    EXPECT_EQ(member(QStringLiteral("conv-000_me"))->updatedAt, second);
    // The row is updated in place: the new status comes with a new update time, while the time of
    // creation stays that of the first run.
    EXPECT_EQ(member(QStringLiteral("conv-000_me"))->createdAt, first);
    EXPECT_EQ(user(other)->firstName, QStringLiteral("G"));
    EXPECT_EQ(user(other)->email, other + QStringLiteral("@renamed.test"));
    EXPECT_EQ(user(other)->updatedAt, second);
    EXPECT_FALSE(device(kPeerDevice)->deletedAt.has_value());
    EXPECT_EQ(device(kPeerDevice)->updatedAt, second);
    // Unchanged on the server, unchanged here.
    for (const char *id : {"conv-000_u2", "conv-001_me", "conv-001_c001"}) {
        EXPECT_EQ(member(QString::fromLatin1(id))->createdAt, first) << id;
        EXPECT_EQ(member(QString::fromLatin1(id))->updatedAt, first) << id;
    }
    EXPECT_EQ(user(kPeer)->updatedAt, first);
    // The device of the renamed user did not change itself, so it is not written along with its
    // owner.
    EXPECT_EQ(device(other + QStringLiteral("-dev"))->updatedAt, first);

    // Nothing changes on the server after this point, so new times in the third run can only come
    // from the full sync writing rows regardless of differences.
    m_clock.advance(std::chrono::hours(1));
    runSync(dataSync().syncConversations());
    const Timestamp third = Timestamp::fromDateTime(m_clock.nowUtc());
    EXPECT_EQ(member(QStringLiteral("conv-001_me"))->updatedAt, third);
    EXPECT_EQ(user(kPeer)->updatedAt, third);
    EXPECT_EQ(device(other + QStringLiteral("-dev"))->updatedAt, third);
}

TEST_F(DataSyncTest, ContactItemsWithoutIdOrNamesOrWithUnusableIds)
{
    // Every field that the incomplete item will not carry is filled here, so the checks can show
    // which ones are emptied and which are kept.
    insert(UsersCompanion{.id = "bare",
                          .firstName = "B",
                          .lastName = "B",
                          .email = "b@old.test",
                          .phone = std::optional<QString>("+49 1"),
                          .contactStatusId = ContactStatus::groupContact,
                          .profilePicture = std::optional<QString>("old-picture")});
    // Two of the four items are to be dropped: one has a null id, the other an id with path
    // separators. The item with nothing but an id is still used.
    const QJsonArray contacts{QJsonObject{{"id", QJsonValue()}, {"email", "noid@local.test"}}, QJsonObject{{"id", "bare"}},
                              QJsonObject{{"id", "../../escape"}, {"email", "x@local.test"}},
                              QJsonObject{{"id", "full"},
                                          {"firstName", "Fu"},
                                          {"lastName", "Ll"},
                                          {"email", "full@local.test"},
                                          {"phone", "+1"},
                                          {"profilePicture", "blob-1"}}};
    server().respondNext(QStringLiteral("GroupContactsQuery"), 1, QJsonObject{{"groupContacts", contacts}});

    runSync(dataSync().syncContacts());

    EXPECT_EQ(answered(QStringLiteral("GroupContactsQuery")), 1) << "four items are less than a page";
    // The two rows are bare and full. Dropping an item does not end the run, since full comes
    // after both of the unusable ones.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM \"user\"")), 2);
    const auto bare = user(QStringLiteral("bare"));
    // Missing names and a missing address overwrite the stored ones with empty text. QString
    // compares null and empty as equal, so the check accepts either.
    EXPECT_EQ(bare->firstName, QString());
    EXPECT_EQ(bare->lastName, QString());
    EXPECT_EQ(bare->email, QString());
    EXPECT_EQ(bare->phone, QStringLiteral("+49 1")) << "no phone sent: the stored one stays";
    EXPECT_EQ(bare->profilePicture, std::nullopt) << "the picture is always taken";
    // Being listed as a contact raises a stored group contact to an added one.
    EXPECT_EQ(bare->contactStatusId, ContactStatus::added);
    const auto full = user(QStringLiteral("full"));
    EXPECT_EQ(full->phone, QStringLiteral("+1"));
    EXPECT_EQ(full->profilePicture, QStringLiteral("blob-1"));
    EXPECT_EQ(full->createdAt, Timestamp::fromDateTime(m_clock.nowUtc()));
}

TEST_F(DataSyncTest, ConversationTypesAndItemsTheServerSendsIncomplete)
{
    // Builds an item with a null name and dates in 2020, so that a title made up locally or a time
    // taken from the server would show in the checks.
    const auto item = [](const char *id, const char *type, QJsonArray participants) {
        return QJsonObject{{"id", id},
                           {"name", QJsonValue()},
                           {"image", "logo-blob"},
                           {"conversationType", type},
                           {"createdAt", "2020-01-01T00:00:00.000Z"},
                           {"updatedAt", "2020-01-01T00:00:00.000Z"},
                           {"participants", participants}};
    };
    // The flag is present but null, and the names and the address are absent altogether.
    const QJsonObject someone{{"id", "someone"}, {"isAdmin", QJsonValue()}};
    const QJsonObject admin{{"id", kMe}, {"firstName", "Me"}, {"lastName", "Self"}, {"email", "me@local.test"}, {"isAdmin", true}};
    // The third item has a type the sync does not know and two participants without a usable id,
    // one null and one with a space. The last item has an unusable id of its own.
    const QJsonArray conversations{
        item("coupled", "COUPLED", QJsonArray{admin, someone}), item("group", "GROUP", QJsonArray{someone}),
        item("unknown-kind", "BROADCAST", QJsonArray{QJsonObject{{"id", QJsonValue()}}, QJsonObject{{"id", "bad id"}}}),
        item("../elsewhere", "GROUP", QJsonArray{admin})};
    server().respondNext(QStringLiteral("ConversationsQuery"), 1, QJsonObject{{"conversations", conversations}});

    runSync(dataSync().syncConversations());

    struct Expected {
        const char *id;
        ConversationType type;
        int members;
    };
    // An unknown type is stored as a group, and unusable participants cost only their own rows:
    // the conversation is written even with no members left.
    for (const Expected &e : {Expected{"coupled", ConversationType::oneToOne, 2}, Expected{"group", ConversationType::group, 1},
                              Expected{"unknown-kind", ConversationType::group, 0}}) {
        SCOPED_TRACE(e.id);
        const auto row = conversation(QString::fromLatin1(e.id));
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->type, e.type);
        // A null name stays null here, whereas the missing names of a user become empty text.
        EXPECT_EQ(row->title, std::nullopt);
        EXPECT_EQ(row->logo, QStringLiteral("logo-blob"));
        EXPECT_EQ(row->createdAt, Timestamp::fromDateTime(m_clock.nowUtc())) << "the local time of insertion, not the server's";
        EXPECT_EQ(
            count(QStringLiteral("SELECT COUNT(*) AS n FROM conversation_member WHERE conversation_id = '%1'").arg(QLatin1String(e.id))),
            e.members);
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM conversation")), 3) << "an unusable id is skipped";
    // The admin flag counts in a coupled conversation too; a missing one is a plain member.
    EXPECT_EQ(member(QStringLiteral("coupled_me"))->status, ConversationMemberStatus::admin);
    EXPECT_EQ(member(QStringLiteral("coupled_someone"))->status, ConversationMemberStatus::chatMember);
    // A member known only from here: a group contact with empty names and address.
    const auto someoneRow = user(QStringLiteral("someone"));
    ASSERT_TRUE(someoneRow.has_value());
    EXPECT_EQ(someoneRow->contactStatusId, ContactStatus::groupContact);
    EXPECT_EQ(someoneRow->firstName, QString());
    EXPECT_EQ(someoneRow->email, QString());
    // The conversation sync ends with the device list by itself; no separate call for the devices
    // is made here.
    EXPECT_EQ(answered(QStringLiteral("AllParticipantsDevicesQuery")), 1);
}

TEST_F(DataSyncTest, DevicesOfUnknownUsersAreSkippedAndARefusedListWritesNothing)
{
    // Only the peer has a row in the user table. Devices are taken for users found there, so this
    // row decides which of the two items below counts.
    insert(storedUser(kPeer, ContactStatus::added));
    // The stored device belongs to another user than the one the server will name, so the run has
    // to move it to the peer.
    runSync(m_session.database->insert(
        UserDevicesCompanion{.id = "old-dev", .userId = "someone-else", .type = std::optional<QString>("PHONE")}));
    const QJsonArray items{QJsonObject{{"userId", kPeer}, {"deviceIds", QJsonArray{"new-dev", "old-dev", "bad/dev"}}},
                           QJsonObject{{"userId", "stranger"}, {"deviceIds", QJsonArray{"stranger-dev"}}}};
    server().respondNext(QStringLiteral("AllParticipantsDevicesQuery"), 1, QJsonObject{{"allParticipantsDevices", items}});
    LogCapture logs;

    runSync(dataSync().syncUserDevices());

    EXPECT_TRUE(logs.contains(QStringLiteral("User stranger not found, skipping their devices")));
    EXPECT_FALSE(device(QStringLiteral("stranger-dev")).has_value());
    EXPECT_FALSE(device(QStringLiteral("bad/dev")).has_value());
    EXPECT_EQ(device(QStringLiteral("new-dev"))->userId, kPeer);
    // The server's owner replaces the stored one, while the type, which the list does not carry,
    // is kept.
    EXPECT_EQ(device(QStringLiteral("old-dev"))->userId, kPeer);
    EXPECT_EQ(device(QStringLiteral("old-dev"))->type, QStringLiteral("PHONE"));

    // Unlike a failed page of contacts or conversations, this error does not reach the caller: the
    // run below returns normally.
    server().failNext(QStringLiteral("AllParticipantsDevicesQuery"), 1, QStringLiteral("SERVER 500 --- Down"));
    // A refused list is an empty one: nothing is written, not even a time.
    const auto before = runSync(m_session.database->get<UserDevice>(Query("SELECT * FROM user_device ORDER BY id")));
    // With the clock moved on, a rewrite of the same values would still change a time and so break
    // the comparison.
    m_clock.advance(std::chrono::minutes(5));
    runSync(dataSync().syncUserDevices());
    EXPECT_EQ(runSync(m_session.database->get<UserDevice>(Query("SELECT * FROM user_device ORDER BY id"))), before);
}

TEST_F(DataSyncTest, ARunStopsOnceTheSignInEnded)
{
    seedWorld(150, 0);
    // The second page is held back for 300 ms, which leaves time to end the sign-in after the
    // first page is stored and before the second one arrives.
    server().armRule(QJsonObject{{"operation", "GroupContactsQuery"}, {"variables", QJsonObject{{"skip", 100}}}, {"delayMs", 300}});
    // A QCoro task starts running when it is called, not when it is awaited, so the first request
    // is on its way before the watcher exists.
    QCoro::Task<> running = dataSync().syncContacts();
    bool failed = false;
    // The lambda is kept in a named variable because its coroutine reads the captures from the
    // lambda object after each suspension; a temporary one would be gone by then.
    auto watcher = [&]() -> QCoro::Task<> {
        try {
            co_await std::move(running);
        } catch (const ScopeClosedException &) {
            failed = true;
        }
    };
    QCoro::Task<> watching = watcher();
    // The first page is written, the second one is on its way: the sign-in ends.
    ASSERT_TRUE(waitFor([&] { return count(QStringLiteral("SELECT COUNT(*) AS n FROM \"user\" WHERE contact_status_id = 3")) == 100; }));
    runSync(m_session.scope->close());
    ASSERT_TRUE(waitFor([&] { return failed; }));
    // Waits longer than the 300 ms delay, so the answer for the second page has had time to arrive
    // and a late write would show in the count.
    settle(400);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS n FROM \"user\" WHERE contact_status_id = 3")), 100)
        << "the second page is not written";
}

} // namespace
