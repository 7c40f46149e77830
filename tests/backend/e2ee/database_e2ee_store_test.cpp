/*
 * Checks the database-backed end-to-end encryption store by running whole message exchanges
 * against real per-user database files and then reading the tables directly. Each device has its
 * own database, while the fake key servers share one key directory, which is how one device finds
 * another's keys. Setup creates and stores an account for each device before its contacts are
 * added. The tests then build a new manager for nearly every operation, so sessions and accounts
 * carry over only through what was written to the database. SQL updates between steps force cases
 * such as invalid sessions or a changed sender key.
 */
#include "backend/database/database.h"
#include "backend/e2ee/database_e2ee_store.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"
#include "backend/e2ee/olm_exception.h"

#include "backend/e2ee/e2ee_fakes.h"
#include "support/olm_test_account.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>

namespace tolvic {
namespace {

using test::FakeKeyDirectory;
using test::FakePreKeyServer;
using test::FixedPickleKeys;

// Statements run as awaiters built outside coroutines (GCC 12 mishandles closure temporaries in
// co_await expressions, which the database's own wrappers have).
template<typename T>
QCoro::Task<T> awaitJob(detail::JobAwaiter<T> awaiter)
{
    T value = co_await awaiter;
    co_return value;
}

// Blocks until the job has run on the connection. T cannot be deduced from a lambda passed as a
// std::function, so callers have to name it.
template<typename T>
T onWorker(const std::shared_ptr<Database> &db, std::function<T(SqlExecutor &)> job)
{
    return test::runSync(awaitJob(db->connection()->run<T>(std::move(job))));
}

std::vector<QueryRow> select(const std::shared_ptr<Database> &db, const Query &query)
{
    // The query is captured by value, so the job has its own copy.
    return onWorker<std::vector<QueryRow>>(db, [query](SqlExecutor &ex) { return ex.select(query).rows; });
}

template<typename Row>
std::vector<Row> rows(const std::shared_ptr<Database> &db, const Query &query)
{
    return onWorker<std::vector<Row>>(db, [query](SqlExecutor &ex) { return ex.selectRows<Row>(query); });
}

// The returned number is dropped, so an UPDATE that matches no row passes quietly. The concurrency
// test relies on this in its first round.
void execute(const std::shared_ptr<Database> &db, const Query &query)
{
    onWorker<std::int64_t>(db, [query](SqlExecutor &ex) { return ex.execute(query); });
}

template<typename Companion>
void insert(const std::shared_ptr<Database> &db, const Companion &record)
{
    onWorker<std::int64_t>(db, [record](SqlExecutor &ex) { return ex.insert(record); });
}

// One device with its own per-user database file, as on a real installation.
struct DbDevice {
    QString userId;
    QString deviceId;
    PickleKeys keys;
    std::shared_ptr<Database> db;
    std::shared_ptr<FakePreKeyServer> server;
    // The store reads this through a callback, separately from userId. A test can therefore change
    // who is signed in while accountPickle() still reads the row of userId.
    std::optional<QString> signedInUser;
    QString identityKey;

    // Builds a new store on each call, sharing only the database and the server with earlier ones.
    // db, server and keys must be set beforehand because they are copied here. The user callback
    // captures this, so the device must stay at its address for as long as a manager uses the
    // services.
    E2eeServices services()
    {
        E2eeServices s;
        auto database = db;
        s.store = std::make_shared<DatabaseE2eeStore>([database] { return database; }, [this] { return signedInUser; });
        s.preKeyServer = server;
        s.pickleKeys = std::make_shared<FixedPickleKeys>(keys);
        return s;
    }

    // Gives nullopt both when the user row is missing and when its pickle column is null.
    std::optional<QString> accountPickle()
    {
        auto found = select(db, Query(QStringLiteral("SELECT account_pickle FROM user WHERE id = '") + userId + "'"));
        if (found.empty() || found.front().isNull(QStringLiteral("account_pickle")))
            return std::nullopt;
        return found.front().toText(QStringLiteral("account_pickle"));
    }

    // Starts from the pickle stored at this moment. Two managers made in a row without a save
    // between them begin with the same account state.
    std::unique_ptr<E2eeManager> manager() { return test::runSync(makeE2eeManager(E2eeImpl::vodozemac, accountPickle(), services())); }

    std::vector<UserDeviceSession> sessions()
    {
        // Rows come back in insertion order, so index 0 is the oldest session.
        return rows<UserDeviceSession>(db, Query(QStringLiteral("SELECT * FROM user_device_session ORDER BY rowid")));
    }

    // An empty result means either that the device has no row or that its row has no identity key
    // yet.
    std::optional<QString> storedIdentityKeyOf(const QString &otherDevice)
    {
        auto found = rows<UserDevice>(db, Query(QStringLiteral("SELECT * FROM user_device WHERE id = '") + otherDevice + "'"));
        return found.empty() ? std::nullopt : found.front().identityKey;
    }

    // Everything in the three tables this subsystem writes, as text, to prove a call wrote nothing.
    QString snapshot()
    {
        QString text;
        // The fixed sort order makes two snapshots equal as text whenever the rows are equal.
        for (const char *sql : {"SELECT * FROM user ORDER BY id", "SELECT * FROM user_device ORDER BY id",
                                "SELECT * FROM user_device_session ORDER BY rowid"}) {
            for (const QueryRow &row : select(db, Query(sql))) {
                for (std::size_t i = 0; i < row.size(); ++i)
                    text += row.nameAt(i) + QLatin1Char('=') + sqlValueText(row.at(i)) + QLatin1Char(';');
                text += QLatin1Char('\n');
            }
        }
        return text;
    }
};

// Leaves the account pickle unset. A contact's row stays that way, and setUpDevice fills it in for
// the device's own user.
UsersCompanion userRow(const QString &id)
{
    return UsersCompanion::insert(id, QStringLiteral("First"), QStringLiteral("Last"), id + QStringLiteral("@local.test"),
                                  ContactStatus::added);
}

// Passes no identity key, so a key found here later was written by an encrypt, a decrypt or a
// test's own UPDATE.
UserDevicesCompanion deviceRow(const QString &id, const QString &userId)
{
    return UserDevicesCompanion::insert(id, userId);
}

class E2eeWithDatabase : public ::testing::Test {
protected:
    // Declared before the devices so that it is destroyed after them: their database handles are
    // released before the directory is removed.
    QTemporaryDir dir;
    std::shared_ptr<FakeKeyDirectory> directory = std::make_shared<FakeKeyDirectory>();
    DbDevice alice;
    DbDevice bob;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        setUpDevice(alice, QStringLiteral("alice"), QStringLiteral("dev-alice"), 'a');
        setUpDevice(bob, QStringLiteral("bob"), QStringLiteral("dev-bob"), 'b');
        // Each knows the other's user and device, without identity keys yet.
        for (auto [self, other] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}}) {
            insert(self->db, userRow(other->userId));
            insert(self->db, deviceRow(other->deviceId, other->userId));
        }
    }

    void setUpDevice(DbDevice &device, const QString &userId, const QString &deviceId, char keyFill)
    {
        device.userId = userId;
        device.deviceId = deviceId;
        device.signedInUser = userId;
        // Each device gets a different 32-byte key, for example 32 times 'a' for alice, so the
        // devices do not share a pickle key.
        device.keys.installationKey = QByteArray(32, keyFill);
        device.db = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), userId, dir.path()));
        device.server = std::make_shared<FakePreKeyServer>(directory, deviceId);
        // Sign-in: a new account, registered with its keys, stored in the new user row.
        auto manager = test::runSync(makeE2eeManager(E2eeImpl::vodozemac, std::nullopt, device.services()));
        const auto [identityKey, keys] = test::runSync(manager->createAccount());
        directory->publish(deviceId, identityKey, keys);
        test::runSync(manager->publishKeys());
        UsersCompanion user = userRow(userId);
        // Taken after createAccount and publishKeys, so the row holds the account as both calls
        // left it. The test inserts the row itself because the store can save an account only into
        // a user row that exists.
        user.accountPickle = std::optional<QString>(manager->getAccountPickle());
        insert(device.db, user);
        manager->dispose();
        device.identityKey = identityKey;
    }
};

TEST_F(E2eeWithDatabase, ExchangeWritesSessionRowsAndPicklesAsStored)
{
    const EncryptionResult first = test::runSync(alice.manager()->encrypt(bob.deviceId, QStringLiteral("hello")));
    EXPECT_EQ(first.messageType, 0);

    auto aliceRows = alice.sessions();
    ASSERT_EQ(aliceRows.size(), 1u);
    // The row id must be a random (version 4) UUID: the third group starts with 4 and the fourth
    // with 8, 9, a or b. The session id is kept in a column of its own.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(aliceRows[0].id)
                    .hasMatch())
        << aliceRows[0].id.toStdString();
    EXPECT_EQ(aliceRows[0].deviceId, bob.deviceId);
    EXPECT_EQ(aliceRows[0].sessionId, first.sessionId);
    EXPECT_FALSE(aliceRows[0].invalid);
    EXPECT_FALSE(aliceRows[0].deletedAt.has_value());
    // The manager runs on vodozemac, yet libolm opens both pickles with the installation key, so
    // the stored format is readable by either library.
    EXPECT_EQ(LibolmSession::unpickle(alice.keys.installationKey, aliceRows[0].sessionPickle.toUtf8()).sessionId(), first.sessionId);
    EXPECT_EQ(LibolmAccount::unpickle(alice.keys.installationKey, alice.accountPickle()->toUtf8()).identityKey(), alice.identityKey);
    EXPECT_EQ(alice.storedIdentityKeyOf(bob.deviceId), std::optional<QString>(bob.identityKey));

    EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.deviceId, first.sessionId, first.ciphertext, 0)), QStringLiteral("hello"));
    auto bobRows = bob.sessions();
    ASSERT_EQ(bobRows.size(), 1u);
    EXPECT_EQ(bobRows[0].deviceId, alice.deviceId);
    EXPECT_EQ(bobRows[0].sessionId, first.sessionId);
    EXPECT_EQ(bob.storedIdentityKeyOf(alice.deviceId), std::optional<QString>(alice.identityKey));
    // Accepting the pre-key message led to one replace call. RefusedMessagesWriteNothing expects
    // none when decryption fails.
    EXPECT_EQ(bob.server->replaceCalls.size(), 1);

    const EncryptionResult reply = test::runSync(bob.manager()->encrypt(alice.deviceId, QStringLiteral("reply")));
    // Bob's session came from a received message, so he sends a normal message (1) at once.
    // Alice's session moves from type 0 to type 1 only after she has read this reply.
    EXPECT_EQ(reply.messageType, 1);
    const QString bobPickleAfterReply = bob.sessions()[0].sessionPickle;
    EXPECT_NE(bobPickleAfterReply, bobRows[0].sessionPickle) << "each use writes the session back";
    EXPECT_EQ(bob.sessions()[0].createdAt, bobRows[0].createdAt) << "only the pickle changes";
    EXPECT_EQ(test::runSync(alice.manager()->decrypt(bob.deviceId, reply.sessionId, reply.ciphertext, 1)), QStringLiteral("reply"));
    const EncryptionResult next = test::runSync(alice.manager()->encrypt(bob.deviceId, QStringLiteral("next")));
    EXPECT_EQ(next.messageType, 1);
    EXPECT_EQ(test::runSync(bob.manager()->decrypt(alice.deviceId, next.sessionId, next.ciphertext, 1)), QStringLiteral("next"));
    // Three messages went through one session, so each side still has a single row.
    EXPECT_EQ(alice.sessions().size(), 1u);
    EXPECT_EQ(bob.sessions().size(), 1u);
}

TEST_F(E2eeWithDatabase, InvalidRowIsPassedOverForEncryption)
{
    test::runSync(alice.manager()->encrypt(bob.deviceId, QStringLiteral("one")));
    execute(alice.db, Query(QStringLiteral("UPDATE user_device_session SET invalid = 1")));
    // With its only session invalid, encrypt has to open a new one. That gives a pre-key message
    // again, a second row and a second reserve call.
    const EncryptionResult second = test::runSync(alice.manager()->encrypt(bob.deviceId, QStringLiteral("two")));
    EXPECT_EQ(second.messageType, 0);
    const auto rows = alice.sessions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].invalid);
    EXPECT_FALSE(rows[1].invalid);
    EXPECT_EQ(rows[1].sessionId, second.sessionId);
    // Decryption still tries invalid rows.
    EXPECT_EQ(alice.server->reserveCalls.size(), 2);
}

TEST_F(E2eeWithDatabase, RefusedMessagesWriteNothing)
{
    const EncryptionResult first = test::runSync(alice.manager()->encrypt(bob.deviceId, QStringLiteral("one")));
    const QString before = bob.snapshot();

    // A normal message without a session.
    EXPECT_THROW(test::runSync(bob.manager()->decrypt(alice.deviceId, first.sessionId, first.ciphertext, 1)), UnableToDecryptException);
    EXPECT_EQ(bob.snapshot(), before);

    // A pre-key message whose sender key differs from the stored one.
    execute(bob.db, Query(QStringLiteral("UPDATE user_device SET identity_key = ? WHERE id = ?"),
                          std::vector<SqlValue>{QString::fromLatin1(test::OlmTestAccount().identityKeyCurve25519()), alice.deviceId}));
    // The UPDATE itself changed the table, so the earlier snapshot can no longer serve for
    // comparison.
    const QString withKey = bob.snapshot();
    EXPECT_THROW(test::runSync(bob.manager()->decrypt(alice.deviceId, first.sessionId, first.ciphertext, 0)), UnableToDecryptException);
    EXPECT_EQ(bob.snapshot(), withKey);
    EXPECT_TRUE(bob.server->replaceCalls.isEmpty());
}

TEST_F(E2eeWithDatabase, SaveWithoutSignedInUserOrUserRowFails)
{
    alice.signedInUser.reset();
    // The manager still loads alice's account, since that lookup goes by userId. The failure comes
    // from saving without a signed-in user.
    EXPECT_THROW(test::runSync(alice.manager()->encrypt(bob.deviceId, QStringLiteral("x"))), TextException);
    // The row of the new session was written before the account save failed; pass over it.
    execute(alice.db, Query(QStringLiteral("UPDATE user_device_session SET invalid = 1")));
    alice.signedInUser = QStringLiteral("nobody");
    // A try block is used because the message text is checked as well as the exception type.
    try {
        auto manager = test::runSync(makeE2eeManager(E2eeImpl::vodozemac, std::nullopt, alice.services()));
        test::runSync(manager->encrypt(bob.deviceId, QStringLiteral("x")));
        ADD_FAILURE() << "saving into a missing user row must fail";
    } catch (const TextException &error) {
        EXPECT_EQ(error.text(), QStringLiteral("The signed-in user has no row to hold the account"));
    }
}

} // namespace
} // namespace tolvic

namespace tolvic {
namespace {

// The outgoing worker opens a session to a third device while an incoming pre-key message is
// read on the same account, both against the real database file.
TEST_F(E2eeWithDatabase, ConcurrentNewSessionAndPreKeyMessageKeepBothChanges)
{
    DbDevice carol;
    setUpDevice(carol, QStringLiteral("carol"), QStringLiteral("dev-carol"), 'c');
    insert(bob.db, userRow(carol.userId));
    insert(bob.db, deviceRow(carol.deviceId, carol.userId));
    insert(carol.db, userRow(bob.userId));
    insert(carol.db, deviceRow(bob.deviceId, bob.userId));

    // The different delays shift how the two operations interleave, and every round must end with
    // the same result.
    for (const int reserveMs : {0, 5, 30}) {
        SCOPED_TRACE(reserveMs);
        bob.server->reserveDelayMs = reserveMs;
        const EncryptionResult fromAlice = test::runSync(alice.manager()->encrypt(bob.deviceId, QStringLiteral("in")));
        // Alice's message for this round is already made. This makes her open a new session in the
        // next round, so that message is again of type 0.
        execute(alice.db, Query(QStringLiteral("UPDATE user_device_session SET invalid = 1")));
        // Only the sessions with carol are passed over, which forces the outgoing side to open a
        // new one. In the first round there is none yet.
        execute(bob.db, Query(QStringLiteral("UPDATE user_device_session SET invalid = 1 WHERE device_id = 'dev-carol'")));

        auto outgoing = bob.manager();
        // Both managers are created before either operation starts, so both begin with the same
        // stored account. A save that simply wrote back its own copy would undo the other's
        // change.
        auto incoming = bob.manager();
        auto encrypting = outgoing->encrypt(carol.deviceId, QStringLiteral("out"));
        auto decrypting = incoming->decrypt(alice.deviceId, fromAlice.sessionId, fromAlice.ciphertext, 0);
        const EncryptionResult toCarol = test::runSync(std::move(encrypting));
        EXPECT_EQ(test::runSync(std::move(decrypting)), QStringLiteral("in"));

        EXPECT_EQ(test::runSync(carol.manager()->decrypt(bob.deviceId, toCarol.sessionId, toCarol.ciphertext, 0)), QStringLiteral("out"));
        LibolmAccount stored = LibolmAccount::unpickle(bob.keys.installationKey, bob.accountPickle()->toUtf8());
        // Creating the session again must fail because the one-time key alice used is gone from
        // the stored account. Had the outgoing save restored the older account, the key would be
        // back and nothing would be thrown.
        EXPECT_THROW(LibolmSession::createInboundFrom(stored, alice.identityKey.toUtf8(), fromAlice.ciphertext.toUtf8()), OlmException);
        // libolm lists only one-time keys not yet marked as published, so an empty list means none
        // is left waiting in the stored account.
        EXPECT_TRUE(stored.oneTimeKeys().empty());
    }
}

} // namespace
} // namespace tolvic
