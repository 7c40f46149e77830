#pragma once

#include "backend/e2ee/e2ee_store.h"
#include "backend/e2ee/pickle_keys.h"
#include "backend/e2ee/pre_key_server.h"

#include <memory>

namespace tolvic {

// What a manager reaches outside itself. The production set looks up the signed-in user's
// database and GraphQL client at each call, so a manager only works while a user is signed in.
struct E2eeServices {
    std::shared_ptr<E2eeStore> store;
    std::shared_ptr<PreKeyServer> preKeyServer;
    std::shared_ptr<PickleKeySource> pickleKeys;
};

// The production services.
E2eeServices defaultE2eeServices();

} // namespace tolvic
