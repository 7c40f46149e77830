#include "backend/secrets/secret_store.h"

#include "backend/crypto/secure_random.h"

#include "backend/logger.h"
#include "backend/secrets/secret_cipher.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvic {

namespace {

const QString kKeychainService = QStringLiteral("Tolvic Desktop");
// A keyring that does not answer in this time counts as absent (a locked keyring's prompt included).
constexpr std::chrono::milliseconds kKeychainTimeout(5000);

// Without a session bus there is no Secret Service; asking for one anyway can block in D-Bus
// start-up, so this is decided from the environment before any keychain call.
bool sessionBusAvailable()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

QByteArray randomKey()
{
    return secureRandomBytes(SecretCipher::kKeySize);
}

struct KeychainResult {
    bool answered = false;
    QKeychain::Error error = QKeychain::NoError;
    QByteArray data;
};

// Runs a keychain job to its end, or gives up after the time-out. The job deletes itself.
QCoro::Task<KeychainResult> runJob(QKeychain::Job *job)
{
    job->setAutoDelete(true);
    // Started from the event loop, so the job cannot finish before the wait below is connected.
    QTimer::singleShot(0, job, [job]() { job->start(); });
    const auto finished = co_await qCoro(job, &QKeychain::Job::finished, kKeychainTimeout);
    KeychainResult result;
    if (!finished)
        co_return result;
    result.answered = true;
    result.error = job->error();
    if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(job))
        result.data = read->binaryData();
    co_return result;
}

QCoro::Task<KeychainResult> readKeychain(QString entry)
{
    auto *job = new QKeychain::ReadPasswordJob(kKeychainService);
    job->setKey(entry);
    return runJob(job);
}

QCoro::Task<KeychainResult> writeKeychain(QString entry, QByteArray data)
{
    auto *job = new QKeychain::WritePasswordJob(kKeychainService);
    job->setKey(entry);
    job->setBinaryData(data);
    return runJob(job);
}

std::optional<QByteArray> readKeyFile(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw SecretStoreException(QStringLiteral("Cannot read a key file."));
    QByteArray key = file.read(SecretCipher::kKeySize + 1);
    if (key.size() != SecretCipher::kKeySize)
        throw SecretStoreException(QStringLiteral("A key file is damaged."));
    return key;
}

// Writes the key to a fresh 0600 file and moves it into place, so that a reader never sees a
// partial key and the key is never readable by others, not even for a moment.
void writeKeyFile(const QString &path, const QByteArray &key)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".tmp";
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        throw SecretStoreException(QStringLiteral("Cannot create a key file."));
    const bool written = ::write(fd, key.constData(), size_t(key.size())) == key.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        throw SecretStoreException(QStringLiteral("Cannot write a key file."));
    }
}

} // namespace

QCoro::Task<void> SecretStore::chooseBackend()
{
    m_useKeyring = m_backend == Backend::Automatic && sessionBusAvailable();
    co_return;
}

QString SecretStore::backendName() const
{
    return m_useKeyring ? QStringLiteral("secret service") : QStringLiteral("key file");
}

QCoro::Task<QByteArray> SecretStore::loadOrCreate(QString entry)
{
    ensureKeyDirectory();
    const QString path = keyFilePath(entry, QStringLiteral(".key"));

    // A key file, once made, stays the home of that key even when a keyring appears later:
    // the values sealed under it must keep opening.
    std::optional<QByteArray> existing;
    try {
        existing = readKeyFile(path);
    } catch (const SecretStoreException &error) {
        logger().w(QStringLiteral("A key file is unreadable and is replaced; values sealed under it are lost"), error.text());
        QFile::remove(path);
    }
    if (existing)
        co_return *existing;

    if (m_useKeyring) {
        const KeychainResult read = co_await readKeychain(entry);
        if (read.answered && read.error == QKeychain::NoError && read.data.size() == SecretCipher::kKeySize)
            co_return read.data;
        if (read.answered && (read.error == QKeychain::NoError || read.error == QKeychain::EntryNotFound)) {
            const QByteArray key = randomKey();
            const KeychainResult write = co_await writeKeychain(entry, key);
            if (write.answered && write.error == QKeychain::NoError)
                co_return key;
        }
        logger().w(QStringLiteral("The Secret Service did not answer; keys are kept in the key file"));
        m_useKeyring = false;
    }

    const QByteArray key = randomKey();
    writeKeyFile(path, key);
    co_return key;
}

} // namespace tolvic
