// When a request has failed on the link, through the whole receiving road: a device's real sync
// loop, GraphQL client and incoming handler against the local server, which holds a sync request
// unanswered or dribbles its answer. Each case runs on a fresh client and, in the suite
// LinkFailureAfterAHistory, after a history of ten dribbled answers followed by normal ones: its
// bounds hold in both, for the client judges every request alone. (Before, each abandoned answer
// halved the pace the client held its next requests to, down to a byte a second: after ten, a sync
// request the server never answered was waited for over an hour, and a dribble of a byte or two a
// second was never given up.)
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
#include <memory>

namespace tolvic {
namespace {

using test::runSync;
using test::TestEngine;

using test::textPayload;

class LinkFailureTest : public test::EngineFixture {
protected:
    // Given up within the client's time-out and its back-off.
    static constexpr qint64 kGivenUpMs = 15000;

    void SetUp() override
    {
        EngineFixture::SetUp();
        m_logs = std::make_unique<test::LogCapture>();
        Logger::setLevel(LogLevel::info);
        m_bo = &addEngine(QStringLiteral("bo"), QStringLiteral("b1"));
        m_me = &addEngine(QStringLiteral("me"), QStringLiteral("me-1"));
        addConversation(QStringLiteral("c1"), ConversationType::oneToOne, {QStringLiteral("me"), QStringLiteral("bo")});
        publish();
        SyncRepositoryImpl::eventIds().clear();
        m_sync = std::make_unique<SyncRepositoryImpl>(Clock::system());
        m_sync->setIncomingEventHandler(m_me->incoming);
        m_sync->start(m_me->session());
    }

    void TearDown() override
    {
        if (m_sync)
            runSync(m_sync->stop());
        server().control("POST", QStringLiteral("release"));
        m_logs.reset();
        EngineFixture::TearDown();
    }

    int logged(const QString &text) const
    {
        int count = 0;
        for (const auto &event : m_logs->events()) {
            if (event.message.contains(text) || event.error.contains(text))
                ++count;
        }
        return count;
    }

    QStringList storedTexts() const
    {
        QStringList texts;
        for (const QueryRow &row : m_me->rows(QStringLiteral("SELECT t.text FROM message m JOIN text_message t ON t.message_id = m.id "
                                                             "WHERE m.conversation_id = 'c1' ORDER BY m.rowid")))
            texts.append(row.toText(QStringLiteral("text")));
        return texts;
    }

    // A text from bo, queued for this device.
    void sendText(const QString &text) { injectMessage(*m_bo, *m_me, QStringLiteral("c1"), envelope(*m_bo, textPayload(text))); }

    // The sync answers the server began to dribble to this device.
    int dribbledAnswers()
    {
        int count = 0;
        for (const auto &value : server().requestLog()) {
            const QJsonObject entry = value.toObject();
            if (entry.value(QStringLiteral("dribbled")).toBool()
                && entry.value(QStringLiteral("operationName")).toString() == "SyncEventsQuery")
                ++count;
        }
        return count;
    }

    int held() { return server().state().value(QStringLiteral("held")).toInt(); }

    // Waits up to `budgetMs` for `done`, asking the server at most every 100 ms; answers the
    // milliseconds it took, or -1.
    static qint64 msUntil(const std::function<bool()> &done, int budgetMs)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!done()) {
            if (elapsed.elapsed() > budgetMs)
                return -1;
            QElapsedTimer pause;
            pause.start();
            while (pause.elapsed() < 100)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return elapsed.elapsed();
    }

    // Ten dribbled sync answers, each abandoned (the loop woken again after each), then normal
    // ones that bring three texts.
    void runHistory()
    {
        server().armRule(QJsonObject{
            {"operation", "SyncEventsQuery"}, {"deviceId", m_me->deviceId()}, {"count", 10}, {"dribbleMs", 1000}, {"dribbleBytes", 1}});
        for (int i = 1; i <= 10; ++i) {
            m_sync->processPendingSyncEvents();
            // Far more than a window: only a dribble that is never given up fails it.
            ASSERT_GE(msUntil([&] { return logged(QStringLiteral("Abandoned a sync answer that came too slowly")) >= i; }, 60000), 0)
                << "dribbled answer " << i << " of the history was not abandoned";
        }
        for (int i = 0; i < 3; ++i)
            sendText(QStringLiteral("normal %1").arg(i));
        m_sync->processPendingSyncEvents();
        ASSERT_GE(msUntil([&] { return storedTexts().size() == 3; }, 60000), 0) << "the normal answers after the dribbles";
        m_history = true;
    }

    void report(const char *row, const char *what, qint64 ms) const
    {
        std::printf("link failure (%s): %s: %s after %.1f s\n", m_history ? "after a history" : "fresh client", row, what,
                    double(ms) / 1000.0);
    }

    // The server takes a sync request and never answers; a text is sent meanwhile.
    void heldSyncRequest()
    {
        const int before = logged(QStringLiteral("Error while syncing..."));
        const int stored = int(storedTexts().size());
        server().armRule(QJsonObject{{"operation", "SyncEventsQuery"}, {"deviceId", m_me->deviceId()}, {"count", 1}, {"hold", true}});
        m_sync->processPendingSyncEvents();
        ASSERT_GE(msUntil([&] { return held() == 1; }, 30000), 0) << "the server did not take the sync request";
        sendText(QStringLiteral("sent meanwhile"));
        const qint64 givenUp = msUntil([&] { return logged(QStringLiteral("Error while syncing...")) > before; }, 60000);
        report("a sync request never answered", "given up", givenUp);
        ASSERT_GE(givenUp, 0) << "the held sync request was not given up in 60 s";
        EXPECT_LE(givenUp, kGivenUpMs);
        const qint64 arrived = msUntil([&] { return storedTexts().size() == stored + 1; }, 60000);
        report("a sync request never answered", "the text sent meanwhile stored, after the server answered again", arrived);
        ASSERT_GE(arrived, 0);
        EXPECT_LE(arrived, 20000);
        EXPECT_EQ(storedTexts().last(), QStringLiteral("sent meanwhile"));
    }

    // Answers dribbled at 1, 2 and 64 bytes a second, each with a text queued behind it.
    void dribbledAnswersWithTextsBehind()
    {
        struct Dribble {
            int intervalMs;
            int bytes;
        };
        for (const Dribble d : {Dribble{1000, 1}, Dribble{500, 1}, Dribble{250, 16}}) {
            const int perSecond = d.bytes * 1000 / d.intervalMs;
            SCOPED_TRACE(perSecond);
            const int stored = int(storedTexts().size());
            const int abandoned = logged(QStringLiteral("Abandoned a sync answer that came too slowly"));
            const int dribbled = dribbledAnswers();
            sendText(QStringLiteral("behind %1 B/s").arg(perSecond));
            server().armRule(QJsonObject{{"operation", "SyncEventsQuery"},
                                         {"deviceId", m_me->deviceId()},
                                         {"count", 1},
                                         {"dribbleMs", d.intervalMs},
                                         {"dribbleBytes", d.bytes}});
            m_sync->processPendingSyncEvents();
            ASSERT_GE(msUntil([&] { return dribbledAnswers() > dribbled; }, 30000), 0);
            const qint64 givenUp =
                msUntil([&] { return logged(QStringLiteral("Abandoned a sync answer that came too slowly")) > abandoned; }, 120000);
            const QByteArray row = QStringLiteral("an answer dribbled at %1 B/s").arg(perSecond).toUtf8();
            report(row.constData(), "abandoned", givenUp);
            ASSERT_GE(givenUp, 0) << "not abandoned in 120 s";
            EXPECT_LE(givenUp, kGivenUpMs);
            const qint64 arrived = msUntil([&] { return storedTexts().size() == stored + 1; }, 60000);
            report(row.constData(), "the text behind it stored, after it was abandoned", arrived);
            ASSERT_GE(arrived, 0);
            EXPECT_EQ(storedTexts().last(), QStringLiteral("behind %1 B/s").arg(perSecond));
        }
    }

    std::unique_ptr<test::LogCapture> m_logs;
    TestEngine *m_bo = nullptr;
    TestEngine *m_me = nullptr;
    std::unique_ptr<SyncRepositoryImpl> m_sync;
    bool m_history = false;
};

class LinkFailureOnAFreshClient : public LinkFailureTest {};
class LinkFailureAfterAHistory : public LinkFailureTest {};

TEST_F(LinkFailureOnAFreshClient, AHeldSyncRequestIsGivenUpAndATextSentMeanwhileArrives)
{
    heldSyncRequest();
}

TEST_F(LinkFailureOnAFreshClient, DribbledAnswersAreEachAbandonedWithinAWindowAndWhatIsBehindArrives)
{
    dribbledAnswersWithTextsBehind();
}

TEST_F(LinkFailureAfterAHistory, AHeldSyncRequestIsGivenUpAndATextSentMeanwhileArrives)
{
    runHistory();
    heldSyncRequest();
}

TEST_F(LinkFailureAfterAHistory, DribbledAnswersAreEachAbandonedWithinAWindowAndWhatIsBehindArrives)
{
    runHistory();
    dribbledAnswersWithTextsBehind();
}

} // namespace
} // namespace tolvic
