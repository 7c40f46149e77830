// Large texts on slow links, through the whole receiving road: the local server paces every answer
// to a receiving device at that device's steady rate (a link of its own), and the device's real
// sync loop, GraphQL client and incoming handler take the texts in. Three devices of one user, on
// links of 4, 12 and 32 KiB a second, each get a text whose sync answer is about the suite's size,
// with three small texts queued behind it. The sending device is not recorded on them and the
// sender has no member row there, so the owner look-up and the conversations fetch travel the
// slow link too. One suite per answer size, so that ctest runs them side by side: the 1 MiB
// answer alone takes over four minutes at 4 KiB a second, though it costs little processor time.
#include "engine_fixture.h"

#include "backend/async/clock.h"
#include "backend/graphql/graphql_client.h"
#include "backend/repository/sync/sync_repository.h"

#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace tolvic {
namespace {

using test::runSync;
using test::TestEngine;

using test::textPayload;

// The texts of a device's messages in the conversation, in the order they were stored.
QStringList storedTexts(const TestEngine &engine, const QString &conversationId)
{
    QStringList texts;
    for (const QueryRow &row : engine.rows(Query(QStringLiteral("SELECT t.text FROM message m JOIN text_message t ON t.message_id = m.id "
                                                                "WHERE m.conversation_id = ? ORDER BY m.rowid"),
                                                 conversationId)))
        texts.append(row.toText(QStringLiteral("text")));
    return texts;
}

class SlowLinkTest : public test::EngineFixture {
protected:
    // The steady links of the table, in bytes a second.
    static constexpr qsizetype kRates[] = {4 * 1024, 12 * 1024, 32 * 1024};
    // Answers to a paced device come in steps this far apart.
    static constexpr int kStepMs = 50;

    struct Receiver {
        TestEngine *engine = nullptr;
        qsizetype rate = 0; // 0: its first fetch is dribbled a byte a second, the rest is not paced
        QStringList expected;
        std::unique_ptr<SyncRepositoryImpl> sync;
        qint64 storedAfterMs = -1;
    };

    // The SyncEventsQuery answers the server paced for a device: their sizes in bytes, in order.
    std::vector<qint64> pacedSyncAnswers(const QString &deviceId)
    {
        std::vector<qint64> sizes;
        for (const auto &value : server().requestLog()) {
            const QJsonObject entry = value.toObject();
            if (entry.value(QStringLiteral("dribbled")).toBool() && entry.value(QStringLiteral("deviceId")).toString() == deviceId
                && entry.value(QStringLiteral("operationName")).toString() == QLatin1String("SyncEventsQuery"))
                sizes.push_back(qint64(entry.value(QStringLiteral("bytes")).toDouble()));
        }
        return sizes;
    }

    // Every receiver gets one text whose sync answer (with the three small texts behind it) is at
    // least `answerBytes`; with `dribbled`, one more receiver's first fetch is dribbled a byte a
    // second by the server.
    void runTable(qsizetype answerBytes, bool dribbled)
    {
        test::LogCapture logs;
        Logger::setLevel(LogLevel::info);
        TestEngine &bo = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
        std::vector<Receiver> receivers;
        for (const qsizetype rate : kRates) {
            Receiver receiver;
            receiver.engine = &addEngine(QStringLiteral("me"), QStringLiteral("me-%1k").arg(rate / 1024));
            receiver.rate = rate;
            receivers.push_back(std::move(receiver));
        }
        if (dribbled) {
            Receiver receiver;
            receiver.engine = &addEngine(QStringLiteral("me"), QStringLiteral("me-dribbled"));
            receivers.push_back(std::move(receiver));
        }
        addConversation(QStringLiteral("c1"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
        publish();

        // The event carries the ciphertext twice (its payload text and the typed payload), each in
        // base64: eight thirds of the text, and about 9 KiB more for the envelopes and the small texts.
        const QString big = QStringLiteral("large ") + QString((answerBytes - 9 * 1024) * 3 / 8, QLatin1Char('L'));
        for (Receiver &receiver : receivers) {
            TestEngine &me = *receiver.engine;
            // Whose device this is, and that its user is a member, is asked of the server.
            me.world->addDevice(QStringLiteral("bo"), QStringLiteral("b1"), true);
            runSync(me.session().database->execute(
                Query(QStringLiteral("DELETE FROM conversation_member WHERE conversation_id = 'c1' AND user_id = 'bo'"))));
            receiver.expected = QStringList{big};
            for (int i = 0; i < 3; ++i)
                receiver.expected.append(QStringLiteral("behind %1").arg(i));
            for (const QString &text : receiver.expected)
                injectMessage(bo, me, QStringLiteral("c1"), envelope(bo, textPayload(text)));
            if (receiver.rate > 0) {
                server().armRule(QJsonObject{{"operation", "*"},
                                             {"deviceId", me.deviceId()},
                                             {"count", 100000},
                                             {"dribbleMs", kStepMs},
                                             {"dribbleBytes", int(receiver.rate * kStepMs / 1000)}});
            } else {
                server().armRule(QJsonObject{
                    {"operation", "SyncEventsQuery"}, {"deviceId", me.deviceId()}, {"count", 1}, {"dribbleMs", 1000}, {"dribbleBytes", 1}});
            }
        }

        SyncRepositoryImpl::eventIds().clear();
        QElapsedTimer elapsed;
        elapsed.start();
        for (Receiver &receiver : receivers) {
            receiver.sync = std::make_unique<SyncRepositoryImpl>(Clock::system());
            receiver.sync->setIncomingEventHandler(receiver.engine->incoming);
            receiver.sync->start(receiver.engine->session());
        }
        // Far more than the slowest link needs, so that only a text held back fails the wait.
        const int budgetMs = int(answerBytes * 1000 / kRates[0]) * 2 + 120000;
        test::processEventsUntil(
            [&] {
                bool all = true;
                for (Receiver &receiver : receivers) {
                    if (receiver.storedAfterMs < 0 && storedTexts(*receiver.engine, QStringLiteral("c1")).size() == 4)
                        receiver.storedAfterMs = elapsed.elapsed();
                    all = all && receiver.storedAfterMs >= 0;
                }
                return all;
            },
            budgetMs);
        for (Receiver &receiver : receivers) {
            const QString device = receiver.engine->deviceId();
            SCOPED_TRACE(device.toStdString());
            const std::vector<qint64> answers = pacedSyncAnswers(device);
            const qint64 answer = answers.empty() ? 0 : answers.front();
            std::printf("slow link: %s, sync answer of %lld bytes: %s after %.1f s\n",
                        receiver.rate > 0 ? qPrintable(QStringLiteral("%1 KiB/s").arg(receiver.rate / 1024)) : "1 B/s for the first fetch",
                        static_cast<long long>(answer), receiver.storedAfterMs >= 0 ? "all four texts stored" : "NOT stored",
                        double(receiver.storedAfterMs >= 0 ? receiver.storedAfterMs : elapsed.elapsed()) / 1000.0);
            EXPECT_GE(receiver.storedAfterMs, 0) << "not all texts stored after " << budgetMs / 1000 << " s: have "
                                                 << storedTexts(*receiver.engine, QStringLiteral("c1")).size();
            // In order: the large text, then the three behind it.
            EXPECT_EQ(storedTexts(*receiver.engine, QStringLiteral("c1")), receiver.expected);
            EXPECT_TRUE(test::processEventsUntil([&] { return queuedEvents(*receiver.engine).isEmpty(); }, 60000))
                << "every event acknowledged";
            ASSERT_FALSE(answers.empty());
            if (receiver.rate > 0) {
                EXPECT_GE(answer, answerBytes);
                EXPECT_LE(answer, answerBytes + 2048);
                // Fetched once, and never abandoned.
                EXPECT_EQ(answers.size(), 1u) << "the large answer came " << answers.size() << " times";
            } else {
                EXPECT_GE(receiver.storedAfterMs, GraphQLClient::kPaceWindow.count()) << "held at least a window";
            }
        }
        EXPECT_EQ(logs.contains(QStringLiteral("Abandoned a sync answer that came too slowly")), dribbled);
        for (Receiver &receiver : receivers)
            runSync(receiver.sync->stop());
    }
};

class SlowLinkAnswerOf30KiB : public SlowLinkTest {};
class SlowLinkAnswerOf150KiB : public SlowLinkTest {};
class SlowLinkAnswerOf1MiB : public SlowLinkTest {};

// Beside the three links, a server that dribbles the answer a byte a second is still abandoned,
// after one window, and the texts queued behind it arrive once it answers normally.
TEST_F(SlowLinkAnswerOf30KiB, EveryTextArrivesInOrderOnEachLinkAndADribbleIsAbandoned)
{
    runTable(30 * 1024, true);
}

TEST_F(SlowLinkAnswerOf150KiB, EveryTextArrivesInOrderOnEachLink)
{
    runTable(150 * 1024, false);
}

TEST_F(SlowLinkAnswerOf1MiB, EveryTextArrivesInOrderOnEachLink)
{
    runTable(1024 * 1024, false);
}

// A backlog of texts on a link of 100 kbit/s (12,500 bytes a second: the server paces every answer
// to the device in steps of 50 ms), whose first sync answer stalls for 10 s partway through. The
// answer is given up for its pace after the stall, its whole events are handled, and the next
// fetch brings only the rest: nothing that arrived before the stall comes again, and the backlog
// is stored about as soon as the link could carry it plus the stall. The size (203 texts of
// about 28 KB, 5.8 MB, the stall at 200 s: about nine minutes) runs with TOLVIC_FULL_BACKLOG=1;
// otherwise an eighth of it, the stall at 25 s. (Before, a stall of five seconds inside an answer
// threw away everything it had brought and the next fetch started from the beginning.)
class SlowLinkBacklogWithAStall : public SlowLinkTest {};

TEST_F(SlowLinkBacklogWithAStall, NothingReceivedBeforeTheStallIsFetchedAgain)
{
    const bool full = qEnvironmentVariableIntValue("TOLVIC_FULL_BACKLOG") == 1;
    const int textCount = full ? 203 : 26;
    const int stallAfterMs = full ? 200000 : 25000;
    constexpr int kStallMs = 10000;
    constexpr int kRate = 12500;
    test::LogCapture logs;
    Logger::setLevel(LogLevel::info);
    TestEngine &bo = addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
    TestEngine &me = addEngine(QStringLiteral("me"), QStringLiteral("me-100kbit"));
    addConversation(QStringLiteral("c1"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
    publish();
    QStringList expected;
    for (int i = 0; i < textCount; ++i) {
        // About 28 KB an event: the ciphertext twice, in base64.
        expected.append(QStringLiteral("text %1 ").arg(i) + QString(10000, QLatin1Char('t')));
        injectMessage(bo, me, QStringLiteral("c1"), envelope(bo, textPayload(expected.last())));
    }
    server().armRule(QJsonObject{{"operation", "SyncEventsQuery"},
                                 {"deviceId", me.deviceId()},
                                 {"count", 1},
                                 {"dribbleMs", kStepMs},
                                 {"dribbleBytes", kRate * kStepMs / 1000},
                                 {"stallAfterMs", stallAfterMs},
                                 {"stallMs", kStallMs}});
    server().armRule(QJsonObject{{"operation", "*"},
                                 {"deviceId", me.deviceId()},
                                 {"count", 100000},
                                 {"dribbleMs", kStepMs},
                                 {"dribbleBytes", kRate * kStepMs / 1000}});

    SyncRepositoryImpl::eventIds().clear();
    QElapsedTimer elapsed;
    elapsed.start();
    SyncRepositoryImpl sync(Clock::system());
    sync.setIncomingEventHandler(me.incoming);
    sync.start(me.session());
    qint64 storedAfterMs = -1;
    test::processEventsUntil(
        [&] {
            if (storedTexts(me, QStringLiteral("c1")).size() == textCount)
                storedAfterMs = elapsed.elapsed();
            return storedAfterMs >= 0;
        },
        full ? 1500000 : 300000);
    const std::vector<qint64> answers = pacedSyncAnswers(me.deviceId());
    ASSERT_FALSE(answers.empty());
    const qint64 linkMs = answers.front() * 1000 / kRate;
    std::printf("backlog of %d texts (%lld bytes) at 100 kbit/s, a stall of %d s at %d s: %s after %.1f s (the link carries it in %.1f s); "
                "sync answers of",
                textCount, static_cast<long long>(answers.front()), kStallMs / 1000, stallAfterMs / 1000,
                storedAfterMs >= 0 ? "all stored" : "NOT all stored",
                double(storedAfterMs >= 0 ? storedAfterMs : elapsed.elapsed()) / 1000.0, double(linkMs) / 1000.0);
    for (const qint64 answer : answers)
        std::printf(" %lld", static_cast<long long>(answer));
    std::printf(" bytes\n");
    ASSERT_GE(storedAfterMs, 0) << "have " << storedTexts(me, QStringLiteral("c1")).size() << " of " << textCount;
    EXPECT_EQ(storedTexts(me, QStringLiteral("c1")), expected) << "every text once, in order";
    EXPECT_TRUE(logs.contains(QStringLiteral("Abandoned a sync answer that came too slowly")));
    // The answers after the stall hold only what had not arrived: well under the backlog less what
    // the link carried before the stall (half of it, for a server that paces late on a loaded
    // machine).
    ASSERT_GE(answers.size(), 2u);
    const qint64 beforeStall = qint64(stallAfterMs) * kRate / 1000;
    qint64 fetchedAgain = 0;
    for (std::size_t i = 1; i < answers.size(); ++i)
        fetchedAgain += answers[i];
    EXPECT_LE(fetchedAgain, answers.front() - beforeStall / 2) << "what came before the stall was fetched again";
    EXPECT_LE(storedAfterMs, linkMs + kStallMs + 60000) << "about a minute more than the link needs, with the stall";
    runSync(sync.stop());
}

} // namespace
} // namespace tolvic
