/*
 * Reads both pickle keys from the secret store on first use and answers later calls from the copy
 * kept in the shared state.
 */
#include "backend/e2ee/secret_store_pickle_keys.h"

#include "backend/secrets/secret_store.h"

namespace tolvic {

SecretStorePickleKeys::SecretStorePickleKeys(std::shared_ptr<SecretStore> store)
    : m_state(std::make_shared<State>())
{
    m_state->store = std::move(store);
}

QCoro::Task<PickleKeys> SecretStorePickleKeys::pickleKeys()
{
    const std::shared_ptr<State> state = m_state;
    if (!state->keys) {
        const QString installationName = QString::fromLatin1(kInstallationKeyName);
        const QString legacyName = QString::fromLatin1(kLegacyStaticKeyName);
        PickleKeys keys;
        keys.installationKey = co_await state->store->key(installationName);
        QByteArray legacy = co_await state->store->key(legacyName);
        // Any other size, an empty result included, leaves the legacy key absent.
        if (legacy.size() == 32)
            keys.legacyStaticKey = legacy;
        // Set only after both reads, so one that throws caches nothing and the next call reads
        // again.
        state->keys = keys;
    }
    PickleKeys copy = *state->keys;
    co_return copy;
}

} // namespace tolvic
