#include "backend/async/clock.h"
#include "backend/database/database.h"
#include "backend/database/database_exceptions.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/graphql/graphql_client.h"
#include "backend/repository/e2ee/user_e2ee_services.h"
#include "backend/repository/sync/incoming_event_handler.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"
#include "backend/sign_out_handler.h"

#include "signed_in_fixture.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QUuid>

#include <utility>

#include <sqlite3.h>

using namespace tolvic;
using namespace std::chrono_literals;
using test::SignedInFixture;

namespace {

const QString kContactU2 = QStringLiteral(R"({"id":"u2","email":"u2@local.test","firstName":"Bo","lastName":"Test"})");

class RecordingIncomingHandler : public IncomingEventHandler {
public:
    QStringList handled;
    QStringList users;
    QCoro::Task<> handle(UserSession session, Query$SyncEventsQuery$syncEvents event) override
    {
        handled.append(event.id());
        users.append(session.userId);
        co_return;
    }
};

// Fails its first `failures` events with `fail()`, then records them.
class FailingIncomingHandler : public IncomingEventHandler {
public:
    FailingIncomingHandler(int failures, std::function<void()> fail)
        : m_failures(failures)
        , m_fail(std::move(fail))
    {
    }
    int attempts = 0;
    QStringList handled;
    QCoro::Task<> handle(UserSession, Query$SyncEventsQuery$syncEvents event) override
    {
        if (++attempts <= m_failures)
            m_fail();
        handled.append(event.id());
        co_return;
    }

private:
    int m_failures;
    std::function<void()> m_fail;
};

const QString kAlone = QStringLiteral("ConsumeSyncEventMutation");
const QString kTogether = QStringLiteral("ConsumeSyncEventsMutation");

// Stores nothing: answers each event of a batch as `fail` says (null: stored), stopping after the
// first failure, as a store that commits the ones before it does. `during` runs inside each batch,
// before its answer.
class BatchHandler : public IncomingEventHandler {
public:
    std::vector<QStringList> batches;
    std::function<std::exception_ptr(const QString &eventId)> fail;
    std::function<QCoro::Task<>(UserSession, std::vector<Query$SyncEventsQuery$syncEvents>)> during;
    test::Gate gate;
    bool waitAtGate = false;

    QCoro::Task<> handle(UserSession, Query$SyncEventsQuery$syncEvents) override { co_return; }
    QCoro::Task<std::vector<std::exception_ptr>> handleBatch(UserSession session,
                                                             std::vector<Query$SyncEventsQuery$syncEvents> events) override
    {
        QStringList ids;
        for (const auto &event : events)
            ids.append(event.id());
        batches.push_back(ids);
        if (waitAtGate)
            co_await gate.wait();
        if (during)
            co_await during(session, events);
        std::vector<std::exception_ptr> results;
        for (const QString &id : ids) {
            results.push_back(fail ? fail(id) : nullptr);
            if (results.back())
                break;
        }
        co_return results;
    }
};

class SyncLoopTest : public SignedInFixture {
protected:
    void SetUp() override
    {
        SignedInFixture::SetUp();
        SyncRepositoryImpl::eventIds().clear();
        SyncRepositoryImpl::failedAttempts().clear();
        m_logs = std::make_unique<test::LogCapture>();
        m_sync = std::make_unique<SyncRepositoryImpl>(m_clock);
    }
    void TearDown() override
    {
        if (m_sync)
            test::runSync(m_sync->stop());
        m_logs.reset();
        ServiceRegistry::instance().remove<SignOutHandler>();
        SignedInFixture::TearDown();
    }

    // A new loop for the next row of a table: nothing remembered, logged or requested before it.
    void startAfresh()
    {
        m_sync = std::make_unique<SyncRepositoryImpl>(m_clock);
        SyncRepositoryImpl::eventIds().clear();
        m_logs.reset();
        m_logs = std::make_unique<test::LogCapture>();
        server().clearRequestLog();
    }

    int logged(const QString &text) const
    {
        int count = 0;
        for (const auto &event : m_logs->events()) {
            if (event.message.contains(text))
                ++count;
        }
        return count;
    }
    std::optional<User> user(const QString &id)
    {
        return test::runSync(m_session.database->getSingleOrNull<User>(Query(QStringLiteral("SELECT * FROM \"user\" WHERE id = ?"), {id})));
    }
    int rowCount(const QString &table)
    {
        return int(test::runSync(m_session.database->select(Query(QStringLiteral("SELECT * FROM ") + table))).size());
    }
    // Whether the loop recorded `eventId` as acknowledged. The server drops an event from its queue
    // before its answer reaches the loop, so this waits for the answer to arrive.
    bool acknowledged(const QString &eventId)
    {
        return waitFor([&] { return SyncRepositoryImpl::eventIds().contains(eventId); });
    }
    // No log line of the whole test holds this text.
    void expectNotLogged(const QString &text) const
    {
        for (const auto &event : m_logs->events()) {
            EXPECT_FALSE(event.message.contains(text) || event.error.contains(text))
                << "logged: " << event.message.toStdString() << " / " << event.error.toStdString();
        }
    }

    // A received message from another device, queued for this one.
    QString injectMessage(const QString &messageId)
    {
        return inject(QStringLiteral("MESSAGE_added"),
                      QStringLiteral(R"({"conversationId":"c1","message":"ciphertext",)"
                                     R"("messageId":"%1","senderId":"u2","senderDeviceId":"d2","keyType":1,"sessionId":"s1"})")
                          .arg(messageId));
    }
    QStringList injectMessages(int count)
    {
        QStringList ids;
        for (int i = 0; i < count; ++i)
            ids.append(injectMessage(QStringLiteral("m%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces))));
        return ids;
    }
    // How many events each request that acknowledged several named, in the order they came.
    std::vector<int> togetherSizes()
    {
        std::vector<int> sizes;
        for (const auto &entry : server().requestLog()) {
            const QJsonObject request = entry.toObject();
            if (request.value(QStringLiteral("operationName")).toString() == kTogether)
                sizes.push_back(int(request.value(QStringLiteral("variables")).toObject().size()));
        }
        return sizes;
    }
    // The signed-in session with a client that reads answers of at most `maxAnswerBytes`.
    UserSession sessionWithAnswerLimit(qsizetype maxAnswerBytes) const
    {
        GraphQLClient::Config config;
        config.gatewayUrl = m_session.client->gatewayUrl();
        config.tokenSource = m_session.client->tokenSource();
        config.maxAnswerBytes = maxAnswerBytes;
        UserSession session = m_session;
        session.client = std::make_shared<GraphQLClient>(std::move(config));
        return session;
    }
    // The signed-in session with a client that waits for at most `silence` of silence, and holds
    // answers to its floor over `paceWindow`.
    UserSession sessionWithSilence(std::chrono::milliseconds silence,
                                   std::chrono::milliseconds paceWindow = GraphQLClient::kPaceWindow) const
    {
        GraphQLClient::Config config;
        config.gatewayUrl = m_session.client->gatewayUrl();
        config.tokenSource = m_session.client->tokenSource();
        config.timeout = silence;
        config.paceWindow = paceWindow;
        UserSession session = m_session;
        session.client = std::make_shared<GraphQLClient>(std::move(config));
        return session;
    }
    int errorLines(const QString &eventId) const
    {
        return logged(QStringLiteral("Error while consuming sync event with id: ") + eventId + QStringLiteral(" ("));
    }

    ManualClock m_clock;
    std::unique_ptr<test::LogCapture> m_logs;
    std::unique_ptr<SyncRepositoryImpl> m_sync;
};

TEST_F(SyncLoopTest, EmptyQueueEndsAfterTheIdsAreLoggedAndAcknowledgesNothing)
{
    m_sync->start(m_session);
    EXPECT_EQ(logged(QStringLiteral("Processing events...")), 0) << "the first fetch runs after the caller's task";
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Event ids: []")) == 1; }));
    settle();
    EXPECT_EQ(answered(QStringLiteral("SyncEventsQuery")), 1);
    EXPECT_EQ(answered(QStringLiteral("ConsumeSyncEventMutation")), 0);
    EXPECT_EQ(m_logs->at(LogLevel::error).size(), 0);
}

TEST_F(SyncLoopTest, EventsThatChangeNothingAreAcknowledgedWithoutRows)
{
    const QStringList types{QStringLiteral("DEVICE_history"), QStringLiteral("CONTACT_requestRead"),
                            QStringLiteral("CONTACT_requestUpdated"), QStringLiteral("CONVERSATION_signal")};
    QStringList ids;
    for (const QString &type : types)
        ids.append(inject(type, QStringLiteral(R"({"id":"u2","email":"u2@local.test"})")));
    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
    EXPECT_EQ(answered(QStringLiteral("ConsumeSyncEventMutation")), 4);
    for (const QString &id : ids)
        EXPECT_TRUE(acknowledged(id)) << id.toStdString();
    for (const QString &table :
         {QStringLiteral("\"user\""), QStringLiteral("user_device"), QStringLiteral("conversation"), QStringLiteral("conversation_member")})
        EXPECT_EQ(rowCount(table), 0) << table.toStdString();
}

TEST_F(SyncLoopTest, UnknownTypeIsLoggedByIdAndTypeAndAcknowledged)
{
    QJsonObject event;
    event.insert(QStringLiteral("id"), QStringLiteral("ev-new"));
    event.insert(QStringLiteral("type"), QStringLiteral("CONTACT_somethingNew"));
    event.insert(QStringLiteral("deviceId"), kMyDevice);
    event.insert(QStringLiteral("createdAt"), QStringLiteral("2026-01-01T00:00:00.000Z"));
    event.insert(QStringLiteral("payload"), QStringLiteral(R"({"note":"private-note-text"})"));
    QJsonObject data;
    data.insert(QStringLiteral("syncEvents"), QJsonArray{event});
    server().respondNext(QStringLiteral("SyncEventsQuery"), 1, data);

    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Error while consuming sync event with id: ev-new")) == 1; }));
    EXPECT_EQ(logged(QStringLiteral("Unknown event: ev-new (Enum$SyncEventType.$unknown)")), 1);
    EXPECT_EQ(answered(QStringLiteral("ConsumeSyncEventMutation")), 1);
    // The local server never queued it, so it answers that it cannot find it: the id is kept.
    EXPECT_TRUE(SyncRepositoryImpl::eventIds().contains(QStringLiteral("ev-new")));
    expectNotLogged(QStringLiteral("private-note-text"));
}

TEST_F(SyncLoopTest, RememberedEventIsSkippedWithoutAcknowledgementUntilTheSetOverflows)
{
    const QString id = inject(QStringLiteral("CONTACT_added"), kContactU2);
    // 500 remembered ids (this one included) are kept...
    SyncRepositoryImpl::eventIds().insert(id);
    for (int i = 0; i < 499; ++i)
        SyncRepositoryImpl::eventIds().insert(QStringLiteral("old-%1").arg(i));
    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Ignoring duplicate event with id: ") + id) == 1; }));
    settle();
    EXPECT_EQ(answered(QStringLiteral("ConsumeSyncEventMutation")), 0);
    EXPECT_EQ(queued(), QStringList{id});
    EXPECT_FALSE(user(kPeer).has_value());
    expectNotLogged(QStringLiteral("u2@local.test"));

    // ...501 are emptied before the next event, which is then handled again.
    SyncRepositoryImpl::eventIds().insert(QStringLiteral("old-499"));
    m_sync->processPendingSyncEvents();
    ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
    EXPECT_TRUE(user(kPeer).has_value());
    EXPECT_TRUE(acknowledged(id));
    EXPECT_EQ(SyncRepositoryImpl::eventIds(), QSet<QString>{id});
}

TEST_F(SyncLoopTest, TenWakesDuringOneFetchMakeTenMoreFetchesOneAfterAnother)
{
    QJsonObject slow;
    slow.insert(QStringLiteral("operation"), QStringLiteral("SyncEventsQuery"));
    slow.insert(QStringLiteral("count"), 1);
    slow.insert(QStringLiteral("delayMs"), 400);
    server().armRule(slow);

    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Processing events...")) == 1; }));
    for (int i = 0; i < 10; ++i)
        m_sync->processPendingSyncEvents();
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Event ids: ")) == 11; }, 15000));
    settle(300);
    EXPECT_EQ(answered(QStringLiteral("SyncEventsQuery")), 11);

    // Fetches never overlap: each one ends before the next begins.
    int open = 0;
    for (const auto &event : m_logs->events()) {
        if (event.message == QStringLiteral("Processing events..."))
            EXPECT_EQ(open++, 0);
        else if (event.message.startsWith(QStringLiteral("Event ids: ")))
            --open;
    }
}

TEST_F(SyncLoopTest, WakesBeforeStartAndAfterStopAreLost)
{
    for (int i = 0; i < 3; ++i)
        m_sync->processPendingSyncEvents();
    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Event ids: ")) == 1; }));
    settle();
    EXPECT_EQ(answered(QStringLiteral("SyncEventsQuery")), 1);

    test::runSync(m_sync->stop());
    for (int i = 0; i < 3; ++i)
        m_sync->processPendingSyncEvents();
    settle(300);
    EXPECT_EQ(answered(QStringLiteral("SyncEventsQuery")), 1);
    EXPECT_EQ(logged(QStringLiteral("New sync event retrieved.")), 1);
}

TEST_F(SyncLoopTest, OnlyAnUnknownEventAnswerRecordsTheIdOfAFailedAcknowledgement)
{
    struct Row {
        QString serverError;
        bool recorded;
    };
    const Row rows[] = {
        {QStringLiteral("EVENT 001 --- Could not find event"), true},
        {QStringLiteral("SERVER 500 --- Something broke"), false},
    };
    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Event ids: ")) == 1; }));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.serverError.toStdString());
        server().failNext(QStringLiteral("ConsumeSyncEventMutation"), 1, row.serverError);
        const QString id = inject(QStringLiteral("DEVICE_history"), QStringLiteral("{}"));
        m_sync->processPendingSyncEvents();
        ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Error while consuming sync event with id: ") + id) == 1; }));
        EXPECT_EQ(SyncRepositoryImpl::eventIds().contains(id), row.recorded);
        EXPECT_TRUE(queued().contains(id)) << "the failed acknowledgement left the event on the server";
    }
}

TEST_F(SyncLoopTest, FailingQueryIsLoggedAndTheNextWakeFetchesAgain)
{
    server().failNext(QStringLiteral("SyncEventsQuery"), 1, QStringLiteral("SERVER 500 --- Something broke"));
    const QString id = inject(QStringLiteral("CONTACT_added"), kContactU2);
    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Error while syncing...")) == 1; }));
    EXPECT_EQ(queued(), QStringList{id});
    m_sync->processPendingSyncEvents();
    ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
    EXPECT_TRUE(user(kPeer).has_value());
}

TEST_F(SyncLoopTest, UnreadablePayloadIsSkippedAndAcknowledgedWithoutBlockingTheNextEvent)
{
    const QString notJson = inject(QStringLiteral("CONVERSATION_deleted"), QStringLiteral("not json: secret-abc"));
    const QString missingField = inject(QStringLiteral("CONVERSATION_deleted"), QStringLiteral(R"({"note":"secret-def"})"));
    const QString wrongShape = inject(QStringLiteral("MESSAGE_added"), QStringLiteral(R"(["secret-ghi"])"));
    inject(QStringLiteral("CONTACT_added"), kContactU2);
    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
    EXPECT_TRUE(user(kPeer).has_value());
    for (const QString &id : {notJson, missingField, wrongShape}) {
        EXPECT_EQ(logged(QStringLiteral("Skipping unreadable sync event with id: ") + id), 1) << id.toStdString();
        EXPECT_TRUE(acknowledged(id));
    }
    EXPECT_EQ(logged(QStringLiteral("Error while syncing...")), 0);
    for (const QString &secret : {QStringLiteral("secret-abc"), QStringLiteral("secret-def"), QStringLiteral("secret-ghi")})
        expectNotLogged(secret);
}

TEST_F(SyncLoopTest, HandlerThatAlwaysFailsIsAcknowledgedOnItsFifthAttempt)
{
    // A contact without an e-mail address makes its handler fail every time.
    const QString poison = inject(QStringLiteral("CONTACT_added"), QStringLiteral(R"({"id":"u9","firstName":"Poisoned"})"));
    const QString next = inject(QStringLiteral("CONTACT_added"), kContactU2);
    m_sync->start(m_session);
    for (int attempt = 1; attempt < SyncRepositoryImpl::kMaxHandlerAttempts; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Error while syncing...")) == attempt; }));
        EXPECT_EQ(queued(), (QStringList{poison, next})) << "a failing handler ends the fetch at its event";
        EXPECT_FALSE(user(kPeer).has_value());
        m_sync->processPendingSyncEvents();
    }
    ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
    EXPECT_EQ(logged(QStringLiteral("Error while syncing...")), SyncRepositoryImpl::kMaxHandlerAttempts - 1);
    EXPECT_EQ(logged(QStringLiteral("Giving up on sync event with id: ") + poison), 1);
    EXPECT_FALSE(user(QStringLiteral("u9")).has_value());
    EXPECT_TRUE(user(kPeer).has_value());
    EXPECT_TRUE(acknowledged(poison));
    expectNotLogged(QStringLiteral("Poisoned"));
}

TEST_F(SyncLoopTest, RetryDelaysStartAtOneSecondAndDoubleUpToThirty)
{
    const std::vector<long> expected{1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int failures = 1; failures <= int(expected.size()); ++failures)
        EXPECT_EQ(SyncRepositoryImpl::retryDelay(failures).count(), expected[failures - 1]) << failures;
    EXPECT_EQ(SyncRepositoryImpl::retryDelay(1000).count(), 30000);
}

TEST_F(SyncLoopTest, FailedFetchIsRetriedAfterItsBackOffWithoutAnotherWake)
{
    server().failNext(QStringLiteral("SyncEventsQuery"), 2, QStringLiteral("SERVER 500 --- Something broke"));
    const QString id = inject(QStringLiteral("CONTACT_added"), kContactU2);
    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Error while syncing...")) == 1; }));
    // Nothing before the delay of the back-off, one fetch when it has passed; each failure doubles it.
    for (const std::chrono::milliseconds delay : {1000ms, 2000ms}) {
        // The clock moves only once the loop has set its retry (the server answers before the loop
        // has read the answer).
        ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Fetching sync events again in %1 ms").arg(delay.count())) == 1; }));
        const int before = answered(QStringLiteral("SyncEventsQuery"));
        m_clock.advance(delay - 1ms);
        settle(100);
        EXPECT_EQ(answered(QStringLiteral("SyncEventsQuery")), before) << "no fetch before " << delay.count() << " ms";
        m_clock.advance(1ms);
        ASSERT_TRUE(waitFor([&] { return answered(QStringLiteral("SyncEventsQuery")) == before + 1; }));
    }
    ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
    EXPECT_TRUE(user(kPeer).has_value());
    EXPECT_TRUE(acknowledged(id));

    // A fetch that succeeded starts the back-off again at one second, and leaves no retry behind.
    m_clock.advance(60s);
    settle(100);
    EXPECT_EQ(answered(QStringLiteral("SyncEventsQuery")), 3);
    server().failNext(QStringLiteral("SyncEventsQuery"), 1, QStringLiteral("SERVER 500 --- Something broke"));
    m_sync->processPendingSyncEvents();
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Error while syncing...")) == 3; }));
    EXPECT_EQ(logged(QStringLiteral("Fetching sync events again in 1000 ms")), 2);
    m_clock.advance(1000ms);
    ASSERT_TRUE(waitFor([&] { return answered(QStringLiteral("SyncEventsQuery")) == 5; }));
}

TEST_F(SyncLoopTest, UnansweredAcknowledgementIsRetriedAfterItsBackOff)
{
    server().failNext(QStringLiteral("ConsumeSyncEventMutation"), 1, QStringLiteral("SERVER 500 --- Something broke"));
    const QString id = inject(QStringLiteral("DEVICE_history"), QStringLiteral("{}"));
    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Error while consuming sync event with id: ") + id) == 1; }));
    EXPECT_EQ(queued(), QStringList{id});
    m_clock.advance(1000ms);
    ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
    EXPECT_TRUE(acknowledged(id));
}

TEST_F(SyncLoopTest, FailuresOfTheDevicesOwnStateNeverGiveUpAnEvent)
{
    struct Row {
        const char *name;
        std::function<void()> fail;
        bool local;
    };
    const Row rows[] = {
        {"database busy", [] { throw SqliteException(SQLITE_BUSY, QStringLiteral("database is locked")); }, true},
        {"disk I/O", [] { throw SqliteException(SQLITE_IOERR_WRITE, QStringLiteral("disk I/O error")); }, true},
        {"disk full", [] { throw SqliteException(SQLITE_FULL, QStringLiteral("database or disk is full")); }, true},
        {"database closed", [] { throw DatabaseStateException(QStringLiteral("The database is closed")); }, true},
        {"no account", [] { throw NoAccountPickleException(QStringLiteral("No account pickle found for user me")); }, true},
        {"account disposed", [] { throw AccountDisposedException(); }, true},
        {"a constraint", [] { throw SqliteException(SQLITE_CONSTRAINT_NOTNULL, QStringLiteral("NOT NULL constraint failed")); }, false},
        {"a handler bug", [] { throw TextException(QStringLiteral("handler bug")); }, false},
    };
    const int failures = SyncRepositoryImpl::kMaxHandlerAttempts + 2;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SyncRepositoryImpl::failedAttempts().clear();
        m_logs.reset();
        m_logs = std::make_unique<test::LogCapture>();
        auto incoming = std::make_shared<FailingIncomingHandler>(failures, row.fail);
        m_sync = std::make_unique<SyncRepositoryImpl>(m_clock);
        m_sync->setIncomingEventHandler(incoming);
        const QString id =
            inject(QStringLiteral("MESSAGE_read"), QStringLiteral(R"({"conversationId":"c1","messageId":"m1","receiverDeviceId":"d2"})"));
        m_sync->start(m_session);
        // Each attempt comes from the back-off alone: no wake is given.
        const int attempts = row.local ? failures + 1 : SyncRepositoryImpl::kMaxHandlerAttempts;
        for (int attempt = 1; attempt < attempts; ++attempt) {
            ASSERT_TRUE(
                waitFor([&] { return incoming->attempts == attempt && logged(QStringLiteral("Error while syncing...")) == attempt; }));
            EXPECT_EQ(queued(), QStringList{id}) << "attempt " << attempt;
            m_clock.advance(SyncRepositoryImpl::retryDelay(attempt));
        }
        ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
        EXPECT_EQ(incoming->attempts, attempts);
        // A local failure only ever ends with the event handled; a bad event is given up unhandled.
        EXPECT_EQ(incoming->handled, row.local ? QStringList{id} : QStringList{});
        EXPECT_EQ(logged(QStringLiteral("Giving up on sync event with id: ") + id), row.local ? 0 : 1);
        test::runSync(m_sync->stop());
    }
}

// Received messages go to the handler as a run: one that keeps failing in the middle of it ends the
// run there (the ones before it are acknowledged, the ones after it are not looked at) until it is
// given up on its fifth attempt; each of the others is handled exactly once.
TEST_F(SyncLoopTest, AMessageFailingInTheMiddleOfARunHoldsBackOnlyTheOnesAfterIt)
{
    const auto added = [this](const QString &messageId) {
        return inject(QStringLiteral("MESSAGE_added"),
                      QStringLiteral(R"({"conversationId":"c1","message":"ciphertext",)"
                                     R"("messageId":"%1","senderId":"u2","senderDeviceId":"d2","keyType":1,"sessionId":"s1"})")
                          .arg(messageId));
    };
    const QStringList ids{added(QStringLiteral("m1")), added(QStringLiteral("m2")), added(QStringLiteral("m3")),
                          added(QStringLiteral("m4"))};
    const QString failing = ids[1];
    struct FailsOne : IncomingEventHandler {
        QString failing;
        int attempts = 0;
        QStringList handled;
        QCoro::Task<> handle(UserSession, Query$SyncEventsQuery$syncEvents event) override
        {
            if (event.id() == failing) {
                ++attempts;
                throw TextException(QStringLiteral("handler bug"));
            }
            handled.append(event.id());
            co_return;
        }
    };
    auto failsOne = std::make_shared<FailsOne>();
    failsOne->failing = failing;
    m_sync->setIncomingEventHandler(failsOne);
    m_sync->start(m_session);
    for (int attempt = 1; attempt < SyncRepositoryImpl::kMaxHandlerAttempts; ++attempt) {
        ASSERT_TRUE(waitFor([&] { return failsOne->attempts == attempt && logged(QStringLiteral("Error while syncing...")) == attempt; }));
        EXPECT_EQ(queued(), (QStringList{ids[1], ids[2], ids[3]})) << "attempt " << attempt;
        EXPECT_EQ(failsOne->handled, QStringList{ids[0]}) << "attempt " << attempt;
        m_clock.advance(SyncRepositoryImpl::retryDelay(attempt));
    }
    ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
    EXPECT_EQ(failsOne->attempts, SyncRepositoryImpl::kMaxHandlerAttempts);
    EXPECT_EQ(failsOne->handled, (QStringList{ids[0], ids[2], ids[3]}));
    EXPECT_EQ(logged(QStringLiteral("Giving up on sync event with id: ") + failing), 1);
    test::runSync(m_sync->stop());
}

TEST_F(SyncLoopTest, MessageEventsStayOnTheServerUntilTheirHandlerIsSet)
{
    const QString read =
        inject(QStringLiteral("MESSAGE_read"), QStringLiteral(R"({"conversationId":"c1","messageId":"m1","receiverDeviceId":"d2"})"));
    const QString own = inject(QStringLiteral("MESSAGE_added"), QStringLiteral(R"({"conversationId":"c1","message":"ciphertext-xyz",
        "messageId":"m2","senderId":"me","senderDeviceId":"my-device","keyType":1,"sessionId":"s1"})"));
    inject(QStringLiteral("CONTACT_added"), kContactU2);
    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return user(kPeer).has_value(); })) << "the events after it went on";
    // Acknowledgements travel while the next events are handled: this one may still be on its way.
    EXPECT_TRUE(acknowledged(own)) << "this device's own message is acknowledged";
    EXPECT_TRUE(queued().contains(read));
    EXPECT_EQ(logged(QStringLiteral("No handler for message events yet; leaving sync event ") + read), 1);

    auto incoming = std::make_shared<RecordingIncomingHandler>();
    m_sync->setIncomingEventHandler(incoming);
    m_sync->processPendingSyncEvents();
    ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
    // The local server answers the acknowledged MESSAGE_added with a MESSAGE_delivered, handed over too.
    EXPECT_TRUE(incoming->handled.contains(read));
    EXPECT_FALSE(incoming->handled.contains(own));
    EXPECT_EQ(incoming->users.count(kMe), incoming->users.size());
    expectNotLogged(QStringLiteral("ciphertext-xyz"));
}

TEST_F(SyncLoopTest, StopDuringAFetchEndsItAtTheNextEvent)
{
    const QString first = inject(QStringLiteral("DEVICE_history"), QStringLiteral("{}"));
    const QString second = inject(QStringLiteral("DEVICE_history"), QStringLiteral("{}"));
    QJsonObject slow;
    slow.insert(QStringLiteral("operation"), QStringLiteral("ConsumeSyncEventMutation"));
    slow.insert(QStringLiteral("count"), 1);
    slow.insert(QStringLiteral("delayMs"), 300);
    server().armRule(slow);
    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Processing event with id: ") + first) == 1; }));

    bool stopped = false;
    auto stopping = [](SyncRepositoryImpl *sync, bool *done) -> QCoro::Task<> {
        co_await sync->stop();
        *done = true;
    }(m_sync.get(), &stopped);
    EXPECT_FALSE(stopped) << "stop waits for the fetch";
    ASSERT_TRUE(waitFor([&] { return stopped; }));
    EXPECT_EQ(queued(), QStringList{second});
    EXPECT_EQ(logged(QStringLiteral("Processing event with id: ") + second), 0);
}

// Signs out the way the session's owner does: the sync loop is stopped first.
class StoppingSignOutHandler : public SignOutHandler {
public:
    explicit StoppingSignOutHandler(SyncRepository *sync)
        : m_sync(sync)
    {
    }
    int logouts = 0;
    bool stopped = false;
    QCoro::Task<> logout() override
    {
        ++logouts;
        co_await m_sync->stop();
        stopped = true;
    }

private:
    SyncRepository *m_sync;
};

TEST_F(SyncLoopTest, DisconnectedByOtherDeviceSignsOutAndLeavesTheRestOnTheServer)
{
    auto handler = std::make_shared<StoppingSignOutHandler>(m_sync.get());
    ServiceRegistry::instance().put<SignOutHandler>(handler);
    const QString disconnected = inject(QStringLiteral("USER_disconnectedByOtherDevice"), QStringLiteral("{}"));
    const QString later = inject(QStringLiteral("CONTACT_added"), kContactU2);
    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return handler->stopped; }));
    settle();
    EXPECT_EQ(handler->logouts, 1);
    EXPECT_EQ(answered(QStringLiteral("ConsumeSyncEventMutation")), 0);
    EXPECT_EQ(queued(), (QStringList{disconnected, later}));
    EXPECT_FALSE(user(kPeer).has_value());
}

// The messages stored by one commit are acknowledged together, a few to a request, and only once
// the handler has answered for them: none while it still works on the batch.
TEST_F(SyncLoopTest, MessagesStoredTogetherAreAcknowledgedTogetherOnlyOnceStored)
{
    const QStringList ids = injectMessages(7);
    auto handler = std::make_shared<BatchHandler>();
    handler->waitAtGate = true;
    m_sync->setIncomingEventHandler(handler);
    m_sync->start(m_session);
    ASSERT_TRUE(waitFor([&] { return handler->gate.waiting() == 1; }));
    settle();
    EXPECT_EQ(answered(kTogether) + answered(kAlone), 0);
    EXPECT_EQ(queued(), ids);

    handler->gate.open();
    ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
    EXPECT_EQ(handler->batches, std::vector<QStringList>{ids});
    EXPECT_EQ(togetherSizes(), (std::vector<int>{4, 3}));
    EXPECT_EQ(answered(kAlone), 0);
    for (const QString &id : ids) {
        EXPECT_TRUE(acknowledged(id)) << id.toStdString();
        EXPECT_EQ(logged(QStringLiteral("Consumed sync event with id: ") + id), 1) << id.toStdString();
    }
    EXPECT_EQ(m_logs->at(LogLevel::error).size(), 0);
}

// A store that fails at a message (a local failure: nothing of it or after it committed) leaves it
// and the rest on the server; only the ones before it are acknowledged, and the rest once a later
// attempt stored them.
TEST_F(SyncLoopTest, MessagesTheStoreDidNotCommitAreNotAcknowledged)
{
    for (const int failing : {0, 3}) {
        SCOPED_TRACE(failing);
        startAfresh();
        const QStringList ids = injectMessages(6);
        auto handler = std::make_shared<BatchHandler>();
        bool failed = false;
        handler->fail = [&](const QString &id) -> std::exception_ptr {
            if (failed || id != ids[failing])
                return nullptr;
            failed = true;
            return std::make_exception_ptr(SqliteException(SQLITE_BUSY, QStringLiteral("database is locked")));
        };
        m_sync->setIncomingEventHandler(handler);
        m_sync->start(m_session);
        // The failed fetch is logged once the acknowledgements it sent have come back.
        ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Error while syncing...")) == 1; }));
        EXPECT_EQ(queued(), ids.mid(failing));
        EXPECT_EQ(togetherSizes(), failing >= 2 ? std::vector<int>{failing} : std::vector<int>{});
        EXPECT_EQ(answered(kAlone), failing == 1 ? 1 : 0);
        for (int i = 0; i < ids.size(); ++i)
            EXPECT_EQ(SyncRepositoryImpl::eventIds().contains(ids[i]), i < failing) << i;

        ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Fetching sync events again in")) == 1; }));
        m_clock.advance(SyncRepositoryImpl::retryDelay(1));
        ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
        for (const QString &id : ids)
            EXPECT_TRUE(acknowledged(id));
        test::runSync(m_sync->stop());
    }
}

// Whatever becomes of a request that acknowledges several events, each of its events ends as its
// own acknowledgement would have ended it: the request's events are acknowledged one by one. A
// server that did not run such a request at all (each event was still there) gets one event per
// request for the rest of the sign-in.
TEST_F(SyncLoopTest, AFailedAcknowledgementOfSeveralEndsEachEventAsItsOwnWould)
{
    struct Row {
        const char *name;
        // Arms the server for the first request ({ids[0], ids[1], ids[2]}); answers the handler's
        // extra work during the batch, if any.
        std::function<void(const QStringList &ids, BatchHandler &handler)> arm;
        int failingAlone; // the event whose own acknowledgement fails (then is retried), or -1
        int alone;        // requests of one event the server answered for the six
        int errorLineOf;  // the one event with an error line, or -1 for none at all
        bool singleAfterwards;
    };
    const auto rule = [](const QString &operation, const QJsonObject &variables) {
        QJsonObject r;
        r.insert(QStringLiteral("operation"), operation);
        r.insert(QStringLiteral("count"), 1);
        r.insert(QStringLiteral("variables"), variables);
        return r;
    };
    const auto first = [](const QStringList &ids) { return QJsonObject{{QStringLiteral("e0"), ids[0]}}; };
    const Row rows[] = {
        {"every field taken", [](const QStringList &, BatchHandler &) {}, -1, 0, -1, false},
        {"one event the server no longer has",
         [](const QStringList &ids, BatchHandler &handler) {
             // Acknowledged meanwhile (a request of an earlier process that arrived late).
             handler.during = [id = ids[1], done = std::make_shared<bool>(false)](
                                  UserSession session, std::vector<Query$SyncEventsQuery$syncEvents>) -> QCoro::Task<> {
                 if (std::exchange(*done, true))
                     co_return;
                 const auto options = Options$Mutation$ConsumeSyncEventMutation(Variables$Mutation$ConsumeSyncEventMutation(id));
                 dataOrThrow(co_await mutate$ConsumeSyncEventMutation(session.client, options));
             };
         },
         -1, 4, 1, false},
        {"another error for one event",
         [&](const QStringList &ids, BatchHandler &) {
             QJsonObject r = rule(kTogether, first(ids));
             r.insert(QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), QStringLiteral("SERVER 500 --- Something broke")}});
             server().armRule(r);
             r = rule(kAlone, QJsonObject{{QStringLiteral("eventId"), ids[1]}});
             r.insert(QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), QStringLiteral("SERVER 500 --- Something broke")}});
             server().armRule(r);
         },
         1, 4, 1, false},
        {"an HTTP error",
         [&](const QStringList &ids, BatchHandler &) {
             QJsonObject r = rule(kTogether, first(ids));
             r.insert(QStringLiteral("status"), 502);
             server().armRule(r);
         },
         -1, 3, -1, true},
        {"an answer that lacks a field",
         [&](const QStringList &ids, BatchHandler &) {
             QJsonObject r = rule(kTogether, first(ids));
             r.insert(QStringLiteral("data"),
                      QJsonObject{{QStringLiteral("e0"), QJsonObject{{QStringLiteral("operation"), QStringLiteral("consumeSyncEvent")},
                                                                     {QStringLiteral("success"), true}}}});
             server().armRule(r);
         },
         -1, 3, -1, true},
        {"a document the server refuses",
         [&](const QStringList &ids, BatchHandler &) {
             QJsonObject r = rule(kTogether, first(ids));
             r.insert(QStringLiteral("status"), 400);
             const QJsonObject error{{QStringLiteral("message"), QStringLiteral("An operation may select at most 1 root fields")}};
             r.insert(QStringLiteral("body"), QJsonObject{{QStringLiteral("errors"), QJsonArray{error}}});
             server().armRule(r);
         },
         -1, 3, -1, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        startAfresh();
        // Two requests of three: the first meets the row's server, the second is taken.
        const QStringList ids = injectMessages(6);
        auto handler = std::make_shared<BatchHandler>();
        row.arm(ids, *handler);
        m_sync->setIncomingEventHandler(handler);
        m_sync->start(m_session);
        if (row.failingAlone >= 0) {
            const QString failing = ids[row.failingAlone];
            // The fetch left it unacknowledged: the back-off tries again.
            ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Fetching sync events again in")) == 1; }));
            EXPECT_EQ(errorLines(failing), 1);
            EXPECT_EQ(queued(), QStringList{failing});
            EXPECT_FALSE(SyncRepositoryImpl::eventIds().contains(failing));
            m_clock.advance(SyncRepositoryImpl::retryDelay(1));
        }
        ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
        for (const QString &id : ids)
            EXPECT_TRUE(acknowledged(id)) << id.toStdString();
        EXPECT_EQ(togetherSizes(), (std::vector<int>{3, 3}));
        EXPECT_EQ(answered(kAlone), row.alone);
        for (int i = 3; i < 6; ++i)
            EXPECT_EQ(errorLines(ids[i]), 0) << i;
        if (row.errorLineOf >= 0)
            EXPECT_EQ(errorLines(ids[row.errorLineOf]), 1);
        else
            EXPECT_EQ(logged(QStringLiteral("Error while consuming sync event")), 0);

        // The next messages: together again, or one per request after a server that did not take them.
        const QStringList more = injectMessages(4);
        m_sync->processPendingSyncEvents();
        ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
        for (const QString &id : more)
            EXPECT_TRUE(acknowledged(id)) << id.toStdString();
        EXPECT_EQ(togetherSizes(), row.singleAfterwards ? (std::vector<int>{3, 3}) : (std::vector<int>{3, 3, 4}));
        test::runSync(m_sync->stop());
    }
}

} // namespace

// An answer that grows past the client's size limit is cut off there: the events it holds whole
// are handled, an event that alone passes the limit is logged and acknowledged unread, and the
// events behind it come through, all without another wake; events that only together pass the
// limit are all handled.
TEST_F(SyncLoopTest, AnAnswerPastTheSizeLimitHoldsBackOnlyAnEventThatAlonePassesIt)
{
    const qsizetype limit = 8 * 1024;
    const QString largePayload = QStringLiteral(R"({"id":"c1","note":"secret-%1"})").arg(QString(2 * limit, QLatin1Char('x')));
    const QString smallPayload = QStringLiteral(R"({"note":"%1"})").arg(QString(300, QLatin1Char('y')));
    struct Case {
        const char *name;
        QList<bool> large;
    };
    const Case cases[] = {
        {"large first", {true, false}},       {"large between", {false, true, false}},      {"two large in a row", {true, true, false}},
        {"large last", {false, false, true}}, {"forty small ones", QList<bool>(40, false)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        QStringList largeIds;
        QStringList smallIds;
        for (const bool large : c.large) {
            if (large)
                largeIds.append(inject(QStringLiteral("CONVERSATION_deleted"), largePayload));
            else
                smallIds.append(inject(QStringLiteral("DEVICE_history"), smallPayload));
        }
        const QString contact = inject(QStringLiteral("CONTACT_added"), kContactU2);
        m_sync->start(sessionWithAnswerLimit(limit));
        ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }, 30000)) << queued().size() << " events left";
        for (const QString &id : largeIds) {
            EXPECT_EQ(logged(QStringLiteral("Skipping unreadable sync event with id: ") + id + QStringLiteral(" (CONVERSATION_deleted)")),
                      1);
            EXPECT_TRUE(acknowledged(id));
        }
        for (const QString &id : smallIds + QStringList{contact}) {
            EXPECT_EQ(logged(QStringLiteral("Skipping unreadable sync event with id: ") + id), 0);
            EXPECT_TRUE(acknowledged(id));
        }
        EXPECT_EQ(logged(QStringLiteral("Skipping unreadable sync event")), largeIds.size());
        EXPECT_EQ(logged(QStringLiteral("Error while syncing...")), 0);
        EXPECT_TRUE(user(kPeer).has_value());
        expectNotLogged(QStringLiteral("secret-"));
        test::runSync(m_sync->stop());
    }
}

// A cut-off answer that does not name even its first event leaves everything on the server: the
// fetch fails and is tried again after its back-off.
TEST_F(SyncLoopTest, ACutOffAnswerWithoutAnEventIdFailsTheFetch)
{
    const QString id = inject(QStringLiteral("CONTACT_added"), kContactU2);
    m_sync->start(sessionWithAnswerLimit(16));
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Error while syncing...")) == 1; }));
    EXPECT_EQ(queued(), QStringList{id});
    EXPECT_EQ(logged(QStringLiteral("Skipping unreadable sync event")), 0);
    EXPECT_EQ(logged(QStringLiteral("Fetching sync events again in 1000 ms")), 1);
    EXPECT_FALSE(user(kPeer).has_value());
}

// A cut-off answer whose first element cannot be read as an event: that element is skipped, as the
// reader of a whole answer skips it, and the events after it are handled. Before, every such answer
// failed the fetch for as long as the queue stayed above the limit.
TEST_F(SyncLoopTest, ACutOffAnswerSkipsAnElementThatIsNoEventAsAWholeAnswerDoes)
{
    const qsizetype limit = 4 * 1024;
    const QString contact = inject(QStringLiteral("CONTACT_added"), kContactU2);
    const QString history = inject(QStringLiteral("DEVICE_history"), QStringLiteral("{}"));
    const auto event = [](const QString &id, const QString &type, const QJsonValue &payload) {
        return QJsonObject{
            {"id", id}, {"type", type}, {"deviceId", kMyDevice}, {"createdAt", "2026-01-01T00:00:00.000Z"}, {"payload", payload}};
    };
    const QJsonArray listed{
        event(QStringLiteral("no-event"), QStringLiteral("CONTACT_added"), 5),
        event(contact, QStringLiteral("CONTACT_added"), kContactU2),
        event(history, QStringLiteral("DEVICE_history"), QStringLiteral("{}")),
        event(QStringLiteral("large"), QStringLiteral("DEVICE_history"), QString(2 * limit, QLatin1Char('x'))),
    };
    // The queue as a server holding more than the limit lists it, for every fetch of this test.
    server().armRule(QJsonObject{{"operation", "SyncEventsQuery"}, {"count", 100}, {"data", QJsonObject{{"syncEvents", listed}}}});
    m_sync->start(sessionWithAnswerLimit(limit));
    ASSERT_TRUE(waitFor(
        [&] { return SyncRepositoryImpl::eventIds().contains(contact) && SyncRepositoryImpl::eventIds().contains(history); }, 20000))
        << "the events after the unreadable element were never handled";
    EXPECT_TRUE(user(kPeer).has_value());
    EXPECT_GE(logged(QStringLiteral("Skipping unreadable element 0 of Query$SyncEventsQuery.syncEvents (id: no-event)")), 1);
    EXPECT_EQ(queued(), QStringList{}) << "both real events acknowledged";
    // The event the cut fell in came after whole elements: it is not taken for one that alone
    // passes the limit.
    EXPECT_EQ(logged(QStringLiteral("Skipping unreadable sync event")), 0);
}

// A server that dribbles its answer a byte a second holds a fetch no longer than one window of the
// client's pace: the fetch is abandoned, and a message queued behind the dribble arrives once the
// server answers normally. Events that came whole before the fetch was abandoned are handled and
// the rest fetched again at once; with none, the fetch is tried again after the back-off. (The
// window is the client's; two seconds here.)
TEST_F(SyncLoopTest, ADribbledAnswerIsAbandonedAndTheMessageQueuedBehindItArrives)
{
    // One byte a second: the silence time-out of 2 s never passes.
    constexpr int kDribbleMs = 1000;
    constexpr std::chrono::milliseconds kWindow = 2000ms;
    struct Case {
        const char *name;
        bool firstEventWhole; // the dribble begins after the first event, sent at once
    };
    for (const Case c : {Case{"nothing whole arrives", false}, Case{"the first event comes whole", true}}) {
        SCOPED_TRACE(c.name);
        startAfresh();
        auto incoming = std::make_shared<RecordingIncomingHandler>();
        m_sync->setIncomingEventHandler(incoming);
        const QString history = inject(QStringLiteral("DEVICE_history"), QStringLiteral("{}"));
        const QString contact = inject(QStringLiteral("CONTACT_added"), kContactU2);
        QJsonObject rule{{"operation", "SyncEventsQuery"}, {"dribbleMs", kDribbleMs}};
        if (c.firstEventWhole)
            rule.insert(QStringLiteral("dribbleAfter"), QStringLiteral(R"("DEVICE_deletedPayload":null},)"));
        server().armRule(rule);
        QElapsedTimer elapsed;
        elapsed.start();
        m_sync->start(sessionWithSilence(2000ms, kWindow));
        ASSERT_TRUE(waitFor([&] {
            for (const auto &entry : server().requestLog()) {
                if (entry.toObject().value(QStringLiteral("dribbled")).toBool())
                    return true;
            }
            return false;
        }));
        // Queued behind the answer being dribbled.
        const QString message = injectMessage(QStringLiteral("m-behind"));
        if (!c.firstEventWhole) {
            ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Error while syncing...")) == 1; }, 30000))
                << "the dribbled answer was not abandoned";
            EXPECT_EQ(logged(QStringLiteral("Fetching sync events again in 1000 ms")), 1);
            EXPECT_TRUE(incoming->handled.isEmpty());
            m_clock.advance(1000ms);
        }
        ASSERT_TRUE(waitFor([&] { return incoming->handled.contains(message) && queued().isEmpty(); }, 30000));
        EXPECT_LT(elapsed.elapsed(), 20 * kDribbleMs) << "abandoned long before the dribble could have ended";
        EXPECT_EQ(logged(QStringLiteral("Abandoned a sync answer that came too slowly")), 1);
        EXPECT_TRUE(m_logs->contains(QStringLiteral("The server's answer came slower than 1024 bytes a second for 2 seconds")));
        EXPECT_EQ(logged(QStringLiteral("The server's answer was cut off after 1 whole events")), c.firstEventWhole ? 1 : 0);
        EXPECT_EQ(logged(QStringLiteral("Error while syncing...")), c.firstEventWhole ? 0 : 1);
        EXPECT_EQ(logged(QStringLiteral("Skipping unreadable sync event")), 0);
        EXPECT_TRUE(acknowledged(history));
        EXPECT_TRUE(acknowledged(contact));
        EXPECT_EQ(incoming->handled, QStringList{message});
        EXPECT_TRUE(user(kPeer).has_value());
        test::runSync(m_sync->stop());
    }
}

// A server that takes a fetch and never answers: every such fetch is given up after the client's
// idle time and the little its request needs on the link, however many were given up before, and
// the next one that is answered brings the queue. (Before, each fetch given up waited twice as
// long as the one before, up to a minute.)
TEST_F(SyncLoopTest, EveryHeldFetchIsGivenUpAsSoonAsTheFirst)
{
    const QString id = inject(QStringLiteral("CONTACT_added"), kContactU2);
    constexpr int kHeld = 4;
    // Answers held back until the test ends. The client's clock only moves once the server holds
    // the fetch: a request still on its way when it is given up would leave the server's rule for
    // the fetch that should be answered.
    server().armRule(QJsonObject{{"operation", "SyncEventsQuery"}, {"count", kHeld}, {"hold", true}});
    const auto held = [&] { return server().state().value(QStringLiteral("held")).toInt(); };
    GraphQLClient::Config config;
    config.gatewayUrl = m_session.client->gatewayUrl();
    config.tokenSource = m_session.client->tokenSource();
    config.timeout = GraphQLClient::kAuthenticatedTimeout;
    config.clock = &m_clock;
    UserSession session = m_session;
    session.client = std::make_shared<GraphQLClient>(std::move(config));
    m_sync->start(session);

    std::chrono::milliseconds retryDelay = SyncRepositoryImpl::kFirstRetryDelay;
    std::vector<std::chrono::milliseconds> givenUpAfter;
    for (int fetches = 1; fetches <= kHeld; ++fetches) {
        SCOPED_TRACE(fetches);
        ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Processing events...")) == fetches && held() == fetches; }));
        // The server read the request whole: the client's report that it went out is queued here.
        test::drainEvents();
        std::chrono::milliseconds waited{0};
        while (logged(QStringLiteral("Error while syncing...")) < fetches && waited < 120s) {
            m_clock.advance(250ms);
            waited += 250ms;
            test::drainEvents();
        }
        ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Error while syncing...")) == fetches; }));
        givenUpAfter.push_back(waited);
        EXPECT_GE(waited, GraphQLClient::kAuthenticatedTimeout);
        EXPECT_LE(waited, GraphQLClient::kAuthenticatedTimeout + 5s) << "the request is a few KiB at most";
        m_clock.advance(retryDelay);
        retryDelay *= 2;
    }
    for (const std::chrono::milliseconds waited : givenUpAfter)
        EXPECT_LE(waited - givenUpAfter.front(), 250ms)
            << "given up after " << waited.count() << " ms, the first after " << givenUpAfter.front().count() << " ms";
    ASSERT_TRUE(waitFor([&] { return queued().isEmpty(); }));
    EXPECT_TRUE(acknowledged(id));
    EXPECT_TRUE(user(kPeer).has_value());
    EXPECT_EQ(held(), kHeld) << "the fetch after the held ones was answered at once";
    server().control("POST", QStringLiteral("release"));
}
