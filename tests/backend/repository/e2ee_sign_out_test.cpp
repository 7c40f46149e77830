#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/repository/e2ee/apply_e2ee_state_change.h"
#include "backend/repository/e2ee/database_e2ee_store.h"
#include "backend/service_registry.h"

#include "support/e2ee_fakes.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace tolvic {
namespace {

using test::FakeKeyDirectory;
using test::FakePreKeyServer;

const QByteArray kInstallationKey(32, 'k');

UsersCompanion userRow(const QString &id)
{
    return UsersCompanion::insert(id, QStringLiteral("First"), QStringLiteral("Last"), id + QStringLiteral("@local.test"),
                                  ContactStatus::added);
}

// Every row of every table the outgoing path writes, as text.
QString snapshot(const std::shared_ptr<Database> &db)
{
    QString text;
    for (const char *sql : {"SELECT * FROM user ORDER BY id", "SELECT * FROM user_device ORDER BY id",
                            "SELECT * FROM user_device_session ORDER BY rowid", "SELECT * FROM message_to_send ORDER BY id"}) {
        for (const QueryRow &row : test::runSync(db->select(Query(QString::fromLatin1(sql))))) {
            for (std::size_t i = 0; i < row.size(); ++i)
                text += row.nameAt(i) + QLatin1Char('=') + sqlValueText(row.at(i)) + QLatin1Char(';');
            text += QLatin1Char('\n');
        }
    }
    return text;
}

// One sign-in as the sign-in code makes it: the user's database with the user row and the peer's
// device row, a task scope, and the database registered as the signed-in one.
UserSession signIn(const QString &directory, const QString &userId, const std::optional<QString> &accountPickle, const QString &peerDevice)
{
    UserSession session;
    session.userId = userId;
    session.database = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), userId, directory));
    session.scope = std::make_shared<TaskScope>(QStringLiteral("Sign-in of ") + userId);
    UsersCompanion user = userRow(userId);
    user.accountPickle = accountPickle;
    test::runSync(session.database->insert(user));
    test::runSync(session.database->insert(UserDevicesCompanion::insert(peerDevice, QStringLiteral("peer"))));
    ServiceRegistry::instance().put<Database>(session.database);
    return session;
}

// The outgoing worker's step for one queued message: encrypt, then the queue row and the
// encryption change in one transaction of the sign-in's database.
QCoro::Task<> encryptAndQueue(std::shared_ptr<E2eeManager> manager, UserSession session, QString deviceId, QString plaintext)
{
    E2eeOutcome<EncryptionResult> encrypted = co_await manager->encrypt(deviceId, plaintext);
    const QString userId = session.userId;
    const EncryptionResult result = encrypted.value;
    const E2eeStateChange change = encrypted.change;
    std::function<void(SqlExecutor &)> body = [userId, deviceId, result, change](SqlExecutor &ex) {
        ex.insert(MessageToSendsCompanion::insert(QStringLiteral("send-1"), QStringLiteral("m1"), QStringLiteral("c1"), deviceId,
                                                  result.sessionId, static_cast<MessageKeyType>(result.messageType), result.ciphertext,
                                                  QStringLiteral("backup"), false, true));
        applyE2eeStateChange(ex, userId, change);
    };
    co_await session.database->transaction(body);
    session.scope->throwIfClosed();
}

// User A signs out while A's outgoing work waits for the server to reserve a key; user B signs in
// before the server answers. A's work must stop there: nothing of A's reaches B's database, and
// A's own database is left as sign-out found it.
TEST(E2eeSignOut, WorkOfTheSignedOutUserStopsAndNeverReachesTheNextUser)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto directory = std::make_shared<FakeKeyDirectory>();
    test::FakeDevice peer = test::registerFakeDevice(directory, QStringLiteral("dev-peer"), kInstallationKey);
    test::FakeDevice alice = test::registerFakeDevice(directory, QStringLiteral("dev-alice"), kInstallationKey);
    test::FakeDevice bob = test::registerFakeDevice(directory, QStringLiteral("dev-bob"), kInstallationKey);

    const UserSession a = signIn(dir.path(), QStringLiteral("alice"), alice.store->accountPickle, peer.id);
    auto gate = std::make_shared<test::Gate>();
    auto server = std::make_shared<FakePreKeyServer>(directory, alice.id);
    server->reserveGate = gate;
    const E2eeServices services = test::fixedServices(std::make_shared<DatabaseE2eeStore>(a), server, alice.keys, a.scope);
    auto manager = test::runSync(makeE2eeManager(E2eeImpl::vodozemac, alice.store->accountPickle, services));

    auto failure = std::make_shared<std::exception_ptr>();
    ASSERT_TRUE(a.scope->start(
        [manager, a, peerId = peer.id, failure]() -> QCoro::Task<> {
            return [](std::shared_ptr<E2eeManager> manager, UserSession a, QString peerId,
                      std::shared_ptr<std::exception_ptr> failure) -> QCoro::Task<> {
                try {
                    co_await encryptAndQueue(manager, a, peerId, QStringLiteral("for the peer"));
                } catch (...) {
                    *failure = std::current_exception();
                }
            }(manager, a, peerId, failure);
        },
        QStringLiteral("outgoing worker of alice")));
    ASSERT_TRUE(test::processEventsUntil([&] { return gate->waiting() == 1; }));
    const QString aliceAtSignOut = snapshot(a.database);

    // Sign-out of A closes its scope; it waits for A's task, which waits for the server.
    bool closed = false;
    auto closing = [](std::shared_ptr<TaskScope> scope, bool &closed) -> QCoro::Task<> {
        co_await scope->close();
        closed = true;
    }(a.scope, closed);
    test::drainEvents();
    EXPECT_FALSE(closed);

    // B signs in on the same installation: B's database is now the signed-in one.
    const UserSession b = signIn(dir.path(), QStringLiteral("bob"), bob.store->accountPickle, peer.id);
    ASSERT_EQ(ServiceRegistry::instance().find<Database>(), b.database);
    const QString bobBefore = snapshot(b.database);

    // The server answers A's reservation only now.
    gate->open();
    ASSERT_TRUE(test::processEventsUntil([&] { return closed; }));
    ASSERT_TRUE(*failure);
    EXPECT_THROW(std::rethrow_exception(*failure), ScopeClosedException);
    EXPECT_EQ(server->reserveCalls, QStringList{peer.id}) << "the reservation did happen";
    EXPECT_EQ(snapshot(b.database), bobBefore);
    EXPECT_EQ(snapshot(a.database), aliceAtSignOut);

    ServiceRegistry::instance().remove<Database>();
    test::runSync(a.database->close());
    test::runSync(b.database->close());
}

} // namespace
} // namespace tolvic
