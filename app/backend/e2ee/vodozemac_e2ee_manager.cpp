#include "backend/e2ee/vodozemac_e2ee_manager.h"

#include "backend/e2ee/e2ee_common.h"
#include "backend/e2ee/e2ee_state_lock.h"
#include "backend/e2ee/olm_exception.h"
#include "backend/logger.h"
#include "backend/utils/base64.h"

#include <exception>
#include <set>

namespace tolvic {

namespace {

constexpr std::size_t kAccountOneTimeKeys = 100;

QStringList keyTexts(const std::vector<OneTimeKey> &keys)
{
    QStringList texts;
    texts.reserve(static_cast<qsizetype>(keys.size()));
    for (const auto &key : keys)
        texts.append(key.text());
    return texts;
}

// The key generated last: the one whose id was not listed before.
std::optional<QString> newKeyText(const std::vector<OneTimeKey> &before, const std::vector<OneTimeKey> &after)
{
    std::set<QString> known;
    for (const auto &key : before)
        known.insert(key.keyId);
    for (const auto &key : after) {
        if (!known.count(key.keyId))
            return key.text();
    }
    return std::nullopt;
}

struct Decrypted {
    std::size_t rowIndex = 0;
    QByteArray plaintext;
    QString pickle;
};

// Tries each row in order; the first that decrypts wins. Failed rows are logged, never written.
std::optional<Decrypted> decryptWithStoredRows(const PickleKeys &keys, const std::vector<StoredSession> &rows,
                                               const QString &sessionId, int messageType, const QByteArray &body)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        try {
            LibolmSession session = VodozemacE2eeManager::restoreSession(keys, rows[i].sessionPickle.toUtf8());
            Decrypted result;
            result.plaintext = session.decrypt(messageType, body);
            result.pickle = QString::fromLatin1(session.pickle(keys.installationKey));
            result.rowIndex = i;
            return result;
        } catch (...) {
            logger().d(QStringLiteral("Tried session with id: ") + sessionId + QStringLiteral(", got exception.") + QLatin1Char(' ')
                       + describeException(std::current_exception()));
        }
    }
    return std::nullopt;
}

QByteArray bodyForLibolm(const QString &ciphertext)
{
    // Padded or URL-safe bodies are made readable for the library; text that is no base64 at all
    // is passed on as it is and fails there.
    try {
        return normalisedBase64(ciphertext);
    } catch (const FormatException &) {
        return ciphertext.toUtf8();
    }
}

EncryptionResult makeResult(const OlmMessage &message, const QString &sessionId)
{
    EncryptionResult result;
    result.ciphertext = QString::fromLatin1(message.body);
    result.messageType = message.type;
    result.sessionId = sessionId;
    return result;
}

} // namespace

VodozemacE2eeManager::VodozemacE2eeManager(LibolmAccount account, PickleKeys keys, E2eeServices services, QString storedPickle)
    : m_account(std::move(account))
    , m_keys(std::move(keys))
    , m_services(std::move(services))
    , m_storedPickle(std::move(storedPickle))
{
}

LibolmAccount VodozemacE2eeManager::restoreAccount(const PickleKeys &keys, const QByteArray &pickle)
{
    try {
        return LibolmAccount::unpickle(keys.installationKey, pickle);
    } catch (const std::exception &) {
    }
    if (keys.legacyStaticKey) {
        try {
            return LibolmAccount::unpickle(*keys.legacyStaticKey, pickle);
        } catch (const std::exception &) {
        }
    }
    return LibolmAccount::unpickle(QByteArray(), pickle);
}

LibolmSession VodozemacE2eeManager::restoreSession(const PickleKeys &keys, const QByteArray &pickle)
{
    if (!keys.legacyStaticKey)
        return LibolmSession::unpickle(keys.installationKey, pickle);
    try {
        return LibolmSession::unpickle(keys.installationKey, pickle);
    } catch (const std::exception &) {
    }
    return LibolmSession::unpickle(*keys.legacyStaticKey, pickle);
}

QCoro::Task<std::unique_ptr<VodozemacE2eeManager>> VodozemacE2eeManager::create(std::optional<QString> accountPickle,
                                                                                 E2eeServices services)
{
    PickleKeys keys = co_await services.pickleKeys->pickleKeys();
    if (keys.installationKey.size() != 32)
        throw OlmException(QStringLiteral("The installation pickle key must be 32 bytes"));
    std::optional<LibolmAccount> account;
    if (accountPickle)
        account.emplace(restoreAccount(keys, accountPickle->toUtf8()));
    else
        account.emplace(LibolmAccount::create());
    QString stored = accountPickle.value_or(QString());
    co_return std::unique_ptr<VodozemacE2eeManager>(
        new VodozemacE2eeManager(std::move(*account), std::move(keys), std::move(services), std::move(stored)));
}

void VodozemacE2eeManager::checkNotDisposed() const
{
    if (m_disposed)
        throw AccountDisposedException();
}

QCoro::Task<AccountCreationResult> VodozemacE2eeManager::createAccount()
{
    checkNotDisposed();
    m_account.generateOneTimeKeys(kAccountOneTimeKeys);
    AccountCreationResult result;
    result.first = m_account.identityKey();
    result.second = keyTexts(m_account.oneTimeKeys());
    co_return result;
}

QCoro::Task<> VodozemacE2eeManager::publishKeys()
{
    checkNotDisposed();
    m_account.markKeysAsPublished();
    co_return;
}

QString VodozemacE2eeManager::getAccountPickle()
{
    checkNotDisposed();
    return QString::fromLatin1(m_account.pickle(m_keys.installationKey));
}

void VodozemacE2eeManager::dispose()
{
    m_disposed = true;
}

QCoro::Task<> VodozemacE2eeManager::refreshAccountLocked()
{
    std::optional<QString> stored = co_await m_services.store->loadAccountPickle();
    if (!stored || stored->isEmpty() || *stored == m_storedPickle)
        co_return;
    // Another manager saved since this copy was read: continue from its state, so that this
    // manager's save does not bring back a used one-time key or drop a new one.
    try {
        LibolmAccount newer = restoreAccount(m_keys, stored->toUtf8());
        if (newer.identityKey() == m_account.identityKey()) {
            m_account = std::move(newer);
            m_storedPickle = *stored;
        }
    } catch (const std::exception &) {
        logger().w(QStringLiteral("Stored account could not be read; keeping the account this manager was made from"));
    }
}

QCoro::Task<> VodozemacE2eeManager::saveAccountLocked()
{
    const QString pickle = QString::fromLatin1(m_account.pickle(m_keys.installationKey));
    co_await m_services.store->saveAccountPickle(pickle);
    m_storedPickle = pickle;
}

QCoro::Task<EncryptionResult> VodozemacE2eeManager::encrypt(QString deviceId, QString plaintext)
{
    const QByteArray plainBytes = plaintext.toUtf8();
    {
        auto guard = co_await e2eeStateLock().lock();
        std::vector<StoredSession> rows = co_await m_services.store->validSessionsOfDevice(deviceId);
        if (!rows.empty()) {
            const StoredSession row = rows.front();
            LibolmSession session = restoreSession(m_keys, row.sessionPickle.toUtf8());
            const OlmMessage message = session.encrypt(plainBytes);
            const QString pickle = QString::fromLatin1(session.pickle(m_keys.installationKey));
            co_await m_services.store->saveSessionPickle(row.id, deviceId, pickle);
            co_return makeResult(message, session.sessionId());
        }
    }

    // No lock while the server answers.
    ReservedPreKey reserved = co_await m_services.preKeyServer->reservePreKey(deviceId);
    const QByteArray identityKey = normalisedBase64(reserved.identityKey);
    const QByteArray oneTimeKey = normalisedBase64(oneTimeKeyOf(reserved.key));
    checkNotDisposed();

    auto guard = co_await e2eeStateLock().lock();
    co_await refreshAccountLocked();
    checkNotDisposed();
    LibolmSession session = LibolmSession::createOutbound(m_account, identityKey, oneTimeKey);
    const OlmMessage message = session.encrypt(plainBytes);
    const QString sessionId = session.sessionId();
    const StoredSession row = newSessionRow(deviceId, sessionId, QString::fromLatin1(session.pickle(m_keys.installationKey)));
    co_await m_services.store->insertSession(row);
    co_await m_services.store->storeDeviceIdentityKeyIfMissing(deviceId, QString::fromLatin1(identityKey));
    co_await saveAccountLocked();
    co_return makeResult(message, sessionId);
}

QCoro::Task<QString> VodozemacE2eeManager::decrypt(QString deviceId, QString sessionId, QString ciphertext, int messageType)
{
    const QByteArray body = bodyForLibolm(ciphertext);
    auto guard = co_await e2eeStateLock().lock();

    std::vector<StoredSession> rows = co_await m_services.store->sessionsOf(deviceId, sessionId);
    std::optional<Decrypted> existing = decryptWithStoredRows(m_keys, rows, sessionId, messageType, body);
    if (existing) {
        co_await m_services.store->saveSessionPickle(rows[existing->rowIndex].id, deviceId, existing->pickle);
        co_return QString::fromUtf8(existing->plaintext);
    }
    if (messageType != 0)
        throw UnableToDecryptException();

    const QByteArray carried = carriedIdentityKey(ciphertext);
    std::optional<QString> storedKey = co_await m_services.store->deviceIdentityKey(deviceId);
    if (!identityKeyAccepted(storedKey, carried))
        throw UnableToDecryptException();

    checkNotDisposed();
    co_await refreshAccountLocked();
    checkNotDisposed();
    const QByteArray identityKey = toUnpaddedBase64(carried);
    LibolmSession session = LibolmSession::createInboundFrom(m_account, identityKey, body);
    const QByteArray plaintext = session.decrypt(0, body);
    m_account.removeOneTimeKeys(session);

    const StoredSession row = newSessionRow(deviceId, sessionId, QString::fromLatin1(session.pickle(m_keys.installationKey)));
    co_await m_services.store->insertSession(row);
    co_await m_services.store->storeDeviceIdentityKeyIfMissing(deviceId, QString::fromLatin1(identityKey));
    co_await saveAccountLocked();
    guard.release();

    co_await replaceUsedKey(deviceId);
    co_return QString::fromUtf8(plaintext);
}

QCoro::Task<> VodozemacE2eeManager::replaceUsedKey(QString deviceId)
{
    std::exception_ptr failure;
    try {
        checkNotDisposed();
        std::optional<QString> newKey;
        {
            // The new key is stored before the server hands it out, so a peer that uses it can
            // always be answered, whatever happens to the rest of this step.
            auto guard = co_await e2eeStateLock().lock();
            co_await refreshAccountLocked();
            const std::vector<OneTimeKey> before = m_account.oneTimeKeys();
            m_account.generateOneTimeKeys(1);
            newKey = newKeyText(before, m_account.oneTimeKeys());
            co_await saveAccountLocked();
        }
        if (!newKey)
            throw OlmException(QStringLiteral("No new one-time key was generated"));
        co_await m_services.preKeyServer->replacePreKey(deviceId, *newKey);
        checkNotDisposed();
        auto guard = co_await e2eeStateLock().lock();
        co_await refreshAccountLocked();
        m_account.markKeysAsPublished();
        co_await saveAccountLocked();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        logger().e(QStringLiteral("Unable to replace pre-keys"), describeException(failure));
}

} // namespace tolvic
