/*
 * Runs encrypted exchanges between simulated devices that each own a real database file, and
 * checks which rows survive a send, a receive, a refusal, a rollback or two overlapping tasks. The
 * fixture signs in alice and bob, and their fake servers share one key directory, through which
 * one device's published keys reach the other. send() and receive() rebuild the manager from the
 * stored account pickle on each call, so a later step works only if the earlier one saved its
 * state. Sign-in must come before knowEachOther, which needs both databases open. The remaining
 * tests drive the store, or the state change inside a transaction, directly.
 */
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/libolm_account.h"
#include "backend/e2ee/libolm_session.h"
#include "backend/e2ee/olm_exception.h"
#include "backend/repository/e2ee/apply_e2ee_state_change.h"
#include "backend/repository/e2ee/database_e2ee_store.h"

#include "support/e2ee_fakes.h"
#include "support/olm_test_account.h"
#include "support/qt_printers.h"
#include "support/received_message_store.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>

namespace tolvic {
namespace {

using test::FakeKeyDirectory;
using test::FakePreKeyServer;

std::vector<QueryRow> select(const std::shared_ptr<Database> &db, const QString &sql)
{
    return test::runSync(db->select(Query(sql)));
}

UsersCompanion userRow(const QString &id)
{
    return UsersCompanion::insert(id, QStringLiteral("First"), QStringLiteral("Last"), id + QStringLiteral("@local.test"),
                                  ContactStatus::added);
}

// One device with its own per-user database file, as on a real installation.
struct DbDevice {
    QString userId;
    QString deviceId;
    PickleKeys keys;
    std::shared_ptr<Database> db;
    std::shared_ptr<FakePreKeyServer> server;
    std::shared_ptr<TaskScope> scope;
    // Kept from account creation, so that tests can compare it with the key a peer stored for this
    // device.
    QString identityKey;
    // Counts calls to receive(), including those that throw, so row ids are not reused after a
    // refused message.
    int received = 0;

    UserSession session() const
    {
        UserSession session;
        session.database = db;
        session.userId = userId;
        session.scope = scope;
        return session;
    }

    // Each call wraps the same database in a new DatabaseE2eeStore, while the server, keys and
    // scope stay shared. Two results therefore meet only through what those shared objects hold.
    E2eeServices services() const { return test::fixedServices(std::make_shared<DatabaseE2eeStore>(session()), server, keys, scope); }

    // Empty in two cases: the user has no row, or the row has no pickle. A test that renames the
    // user's row must read the pickle beforehand.
    std::optional<QString> accountPickle() const
    {
        const auto user = test::runSync(
            db->getSingleOrNull<User>(Query(QStringLiteral("SELECT * FROM user WHERE id = ?"), std::vector<SqlValue>{userId})));
        return user ? user->accountPickle : std::nullopt;
    }

    // Reads the account from the database on each call, so nothing held in an earlier manager's
    // memory can hide a missing write. Requires the user row written by setUpDevice; without a
    // pickle the factory is asked for a manager with no account.
    std::shared_ptr<E2eeManager> manager() const
    {
        return test::runSync(makeE2eeManager(E2eeImpl::vodozemac, accountPickle(), services()));
    }

    // The outgoing side with no rows of its own to add: the change through the store's commit.
    EncryptionResult send(const QString &to, const QString &plaintext) const
    {
        // A second set of services beside the one manager() builds for itself; both stores write
        // to the same database, so the commit lands where the next manager reads.
        auto services = this->services();
        return test::runSync(test::encryptAndCommit(manager(), services.store, to, plaintext));
    }

    // The incoming side as the engine stores a message: rows and change in one transaction.
    QString receive(const QString &fromUser, const QString &fromDevice, const EncryptionResult &message)
    {
        test::ReceivedTextMessage row;
        // Bob's first message gets the id "bob-message-1", his second "bob-message-2".
        row.id = QStringLiteral("%1-message-%2").arg(userId).arg(++received);
        row.senderId = fromUser;
        row.senderDeviceId = fromDevice;
        row.conversationId = QStringLiteral("c1");
        return test::runSync(test::receiveAndStore(manager(), session(), row, message));
    }

    // Sorted by rowid, so index 0 is the session inserted first. The result is a copy: rows read
    // earlier keep their old pickles and can be compared with a later read.
    std::vector<UserDeviceSession> sessions() const
    {
        return test::runSync(db->get<UserDeviceSession>(Query(QStringLiteral("SELECT * FROM user_device_session ORDER BY rowid"))));
    }

    // Empty both for an unknown device and for a known device whose key has not been stored yet.
    std::optional<QString> storedIdentityKeyOf(const QString &otherDevice) const
    {
        const auto device = test::runSync(db->getSingleOrNull<UserDevice>(
            Query(QStringLiteral("SELECT * FROM user_device WHERE id = ?"), std::vector<SqlValue>{otherDevice})));
        return device ? device->identityKey : std::nullopt;
    }

    // Everything in the tables the receive path writes, as text, to prove a call wrote nothing.
    QString snapshot() const
    {
        // Each row becomes one line of name=value; pairs. The fixed ORDER BY in each query keeps
        // two snapshots of unchanged tables equal as strings.
        QString text;
        for (const char *sql :
             {"SELECT * FROM user ORDER BY id", "SELECT * FROM user_device ORDER BY id", "SELECT * FROM user_device_session ORDER BY rowid",
              "SELECT * FROM message ORDER BY id", "SELECT * FROM text_message ORDER BY id"}) {
            for (const QueryRow &row : select(db, QString::fromLatin1(sql))) {
                for (std::size_t i = 0; i < row.size(); ++i)
                    text += row.nameAt(i) + QLatin1Char('=') + sqlValueText(row.at(i)) + QLatin1Char(';');
                text += QLatin1Char('\n');
            }
        }
        return text;
    }
};

class E2eeWithDatabase : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the devices drop their database pointers before the
    // directory is removed.
    QTemporaryDir dir;
    std::shared_ptr<FakeKeyDirectory> directory = std::make_shared<FakeKeyDirectory>();
    DbDevice alice;
    DbDevice bob;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        setUpDevice(alice, QStringLiteral("alice"), QStringLiteral("dev-alice"), 'a');
        setUpDevice(bob, QStringLiteral("bob"), QStringLiteral("dev-bob"), 'b');
        knowEachOther(alice, bob);
    }

    // Gives each database the other side's user and device, as contacts would have. No identity
    // key is passed for the device, so a key found there later was written by an exchange.
    static void knowEachOther(DbDevice &one, DbDevice &other)
    {
        // Two passes with the roles swapped: first one stores other, then other stores one.
        for (auto [self, peer] : {std::pair{&one, &other}, std::pair{&other, &one}}) {
            test::runSync(self->db->insert(userRow(peer->userId)));
            test::runSync(self->db->insert(UserDevicesCompanion::insert(peer->deviceId, peer->userId)));
        }
    }

    // Fills the device in dependency order: services() hands out the keys, database, server and
    // scope, so all four must be set before the first manager is made.
    void setUpDevice(DbDevice &device, const QString &userId, const QString &deviceId, char keyFill)
    {
        device.userId = userId;
        device.deviceId = deviceId;
        // A 32-byte key that differs per device, for example 32 times 'a' for alice. Tests
        // unpickle with the same key to look inside stored state.
        device.keys.installationKey = QByteArray(32, keyFill);
        device.db = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), userId, dir.path()));
        device.server = std::make_shared<FakePreKeyServer>(directory, deviceId);
        device.scope = std::make_shared<TaskScope>(QStringLiteral("Sign-in of ") + userId);
        // Sign-in: a new account, registered with its keys, stored in the new user row.
        auto manager = test::runSync(makeE2eeManager(E2eeImpl::vodozemac, std::nullopt, device.services()));
        const auto [identityKey, keys] = test::runSync(manager->createAccount());
        directory->publish(deviceId, identityKey, keys);
        test::runSync(manager->publishKeys());
        UsersCompanion user = userRow(userId);
        // Taken after publishKeys(), so the row holds the account as it stands at the end of
        // sign-in, which later managers start from.
        user.accountPickle = std::optional<QString>(manager->getAccountPickle());
        test::runSync(device.db->insert(user));
        manager->dispose();
        device.identityKey = identityKey;
    }
};

TEST_F(E2eeWithDatabase, ExchangeStoresSessionRowsAndPicklesWithTheMessages)
{
    const EncryptionResult first = alice.send(bob.deviceId, QStringLiteral("hello"));
    // Type 0 is Olm's pre-key message, sent while the session has had no answer; type 1 is a
    // normal message.
    EXPECT_EQ(first.messageType, 0);

    auto aliceRows = alice.sessions();
    ASSERT_EQ(aliceRows.size(), 1u);
    // The row id must be a lower-case version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(aliceRows[0].id)
                    .hasMatch())
        << aliceRows[0].id.toStdString();
    EXPECT_EQ(aliceRows[0].deviceId, bob.deviceId);
    EXPECT_EQ(aliceRows[0].sessionId, first.sessionId);
    EXPECT_FALSE(aliceRows[0].invalid);
    EXPECT_FALSE(aliceRows[0].deletedAt.has_value());
    // The manager was made with E2eeImpl::vodozemac, yet the pickle is opened with the libolm
    // class, so the stored form has to be readable by both.
    EXPECT_EQ(LibolmSession::unpickle(alice.keys.installationKey, aliceRows[0].sessionPickle.toUtf8()).sessionId(), first.sessionId);
    EXPECT_EQ(LibolmAccount::unpickle(alice.keys.installationKey, alice.accountPickle()->toUtf8()).identityKey(), alice.identityKey);
    EXPECT_EQ(alice.storedIdentityKeyOf(bob.deviceId), std::optional<QString>(bob.identityKey));

    EXPECT_EQ(bob.receive(alice.userId, alice.deviceId, first), QStringLiteral("hello"));
    auto bobRows = bob.sessions();
    ASSERT_EQ(bobRows.size(), 1u);
    EXPECT_EQ(bobRows[0].deviceId, alice.deviceId);
    EXPECT_EQ(bobRows[0].sessionId, first.sessionId);
    EXPECT_EQ(bob.storedIdentityKeyOf(alice.deviceId), std::optional<QString>(alice.identityKey));
    // Reading a pre-key message uses up one of bob's one-time keys, which leads to one replacement
    // call.
    EXPECT_EQ(bob.server->replaceCalls.size(), 1);
    // libolm lists only one-time keys not yet marked as published, so an empty list means the
    // saved account has none still waiting for upload.
    EXPECT_TRUE(LibolmAccount::unpickle(bob.keys.installationKey, bob.accountPickle()->toUtf8()).oneTimeKeys().empty());
    const auto texts = select(bob.db, QStringLiteral("SELECT text FROM text_message"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts.front().toText(QStringLiteral("text")), QStringLiteral("hello"));

    const EncryptionResult reply = bob.send(alice.deviceId, QStringLiteral("reply"));
    // Bob answers on the session that alice's message created, so no pre-key message is needed.
    EXPECT_EQ(reply.messageType, 1);
    const QString bobPickleAfterReply = bob.sessions()[0].sessionPickle;
    // bobRows was read before the reply, so it still holds the pickle from the receive. Equal
    // pickles would mean the advanced ratchet was not saved.
    EXPECT_NE(bobPickleAfterReply, bobRows[0].sessionPickle) << "each use writes the session back";
    EXPECT_EQ(bob.sessions()[0].createdAt, bobRows[0].createdAt) << "only the pickle changes";
    EXPECT_EQ(alice.receive(bob.userId, bob.deviceId, reply), QStringLiteral("reply"));
    const EncryptionResult next = alice.send(bob.deviceId, QStringLiteral("next"));
    EXPECT_EQ(next.messageType, 1);
    EXPECT_EQ(bob.receive(alice.userId, alice.deviceId, next), QStringLiteral("next"));
    // Four messages in two directions still share one session on each side.
    EXPECT_EQ(alice.sessions().size(), 1u);
    EXPECT_EQ(bob.sessions().size(), 1u);
}

TEST_F(E2eeWithDatabase, InvalidRowIsPassedOverForEncryption)
{
    alice.send(bob.deviceId, QStringLiteral("one"));
    // Without a WHERE clause this hits all of alice's sessions, leaving none that send() may use.
    test::runSync(alice.db->execute(Query(QStringLiteral("UPDATE user_device_session SET invalid = 1"))));
    const EncryptionResult second = alice.send(bob.deviceId, QStringLiteral("two"));
    // Back to type 0, because a new session had to be opened.
    EXPECT_EQ(second.messageType, 0);
    const auto rows = alice.sessions();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].invalid);
    EXPECT_FALSE(rows[1].invalid);
    EXPECT_EQ(rows[1].sessionId, second.sessionId);
    // One reservation for each new session. A count of 1 would mean the invalid session had been
    // used again.
    EXPECT_EQ(alice.server->reserveCalls.size(), 2);
}

// The batch read of many devices: each device's valid rows oldest first, whatever order their
// ids, session ids or the index would give; invalid rows and other devices' rows left out.
TEST_F(E2eeWithDatabase, ValidSessionsOfManyDevicesComeOldestFirstPerDevice)
{
    const QString other = QStringLiteral("dev-bob-2");
    test::runSync(alice.db->insert(UserDevicesCompanion::insert(other, bob.userId)));
    test::runSync(alice.db->insert(UserDevicesCompanion::insert(QStringLiteral("dev-carol"), bob.userId)));
    struct Row {
        const char *id;
        QString deviceId;
        const char *sessionId;
        bool invalid;
    };
    // Inserted one by one, so array order is age. For dev-bob the expected order is z-oldest,
    // b-newer, c-newest; sorting by id would give b, c, z and by session id c, b, z, so either
    // mistake shows.
    const Row rows[] = {
        {"z-oldest", bob.deviceId, "s-c", false}, {"m-invalid", bob.deviceId, "s-a", true},
        {"a-middle", other, "s-b", false},        {"b-newer", bob.deviceId, "s-b", false},
        {"c-newest", bob.deviceId, "s-a", false}, {"d-unasked", QStringLiteral("dev-carol"), "s-a", false},
    };
    for (const Row &row : rows) {
        test::runSync(alice.db->insert(
            UserDeviceSessionsCompanion::insert(QString::fromLatin1(row.id), row.deviceId, QString::fromLatin1(row.sessionId),
                                                QStringLiteral("pickle-") + QString::fromLatin1(row.id), row.invalid)));
    }

    DatabaseE2eeStore store(alice.session());
    // dev-none has no rows and must be absent from the result, since an empty entry would add
    // "dev-none: " to the joined text. dev-carol has a valid row but is not asked for.
    const auto found = test::runSync(store.validSessionsOfDevices(QStringList{bob.deviceId, other, QStringLiteral("dev-none")}));
    QStringList ids;
    for (const auto &[deviceId, sessions] : found) {
        QStringList ofDevice;
        for (const StoredSession &session : sessions) {
            EXPECT_EQ(session.deviceId, deviceId);
            EXPECT_EQ(session.sessionPickle, QStringLiteral("pickle-") + session.id);
            ofDevice.append(session.id);
        }
        ids.append(deviceId + QStringLiteral(": ") + ofDevice.join(QLatin1Char(' ')));
    }
    EXPECT_EQ(ids.join(QStringLiteral("; ")).toStdString(), "dev-bob: z-oldest b-newer c-newest; dev-bob-2: a-middle");
}

// More devices than one statement asks for: every chunk's rows come back, in order per device.
TEST_F(E2eeWithDatabase, ValidSessionsOfMoreDevicesThanOneStatementTakesComeFromEveryChunk)
{
    QStringList asked;
    for (int i = 0; i < 1200; ++i)
        asked.append(QStringLiteral("dev-many-%1").arg(i));
    // Both ends of the list and the neighbours at 499 and 500. Dropping the last, partly filled
    // chunk or slipping by one at a boundary there would lose ids from the result.
    const QStringList withSessions{asked[0], asked[499], asked[500], asked[1199]};
    for (const QString &deviceId : withSessions) {
        test::runSync(alice.db->insert(UserDevicesCompanion::insert(deviceId, bob.userId)));
        // "old" goes in first although "new" sorts before it, so ordering by id would swap each
        // pair.
        for (const char *id : {"old", "new"}) {
            const QString rowId = deviceId + QLatin1Char('-') + QString::fromLatin1(id);
            test::runSync(alice.db->insert(UserDeviceSessionsCompanion::insert(rowId, deviceId, QStringLiteral("s-") + rowId,
                                                                               QStringLiteral("pickle-") + rowId, false)));
        }
    }

    DatabaseE2eeStore store(alice.session());
    const auto found = test::runSync(store.validSessionsOfDevices(asked));
    QStringList ids;
    for (const auto &[deviceId, sessions] : found) {
        for (const StoredSession &session : sessions)
            ids.append(session.id);
    }
    // Devices come in text order, not in the order asked: "1199" stands before "499" because '1'
    // is less than '4'.
    EXPECT_EQ(ids.join(QLatin1Char(' ')).toStdString(),
              "dev-many-0-old dev-many-0-new dev-many-1199-old dev-many-1199-new dev-many-499-old dev-many-499-new dev-many-500-old "
              "dev-many-500-new");
}

TEST_F(E2eeWithDatabase, RefusedMessagesWriteNothing)
{
    const EncryptionResult first = alice.send(bob.deviceId, QStringLiteral("one"));
    const QString before = bob.snapshot();

    // A normal message without a session.
    EncryptionResult normal = first;
    // Only the type changes. Bob has no session with alice yet, and a normal message cannot open
    // one.
    normal.messageType = 1;
    EXPECT_THROW(bob.receive(alice.userId, alice.deviceId, normal), UnableToDecryptException);
    EXPECT_EQ(bob.snapshot(), before);

    // A pre-key message whose sender key differs from the stored one.
    test::runSync(
        bob.db->execute(Query(QStringLiteral("UPDATE user_device SET identity_key = ? WHERE id = ?"),
                              std::vector<SqlValue>{QString::fromLatin1(test::OlmTestAccount().identityKeyCurve25519()), alice.deviceId})));
    // A new baseline, because the UPDATE above has itself changed user_device.
    const QString withKey = bob.snapshot();
    // The message is unaltered and of type 0; the replaced identity key alone makes bob refuse it.
    EXPECT_THROW(bob.receive(alice.userId, alice.deviceId, first), UnableToDecryptException);
    EXPECT_EQ(bob.snapshot(), withKey);
    EXPECT_TRUE(bob.server->replaceCalls.isEmpty());
}

// The change goes to the bound user's row; without that row the whole transaction rolls back,
// the caller's rows with it, and the message can be received again once the row exists.
TEST_F(E2eeWithDatabase, ChangeWithoutTheUsersRowRollsBackTheCallersRows)
{
    const EncryptionResult first = alice.send(bob.deviceId, QStringLiteral("one"));
    // Read before the rename: accountPickle() searches for the id "bob" and would find nothing
    // afterwards.
    const std::optional<QString> account = bob.accountPickle();
    test::ReceivedTextMessage row;
    row.id = QStringLiteral("m1");
    row.senderId = alice.userId;
    row.senderDeviceId = alice.deviceId;
    row.conversationId = QStringLiteral("c1");

    test::runSync(bob.db->execute(Query(QStringLiteral("UPDATE user SET id = 'renamed' WHERE id = 'bob'"))));
    const QString before = bob.snapshot();
    auto manager = test::runSync(makeE2eeManager(E2eeImpl::vodozemac, account, bob.services()));
    try {
        // The session still names "bob" as the user, so the account update matches no row and the
        // store must fail as a whole.
        test::runSync(test::receiveAndStore(manager, bob.session(), row, first));
        ADD_FAILURE() << "storing into a missing user row must fail";
    } catch (const TextException &error) {
        EXPECT_EQ(error.text(), QStringLiteral("The signed-in user has no row to hold the account"));
    }
    EXPECT_EQ(bob.snapshot(), before) << "no message row, no session row";
    // A change that was rolled back must not cause keys to be replaced on the server.
    EXPECT_TRUE(bob.server->replaceCalls.isEmpty());

    test::runSync(bob.db->execute(Query(QStringLiteral("UPDATE user SET id = 'bob' WHERE id = 'renamed'"))));
    ASSERT_EQ(bob.accountPickle(), account);
    // Uses the same manager as the failed attempt, so that attempt must neither have used up the
    // one-time key for good nor have left anything locked.
    EXPECT_EQ(test::runSync(test::receiveAndStore(manager, bob.session(), row, first)), QStringLiteral("one"));
    EXPECT_TRUE(test::runSync(test::isMessageStored(bob.db, row.id)));
    EXPECT_EQ(bob.sessions().size(), 1u);
}

// Apply runs inside the caller's transaction: a failure after it takes the change back too.
TEST_F(E2eeWithDatabase, ChangeIsRolledBackWithTheCallersTransaction)
{
    const EncryptionResult first = alice.send(bob.deviceId, QStringLiteral("one"));
    auto manager = bob.manager();
    // Calls decrypt directly, so the change is only returned and the test decides when to write
    // it. The outcome also carries a lock that stays held until it is released at the end.
    E2eeOutcome<QString> decrypted = test::runSync(manager->decrypt(alice.deviceId, first.sessionId, first.ciphertext, 0));
    // Taken after decrypt, so the comparison covers just the transaction below.
    const QString before = bob.snapshot();
    const QString userId = bob.userId;
    const E2eeStateChange change = decrypted.change;
    std::function<void(SqlExecutor &)> failing = [userId, change](SqlExecutor &ex) {
        applyE2eeStateChange(ex, userId, change);
        // Thrown after the change has been applied, so the writes were really made and have to be
        // undone.
        throw std::runtime_error("the caller's own row failed");
    };
    EXPECT_THROW(test::runSync(bob.db->transaction(failing)), std::runtime_error);
    EXPECT_EQ(bob.snapshot(), before);
    decrypted.lock.release();
}

// The outgoing worker opens a session to a third device while an incoming pre-key message is
// read on the same account, both against the real database file.
TEST_F(E2eeWithDatabase, ConcurrentNewSessionAndPreKeyMessageKeepBothChanges)
{
    // Local to this test, but its database file lies in the fixture's directory next to the
    // others.
    DbDevice carol;
    setUpDevice(carol, QStringLiteral("carol"), QStringLiteral("dev-carol"), 'c');
    knowEachOther(bob, carol);

    // Different delays in bob's key reservation shift how the two tasks overlap; the trace names
    // the delay of a failing round.
    for (const int reserveMs : {0, 5, 30}) {
        SCOPED_TRACE(reserveMs);
        bob.server->reserveDelayMs = reserveMs;
        const EncryptionResult fromAlice = alice.send(bob.deviceId, QStringLiteral("in"));
        // Prepares the next round: with no valid session left, alice's next message is again a
        // pre-key message that uses one of bob's one-time keys.
        test::runSync(alice.db->execute(Query(QStringLiteral("UPDATE user_device_session SET invalid = 1"))));
        // Makes bob open a new session to carol in each round. His sessions with alice are left
        // alone.
        test::runSync(bob.db->execute(Query(QStringLiteral("UPDATE user_device_session SET invalid = 1 WHERE device_id = 'dev-carol'"))));

        // Two managers built from the same stored pickle before either task has written, so each
        // starts from the same account state.
        auto outgoing = bob.manager();
        auto incoming = bob.manager();
        auto bobServices = bob.services();
        test::ReceivedTextMessage row;
        row.id = QStringLiteral("concurrent-%1").arg(reserveMs);
        row.senderId = alice.userId;
        row.senderDeviceId = alice.deviceId;
        row.conversationId = QStringLiteral("c1");
        // Both tasks are created before either is waited for; finishing one first would rule out
        // any overlap.
        auto encrypting = test::encryptAndCommit(outgoing, bobServices.store, carol.deviceId, QStringLiteral("out"));
        auto decrypting = test::receiveAndStore(incoming, bob.session(), row, fromAlice);
        const EncryptionResult toCarol = test::runSync(std::move(encrypting));
        EXPECT_EQ(test::runSync(std::move(decrypting)), QStringLiteral("in"));

        EXPECT_EQ(carol.receive(bob.userId, bob.deviceId, toCarol), QStringLiteral("out"));
        LibolmAccount stored = LibolmAccount::unpickle(bob.keys.installationKey, bob.accountPickle()->toUtf8());
        // The one-time key used by alice's message must be gone from the stored account. Had the
        // outgoing commit written back an older pickle, the key would have returned and this call
        // would succeed.
        EXPECT_THROW(LibolmSession::createInboundFrom(stored, alice.identityKey.toUtf8(), fromAlice.ciphertext.toUtf8()), OlmException);
        EXPECT_TRUE(stored.oneTimeKeys().empty());
    }
}

} // namespace
} // namespace tolvic
