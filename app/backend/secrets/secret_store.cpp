#include "backend/secrets/secret_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

namespace tolvic {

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
    if (it != m_keys.end())
        co_return it->second;
    QByteArray value = co_await loadOrCreate(entryName(name));
    m_keys[name] = value;
    co_return value;
}

QString SecretStore::entryName(const QString &name) const
{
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
    const QString directory = keyDirectory();
    if (!QDir().mkpath(directory))
        throw SecretStoreException(QStringLiteral("Cannot create the key directory."));
    if (!QFile::setPermissions(directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        throw SecretStoreException(QStringLiteral("Cannot restrict the key directory to its owner."));
}

} // namespace tolvic
