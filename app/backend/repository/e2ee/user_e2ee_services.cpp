#include "backend/repository/e2ee/user_e2ee_services.h"

#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/e2ee/secret_store_pickle_keys.h"
#include "backend/logger.h"
#include "backend/repository/e2ee/database_e2ee_store.h"
#include "backend/repository/e2ee/graphql_pre_key_server.h"
#include "backend/secrets/secret_store.h"
#include "backend/service_registry.h"

namespace tolvic {

E2eeServices userE2eeServices(const UserSession &session, std::shared_ptr<PickleKeySource> pickleKeys)
{
    E2eeServices services;
    services.store = std::make_shared<DatabaseE2eeStore>(session);
    services.preKeyServer = std::make_shared<GraphQLPreKeyServer>(session);
    services.pickleKeys = std::move(pickleKeys);
    services.scope = session.scope;
    return services;
}

E2eeServices userE2eeServices(const UserSession &session)
{
    return userE2eeServices(session, installationPickleKeys());
}

E2eeServices userE2eeServices(const UserSession &session, const E2eeSetup &setup)
{
    E2eeServices services = userE2eeServices(session, setup.pickleKeys ? setup.pickleKeys : installationPickleKeys());
    services.sessionCache = setup.sessionCache;
    return services;
}

QCoro::Task<std::shared_ptr<E2eeManager>> makeSignedInE2eeManager(UserSession session, E2eeSetup setup)
{
    session.scope->throwIfClosed();
    const Query query(QStringLiteral("SELECT * FROM \"user\" WHERE id = ?"), session.userId);
    std::optional<User> user = co_await session.database->getSingleOrNull<User>(query);
    session.scope->throwIfClosed();
    if (!user || !user->accountPickle) {
        const QString text = QStringLiteral("No account pickle found for user ") + session.userId;
        logger().e(text);
        throw NoAccountPickleException(text);
    }
    const E2eeImpl impl = setup.impl ? *setup.impl : appConfig().e2eeImpl;
    E2eeServices services = userE2eeServices(session, setup);
    std::shared_ptr<E2eeManager> manager = co_await makeE2eeManager(impl, user->accountPickle, services);
    session.scope->throwIfClosed();
    co_return manager;
}

std::shared_ptr<PickleKeySource> installationPickleKeys()
{
    // One source per registered store, so that the keys are read from secure storage once.
    static std::shared_ptr<SecretStorePickleKeys> source;
    std::shared_ptr<SecretStore> store = ServiceRegistry::instance().find<SecretStore>();
    if (!source || source->secretStore() != store)
        source = std::make_shared<SecretStorePickleKeys>(store);
    return source;
}

} // namespace tolvic
