// Catch-up of a device that was away: 1,000 messages queued for it on the local API server are
// fetched, decrypted, stored and acknowledged by the real sync loop and incoming handler. Compared
// with the same decrypt-and-store work in a tight loop over the same events (no server between
// them; also in the sync loop's batches). Each round starts from the same copy of the receiver's
// database.
//
// Argument: 0 the in-process manager (libolm), 1 the legacy manager through tolvic_native.

#include "instruction_count.h"
#include "support/local_api_server.h"
#include "support/run_task.h"
#include "support/test_tokens.h"

#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"
#include "backend/e2ee/olm_session_cache.h"
#include "backend/graphql/generated/events_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/native/native_bridge.h"
#include "backend/repository/messages/incoming_message_handler.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/server_result.h"

#include "backend/logger.h"
#include "backend/platform/heap_settings.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <memory>
#include <vector>

namespace tolvic {
namespace {

using test::runSync;

// One key for both sides of the pickle: the constructor of CatchUp seals the receiver's account
// with it and FixedKeys hands it to the handler. If the two differed, the stored account could not
// be unsealed and no message could be decrypted.
const QByteArray kInstallationKey(32, 'r');
// Serves as the size of the queue, as the count that ends the wait and as the expected number of
// rows, so a change here carries through the whole benchmark.
constexpr int kMessages = 1000;

// Answers the installation key from memory, so no key store has a share in the measured time.
class FixedKeys final : public PickleKeySource {
public:
    QCoro::Task<PickleKeys> pickleKeys() override
    {
        PickleKeys keys;
        keys.installationKey = kInstallationKey;
        co_return keys;
    }
};

// Counts the events the handler completed.
class CountingHandler final : public IncomingEventHandler {
public:
    // Wraps the real handler and passes everything through unchanged; the sync loop sees the same
    // results and exceptions as without the wrapper.
    explicit CountingHandler(std::shared_ptr<IncomingEventHandler> inner)
        : m_inner(std::move(inner))
    {
    }
    QCoro::Task<> handle(UserSession session, Query$SyncEventsQuery$syncEvents event) override
    {
        // The copy lives in the coroutine frame and keeps the inner handler alive until the
        // awaited task has finished.
        std::shared_ptr<IncomingEventHandler> inner = m_inner;
        QCoro::Task<> handling = inner->handle(session, event);
        co_await std::move(handling);
        // Reached only when the inner task ended normally: an exception leaves at the co_await
        // above, so a failed event is not counted.
        ++handled;
    }
    // A batch reports failures by value, one entry per event, instead of throwing. A null entry
    // means success: a batch of three with one failure adds 2 to the count.
    QCoro::Task<std::vector<std::exception_ptr>> handleBatch(UserSession session,
                                                             std::vector<Query$SyncEventsQuery$syncEvents> events) override
    {
        std::shared_ptr<IncomingEventHandler> inner = m_inner;
        QCoro::Task<std::vector<std::exception_ptr>> handling = inner->handleBatch(session, std::move(events));
        std::vector<std::exception_ptr> results = co_await std::move(handling);
        for (const std::exception_ptr &failure : results) {
            if (!failure)
                ++handled;
        }
        co_return results;
    }
    int handled = 0;

private:
    std::shared_ptr<IncomingEventHandler> m_inner;
};

// The receiver's pristine database, 1,000 ciphertexts from the sender, and the server.
struct CatchUp {
    // Declared first and so destroyed last, after the other members. It holds the pristine
    // database and the copy made for each round, which stay on disk until then.
    QTemporaryDir dir;
    test::LocalApiServer server;
    QString pristine;
    QString token;
    // Kept as JSON so that the same ciphertexts can be queued again for each round; encryption
    // happens once, in the constructor.
    std::vector<QJsonObject> events; // MESSAGE_added payloads
    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(8);

    CatchUp()
    {
        if (!server.start())
            qFatal("local API server: %s", qPrintable(server.errorText()));
        // The order matters. The one-time key is read before it is marked as published, because
        // libolm lists only unpublished keys. The account is pickled further down, after both
        // steps, so the pickle holds the private half that the first message of the session needs.
        LibolmAccount receiver = LibolmAccount::create();
        receiver.generateOneTimeKeys(1);
        const QString oneTimeKey = receiver.oneTimeKeys().front().key;
        receiver.markKeysAsPublished();
        LibolmAccount sender = LibolmAccount::create();
        // The ids given to the server are the ones written to the local database below (receiver,
        // receiver-device, sender, sender-device, c1). An event names these ids, so the two seeds
        // must be changed together.
        server.seed(QJsonObject{
            {"companies", QJsonArray{QJsonObject{{"id", "c"}, {"name", "C"}}}},
            {"users",
             QJsonArray{QJsonObject{{"id", "receiver"}, {"email", "r@x.test"}, {"password", "p"}, {"firstName", "R"}, {"lastName", "L"}},
                        QJsonObject{{"id", "sender"}, {"email", "s@x.test"}, {"password", "p"}, {"firstName", "S"}, {"lastName", "L"}}}},
            {"devices", QJsonArray{QJsonObject{{"id", "receiver-device"}, {"userId", "receiver"}, {"identityKey", receiver.identityKey()}},
                                   QJsonObject{{"id", "sender-device"}, {"userId", "sender"}, {"identityKey", sender.identityKey()}}}},
            {"conversations",
             QJsonArray{QJsonObject{{"id", "c1"}, {"conversationType", "COUPLED"}, {"participants", QJsonArray{"receiver", "sender"}}}}}});
        token = server.mintTokens(QStringLiteral("receiver"), QStringLiteral("receiver-device"), 3600, 3600)
                    .value(QStringLiteral("accessToken"))
                    .toString();

        pristine = dir.filePath(QStringLiteral("pristine"));
        QDir().mkpath(pristine);
        auto database =
            std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("BENCH"), QStringLiteral("receiver"), pristine));
        UsersCompanion me = UsersCompanion::insert(QStringLiteral("receiver"), QStringLiteral("R"), QStringLiteral("L"),
                                                   QStringLiteral("r@x.test"), ContactStatus::added);
        // Latin-1 is enough, as a pickle is base64 text.
        me.accountPickle = std::optional<QString>(QString::fromLatin1(receiver.pickle(kInstallationKey)));
        std::function<void(SqlExecutor &)> seed = [&](SqlExecutor &ex) {
            ex.insert(me);
            ex.insert(UsersCompanion::insert(QStringLiteral("sender"), QStringLiteral("S"), QStringLiteral("L"), QStringLiteral("s@x.test"),
                                             ContactStatus::added));
            ex.insert(UserDevicesCompanion::insert(QStringLiteral("receiver-device"), QStringLiteral("receiver")));
            ex.insert(UserDevicesCompanion::insert(QStringLiteral("sender-device"), QStringLiteral("sender")));
            ex.insert(ConversationsCompanion::insert(QStringLiteral("c1"), ConversationType::oneToOne));
            ex.insert(ConversationMembersCompanion::insert(QStringLiteral("c1_receiver"), QStringLiteral("receiver"), QStringLiteral("c1"),
                                                           ConversationMemberStatus::chatMember));
            ex.insert(ConversationMembersCompanion::insert(QStringLiteral("c1_sender"), QStringLiteral("sender"), QStringLiteral("c1"),
                                                           ConversationMemberStatus::chatMember));
        };
        // The rows go in as one transaction and the database is then closed, which freshCopy()
        // depends on: it copies the .db file alone. With a write-ahead log, rows could still sit
        // in the side file while a connection is open; SQLite moves them into the main file when
        // the last connection closes.
        runSync(database->transaction(seed));
        runSync(database->close());

        // One session carries all the messages. The sender never decrypts a reply, so by Olm's
        // rules each message stays a pre-key message, the type that can still open the session on
        // the receiver's side.
        LibolmSession outbound = LibolmSession::createOutbound(sender, receiver.identityKey().toUtf8(), oneTimeKey.toUtf8());
        for (int i = 0; i < kMessages; ++i) {
            PayloadMessage payload;
            payload.senderDeviceId = QStringLiteral("sender-device");
            // Messages are one millisecond apart, so each has its own time: the first is at
            // 1,767,225,600,000 ms and the last, with i = 999, at 1,767,225,600,999 ms.
            payload.createdAt = Timestamp::fromMillisecondsSinceEpoch(1'767'225'600'000 + i);
            MessagePayload text;
            text.text = TextPayload{QStringLiteral("catch-up message %1, of an ordinary chat length").arg(i), std::nullopt};
            payload.payloads.append(text);
            payload.readReceiptDeviceIds = QStringList();
            const OlmMessage encrypted = outbound.encrypt(payload.toJsonText().toUtf8());
            // The message ids run from m-0 to m-999 without a repeat, which lets the row count
            // after a round be compared with kMessages.
            events.push_back(QJsonObject{{"conversationId", "c1"},
                                         {"message", QString::fromLatin1(encrypted.body)},
                                         {"messageId", QStringLiteral("m-%1").arg(i)},
                                         {"senderId", "sender"},
                                         {"senderDeviceId", "sender-device"},
                                         {"keyType", encrypted.type},
                                         {"sessionId", outbound.sessionId()}});
        }
    }

    // A fresh copy of the pristine database; answers its directory.
    QString freshCopy()
    {
        // A new directory for each call, since QFile::copy does not overwrite an existing file and
        // a round must not see the rows or the advanced session of an earlier one.
        const QString copy = dir.filePath(QUuid::createUuid().toString(QUuid::Id128));
        QDir().mkpath(copy);
        QFile::copy(QDir(pristine).filePath(QStringLiteral("BENCH-USER-receiver.db")),
                    QDir(copy).filePath(QStringLiteral("BENCH-USER-receiver.db")));
        return copy;
    }

    // Sends one control request per event, in the order of encryption. The payload is JSON text
    // inside the JSON body, not a nested object. Callers pause the timing around it.
    void queueAll()
    {
        for (const QJsonObject &event : events) {
            server.control("POST", QStringLiteral("events"),
                           QJsonObject{{"deviceId", "receiver-device"},
                                       {"type", "MESSAGE_added"},
                                       {"payload", QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact))}});
        }
    }

    // Opens the database that freshCopy() put in the directory; the name and user id given here
    // must lead to the file name copied there. The caller owns the open database and scope and
    // ends them with finish().
    UserSession session(const QString &directory)
    {
        UserSession s;
        s.userId = QStringLiteral("receiver");
        s.deviceId = QStringLiteral("receiver-device");
        s.database = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("BENCH"), s.userId, directory));
        s.client = createGraphQLClient(server.graphqlUrl(), server.realtimeUrl(), test::fixedToken(QStringLiteral("Bearer ") + token));
        s.scope = std::make_shared<TaskScope>(QStringLiteral("bench"));
        return s;
    }
};

// Built at the first call, which comes from a benchmark body before its timed loop, so the 1,000
// encryptions are in no measurement. The call must come after main() has created the application
// object. All benchmarks of the process share the one server and its queue, so each must leave
// that queue empty.
CatchUp &world()
{
    static CatchUp instance;
    return instance;
}

// Waits on the event loop (without spinning, so that the process's CPU time stays the work's) until
// `done` holds.
void waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    // The condition is tested every 5 ms, so a wait can end up to about one tick late. A timeout
    // returns just like success; the caller has to check the outcome itself, as the benchmark does
    // with storedMessages().
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    // With the loop as context object the timer is dropped when the loop goes out of scope, so a
    // long timeout cannot fire after an early return.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    tick.start(5);
    // A condition that already holds returns at once, without waiting for the first tick.
    if (!done())
        loop.exec();
}

// Builds a cold handler for one round. The session cache is new each time: a cached session from
// the round before would already have moved past these messages and would not match the fresh
// database copy.
std::shared_ptr<IncomingMessageHandler> handlerFor(const UserSession &session, Clock &clock, E2eeImpl impl)
{
    MessageRepositoryImpl::Options options;
    // Only the message repository is told that there is no network; the sync loop uses the client
    // of the session and still reaches the server.
    options.isNetworkAvailable = [] { return false; };
    options.e2ee.impl = impl;
    options.e2ee.pickleKeys = std::make_shared<FixedKeys>();
    options.e2ee.sessionCache = std::make_shared<OlmSessionCache>();
    auto messages = std::make_shared<MessageRepositoryImpl>(session, clock, options);
    IncomingMessageHandler::Options incoming;
    // Takes the setup from the repository, so both work with the same keys, back end and session
    // cache.
    incoming.e2ee = messages->e2eeSetup();
    return std::make_shared<IncomingMessageHandler>(session, messages, clock, incoming);
}

std::int64_t storedMessages(const UserSession &session)
{
    // count(*) answers one row even for an empty table, so front() has a row to read.
    return runSync(session.database->select(Query(QStringLiteral("SELECT count(*) AS n FROM message")))).front().toInt(QStringLiteral("n"));
}

// The scope is closed first, so that work started in it does not find the database closed
// underneath it.
void finish(UserSession &session)
{
    runSync(session.scope->close());
    runSync(session.database->close());
}

void BM_CatchUpThroughServer(benchmark::State &state)
{
    // Argument 0 picks E2eeImpl::vodozemac, the value behind what the file header calls the
    // in-process manager; 1 picks E2eeImpl::libolm, the legacy one.
    const E2eeImpl impl = state.range(0) == 0 ? E2eeImpl::vodozemac : E2eeImpl::libolm;
    CatchUp &w = world();
    ManualClock clock;
    for (auto _ : state) {
        state.PauseTiming();
        UserSession session = w.session(w.freshCopy());
        w.queueAll();
        auto counting = std::make_shared<CountingHandler>(handlerFor(session, clock, impl));
        auto sync = std::make_shared<SyncRepositoryImpl>(clock);
        // The handler is set before start(), so the first events fetched already go through the
        // counter.
        sync->setIncomingEventHandler(counting);
        state.ResumeTiming();
        {
            // The inner block ends the counted round before the timing is paused, so both cover
            // the same stretch: from the start of the sync loop until the server's queue is empty.
            bench::CountedRound counted;
            sync->start(session);
            waitUntil([&] { return counting->handled == kMessages; }, 600000);
            // The last acknowledgements.
            waitUntil(
                [&] {
                    // Handled does not yet mean acknowledged, so the server is asked for its queue
                    // at each tick. An absent queue reads as an empty array and also ends the
                    // wait.
                    return w.server.state()
                        .value(QStringLiteral("queues"))
                        .toObject()
                        .value(QStringLiteral("receiver-device"))
                        .toArray()
                        .isEmpty();
                },
                60000);
        }
        state.PauseTiming();
        // Catches a wait that timed out as well as events that were handled without leaving a row.
        // SkipWithError only marks the run as failed, so the clean-up below still takes place.
        if (storedMessages(session) != kMessages)
            state.SkipWithError("not every message was stored");
        // The loop has to stop before finish() closes the database it writes to.
        runSync(sync->stop());
        finish(session);
        state.ResumeTiming();
    }
    state.counters["messages"] = kMessages;
}

// The same events through the same handler without a server: one event after the other (`batch`
// 1, as handle() takes them) or in runs of the sync loop's batch size (as the sync loop hands them).
void tightLoop(benchmark::State &state, std::size_t batch)
{
    const E2eeImpl impl = state.range(0) == 0 ? E2eeImpl::vodozemac : E2eeImpl::libolm;
    CatchUp &w = world();
    ManualClock clock;
    // Outlives the rounds: filled in the first one and reused in the later ones. The same
    // ciphertexts can be decrypted again only because each round has a fresh database copy and a
    // new session cache; within one session Olm uses up a message's key.
    std::vector<Query$SyncEventsQuery$syncEvents> events;
    for (auto _ : state) {
        state.PauseTiming();
        UserSession session = w.session(w.freshCopy());
        if (events.empty()) {
            // The very events the server hands out, read once.
            w.queueAll();
            // Fetching leaves the events in the queue, so the loop below consumes them one by one.
            // Otherwise a later benchmark would get them in addition to its own 1,000. If this one
            // query answered fewer than all of them, the row count after the round would show it.
            events = dataOrThrow(runSync(query$SyncEventsQuery(session.client)))->syncEvents();
            for (const auto &event : events) {
                const auto options = Options$Mutation$ConsumeSyncEventMutation(Variables$Mutation$ConsumeSyncEventMutation(event.id()));
                dataOrThrow(runSync(mutate$ConsumeSyncEventMutation(session.client, options)));
            }
        }
        std::shared_ptr<IncomingMessageHandler> handler = handlerFor(session, clock, impl);
        state.ResumeTiming();
        {
            bench::CountedRound counted;
            if (batch == 1) {
                for (const auto &event : events)
                    runSync(handler->handle(session, event));
            } else {
                // Advances by the number of results, not by the size of the run, as a batch may be
                // answered only in part. If 10 events are handed over and 6 results come back, the
                // next run starts at the seventh event. Each call must answer at least one result
                // for the loop to move on.
                for (std::size_t first = 0; first < events.size();) {
                    // Cuts the last run short when fewer than a full batch remain.
                    const std::size_t end = std::min(events.size(), first + batch);
                    const std::vector<Query$SyncEventsQuery$syncEvents> run(events.begin() + std::ptrdiff_t(first),
                                                                            events.begin() + std::ptrdiff_t(end));
                    first += runSync(handler->handleBatch(session, run)).size();
                }
            }
        }
        state.PauseTiming();
        // The results of handleBatch() are only counted, not inspected, so this is where a failed
        // event shows up.
        if (storedMessages(session) != kMessages)
            state.SkipWithError("not every message was stored");
        finish(session);
        state.ResumeTiming();
    }
    state.counters["messages"] = kMessages;
}

void BM_CatchUpTightLoop(benchmark::State &state)
{
    tightLoop(state, 1);
}

void BM_CatchUpTightLoopInBatches(benchmark::State &state)
{
    // Uses the sync loop's own constant, so the comparison follows when the batch size there
    // changes.
    tightLoop(state, SyncRepositoryImpl::kMessageBatch);
}

} // namespace
} // namespace tolvic

// Three rounds are fixed because the library would otherwise repeat the benchmark to find a count,
// and each round has to queue 1,000 events first. Wall time is the leading figure; CPU time covers
// all threads of the process, not just the one running the loop.
BENCHMARK(tolvic::BM_CatchUpThroughServer)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// Registered with the same arguments, rounds and clocks as the run through the server, so that the
// figures can be set side by side.
BENCHMARK(tolvic::BM_CatchUpTightLoop)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(tolvic::BM_CatchUpTightLoopInBatches)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The order of the steps counts: the heap is set up before Qt allocates, and the application
// object exists before the first runSync() or event loop. An unset variable reads as 0, so the
// program's heap settings are the default.
int main(int argc, char **argv)
{
    // The heap settings of the program (TOLVIC_BENCH_DEFAULT_HEAP=1: glibc's own, for comparison).
    if (qEnvironmentVariableIntValue("TOLVIC_BENCH_DEFAULT_HEAP") == 0)
        tolvic::configureHeapForLongRun();
    QCoreApplication app(argc, argv);
    // As in a release run: no log lines on the measured road.
    tolvic::Logger::setLevel(tolvic::LogLevel::off);
    // Done for both back ends and before any benchmark runs, so loading the native library falls
    // into no measured round.
    tolvic::test::runSync(tolvic::NativeBridge::init());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
