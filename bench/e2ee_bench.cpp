// One message through the encryption managers, as the messaging engine sends and receives it:
// a manager made from the stored account pickle, the session pickle read from the per-user SQLite
// database and the step's change committed back in one transaction, encrypt on one device and
// decrypt on the other. Compared
// with the same encrypt and decrypt as bare libolm calls on sessions held in memory.

#include "support/run_task.h"
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/e2ee_state_change.h"
#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"
#include "backend/repository/e2ee/database_e2ee_store.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <deque>
#include <exception>
#include <map>
#include <optional>

namespace tolvic {
namespace {

using test::runSync;

// Supplies pickle keys from memory with just the installation key set; the other fields of
// PickleKeys keep their defaults.
class Keys : public PickleKeySource {
public:
    explicit Keys(QByteArray key) { m_keys.installationKey = std::move(key); }
    QCoro::Task<PickleKeys> pickleKeys() override
    {
        PickleKeys copy = m_keys;
        co_return copy;
    }

private:
    PickleKeys m_keys;
};

// State shared by both devices' Server objects through one shared_ptr, which is how one device
// finds the other's keys. Both maps are indexed by device id. The queues are first in, first out:
// reservePreKey takes from the front, while makeDevice and replacePreKey add at the back.
struct Directory {
    std::map<QString, std::deque<QString>> keys;
    std::map<QString, QString> identityKeys;
};

// Stands in for the key server inside the process. A reservation names the peer's device and takes
// from that queue, while a replacement goes to the queue of m_own, the device this object was made
// for.
class Server : public PreKeyServer {
public:
    Server(std::shared_ptr<Directory> directory, QString own)
        : m_directory(std::move(directory))
        , m_own(std::move(own))
    {
    }
    QCoro::Task<ReservedPreKey> reservePreKey(QString deviceId) override
    {
        ReservedPreKey reserved;
        // The queue must hold a key here: operator[] makes an empty queue for an unknown device
        // id, and front() on an empty deque is undefined. makeDevice fills a device's queue during
        // setup, so both devices must be made before either one sends.
        reserved.key = m_directory->keys[deviceId].front();
        // Removing the key as it is handed out keeps two reservations from getting the same queue
        // entry.
        m_directory->keys[deviceId].pop_front();
        reserved.deviceId = deviceId;
        reserved.identityKey = m_directory->identityKeys[deviceId];
        co_return reserved;
    }
    QCoro::Task<> replacePreKey(QString, QString newKey) override
    {
        m_directory->keys[m_own].push_back(newKey);
        co_return;
    }

private:
    std::shared_ptr<Directory> m_directory;
    QString m_own;
};

// Rows kept in memory: the same manager work without the database, to show its share.
class MemoryStore : public E2eeStore {
public:
    std::vector<StoredSession> sessions;
    std::optional<QString> account;

    QCoro::Task<std::vector<StoredSession>> validSessionsOfDevice(QString deviceId) override
    {
        // Builds a separate vector, so later commits to the stored rows do not change what the
        // caller holds. No match gives an empty vector.
        std::vector<StoredSession> rows;
        for (const auto &row : sessions)
            if (row.deviceId == deviceId && !row.invalid)
                rows.push_back(row);
        co_return rows;
    }
    QCoro::Task<std::vector<StoredSession>> sessionsOf(QString deviceId, QString sessionId) override
    {
        // Unlike validSessionsOfDevice, this keeps rows marked invalid: the match is on device id
        // and session id alone.
        std::vector<StoredSession> rows;
        for (const auto &row : sessions)
            if (row.deviceId == deviceId && row.sessionId == sessionId)
                rows.push_back(row);
        co_return rows;
    }
    QCoro::Task<std::optional<QString>> loadAccountPickle() override
    {
        std::optional<QString> copy = account;
        co_return copy;
    }
    // This store keeps no identity keys, so the answer is empty for any device.
    QCoro::Task<std::optional<QString>> deviceIdentityKey(QString) override { co_return std::nullopt; }
    QCoro::Task<> commit(E2eeStateChange change) override
    {
        // New rows go in before the updates are applied, so an update in the same change can reach
        // a row that change has just added. Rows are appended without a check for duplicates.
        for (const auto &row : change.newSessions)
            sessions.push_back(row);
        // A row is matched on both its id and its device id, and just its pickle is replaced. An
        // update that matches no row has no effect.
        for (const auto &update : change.sessionUpdates)
            for (auto &row : sessions)
                if (row.id == update.id && row.deviceId == update.deviceId)
                    row.sessionPickle = update.sessionPickle;
        // A change without an account pickle leaves the stored one as it was.
        if (change.accountPickle)
            account = change.accountPickle;
        co_return;
    }
};

// A step as its caller runs it: the change committed (one transaction in the database), then the
// lock released and, after a new inbound session, the used key replaced.
QCoro::Task<EncryptionResult> encryptCommitted(std::shared_ptr<E2eeManager> manager, std::shared_ptr<E2eeStore> store, QString deviceId,
                                               QString plaintext)
{
    // The outcome carries the result, the state change still to be stored, and a lock that stays
    // held until release() below. Committing before the release means that a step waiting for this
    // lock reads the session pickle already advanced; the other order could let it load the old
    // one.
    E2eeOutcome<EncryptionResult> outcome = co_await manager->encrypt(deviceId, plaintext);
    E2eeStateChange change = outcome.change;
    co_await store->commit(change);
    outcome.lock.release();
    EncryptionResult result = outcome.value;
    co_return result;
}

// Follows the same order as encryptCommitted, with one more step: the key replacement is taken
// from the copied change and handed to the manager after the commit and the release.
QCoro::Task<QString> decryptCommitted(std::shared_ptr<E2eeManager> manager, std::shared_ptr<E2eeStore> store, QString deviceId,
                                      EncryptionResult message)
{
    E2eeOutcome<QString> outcome = co_await manager->decrypt(deviceId, message.sessionId, message.ciphertext, message.messageType);
    E2eeStateChange change = outcome.change;
    co_await store->commit(change);
    outcome.lock.release();
    co_await manager->replaceUsedKey(change.keyReplacement);
    QString plaintext = outcome.value;
    co_return plaintext;
}

// One end of the conversation. send() and receive() each build a new manager from the stored
// account pickle and block until the step is committed, so account and session state passes from
// one step to the next through services.store and not through a living manager.
struct Device {
    QString userId;
    QString deviceId;
    std::shared_ptr<Database> db;
    E2eeServices services;

    std::optional<QString> storedPickle()
    {
        auto store = services.store;
        return runSync(store->loadAccountPickle());
    }
    // Uses the same E2eeImpl value as makeDevice, so the account is reopened with the
    // implementation that created it.
    std::shared_ptr<E2eeManager> manager() { return runSync(makeE2eeManager(E2eeImpl::vodozemac, storedPickle(), services)); }
    EncryptionResult send(const QString &to, const QString &plaintext)
    {
        return runSync(encryptCommitted(manager(), services.store, to, plaintext));
    }
    QString receive(const QString &from, const EncryptionResult &message)
    {
        return runSync(decryptCommitted(manager(), services.store, from, message));
    }
};

// Sets up one device in order: database and services, a new account, its published keys, the
// shared directory, then the database rows. The peer is given by its ids alone and need not exist
// yet, which lets two devices name each other.
Device makeDevice(const QString &dir, const std::shared_ptr<Directory> &directory, const QString &userId, const QString &deviceId,
                  const QString &peerUser, const QString &peerDevice, bool inMemory = false)
{
    Device device;
    device.userId = userId;
    device.deviceId = deviceId;
    device.db = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("BENCH"), userId, dir));
    UserSession session;
    session.database = device.db;
    session.userId = userId;
    session.scope = std::make_shared<TaskScope>(QStringLiteral("bench"));
    auto memory = std::make_shared<MemoryStore>();
    // The flag changes just the store the manager works on. The database is opened and its rows
    // are inserted in both cases, so the setup is otherwise the same.
    if (inMemory)
        device.services.store = memory;
    else
        device.services.store = std::make_shared<DatabaseE2eeStore>(session);
    device.services.preKeyServer = std::make_shared<Server>(directory, deviceId);
    // The key is the first letter of the user id repeated 32 times: "alice" gives 32 bytes of 'a'
    // and "bob" 32 bytes of 'b'. The user id must therefore not be empty.
    device.services.pickleKeys = std::make_shared<Keys>(QByteArray(32, userId.at(0).toLatin1()));
    device.services.scope = session.scope;
    // No stored pickle exists yet, hence nullopt; createAccount() below makes the account.
    auto manager = runSync(makeE2eeManager(E2eeImpl::vodozemac, std::nullopt, device.services));
    const auto created = runSync(manager->createAccount());
    runSync(manager->publishKeys());
    // The first part of the created pair is the identity key and the second the list of one-time
    // keys, which are queued in the order given.
    directory->identityKeys[deviceId] = created.first;
    for (const auto &key : created.second)
        directory->keys[deviceId].push_back(key);
    UsersCompanion user =
        UsersCompanion::insert(userId, QStringLiteral("F"), QStringLiteral("L"), userId + QStringLiteral("@x"), ContactStatus::added);
    // The pickle is taken after createAccount() and publishKeys(), so managers made later from it
    // start from the account as it stands after publishing. An earlier pickle would lack what
    // those calls changed.
    user.accountPickle = std::optional<QString>(manager->getAccountPickle());
    memory->account = manager->getAccountPickle();
    runSync(device.db->insert(user));
    runSync(device.db->insert(
        UsersCompanion::insert(peerUser, QStringLiteral("F"), QStringLiteral("L"), peerUser + QStringLiteral("@x"), ContactStatus::added)));
    runSync(device.db->insert(UserDevicesCompanion::insert(peerDevice, peerUser)));
    return device;
}

const QString kPlaintext =
    QStringLiteral(R"({"type":"text","text":"An ordinary message of some sixty characters.","createdAt":"2026-12-14T10:00:00.000Z"})");

// Encrypt on Alice's device and decrypt on Bob's, each with its own manager made from the stored
// account, its session pickle read from its database and the change committed there.
// Argument 1: rows in the per-user SQLite database; 0: rows in memory.
void BM_ManagerEncryptDecrypt(benchmark::State &state)
{
    // Declared before the devices so that it is destroyed after them: locals go in reverse order,
    // and the directory is removed once alice and bob have dropped their references to the
    // databases in it.
    QTemporaryDir dir;
    const bool inMemory = state.range(0) == 0;
    auto directory = std::make_shared<Directory>();
    Device alice = makeDevice(dir.path(), directory, QStringLiteral("alice"), QStringLiteral("dev-a"), QStringLiteral("bob"),
                              QStringLiteral("dev-b"), inMemory);
    Device bob = makeDevice(dir.path(), directory, QStringLiteral("bob"), QStringLiteral("dev-b"), QStringLiteral("alice"),
                            QStringLiteral("dev-a"), inMemory);
    // Open the session both ways so that every measured message is a normal one.
    bob.receive(alice.deviceId, alice.send(bob.deviceId, kPlaintext));
    // An Olm session keeps sending pre-key messages until it has decrypted a reply. Without this
    // answer from Bob, Alice's messages in the loop would stay of that larger kind.
    alice.receive(bob.deviceId, bob.send(alice.deviceId, kPlaintext));

    for (auto _ : state) {
        // One timed iteration covers both ends: two managers built from stored pickles, one
        // encrypt, one decrypt and two commits.
        const EncryptionResult sent = alice.send(bob.deviceId, kPlaintext);
        const QString plaintext = bob.receive(alice.deviceId, sent);
        if (plaintext != kPlaintext)
            state.SkipWithError("round trip changed the message");
    }
}

// The same message as bare libolm calls on two sessions kept in memory: no pickles, no database.
void BM_BareLibolmEncryptDecrypt(benchmark::State &state)
{
    LibolmAccount alice = LibolmAccount::create();
    LibolmAccount bob = LibolmAccount::create();
    // One key is enough, because a single session is opened; front() on the next line relies on it
    // having been generated.
    bob.generateOneTimeKeys(1);
    const QByteArray bobKey = bob.oneTimeKeys().front().key.toUtf8();
    LibolmSession outbound = LibolmSession::createOutbound(alice, bob.identityKey().toUtf8(), bobKey);
    const OlmMessage first = outbound.encrypt(kPlaintext.toUtf8());
    // The inbound session is built from the body of Alice's first message, which must be a pre-key
    // message. Building it does not yield the text, so the same message is still decrypted on the
    // next line.
    LibolmSession inbound = LibolmSession::createInboundFrom(bob, alice.identityKey().toUtf8(), first.body);
    inbound.decrypt(first.type, first.body);
    const OlmMessage reply = inbound.encrypt(kPlaintext.toUtf8());
    // Once this reply is decrypted, the outbound session stops sending pre-key messages, which
    // matches the state the manager benchmark starts from.
    outbound.decrypt(reply.type, reply.body);
    // Converted to UTF-8 once, outside the loop, so the conversion is not part of the measured
    // time.
    const QByteArray plaintext = kPlaintext.toUtf8();

    for (auto _ : state) {
        // Both sessions advance in place and carry over to the next iteration, with no pickling
        // between messages.
        const OlmMessage sent = outbound.encrypt(plaintext);
        const QByteArray received = inbound.decrypt(sent.type, sent.body);
        if (received != plaintext)
            state.SkipWithError("round trip changed the message");
    }
}

} // namespace
} // namespace tolvic

// Runs with the database first (argument 1), then in memory (argument 0); the difference between
// the two shows the database's share. Both benchmarks report microseconds, so the figures compare
// directly.
BENCHMARK(tolvic::BM_ManagerEncryptDecrypt)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(tolvic::BM_BareLibolmEncryptDecrypt)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    // The application object must exist before the benchmarks run, since Qt's event loops depend
    // on it.
    QCoreApplication app(argc, argv);
    // Removes the benchmark library's own flags from argv and applies them, so it has to come
    // before the run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
