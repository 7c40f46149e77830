#include "backend/e2ee/olm_flow_manager.h"

#include "backend/async/task_scope.h"
#include "backend/e2ee/e2ee_common.h"
#include "backend/e2ee/e2ee_state_lock.h"
#include "backend/e2ee/olm_exception.h"
#include "backend/logger.h"
#include "backend/utils/base64.h"

#include <exception>
#include <stdexcept>

namespace tolvic {

namespace {

constexpr std::size_t kAccountOneTimeKeys = 100;

struct Decrypted {
    std::size_t rowIndex = 0;
    QString plaintext;
    QString pickle;
};

// Tries each row in order; the first that decrypts wins. Failed rows are logged, never changed.
std::optional<Decrypted> decryptWithStoredRows(OlmBackend &backend, const std::vector<StoredSession> &rows, const QString &sessionId,
                                               int messageType, const QString &body)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        try {
            std::unique_ptr<OlmSessionObject> session = backend.restoreSession(rows[i].sessionPickle);
            Decrypted result;
            result.plaintext = session->decrypt(messageType, body);
            result.pickle = session->pickle();
            result.rowIndex = i;
            return result;
        } catch (...) {
            logger().d(QStringLiteral("Tried session with id: ") + sessionId + QStringLiteral(", got exception.") + QLatin1Char(' ')
                       + describeException(std::current_exception()));
        }
    }
    return std::nullopt;
}

// Padded or URL-safe bodies are made readable for the library; text that is no base64 at all is
// passed on as it is and fails there.
QString bodyForLibrary(const QString &ciphertext)
{
    try {
        return QString::fromLatin1(normalisedBase64(ciphertext));
    } catch (const FormatException &) {
        return ciphertext;
    }
}

// The key generated last: the one that was not listed before.
std::optional<QString> newKeyText(const QStringList &before, const QStringList &after)
{
    for (const auto &text : after) {
        if (!before.contains(text))
            return text;
    }
    return std::nullopt;
}

SessionPickleUpdate pickleUpdate(const StoredSession &row, const QString &pickle)
{
    SessionPickleUpdate update;
    update.id = row.id;
    update.deviceId = row.deviceId;
    update.sessionPickle = pickle;
    return update;
}

DeviceIdentityKey deviceIdentityKey(const QString &deviceId, const QString &identityKey)
{
    DeviceIdentityKey key;
    key.deviceId = deviceId;
    key.identityKey = identityKey;
    return key;
}

OneTimeKeyReplacement replacement(const QString &reservedById, const QString &newKey)
{
    OneTimeKeyReplacement result;
    result.reservedById = reservedById;
    result.newKey = newKey;
    return result;
}

EncryptionResult encryptionResult(const OlmMessageParts &message, const QString &sessionId)
{
    EncryptionResult result;
    result.ciphertext = message.body;
    result.messageType = message.type;
    result.sessionId = sessionId;
    return result;
}

} // namespace

OlmFlowManager::OlmFlowManager(std::unique_ptr<OlmBackend> backend, std::unique_ptr<OlmAccountObject> account, E2eeServices services,
                               std::optional<QString> storedPickle)
    : m_backend(std::move(backend))
    , m_account(std::move(account))
    , m_services(std::move(services))
    , m_storedPickle(std::move(storedPickle))
{
}

void OlmFlowManager::requireServices(const E2eeServices &services)
{
    if (!services.store || !services.preKeyServer || !services.pickleKeys || !services.scope)
        throw std::invalid_argument("an encryption manager needs the store, key server, pickle keys and scope of one sign-in");
}

void OlmFlowManager::checkNotDisposed() const
{
    if (!m_account)
        throw AccountDisposedException();
}

void OlmFlowManager::checkScope() const
{
    m_services.scope->throwIfClosed();
}

QString OlmFlowManager::reportedSessionId(const StoredSession &, const OlmSessionObject &session) const
{
    return session.sessionId();
}

void OlmFlowManager::accountCreated(const AccountCreationResult &)
{
}

void OlmFlowManager::inboundSessionOpened(const QString &, const OlmSessionObject &)
{
}

QCoro::Task<AccountCreationResult> OlmFlowManager::createAccount()
{
    checkNotDisposed();
    m_storedPickle.reset();
    m_account->generateOneTimeKeys(kAccountOneTimeKeys);
    AccountCreationResult result;
    result.second = m_account->oneTimeKeys();
    result.first = m_account->identityKey();
    accountCreated(result);
    co_return result;
}

QCoro::Task<> OlmFlowManager::publishKeys()
{
    checkNotDisposed();
    m_storedPickle.reset();
    m_account->markKeysAsPublished();
    co_return;
}

QString OlmFlowManager::getAccountPickle()
{
    checkNotDisposed();
    return m_account->pickle();
}

void OlmFlowManager::dispose()
{
    m_account.reset();
}

QCoro::Task<> OlmFlowManager::followStoredAccount()
{
    std::optional<QString> stored = co_await m_services.store->loadAccountPickle();
    checkScope();
    checkNotDisposed();
    if (!stored || stored->isEmpty() || stored == m_storedPickle)
        co_return;
    // Another manager committed since this copy was read, or this copy holds a change that was
    // never committed: continue from what is stored.
    try {
        std::unique_ptr<OlmAccountObject> newer = m_backend->restoreAccount(*stored);
        if (newer->identityKey() == m_account->identityKey()) {
            m_account = std::move(newer);
            m_storedPickle = stored;
        }
    } catch (const std::exception &) {
        logger().w(QStringLiteral("Stored account could not be read; keeping the account this manager was made from"));
    }
}

OlmFlowManager::Encrypted OlmFlowManager::encryptOverRow(const StoredSession &row, const QString &plaintext)
{
    std::unique_ptr<OlmSessionObject> session = m_backend->restoreSession(row.sessionPickle);
    const OlmMessageParts message = session->encrypt(plaintext);
    Encrypted encrypted;
    encrypted.change.sessionUpdates.push_back(pickleUpdate(row, session->pickle()));
    encrypted.result = encryptionResult(message, reportedSessionId(row, *session));
    return encrypted;
}

QCoro::Task<E2eeOutcome<EncryptionResult>> OlmFlowManager::encrypt(QString deviceId, QString plaintext)
{
    const std::shared_ptr<OlmFlowManager> self = shared_from_this();
    checkScope();
    AsyncMutex::Guard lock = co_await e2eeStateLock().lock();
    checkScope();
    std::vector<StoredSession> rows = co_await m_services.store->validSessionsOfDevice(deviceId);
    checkScope();
    if (!rows.empty()) {
        Encrypted encrypted = encryptOverRow(rows.front(), plaintext);
        co_return makeE2eeOutcome(std::move(encrypted.result), std::move(encrypted.change), std::move(lock));
    }
    lock.release();

    // No lock while the server answers.
    ReservedPreKey reserved = co_await m_services.preKeyServer->reservePreKey(deviceId);
    checkScope();
    // The library reads unpadded standard base64 only.
    const QString identityKey = QString::fromLatin1(normalisedBase64(reserved.identityKey));
    const QString oneTimeKey = QString::fromLatin1(normalisedBase64(oneTimeKeyOf(reserved.key)));
    checkNotDisposed();

    AsyncMutex::Guard relock = co_await e2eeStateLock().lock();
    checkScope();
    std::vector<StoredSession> rowsNow = co_await m_services.store->validSessionsOfDevice(deviceId);
    checkScope();
    if (!rowsNow.empty()) {
        // Another task opened a session with the device meanwhile: one session is enough.
        logger().d(QStringLiteral("A session with device ") + deviceId + QStringLiteral(" was stored meanwhile; the reserved key stays unused"));
        Encrypted encrypted = encryptOverRow(rowsNow.front(), plaintext);
        co_return makeE2eeOutcome(std::move(encrypted.result), std::move(encrypted.change), std::move(relock));
    }
    co_await followStoredAccount();
    checkNotDisposed();
    std::unique_ptr<OlmSessionObject> session = m_account->createOutboundSession(identityKey, oneTimeKey);
    const OlmMessageParts message = session->encrypt(plaintext);
    const QString sessionId = session->sessionId();

    E2eeStateChange change;
    change.newSessions.push_back(newSessionRow(deviceId, sessionId, session->pickle()));
    change.identityKeyIfMissing = deviceIdentityKey(deviceId, identityKey);
    change.accountPickle = m_account->pickle();
    m_storedPickle = change.accountPickle;
    EncryptionResult result = encryptionResult(message, sessionId);
    co_return makeE2eeOutcome(std::move(result), std::move(change), std::move(relock));
}

QCoro::Task<E2eeOutcome<QString>> OlmFlowManager::decrypt(QString deviceId, QString sessionId, QString ciphertext, int messageType)
{
    const std::shared_ptr<OlmFlowManager> self = shared_from_this();
    checkScope();
    const QString body = bodyForLibrary(ciphertext);
    AsyncMutex::Guard lock = co_await e2eeStateLock().lock();
    checkScope();

    std::vector<StoredSession> rows = co_await m_services.store->sessionsOf(deviceId, sessionId);
    checkScope();
    std::optional<Decrypted> existing = decryptWithStoredRows(*m_backend, rows, sessionId, messageType, body);
    if (existing) {
        E2eeStateChange change;
        change.sessionUpdates.push_back(pickleUpdate(rows[existing->rowIndex], existing->pickle));
        QString plaintext = existing->plaintext;
        co_return makeE2eeOutcome(std::move(plaintext), std::move(change), std::move(lock));
    }
    if (messageType != 0)
        throw UnableToDecryptException();

    const QByteArray carried = carriedIdentityKey(ciphertext);
    std::optional<QString> storedKey = co_await m_services.store->deviceIdentityKey(deviceId);
    checkScope();
    if (!identityKeyAccepted(storedKey, carried))
        throw UnableToDecryptException();

    checkNotDisposed();
    co_await followStoredAccount();
    checkNotDisposed();
    const QString theirIdentityKey = QString::fromLatin1(toUnpaddedBase64(carried));
    std::unique_ptr<OlmSessionObject> session = m_account->createInboundSession(theirIdentityKey, body);
    inboundSessionOpened(sessionId, *session);
    // Decrypted before the account changes, so that a message that cannot be read leaves this copy
    // as it was; the used one-time key leaves the account in the same change as the new session.
    QString plaintext = session->decrypt(0, body);
    m_storedPickle.reset();
    m_account->removeOneTimeKeys(*session);
    // The new key is stored with this change, before the server hands it out, so that a peer who
    // uses it can always be answered.
    const QStringList keysBefore = m_account->oneTimeKeys();
    m_account->generateOneTimeKeys(1);
    const std::optional<QString> newKey = newKeyText(keysBefore, m_account->oneTimeKeys());

    E2eeStateChange change;
    change.newSessions.push_back(newSessionRow(deviceId, sessionId, session->pickle()));
    change.identityKeyIfMissing = deviceIdentityKey(deviceId, theirIdentityKey);
    change.accountPickle = m_account->pickle();
    if (newKey)
        change.keyReplacement = replacement(deviceId, *newKey);
    else
        logger().e(QStringLiteral("Unable to replace pre-keys"), QStringLiteral("No new one-time key was generated"));
    m_storedPickle = change.accountPickle;
    co_return makeE2eeOutcome(std::move(plaintext), std::move(change), std::move(lock));
}

QCoro::Task<> OlmFlowManager::replaceUsedKey(std::optional<OneTimeKeyReplacement> replacement)
{
    const std::shared_ptr<OlmFlowManager> self = shared_from_this();
    if (!replacement)
        co_return;
    checkScope();
    std::exception_ptr failure;
    try {
        checkNotDisposed();
        co_await m_services.preKeyServer->replacePreKey(replacement->reservedById, replacement->newKey);
        checkScope();
        checkNotDisposed();
        AsyncMutex::Guard lock = co_await e2eeStateLock().lock();
        checkScope();
        co_await followStoredAccount();
        m_storedPickle.reset();
        m_account->markKeysAsPublished();
        E2eeStateChange change;
        change.accountPickle = m_account->pickle();
        const std::optional<QString> pickle = change.accountPickle;
        co_await m_services.store->commit(std::move(change));
        checkScope();
        m_storedPickle = pickle;
    } catch (const ScopeClosedException &) {
        failure = std::current_exception();
    } catch (...) {
        logger().e(QStringLiteral("Unable to replace pre-keys"), describeException(std::current_exception()));
    }
    // The sign-in ended: that is the caller's to see, not a failed replacement.
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tolvic
