// A large text sent over a slow link that the receiver's download shares: the loopback link of a
// network namespace of the test's own, shaped with tc to 100 kbit/s for both directions together
// (and an MTU of 1500, as a real link has), carries the sender's upload and the receiver's sync
// answers at once. The sender's request is handed over for minutes and its answer waits behind the
// download; it is uploaded once, the server's 200 is not given up. A text of 128 KiB in CI; the
// issue's 1 MiB (an upload of about 2.8 MB, about eight minutes) with TOLVIC_FULL_SHARED_LINK=1.
// (Before, the answer to the upload was given up after five seconds of silence once it had begun,
// and the message was uploaded again.)
#include "engine_fixture.h"

#include "backend/async/clock.h"
#include "backend/repository/sync/sync_repository.h"

#include "support/log_capture.h"
#include "support/own_network.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QStandardPaths>

#include <cstdio>

namespace tolvic {
namespace {

using test::runSync;
using test::TestEngine;

using test::textPayload;

TextPayload textOf(const QString &text)
{
    return TextPayload{text, std::nullopt};
}

QStringList storedTexts(const TestEngine &engine)
{
    QStringList texts;
    for (const QueryRow &row : engine.rows(QStringLiteral("SELECT t.text FROM message m JOIN text_message t ON t.message_id = m.id "
                                                          "WHERE m.conversation_id = 'c1' ORDER BY m.rowid")))
        texts.append(row.toText(QStringLiteral("text")));
    return texts;
}

class OwnNetworkSharedLink : public test::EngineFixture {
public:
    static void SetUpTestSuite()
    {
        // Before the local server starts, so that every connection has the MTU of a real link.
        if (test::inOwnNetwork())
            EXPECT_TRUE(test::runNetworkCommand(QStringLiteral("ip"), QStringLiteral("link set lo mtu 1500").split(QLatin1Char(' '))));
        EngineFixture::SetUpTestSuite();
    }

protected:
    void TearDown() override
    {
        if (test::inOwnNetwork())
            (void)test::runNetworkCommand(QStringLiteral("tc"), QStringLiteral("qdisc del dev lo root").split(QLatin1Char(' ')));
        EngineFixture::TearDown();
    }
};

TEST_F(OwnNetworkSharedLink, ALargeTextIsUploadedOnceWhileTheReceiverDownloads)
{
    TOLVIC_SKIP_OUTSIDE_OWN_NETWORK();
    if (QStandardPaths::findExecutable(QStringLiteral("tc")).isEmpty())
        GTEST_SKIP() << "no tc command (iproute2) to shape the link";
    const bool full = qEnvironmentVariableIntValue("TOLVIC_FULL_SHARED_LINK") == 1;
    // Run by hand for now: on this loopback queue (tbf drops most of a burst, and the machine's
    // congestion control overshoots it) the receiver's answer stalls for whole retransmission
    // time-outs, and a large event's fetch can be given up for its pace again and again.
    if (!full && qEnvironmentVariableIntValue("TOLVIC_SHARED_LINK") != 1)
        GTEST_SKIP() << "the shared link runs with TOLVIC_SHARED_LINK=1 (or TOLVIC_FULL_SHARED_LINK=1)";
    const qsizetype textBytes = full ? 1024 * 1024 : 128 * 1024;
    test::LogCapture logs;
    Logger::setLevel(LogLevel::info);
    TestEngine &bo = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    TestEngine &me = addEngine(QStringLiteral("me"), QStringLiteral("me-1"));
    addConversation(QStringLiteral("c1"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
    publish();
    // The receiver's download: texts of about as many bytes as the upload, queued before it.
    QStringList expected;
    for (int i = 0; i < 8; ++i) {
        expected.append(QStringLiteral("before %1 ").arg(i) + QString(textBytes / 8, QLatin1Char('b')));
        injectMessage(bo, me, QStringLiteral("c1"), envelope(bo, textPayload(expected.last())));
    }
    const QString large = QStringLiteral("large ") + QString(textBytes, QLatin1Char('L'));
    runSync(bo.messages->sendTextMessage(QStringLiteral("c1"), textOf(large), std::nullopt, MessageChannel::tolvicOff));
    expected.append(large);
    server().control("DELETE", QStringLiteral("requests"));

    // 100 kbit/s for everything the link carries, both ways; a queue of about five seconds.
    ASSERT_TRUE(test::runNetworkCommand(
        QStringLiteral("tc"), QStringLiteral("qdisc replace dev lo root tbf rate 100kbit burst 3000 limit 65536").split(QLatin1Char(' '))));
    QElapsedTimer elapsed;
    elapsed.start();
    SyncRepositoryImpl::eventIds().clear();
    SyncRepositoryImpl sync(Clock::system());
    sync.setIncomingEventHandler(me.incoming);
    sync.start(me.session());
    // The sender's worker runs while the receiver downloads.
    runWorker(bo);
    const double sentAfter = double(elapsed.elapsed()) / 1000.0;
    // No realtime socket here: the receiver's loop is woken for the text as its frame would.
    sync.processPendingSyncEvents();
    qint64 storedAfterMs = -1;
    // Looked at four times a second: a loop that queries the database without pause keeps the
    // process so busy (under the sanitizers) that it reads its own answers slower than the floor.
    QElapsedTimer lastLook;
    test::processEventsUntil(
        [&] {
            if (lastLook.isValid() && lastLook.elapsed() < 250)
                return false;
            lastLook.start();
            if (storedTexts(me).size() == expected.size())
                storedAfterMs = elapsed.elapsed();
            return storedAfterMs >= 0;
        },
        full ? 1200000 : 400000);
    int uploads = 0;
    for (const auto &value : server().requestLog()) {
        if (value.toObject().value(QStringLiteral("operationName")).toString() == QLatin1String("AddMessageMutation"))
            ++uploads;
    }
    std::printf("shared link at 100 kbit/s: a text of %lld bytes, uploaded %d times, the worker's run ended after %.1f s; "
                "the receiver %s after %.1f s\n",
                static_cast<long long>(textBytes), uploads, sentAfter,
                storedAfterMs >= 0 ? "stored everything" : "did NOT store everything",
                double(storedAfterMs >= 0 ? storedAfterMs : elapsed.elapsed()) / 1000.0);
    if (uploads != 1 || storedAfterMs < 0) {
        // What the two clients said of their requests, to tell a given-up request from a held one.
        for (const LogEvent &event : logs.events()) {
            if (event.level >= LogLevel::info)
                std::printf("log: %s %s\n", qPrintable(event.message), qPrintable(event.error));
        }
    }
    EXPECT_EQ(uploads, 1) << "the text went to the receiver's one device once";
    EXPECT_EQ(bo.count(QStringLiteral("message_to_send")), 0) << "the worker's run delivered it";
    EXPECT_FALSE(logs.contains(QStringLiteral("The server sent nothing for")));
    ASSERT_GE(storedAfterMs, 0) << "have " << storedTexts(me).size() << " of " << expected.size();
    EXPECT_EQ(storedTexts(me), expected);
    runSync(sync.stop());
}

} // namespace
} // namespace tolvic
