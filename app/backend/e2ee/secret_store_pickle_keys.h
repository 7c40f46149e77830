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

    const std::shared_ptr<SecretStore> &secretStore() const { return m_state->store; }

private:
    // Held by each read as well, so that a read outlives the source that started it.
    struct State {
        std::shared_ptr<SecretStore> store;
        // Read once: the keys never change while the program runs.
        std::optional<PickleKeys> keys;
    };
    std::shared_ptr<State> m_state;
};

} // namespace tolvic
