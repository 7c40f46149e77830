/*
 * Feeds sync events one at a time to a SyncEventHandlers working on a database in a temporary
 * directory and checks the rows they leave. An event goes from a type and a JSON text through the
 * generated parser into handle(), which runs to its end before the rows are read back with plain
 * SELECTs. The fixture gives each test a fresh directory, database and handlers, so state builds
 * up within one test, where the order of events matters. Many checks concern what a repeated,
 * late, incomplete or malformed event may change.
 */
#include "backend/async/clock.h"
#include "backend/database/database.h"
#include "backend/repository/sync/sync_event_handlers.h"
#include "support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace tolvic;

namespace {

const QString kMe = QStringLiteral("me");
const QString kMyDevice = QStringLiteral("my-device");
// The server time an event carries unless a test gives another. It is also the moment of leaving
// in the test of outdated events, whose cases lie 1 ms before and 1 s after it, so they have to
// move together.
const char *const kEventTime = "2026-03-04T05:06:07.000Z";

// The payload goes in as a string value, not as nested JSON, so a broken one such as "{" still
// gets as far as the handler. The id is fixed, which makes a second application a true repeat of
// the first.
Query$SyncEventsQuery$syncEvents event(const char *type, const std::string &payload, const char *createdAt = kEventTime)
{
    nlohmann::ordered_json json = {{"id", "ev-1"}, {"type", type}, {"deviceId", "server"}, {"createdAt", createdAt}, {"payload", payload}};
    return Query$SyncEventsQuery$syncEvents::fromJson(json);
}

class SyncEventHandlersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_database = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), kMe, m_dir.path()));
        m_handlers = std::make_unique<SyncEventHandlers>(
            m_database, kMe, kMyDevice,
            [this]() -> QCoro::Task<> {
                // Counts first and throws after, so a test can see both that the sign-out was
                // started and that its failure was contained. The co_return, though not reached,
                // makes the lambda a coroutine: the exception then travels in the task and not out
                // of the call itself.
                ++m_signOuts;
                throw std::runtime_error("sign-out step failed");
                co_return;
            },
            m_clock);
    }
    void TearDown() override { test::runSync(m_database->close()); }

    void apply(const char *type, const std::string &payload, const char *createdAt = kEventTime)
    {
        test::runSync(m_handlers->handle(event(type, payload, createdAt)));
    }
    // Applies twice: every handler must give the same rows the second time.
    void applyTwice(const char *type, const std::string &payload)
    {
        apply(type, payload);
        // The state after the first run is the reference, so this shows that a repeat changes
        // nothing, not that the rows are right; the tests check their values afterwards.
        const auto before = snapshot();
        apply(type, payload);
        EXPECT_EQ(snapshot(), before) << type << " applied twice changed the rows";
    }

    // Rows marked deleted are returned too, here and by the readers below, since no query filters
    // on deleted_at. The order by id lets tests compare whole lists and use an index such as
    // devices()[0].
    std::vector<User> users() { return test::runSync(m_database->get<User>(Query("SELECT * FROM \"user\" ORDER BY id"))); }
    std::optional<User> user(const QString &id)
    {
        return test::runSync(m_database->getSingleOrNull<User>(Query(QStringLiteral("SELECT * FROM \"user\" WHERE id = ?"), {id})));
    }
    std::vector<UserDevice> devices() { return test::runSync(m_database->get<UserDevice>(Query("SELECT * FROM user_device ORDER BY id"))); }
    std::vector<ConversationMember> members()
    {
        return test::runSync(m_database->get<ConversationMember>(Query("SELECT * FROM conversation_member ORDER BY id")));
    }
    std::optional<Conversation> conversation(const QString &id)
    {
        return test::runSync(
            m_database->getSingleOrNull<Conversation>(Query(QStringLiteral("SELECT * FROM conversation WHERE id = ?"), {id})));
    }
    // Joins the text form of the rows of four tables. An empty result means that none of them has
    // a row, which the tests of refused and failed events rely on.
    QString snapshot()
    {
        QString text;
        for (const auto &row : users())
            text += row.toString();
        for (const auto &row : devices())
            text += row.toString();
        for (const auto &row : members())
            text += row.toString();
        // Has no ORDER BY: the tests that compare snapshots hold at most one conversation. With
        // two, the order would be up to the database and equal rows could give different texts.
        for (const auto &row : test::runSync(m_database->get<Conversation>(Query("SELECT * FROM conversation"))))
            text += row.toString();
        return text;
    }
    // The key is the member row's id, expected to be conversation id, underscore, user id: u2 in
    // c1 is "c1_u2". Comparing the whole map also catches a row too many.
    std::map<QString, ConversationMemberStatus> statuses()
    {
        std::map<QString, ConversationMemberStatus> result;
        for (const auto &member : members())
            result[member.id] = member.status;
        return result;
    }

    // Declared first and so destroyed last: the directory outlives the database in it, and m_clock
    // the handlers that were given it.
    QTemporaryDir m_dir;
    ManualClock m_clock;
    std::shared_ptr<Database> m_database;
    std::unique_ptr<SyncEventHandlers> m_handlers;
    int m_signOuts = 0;
};

// Holds three degrees of detail: "me" is complete, u2 lacks a last name, u3 has neither name,
// e-mail nor devices. Two tests edit this text by search and replace, so "me" has to stay the
// first participant with isAdmin true, and "name":"Team" has to keep its exact spelling.
const std::string kGroupAdded = R"({"id":"c1","conversationType":"GROUP","name":"Team","image":"logo-1","createdAt":"2026-01-01T00:00:00Z",
  "participants":[{"id":"me","firstName":"Me","lastName":"Self","email":"me@x.test","isAdmin":true},
                  {"id":"u2","firstName":"Bo","email":"bo@x.test","isAdmin":false},
                  {"id":"u3","isAdmin":true}],
  "participantDevices":[{"userId":"u2","deviceIds":["d2a","d2b"]},{"userId":"me","deviceIds":["my-device"]}]})";

TEST_F(SyncEventHandlersTest, ConversationAddedWritesUsersDevicesConversationAndMembers)
{
    applyTwice("CONVERSATION_added", kGroupAdded);

    EXPECT_FALSE(user(kMe).has_value()) << "the signed-in user is not written as a contact";
    const auto bo = user(QStringLiteral("u2"));
    ASSERT_TRUE(bo);
    EXPECT_EQ(bo->firstName, QStringLiteral("Bo"));
    EXPECT_EQ(bo->lastName, QString());
    EXPECT_EQ(bo->contactStatusId, ContactStatus::groupContact);
    const auto unnamed = user(QStringLiteral("u3"));
    ASSERT_TRUE(unnamed);
    // A missing e-mail gets a placeholder while missing names stay empty;
    // CONVERSATION_participantAdded differs and gives newcomers placeholder names.
    EXPECT_EQ(unnamed->email, SyncEventHandlers::kUnknownEmail);
    EXPECT_EQ(unnamed->firstName, QString());

    // u3 has no entry under participantDevices and so no device. This very device is written here,
    // as a participant's, although DEVICE_added leaves it out.
    QStringList deviceIds;
    for (const auto &device : devices())
        deviceIds.append(device.id + QLatin1Char('/') + device.userId);
    EXPECT_EQ(deviceIds, (QStringList{QStringLiteral("d2a/u2"), QStringLiteral("d2b/u2"), QStringLiteral("my-device/me")}));

    const auto c1 = conversation(QStringLiteral("c1"));
    ASSERT_TRUE(c1);
    EXPECT_EQ(c1->type, ConversationType::group);
    EXPECT_EQ(c1->title, QStringLiteral("Team"));
    EXPECT_EQ(c1->logo, QStringLiteral("logo-1"));
    EXPECT_EQ(statuses(), (std::map<QString, ConversationMemberStatus>{{QStringLiteral("c1_me"), ConversationMemberStatus::admin},
                                                                       {QStringLiteral("c1_u2"), ConversationMemberStatus::chatMember},
                                                                       {QStringLiteral("c1_u3"), ConversationMemberStatus::admin}}));
}

// The second CONVERSATION_added repeats the first payload, which still calls u2 a plain member and
// u3 an admin. The stored statuses win: u2 stays admin and u3 stays left, while the deletion marks
// are lifted from all the rows.
TEST_F(SyncEventHandlersTest, ConversationAddedAgainKeepsMemberStatusesAndRevivesRows)
{
    apply("CONVERSATION_added", kGroupAdded);
    // Meanwhile: Bo became admin, u3 left, and everything was marked deleted.
    apply("CONVERSATION_participantAdminUpdated", R"({"conversationId":"c1","participantId":"u2","isAdmin":true})");
    apply("CONVERSATION_participantDeleted", R"({"conversationId":"c1","participantIds":["u3"],"reason":"LEFT"})");
    apply("CONVERSATION_deleted", R"({"conversationId":"c1"})");
    apply("CONTACT_deleted", R"({"contactId":"u2"})");
    apply("CONVERSATION_participantDevicesUnmaintained", R"({"userId":"u2"})");
    test::runSync(m_database->execute(Query("UPDATE conversation_member SET deleted_at = '2026-01-01T00:00:00.000Z'")));
    EXPECT_TRUE(conversation(QStringLiteral("c1"))->deletedAt.has_value());
    EXPECT_TRUE(user(QStringLiteral("u2"))->deletedAt.has_value());

    apply("CONVERSATION_added", kGroupAdded);
    EXPECT_EQ(statuses(), (std::map<QString, ConversationMemberStatus>{{QStringLiteral("c1_me"), ConversationMemberStatus::admin},
                                                                       {QStringLiteral("c1_u2"), ConversationMemberStatus::admin},
                                                                       {QStringLiteral("c1_u3"), ConversationMemberStatus::left}}));
    EXPECT_FALSE(conversation(QStringLiteral("c1"))->deletedAt.has_value());
    for (const auto &member : members())
        EXPECT_FALSE(member.deletedAt.has_value()) << member.id.toStdString();
    for (const auto &device : devices())
        EXPECT_FALSE(device.deletedAt.has_value()) << device.id.toStdString();
    EXPECT_FALSE(user(QStringLiteral("u2"))->deletedAt.has_value());
    EXPECT_EQ(user(QStringLiteral("u2"))->email, QStringLiteral("bo@x.test"));
}

// The signed-in user added back to a group she had left or was removed from hears of it only
// through CONVERSATION_added: her own row takes the status it gives, while the rows of the others
// keep theirs, and her own active row keeps its status.
TEST_F(SyncEventHandlersTest, ConversationAddedMakesTheSignedInUserAMemberAgain)
{
    struct Case {
        const char *name;
        const char *reason;            // how she went (none: she stayed)
        bool adminInPayload;           // what CONVERSATION_added says of her
        ConversationMemberStatus mine; // her row afterwards
    };
    // In the first two cases she is gone, so the payload decides her status. In the third her row
    // is still active, so admin stays although the payload says isAdmin false.
    const Case cases[] = {
        {"removed, back as a member", "DELETED", false, ConversationMemberStatus::chatMember},
        {"left, back as an admin", "LEFT", true, ConversationMemberStatus::admin},
        {"still an admin, listed as a member", nullptr, false, ConversationMemberStatus::admin},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Statuses from the case before would be kept by the next CONVERSATION_added, so the
        // member rows are cleared and written afresh from the payload.
        test::runSync(m_database->execute(Query("DELETE FROM conversation_member")));
        apply("CONVERSATION_added", kGroupAdded);
        apply("CONVERSATION_participantDeleted", R"({"conversationId":"c1","participantIds":["u3"],"reason":"LEFT"})");
        if (c.reason)
            apply("CONVERSATION_participantDeleted",
                  std::string(R"({"conversationId":"c1","participantIds":["me"],"reason":")") + c.reason + R"("})");
        std::string again = kGroupAdded;
        // Replaces the first isAdmin true in the text, which is hers; 14 is the length of the text
        // replaced. The later one, of u3, stays.
        if (!c.adminInPayload)
            again.replace(again.find(R"("isAdmin":true)"), 14, R"("isAdmin":false)");
        apply("CONVERSATION_added", again);
        EXPECT_EQ(statuses(), (std::map<QString, ConversationMemberStatus>{{QStringLiteral("c1_me"), c.mine},
                                                                           {QStringLiteral("c1_u2"), ConversationMemberStatus::chatMember},
                                                                           {QStringLiteral("c1_u3"), ConversationMemberStatus::left}}));
    }
}

// A CONVERSATION_added from before she left (the server's times) is out of date and changes
// nothing, not even the group's name; one from the instant of her leaving on, or one whose time
// cannot be read, makes her a member again.
TEST_F(SyncEventHandlersTest, ConversationAddedOlderThanTheSignedInUsersLeavingChangesNothing)
{
    struct Case {
        const char *name;
        const char *addedAt;
        ConversationMemberStatus mine;
        const char *title;
    };
    // She leaves at kEventTime in each case. 05:06:06.999 is earlier than 05:06:07.000, so that
    // event is ignored: status left, title "Team". An equal time is not earlier and counts. Once
    // back she is an admin, since the payload lists her as one.
    const Case cases[] = {
        {"a millisecond before she left", "2026-03-04T05:06:06.999Z", ConversationMemberStatus::left, "Team"},
        {"as she left", kEventTime, ConversationMemberStatus::admin, "Renamed"},
        {"after she left", "2026-03-04T05:06:08.000Z", ConversationMemberStatus::admin, "Renamed"},
        {"at a time that cannot be read", "not a time", ConversationMemberStatus::admin, "Renamed"},
    };
    std::string renamed = kGroupAdded;
    renamed.replace(renamed.find(R"("name":"Team")"), 13, R"("name":"Renamed")");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::runSync(m_database->execute(Query("DELETE FROM conversation_member")));
        apply("CONVERSATION_added", kGroupAdded);
        apply("CONVERSATION_participantDeleted", R"({"conversationId":"c1","participantIds":["me"],"reason":"LEFT"})");
        // The time compared is the event's own createdAt. The one inside the payload is 2026-01-01
        // in all cases, long before she left, and does not make the event outdated.
        apply("CONVERSATION_added", renamed, c.addedAt);
        EXPECT_EQ(statuses().at(QStringLiteral("c1_me")), c.mine);
        EXPECT_EQ(conversation(QStringLiteral("c1"))->title, QString::fromLatin1(c.title));
    }
}

// The isAdmin flags do not count in a COUPLED conversation: both say true and both rows become
// plain members. The unreadable createdAt "x" does not keep the conversation from being written.
TEST_F(SyncEventHandlersTest, CoupledConversationHasOnlyPlainMembers)
{
    apply("CONVERSATION_added", R"({"id":"c2","conversationType":"COUPLED","createdAt":"x",
        "participants":[{"id":"me","isAdmin":true},{"id":"u2","isAdmin":true}],"participantDevices":[]})");
    EXPECT_EQ(conversation(QStringLiteral("c2"))->type, ConversationType::oneToOne);
    EXPECT_EQ(statuses(), (std::map<QString, ConversationMemberStatus>{{QStringLiteral("c2_me"), ConversationMemberStatus::chatMember},
                                                                       {QStringLiteral("c2_u2"), ConversationMemberStatus::chatMember}}));
}

// Unlike CONVERSATION_added, this event also sets the status of others who already have a row: u2
// was removed and comes back as an admin because the payload says so.
TEST_F(SyncEventHandlersTest, ParticipantAddedOverwritesStatusAndNamesNewcomers)
{
    apply("CONVERSATION_added", kGroupAdded);
    apply("CONVERSATION_participantDeleted", R"({"conversationId":"c1","participantIds":["u2"],"reason":"DENIED"})");
    EXPECT_EQ(statuses()[QStringLiteral("c1_u2")], ConversationMemberStatus::removedByAdmin);

    applyTwice("CONVERSATION_participantAdded", R"({"conversationId":"c1","participants":[
        {"id":"u2","lastName":"Back","isAdmin":true},{"id":"u9","isAdmin":false}]})");
    EXPECT_EQ(statuses()[QStringLiteral("c1_u2")], ConversationMemberStatus::admin);
    // The payload gives u2 a last name but no first name, so the stored one is kept. u9 has no row
    // to fall back on and gets the placeholders checked below.
    EXPECT_EQ(user(QStringLiteral("u2"))->firstName, QStringLiteral("Bo"));
    EXPECT_EQ(user(QStringLiteral("u2"))->lastName, QStringLiteral("Back"));
    const auto newcomer = user(QStringLiteral("u9"));
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->firstName, QStringLiteral("Unknown firstname"));
    EXPECT_EQ(newcomer->lastName, QStringLiteral("Unknown lastname"));
    EXPECT_EQ(statuses()[QStringLiteral("c1_u9")], ConversationMemberStatus::chatMember);

    // A participant without an id fails the event. An id that is present but unusable is skipped
    // instead, as IdsThatCannotBeStoredAreLeftOut shows.
    EXPECT_ANY_THROW(apply("CONVERSATION_participantAdded", R"({"conversationId":"c1","participants":[{"isAdmin":false}]})"));
}

TEST_F(SyncEventHandlersTest, ContactEvents)
{
    apply("CONVERSATION_added", kGroupAdded);
    applyTwice("CONTACT_added", R"({"id":"u2","email":"bo@new.test","country":"DE","phone":"+49"})");
    const auto bo = *user(QStringLiteral("u2"));
    EXPECT_EQ(bo.contactStatusId, ContactStatus::added);
    // The stored "Bo" is not kept: a name missing from CONTACT_added becomes "Unknown", whereas
    // CONTACT_updated below keeps an absent e-mail. createdAt becomes the event's time.
    EXPECT_EQ(bo.firstName, QStringLiteral("Unknown"));
    EXPECT_EQ(bo.country, QStringLiteral("DE"));
    EXPECT_EQ(bo.createdAt.toSql(), QString::fromLatin1(kEventTime));

    EXPECT_ANY_THROW(apply("CONTACT_added", R"({"id":"u5"})")) << "an e-mail address is required";
    EXPECT_FALSE(user(QStringLiteral("u5")).has_value());

    apply("CONTACT_updated", R"({"id":"u2","firstName":"Bob"})");
    const auto updated = *user(QStringLiteral("u2"));
    EXPECT_EQ(updated.firstName, QStringLiteral("Bob"));
    EXPECT_EQ(updated.email, QStringLiteral("bo@new.test")) << "absent e-mail is kept";
    EXPECT_EQ(updated.phone, std::nullopt) << "absent phone clears";
    EXPECT_EQ(updated.country, std::nullopt);

    // Fills phone and picture for the next event, which sends neither: the phone then stays and
    // the picture is cleared.
    apply("USER_updated", R"({"id":"u2","phone":"+1","profilePicture":"p"})");
    EXPECT_EQ(user(QStringLiteral("u2"))->phone, QStringLiteral("+1"));
    apply("CONVERSATION_participantUpdated", R"({"id":"u2","firstName":"B"})");
    EXPECT_EQ(user(QStringLiteral("u2"))->phone, QStringLiteral("+1")) << "participant updates write the phone only if given";
    EXPECT_EQ(user(QStringLiteral("u2"))->profilePicture, std::nullopt);

    // Deleting sets a mark and leaves the contact status, so the status alone does not tell a
    // deleted contact from a present one.
    apply("CONTACT_deleted", R"({"contactId":"u2"})");
    EXPECT_TRUE(user(QStringLiteral("u2"))->deletedAt.has_value());
    EXPECT_EQ(user(QStringLiteral("u2"))->contactStatusId, ContactStatus::added);
}

TEST_F(SyncEventHandlersTest, DevicesOfTheSignedInUser)
{
    const std::string mine =
        R"({"id":"my-device","deviceType":"DESKTOP","deviceName":"Linux","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z","identityKey":"K1"})";
    apply("DEVICE_added", mine);
    EXPECT_TRUE(devices().empty()) << "this very device is not written";

    applyTwice(
        "DEVICE_added",
        R"({"id":"d7","deviceType":"WEB","deviceName":"Browser","createdAt":"2026-01-02T00:00:00.000Z","updatedAt":"x","identityKey":"K7"})");
    // The payload names no user; the row gets the signed-in user's id. The unreadable updatedAt
    // does not stop the write.
    ASSERT_EQ(devices().size(), 1u);
    EXPECT_EQ(devices()[0].userId, kMe);
    EXPECT_EQ(devices()[0].type, QStringLiteral("WEB"));
    EXPECT_EQ(devices()[0].createdAt.toSql(), QStringLiteral("2026-01-02T00:00:00.000Z"));

    // A later event cannot replace the identity key the encryption layer trusts.
    apply("DEVICE_updated",
          R"({"id":"d7","deviceType":"PHONE","deviceName":"Phone","createdAt":"x","updatedAt":"bad","identityKey":"EVIL"})");
    EXPECT_EQ(devices()[0].identityKey, QStringLiteral("K7"));
    EXPECT_EQ(devices()[0].name, QStringLiteral("Phone"));
    // A repeated DEVICE_added reaches the existing row as well, so the first key has to hold on
    // this path too.
    apply("DEVICE_added", R"({"id":"d7","deviceType":"WEB","deviceName":"Browser","createdAt":"x","updatedAt":"x","identityKey":"EVIL"})");
    EXPECT_EQ(devices()[0].identityKey, QStringLiteral("K7"));

    apply("DEVICE_deleted", R"({"deviceId":"d7"})");
    EXPECT_TRUE(devices()[0].deletedAt.has_value());
}

TEST_F(SyncEventHandlersTest, ParticipantDevicesComeAndGo)
{
    apply("CONVERSATION_added", kGroupAdded);
    apply("CONVERSATION_participantDevicesUnmaintained", R"({"userId":"u2"})");
    // Comparing the two booleans checks both directions: d2a and d2b are marked, my-device is not.
    for (const auto &device : devices())
        EXPECT_EQ(device.deletedAt.has_value(), device.userId == QStringLiteral("u2")) << device.id.toStdString();

    apply("CONVERSATION_participantDeviceAdded", R"({"deviceId":"d2a","userId":"u2"})");
    // Names my-device together with u2, who does not own it, so the device must stay unmarked. As
    // d2a was just revived, d2b is left as the one marked device.
    apply("CONVERSATION_participantDeviceDeleted", R"({"deviceId":"my-device","userId":"u2"})");
    for (const auto &device : devices())
        EXPECT_EQ(device.deletedAt.has_value(), device.id == QStringLiteral("d2b")) << device.id.toStdString();

    // A broken payload of this one event is logged and swallowed.
    EXPECT_NO_THROW(apply("CONVERSATION_participantDeviceDeleted", "{"));
}

// Ids become rows only when they are plain ids, whole ("u4\n" ends in a line break), as the full
// data sync requires.
TEST_F(SyncEventHandlersTest, IdsThatCannotBeStoredAreLeftOut)
{
    // The database starts empty and nothing is removed between the cases, so one stray row fails
    // the check after it. Where the conversation id is refused, u2 and d2 are not written either,
    // although their own ids are fine. The last id is refused for its length, 65 letters.
    const std::vector<std::pair<const char *, std::string>> refused{
        {"CONTACT_added", R"({"id":"u4\n","email":"x@x.test"})"},
        {"CONTACT_added", R"({"id":"../u4","email":"x@x.test"})"},
        {"CONVERSATION_added", R"({"id":"c9\n","conversationType":"GROUP","createdAt":"2026-01-01T00:00:00Z","participants":[{"id":"u2"}],
          "participantDevices":[{"userId":"u2","deviceIds":["d2"]}]})"},
        {"CONVERSATION_participantAdded", R"({"conversationId":"c9\n","participants":[{"id":"u2"}]})"},
        {"CONVERSATION_participantDeviceAdded", R"({"deviceId":"d2\n","userId":"u2"})"},
        {"CONVERSATION_participantDeviceAdded", R"({"deviceId":"d2","userId":"u2 "})"},
        {"DEVICE_added", R"({"id":")" + std::string(65, 'd')
                             + R"(","deviceType":"WEB","deviceName":"Browser","createdAt":"x","updatedAt":"x","identityKey":"K7"})"},
    };
    for (const auto &[type, payload] : refused) {
        EXPECT_NO_THROW(apply(type, payload)) << type << " " << payload;
        EXPECT_EQ(snapshot(), QString()) << type << " " << payload;
    }

    // In a list, the unusable entries are left out and the others kept.
    apply("CONVERSATION_added", R"({"id":"c1","conversationType":"GROUP","createdAt":"2026-01-01T00:00:00Z",
      "participants":[{"id":"u2","email":"bo@x.test"},{"id":"u3\n","email":"eve@x.test"}],
      "participantDevices":[{"userId":"u2","deviceIds":["d2","d2\n"]},{"userId":"u3\n","deviceIds":["d3"]}]})");
    apply("CONVERSATION_participantAdded", R"({"conversationId":"c1","participants":[{"id":"u5"},{"id":"u6\n"}]})");
    QStringList userIds;
    for (const auto &row : users())
        userIds << row.id;
    EXPECT_EQ(userIds, (QStringList{QStringLiteral("u2"), QStringLiteral("u5")}));
    QStringList deviceIds;
    for (const auto &row : devices())
        deviceIds << row.id;
    // d3 is a plain id but goes with its owner, whose id was refused; of u2's two entries the one
    // with the line break is dropped.
    EXPECT_EQ(deviceIds, QStringList{QStringLiteral("d2")});
    QStringList memberIds;
    for (const auto &row : members())
        memberIds << row.id;
    EXPECT_EQ(memberIds, (QStringList{QStringLiteral("c1_u2"), QStringLiteral("c1_u5")}));
}

TEST_F(SyncEventHandlersTest, FailuresAndSignOut)
{
    EXPECT_ANY_THROW(apply("CONVERSATION_added", "not json"));
    // This time is read strictly: "yesterday" throws even though there is no c1 to update. The
    // createdAt of a new conversation is treated more leniently, as the COUPLED one with "x"
    // shows.
    EXPECT_ANY_THROW(apply("CONVERSATION_updated", R"({"id":"c1","updatedAt":"yesterday"})"));
    // An update of something unknown changes nothing and does not fail.
    EXPECT_NO_THROW(apply("CONVERSATION_updated", R"({"id":"nope","name":"x","updatedAt":"2026-01-01T00:00:00Z"})"));
    EXPECT_FALSE(conversation(QStringLiteral("nope")).has_value());

    for (const char *type : {"CONTACT_requestRead", "DEVICE_history", "CONVERSATION_signal"})
        EXPECT_NO_THROW(apply(type, "{}")) << type;
    EXPECT_EQ(snapshot(), QString());

    // The fixture's callback throws after counting, so silence here means that the handler
    // contained the failure, and the count shows that the sign-out was started exactly once.
    EXPECT_NO_THROW(apply("USER_disconnectedByOtherDevice", "{}"));
    EXPECT_EQ(m_signOuts, 1);
}

} // namespace
