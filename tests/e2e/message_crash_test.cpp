// Messages keep flowing while the sending and then the receiving peer are killed with SIGKILL at
// random moments. Each phase kills for a time budget (at least three kills, two when late) and
// starts no round late into the test, so that a slow or loaded machine runs fewer rounds rather
// than reaching the test's time limit; TOLVIC_CRASH_KILLS=60 TOLVIC_CRASH_MESSAGES=400 make a
// longer run by hand (that many kills per phase, and at least that many messages),
// TOLVIC_CRASH_SECONDS another budget per phase, and TOLVIC_CRASH_SEED repeats a run's choices.

#include "peer_process.h"
#include "shared_server_test.h"

#include "backend/database/database.h"

#include "support/crash_rounds.h"
#include "support/local_api_server.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>

namespace tolvic {
namespace {

using test::compactJson;
using test::fixtureServer;
using test::PeerProcess;
using test::quoted;

const QString kPassword = QStringLiteral("crash pass 1");

int setting(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// Seconds each kill phase runs by default, and the latest moments (seconds into the test) at
// which a round of each phase starts: what follows the rounds keeps the rest of ctest's 300 s.
constexpr int kPhaseSeconds = 20;
constexpr int kLatestSenderKill = 50;
constexpr int kLatestReceiverKill = 90;
constexpr int kMinimumKills = 3;

class MessageCrashTest : public test::SharedServerTest {
protected:
    void SetUp() override
    {
        sinceStart.start();
        SharedServerTest::SetUp();
        if (HasFatalFailure())
            return;
        seedCompany({QStringLiteral("sender"), QStringLiteral("receiver")}, QStringLiteral("Crash"), kPassword);
        // A seed is any 32-bit number, so it is read unsigned (a signed read turns half of them into 0).
        bool given = false;
        const quint32 wanted = qEnvironmentVariable("TOLVIC_CRASH_SEED").toUInt(&given);
        seed = given ? wanted : QRandomGenerator::system()->generate();
        random.seed(seed);
        std::cout << "crash test seed " << seed << " (TOLVIC_CRASH_SEED repeats it)" << std::endl;
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "crash test seed " << seed << "; " << senderKills << " sender kills, " << receiverKills << " receiver kills, "
                      << sent << " messages queued\n";
            for (const auto *peer : {sender.get(), receiver.get()}) {
                if (peer)
                    std::cerr << "---- " << peer->name().toStdString() << " ----\n" << peer->output().right(20000).toStdString() << "\n";
            }
        }
        SharedServerTest::TearDown();
    }

    // Sends one command and answers its event. A missing answer, or one whose "ok" is false,
    // fails the test with what was waited for and how long.
    QJsonObject expectAnswer(PeerProcess &peer, const QString &line, const QString &event, int timeoutMs, const QString &what)
    {
        const QJsonObject answer = peer.command(line, event, timeoutMs);
        if (answer.isEmpty()) {
            ADD_FAILURE() << peer.name().toStdString() << ": no \"" << event.toStdString() << "\" answer within " << timeoutMs / 1000
                          << " s while waiting for " << what.toStdString() << (peer.isRunning() ? "" : " (the peer had ended)");
        } else if (answer.contains(QStringLiteral("ok")) && !answer.value(QStringLiteral("ok")).toBool()) {
            ADD_FAILURE() << peer.name().toStdString() << ": " << what.toStdString() << " did not happen within " << timeoutMs / 1000
                          << " s: " << compactJson(answer).left(2000).toStdString();
        }
        return answer;
    }

    std::unique_ptr<PeerProcess> startPeer(const QString &name)
    {
        auto peer = std::make_unique<PeerProcess>(name, root.filePath(name), base);
        const QJsonObject ready = peer->start(60000);
        EXPECT_EQ(ready.value(QStringLiteral("event")).toString(), QStringLiteral("ready"))
            << name.toStdString() << " did not report \"ready\" within 60 s of its start";
        return peer;
    }

    void signIn(PeerProcess &peer, const QString &user)
    {
        const QJsonObject signedIn = expectAnswer(peer, QStringLiteral("sign-in %1 %2").arg(email(user), quoted(kPassword)),
                                                  QStringLiteral("signIn"), 60000, QStringLiteral("its sign-in"));
        ASSERT_TRUE(signedIn.value(QStringLiteral("ok")).toBool());
        deviceIds[user] = signedIn.value(QStringLiteral("deviceId")).toString();
    }

    // A killed peer comes back as the application does: its stored sign-in resumes.
    void restart(std::unique_ptr<PeerProcess> &peer)
    {
        const QString name = peer->name();
        peer = std::make_unique<PeerProcess>(name, root.filePath(name), base);
        const QJsonObject ready = peer->start(60000);
        ASSERT_FALSE(ready.isEmpty()) << name.toStdString() << " did not report \"ready\" within 60 s of its restart";
        ASSERT_TRUE(ready.value(QStringLiteral("signedIn")).toBool()) << name.toStdString() << " lost its sign-in";
    }

    // The messages of the conversation on one peer, by id: sender and text.
    std::map<QString, QJsonObject> messagesOf(PeerProcess &peer)
    {
        const QJsonObject event = expectAnswer(peer, QStringLiteral("messages %1").arg(conversation), QStringLiteral("messages"), 60000,
                                               QStringLiteral("the list of messages"));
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

    // Where the test is, with the time since its start (a slow run shows where it spent it).
    void progress(const QString &what) const
    {
        std::cout << QString::number(double(sinceStart.elapsed()) / 1000, 'f', 1).rightJustified(6).toStdString()
                  << " s: " << what.toStdString() << std::endl;
    }

    void pause(int minMs, int maxMs)
    {
        test::processEventsUntil([] { return false; }, minMs + int(random.bounded(maxMs - minMs + 1)));
    }

    QString integrity(const QString &name, const QString &user)
    {
        auto database =
            std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("LOCAL"), id(user), root.filePath(name)));
        const auto rows = test::runSync(database->select(Query(QStringLiteral("PRAGMA integrity_check"))));
        test::runSync(database->close());
        return rows.empty() ? QString() : rows.front().toText(QStringLiteral("integrity_check"));
    }

    QElapsedTimer sinceStart;
    QString conversation;
    std::map<QString, QString> deviceIds;
    QRandomGenerator random;
    quint32 seed = 0;
    int sent = 0;
    int senderKills = 0;
    int receiverKills = 0;
    std::unique_ptr<PeerProcess> sender;
    std::unique_ptr<PeerProcess> receiver;
};

TEST_F(MessageCrashTest, MessagesArriveExactlyOnceAcrossKillsOfSenderAndReceiver)
{
    // Counted runs also ask for a number of messages; timed runs take what the rounds send.
    const int messages = setting("TOLVIC_CRASH_MESSAGES", 0);
    sender = startPeer(QStringLiteral("sender"));
    receiver = startPeer(QStringLiteral("receiver"));
    signIn(*sender, QStringLiteral("sender"));
    signIn(*receiver, QStringLiteral("receiver"));
    ASSERT_FALSE(HasFailure());
    progress(QStringLiteral("both peers started and signed in"));
    conversation = id(QStringLiteral("c"));
    const QStringList participants{id(QStringLiteral("sender")), id(QStringLiteral("receiver"))};
    server.seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", conversation},
                                                                     {"conversationType", "COUPLED"},
                                                                     {"participants", QJsonArray::fromStringList(participants)}}}}});
    QJsonArray members;
    QJsonArray devices;
    for (const QString &user : {QStringLiteral("sender"), QStringLiteral("receiver")}) {
        members.append(
            QJsonObject{{"id", id(user)}, {"email", email(user)}, {"firstName", user}, {"lastName", "Crash"}, {"isAdmin", false}});
        devices.append(QJsonObject{{"userId", id(user)}, {"deviceIds", QJsonArray{deviceIds[user]}}});
    }
    const QJsonObject added{{"conversationType", "COUPLED"},
                            {"createdAt", "2026-01-01T00:00:00.000Z"},
                            {"id", conversation},
                            {"participants", members},
                            {"participantDevices", devices}};
    for (const QString &user : participants)
        server.control("POST", QStringLiteral("events"),
                       QJsonObject{{"userId", user}, {"type", "CONVERSATION_added"}, {"payload", compactJson(added)}});
    for (PeerProcess *peer : {sender.get(), receiver.get()}) {
        ASSERT_FALSE(
            peer->seen(PeerProcess::rowsOf(QStringLiteral("conversation_member"), [&](const QJsonArray &rows) { return rows.size() == 2; }),
                       60000)
                .isEmpty())
            << peer->name().toStdString() << " did not store both members of the conversation within 60 s";
    }
    progress(QStringLiteral("the conversation is on both peers"));

    // The sender dies at random moments of its sends, encryptions and deliveries.
    test::CrashRounds senderRounds(sinceStart, kPhaseSeconds, kLatestSenderKill, kMinimumKills);
    std::cout << "sender kills: " << senderRounds.describe().toStdString() << std::endl;
    while (senderRounds.another(senderKills) || (messages > 0 && ownMessages(*sender) < messages / 2)) {
        sendBatch(*sender, 1 + int(random.bounded(6)));
        pause(5, 250);
        sender->kill();
        ++senderKills;
        restart(sender);
        ASSERT_FALSE(HasFailure());
    }
    progress(QStringLiteral("sender kills: ") + senderRounds.outcome(senderKills));
    // Then the receiver dies at random moments of its fetches, decryptions and stores.
    test::CrashRounds receiverRounds(sinceStart, kPhaseSeconds, kLatestReceiverKill, kMinimumKills);
    std::cout << "receiver kills: " << receiverRounds.describe().toStdString() << std::endl;
    while (receiverRounds.another(receiverKills) || (messages > 0 && ownMessages(*sender) < messages)) {
        sendBatch(*sender, 1 + int(random.bounded(8)));
        pause(5, 300);
        receiver->kill();
        ++receiverKills;
        pause(0, 100);
        restart(receiver);
        ASSERT_FALSE(HasFailure());
    }

    progress(QStringLiteral("receiver kills: %1; %2 messages queued").arg(receiverRounds.outcome(receiverKills)).arg(sent));

    // Quiet again: every message the sender stored reached the receiver, once.
    expectAnswer(*sender, QStringLiteral("wait-idle 120000"), QStringLiteral("wait-idle"), 130000,
                 QStringLiteral("the sender's outgoing queues to empty (\"left\": rows still queued)"));
    ASSERT_FALSE(HasFailure());
    progress(QStringLiteral("the sender's queues are empty"));
    const std::map<QString, QJsonObject> sentMessages = messagesOf(*sender);
    const QJsonObject waited = receiver->command(QStringLiteral("receive %1 %2 120000").arg(conversation).arg(sentMessages.size()),
                                                 QStringLiteral("receive"), 130000);
    EXPECT_TRUE(waited.value(QStringLiteral("ok")).toBool())
        << "waited 120 s for the receiver to store all " << sentMessages.size() << " messages the sender stored; it has "
        << waited.value(QStringLiteral("messages")).toArray().size() << (waited.isEmpty() ? " (no answer)" : "");
    progress(QStringLiteral("the receiver has stored them"));
    const std::map<QString, QJsonObject> received = messagesOf(*receiver);
    EXPECT_GE(int(sentMessages.size()), std::max(messages, 1));
    EXPECT_EQ(received.size(), sentMessages.size());
    std::set<QString> texts;
    for (const auto &[messageId, message] : sentMessages) {
        const auto found = received.find(messageId);
        ASSERT_NE(found, received.end()) << "lost: " << message.value(QStringLiteral("text")).toString().toStdString();
        EXPECT_EQ(found->second.value(QStringLiteral("text")), message.value(QStringLiteral("text")));
        EXPECT_TRUE(texts.insert(message.value(QStringLiteral("text")).toString()).second) << "sent twice";
    }
    expectAnswer(*receiver, QStringLiteral("wait-idle 60000"), QStringLiteral("wait-idle"), 70000,
                 QStringLiteral("the receiver's outgoing queues (receipts) to empty"));

    progress(QStringLiteral("the receiver's receipts went out"));

    // Both sessions still work, in both directions.
    const QString lastText = QStringLiteral("after %1 kills").arg(senderKills + receiverKills);
    expectAnswer(*sender, QStringLiteral("send %1 %2").arg(conversation, quoted(compactJson(QJsonObject{{"text", lastText}}))),
                 QStringLiteral("send"), 60000, QStringLiteral("the last message's send"));
    expectAnswer(*receiver, QStringLiteral("receive %1 %2 60000").arg(conversation).arg(sentMessages.size() + 1), QStringLiteral("receive"),
                 70000, QStringLiteral("the last message at the receiver"));
    expectAnswer(*receiver, QStringLiteral("send %1 %2").arg(conversation, quoted(compactJson(QJsonObject{{"text", "and back"}}))),
                 QStringLiteral("send"), 60000, QStringLiteral("the answer's send"));
    expectAnswer(*sender, QStringLiteral("receive %1 %2 60000").arg(conversation).arg(sentMessages.size() + 2), QStringLiteral("receive"),
                 70000, QStringLiteral("the answer at the sender"));
    for (PeerProcess *peer : {sender.get(), receiver.get()})
        expectAnswer(*peer, QStringLiteral("wait-idle 60000"), QStringLiteral("wait-idle"), 70000,
                     QStringLiteral("its outgoing queues to empty at the end"));
    progress(QStringLiteral("a message each way went through"));
    // Nothing the server still holds for either device but what quitting leaves.
    const QJsonObject queues = server.state().value(QStringLiteral("queues")).toObject();
    for (const QString &user : {QStringLiteral("sender"), QStringLiteral("receiver")}) {
        int messageEvents = 0;
        for (const auto &event : queues.value(deviceIds[user]).toArray())
            messageEvents += event.toObject().value(QStringLiteral("type")).toString() == QLatin1String("MESSAGE_added") ? 1 : 0;
        EXPECT_EQ(messageEvents, 0) << "message events still on the server for " << user.toStdString();
    }

    EXPECT_EQ(sender->quit(), 0) << "the sender's exit status after quit";
    EXPECT_EQ(receiver->quit(), 0) << "the receiver's exit status after quit";
    EXPECT_EQ(integrity(QStringLiteral("sender"), QStringLiteral("sender")), QStringLiteral("ok"));
    EXPECT_EQ(integrity(QStringLiteral("receiver"), QStringLiteral("receiver")), QStringLiteral("ok"));
    std::cout << senderKills << " sender kills, " << receiverKills << " receiver kills, " << sentMessages.size() << " messages"
              << std::endl;
}

} // namespace
} // namespace tolvic
