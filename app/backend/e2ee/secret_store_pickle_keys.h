#pragma once

#include "backend/e2ee/pickle_keys.h"

#include <optional>

namespace tolvic {

// The pickle keys from the installation's SecretStore (registered at start-up by the preferences).
class SecretStorePickleKeys : public PickleKeySource {
public:
    static constexpr const char *kInstallationKeyName = "olm-pickle-key";
    static constexpr const char *kLegacyStaticKeyName = "olm-legacy-static-pickle-key";

    QCoro::Task<PickleKeys> pickleKeys() override;

private:
    // Read once per process: the keys never change while it runs.
    std::optional<PickleKeys> m_keys;
};

} // namespace tolvic
