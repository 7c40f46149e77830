// Calls on the local API server: alice and bob in the program's window (the screen driver) call,
// accept, end, decline and find each other busy as users do (the call pages connect in their
// helper processes with Chromium's fake devices); peers forge rings that must never ring.
#include "driver_process.h"
#include "peer_process.h"
#include "shared_server_test.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace tolvic {
namespace {

using test::compactJson;
using test::conversationAddedPayload;
using test::PeerProcess;
using test::quoted;

// One the sign-in screen accepts (a symbol among letters and digits).
const QString kPassword = QStringLiteral("Call#pass1");

// Alice, Bob, Carol and Mallory of one company, each in a window or a peer program. "ab" and "cb"
// are one-to-one conversations of Alice and Bob and of Carol and Bob; "mb" is a group of Mallory
// and Bob.
class CallE2eTest : public test::SharedServerTest {
protected:
    void SetUp() override
    {
        SharedServerTest::SetUp();
        if (HasFatalFailure())
            return;
        // The call pages' browser: fake camera and microphone, no sandbox (the tests run as root).
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream --use-fake-ui-for-media-stream --disable-gpu");
        seedCompany({QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol"), QStringLiteral("mallory")},
                    QStringLiteral("Call"), kPassword);
    }

    // Bob's window launched beside Alice, a peer, who is signed in (Bob is not yet).
    void launchWithAliceSignedIn(test::DriverProcess &bob)
    {
        peers[QStringLiteral("alice")] =
            std::make_unique<PeerProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base);
        PeerProcess &alice = *peers[QStringLiteral("alice")];
        ASSERT_TRUE(bob.launch() && alice.launch());
        ASSERT_FALSE(alice.waitReady(120000).isEmpty()) << alice.output().right(2000).toStdString();
        alice.send(QStringLiteral("sign-in %1 %2").arg(email(QStringLiteral("alice")), quoted(kPassword)));
        ASSERT_TRUE(alice.waitFor(PeerProcess::named(QStringLiteral("signIn")), 60000).value(QStringLiteral("ok")).toBool());
    }

    // A conversation on the server, announced to its members (or only to `announcedTo`, when
    // given), and seen by the given peers among them.
    void createConversation(const QString &conversationId, const QString &type, const QStringList &names,
                            const QStringList &announcedTo = {})
    {
        QStringList userIds;
        for (const QString &name : names)
            userIds << id(name);
        server.seed(QJsonObject{{"conversations", QJsonArray{QJsonObject{{"id", conversationId},
                                                                         {"conversationType", type},
                                                                         {"participants", QJsonArray::fromStringList(userIds)}}}}});
        const QJsonObject payload = conversationAddedPayload(server.state(), conversationId, type, userIds, QString());
        for (const QString &name : names) {
            if (!announcedTo.isEmpty() && !announcedTo.contains(name))
                continue;
            server.control("POST", QStringLiteral("events"),
                           QJsonObject{{"userId", id(name)}, {"type", "CONVERSATION_added"}, {"payload", compactJson(payload)}});
        }
        const QString lastMember = conversationId + QLatin1Char('_') + userIds.last();
        for (const QString &name : names) {
            if (!peers.count(name) || (!announcedTo.isEmpty() && !announcedTo.contains(name)))
                continue;
            const QJsonObject rows =
                peers[name]->seen(PeerProcess::rowsOf(QStringLiteral("conversation_member"),
                                                      [&](const QJsonArray &rows) {
                                                          for (const auto &row : rows) {
                                                              if (row.toObject().value(QStringLiteral("id")).toString() == lastMember)
                                                                  return true;
                                                          }
                                                          return false;
                                                      }),
                                  60000);
            EXPECT_FALSE(rows.isEmpty()) << name.toStdString() << " never saw " << conversationId.toStdString();
        }
    }

    // A signed-in peer for each name, their device ids in `deviceIds`. Fails (fatally) otherwise.
    void startPeers(const QStringList &names)
    {
        for (const QString &name : names) {
            peers[name] = std::make_unique<PeerProcess>(name, root.filePath(name), base);
            ASSERT_TRUE(peers[name]->launch());
        }
        for (const QString &name : names) {
            PeerProcess &peer = *peers[name];
            ASSERT_FALSE(peer.waitReady(120000).isEmpty()) << peer.output().right(2000).toStdString();
            peer.send(QStringLiteral("sign-in %1 %2").arg(email(name), quoted(kPassword)));
        }
        for (const QString &name : names) {
            const QJsonObject signedIn = peers[name]->waitFor(PeerProcess::named(QStringLiteral("signIn")), 60000);
            ASSERT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << compactJson(signedIn).toStdString();
            deviceIds[name] = signedIn.value(QStringLiteral("deviceId")).toString();
        }
    }

    static PeerProcess::Match phase(const QString &name)
    {
        return [name](const QJsonObject &event) {
            return event.value(QStringLiteral("event")).toString() == QLatin1String("call")
                   && event.value(QStringLiteral("phase")).toString() == name;
        };
    }

    std::map<QString, std::unique_ptr<PeerProcess>> peers;
    std::map<QString, QString> deviceIds;
};

// The texts of the message list's row of a call record with that title (and status line, when
// given), as the window shows them.
QStringList recordRow(test::DriverProcess &window, const QString &title, const QString &status)
{
    const QString line = status.isEmpty() ? QStringLiteral("wait-row Messages %1 timeout=60000").arg(quoted(title))
                                          : QStringLiteral("wait-row Messages %1 %2 timeout=60000").arg(quoted(title), quoted(status));
    EXPECT_TRUE(window.did(line));
    QStringList texts;
    for (const auto &text : window.lastAnswer().value(QStringLiteral("row")).toObject().value(QStringLiteral("texts")).toArray())
        texts.append(text.toString());
    return texts;
}

// The seconds a completed call's record shows ("3s"), or -1.
int shownSeconds(const QStringList &texts)
{
    static const QRegularExpression seconds(QStringLiteral("^(\\d+)s$"));
    for (const QString &text : texts) {
        const QRegularExpressionMatch match = seconds.match(text);
        if (match.hasMatch())
            return match.captured(1).toInt();
    }
    return -1;
}

// What runs under a program's process for its calls: the call-window helpers and the browser's
// processes below them.
struct CallProcesses {
    int helpers = 0;
    // The browser's processes (Qt WebEngine's) under the helpers.
    int engine = 0;
    // Every process found, with its program and type, for a failure's message.
    QStringList seen;
};

CallProcesses callProcessesUnder(qint64 pid)
{
    CallProcesses found;
    std::vector<qint64> parents{pid};
    while (!parents.empty()) {
        const qint64 parent = parents.back();
        parents.pop_back();
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(parent));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks.filePath(task + QStringLiteral("/children")));
            if (!children.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &word : children.readAll().split(' ')) {
                bool ok = false;
                const qint64 child = word.trimmed().toLongLong(&ok);
                if (!ok)
                    continue;
                parents.push_back(child);
                QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(child));
                if (!commandLine.open(QIODevice::ReadOnly))
                    continue;
                const QList<QByteArray> arguments = commandLine.readAll().split('\0');
                if (QFileInfo(QString::fromLocal8Bit(arguments.value(0))).fileName() == QLatin1String("tolvic_call_window"))
                    ++found.helpers;
                if (QFileInfo(QString::fromLocal8Bit(arguments.value(0))).fileName() == QLatin1String("QtWebEngineProcess"))
                    ++found.engine;
                QString type;
                for (const QByteArray &argument : arguments) {
                    if (argument.startsWith("--type="))
                        type = QString::fromLocal8Bit(argument);
                }
                found.seen.append(QFileInfo(QString::fromLocal8Bit(arguments.value(0))).fileName() + QLatin1Char(' ') + type);
            }
        }
    }
    return found;
}

// Waits until what runs under `pid` for calls satisfies `done`; the failure lists what ran.
::testing::AssertionResult callProcessesBecome(qint64 pid, const std::function<bool(const CallProcesses &)> &done, int timeoutMs = 60000)
{
    CallProcesses last;
    if (test::processEventsUntil(
            [&] {
                last = callProcessesUnder(pid);
                return done(last);
            },
            timeoutMs))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "running: " << last.seen.join(QStringLiteral(", ")).toStdString();
}

// The call windows shown on the window's X server.
int shownCallWindows(test::DriverProcess &window)
{
    const QJsonObject answer = window.act(QStringLiteral("windows \"Tolvic Call\""));
    EXPECT_TRUE(answer.value(QStringLiteral("ok")).toBool()) << compactJson(answer).toStdString();
    return answer.value(QStringLiteral("count")).toInt(-1);
}

// Alice and Bob each in the program's window. Alice calls from the open conversation's header;
// Bob's overlay rings over his screen and he answers with its buttons; Alice ends by closing her
// call window. What each conversation then shows is read from each window.
TEST_F(CallE2eTest, FromTheirWindowsAVideoCallConnectsEndsAndLeavesItsRecordOnBothScreensThenADeclineAndABusyCall)
{
    // Carol (a peer) is the call that keeps Bob busy.
    test::DriverProcess alice(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base);
    test::DriverProcess bob(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), base);
    auto carolProcess = std::make_unique<PeerProcess>(QStringLiteral("carol"), root.filePath(QStringLiteral("carol")), base);
    ASSERT_TRUE(alice.launch() && bob.launch() && carolProcess->launch());
    PeerProcess &carol = *carolProcess;
    peers[QStringLiteral("carol")] = std::move(carolProcess);
    ASSERT_FALSE(carol.waitReady(120000).isEmpty()) << carol.output().right(2000).toStdString();
    carol.send(QStringLiteral("sign-in %1 %2").arg(email(QStringLiteral("carol")), quoted(kPassword)));
    for (test::DriverProcess *window : {&alice, &bob}) {
        ASSERT_FALSE(window->waitReady(120000).isEmpty()) << window->output().right(4000).toStdString();
        ASSERT_TRUE(window->signIn(email(window->name()), kPassword));
    }
    ASSERT_TRUE(carol.waitFor(PeerProcess::named(QStringLiteral("signIn")), 60000).value(QStringLiteral("ok")).toBool());
    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")});
    createConversation(id(QStringLiteral("cb")), QStringLiteral("COUPLED"), {QStringLiteral("carol"), QStringLiteral("bob")});

    // Alice opens the conversation from her contacts and says hello; Bob opens it from his list.
    // Then Alice presses the header's "Video call".
    ASSERT_TRUE(alice.did(QStringLiteral("click Contacts role=PageTab")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Contacts \"Bob Call\" timeout=60000")));
    ASSERT_TRUE(alice.did(QStringLiteral("click Message role=Button in=\"Bob Call\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Bob Call\" role=Heading")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Enter a message...\" role=EditableText")));
    ASSERT_TRUE(alice.did(QStringLiteral("type \"hello bob\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("key Return")));
    ASSERT_TRUE(bob.did(QStringLiteral("click \"Alice Call, 1 unread\" role=ListItem timeout=60000")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-row Messages \"hello bob\"")));
    const qsizetype aliceMark = alice.events().size();
    qsizetype bobMark = bob.events().size();
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Video call\" role=Button")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text Ringing")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Incoming video call\" timeout=60000")));
    const QJsonObject ringing = bob.seenFrom(bobMark, phase(QStringLiteral("incoming")));
    EXPECT_EQ(ringing.value(QStringLiteral("peerName")).toString(), QStringLiteral("Alice Call"));
    EXPECT_TRUE(ringing.value(QStringLiteral("isVideoCall")).toBool());

    // Accepted, both pages report connected; once her page has counted four seconds Alice closes
    // her call window (the records count from when each program heard of the connection, which
    // under load comes up to a second after the page's own count starts: at least three remain).
    ASSERT_TRUE(bob.did(QStringLiteral("click Accept role=Button")));
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"Incoming video call\" gone=1")));
    ASSERT_FALSE(bob.seenFrom(bobMark, phase(QStringLiteral("connected")), 90000).isEmpty()) << bob.output().right(6000).toStdString();
    ASSERT_FALSE(alice.seenFrom(aliceMark, phase(QStringLiteral("connected")), 90000).isEmpty())
        << alice.output().right(6000).toStdString();
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text Ringing gone=1")));
    const QJsonObject fourSeconds = alice.seenFrom(
        aliceMark,
        [](const QJsonObject &event) {
            return event.value(QStringLiteral("event")).toString() == QLatin1String("call")
                   && event.value(QStringLiteral("connectedSeconds")).toInt() >= 4;
        },
        30000);
    ASSERT_FALSE(fourSeconds.isEmpty());
    ASSERT_TRUE(alice.did(QStringLiteral("close-window \"Tolvic Call\"")));
    EXPECT_FALSE(alice.seenFrom(aliceMark, phase(QString())).isEmpty());
    EXPECT_FALSE(bob.seenFrom(bobMark, phase(QString())).isEmpty());

    // Both conversations show the video call of three to four seconds and a little.
    for (test::DriverProcess *window : {&alice, &bob}) {
        SCOPED_TRACE(window->name().toStdString());
        const QStringList record = recordRow(*window, QStringLiteral("Video call"), QString());
        const int seconds = shownSeconds(record);
        EXPECT_GE(seconds, 3) << record.join(QStringLiteral(" | ")).toStdString();
        EXPECT_LE(seconds, 8) << record.join(QStringLiteral(" | ")).toStdString();
    }

    // A voice call Bob declines: each side reads the rejection its own way.
    bobMark = bob.events().size();
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Voice call\" role=Button")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Incoming voice call\" timeout=60000")));
    ASSERT_TRUE(bob.did(QStringLiteral("click Decline role=Button")));
    EXPECT_FALSE(recordRow(alice, QStringLiteral("Voice call"), QStringLiteral("User rejected the call")).isEmpty());
    EXPECT_FALSE(recordRow(bob, QStringLiteral("Voice call"), QStringLiteral("You rejected the call")).isEmpty());
    EXPECT_TRUE(bob.seenFrom(bobMark, phase(QStringLiteral("connecting")), 0).isEmpty());

    // While Carol's call rings for Bob, Alice's call finds him busy.
    bobMark = bob.events().size();
    carol.send(QStringLiteral("call %1 video").arg(id(QStringLiteral("cb"))));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Incoming video call\" timeout=60000")));
    EXPECT_EQ(bob.seenFrom(bobMark, phase(QStringLiteral("incoming"))).value(QStringLiteral("peerName")).toString(),
              QStringLiteral("Carol Call"));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Video call\" role=Button")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"User is busy\" timeout=60000")));
    EXPECT_FALSE(recordRow(alice, QStringLiteral("Video call"), QStringLiteral("User is busy")).isEmpty());
    // The call pages made ready while these calls rang go with them.
    const auto nothingRuns = [](const CallProcesses &running) { return running.helpers == 0 && running.engine == 0; };
    EXPECT_TRUE(callProcessesBecome(alice.processId(), nothingRuns)) << "Alice's call page still runs";
    carol.send(QStringLiteral("end"));
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"Incoming video call\" gone=1 timeout=60000")));
    EXPECT_TRUE(callProcessesBecome(bob.processId(), nothingRuns)) << "Bob's call page still runs";

    EXPECT_EQ(alice.quit(60000), 0);
    EXPECT_EQ(bob.quit(60000), 0);
}

// While a call rings (and dials) its call page is made ready behind no window: the helper runs
// and its page is loaded, so that Accept only connects. A call that ends unanswered leaves
// nothing of it running; an accepted one shows its window and connects. Bob is in the program's
// window, Alice a peer.
TEST_F(CallE2eTest, WhileACallRingsItsPageWaitsBehindNoWindowAndAnUnansweredCallLeavesNothingRunning)
{
    test::DriverProcess bob(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), base);
    ASSERT_NO_FATAL_FAILURE(launchWithAliceSignedIn(bob));
    PeerProcess &alice = *peers[QStringLiteral("alice")];
    ASSERT_FALSE(bob.waitReady(120000).isEmpty()) << bob.output().right(4000).toStdString();
    ASSERT_TRUE(bob.signIn(email(QStringLiteral("bob")), kPassword));
    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")});
    ASSERT_FALSE(HasFailure());

    const auto nothingRuns = [](const CallProcesses &running) { return running.helpers == 0 && running.engine == 0; };
    // The helper with the browser's processes under it (which of them renders the page their
    // command lines do not tell).
    const auto pageReady = [](const CallProcesses &running) { return running.helpers == 1 && running.engine >= 1; };
    // Rings Bob with Alice's video call; his page (and hers, dialling) is loaded, no window shown.
    const auto ring = [&] {
        const qsizetype bobMark = bob.events().size();
        alice.send(QStringLiteral("call %1 video").arg(ab));
        EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"Incoming video call\" timeout=60000")));
        EXPECT_FALSE(bob.seenFrom(bobMark, phase(QStringLiteral("incoming")), 60000).isEmpty());
        EXPECT_TRUE(callProcessesBecome(bob.processId(), pageReady)) << "Bob rings without a ready call page";
        EXPECT_TRUE(callProcessesBecome(alice.processId(), pageReady)) << "Alice dials without a ready call page\n"
                                                                       << alice.output().right(3000).toStdString();
        EXPECT_EQ(shownCallWindows(bob), 0);
        return bobMark;
    };

    struct Unanswered {
        const char *name;
        std::function<void()> end;
    };
    const std::vector<Unanswered> endings = {
        {"Bob declines", [&] { EXPECT_TRUE(bob.did(QStringLiteral("click Decline role=Button"))); }},
        {"Alice cancels", [&] { alice.send(QStringLiteral("end")); }},
    };
    for (const Unanswered &ending : endings) {
        SCOPED_TRACE(ending.name);
        const qsizetype bobMark = ring();
        ASSERT_FALSE(HasFailure());
        const qsizetype aliceMark = alice.events().size();
        ending.end();
        EXPECT_FALSE(bob.seenFrom(bobMark, phase(QString()), 60000).isEmpty());
        EXPECT_FALSE(alice.seenFrom(aliceMark, phase(QString()), 60000).isEmpty());
        EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"Incoming video call\" gone=1")));
        EXPECT_TRUE(callProcessesBecome(bob.processId(), nothingRuns)) << "Bob's call page still runs";
        EXPECT_TRUE(callProcessesBecome(alice.processId(), nothingRuns)) << "Alice's call page still runs";
        EXPECT_EQ(shownCallWindows(bob), 0);
        EXPECT_TRUE(bob.seenFrom(bobMark, phase(QStringLiteral("connecting")), 0).isEmpty());
    }

    // Accepted: the window comes up and the call connects on both sides; ended, nothing stays.
    const qsizetype bobMark = ring();
    ASSERT_FALSE(HasFailure());
    const qsizetype aliceMark = alice.events().size();
    ASSERT_TRUE(bob.did(QStringLiteral("click Accept role=Button")));
    ASSERT_FALSE(bob.seenFrom(bobMark, phase(QStringLiteral("connected")), 90000).isEmpty()) << bob.output().right(6000).toStdString();
    ASSERT_FALSE(alice.seenFrom(aliceMark, phase(QStringLiteral("connected")), 90000).isEmpty())
        << alice.output().right(6000).toStdString();
    EXPECT_TRUE(test::processEventsUntil([&] { return shownCallWindows(bob) == 1; }, 30000));
    alice.send(QStringLiteral("end"));
    EXPECT_FALSE(bob.seenFrom(bobMark, phase(QString()), 60000).isEmpty());
    EXPECT_TRUE(callProcessesBecome(bob.processId(), nothingRuns)) << "Bob's call page still runs";
    EXPECT_TRUE(callProcessesBecome(alice.processId(), nothingRuns)) << "Alice's call page still runs";
    EXPECT_EQ(shownCallWindows(bob), 0);
    EXPECT_EQ(bob.quit(60000), 0);
}

// Mallory, who is in no one-to-one conversation with Bob, cannot make him ring: the server refuses
// a conversation she is not in, and Bob drops a group or a conversation named falsely. Alice's
// real call, sent after them, is the first that rings (calls are handled in arrival order).
TEST_F(CallE2eTest, ForgedRingsNeverRing)
{
    ASSERT_NO_FATAL_FAILURE(startPeers({QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("mallory")}));
    PeerProcess &alice = *peers[QStringLiteral("alice")];
    PeerProcess &bob = *peers[QStringLiteral("bob")];
    PeerProcess &mallory = *peers[QStringLiteral("mallory")];
    const QString ab = id(QStringLiteral("ab"));
    const QString mb = id(QStringLiteral("mb"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")});
    createConversation(mb, QStringLiteral("GROUP"), {QStringLiteral("mallory"), QStringLiteral("bob")});

    const QString forgedCallId = QStringLiteral("33333333-2222-4333-8444-555555555555");
    const QString bobDevice = deviceIds.at(QStringLiteral("bob"));
    const auto forged = [&](const QString &conversationId, const QString &named) {
        QJsonObject signal{{"callId", forgedCallId},
                           {"type", "incomingCall"},
                           {"callMode", "video"},
                           {"conversationId", named},
                           {"callerUserId", id(QStringLiteral("alice"))},
                           {"callerName", "Alice Call"}};
        return mallory.command(QStringLiteral("call-signal %1 %2 %3").arg(conversationId, bobDevice, quoted(compactJson(signal))),
                               QStringLiteral("call-signal"));
    };
    EXPECT_FALSE(forged(ab, ab).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(forged(mb, ab).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(forged(mb, mb).value(QStringLiteral("ok")).toBool());

    alice.send(QStringLiteral("call %1 audio").arg(ab));
    const QJsonObject outgoing = alice.waitFor(phase(QStringLiteral("outgoing")));
    ASSERT_FALSE(outgoing.isEmpty());
    const QJsonObject firstRing = bob.seen(phase(QStringLiteral("incoming")), 60000);
    ASSERT_FALSE(firstRing.isEmpty()) << bob.output().right(4000).toStdString();
    EXPECT_EQ(firstRing.value(QStringLiteral("callId")).toString(), outgoing.value(QStringLiteral("callId")).toString());
    EXPECT_NE(firstRing.value(QStringLiteral("callId")).toString(), forgedCallId);
    alice.send(QStringLiteral("end"));
    EXPECT_FALSE(bob.waitFor(phase(QString())).isEmpty());
}

// A call right behind a large text still rings, and the text costs no reconnection: the server
// sends the text's ciphertext in its socket frame (a text of 1 MiB makes a frame of about 1.4 MB),
// which the socket reads like any frame of an event the sync loop can read. (Before, a frame above
// 1 MiB ended the connection, and a signal right behind it was lost or came after the
// reconnection.)
TEST_F(CallE2eTest, ACallRightBehindALargeTextRingsWithoutAReconnection)
{
    ASSERT_NO_FATAL_FAILURE(startPeers({QStringLiteral("alice"), QStringLiteral("bob")}));
    PeerProcess &alice = *peers[QStringLiteral("alice")];
    PeerProcess &bob = *peers[QStringLiteral("bob")];
    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")});
    ASSERT_FALSE(HasFailure());
    const auto connections = [&] { return bob.output().count("WS is now ready!"); };
    ASSERT_EQ(connections(), 1);

    const QString text = QStringLiteral("large ") + QString(1024 * 1024, QLatin1Char('L'));
    const QJsonObject sent =
        alice.command(QStringLiteral("send %1 %2").arg(ab, quoted(compactJson(QJsonObject{{"text", text}}))), QStringLiteral("send"));
    ASSERT_TRUE(sent.value(QStringLiteral("ok")).toBool()) << compactJson(sent).toStdString();
    // Delivered: the server has sent its frame to Bob's socket.
    ASSERT_TRUE(alice.command(QStringLiteral("wait-idle 60000"), QStringLiteral("wait-idle"), 70000).value(QStringLiteral("ok")).toBool());
    const QString callId = QStringLiteral("44444444-2222-4333-8444-555555555555");
    const QJsonObject ring{{"callId", callId},
                           {"type", "incomingCall"},
                           {"callMode", "audio"},
                           {"conversationId", ab},
                           {"callerUserId", id(QStringLiteral("alice"))},
                           {"callerName", "Alice Call"}};
    const QJsonObject signalled =
        alice.command(QStringLiteral("call-signal %1 %2 %3").arg(ab, deviceIds.at(QStringLiteral("bob")), quoted(compactJson(ring))),
                      QStringLiteral("call-signal"));
    ASSERT_TRUE(signalled.value(QStringLiteral("ok")).toBool()) << compactJson(signalled).toStdString();

    const QJsonObject ringing = bob.seen(phase(QStringLiteral("incoming")), 60000);
    ASSERT_FALSE(ringing.isEmpty()) << bob.output().right(4000).toStdString();
    EXPECT_EQ(ringing.value(QStringLiteral("callId")).toString(), callId);
    const QJsonObject stored =
        bob.command(QStringLiteral("wait-message %1 %2 60000").arg(ab, quoted(text)), QStringLiteral("wait-message"), 70000);
    EXPECT_TRUE(stored.value(QStringLiteral("ok")).toBool()) << "the text never arrived";
    EXPECT_EQ(connections(), 1) << "the text's frame cost a reconnection";
    EXPECT_FALSE(bob.output().contains("code: 1009"));
    bob.send(QStringLiteral("decline"));
    EXPECT_FALSE(bob.waitFor(phase(QString())).isEmpty());
}

// A first call from a new contact: Alice (a peer) made the conversation after Bob's window had
// synchronised, and nothing announces it to him, so her call names a conversation his window
// has not stored. It fetches once and rings over his screen; he declines it with the overlay.
TEST_F(CallE2eTest, AFirstCallFromANewContactRingsInTheWindow)
{
    test::DriverProcess bob(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), base);
    ASSERT_NO_FATAL_FAILURE(launchWithAliceSignedIn(bob));
    PeerProcess &alice = *peers[QStringLiteral("alice")];
    // A group of Carol's and Bob's, on the server before he signs in: once his list shows it,
    // his window has read the server's conversations.
    server.seed(QJsonObject{
        {"conversations", QJsonArray{QJsonObject{{"id", id(QStringLiteral("crew"))},
                                                 {"conversationType", "GROUP"},
                                                 {"name", "Call crew"},
                                                 {"participants", QJsonArray{id(QStringLiteral("carol")), id(QStringLiteral("bob"))}}}}}});
    ASSERT_FALSE(bob.waitReady(120000).isEmpty()) << bob.output().right(4000).toStdString();
    ASSERT_TRUE(bob.signIn(email(QStringLiteral("bob")), kPassword));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-row Conversations \"Call crew\" timeout=60000")));

    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")}, {QStringLiteral("alice")});
    ASSERT_FALSE(HasFailure());
    const qsizetype bobMark = bob.events().size();
    alice.send(QStringLiteral("call %1 audio").arg(ab));
    const QJsonObject outgoing = alice.waitFor(phase(QStringLiteral("outgoing")));
    ASSERT_FALSE(outgoing.isEmpty()) << alice.output().right(4000).toStdString();
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Incoming voice call\" timeout=60000"))) << bob.output().right(6000).toStdString();
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"Alice Call\"")));
    const QJsonObject ringing = bob.seenFrom(bobMark, phase(QStringLiteral("incoming")));
    EXPECT_EQ(ringing.value(QStringLiteral("peerName")).toString(), QStringLiteral("Alice Call"));
    EXPECT_FALSE(ringing.value(QStringLiteral("isVideoCall")).toBool());

    ASSERT_TRUE(bob.did(QStringLiteral("click Decline role=Button")));
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"Incoming voice call\" gone=1")));
    EXPECT_FALSE(alice.waitFor(phase(QString())).isEmpty());
    EXPECT_EQ(bob.quit(60000), 0);
}

// While the forced-update screen covers Bob's window nothing there could show or answer a call:
// Alice's call is answered busy at once instead of ringing unseen.
TEST_F(CallE2eTest, UnderTheForcedUpdateScreenACallIsAnsweredBusyAtOnce)
{
    // Bob signed in on an earlier run of his window.
    {
        test::DriverProcess earlier(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), base);
        ASSERT_TRUE(earlier.launch());
        ASSERT_FALSE(earlier.waitReady(120000).isEmpty()) << earlier.output().right(4000).toStdString();
        ASSERT_TRUE(earlier.signIn(email(QStringLiteral("bob")), kPassword));
        ASSERT_EQ(earlier.quit(60000), 0);
    }
    peers[QStringLiteral("alice")] = std::make_unique<PeerProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base);
    PeerProcess &alice = *peers[QStringLiteral("alice")];
    ASSERT_TRUE(alice.launch());
    ASSERT_FALSE(alice.waitReady(120000).isEmpty()) << alice.output().right(2000).toStdString();
    alice.send(QStringLiteral("sign-in %1 %2").arg(email(QStringLiteral("alice")), quoted(kPassword)));
    ASSERT_TRUE(alice.waitFor(PeerProcess::named(QStringLiteral("signIn")), 60000).value(QStringLiteral("ok")).toBool());
    const QString ab = id(QStringLiteral("ab"));
    createConversation(ab, QStringLiteral("COUPLED"), {QStringLiteral("alice"), QStringLiteral("bob")});
    ASSERT_FALSE(HasFailure());

    // The server now supports no version below 99; the other tests share it, so it is put back.
    const QJsonObject versions =
        server.control("POST", QStringLiteral("config"), QJsonObject{}).value(QStringLiteral("versions")).toObject();
    struct PutBack {
        test::LocalApiServer &server;
        QJsonObject versions;
        ~PutBack() { server.control("POST", QStringLiteral("config"), QJsonObject{{"versions", versions}}); }
    } putBack{server, versions};
    server.control("POST", QStringLiteral("config"),
                   QJsonObject{{"versions", QJsonObject{{"latestAvailableDesktop", "99.0.0"}, {"latestSupportedDesktop", "99.0.0"}}}});

    test::DriverProcess bob(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), base);
    ASSERT_TRUE(bob.launch());
    ASSERT_FALSE(bob.waitReady(120000).isEmpty()) << bob.output().right(4000).toStdString();
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Update Required\" timeout=60000")));

    alice.send(QStringLiteral("call %1 video").arg(ab));
    ASSERT_FALSE(alice.waitFor(phase(QStringLiteral("outgoing"))).isEmpty());
    EXPECT_FALSE(alice.waitFor(phase(QStringLiteral("busy")), 60000).isEmpty()) << alice.output().right(4000).toStdString();
    EXPECT_TRUE(bob.seenFrom(0, phase(QStringLiteral("incoming")), 0).isEmpty());
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"Update Required\" timeout=1")));
    EXPECT_EQ(bob.quit(60000), 0);
}

} // namespace
} // namespace tolvic
