// Who may write in a group, as this device decides it through the real sync loop against the local
// server: members removed and added back, removals made here while this device's clock is off,
// look-ups that cannot be stored, and commands from strangers.
#include "engine_fixture.h"

#include "backend/graphql/generated/conversations_graphql.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/sync/data_sync.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/server_result.h"

#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>

namespace tolvic {
namespace {

using test::runSync;
using test::TestEngine;

MessagePayload textPayload(const QString &text)
{
    MessagePayload payload;
    payload.text = TextPayload{text, std::nullopt};
    return payload;
}

MessagePayload commandPayload(CommandType type, const QString &uuid)
{
    MessagePayload payload;
    payload.command = CommandPayload{type, uuid};
    return payload;
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// me on my-device and my-phone, bo (b1), cy (c1), dan (d1). g1: me (its admin), bo and cy;
// g2: me and dan.
class MembershipTest : public test::EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        me = &addEngine(QStringLiteral("me"), QStringLiteral("my-device"));
        myPhone = &addEngine(QStringLiteral("me"), QStringLiteral("my-phone"));
        bo = &addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
        cy = &addEngine(QStringLiteral("cy"), QStringLiteral("c1"));
        dan = &addEngine(QStringLiteral("dan"), QStringLiteral("d1"));
        addConversation(QStringLiteral("g1"), ConversationType::group, {QStringLiteral("me"), QStringLiteral("bo"), QStringLiteral("cy")});
        addConversation(QStringLiteral("g2"), ConversationType::group, {QStringLiteral("me"), QStringLiteral("dan")});
        publish();
        setServerMembers(QStringLiteral("g1"), {QStringLiteral("me"), QStringLiteral("bo"), QStringLiteral("cy")});
        // This device's clock tells the server's time unless a case sets it otherwise.
        me->world->clock.setNow(QDateTime::currentDateTimeUtc());
    }

    // Who the server lists in a group (me its admin), without telling any device.
    void setServerMembers(const QString &conversationId, const QStringList &userIds)
    {
        server().seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", conversationId},
                                                                           {"conversationType", "GROUP"},
                                                                           {"participants", QJsonArray::fromStringList(userIds)},
                                                                           {"admins", QJsonArray{"me"}}}}}});
    }

    // Queues a raw event for my-device.
    QString injectEvent(const QString &type, const QJsonObject &payload)
    {
        return server()
            .injectEvent(me->deviceId(), type, payload)
            .value(QStringLiteral("events"))
            .toArray()
            .first()
            .toObject()
            .value(QStringLiteral("id"))
            .toString();
    }

    // The events queued for my-device, as the server holds them.
    QJsonArray queued() { return server().state().value(QStringLiteral("queues")).toObject().value(me->deviceId()).toArray(); }

    // my-device's real sync loop, from its first wake until the server holds nothing more for it.
    void syncUntilDone()
    {
        SyncRepositoryImpl::eventIds().clear();
        SyncRepositoryImpl::failedAttempts().clear();
        SyncRepositoryImpl sync(me->world->clock);
        sync.setIncomingEventHandler(me->incoming);
        sync.start(me->session());
        const bool done = test::processEventsUntil([&] { return queuedEvents(*me).isEmpty(); }, 60000);
        runSync(sync.stop());
        ASSERT_TRUE(done) << "left on the server: " << QJsonDocument(queued()).toJson(QJsonDocument::Compact).toStdString();
    }

    bool stored(const QString &messageId)
    {
        return !me->rows(Query(QStringLiteral("SELECT 1 FROM message WHERE id = ?"), messageId)).empty();
    }

    QueryRow memberRow(const QString &conversationId, const QString &userId)
    {
        const auto rows = me->rows(
            Query(QStringLiteral("SELECT * FROM conversation_member WHERE conversation_id = ? AND user_id = ?"), conversationId, userId));
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? QueryRow() : rows.front();
    }

    TestEngine *me = nullptr;
    TestEngine *myPhone = nullptr;
    TestEngine *bo = nullptr;
    TestEngine *cy = nullptr;
    TestEngine *dan = nullptr;
};

// A member who left and was added back is a member again on the server before this device hears
// of it: their messages that the server lists before the event that adds them are kept, because a
// sender whose member row here says they had gone before the message is looked up once on the
// server before being refused. A sender the server does not list is still refused, and a member
// whose row decides the message costs no look-up.
TEST_F(MembershipTest, AMemberAddedBackKeepsTheMessagesListedBeforeTheEventThatAddsThem)
{
    // cy writes while a member (so cy's device holds a session with this one), then leaves g1 on
    // the server; this device hears of it through the removal's event.
    const QString before = injectMessage(*cy, *me, QStringLiteral("g1"), envelope(*cy, textPayload(QStringLiteral("hello"))));
    const auto leave = Options$Mutation$DeleteGroupConversationParticipantsMutation(
        Variables$Mutation$DeleteGroupConversationParticipantsMutation(QStringLiteral("g1"), QStringList{QStringLiteral("cy")}));
    dataOrThrow(runSync(mutate$DeleteGroupConversationParticipantsMutation(cy->session().client, leave)));
    syncUntilDone();
    EXPECT_TRUE(stored(before));
    ASSERT_EQ(memberRow(QStringLiteral("g1"), QStringLiteral("cy")).toInt(QStringLiteral("status")), int(ConversationMemberStatus::left));
    const QString leftAt = memberRow(QStringLiteral("g1"), QStringLiteral("cy")).toText(QStringLiteral("updated_at"));

    // Gone and not listed again: refused, after one look-up.
    int fetches = answered(QStringLiteral("ConversationsQuery"));
    test::LogCapture log;
    const QString whileGone = injectMessage(*cy, *me, QStringLiteral("g1"), envelope(*cy, textPayload(QStringLiteral("still here?"))));
    syncUntilDone();
    EXPECT_FALSE(stored(whileGone));
    EXPECT_TRUE(
        log.contains(QStringLiteral("Refused message %1 from device c1: its sender is not a member of conversation g1").arg(whileGone)));
    EXPECT_EQ(answered(QStringLiteral("ConversationsQuery")), fetches + 1);
    EXPECT_EQ(memberRow(QStringLiteral("g1"), QStringLiteral("cy")).toText(QStringLiteral("updated_at")), leftAt)
        << "the look-up keeps the time of the leaving";

    // Added back on the server; the event that adds cy comes after cy's first messages.
    setServerMembers(QStringLiteral("g1"), {QStringLiteral("me"), QStringLiteral("bo"), QStringLiteral("cy")});
    fetches = answered(QStringLiteral("ConversationsQuery"));
    QStringList back;
    for (const char *text : {"back again", "and again"})
        back << injectMessage(*cy, *me, QStringLiteral("g1"), envelope(*cy, textPayload(QString::fromLatin1(text))));
    injectEvent(QStringLiteral("CONVERSATION_participantAdded"),
                QJsonObject{{"conversationId", "g1"},
                            {"participants", QJsonArray{QJsonObject{{"id", "cy"}, {"firstName", "First cy"}, {"isAdmin", false}}}}});
    syncUntilDone();
    for (const QString &id : back)
        EXPECT_TRUE(stored(id)) << id.toStdString();
    EXPECT_EQ(answered(QStringLiteral("ConversationsQuery")), fetches + 1) << "one look-up for the batch";
    EXPECT_EQ(memberRow(QStringLiteral("g1"), QStringLiteral("cy")).toInt(QStringLiteral("status")),
              int(ConversationMemberStatus::chatMember));

    // A member again: the next message needs no look-up.
    fetches = answered(QStringLiteral("ConversationsQuery"));
    const QString member = injectMessage(*cy, *me, QStringLiteral("g1"), envelope(*cy, textPayload(QStringLiteral("as before"))));
    syncUntilDone();
    EXPECT_TRUE(stored(member));
    EXPECT_EQ(answered(QStringLiteral("ConversationsQuery")), fetches);
}

// A removal or a leaving made on this device dates the member row by the server's time, whatever
// this device's clock says: a removed member's last messages, which reached the server before the
// removal, are kept with the clock a minute behind, and a message the server took after the removal
// is refused with the clock a minute ahead (here listed before the removal's own event).
TEST_F(MembershipTest, ARemovalMadeHereIsDatedByTheServerWhateverThisDevicesClockSays)
{
    struct Case {
        const char *name;
        std::chrono::seconds skew; // of this device's clock against the server's
        bool leaving;              // me leaves (else me removes cy)
        bool sentBefore;           // the message reached the server before the removal
    };
    const Case cases[] = {
        {"cy removed, clock behind, cy's last message", std::chrono::seconds(-60), false, true},
        {"me leaving, clock behind, my phone's last message", std::chrono::seconds(-60), true, true},
        {"cy removed, clock ahead, a message taken after", std::chrono::seconds(60), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setServerMembers(QStringLiteral("g1"), {QStringLiteral("me"), QStringLiteral("bo"), QStringLiteral("cy")});
        runSync(me->session().database->execute(
            Query(QStringLiteral("UPDATE conversation_member SET status = 0 WHERE conversation_id = 'g1'"))));
        syncUntilDone();
        const QString gone = c.leaving ? QStringLiteral("me") : QStringLiteral("cy");
        TestEngine &sender = c.leaving ? *myPhone : *cy;
        me->world->clock.setNow(QDateTime::currentDateTimeUtc().addSecs(c.skew.count()));

        QString messageId;
        if (c.sentBefore)
            messageId = injectMessage(sender, *me, QStringLiteral("g1"), envelope(sender, textPayload(QStringLiteral("last words"))));
        ConversationRepositoryImpl conversations(me->session(), me->messages, me->world->clock);
        const QDateTime before = QDateTime::currentDateTimeUtc();
        runSync(conversations.removeGroupParticipants(QStringLiteral("g1"), QStringList{gone}));
        const QDateTime after = QDateTime::currentDateTimeUtc();
        const QueryRow row = memberRow(QStringLiteral("g1"), gone);
        EXPECT_EQ(row.toInt(QStringLiteral("status")),
                  int(c.leaving ? ConversationMemberStatus::left : ConversationMemberStatus::removedByAdmin));
        // The server answered within the second its answer names: by its end the removal was made.
        const QDateTime removedAt = Timestamp::fromSql(row.toText(QStringLiteral("updated_at"))).toDateTime();
        const QDateTime earliest = QDateTime::fromSecsSinceEpoch(before.toSecsSinceEpoch(), Qt::UTC);
        EXPECT_TRUE(removedAt >= earliest && removedAt <= after.addSecs(1))
            << "removed at " << removedAt.toString(Qt::ISODateWithMs).toStdString() << ", asked between "
            << before.toString(Qt::ISODateWithMs).toStdString() << " and " << after.toString(Qt::ISODateWithMs).toStdString();

        if (!c.sentBefore) {
            // The server takes the message once the second of its answer is over.
            ASSERT_TRUE(test::processEventsUntil([&] { return QDateTime::currentDateTimeUtc() > after.addSecs(1); }, 5000));
            messageId = injectMessage(sender, *me, QStringLiteral("g1"), envelope(sender, textPayload(QStringLiteral("too late"))));
            // The removal's own event is listed after it.
            const QJsonArray events = queued();
            ASSERT_EQ(events.size(), 2);
            const QJsonObject removal = events.first().toObject();
            ASSERT_EQ(removal.value(QStringLiteral("type")).toString(), QStringLiteral("CONVERSATION_participantDeleted"));
            server().control(
                "POST", QStringLiteral("events/rewrite"),
                QJsonObject{
                    {"deviceId", me->deviceId()},
                    {"eventId", removal.value(QStringLiteral("id")).toString()},
                    {"payload", compact(QJsonObject{{"conversationId", "g1"}, {"participantIds", QJsonArray()}, {"reason", "DELETED"}})}});
            injectEvent(QStringLiteral("CONVERSATION_participantDeleted"),
                        QJsonObject{{"conversationId", "g1"}, {"participantIds", QJsonArray{gone}}, {"reason", "DELETED"}});
        }
        syncUntilDone();
        EXPECT_EQ(stored(messageId), c.sentBefore);
    }
}

// However often the answer of a look-up cannot be stored (here a constraint of this device's
// database refuses its rows: the owner of a device not recorded here, or the conversations fetched
// for a sender without a member row), the message waits on the server and is tried again after the
// sync loop's back-off: the failure says nothing about the message, so it is never given up. Once
// the rows can be written, the message is stored.
TEST_F(MembershipTest, ALookUpWhoseAnswerCannotBeStoredNeverGivesTheMessageUp)
{
    struct Case {
        const char *name;
        const char *forget;  // the row this device does not hold, so that it asks the server
        const char *refused; // the table whose inserts fail
    };
    const Case cases[] = {
        {"recording the owner of a device", "DELETE FROM user_device WHERE id = 'd1'", "user_device"},
        {"writing the fetched conversations", "DELETE FROM conversation_member WHERE id = 'g2_dan'", "conversation_member"},
    };
    constexpr int kFailures = SyncRepositoryImpl::kMaxHandlerAttempts + 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        runSync(me->session().database->execute(Query(QString::fromLatin1(c.forget))));
        runSync(me->session().database->execute(Query(QStringLiteral("CREATE TEMP TRIGGER refuse_rows BEFORE INSERT ON %1 "
                                                                     "BEGIN SELECT RAISE(ABORT, 'refused by this device'); END")
                                                          .arg(QString::fromLatin1(c.refused)))));
        const QString id = injectMessage(*dan, *me, QStringLiteral("g2"), envelope(*dan, textPayload(QString::fromLatin1(c.name))));
        SyncRepositoryImpl::eventIds().clear();
        SyncRepositoryImpl::failedAttempts().clear();
        test::LogCapture log;
        const auto count = [&](const QString &text) {
            int n = 0;
            for (const LogEvent &event : log.events())
                n += event.message.contains(text) ? 1 : 0;
            return n;
        };
        ManualClock &clock = me->world->clock;
        SyncRepositoryImpl sync(clock);
        sync.setIncomingEventHandler(me->incoming);
        sync.start(me->session());
        const QString givenUp = QStringLiteral("Giving up on sync event");
        for (int failures = 1; failures <= kFailures && !log.contains(givenUp); ++failures) {
            SCOPED_TRACE(failures);
            EXPECT_TRUE(test::processEventsUntil(
                [&] { return count(QStringLiteral("Fetching sync events again in ")) == failures || log.contains(givenUp); }, 30000));
            EXPECT_FALSE(log.contains(givenUp)) << "the message was given up after " << failures << " failed attempts";
            EXPECT_EQ(queuedEvents(*me).size(), 1) << "the message stays on the server";
            EXPECT_FALSE(stored(id));
            clock.advance(SyncRepositoryImpl::retryDelay(failures));
        }
        runSync(me->session().database->execute(Query(QStringLiteral("DROP TRIGGER refuse_rows"))));
        clock.advance(SyncRepositoryImpl::retryDelay(kFailures + 1));
        EXPECT_TRUE(test::processEventsUntil([&] { return queuedEvents(*me).isEmpty(); }, 30000));
        runSync(sync.stop());
        EXPECT_TRUE(stored(id));
        EXPECT_EQ(me->rows(Query(QStringLiteral("SELECT text FROM text_message WHERE message_id = ?"), id)).size(), 1u);
    }
}

// A command refused because its sender is no member of the conversation changes nothing stored:
// the look-up a stranger causes writes no row the server did not change, nor the times of any.
TEST_F(MembershipTest, ACommandRefusedToAStrangerChangesNothingStored)
{
    const auto snapshot = [&] {
        const std::shared_ptr<Database> &database = me->session().database;
        QString text;
        for (const auto &row : runSync(database->get<User>(Query(QStringLiteral("SELECT * FROM \"user\" ORDER BY id")))))
            text += row.toString() + QLatin1Char('\n');
        for (const auto &row : runSync(database->get<UserDevice>(Query(QStringLiteral("SELECT * FROM user_device ORDER BY id")))))
            text += row.toString() + QLatin1Char('\n');
        for (const auto &row : runSync(database->get<Conversation>(Query(QStringLiteral("SELECT * FROM conversation ORDER BY id")))))
            text += row.toString() + QLatin1Char('\n');
        for (const auto &row :
             runSync(database->get<ConversationMember>(Query(QStringLiteral("SELECT * FROM conversation_member ORDER BY id")))))
            text += row.toString() + QLatin1Char('\n');
        for (const auto &row : runSync(database->get<Message>(Query(QStringLiteral("SELECT * FROM message ORDER BY id")))))
            text += row.toString() + QLatin1Char('\n');
        return text;
    };
    // This device holds what the server lists, a message of bo in g1, and one of dan in g2 (dan's
    // device is known here, its identity key too).
    runSync(DataSync(me->session(), me->world->clock).syncConversations());
    const QString hello = injectMessage(*bo, *me, QStringLiteral("g1"), envelope(*bo, textPayload(QStringLiteral("hello"))));
    const QString fromDan = injectMessage(*dan, *me, QStringLiteral("g2"), envelope(*dan, textPayload(QStringLiteral("hi"))));
    syncUntilDone();
    ASSERT_TRUE(stored(hello));
    ASSERT_TRUE(stored(fromDan));
    const QString before = snapshot();

    // An hour later dan, who is no member of g1, clears it for all.
    me->world->clock.advance(std::chrono::hours(1));
    const int fetches = answered(QStringLiteral("ConversationsQuery"));
    test::LogCapture log;
    injectMessage(*dan, *me, QStringLiteral("g1"), envelope(*dan, commandPayload(CommandType::clearConversationAll, QStringLiteral("g1"))));
    syncUntilDone();
    EXPECT_TRUE(log.contains(QStringLiteral("Refused command %1 from device d1").arg(toString(CommandType::clearConversationAll))));
    EXPECT_EQ(answered(QStringLiteral("ConversationsQuery")), fetches + 1) << "the stranger was looked up";
    EXPECT_EQ(snapshot().toStdString(), before.toStdString());
}

} // namespace
} // namespace tolvic
