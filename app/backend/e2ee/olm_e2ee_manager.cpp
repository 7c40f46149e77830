#include "backend/e2ee/olm_e2ee_manager.h"

#include "backend/e2ee/e2ee_common.h"
#include "backend/e2ee/e2ee_state_lock.h"
#include "backend/e2ee/olm_exception.h"
#include "backend/logger.h"
#include "backend/utils/base64.h"

#include <nlohmann/json.hpp>

#include <QElapsedTimer>

#include <cstdio>
#include <set>

namespace tolvic {

namespace {

constexpr std::uint64_t kAccountOneTimeKeys = 100;

QString identityKeyOf(const olm_native::Account &account)
{
    const auto json = nlohmann::json::parse(account.identityKeys().toStdString());
    return QString::fromStdString(json.at("curve25519").get<std::string>());
}

// The "curve25519" members of oneTimeKeys(), in the order of the JSON text, as "id#key".
QStringList oneTimeKeyTexts(const olm_native::Account &account)
{
    const auto json = nlohmann::ordered_json::parse(account.oneTimeKeys().toStdString());
    QStringList texts;
    for (const auto &[id, key] : json.at("curve25519").items())
        texts.append(QString::fromStdString(id) + QLatin1Char('#') + QString::fromStdString(key.get<std::string>()));
    return texts;
}

void reportDuration(const QElapsedTimer &timer)
{
    std::printf("Executed in %lld ms\n", static_cast<long long>(timer.elapsed()));
    std::fflush(stdout);
}

olm_native::Message timedEncrypt(const olm_native::Session &session, const QString &plaintext)
{
    QElapsedTimer timer;
    timer.start();
    olm_native::Message message = session.encrypt(plaintext);
    reportDuration(timer);
    return message;
}

QString timedDecrypt(const olm_native::Session &session, const olm_native::Message &message)
{
    QElapsedTimer timer;
    timer.start();
    QString plaintext = session.decrypt(message);
    reportDuration(timer);
    return plaintext;
}

EncryptionResult toResult(const olm_native::Message &message, const QString &sessionId)
{
    const auto [type, body] = message.messageData();
    EncryptionResult result;
    result.ciphertext = body;
    result.messageType = static_cast<int>(type);
    result.sessionId = sessionId;
    return result;
}

struct Decrypted {
    std::size_t rowIndex = 0;
    QString plaintext;
    QString pickle;
};

std::optional<Decrypted> decryptWithStoredRows(const std::vector<StoredSession> &rows, const QString &sessionId,
                                               const QString &ciphertext, int messageType)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        try {
            olm_native::Session session = olm_native::Session::unpickle(rows[i].sessionPickle);
            olm_native::Message message = olm_native::Message::fromParts(ciphertext, static_cast<std::uint64_t>(messageType));
            Decrypted result;
            result.plaintext = timedDecrypt(session, message);
            result.pickle = session.pickle();
            result.rowIndex = i;
            return result;
        } catch (...) {
            logger().d(QStringLiteral("Tried session with id: ") + sessionId + QStringLiteral(", got exception.") + QLatin1Char(' ')
                       + describeException(std::current_exception()));
        }
    }
    return std::nullopt;
}

QString bodyForLibrary(const QString &ciphertext)
{
    try {
        return QString::fromLatin1(normalisedBase64(ciphertext));
    } catch (const FormatException &) {
        return ciphertext;
    }
}

std::optional<QString> newKeyText(const QStringList &before, const QStringList &after)
{
    for (const auto &text : after) {
        if (!before.contains(text))
            return text;
    }
    return std::nullopt;
}

} // namespace

OlmE2eeManager::OlmE2eeManager(olm_native::Account account, E2eeServices services, QString storedPickle)
    : m_account(std::move(account))
    , m_services(std::move(services))
    , m_storedPickle(std::move(storedPickle))
{
}

QCoro::Task<std::unique_ptr<OlmE2eeManager>> OlmE2eeManager::create(std::optional<QString> accountPickle, E2eeServices services)
{
    PickleKeys keys = co_await services.pickleKeys->pickleKeys();
    if (keys.installationKey.size() != 32)
        throw OlmException(QStringLiteral("The installation pickle key must be 32 bytes"));
    olm_native::setPickleKey(keys.installationKey);
    std::optional<olm_native::Account> account;
    if (accountPickle)
        account.emplace(olm_native::Account::unpickle(*accountPickle));
    else
        account.emplace(olm_native::Account::create());
    QString stored = accountPickle.value_or(QString());
    co_return std::unique_ptr<OlmE2eeManager>(new OlmE2eeManager(std::move(*account), std::move(services), std::move(stored)));
}

void OlmE2eeManager::checkNotDisposed() const
{
    if (m_account.isDisposed())
        throw AccountDisposedException();
}

QCoro::Task<AccountCreationResult> OlmE2eeManager::createAccount()
{
    checkNotDisposed();
    m_account.generateOneTimeKeys(kAccountOneTimeKeys);
    AccountCreationResult result;
    result.second = oneTimeKeyTexts(m_account);
    result.first = identityKeyOf(m_account);
    logger().d(QStringLiteral("Identity keys: ") + result.first + QStringLiteral(", oneTimeKeys: ")
               + result.second.join(QStringLiteral(", ")));
    co_return result;
}

QCoro::Task<> OlmE2eeManager::publishKeys()
{
    checkNotDisposed();
    m_account.markKeysAsPublished();
    co_return;
}

QString OlmE2eeManager::getAccountPickle()
{
    checkNotDisposed();
    return m_account.pickle();
}

void OlmE2eeManager::dispose()
{
    checkNotDisposed();
    m_account.dispose();
}

QCoro::Task<> OlmE2eeManager::refreshAccountLocked()
{
    std::optional<QString> stored = co_await m_services.store->loadAccountPickle();
    if (!stored || stored->isEmpty() || *stored == m_storedPickle)
        co_return;
    // Another manager saved since this copy was read: continue from its state.
    try {
        olm_native::Account newer = olm_native::Account::unpickle(*stored);
        if (identityKeyOf(newer) == identityKeyOf(m_account)) {
            m_account = std::move(newer);
            m_storedPickle = *stored;
        }
    } catch (const std::exception &) {
        logger().w(QStringLiteral("Stored account could not be read; keeping the account this manager was made from"));
    }
}

QCoro::Task<> OlmE2eeManager::saveAccountLocked()
{
    const QString pickle = m_account.pickle();
    co_await m_services.store->saveAccountPickle(pickle);
    m_storedPickle = pickle;
}

QCoro::Task<EncryptionResult> OlmE2eeManager::encrypt(QString deviceId, QString plaintext)
{
    {
        auto guard = co_await e2eeStateLock().lock();
        std::vector<StoredSession> rows = co_await m_services.store->validSessionsOfDevice(deviceId);
        if (!rows.empty()) {
            const StoredSession row = rows.front();
            olm_native::Session session = olm_native::Session::unpickle(row.sessionPickle);
            olm_native::Message message = timedEncrypt(session, plaintext);
            const QString pickle = session.pickle();
            co_await m_services.store->saveSessionPickle(row.id, deviceId, pickle);
            co_return toResult(message, row.sessionId);
        }
    }

    ReservedPreKey reserved = co_await m_services.preKeyServer->reservePreKey(deviceId);
    // The library reads unpadded standard base64 only.
    const QString identityKey = QString::fromLatin1(normalisedBase64(reserved.identityKey));
    const QString oneTimeKey = QString::fromLatin1(normalisedBase64(oneTimeKeyOf(reserved.key)));
    checkNotDisposed();

    auto guard = co_await e2eeStateLock().lock();
    co_await refreshAccountLocked();
    checkNotDisposed();
    olm_native::Session session = m_account.createOutboundSession(identityKey, oneTimeKey);
    olm_native::Message message = timedEncrypt(session, plaintext);
    const QString sessionId = session.sessionId();
    const StoredSession row = newSessionRow(deviceId, sessionId, session.pickle());
    co_await m_services.store->insertSession(row);
    co_await m_services.store->storeDeviceIdentityKeyIfMissing(deviceId, identityKey);
    co_await saveAccountLocked();
    co_return toResult(message, sessionId);
}

QCoro::Task<QString> OlmE2eeManager::decrypt(QString deviceId, QString sessionId, QString ciphertext, int messageType)
{
    const QString body = bodyForLibrary(ciphertext);
    auto guard = co_await e2eeStateLock().lock();

    std::vector<StoredSession> rows = co_await m_services.store->sessionsOf(deviceId, sessionId);
    std::optional<Decrypted> existing = decryptWithStoredRows(rows, sessionId, body, messageType);
    if (existing) {
        co_await m_services.store->saveSessionPickle(rows[existing->rowIndex].id, deviceId, existing->pickle);
        co_return existing->plaintext;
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
    // Decrypt before anything is written, and take the used one-time key out of the account
    // before it is saved, so that a failure leaves nothing behind and the key is never reused.
    olm_native::Session session = m_account.createInboundSession(olm_native::Message::fromParts(body, 0));
    logger().d(QStringLiteral("Input session id: ") + sessionId + QStringLiteral(", current session id: ") + session.sessionId());
    const QString plaintext = timedDecrypt(session, olm_native::Message::fromParts(body, 0));
    m_account.removeOneTimeKeys(session);

    const StoredSession row = newSessionRow(deviceId, sessionId, session.pickle());
    co_await m_services.store->insertSession(row);
    co_await m_services.store->storeDeviceIdentityKeyIfMissing(deviceId, QString::fromLatin1(toUnpaddedBase64(carried)));
    co_await saveAccountLocked();
    guard.release();

    co_await replaceUsedKey(deviceId);
    co_return plaintext;
}

QCoro::Task<> OlmE2eeManager::replaceUsedKey(QString deviceId)
{
    std::exception_ptr failure;
    try {
        checkNotDisposed();
        std::optional<QString> newKey;
        {
            // Stored before the server hands it out, so a peer that uses it can be answered.
            auto guard = co_await e2eeStateLock().lock();
            co_await refreshAccountLocked();
            checkNotDisposed();
            const QStringList before = oneTimeKeyTexts(m_account);
            m_account.generateOneTimeKeys(1);
            newKey = newKeyText(before, oneTimeKeyTexts(m_account));
            co_await saveAccountLocked();
        }
        if (!newKey)
            throw OlmException(QStringLiteral("No new one-time key was generated"));
        co_await m_services.preKeyServer->replacePreKey(deviceId, *newKey);
        checkNotDisposed();
        auto guard = co_await e2eeStateLock().lock();
        co_await refreshAccountLocked();
        checkNotDisposed();
        m_account.markKeysAsPublished();
        co_await saveAccountLocked();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        logger().e(QStringLiteral("Unable to replace pre-keys"), describeException(failure));
}

QCoro::Task<> olmInit()
{
    try {
        olm_native::libolmInit();
    } catch (...) {
        logger().e(QStringLiteral("Olm initialization failed"), describeException(std::current_exception()));
    }
    co_return;
}

} // namespace tolvic
