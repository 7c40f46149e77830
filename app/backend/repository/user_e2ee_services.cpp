/*
 * Assembles what the encryption managers need for one sign-in. The store and the pre-key server
 * are made anew from the session on each call, while the pickle key source is held in a
 * function-local static and shared between sign-ins for as long as the same SecretStore stays
 * registered.
 */
#include "backend/repository/user_e2ee_services.h"

#include "backend/e2ee/secret_store_pickle_keys.h"
#include "backend/repository/database_e2ee_store.h"
#include "backend/repository/graphql_pre_key_server.h"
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

std::shared_ptr<PickleKeySource> installationPickleKeys()
{
    // One source per registered store, so that the keys are read from secure storage once.
    static std::shared_ptr<SecretStorePickleKeys> source;
    std::shared_ptr<SecretStore> store = ServiceRegistry::instance().find<SecretStore>();
    // When another store has been registered the source is replaced; services handed out earlier
    // keep the one they hold.
    if (!source || source->secretStore() != store)
        source = std::make_shared<SecretStorePickleKeys>(store);
    return source;
}

} // namespace tolvic
