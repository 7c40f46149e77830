/*
 * Hands out named keys from an in-memory map, going to loadOrCreate() on the first request, and
 * derives the entry names and paths under which the platform code keeps them. The constructor is
 * private, so a store comes from open(), which awaits the choice of backend before anyone can ask
 * for a key.
 */
#include "backend/secrets/secret_store.h"

#include "backend/platform/private_files.h"

#include <QCryptographicHash>
#include <QDir>

namespace tolvic {

// Made absolute because entryName() hashes this text: a relative and an absolute spelling of one
// directory must lead to the same entries.
SecretStore::SecretStore(QString supportDirectory, Backend backend)
    : m_supportDirectory(QDir(supportDirectory).absolutePath())
    , m_backend(backend)
{
}

QCoro::Task<std::shared_ptr<SecretStore>> SecretStore::open(QString supportDirectory, Backend backend)
{
    std::shared_ptr<SecretStore> store(new SecretStore(std::move(supportDirectory), backend));
    co_await store->chooseBackend();
    co_return store;
}

QCoro::Task<QByteArray> SecretStore::key(QString name)
{
    auto it = m_keys.find(name);
    if (it != m_keys.end()) {
        // QCoro moves from whatever co_return names; hand it a copy, not the cache entry.
        QByteArray cached = it->second;
        co_return cached;
    }
    QByteArray value = co_await loadOrCreate(entryName(name));
    // Reached only when loading succeeded; after an exception nothing is cached and the next call
    // tries again.
    m_keys[name] = value;
    co_return value;
}

QString SecretStore::entryName(const QString &name) const
{
    // Keeps 16 hex digits, the first 8 bytes of the hash. Changing this derivation would leave
    // existing keys under names that are no longer looked up.
    const QByteArray digest = QCryptographicHash::hash(m_supportDirectory.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return name + QLatin1Char('-') + QString::fromLatin1(digest);
}

QString SecretStore::keyDirectory() const
{
    return QDir(m_supportDirectory).filePath(QStringLiteral("secrets"));
}

QString SecretStore::keyFilePath(const QString &entry, const QString &suffix) const
{
    return QDir(keyDirectory()).filePath(entry + suffix);
}

void SecretStore::ensureKeyDirectory() const
{
    // The support directory may not exist yet: it is made here as the other writers make it.
    QString reason;
    if (!PrivateFiles::ensureDirectory(m_supportDirectory, &reason) || !PrivateFiles::ensureDirectory(keyDirectory(), &reason))
        throw SecretStoreException(QStringLiteral("Cannot prepare the key directory: ") + reason);
}

} // namespace tolvic
