#include "peer_process.h"
#include "shared_server_test.h"

#include "backend/graphql/generated/messages_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/server_result.h"

#include "support/local_api_server.h"

#include "support/qt_printers.h"
#include "support/run_task.h"
#include "support/test_tokens.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>

#include <ctime>
#include <iostream>

#include <functional>
#include <map>
#include <memory>

namespace tolvic {
namespace {

using test::compactJson;
using test::conversationAddedPayload;
using test::fixtureServer;
using test::PeerProcess;
using test::quoted;

const QString kPassword = QStringLiteral("pass word 1");

QString eventName(const QJsonObject &e)
{
    return e.value(QStringLiteral("event")).toString();
}

QJsonObject findById(const QJsonArray &items, const QString &key, const QString &id)
{
    for (const auto &value : items) {
        if (value.toObject().value(key).toString() == id)
            return value.toObject();
    }
    return {};
}

// Real peers (one process per device) on the local API server: alice with one device, bob with
// two, carol with one.
class MessageRoadTest : public test::SharedServerTest {
protected:
    void SetUp() override
    {
        SharedServerTest::SetUp();
        if (HasFatalFailure())
            return;
        seedCompany({QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")}, QStringLiteral("Road"), kPassword);
    }

    PeerProcess &startPeer(const QString &name, const QString &user)
    {
        auto peer = std::make_unique<PeerProcess>(name, root.filePath(name), base, QStringList{QStringLiteral("--manual-clock")});
        const QJsonObject ready = peer->start(60000);
        EXPECT_EQ(ready.value(QStringLiteral("event")).toString(), QStringLiteral("ready"))
            << name.toStdString() << ": " << peer->output().toStdString();
        const QJsonObject signedIn =
            peer->command(QStringLiteral("sign-in %1 %2").arg(email(user), quoted(kPassword)), QStringLiteral("signIn"));
        EXPECT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << name.toStdString() << ": " << compactJson(signedIn).toStdString();
        deviceIds[name] = signedIn.value(QStringLiteral("deviceId")).toString();
        PeerProcess &ref = *peer;
        peers[name] = std::move(peer);
        return ref;
    }
    QString deviceOf(const PeerProcess &peer) const { return deviceIds.at(peer.name()); }

    // carol's own requests, with her device's token: receipts filed under `conversationId` that
    // name alice as the author of each message.
    void fileReceiptsAsCarol(const PeerProcess &carolPeer, const QString &conversationId, const QStringList &messageIds)
    {
        const QString token =
            server.mintTokens(id(QStringLiteral("carol")), deviceOf(carolPeer)).value(QStringLiteral("accessToken")).toString();
        ASSERT_FALSE(token.isEmpty());
        const std::shared_ptr<GraphQLClient> carol =
            createGraphQLClient(server.graphqlUrl(), QUrl(), test::fixedToken(QStringLiteral("Bearer ") + token));
        for (const QString &messageId : messageIds) {
            Options$Mutation$MessageReadMutation receipt(
                Variables$Mutation$MessageReadMutation(conversationId, messageId, id(QStringLiteral("alice"))));
            const auto answered = dataOrThrow(test::runSync(mutate$MessageReadMutation(carol, std::move(receipt))));
            ASSERT_TRUE(answered.has_value());
        }
    }

    // What the server sends to every device of every participant when a conversation is made.
    void announceConversation(const QString &conversationId, const QString &type, const QStringList &userIds, const QString &name)
    {
        const QJsonObject payload = conversationAddedPayload(server.state(), conversationId, type, userIds, name);
        for (const QString &userId : userIds)
            server.control("POST", QStringLiteral("events"),
                           QJsonObject{{"userId", userId}, {"type", "CONVERSATION_added"}, {"payload", compactJson(payload)}});
    }

    // Seeds a conversation of these users and waits until every given peer has its member rows.
    void createConversation(const QString &conversationId, const QString &type, const QStringList &names, const QString &title,
                            const std::vector<PeerProcess *> &members)
    {
        QStringList userIds;
        for (const QString &name : names)
            userIds << id(name);
        server.seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", conversationId},
                                                                         {"conversationType", type},
                                                                         {"participants", QJsonArray::fromStringList(userIds)},
                                                                         {"name", title.isEmpty() ? QJsonValue() : QJsonValue(title)}}}}});
        announceConversation(conversationId, type, userIds, title);
        const QString lastMember = conversationId + QLatin1Char('_') + userIds.last();
        for (PeerProcess *peer : members) {
            const QJsonObject rows = peer->seen(
                PeerProcess::rowsOf(QStringLiteral("conversation_member"),
                                    [&](const QJsonArray &rows) { return !findById(rows, QStringLiteral("id"), lastMember).isEmpty(); }),
                60000);
            EXPECT_FALSE(rows.isEmpty()) << peer->name().toStdString() << " never saw conversation " << conversationId.toStdString();
        }
    }

    // alice, bob and carol signed in, one device each, with their group "Team" on all three; answers
    // the group's id. Callers return when HasFailure().
    QString startTeam()
    {
        std::vector<PeerProcess *> members;
        for (const QString &name : {QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")})
            members.push_back(&startPeer(name, name));
        if (HasFailure())
            return {};
        const QString team = id(QStringLiteral("team"));
        createConversation(team, QStringLiteral("GROUP"), {QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")},
                           QStringLiteral("Team"), members);
        return team;
    }

    // alice's desktop `a` is replaced: a second desktop of hers signs in (which deletes the first
    // one's device and signs it out), `whileSignedOut` runs, and the first one signs in again (a new
    // device and account there, deleting the second). Callers return when HasFatalFailure().
    void signBackInAfterAnotherDesktop(PeerProcess &a, const std::function<void()> &whileSignedOut = {})
    {
        const QString firstDevice = deviceOf(a);
        const qsizetype eventsBefore = a.events().size();
        startPeer(QStringLiteral("alice-2"), QStringLiteral("alice"));
        ASSERT_FALSE(HasFailure());
        ASSERT_FALSE(a.seenFrom(
                          eventsBefore,
                          [](const QJsonObject &e) {
                              return eventName(e) == QStringLiteral("route") && e.value(QStringLiteral("route")).toString() == "/login";
                          },
                          60000)
                         .isEmpty())
            << "the first device was not signed out";
        if (whileSignedOut)
            whileSignedOut();
        const QJsonObject back =
            a.command(QStringLiteral("sign-in %1 %2").arg(email(QStringLiteral("alice")), quoted(kPassword)), QStringLiteral("signIn"));
        ASSERT_TRUE(back.value(QStringLiteral("ok")).toBool()) << compactJson(back).toStdString();
        deviceIds[a.name()] = back.value(QStringLiteral("deviceId")).toString();
        ASSERT_NE(deviceOf(a), firstDevice);
    }

    QString send(PeerProcess &peer, const QString &conversationId, const QJsonObject &options)
    {
        const QJsonObject sent =
            peer.command(QStringLiteral("send %1 %2").arg(conversationId, quoted(compactJson(options))), QStringLiteral("send"));
        EXPECT_TRUE(sent.value(QStringLiteral("ok")).toBool()) << peer.name().toStdString() << ": " << compactJson(sent).toStdString();
        return sent.value(QStringLiteral("messageId")).toString();
    }

    // Waits until the peer holds `count` messages of the conversation; answers them by id.
    std::map<QString, QJsonObject> messagesOf(PeerProcess &peer, const QString &conversationId, int count)
    {
        const QJsonObject event =
            peer.command(QStringLiteral("receive %1 %2 60000").arg(conversationId).arg(count), QStringLiteral("receive"), 70000);
        EXPECT_TRUE(event.value(QStringLiteral("ok")).toBool())
            << peer.name().toStdString() << " has " << event.value(QStringLiteral("messages")).toArray().size() << " of " << count
            << " messages in " << conversationId.toStdString();
        std::map<QString, QJsonObject> out;
        for (const auto &value : event.value(QStringLiteral("messages")).toArray())
            out[value.toObject().value(QStringLiteral("id")).toString()] = value.toObject();
        return out;
    }

    QJsonObject waitColumn(PeerProcess &peer, const QString &messageId, const QString &column)
    {
        const QJsonObject event =
            peer.command(QStringLiteral("wait-column %1 %2 60000").arg(messageId, column), QStringLiteral("wait-column"), 70000);
        EXPECT_TRUE(event.value(QStringLiteral("ok")).toBool())
            << peer.name().toStdString() << ": " << column.toStdString() << " of " << messageId.toStdString();
        return event.value(QStringLiteral("message")).toObject();
    }

    bool waitRecipient(PeerProcess &peer, const QString &messageId, const QString &deviceId, int status)
    {
        const QJsonObject event = peer.command(QStringLiteral("wait-recipient %1 %2 %3 60000").arg(messageId, deviceId).arg(status),
                                               QStringLiteral("wait-recipient"), 70000);
        return event.value(QStringLiteral("ok")).toBool();
    }

    QJsonObject show(PeerProcess &peer, const QString &messageId)
    {
        return peer.command(QStringLiteral("show %1").arg(messageId), QStringLiteral("show")).value(QStringLiteral("message")).toObject();
    }

    void TearDown() override
    {
        for (auto &[name, peer] : peers) {
            if (HasFailure())
                std::cerr << "---- " << name.toStdString() << " ----\n" << peer->output().right(20000).toStdString() << "\n";
            peer->quit();
        }
    }

    std::map<QString, std::unique_ptr<PeerProcess>> peers;
    std::map<QString, QString> deviceIds;
};

std::map<QString, int> statuses(const QJsonObject &message)
{
    std::map<QString, int> out;
    for (const auto &value : message.value(QStringLiteral("recipients")).toArray())
        out[value.toObject().value(QStringLiteral("device_id")).toString()] = value.toObject().value(QStringLiteral("status")).toInt();
    return out;
}

TEST_F(MessageRoadTest, TextMentionsQuotesReceiptsReadOnceAndBurnBetweenOneToOneAndGroup)
{
    PeerProcess &a = startPeer(QStringLiteral("alice"), QStringLiteral("alice"));
    // A user has one desktop device: bob's second device counts as his phone, so that the
    // desktop sign-in after it leaves it in place.
    PeerProcess &b2 = startPeer(QStringLiteral("bob-2"), QStringLiteral("bob"));
    server.control("POST", QStringLiteral("device-type"), QJsonObject{{"deviceId", deviceOf(b2)}, {"deviceType", "PHONE"}});
    PeerProcess &b1 = startPeer(QStringLiteral("bob-1"), QStringLiteral("bob"));
    PeerProcess &c = startPeer(QStringLiteral("carol"), QStringLiteral("carol"));
    ASSERT_FALSE(HasFailure());
    const QString ab = id(QStringLiteral("ab"));
    const QString team = id(QStringLiteral("team"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")}, QString(), {&a, &b1, &b2});
    createConversation(team, QStringLiteral("GROUP"), {QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")},
                       QStringLiteral("Team"), {&a, &b1, &b2, &c});
    ASSERT_FALSE(HasFailure());

    // ---- one-to-one: text, a reply with a mention and a quote ----
    const QString m0 = send(b1, ab, QJsonObject{{"text", "hello alice"}});
    EXPECT_EQ(messagesOf(a, ab, 1).at(m0).value(QStringLiteral("text")).toString(), QStringLiteral("hello alice"));
    // bob's other device gets bob's own message too, without a notification.
    EXPECT_EQ(messagesOf(b2, ab, 1).at(m0).value(QStringLiteral("sender_device_id")).toString(), deviceOf(b1));
    const QJsonObject mention{{"userId", id(QStringLiteral("bob"))}, {"startIndex", 3}, {"length", 4}};
    const QString m1 = send(a, ab, QJsonObject{{"text", "hi @bob, about that"}, {"mentions", QJsonArray{mention}}, {"quote", m0}});
    for (PeerProcess *bob : {&b1, &b2}) {
        const QJsonObject got = messagesOf(*bob, ab, 2).at(m1);
        EXPECT_EQ(got.value(QStringLiteral("sender_id")).toString(), id(QStringLiteral("alice")));
        EXPECT_EQ(got.value(QStringLiteral("quote_uuid")).toString(), m0);
        EXPECT_EQ(got.value(QStringLiteral("text")).toString(), QStringLiteral("hi @bob, about that"));
        EXPECT_EQ(got.value(QStringLiteral("mentions")).toArray(),
                  (QJsonArray{QJsonObject{{"user_id", id(QStringLiteral("bob"))}, {"start_index", 3}, {"length", 4}}}));
        // A received message lists every device of the conversation, delivered.
        const std::map<QString, int> delivered{{deviceOf(a), 1}, {deviceOf(b1), 1}, {deviceOf(b2), 1}};
        EXPECT_EQ(statuses(got), delivered) << bob->name().toStdString();
    }
    const QJsonObject notified = b1.seen(PeerProcess::named(QStringLiteral("notification")), 10000);
    EXPECT_EQ(notified.value(QStringLiteral("body")).toString(), QStringLiteral("New message received"));
    EXPECT_EQ(notified.value(QStringLiteral("title")).toString(), QStringLiteral("Alice Road"));
    EXPECT_EQ(b2.seen(PeerProcess::named(QStringLiteral("notification")), 10000).value(QStringLiteral("title")).toString(),
              QStringLiteral("Alice Road"));
    // Nobody is told of their own messages.
    EXPECT_TRUE(b2.seen(
                      [](const QJsonObject &e) {
                          return eventName(e) == QLatin1String("notification")
                                 && e.value(QStringLiteral("title")).toString() == QLatin1String("Bob Road");
                      },
                      0)
                    .isEmpty());

    // alice sees both of bob's devices deliver, then bob's first device read.
    EXPECT_TRUE(waitRecipient(a, m1, deviceOf(b1), 1));
    EXPECT_TRUE(waitRecipient(a, m1, deviceOf(b2), 1));
    EXPECT_TRUE(b1.command(QStringLiteral("read %1").arg(m1), QStringLiteral("read")).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(waitRecipient(a, m1, deviceOf(b1), 0));
    EXPECT_TRUE(waitRecipient(b2, m1, deviceOf(b1), 0)) << "bob's other device learns of the read";
    EXPECT_TRUE(waitRecipient(b1, m1, deviceOf(b1), 0)) << "the reading device learns its own read";

    // ---- read-once: opened with no view showing it, burnt everywhere ----
    const QString once = send(a, ab, QJsonObject{{"text", "read me once"}, {"burn", 0}});
    messagesOf(b1, ab, 3);
    const QJsonObject opened =
        b1.command(QStringLiteral("open %1").arg(once), QStringLiteral("open")).value(QStringLiteral("message")).toObject();
    EXPECT_FALSE(opened.value(QStringLiteral("timed_out_at")).isNull());
    EXPECT_FALSE(waitColumn(a, once, QStringLiteral("timed_out_at")).isEmpty()) << "the author's copy burns once another user read it";
    messagesOf(b2, ab, 3);
    EXPECT_FALSE(waitColumn(b2, once, QStringLiteral("timed_out_at")).isEmpty()) << "the reader's other device burns its copy";

    // Opened while the conversation is shown: it stays until the view closes.
    const QString shown = send(a, ab, QJsonObject{{"text", "shown once"}, {"burn", 0}});
    messagesOf(b1, ab, 4);
    b1.command(QStringLiteral("view %1").arg(ab), QStringLiteral("view"));
    const QJsonObject whileShown =
        b1.command(QStringLiteral("open %1").arg(shown), QStringLiteral("open")).value(QStringLiteral("message")).toObject();
    EXPECT_FALSE(whileShown.value(QStringLiteral("burn_at")).isNull());
    EXPECT_TRUE(whileShown.value(QStringLiteral("timed_out_at")).isNull());
    b1.command(QStringLiteral("view -"), QStringLiteral("view"));
    EXPECT_FALSE(show(b1, shown).value(QStringLiteral("timed_out_at")).isNull());

    // ---- burn after 5 seconds, on the reader's manual clock ----
    const QString burning = send(a, ab, QJsonObject{{"text", "burns in five"}, {"burn", 5000}});
    messagesOf(b1, ab, 5);
    const QJsonObject openedBurn =
        b1.command(QStringLiteral("open %1").arg(burning), QStringLiteral("open")).value(QStringLiteral("message")).toObject();
    const QDateTime burnAt = QDateTime::fromString(openedBurn.value(QStringLiteral("burn_at")).toString(), Qt::ISODateWithMs);
    EXPECT_TRUE(openedBurn.value(QStringLiteral("timed_out_at")).isNull());
    const QJsonObject advanced = b1.command(QStringLiteral("advance 5000"), QStringLiteral("advance"));
    EXPECT_EQ(QDateTime::fromString(advanced.value(QStringLiteral("now")).toString(), Qt::ISODateWithMs), burnAt)
        << "burn_at lies exactly five seconds after the opening";
    const QJsonObject burnt = b1.command(QStringLiteral("burn %1").arg(burning), QStringLiteral("burn"));
    EXPECT_TRUE(burnt.value(QStringLiteral("changed")).toBool());
    EXPECT_EQ(QDateTime::fromString(burnt.value(QStringLiteral("message")).toObject().value(QStringLiteral("timed_out_at")).toString(),
                                    Qt::ISODateWithMs),
              burnAt);
    // The author starts the countdown from the read receipt's time.
    EXPECT_FALSE(waitColumn(a, burning, QStringLiteral("burn_at")).isEmpty());
    EXPECT_TRUE(show(a, burning).value(QStringLiteral("timed_out_at")).isNull());

    // ---- the group: every device of every member, the author's other devices included ----
    const QJsonObject mentionCarol{{"userId", id(QStringLiteral("carol"))}, {"startIndex", 0}, {"length", 6}};
    const QString g1 = send(a, team, QJsonObject{{"text", "@carol welcome"}, {"mentions", QJsonArray{mentionCarol}}});
    for (PeerProcess *member : {&b1, &b2, &c})
        EXPECT_EQ(messagesOf(*member, team, 1).at(g1).value(QStringLiteral("text")).toString(), QStringLiteral("@carol welcome"));
    const QJsonObject carolNotified = c.seen(PeerProcess::named(QStringLiteral("notification")), 10000);
    EXPECT_EQ(carolNotified.value(QStringLiteral("title")).toString(), QStringLiteral("Team"));
    const QString g2 = send(c, team, QJsonObject{{"text", "thanks"}});
    for (PeerProcess *member : {&a, &b1, &b2})
        EXPECT_EQ(messagesOf(*member, team, 2).at(g2).value(QStringLiteral("sender_id")).toString(), id(QStringLiteral("carol")));
    for (PeerProcess *device : {&b1, &b2, &c})
        EXPECT_TRUE(waitRecipient(a, g1, deviceOf(*device), 1)) << device->name().toStdString();

    // ---- every device holds exactly the same messages once everything is quiet ----
    for (PeerProcess *device : {&a, &b1, &b2, &c})
        EXPECT_TRUE(
            device->command(QStringLiteral("wait-idle 60000"), QStringLiteral("wait-idle"), 70000).value(QStringLiteral("ok")).toBool());
    const auto aliceAb = messagesOf(a, ab, 5);
    for (PeerProcess *bob : {&b1, &b2}) {
        const auto theirs = messagesOf(*bob, ab, 5);
        ASSERT_EQ(theirs.size(), aliceAb.size()) << bob->name().toStdString();
        for (const auto &[messageId, message] : aliceAb) {
            ASSERT_TRUE(theirs.count(messageId)) << bob->name().toStdString();
            EXPECT_EQ(theirs.at(messageId).value(QStringLiteral("text")), message.value(QStringLiteral("text")));
            EXPECT_EQ(theirs.at(messageId).value(QStringLiteral("burn_duration")), message.value(QStringLiteral("burn_duration")));
            EXPECT_EQ(theirs.at(messageId).value(QStringLiteral("created_at")), message.value(QStringLiteral("created_at")));
        }
    }
    for (PeerProcess *member : {&a, &b1, &b2, &c})
        EXPECT_EQ(messagesOf(*member, team, 2).size(), 2u) << member->name().toStdString();
    EXPECT_EQ(messagesOf(c, ab, 0).size(), 0u) << "carol is not in the one-to-one conversation";
}

// A device alice has never heard of (carol's, whose conversation with alice only the server knows)
// speaks only for its owner, whatever a lying server announces: a text announced as bob's in
// alice's conversation with bob, and a delete of alice's own message announced as alice's, are
// refused; carol's honest message is stored as carol's. And words count only in a conversation
// whose member wrote them: a text announced in a conversation its sender is not in (carol's in
// alice's with bob, bob's in alice's with carol), in a conversation nobody knows, or in a group
// after its sender was removed, is refused and acknowledged; carol's first words in a group whose
// news of her joining alice has not had yet are stored.
TEST_F(MessageRoadTest, AnUnrecordedDeviceSpeaksOnlyForItsOwnerAndOnlyAMemberWritesInAConversation)
{
    PeerProcess &a = startPeer(QStringLiteral("alice"), QStringLiteral("alice"));
    PeerProcess &c = startPeer(QStringLiteral("carol"), QStringLiteral("carol"));
    PeerProcess &b = startPeer(QStringLiteral("bob"), QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")}, QString(), {&a, &b});
    // alice and carol: announced to carol only, so alice holds no record of carol's device.
    const QString ac = id(QStringLiteral("ac"));
    const QStringList acUsers{id(QStringLiteral("alice")), id(QStringLiteral("carol"))};
    server.seed(QJsonObject{
        {"conversations",
         QJsonArray{QJsonObject{{"id", ac}, {"conversationType", "COUPLED"}, {"participants", QJsonArray::fromStringList(acUsers)}}}}});
    server.control(
        "POST", QStringLiteral("events"),
        QJsonObject{{"userId", id(QStringLiteral("carol"))},
                    {"type", "CONVERSATION_added"},
                    {"payload", compactJson(conversationAddedPayload(server.state(), ac, QStringLiteral("COUPLED"), acUsers, QString()))}});
    EXPECT_FALSE(
        c.seen(PeerProcess::rowsOf(QStringLiteral("conversation_member"),
                                   [&](const QJsonArray &rows) {
                                       return !findById(rows, QStringLiteral("id"), ac + QLatin1Char('_') + acUsers.last()).isEmpty();
                                   }),
               60000)
            .isEmpty());
    ASSERT_FALSE(HasFailure());
    const QString carolDevice = deviceOf(c);
    const auto idle = [](PeerProcess &peer) {
        EXPECT_TRUE(
            peer.command(QStringLiteral("wait-idle 60000"), QStringLiteral("wait-idle"), 70000).value(QStringLiteral("ok")).toBool())
            << peer.name().toStdString();
    };
    const QString mine = send(a, ab, QJsonObject{{"text", "mine"}});
    idle(a);

    // The server announces carol's next message as bob's, in alice's conversation with bob.
    server.control("POST", QStringLiteral("messages/forge-claims"),
                   QJsonObject{{"deviceId", carolDevice}, {"senderId", id(QStringLiteral("bob"))}, {"conversationId", ab}});
    const QString forged = send(c, ac, QJsonObject{{"text", "forged as bob"}});
    idle(c);
    // ... and her delete of alice's message as alice's own.
    server.control("POST", QStringLiteral("messages/forge-claims"),
                   QJsonObject{{"deviceId", carolDevice}, {"senderId", id(QStringLiteral("alice"))}});
    const QJsonObject deleting =
        c.command(QStringLiteral("send-command %1 deleteMessage %2").arg(ac, mine), QStringLiteral("send-command"));
    EXPECT_TRUE(deleting.value(QStringLiteral("ok")).toBool()) << compactJson(deleting).toStdString();
    idle(c);
    const QString honest = send(c, ac, QJsonObject{{"text", "honestly carol"}});

    // alice handles carol's events in the order sent: once the honest one is stored, the others
    // were decided.
    const std::map<QString, QJsonObject> received = messagesOf(a, ac, 1);
    ASSERT_EQ(received.count(honest), 1u);
    EXPECT_EQ(received.at(honest).value(QStringLiteral("sender_id")).toString(), id(QStringLiteral("carol")));
    EXPECT_EQ(received.at(honest).value(QStringLiteral("sender_device_id")).toString(), carolDevice);
    EXPECT_EQ(received.at(honest).value(QStringLiteral("text")).toString(), QStringLiteral("honestly carol"));
    EXPECT_TRUE(show(a, forged).isEmpty()) << compactJson(show(a, forged)).toStdString();
    const QJsonObject own = show(a, mine);
    EXPECT_EQ(own.value(QStringLiteral("text")).toString(), QStringLiteral("mine"));
    EXPECT_TRUE(own.value(QStringLiteral("deleted_at")).isNull()) << compactJson(own).toStdString();
    const QJsonObject abMessages = a.command(QStringLiteral("messages %1").arg(ab), QStringLiteral("messages"));
    EXPECT_EQ(abMessages.value(QStringLiteral("messages")).toArray().size(), 1) << compactJson(abMessages).toStdString();
    // Refused and acknowledged, not left on the server: alice's queue empties of carol's messages.
    const auto queuedMessages = [&] {
        int n = 0;
        for (const auto &value : server.state().value(QStringLiteral("queues")).toObject().value(deviceOf(a)).toArray())
            n += value.toObject().value(QStringLiteral("type")).toString() == QLatin1String("MESSAGE_added") ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(test::processEventsUntil([&] { return queuedMessages() == 0; }, 60000)) << queuedMessages();

    // ---- words count only from a member of the conversation they are announced in ----
    const QString bobDevice = deviceOf(b);
    const auto forgeConversation = [&](const QString &device, const QString &conversationId) {
        server.control("POST", QStringLiteral("messages/forge-claims"),
                       QJsonObject{{"deviceId", device}, {"conversationId", conversationId}});
    };
    forgeConversation(carolDevice, ab);
    const QString carolInAb = send(c, ac, QJsonObject{{"text", "carol in alice's talk with bob"}});
    idle(c);
    forgeConversation(bobDevice, ac);
    const QString bobInAc = send(b, ab, QJsonObject{{"text", "bob in alice's talk with carol"}});
    idle(b);
    forgeConversation(carolDevice, id(QStringLiteral("nowhere")));
    const QString carolNowhere = send(c, ac, QJsonObject{{"text", "carol nowhere"}});
    idle(c);
    // Once alice stored carol's next honest words, she has decided the ones before them.
    const QString carolAgain = send(c, ac, QJsonObject{{"text", "carol again"}});
    ASSERT_FALSE(waitColumn(a, carolAgain, QStringLiteral("created_at")).isEmpty());

    // A group of the three, with bob its admin; alice has heard of it without carol.
    const QString team = id(QStringLiteral("team"));
    const QStringList teamUsers{id(QStringLiteral("alice")), id(QStringLiteral("bob")), id(QStringLiteral("carol"))};
    server.seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", team},
                                                                     {"conversationType", "GROUP"},
                                                                     {"participants", QJsonArray::fromStringList(teamUsers)},
                                                                     {"admins", QJsonArray{id(QStringLiteral("bob"))}},
                                                                     {"name", "Team"}}}}});
    const auto announce = [&](const QString &userId, const QStringList &members) {
        server.control("POST", QStringLiteral("events"),
                       QJsonObject{{"userId", userId},
                                   {"type", "CONVERSATION_added"},
                                   {"payload", compactJson(conversationAddedPayload(server.state(), team, QStringLiteral("GROUP"), members,
                                                                                    QStringLiteral("Team")))}});
    };
    announce(id(QStringLiteral("alice")), teamUsers.mid(0, 2));
    announce(id(QStringLiteral("bob")), teamUsers);
    announce(id(QStringLiteral("carol")), teamUsers);
    const auto memberRow = [&](PeerProcess &peer, const QString &userId, int status) {
        const QJsonObject rows =
            peer.seen(PeerProcess::rowsOf(QStringLiteral("conversation_member"),
                                          [&](const QJsonArray &rows) {
                                              const QJsonObject row =
                                                  findById(rows, QStringLiteral("id"), team + QLatin1Char('_') + userId);
                                              return !row.isEmpty() && row.value(QStringLiteral("status")).toInt() == status;
                                          }),
                      60000);
        EXPECT_FALSE(rows.isEmpty()) << peer.name().toStdString() << " never saw " << userId.toStdString() << " with status " << status;
    };
    memberRow(b, id(QStringLiteral("carol")), 0);
    memberRow(c, id(QStringLiteral("carol")), 0);
    memberRow(a, id(QStringLiteral("bob")), 0);
    const QString firstWords = send(c, team, QJsonObject{{"text", "carol's first words"}});
    const std::map<QString, QJsonObject> inTeam = messagesOf(a, team, 1);
    ASSERT_EQ(inTeam.count(firstWords), 1u) << "a new member's first message, before alice heard of her joining";
    EXPECT_EQ(inTeam.at(firstWords).value(QStringLiteral("sender_id")).toString(), id(QStringLiteral("carol")));

    // bob removes carol; her next words are announced in the group all the same.
    const QJsonObject removing =
        b.command(QStringLiteral("remove-members %1 %2").arg(team, id(QStringLiteral("carol"))), QStringLiteral("remove-members"));
    EXPECT_TRUE(removing.value(QStringLiteral("ok")).toBool()) << compactJson(removing).toStdString();
    memberRow(a, id(QStringLiteral("carol")), 2);
    idle(b);
    forgeConversation(carolDevice, team);
    const QString afterRemoval = send(c, ac, QJsonObject{{"text", "carol after her removal"}});
    idle(c);
    const QString stillCarol = send(c, ac, QJsonObject{{"text", "still carol"}});
    ASSERT_FALSE(waitColumn(a, stillCarol, QStringLiteral("created_at")).isEmpty());

    for (const QString &refused : {carolInAb, bobInAc, carolNowhere, afterRemoval}) {
        SCOPED_TRACE(refused.toStdString());
        EXPECT_TRUE(show(a, refused).isEmpty()) << compactJson(show(a, refused)).toStdString();
        EXPECT_TRUE(a.output().contains(QStringLiteral("Refused message %1 from device ").arg(refused).toUtf8()));
    }
    EXPECT_EQ(
        a.command(QStringLiteral("messages %1").arg(ab), QStringLiteral("messages")).value(QStringLiteral("messages")).toArray().size(), 1);
    EXPECT_TRUE(test::processEventsUntil([&] { return queuedMessages() == 0; }, 60000)) << "the refused messages were acknowledged";
}

TEST_F(MessageRoadTest, ADecryptionErrorRetiresTheBrokenSessionAndTheNextMessageArrives)
{
    PeerProcess &a = startPeer(QStringLiteral("alice"), QStringLiteral("alice"));
    PeerProcess &b = startPeer(QStringLiteral("bob"), QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")}, QString(), {&a, &b});
    const QString first = send(a, ab, QJsonObject{{"text", "first"}});
    messagesOf(b, ab, 1);
    // A reply so that alice's session is established both ways.
    send(b, ab, QJsonObject{{"text", "got it"}});
    messagesOf(a, ab, 2);

    // bob's device loses its session with alice's device.
    EXPECT_GE(b.command(QStringLiteral("forget-sessions %1").arg(deviceOf(a)), QStringLiteral("forget-sessions"))
                  .value(QStringLiteral("removed"))
                  .toInt(),
              1);
    const QJsonArray before =
        a.command(QStringLiteral("sessions %1").arg(deviceOf(b)), QStringLiteral("sessions")).value(QStringLiteral("sessions")).toArray();
    ASSERT_EQ(before.size(), 1);
    const QString brokenSession = before.first().toObject().value(QStringLiteral("session_id")).toString();

    const QString lost = send(a, ab, QJsonObject{{"text", "cannot be read"}});
    // bob's device answers with decryptionError (over a new session of its own, having none); alice's
    // device retires the broken session.
    const auto brokenIsRetired = [&](const QJsonArray &sessions) {
        for (const auto &value : sessions) {
            const QJsonObject session = value.toObject();
            if (session.value(QStringLiteral("session_id")).toString() == brokenSession)
                return session.value(QStringLiteral("invalid")).toInt() == 1;
        }
        return false;
    };
    QJsonArray sessions;
    for (int attempt = 0; attempt < 300 && !brokenIsRetired(sessions); ++attempt) {
        test::processEventsUntil([] { return false; }, 100);
        sessions = a.command(QStringLiteral("sessions %1").arg(deviceOf(b)), QStringLiteral("sessions"))
                       .value(QStringLiteral("sessions"))
                       .toArray();
    }
    ASSERT_TRUE(brokenIsRetired(sessions)) << compactJson(QJsonObject{{"sessions", sessions}}).toStdString();

    // What bob could not read does not count as delivered to him.
    EXPECT_TRUE(waitRecipient(a, lost, deviceOf(b), 2)) << "the unreadable message still reads as delivered";
    const QString after = send(a, ab, QJsonObject{{"text", "after the repair"}});
    const auto received = messagesOf(b, ab, 3);
    EXPECT_TRUE(received.count(first));
    EXPECT_FALSE(received.count(lost));
    EXPECT_TRUE(waitRecipient(a, after, deviceOf(b), 1));
    EXPECT_EQ(statuses(show(a, lost)).at(deviceOf(b)), 2) << "a later delivery receipt leaves it failed";
    ASSERT_TRUE(received.count(after));
    EXPECT_EQ(received.at(after).value(QStringLiteral("text")).toString(), QStringLiteral("after the repair"));
    // The message after the repair went over a fresh session, made with a new one-time key.
    const QJsonArray now =
        a.command(QStringLiteral("sessions %1").arg(deviceOf(b)), QStringLiteral("sessions")).value(QStringLiteral("sessions")).toArray();
    int valid = 0;
    for (const auto &value : now) {
        const QJsonObject session = value.toObject();
        if (session.value(QStringLiteral("invalid")).toInt() == 0) {
            ++valid;
            EXPECT_NE(session.value(QStringLiteral("session_id")).toString(), brokenSession);
        }
    }
    EXPECT_EQ(valid, 1);
    EXPECT_TRUE(a.command(QStringLiteral("wait-idle 30000"), QStringLiteral("wait-idle"), 40000).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(b.command(QStringLiteral("wait-idle 30000"), QStringLiteral("wait-idle"), 40000).value(QStringLiteral("ok")).toBool());
}

// A decryptionError fails only what the device cannot have decrypted: what went to it over the
// session after the last sign that it held the session. bob's reply over the session is one for
// what the server took before it (the three messages before it stay delivered, only the one after
// it that he could not read fails);
// his reading of a message is another (the unread one before it stays delivered).
TEST_F(MessageRoadTest, ADecryptionErrorFailsOnlyWhatWentOverTheSessionAfterTheDeviceLastShowedItHeldIt)
{
    PeerProcess &a = startPeer(QStringLiteral("alice"), QStringLiteral("alice"));
    PeerProcess &b = startPeer(QStringLiteral("bob"), QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")}, QString(), {&a, &b});
    const QString bobDevice = deviceOf(b);
    // alice's view of a message's row for bob's device.
    const auto statusForBob = [&](const QString &messageId) { return statuses(show(a, messageId)).at(bobDevice); };
    // bob's device loses every session with alice's device: what alice sends next over the
    // session she holds cannot be read there, and bob answers with decryptionError.
    const auto bobLosesTheSession = [&] {
        EXPECT_GE(b.command(QStringLiteral("forget-sessions %1").arg(deviceOf(a)), QStringLiteral("forget-sessions"))
                      .value(QStringLiteral("removed"))
                      .toInt(),
                  1);
    };

    // ---- a message received from the device over the session ----
    QStringList stored;
    for (const char *text : {"one", "two", "three"})
        stored << send(a, ab, QJsonObject{{"text", text}});
    messagesOf(b, ab, 3);
    for (const QString &messageId : stored)
        ASSERT_TRUE(waitRecipient(a, messageId, bobDevice, 1)) << messageId.toStdString();
    // The reply covers what the server took before it, as the seconds its answers name tell: it
    // goes out once the second of the last delivery's answer is over.
    const QDateTime delivered = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(test::processEventsUntil([&] { return QDateTime::currentDateTimeUtc() > delivered.addSecs(1); }, 5000));
    send(b, ab, QJsonObject{{"text", "got all three"}});
    messagesOf(a, ab, 4);
    bobLosesTheSession();
    const QString lost = send(a, ab, QJsonObject{{"text", "cannot be read"}});
    ASSERT_TRUE(waitRecipient(a, lost, bobDevice, 2)) << "the unreadable message still reads as delivered";
    for (const QString &messageId : stored)
        EXPECT_EQ(statusForBob(messageId), 1) << "bob stored it, yet it was marked not sent";

    // ---- the device's reading of a later message over the session ----
    const QString unread = send(a, ab, QJsonObject{{"text", "stored, never read"}});
    const QString read = send(a, ab, QJsonObject{{"text", "stored and read"}});
    messagesOf(b, ab, 6);
    ASSERT_TRUE(waitRecipient(a, unread, bobDevice, 1));
    EXPECT_TRUE(b.command(QStringLiteral("read %1").arg(read), QStringLiteral("read")).value(QStringLiteral("ok")).toBool());
    ASSERT_TRUE(waitRecipient(a, read, bobDevice, 0));
    bobLosesTheSession();
    const QString lostAgain = send(a, ab, QJsonObject{{"text", "cannot be read either"}});
    ASSERT_TRUE(waitRecipient(a, lostAgain, bobDevice, 2));
    EXPECT_EQ(statusForBob(unread), 1) << "bob stored it before the message he read, yet it was marked not sent";
    EXPECT_EQ(statusForBob(read), 0);

    // bob holds each message he stored once; what he could not read is not among them.
    const auto held = messagesOf(b, ab, 6);
    EXPECT_EQ(held.size(), 6u);
    EXPECT_FALSE(held.count(lost));
    EXPECT_FALSE(held.count(lostAgain));
    EXPECT_TRUE(a.command(QStringLiteral("wait-idle 30000"), QStringLiteral("wait-idle"), 40000).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(b.command(QStringLiteral("wait-idle 30000"), QStringLiteral("wait-idle"), 40000).value(QStringLiteral("ok")).toBool());
}

// The server tells every device of the user a read receipt names what the reader read. carol names
// alice in hers for bob's read-once and timed messages: that is no reading of alice's, so alice's
// copies, shown in her open conversation, neither burn nor start their countdown, and carol's
// device does not read as having read them there.
TEST_F(MessageRoadTest, AReadReceiptFromAnotherUsersDeviceBurnsNothingOfSomeoneElsesMessage)
{
    const QString team = startTeam();
    ASSERT_FALSE(HasFailure());
    PeerProcess &a = *peers.at(QStringLiteral("alice"));
    PeerProcess &b = *peers.at(QStringLiteral("bob"));
    PeerProcess &c = *peers.at(QStringLiteral("carol"));
    a.command(QStringLiteral("view %1").arg(team), QStringLiteral("view"));
    const QString once = send(b, team, QJsonObject{{"text", "for your eyes once"}, {"burn", 0}});
    const QString timed = send(b, team, QJsonObject{{"text", "gone five seconds after reading"}, {"burn", 5000}});
    messagesOf(a, team, 2);
    messagesOf(c, team, 2);

    fileReceiptsAsCarol(c, team, {once, timed});
    if (HasFatalFailure())
        return;
    // alice handles her events in order: once carol's next message is stored, the receipts were.
    const QString after = send(c, team, QJsonObject{{"text", "after my receipts"}});
    ASSERT_EQ(messagesOf(a, team, 3).count(after), 1u);

    for (const QString &messageId : {once, timed}) {
        SCOPED_TRACE(messageId.toStdString());
        const QJsonObject mine = show(a, messageId);
        EXPECT_TRUE(mine.value(QStringLiteral("timed_out_at")).isNull()) << compactJson(mine).toStdString();
        EXPECT_TRUE(mine.value(QStringLiteral("burn_at")).isNull()) << compactJson(mine).toStdString();
        EXPECT_EQ(statuses(mine).at(deviceOf(c)), 1);
    }
    EXPECT_TRUE(a.output().contains(QStringLiteral("Refused read receipt of message %1 from device %2").arg(once, deviceOf(c)).toUtf8()));
    // alice's own reading still burns her copy of the read-once message.
    const QJsonObject opened =
        a.command(QStringLiteral("open %1").arg(once), QStringLiteral("open")).value(QStringLiteral("message")).toObject();
    EXPECT_FALSE(opened.value(QStringLiteral("burn_at")).isNull());
}

// A reply of bob's that crosses alice's next message proves nothing of that message: bob's device
// wrote the reply before the server took alice's message, so when bob's device cannot read it and
// answers with decryptionError, it is failed, though the reply reaches alice's device after it was
// sent. (Alice's device fetches nothing while bob replies and she writes: the server refuses her
// fetches until both her message and bob's error are queued.)
TEST_F(MessageRoadTest, AReplyThatCrossesAMessageDoesNotHideThatTheMessageCouldNotBeRead)
{
    PeerProcess &a = startPeer(QStringLiteral("alice"), QStringLiteral("alice"));
    PeerProcess &b = startPeer(QStringLiteral("bob"), QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")}, QString(), {&a, &b});
    const QString bobDevice = deviceOf(b);
    const QString first = send(a, ab, QJsonObject{{"text", "first"}});
    messagesOf(b, ab, 1);
    send(b, ab, QJsonObject{{"text", "got it"}});
    messagesOf(a, ab, 2);
    ASSERT_TRUE(waitRecipient(a, first, bobDevice, 1));
    // The server's answers name their second: bob's reply is taken after the one that took "first".
    const QDateTime firstTaken = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(test::processEventsUntil([&] { return QDateTime::currentDateTimeUtc() > firstTaken.addSecs(1); }, 5000));

    server.armRule(QJsonObject{{"operation", "SyncEventsQuery"},
                               {"deviceId", deviceOf(a)},
                               {"error", QJsonObject{{"message", "SERVER 001 --- Unavailable"}}},
                               {"count", 100000}});
    const auto queuedForAlice = [&] {
        int messages = 0;
        for (const auto &value : server.state().value(QStringLiteral("queues")).toObject().value(deviceOf(a)).toArray())
            messages += value.toObject().value(QStringLiteral("type")).toString() == QLatin1String("MESSAGE_added") ? 1 : 0;
        return messages;
    };
    const QString reply = send(b, ab, QJsonObject{{"text", "a reply on its way"}});
    ASSERT_TRUE(test::processEventsUntil([&] { return queuedForAlice() == 1; }, 60000)) << "bob's reply never reached the server";
    // Then bob's device loses its session with alice's: what she sends next over it cannot be read.
    EXPECT_GE(b.command(QStringLiteral("forget-sessions %1").arg(deviceOf(a)), QStringLiteral("forget-sessions"))
                  .value(QStringLiteral("removed"))
                  .toInt(),
              1);
    const QString crossed = send(a, ab, QJsonObject{{"text", "crossing the reply"}});
    ASSERT_TRUE(waitRecipient(a, crossed, bobDevice, 1));
    // bob's device answers with decryptionError (over a new session of its own).
    ASSERT_TRUE(test::processEventsUntil([&] { return queuedForAlice() == 2; }, 60000)) << "bob's device never answered";

    server.control("POST", QStringLiteral("fail/clear"));
    ASSERT_TRUE(a.command(QStringLiteral("advance 60000"), QStringLiteral("advance")).value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(messagesOf(a, ab, 4).count(reply), 1u);
    EXPECT_TRUE(waitRecipient(a, crossed, bobDevice, 2)) << "the message bob's device could not read still reads as delivered";
    EXPECT_EQ(statuses(show(a, first)).at(bobDevice), 1) << "bob read it before his reply, yet it was marked not sent";
    const auto held = messagesOf(b, ab, 3);
    EXPECT_FALSE(held.count(crossed));
}

// A read receipt of alice's own message counts only from a device it went to, in its own
// conversation. carol, who is not in alice's conversation with bob, files receipts under the group
// she shares with alice, naming alice's read-once and timed messages to bob: alice's read-once copy
// does not burn and the timed one does not start its countdown, and bob's rows still say delivered.
// bob's own reading then burns and starts them.
TEST_F(MessageRoadTest, AReadReceiptFromADeviceThatNeverHadMyMessageBurnsNothingOfMine)
{
    const QString team = startTeam();
    ASSERT_FALSE(HasFailure());
    PeerProcess &a = *peers.at(QStringLiteral("alice"));
    PeerProcess &b = *peers.at(QStringLiteral("bob"));
    PeerProcess &c = *peers.at(QStringLiteral("carol"));
    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")}, QString(), {&a, &b});
    const QString once = send(a, ab, QJsonObject{{"text", "for bob once"}, {"burn", 0}});
    const QString timed = send(a, ab, QJsonObject{{"text", "gone a minute after bob reads it"}, {"burn", 60000}});
    messagesOf(b, ab, 2);
    ASSERT_TRUE(waitRecipient(a, once, deviceOf(b), 1));
    ASSERT_TRUE(waitRecipient(a, timed, deviceOf(b), 1));

    fileReceiptsAsCarol(c, team, {once, timed});
    if (HasFatalFailure())
        return;
    // alice handles her events in order: once carol's next message is stored, the receipts were.
    const QString after = send(c, team, QJsonObject{{"text", "after my receipts"}});
    ASSERT_EQ(messagesOf(a, team, 1).count(after), 1u);
    for (const QString &messageId : {once, timed}) {
        SCOPED_TRACE(messageId.toStdString());
        const QJsonObject mine = show(a, messageId);
        EXPECT_TRUE(mine.value(QStringLiteral("timed_out_at")).isNull()) << compactJson(mine).toStdString();
        EXPECT_TRUE(mine.value(QStringLiteral("burn_at")).isNull()) << compactJson(mine).toStdString();
        EXPECT_EQ(statuses(mine).at(deviceOf(b)), 1);
        EXPECT_TRUE(
            a.output().contains(QStringLiteral("Refused read receipt of message %1 from device %2").arg(messageId, deviceOf(c)).toUtf8()));
    }

    // bob's reading counts.
    for (const QString &messageId : {once, timed})
        EXPECT_TRUE(b.command(QStringLiteral("read %1").arg(messageId), QStringLiteral("read")).value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(waitColumn(a, once, QStringLiteral("timed_out_at")).value(QStringLiteral("timed_out_at")).isNull());
    EXPECT_FALSE(waitColumn(a, timed, QStringLiteral("burn_at")).value(QStringLiteral("burn_at")).isNull());
}

// Alice signs in on a second desktop device (which deletes the first one's device and signs it
// out), then signs the first one back in (a new device and account there, deleting the second).
// The first message after that is readable for bob: the sessions of the replaced account are not
// used. Her former devices, still listed in her database, are no targets: a message whose
// delivery to bob is lost once is tried again after the first step of the back-off, however
// long the sign-in back has been.
TEST_F(MessageRoadTest, AfterSigningBackInTheFirstMessageIsReadableAndFormerOwnDevicesHoldNothingBack)
{
    PeerProcess &a = startPeer(QStringLiteral("alice"), QStringLiteral("alice"));
    PeerProcess &b = startPeer(QStringLiteral("bob"), QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")}, QString(), {&a, &b});
    const QString before = send(a, ab, QJsonObject{{"text", "before the switch"}});
    messagesOf(b, ab, 1);
    send(b, ab, QJsonObject{{"text", "seen"}});
    messagesOf(a, ab, 2);
    const QString firstDevice = deviceOf(a);

    signBackInAfterAnotherDesktop(a);
    if (HasFatalFailure())
        return;

    const QString after = send(a, ab, QJsonObject{{"text", "first after signing back in"}});
    const auto received = messagesOf(b, ab, 3);
    EXPECT_TRUE(received.count(before));
    ASSERT_TRUE(received.count(after)) << "bob cannot read the first message after the sign-in back";
    EXPECT_EQ(received.at(after).value(QStringLiteral("text")).toString(), QStringLiteral("first after signing back in"));
    EXPECT_EQ(received.at(after).value(QStringLiteral("sender_device_id")).toString(), deviceOf(a));
    EXPECT_TRUE(waitRecipient(a, after, deviceOf(b), 1));

    // Her former devices are marked deleted here: nothing waits for them.
    const QJsonObject formerGone = a.seen(PeerProcess::rowsOf(QStringLiteral("user_device"), [&](const QJsonArray &rows) {
        const QJsonObject first = findById(rows, QStringLiteral("id"), firstDevice);
        return !first.isEmpty() && !first.value(QStringLiteral("deleted_at")).isNull();
    }));
    EXPECT_FALSE(formerGone.isEmpty()) << "her former device is still a target";
    // Time passes on her clock: whatever failed meanwhile was tried again (each retry when due),
    // up to a wait of a minute.
    const auto retryDue = [&]() -> std::optional<qint64> {
        const QJsonValue in = a.command(QStringLiteral("retry-due"), QStringLiteral("retry-due")).value(QStringLiteral("inMs"));
        return in.isDouble() ? std::optional<qint64>(qint64(in.toDouble())) : std::nullopt;
    };
    // Each retry is followed until it is over: another is due, or nothing waits any more.
    const auto idle = [&] {
        return a.command(QStringLiteral("wait-idle 0"), QStringLiteral("wait-idle")).value(QStringLiteral("ok")).toBool();
    };
    for (std::optional<qint64> due = retryDue(); due && *due < 60000;) {
        ASSERT_TRUE(a.command(QStringLiteral("advance %1").arg(*due), QStringLiteral("advance")).value(QStringLiteral("ok")).toBool());
        const qint64 passed = *due;
        QElapsedTimer waited;
        waited.start();
        std::optional<qint64> next = retryDue();
        while ((!next || *next == passed) && !(!next && idle()) && waited.elapsed() < 30000) {
            test::processEventsUntil([] { return false; }, 50);
            next = retryDue();
        }
        due = next;
    }

    // The server stops answering her deliveries to bob for a while. Once it answers again, the
    // message goes out after the first step of the back-off: no other device's failures made the
    // wait longer.
    server.armRule(QJsonObject{
        {"operation", "AddMessageMutation"}, {"variables", QJsonObject{{"deviceId", deviceOf(b)}}}, {"drop", true}, {"count", 1000}});
    const QString lostOnce = send(a, ab, QJsonObject{{"text", "sent while the server was away"}});
    QElapsedTimer waited;
    waited.start();
    std::optional<qint64> due = retryDue();
    while (due != std::optional<qint64>(1000) && waited.elapsed() < 30000) {
        test::processEventsUntil([] { return false; }, 100);
        due = retryDue();
    }
    EXPECT_EQ(due, std::optional<qint64>(1000)) << "the kept delivery waits for another device's back-off";
    server.control("POST", QStringLiteral("fail/clear"));
    ASSERT_TRUE(a.command(QStringLiteral("advance 1000"), QStringLiteral("advance")).value(QStringLiteral("ok")).toBool());
    const auto all = messagesOf(b, ab, 4);
    EXPECT_TRUE(all.count(lostOnce));
    EXPECT_TRUE(a.command(QStringLiteral("wait-idle 30000"), QStringLiteral("wait-idle"), 40000).value(QStringLiteral("ok")).toBool());
}

// Before alice's first desktop is replaced, one message of hers has reached bob but not carol (the
// server took nothing of it for carol's device) and another has reached nobody. Signed back in (a
// new device with a new account), the one nobody has goes out to both under its id. The one bob has
// stays the replaced device's on the server ("That message id belongs to another sender"): the new
// device cannot finish it under that id, and carol's row of it ends failed, bob keeping his one copy.
TEST_F(MessageRoadTest, AfterSigningBackInWhatTheReplacedDeviceBeganGoesOutUnderItsIdWhereTheServerTakesIt)
{
    const QString team = startTeam();
    ASSERT_FALSE(HasFailure());
    PeerProcess &a = *peers.at(QStringLiteral("alice"));
    PeerProcess &b = *peers.at(QStringLiteral("bob"));
    PeerProcess &c = *peers.at(QStringLiteral("carol"));
    const QString bobDevice = deviceOf(b);
    const QString carolDevice = deviceOf(c);
    const auto unanswered = [&](const QString &deviceId) {
        server.armRule(QJsonObject{
            {"operation", "AddMessageMutation"}, {"variables", QJsonObject{{"deviceId", deviceId}}}, {"drop", true}, {"count", 1000}});
    };
    unanswered(carolDevice);
    const QString partly = send(a, team, QJsonObject{{"text", "reached bob only"}});
    ASSERT_EQ(messagesOf(b, team, 1).count(partly), 1u);
    ASSERT_TRUE(waitRecipient(a, partly, bobDevice, 1));
    unanswered(bobDevice);
    const QString nobody = send(a, team, QJsonObject{{"text", "reached nobody"}});

    // Replaced with its rows still queued; the server takes deliveries again while it is signed out.
    signBackInAfterAnotherDesktop(a, [&] { server.control("POST", QStringLiteral("fail/clear")); });
    if (HasFatalFailure())
        return;

    const auto carolHas = messagesOf(c, team, 1);
    ASSERT_EQ(carolHas.count(nobody), 1u);
    EXPECT_EQ(carolHas.at(nobody).value(QStringLiteral("text")).toString(), QStringLiteral("reached nobody"));
    EXPECT_TRUE(waitRecipient(a, nobody, bobDevice, 1));
    EXPECT_TRUE(waitRecipient(a, nobody, carolDevice, 1));
    EXPECT_TRUE(waitRecipient(a, partly, carolDevice, 2)) << "carol's row of the message bob has never ended";
    EXPECT_EQ(statuses(show(a, partly)).at(bobDevice), 1);
    EXPECT_TRUE(a.output().contains("That message id belongs to another sender"));
    for (PeerProcess *peer : {&a, &b, &c})
        EXPECT_TRUE(
            peer->command(QStringLiteral("wait-idle 30000"), QStringLiteral("wait-idle"), 40000).value(QStringLiteral("ok")).toBool())
            << peer->name().toStdString();
    const auto bobHas = messagesOf(b, team, 2);
    EXPECT_EQ(bobHas.size(), 2u);
    EXPECT_EQ(bobHas.count(partly), 1u);
    EXPECT_EQ(bobHas.count(nobody), 1u);
    EXPECT_TRUE(show(c, partly).isEmpty()) << compactJson(show(c, partly)).toStdString();
}

// ---- attachments ----

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x & 0xff);
    }
    return bytes;
}

QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    return path;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QJsonArray attachmentsOf(PeerProcess &peer, int settled, int timeoutMs = 120000)
{
    const QJsonObject event =
        peer.command(QStringLiteral("attachments %1 %2").arg(settled).arg(timeoutMs), QStringLiteral("attachments"), timeoutMs + 20000);
    EXPECT_TRUE(event.value(QStringLiteral("ok")).toBool()) << peer.name().toStdString() << ": " << compactJson(event).toStdString();
    return event.value(QStringLiteral("attachments")).toArray();
}

QString sendFile(PeerProcess &peer, const QString &conversationId, const QString &path, const QString &thumb = {})
{
    const QString line = thumb.isEmpty() ? QStringLiteral("send-file %1 %2").arg(conversationId, quoted(path))
                                         : QStringLiteral("send-file-thumb %1 %2 %3").arg(conversationId, quoted(path), quoted(thumb));
    const QJsonObject sent = peer.command(line, QStringLiteral("send-file"), 120000);
    EXPECT_TRUE(sent.value(QStringLiteral("ok")).toBool()) << compactJson(sent).toStdString();
    return sent.value(QStringLiteral("messageId")).toString();
}

// Files of 0 B, 1 MiB and 25 MiB with thumbnails travel encrypted through the blob store and
// arrive byte for byte; a file one byte too large for the store is refused before anything is sent.
// The peer's wait for a text message (the delivery benchmark times with it): it answers the message
// of that text once its row is stored, with a time no earlier than its sending.
TEST_F(MessageRoadTest, APeerTellsWhenTheRowOfAGivenTextWasStored)
{
    PeerProcess &a = startPeer(QStringLiteral("alice"), QStringLiteral("alice"));
    PeerProcess &b = startPeer(QStringLiteral("bob"), QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")}, QString(), {&a, &b});
    const auto monotonicMs = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    };

    // (bob runs one command at a time: nothing else is asked of him while he waits.)
    const qsizetype mark = b.events().size();
    b.send(QStringLiteral("wait-message %1 %2 60000").arg(ab, quoted(QStringLiteral("the second"))));
    // bob reads the line when he gets to it: alice sends only once his wait is live.
    const QJsonObject live = b.seenFrom(mark, PeerProcess::named(QStringLiteral("wait-message-started")), 60000);
    ASSERT_TRUE(live.value(QStringLiteral("ok")).toBool()) << compactJson(live).toStdString();
    send(a, ab, QJsonObject{{"text", "the first"}});
    const double sentAt = monotonicMs();
    const QString second = send(a, ab, QJsonObject{{"text", "the second"}});
    const QJsonObject stored = b.seenFrom(mark, PeerProcess::named(QStringLiteral("wait-message")), 70000);
    const double answeredAt = monotonicMs();
    ASSERT_TRUE(stored.value(QStringLiteral("ok")).toBool()) << compactJson(stored).toStdString();
    EXPECT_EQ(stored.value(QStringLiteral("messageId")).toString(), second);
    const double storedAt = stored.value(QStringLiteral("storedAtMs")).toDouble();
    EXPECT_EQ(stored.value(QStringLiteral("waitedFromMs")).toDouble(), live.value(QStringLiteral("waitedFromMs")).toDouble());
    EXPECT_LT(stored.value(QStringLiteral("waitedFromMs")).toDouble(), sentAt);
    EXPECT_GE(storedAt, sentAt);
    EXPECT_LE(storedAt, answeredAt);
    const std::map<QString, QJsonObject> messages = messagesOf(b, ab, 2);
    EXPECT_EQ(messages.count(second), 1U);

    // One stored before the wait is answered at once; one never sent is not.
    const QJsonObject earlier =
        b.command(QStringLiteral("wait-message %1 %2 60000").arg(ab, quoted(QStringLiteral("the first"))), QStringLiteral("wait-message"));
    EXPECT_TRUE(earlier.value(QStringLiteral("ok")).toBool()) << compactJson(earlier).toStdString();
    EXPECT_NE(earlier.value(QStringLiteral("messageId")).toString(), second);
    const QJsonObject never =
        b.command(QStringLiteral("wait-message %1 %2 300").arg(ab, quoted(QStringLiteral("never sent"))), QStringLiteral("wait-message"));
    EXPECT_FALSE(never.isEmpty());
    EXPECT_FALSE(never.value(QStringLiteral("ok")).toBool()) << compactJson(never).toStdString();
}

TEST_F(MessageRoadTest, AttachmentsArriveByteIdenticalWithThumbnailsAndTooLargeOnesAreRefusedBeforeSending)
{
    PeerProcess &a = startPeer(QStringLiteral("alice"), QStringLiteral("alice"));
    PeerProcess &b = startPeer(QStringLiteral("bob"), QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = id(QStringLiteral("files"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")}, QString(), {&a, &b});

    QDir(root.path()).mkpath(QStringLiteral("outbox"));
    std::map<QString, std::pair<QByteArray, QByteArray>> sent; // message id -> file, thumbnail
    const qsizetype sizes[] = {0, 1024 * 1024, 25 * 1024 * 1024};
    for (int i = 0; i < 3; ++i) {
        const QByteArray bytes = randomBytes(sizes[i], i + 1);
        const QByteArray thumb = randomBytes(3000 + i, i + 100);
        const QString file = writeFile(root.filePath(QStringLiteral("outbox/file-%1.bin").arg(i)), bytes);
        const QString thumbFile = writeFile(root.filePath(QStringLiteral("outbox/thumb-%1.jpg").arg(i)), thumb);
        sent[sendFile(a, ab, file, thumbFile)] = {bytes, thumb};
    }
    const QJsonArray received = attachmentsOf(b, 3);
    ASSERT_EQ(received.size(), 3);
    for (const auto &value : received) {
        const QJsonObject row = value.toObject();
        const QString messageId = row.value(QStringLiteral("messageId")).toString();
        SCOPED_TRACE(row.value(QStringLiteral("filename")).toString().toStdString());
        ASSERT_EQ(sent.count(messageId), 1u);
        EXPECT_EQ(row.value(QStringLiteral("downloadStatus")).toInt(), 1);
        EXPECT_TRUE(row.value(QStringLiteral("file")).toString().endsWith(QStringLiteral(".bin")));
        EXPECT_TRUE(readFile(row.value(QStringLiteral("file")).toString()) == sent[messageId].first);
        EXPECT_TRUE(readFile(row.value(QStringLiteral("thumbFile")).toString()) == sent[messageId].second);
    }
    for (const auto &value : attachmentsOf(a, 3))
        EXPECT_EQ(value.toObject().value(QStringLiteral("uploadStatus")).toInt(), 1);

    // 104,857,552 bytes: its blob would be 104,857,616 bytes, over the store's limit.
    server.clearRequestLog();
    const QString big = root.filePath(QStringLiteral("outbox/big.bin"));
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(104857552));
    }
    const QString bigMessage = sendFile(a, ab, big);
    const QJsonArray mine = attachmentsOf(a, 4);
    const QJsonObject bigRow = findById(mine, QStringLiteral("messageId"), bigMessage);
    EXPECT_EQ(bigRow.value(QStringLiteral("uploadStatus")).toInt(), 2);
    for (const auto &value : server.requestLog()) {
        const QJsonObject request = value.toObject();
        EXPECT_NE(request.value(QStringLiteral("operationName")).toString(), QStringLiteral("BlobUploadUrlMutation"));
        EXPECT_NE(request.value(QStringLiteral("kind")).toString(), QStringLiteral("blob"));
    }
}

// Twelve attachments fetched at once: at most ten blob GETs run together; the one whose stored
// blob had a byte flipped ends failed with no file under its storage name, the others arrive.
TEST_F(MessageRoadTest, TwelveDownloadsRunAtMostTenAtOnceAndAFlippedBlobFailsWithoutAFile)
{
    PeerProcess &a = startPeer(QStringLiteral("alice"), QStringLiteral("alice"));
    startPeer(QStringLiteral("bob"), QStringLiteral("bob"));
    ASSERT_FALSE(HasFailure());
    const QString ab = id(QStringLiteral("twelve"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")}, QString(),
                       {&a, peers.at(QStringLiteral("bob")).get()});
    // Bob is away while alice sends: on his return all twelve are due at once.
    ASSERT_EQ(peers.at(QStringLiteral("bob"))->quit(), 0);
    peers.erase(QStringLiteral("bob"));

    QDir(root.path()).mkpath(QStringLiteral("outbox"));
    std::map<QString, QByteArray> sent;
    for (int i = 0; i < 12; ++i) {
        const QByteArray bytes = randomBytes(200000 + i, 50 + i);
        sent[sendFile(a, ab, writeFile(root.filePath(QStringLiteral("outbox/doc-%1.pdf").arg(i)), bytes))] = bytes;
    }
    const QJsonArray uploaded = attachmentsOf(a, 12);
    ASSERT_EQ(uploaded.size(), 12);
    const QJsonObject victim = uploaded.at(0).toObject();
    QString victimBlob;
    for (const auto &value : server.control("GET", QStringLiteral("blobs")).value(QStringLiteral("blobs")).toArray()) {
        if (value.toObject().value(QStringLiteral("attachmentId")).toString() == victim.value(QStringLiteral("attachmentId")).toString())
            victimBlob = value.toObject().value(QStringLiteral("blobId")).toString();
    }
    ASSERT_FALSE(victimBlob.isEmpty());
    server.control("POST", QStringLiteral("blobs/flip"), QJsonObject{{"blobId", victimBlob}, {"offset", 1000}});
    server.control("POST", QStringLiteral("blobs/config"), QJsonObject{{"getDelayMs", 1500}, {"resetCounters", true}});

    auto bob = std::make_unique<PeerProcess>(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), base,
                                             QStringList{QStringLiteral("--manual-clock")});
    ASSERT_EQ(bob->start(60000).value(QStringLiteral("event")).toString(), QStringLiteral("ready"));
    PeerProcess &b = *bob;
    peers[QStringLiteral("bob")] = std::move(bob);
    const QJsonArray received = attachmentsOf(b, 12);
    server.control("POST", QStringLiteral("blobs/config"), QJsonObject{{"getDelayMs", 0}});
    ASSERT_EQ(received.size(), 12);
    const QJsonObject stats = server.control("GET", QStringLiteral("blobs"));
    EXPECT_LE(stats.value(QStringLiteral("maxConcurrentGets")).toInt(), 10);
    EXPECT_GE(stats.value(QStringLiteral("maxConcurrentGets")).toInt(), 2) << "the downloads never overlapped";

    for (const auto &value : received) {
        const QJsonObject row = value.toObject();
        const QString messageId = row.value(QStringLiteral("messageId")).toString();
        if (messageId == victim.value(QStringLiteral("messageId")).toString()) {
            EXPECT_EQ(row.value(QStringLiteral("downloadStatus")).toInt(), 2);
            EXPECT_FALSE(row.contains(QStringLiteral("file")));
            const QString storageName = QString::fromLatin1(
                QCryptographicHash::hash(
                    (ab + QLatin1Char('-') + messageId + QLatin1Char('-') + row.value(QStringLiteral("attachmentId")).toString()).toUtf8(),
                    QCryptographicHash::Sha256)
                    .toHex());
            const QStringList leftovers = QDir(root.filePath(QStringLiteral("bob")))
                                              .entryList(QStringList{QLatin1Char('*') + storageName + QLatin1Char('*')}, QDir::Files);
            EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(QLatin1Char(' ')).toStdString();
        } else {
            EXPECT_EQ(row.value(QStringLiteral("downloadStatus")).toInt(), 1);
            EXPECT_TRUE(readFile(row.value(QStringLiteral("file")).toString()) == sent[messageId]);
        }
    }
}

} // namespace
} // namespace tolvic
