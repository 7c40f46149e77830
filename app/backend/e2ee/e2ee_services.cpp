/*
 * Assembles the default services of a manager: a new store and pre-key client per call, with one
 * pickle key source shared by all calls. The scope and the session cache stay null here.
 */
#include "backend/e2ee/e2ee_services.h"

#include "backend/e2ee/database_e2ee_store.h"
#include "backend/e2ee/graphql_pre_key_server.h"
#include "backend/e2ee/secret_store_pickle_keys.h"

namespace tolvic {

E2eeServices defaultE2eeServices()
{
    static const auto pickleKeys = std::make_shared<SecretStorePickleKeys>();
    E2eeServices services;
    services.store = std::make_shared<DatabaseE2eeStore>();
    services.preKeyServer = std::make_shared<GraphQLPreKeyServer>();
    services.pickleKeys = pickleKeys;
    return services;
}

} // namespace tolvic
