// The encrypt phase of the outgoing worker for one message to a group of 25 members with 3
// devices each (75 receiving devices, sessions with all of them already made): the worker's
// batch over the stored sessions, their pickles and the queue move committed in one transaction
// of the per-user database. Compared with the bare work: 75 libolm encryptions on sessions held in
// memory plus one SQLite transaction that writes the same 75 `message_to_send` rows.
//
// Arguments: 0 the in-process manager (libolm), 1 the legacy manager through tolvic_native (the
// configured default); then 1 with the sign-in's unpickled sessions kept, 0 without.

#include "instruction_count.h"
#include "support/run_task.h"

#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/database/database_connection.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"
#include "backend/e2ee/olm_session_cache.h"
#include "backend/native/native_bridge.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/messages/outgoing_message_worker.h"
#include "backend/repository/e2ee/user_e2ee_services.h"

#include "backend/logger.h"
#include "backend/platform/heap_settings.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace tolvic {
namespace {

using test::runSync;

const QByteArray kInstallationKey(32, 'b');
constexpr int kMembers = 25;
constexpr int kDevicesPerMember = 3;

class FixedKeys final : public PickleKeySource {
public:
    QCoro::Task<PickleKeys> pickleKeys() override
    {
        PickleKeys keys;
        keys.installationKey = kInstallationKey;
        co_return keys;
    }
};

TextPayload message()
{
    TextPayload text;
    text.text = QStringLiteral("A message to the whole group, of the length of an ordinary chat line.");
    return text;
}

// A sender with warm sessions to 75 devices of a 25-member group.
struct Group {
    QTemporaryDir dir;
    ManualClock clock;
    UserSession session;
    std::shared_ptr<MessageRepositoryImpl> messages;
    std::shared_ptr<OutgoingMessageWorker> worker;
    // The same sessions as bare libolm objects, for the comparison.
    std::vector<LibolmSession> bare;

    explicit Group(E2eeImpl impl)
    {
        session.userId = QStringLiteral("sender");
        session.deviceId = QStringLiteral("sender-desktop");
        session.database =
            std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("BENCH"), session.userId, dir.path()));
        session.scope = std::make_shared<TaskScope>(QStringLiteral("bench"));
        E2eeSetup setup;
        setup.impl = impl;
        setup.pickleKeys = std::make_shared<FixedKeys>();
        setup.sessionCache = std::make_shared<OlmSessionCache>();

        LibolmAccount account = LibolmAccount::create();
        UsersCompanion user =
            UsersCompanion::insert(session.userId, QStringLiteral("S"), QStringLiteral("L"), QStringLiteral("s@x"), ContactStatus::added);
        user.accountPickle = std::optional<QString>(QString::fromLatin1(account.pickle(kInstallationKey)));
        std::function<void(SqlExecutor &)> seed = [&](SqlExecutor &ex) {
            ex.insert(user);
            ex.insert(UserDevicesCompanion::insert(session.deviceId, session.userId));
            ex.insert(ConversationsCompanion::insert(QStringLiteral("group"), ConversationType::group));
            ex.insert(ConversationMembersCompanion::insert(QStringLiteral("group_sender"), session.userId, QStringLiteral("group"),
                                                           ConversationMemberStatus::admin));
            for (int m = 0; m < kMembers; ++m) {
                const QString userId = QStringLiteral("member-%1").arg(m);
                ex.insert(UsersCompanion::insert(userId, QStringLiteral("M"), QStringLiteral("L"), userId + QStringLiteral("@x"),
                                                 ContactStatus::added));
                ex.insert(ConversationMembersCompanion::insert(QStringLiteral("group_") + userId, userId, QStringLiteral("group"),
                                                               ConversationMemberStatus::chatMember));
                for (int d = 0; d < kDevicesPerMember; ++d) {
                    const QString deviceId = QStringLiteral("%1-device-%2").arg(userId).arg(d);
                    ex.insert(UserDevicesCompanion::insert(deviceId, userId));
                    LibolmAccount peer = LibolmAccount::create();
                    peer.generateOneTimeKeys(1);
                    LibolmSession outbound =
                        LibolmSession::createOutbound(account, peer.identityKey().toUtf8(), peer.oneTimeKeys().front().key.toUtf8());
                    ex.insert(UserDeviceSessionsCompanion::insert(QStringLiteral("s-") + deviceId, deviceId, outbound.sessionId(),
                                                                  QString::fromLatin1(outbound.pickle(kInstallationKey)), false));
                    bare.push_back(std::move(outbound));
                }
            }
        };
        runSync(session.database->transaction(seed));
        MessageRepositoryImpl::Options options;
        options.isNetworkAvailable = [] { return true; };
        options.e2ee = setup;
        messages = std::make_shared<MessageRepositoryImpl>(session, clock, options);
        worker = std::make_shared<OutgoingMessageWorker>(session, options);
    }

    ~Group()
    {
        runSync(session.scope->close());
        runSync(session.database->close());
    }

    // One message queued for every device, the send queue emptied; not timed.
    void queueOne()
    {
        runSync(session.database->execute(Query(QStringLiteral("DELETE FROM message_to_send"))));
        runSync(messages->sendTextMessage(QStringLiteral("group"), message(), std::nullopt, MessageChannel::tolvicOff));
    }
};

// The envelope the worker encrypts for each device of the group, as text.
QByteArray envelopeText(const Group &group)
{
    PayloadMessage envelope;
    envelope.senderDeviceId = group.session.deviceId;
    envelope.createdAt = Timestamp::fromDateTime(group.clock.nowUtc());
    MessagePayload payload;
    payload.text = message();
    envelope.payloads.append(payload);
    envelope.readReceiptDeviceIds = QStringList();
    return envelope.toJsonText().toUtf8();
}

// Arguments: the back end, and whether the sign-in keeps its unpickled sessions (1) or every run
// unseals them from their pickles (0).
void BM_EncryptPhase(benchmark::State &state)
{
    const E2eeImpl impl = state.range(0) == 0 ? E2eeImpl::vodozemac : E2eeImpl::libolm;
    const bool keepSessions = state.range(1) != 0;
    if (impl == E2eeImpl::libolm) {
        // Loaded only for the legacy back end (its media libraries do not run under valgrind).
        static const bool loaded = (runSync(NativeBridge::init()), true);
        (void)loaded;
    }
    Group group(impl);
    // Warm: the sessions have been used once in this sign-in.
    group.queueOne();
    runSync(group.worker->encryptPhase());
    for (auto _ : state) {
        state.PauseTiming();
        group.queueOne();
        if (!keepSessions)
            group.messages->e2eeSetup().sessionCache->clear();
        state.ResumeTiming();
        bench::CountedRound counted;
        runSync(group.worker->encryptPhase());
    }
    const auto moved = runSync(group.session.database->select(Query(QStringLiteral("SELECT count(*) AS n FROM message_to_send"))));
    if (moved.front().toInt(QStringLiteral("n")) != kMembers * kDevicesPerMember)
        state.SkipWithError("the phase did not move every row");
}

// The bare work: 75 encryptions on sessions in memory, one transaction of 75 prepared inserts
// into the same table of a database file with the same storage settings. With argument 1 each
// session is also pickled once (what keeping the stored pickle the truth costs at least); with 2
// each pickle is also written to its session row in the same transaction (the least a phase that
// keeps the stored pickle the truth can do).
void BM_BareEncryptAndOneTransaction(benchmark::State &state)
{
    const bool pickles = state.range(0) != 0;
    const bool storePickles = state.range(0) == 2;
    Group group(E2eeImpl::vodozemac);
    runSync(group.session.database->close());
    const QString path = QDir(group.dir.path()).filePath(QStringLiteral("BENCH-USER-sender.db"));
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO message_to_send (id, message_id, conversation_id, recipient_device_id, session_id, key_type, ciphertext, "
        "backup_plaintext, mentioned, notify, created_at) VALUES (?, ?, 'group', ?, ?, ?, ?, ?, 0, 1, '2026-01-01T00:00:00.000Z')",
        -1, &insert, nullptr);
    sqlite3_stmt *storePickle = nullptr;
    sqlite3_prepare_v2(db, "UPDATE user_device_session SET session_pickle = ? WHERE id = ? AND device_id = ?", -1, &storePickle, nullptr);
    std::vector<QByteArray> sessionRows;
    std::vector<QByteArray> deviceIds;
    for (int m = 0; m < kMembers; ++m) {
        for (int d = 0; d < kDevicesPerMember; ++d) {
            deviceIds.push_back(QStringLiteral("member-%1-device-%2").arg(m).arg(d).toUtf8());
            sessionRows.push_back("s-" + deviceIds.back());
        }
    }
    // The envelope the worker encrypts for each device.
    const QByteArray plaintext = envelopeText(group);
    int round = 0;
    for (auto _ : state) {
        ++round;
        bench::CountedRound counted;
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        int index = 0;
        for (LibolmSession &session : group.bare) {
            const OlmMessage encrypted = session.encrypt(plaintext);
            if (storePickles) {
                const QByteArray pickle = session.pickle(kInstallationKey);
                sqlite3_bind_text(storePickle, 1, pickle.constData(), int(pickle.size()), SQLITE_TRANSIENT);
                sqlite3_bind_text(storePickle, 2, sessionRows[std::size_t(index)].constData(), -1, SQLITE_STATIC);
                sqlite3_bind_text(storePickle, 3, deviceIds[std::size_t(index)].constData(), -1, SQLITE_STATIC);
                if (sqlite3_step(storePickle) != SQLITE_DONE || sqlite3_changes(db) != 1)
                    state.SkipWithError("a pickle was not written");
                sqlite3_reset(storePickle);
            } else if (pickles) {
                benchmark::DoNotOptimize(session.pickle(kInstallationKey));
            }
            const QByteArray id = QStringLiteral("%1-%2").arg(round).arg(index++).toUtf8();
            sqlite3_bind_text(insert, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, "message", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, id.constData(), int(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, "session", -1, SQLITE_STATIC);
            sqlite3_bind_int(insert, 5, encrypted.type);
            sqlite3_bind_text(insert, 6, encrypted.body.constData(), int(encrypted.body.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 7, plaintext.constData(), int(plaintext.size()), SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(storePickle);
    sqlite3_close(db);
}

// The floor that stores: what the phase must write for one message, and nothing it need not do.
// In one transaction, on a connection with the road's settings (the same file, write-ahead log,
// `synchronous = FULL`, no per-call locking, recursive triggers), for each of the 75 sessions held
// in memory: one encryption, one sealed pickle written to its session row, the device's encrypt row
// taken out of the queue and its send row put in, each through its own prepared statement with
// values already in UTF-8. Each round starts as the phase's does: the send queue empty and the
// message's 75 encrypt rows queued (not timed).
void BM_FloorThatStores(benchmark::State &state)
{
    Group group(E2eeImpl::vodozemac);
    runSync(group.session.database->close());
    const QString path = QDir(group.dir.path()).filePath(QStringLiteral("BENCH-USER-sender.db"));
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, DatabaseConnection::kBusyTimeoutMs);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA recursive_triggers = ON;", nullptr, nullptr, nullptr);
    const auto prepare = [db](const char *sql) {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        return statement;
    };
    sqlite3_stmt *queue =
        prepare("INSERT INTO message_to_encrypt (id, message_id, conversation_id, plaintext, notify_receiver, receiver_device_id, "
                "notify, mentioned, created_at) VALUES (?, 'message', 'group', ?, 1, ?, 1, 0, '2026-01-01T00:00:00.000Z')");
    sqlite3_stmt *take = prepare("DELETE FROM message_to_encrypt WHERE id = ?");
    sqlite3_stmt *insert =
        prepare("INSERT INTO message_to_send (id, message_id, conversation_id, recipient_device_id, session_id, key_type, "
                "ciphertext, backup_plaintext, mentioned, notify, created_at) "
                "VALUES (?, 'message', 'group', ?, ?, ?, ?, ?, 0, 1, '2026-01-01T00:00:00.000Z')");
    sqlite3_stmt *storePickle = prepare("UPDATE user_device_session SET session_pickle = ? WHERE id = ? AND device_id = ?");
    if (!queue || !take || !insert || !storePickle) {
        state.SkipWithError(sqlite3_errmsg(db));
        return;
    }
    std::vector<QByteArray> sessionRows;
    std::vector<QByteArray> deviceIds;
    std::vector<QByteArray> sessionIds;
    for (int m = 0; m < kMembers; ++m) {
        for (int d = 0; d < kDevicesPerMember; ++d) {
            deviceIds.push_back(QStringLiteral("member-%1-device-%2").arg(m).arg(d).toUtf8());
            sessionRows.push_back("s-" + deviceIds.back());
        }
    }
    for (const LibolmSession &session : group.bare)
        sessionIds.push_back(session.sessionId().toUtf8());
    const QByteArray plaintext = envelopeText(group);
    const auto done = [&](sqlite3_stmt *statement) {
        const bool ok = sqlite3_step(statement) == SQLITE_DONE && sqlite3_changes(db) == 1;
        sqlite3_reset(statement);
        return ok;
    };
    int round = 0;
    std::vector<QByteArray> queuedIds(group.bare.size());
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM message_to_send;", nullptr, nullptr, nullptr);
        for (std::size_t i = 0; i < group.bare.size(); ++i) {
            queuedIds[i] = QStringLiteral("e-%1-%2").arg(round).arg(i).toUtf8();
            sqlite3_bind_text(queue, 1, queuedIds[i].constData(), int(queuedIds[i].size()), SQLITE_STATIC);
            sqlite3_bind_text(queue, 2, plaintext.constData(), int(plaintext.size()), SQLITE_STATIC);
            sqlite3_bind_text(queue, 3, deviceIds[i].constData(), int(deviceIds[i].size()), SQLITE_STATIC);
            if (!done(queue))
                state.SkipWithError("a row was not queued");
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        bench::CountedRound counted;
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (std::size_t i = 0; i < group.bare.size(); ++i) {
            LibolmSession &session = group.bare[i];
            const OlmMessage encrypted = session.encrypt(plaintext);
            const QByteArray pickle = session.pickle(kInstallationKey);
            sqlite3_bind_text(storePickle, 1, pickle.constData(), int(pickle.size()), SQLITE_STATIC);
            sqlite3_bind_text(storePickle, 2, sessionRows[i].constData(), int(sessionRows[i].size()), SQLITE_STATIC);
            sqlite3_bind_text(storePickle, 3, deviceIds[i].constData(), int(deviceIds[i].size()), SQLITE_STATIC);
            sqlite3_bind_text(take, 1, queuedIds[i].constData(), int(queuedIds[i].size()), SQLITE_STATIC);
            const QByteArray id = QStringLiteral("%1-%2").arg(round).arg(i).toUtf8();
            sqlite3_bind_text(insert, 1, id.constData(), int(id.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, deviceIds[i].constData(), int(deviceIds[i].size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, sessionIds[i].constData(), int(sessionIds[i].size()), SQLITE_STATIC);
            sqlite3_bind_int(insert, 4, encrypted.type == 0 ? 0 : 1);
            sqlite3_bind_text(insert, 5, encrypted.body.constData(), int(encrypted.body.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 6, plaintext.constData(), int(plaintext.size()), SQLITE_STATIC);
            if (!done(storePickle) || !done(take) || !done(insert))
                state.SkipWithError("a row of the message was not written");
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            state.SkipWithError("the transaction did not commit");
    }
    sqlite3_stmt *count = prepare("SELECT (SELECT count(*) FROM message_to_send), (SELECT count(*) FROM message_to_encrypt)");
    sqlite3_step(count);
    if (sqlite3_column_int(count, 0) != kMembers * kDevicesPerMember || sqlite3_column_int(count, 1) != 0)
        state.SkipWithError("the floor did not move every row");
    sqlite3_finalize(count);
    for (sqlite3_stmt *statement : {queue, take, insert, storePickle})
        sqlite3_finalize(statement);
    sqlite3_close(db);
}

} // namespace
} // namespace tolvic

BENCHMARK(tolvic::BM_EncryptPhase)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(tolvic::BM_BareEncryptAndOneTransaction)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(tolvic::BM_FloorThatStores)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

int main(int argc, char **argv)
{
    // The heap settings of the program (TOLVIC_BENCH_DEFAULT_HEAP=1: glibc's own, for comparison).
    if (qEnvironmentVariableIntValue("TOLVIC_BENCH_DEFAULT_HEAP") == 0)
        tolvic::configureHeapForLongRun();
    QCoreApplication app(argc, argv);
    // As in a release run: no log lines on the measured road (TOLVIC_BENCH_DEBUG_LOG=1: the debug
    // level, under which the legacy back end flushes its timing line after every native call).
    tolvic::Logger::setLevel(qEnvironmentVariableIntValue("TOLVIC_BENCH_DEBUG_LOG") != 0 ? tolvic::LogLevel::debug : tolvic::LogLevel::off);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
