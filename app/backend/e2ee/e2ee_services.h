#pragma once

#include "backend/e2ee/e2ee_store.h"
#include "backend/e2ee/pickle_keys.h"
#include "backend/e2ee/pre_key_server.h"

#include <memory>

namespace tolvic {

class OlmSessionCache;
class TaskScope;

// What a manager reaches outside itself, all bound to one signed-in user when the manager is
// made: that user's stored state, the server as that user, the installation's pickle keys, and
// the sign-in's task scope. Once the scope is closed (sign-out) the manager refuses to go on.
struct E2eeServices {
    std::shared_ptr<E2eeStore> store;
    std::shared_ptr<PreKeyServer> preKeyServer;
    std::shared_ptr<PickleKeySource> pickleKeys;
    std::shared_ptr<TaskScope> scope;
    // Optional: unpickled sessions kept for the sign-in (the stored pickles stay the truth).
    std::shared_ptr<OlmSessionCache> sessionCache;
};

} // namespace tolvic
