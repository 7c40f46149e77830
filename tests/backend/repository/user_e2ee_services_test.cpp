/*
 * Checks that end-to-end encryption state is tied to the right owner: the installation key to the
 * registered secret store, the account state to one sign-in. Both tests change the process-wide
 * ServiceRegistry and remove their entries at the end, so a later test does not find them. The
 * second test runs in a fixed order: bind, swap the registered database, read, close the scope,
 * and only then close the databases.
 */
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/e2ee/secret_store_pickle_keys.h"
#include "backend/repository/e2ee/user_e2ee_services.h"
#include "backend/secrets/secret_store.h"
#include "backend/service_registry.h"

#include "support/e2ee_fakes.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace tolvic {
namespace {

TEST(UserE2eeServices, InstallationPickleKeysComeFromTheRegisteredSecretStore)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // An entry left by an earlier test would let the lookup succeed, so it is removed before the
    // throw is expected.
    ServiceRegistry::instance().remove<SecretStore>();
    EXPECT_THROW(installationPickleKeys(), ServiceNotFoundException);

    auto store = test::runSync(SecretStore::open(dir.path(), SecretStore::Backend::KeyFile));
    ServiceRegistry::instance().put<SecretStore>(store);
    auto source = installationPickleKeys();
    EXPECT_EQ(installationPickleKeys(), source) << "one source while the same store is registered";
    const PickleKeys keys = test::runSync(source->pickleKeys());
    EXPECT_EQ(keys.installationKey.size(), 32);
    // Reading the same name straight from the store shows that the key came from there and was not
    // generated separately by the source.
    EXPECT_EQ(keys.installationKey, test::runSync(store->key(QString::fromLatin1(SecretStorePickleKeys::kInstallationKeyName))));
    ServiceRegistry::instance().remove<SecretStore>();
}

// The services read the bound user's database, whoever is signed in later, and stop with its scope.
TEST(UserE2eeServices, BoundToOneSignIn)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    UserSession session;
    session.userId = QStringLiteral("alice");
    session.database = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), session.userId, dir.path()));
    session.scope = std::make_shared<TaskScope>(QStringLiteral("Sign-in of alice"));
    UsersCompanion user = UsersCompanion::insert(session.userId, QStringLiteral("A"), QStringLiteral("L"),
                                                 QStringLiteral("alice@local.test"), ContactStatus::added);
    user.accountPickle = std::optional<QString>(QStringLiteral("alice's pickle"));
    test::runSync(session.database->insert(user));

    PickleKeys keys;
    keys.installationKey = QByteArray(32, 'k');
    const E2eeServices services = userE2eeServices(session, std::make_shared<test::FixedPickleKeys>(keys));
    EXPECT_EQ(services.scope, session.scope);
    // No account pickle is ever written to bob's database. Had the services looked up the
    // registered database on each call, the read below could not return alice's pickle.
    auto other = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), QStringLiteral("bob"), dir.path()));
    ServiceRegistry::instance().put<Database>(other);
    EXPECT_EQ(test::runSync(services.store->loadAccountPickle()), std::optional<QString>(QStringLiteral("alice's pickle")));

    // Both databases are still open here, so the exceptions that follow come from the closed scope
    // and not from a closed connection.
    test::runSync(session.scope->close());
    EXPECT_THROW(test::runSync(services.store->loadAccountPickle()), ScopeClosedException);
    EXPECT_THROW(test::runSync(services.store->commit(E2eeStateChange())), ScopeClosedException);
    EXPECT_THROW(test::runSync(services.preKeyServer->reservePreKey(QStringLiteral("dev-bob"))), ScopeClosedException);
    ServiceRegistry::instance().remove<Database>();
    test::runSync(session.database->close());
    test::runSync(other->close());
}

} // namespace
} // namespace tolvic
