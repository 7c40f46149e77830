#include "backend/e2ee/secret_store_pickle_keys.h"

#include "backend/secrets/secret_store.h"

namespace tolvic {

SecretStorePickleKeys::SecretStorePickleKeys(std::shared_ptr<SecretStore> store)
    : m_store(std::move(store))
{
}

QCoro::Task<PickleKeys> SecretStorePickleKeys::pickleKeys()
{
    if (!m_keys) {
        std::shared_ptr<SecretStore> store = m_store;
        PickleKeys keys;
        keys.installationKey = co_await store->key(QString::fromLatin1(kInstallationKeyName));
        QByteArray legacy = co_await store->key(QString::fromLatin1(kLegacyStaticKeyName));
        if (legacy.size() == 32)
            keys.legacyStaticKey = legacy;
        m_keys = keys;
    }
    PickleKeys copy = *m_keys;
    co_return copy;
}

} // namespace tolvic
