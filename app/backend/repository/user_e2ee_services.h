#pragma once

#include "backend/e2ee/e2ee_services.h"
#include "backend/repository/user_session.h"

#include <memory>

namespace tolvic {

// The encryption managers' services bound to one sign-in: its database, its client and its scope.
E2eeServices userE2eeServices(const UserSession &session, std::shared_ptr<PickleKeySource> pickleKeys);

// As above, with the installation's pickle keys from the registered SecretStore.
E2eeServices userE2eeServices(const UserSession &session);

// The installation's pickle keys, read once from the registered SecretStore.
std::shared_ptr<PickleKeySource> installationPickleKeys();

} // namespace tolvic
