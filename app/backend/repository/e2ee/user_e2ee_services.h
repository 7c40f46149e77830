#pragma once

#include "backend/app_config.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/e2ee/e2ee_services.h"
#include "backend/repository/session/user_session.h"
#include "backend/text_exception.h"

#include <memory>
#include <optional>

namespace tolvic {

// How the managers of one sign-in are made: the implementation (the configured one when not
// given), the pickle keys (the installation's when not given) and the sign-in's cache of
// unpickled sessions (none: every step unseals its sessions).
struct E2eeSetup {
    std::optional<E2eeImpl> impl;
    std::shared_ptr<PickleKeySource> pickleKeys;
    std::shared_ptr<OlmSessionCache> sessionCache;
};

// The encryption managers' services bound to one sign-in: its database, its client and its scope.
E2eeServices userE2eeServices(const UserSession &session, std::shared_ptr<PickleKeySource> pickleKeys);

// As above, with the installation's pickle keys from the registered SecretStore.
E2eeServices userE2eeServices(const UserSession &session);

// As above, made as `setup` says.
E2eeServices userE2eeServices(const UserSession &session, const E2eeSetup &setup);

// The signed-in user's row or its account pickle is missing: this device cannot encrypt or decrypt.
class NoAccountPickleException : public TextException {
public:
    using TextException::TextException;
};

// A manager of the sign-in's account, made from the account pickle of the signed-in user's row.
// Fails with NoAccountPickleException "No account pickle found for user " and the user id (logged
// at error level) when the row or its pickle is missing.
QCoro::Task<std::shared_ptr<E2eeManager>> makeSignedInE2eeManager(UserSession session, E2eeSetup setup);

// The installation's pickle keys, read once from the registered SecretStore.
std::shared_ptr<PickleKeySource> installationPickleKeys();

} // namespace tolvic
