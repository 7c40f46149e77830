// Messages keep flowing while the sending and then the receiving peer are killed with SIGKILL at
// random moments. TOLVIC_CRASH_KILLS (default 20 each) and TOLVIC_CRASH_MESSAGES (default 200)
// make a longer run by hand; TOLVIC_CRASH_SEED repeats one.

#include "peer_process.h"
#include "shared_server_test.h"

#include "backend/database/database.h"

#include "support/local_api_server.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>

#include <iostream>
#include <map>
#include <memory>
#include <set>

namespace tolvic {
namespace {

using test::PeerProcess;
using test::compactJson;
using test::fixtureServer;
using test::quoted;

const QString kPassword = QStringLiteral("crash pass 1");

int setting(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

class MessageCrashTest : public test::SharedServerTest {
protected:
    void SetUp() override
    {
        SharedServerTest::SetUp();
        if (HasFatalFailure())
            return;
        seedCompany({QStringLiteral("sender"), QStringLiteral("receiver")}, QStringLiteral("Crash"), kPassword);
        seed = qEnvironmentVariableIsSet("TOLVIC_CRASH_SEED") ? quint32(qEnvironmentVariableIntValue("TOLVIC_CRASH_SEED"))
                                                              : QRandomGenerator::system()->generate();
        random.seed(seed);
        std::cout << "crash test seed " << seed << " (TOLVIC_CRASH_SEED repeats it)" << std::endl;
    }

    std::unique_ptr<PeerProcess> startPeer(const QString &name)
    {
        auto peer = std::make_unique<PeerProcess>(name, root.filePath(name), base);
        const QJsonObject ready = peer->start(60000);
        EXPECT_EQ(ready.value(QStringLiteral("event")).toString(), QStringLiteral("ready")) << name.toStdString();
        return peer;
    }

    void signIn(PeerProcess &peer, const QString &user)
    {
        const QJsonObject signedIn = peer.command(QStringLiteral("sign-in %1 %2").arg(email(user), quoted(kPassword)), QStringLiteral("signIn"));
        ASSERT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << compactJson(signedIn).toStdString();
        deviceIds[user] = signedIn.value(QStringLiteral("deviceId")).toString();
    }

    // A killed peer comes back as the application does: its stored sign-in resumes.
    void restart(std::unique_ptr<PeerProcess> &peer)
    {
        const QString name = peer->name();
        peer = std::make_unique<PeerProcess>(name, root.filePath(name), base);
        const QJsonObject ready = peer->start(60000);
        ASSERT_TRUE(ready.value(QStringLiteral("signedIn")).toBool()) << name.toStdString() << " lost its sign-in: " << peer->output().toStdString();
    }

    // The messages of the conversation on one peer, by id: sender and text.
    std::map<QString, QJsonObject> messagesOf(PeerProcess &peer)
    {
        const QJsonObject event = peer.command(QStringLiteral("messages %1").arg(conversation), QStringLiteral("messages"));
        std::map<QString, QJsonObject> out;
        for (const auto &value : event.value(QStringLiteral("messages")).toArray())
            out[value.toObject().value(QStringLiteral("id")).toString()] = value.toObject();
        return out;
    }

    int ownMessages(PeerProcess &sender)
    {
        int count = 0;
        for (const auto &[messageId, message] : messagesOf(sender))
            count += message.value(QStringLiteral("sender_id")).toString() == id(QStringLiteral("sender")) ? 1 : 0;
        return count;
    }

    // Queues a few sends on the sender's input without waiting for them.
    void sendBatch(PeerProcess &sender, int count)
    {
        for (int i = 0; i < count; ++i) {
            const QString text = QStringLiteral("message %1").arg(++sent);
            sender.send(QStringLiteral("send %1 %2").arg(conversation, quoted(compactJson(QJsonObject{{"text", text}}))));
        }
    }

    void pause(int minMs, int maxMs) { test::processEventsUntil([] { return false; }, minMs + int(random.bounded(maxMs - minMs + 1))); }

    QString integrity(const QString &name, const QString &user)
    {
        auto database = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("LOCAL"), id(user), root.filePath(name)));
        const auto rows = test::runSync(database->select(Query(QStringLiteral("PRAGMA integrity_check"))));
        test::runSync(database->close());
        return rows.empty() ? QString() : rows.front().toText(QStringLiteral("integrity_check"));
    }

    QString conversation;
    std::map<QString, QString> deviceIds;
    QRandomGenerator random;
    quint32 seed = 0;
    int sent = 0;
};

TEST_F(MessageCrashTest, MessagesArriveExactlyOnceAcrossKillsOfSenderAndReceiver)
{
    const int kills = setting("TOLVIC_CRASH_KILLS", 20);
    const int messages = setting("TOLVIC_CRASH_MESSAGES", 200);
    std::unique_ptr<PeerProcess> sender = startPeer(QStringLiteral("sender"));
    std::unique_ptr<PeerProcess> receiver = startPeer(QStringLiteral("receiver"));
    signIn(*sender, QStringLiteral("sender"));
    signIn(*receiver, QStringLiteral("receiver"));
    ASSERT_FALSE(HasFailure());
    conversation = id(QStringLiteral("c"));
    const QStringList participants{id(QStringLiteral("sender")), id(QStringLiteral("receiver"))};
    server.seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", conversation}, {"conversationType", "COUPLED"},
                                                                     {"participants", QJsonArray::fromStringList(participants)}}}}});
    QJsonArray members;
    QJsonArray devices;
    for (const QString &user : {QStringLiteral("sender"), QStringLiteral("receiver")}) {
        members.append(QJsonObject{{"id", id(user)}, {"email", email(user)}, {"firstName", user}, {"lastName", "Crash"}, {"isAdmin", false}});
        devices.append(QJsonObject{{"userId", id(user)}, {"deviceIds", QJsonArray{deviceIds[user]}}});
    }
    const QJsonObject added{{"conversationType", "COUPLED"}, {"createdAt", "2026-01-01T00:00:00.000Z"}, {"id", conversation},
                            {"participants", members}, {"participantDevices", devices}};
    for (const QString &user : participants)
        server.control("POST", QStringLiteral("events"), QJsonObject{{"userId", user}, {"type", "CONVERSATION_added"}, {"payload", compactJson(added)}});
    for (PeerProcess *peer : {sender.get(), receiver.get()}) {
        ASSERT_FALSE(peer->seen(PeerProcess::rowsOf(QStringLiteral("conversation_member"), [&](const QJsonArray &rows) { return rows.size() == 2; }), 60000)
                         .isEmpty());
    }

    // The sender dies at random moments of its sends, encryptions and deliveries.
    const int half = messages / 2;
    int senderKills = 0;
    while (senderKills < kills || ownMessages(*sender) < half) {
        sendBatch(*sender, 1 + int(random.bounded(6)));
        pause(5, 250);
        sender->kill();
        ++senderKills;
        restart(sender);
        ASSERT_FALSE(HasFailure());
    }
    // Then the receiver dies at random moments of its fetches, decryptions and stores.
    int receiverKills = 0;
    while (receiverKills < kills || ownMessages(*sender) < messages) {
        sendBatch(*sender, 1 + int(random.bounded(8)));
        pause(5, 300);
        receiver->kill();
        ++receiverKills;
        pause(0, 100);
        restart(receiver);
        ASSERT_FALSE(HasFailure());
    }

    // Quiet again: every message the sender stored reached the receiver, once.
    ASSERT_TRUE(sender->command(QStringLiteral("wait-idle 120000"), QStringLiteral("wait-idle"), 130000).value(QStringLiteral("ok")).toBool());
    const std::map<QString, QJsonObject> sentMessages = messagesOf(*sender);
    const QJsonObject waited = receiver->command(QStringLiteral("receive %1 %2 120000").arg(conversation).arg(sentMessages.size()),
                                                 QStringLiteral("receive"), 130000);
    EXPECT_TRUE(waited.value(QStringLiteral("ok")).toBool()) << "the receiver has " << waited.value(QStringLiteral("messages")).toArray().size() << " of "
                                                            << sentMessages.size();
    const std::map<QString, QJsonObject> received = messagesOf(*receiver);
    EXPECT_GE(int(sentMessages.size()), messages);
    EXPECT_EQ(received.size(), sentMessages.size());
    std::set<QString> texts;
    for (const auto &[messageId, message] : sentMessages) {
        const auto found = received.find(messageId);
        ASSERT_NE(found, received.end()) << "lost: " << message.value(QStringLiteral("text")).toString().toStdString();
        EXPECT_EQ(found->second.value(QStringLiteral("text")), message.value(QStringLiteral("text")));
        EXPECT_TRUE(texts.insert(message.value(QStringLiteral("text")).toString()).second) << "sent twice";
    }
    ASSERT_TRUE(receiver->command(QStringLiteral("wait-idle 60000"), QStringLiteral("wait-idle"), 70000).value(QStringLiteral("ok")).toBool());

    // Both sessions still work, in both directions.
    const QString lastText = QStringLiteral("after %1 kills").arg(senderKills + receiverKills);
    sender->command(QStringLiteral("send %1 %2").arg(conversation, quoted(compactJson(QJsonObject{{"text", lastText}}))), QStringLiteral("send"));
    const QJsonObject last = receiver->command(QStringLiteral("receive %1 %2 60000").arg(conversation).arg(sentMessages.size() + 1),
                                               QStringLiteral("receive"), 70000);
    EXPECT_TRUE(last.value(QStringLiteral("ok")).toBool());
    receiver->command(QStringLiteral("send %1 %2").arg(conversation, quoted(compactJson(QJsonObject{{"text", "and back"}}))), QStringLiteral("send"));
    EXPECT_TRUE(sender->command(QStringLiteral("receive %1 %2 60000").arg(conversation).arg(sentMessages.size() + 2), QStringLiteral("receive"), 70000)
                    .value(QStringLiteral("ok")).toBool());
    for (PeerProcess *peer : {sender.get(), receiver.get()})
        EXPECT_TRUE(peer->command(QStringLiteral("wait-idle 60000"), QStringLiteral("wait-idle"), 70000).value(QStringLiteral("ok")).toBool());
    // Nothing the server still holds for either device but what quitting leaves.
    const QJsonObject queues = server.state().value(QStringLiteral("queues")).toObject();
    for (const QString &user : {QStringLiteral("sender"), QStringLiteral("receiver")}) {
        int messageEvents = 0;
        for (const auto &event : queues.value(deviceIds[user]).toArray())
            messageEvents += event.toObject().value(QStringLiteral("type")).toString() == QLatin1String("MESSAGE_added") ? 1 : 0;
        EXPECT_EQ(messageEvents, 0) << user.toStdString();
    }

    EXPECT_EQ(sender->quit(), 0);
    EXPECT_EQ(receiver->quit(), 0);
    EXPECT_EQ(integrity(QStringLiteral("sender"), QStringLiteral("sender")), QStringLiteral("ok"));
    EXPECT_EQ(integrity(QStringLiteral("receiver"), QStringLiteral("receiver")), QStringLiteral("ok"));
    std::cout << senderKills << " sender kills, " << receiverKills << " receiver kills, " << sentMessages.size() << " messages" << std::endl;
    if (HasFailure()) {
        std::cerr << "---- sender ----\n" << sender->output().right(20000).toStdString() << "\n---- receiver ----\n"
                  << receiver->output().right(20000).toStdString() << "\n";
    }
}

} // namespace
} // namespace tolvic
