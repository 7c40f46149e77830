#pragma once

#include "backend/e2ee/pickle_keys.h"

#include <memory>
#include <optional>

namespace tolvic {

class SecretStore;

// The pickle keys kept by the installation's SecretStore.
class SecretStorePickleKeys : public PickleKeySource {
public:
    static constexpr const char *kInstallationKeyName = "olm-pickle-key";
    static constexpr const char *kLegacyStaticKeyName = "olm-legacy-static-pickle-key";

    explicit SecretStorePickleKeys(std::shared_ptr<SecretStore> store);

    QCoro::Task<PickleKeys> pickleKeys() override;

    const std::shared_ptr<SecretStore> &secretStore() const { return m_store; }

private:
    std::shared_ptr<SecretStore> m_store;
    // Read once: the keys never change while the program runs.
    std::optional<PickleKeys> m_keys;
};

} // namespace tolvic
