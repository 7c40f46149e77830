/*
 * Runs the account and message flows of end-to-end encryption over an OlmBackend. The flows that
 * use stored sessions take turns through e2eeStateLock: they read rows, advance a session, and
 * return the result with the change to store and the lock still held. Only replaceUsedKey commits
 * by itself. m_storedPickle tells which stored pickle m_account corresponds to; it is empty while
 * the copy has changes that were not pickled, which makes followStoredAccount reload. Since the
 * sign-in can end during a suspension, the scope is checked again after waiting.
 */
#include "backend/e2ee/olm_flow_manager.h"

#include "backend/async/task_scope.h"
#include "backend/e2ee/e2ee_common.h"
#include "backend/e2ee/e2ee_state_lock.h"
#include "backend/e2ee/olm_exception.h"
#include "backend/e2ee/olm_session_cache.h"
#include "backend/logger.h"
#include "backend/utils/base64.h"

#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <typeindex>
#include <stdexcept>

namespace tolvic {

namespace {

constexpr std::size_t kAccountOneTimeKeys = 100;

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
    // Whole "id#key" texts are compared, so the position in the list does not matter: with "A#x"
    // before and "B#y", "A#x" after, the result is "B#y".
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

// storedPickle is the text the account was restored from, or empty for a new account, which then
// counts as differing from whatever the store holds.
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
    // A null account is the mark of a disposed manager; dispose() sets it.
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

void OlmFlowManager::accountCreated(const AccountCreationResult &) {}

void OlmFlowManager::inboundSessionOpened(const QString &, const OlmSessionObject &) {}

QCoro::Task<AccountCreationResult> OlmFlowManager::createAccount()
{
    checkNotDisposed();
    // The account is about to differ from the stored text, so the link to that text is cut before
    // the first change.
    m_storedPickle.reset();
    // The keys are added to the account the manager already holds; no new identity is made here.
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
    // Marking changes the account, so the remembered text no longer describes it.
    // getAccountPickle() does not set it again.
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
    // Only the account goes. Encrypting over a stored session does not need it and does not check
    // for it.
    m_account.reset();
}

QCoro::Task<> OlmFlowManager::followStoredAccount()
{
    std::optional<QString> stored = co_await m_services.store->loadAccountPickle();
    checkScope();
    checkNotDisposed();
    // With nothing stored, or with the stored text this copy already stands for, the account in
    // memory is kept.
    if (!stored || stored->isEmpty() || stored == m_storedPickle)
        co_return;
    // Another manager committed since this copy was read, or this copy holds a change that was
    // never committed: continue from what is stored.
    try {
        std::unique_ptr<OlmAccountObject> newer = m_backend->restoreAccount(*stored);
        // A stored account with another identity key is not a newer state of this one, so it is
        // not taken over.
        if (newer->identityKey() == m_account->identityKey()) {
            m_account = std::move(newer);
            m_storedPickle = stored;
        }
    } catch (const std::exception &) {
        logger().w(QStringLiteral("Stored account could not be read; keeping the account this manager was made from"));
    }
}

std::type_index OlmFlowManager::backEndType() const
{
    // typeid needs a reference to the object to give the class of the actual back end; applied to
    // a pointer it would give the pointer's own type. The cache uses the result to keep the back
    // ends' sessions apart.
    const OlmBackend &backEnd = *m_backend;
    return std::type_index(typeid(backEnd));
}

std::unique_ptr<OlmSessionObject> OlmFlowManager::openSession(const StoredSession &row)
{
    if (m_services.sessionCache) {
        // The row's pickle goes into the lookup along with its id, because the id stays the same
        // while the session state behind it moves on.
        std::unique_ptr<OlmSessionObject> cached = m_services.sessionCache->take(backEndType(), row.id, row.sessionPickle);
        if (cached)
            return cached;
    }
    return m_backend->restoreSession(row.sessionPickle);
}

void OlmFlowManager::keepSession(const StoredSession &row, const QString &pickle, std::unique_ptr<OlmSessionObject> session)
{
    // Without a cache the session is destroyed when this function returns, and the next use
    // restores it from the pickle.
    if (m_services.sessionCache)
        m_services.sessionCache->put(backEndType(), row.id, pickle, std::move(session));
}

OlmFlowManager::Encrypted OlmFlowManager::encryptOverRow(const StoredSession &row, const QString &plaintext)
{
    std::unique_ptr<OlmSessionObject> session = openSession(row);
    // Encrypting advances the ratchet, so the pickle below must be taken afterwards; a pickle from
    // before would let a later message reuse the same message key.
    const OlmMessageParts message = session->encrypt(plaintext);
    Encrypted encrypted;
    const QString pickle = session->pickle();
    encrypted.change.sessionUpdates.push_back(pickleUpdate(row, pickle));
    // The session id is read before the session is moved away on the next line.
    encrypted.result = encryptionResult(message, reportedSessionId(row, *session));
    keepSession(row, pickle, std::move(session));
    return encrypted;
}

// Tries each row in order; the first that decrypts wins. Failed rows are logged, never changed.
std::optional<QString> OlmFlowManager::decryptWithStoredRows(const std::vector<StoredSession> &rows, const QString &sessionId,
                                                             int messageType, const QString &body, E2eeStateChange &change)
{
    for (const StoredSession &row : rows) {
        try {
            // If decryption throws, this session is destroyed and not put back into the cache; the
            // row still holds the pickle from which it can be restored.
            std::unique_ptr<OlmSessionObject> session = openSession(row);
            QString plaintext = session->decrypt(messageType, body);
            const QString pickle = session->pickle();
            change.sessionUpdates.push_back(pickleUpdate(row, pickle));
            keepSession(row, pickle, std::move(session));
            return plaintext;
        } catch (...) {
            logger().d(QStringLiteral("Tried session with id: ") + sessionId + QStringLiteral(", got exception.") + QLatin1Char(' ')
                       + describeException(std::current_exception()));
        }
    }
    return std::nullopt;
}

namespace {

// One device's part of a batch: its stored row, its session (from the cache, else unsealed by the
// job), its requests in order, and what came out.
struct DeviceJob {
    StoredSession row;
    std::unique_ptr<OlmSessionObject> session;
    // Positions in the batch's request list; messages[k] is the ciphertext for requests[k].
    std::vector<std::size_t> requests;
    std::vector<OlmMessageParts> messages;
    QString reportedSessionId;
    QString pickle;
    // When this is set, messages is empty and the pickle must not be stored.
    std::exception_ptr error;
};

// Devices [begin, end) of a batch, encrypted one after the other on one thread.
struct DeviceRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct BatchJobs {
    std::vector<DeviceJob> devices;
    std::vector<DeviceRange> ranges;
    // Not owned: it points to the parameter of encryptWithStoredSessions, which lives in the
    // coroutine's frame while the jobs run.
    const std::vector<EncryptionRequest> *requests = nullptr;
    OlmBackend *backEnd = nullptr;
    std::function<QString(const StoredSession &, const OlmSessionObject &)> reportedSessionId;
};

void runDeviceJob(const BatchJobs &batch, DeviceJob &job)
{
    try {
        // A session missing from the cache is restored here and not while the jobs are set up, so
        // in a parallel batch this work is spread over the threads too.
        if (!job.session)
            job.session = batch.backEnd->restoreSession(job.row.sessionPickle);
        for (std::size_t index : job.requests)
            job.messages.push_back(job.session->encrypt((*batch.requests)[index].plaintext));
        job.reportedSessionId = batch.reportedSessionId(job.row, *job.session);
        job.pickle = job.session->pickle();
    } catch (...) {
        // The session's state is unknown now: it is neither pickled nor kept.
        job.error = std::current_exception();
        job.session.reset();
        // Messages that had already succeeded are dropped as well, because the advanced state
        // behind them is not saved.
        job.messages.clear();
    }
}

// The batches' own few threads, apart from the shared pool's. Idle threads end after the pool's
// expiry time, as in the shared pool.
QThreadPool *sessionJobPool()
{
    // Made on first use, once even if several threads arrive together, and kept until the process
    // ends.
    static QThreadPool *const pool = [] {
        auto *made = new QThreadPool;
        // Between 2 and 4 threads: a machine with 1 core gives 2, one with 16 gives 4.
        made->setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 2, 4));
        return made;
    }();
    return pool;
}

// Every thread woken for a batch costs context switches and cold caches on each side, which only
// enough work pays back: a message to 75 devices took about a tenth less CPU on one thread than
// spread over four, for about 1.3 ms more until it was encrypted. A backlog of many messages still
// spreads over the pool.
constexpr std::size_t kEncryptionsPerThread = 100;

// Contiguous ranges of devices with about the same number of encryptions each, one a thread.
std::vector<DeviceRange> rangesOf(const std::vector<DeviceJob> &devices, std::size_t maxThreads)
{
    std::size_t encryptions = 0;
    for (const DeviceJob &job : devices)
        encryptions += job.requests.size();
    // Rounded up, then held between 1 and maxThreads: 75 encryptions give 1 thread, and 250 give
    // (250 + 99) / 100 = 3 if the pool allows it.
    const std::size_t threads =
        std::clamp<std::size_t>((encryptions + kEncryptionsPerThread - 1) / kEncryptionsPerThread, 1, std::max<std::size_t>(maxThreads, 1));
    // Rounded up as well, so that the ranges cannot outnumber the threads: 250 encryptions on 3
    // threads give a share of 84, and with one message a device the ranges hold 84, 84 and 82.
    const std::size_t share = (encryptions + threads - 1) / threads;
    std::vector<DeviceRange> ranges;
    DeviceRange current;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        taken += devices[i].requests.size();
        current.end = i + 1;
        // A range closes once it has reached its share; the last device closes the final range
        // even if it is short. A device is never split, as its messages must go over one session
        // in order.
        if (taken >= share || current.end == devices.size()) {
            ranges.push_back(current);
            current.begin = current.end;
            taken = 0;
        }
    }
    return ranges;
}

// A plain function, so that no lambda temporary lives inside a coroutine's co_await expression.
QFuture<void> runDeviceJobsInBackground(std::shared_ptr<BatchJobs> batch)
{
    batch->ranges = rangesOf(batch->devices, std::size_t(sessionJobPool()->maxThreadCount()));
    // The map works on the ranges in place, so they have to outlive the call; the lambda's copy of
    // the shared pointer keeps the whole batch alive. Ranges do not overlap, so each job is
    // touched by one thread.
    return QtConcurrent::map(sessionJobPool(), batch->ranges, [batch](const DeviceRange &range) {
        for (std::size_t i = range.begin; i < range.end; ++i)
            runDeviceJob(*batch, batch->devices[i]);
    });
}

} // namespace

QCoro::Task<E2eeOutcome<std::vector<StoredSessionEncryption>>>
OlmFlowManager::encryptWithStoredSessions(std::vector<EncryptionRequest> requests)
{
    // Holds the manager alive while the coroutine is suspended, even if the caller lets go of it.
    const std::shared_ptr<OlmFlowManager> self = shared_from_this();
    checkScope();
    AsyncMutex::Guard lock = co_await e2eeStateLock().lock();
    checkScope();
    QStringList devices;
    std::set<QString> seen;
    for (const EncryptionRequest &request : requests) {
        // Each device is asked for once, in the order of its first request.
        if (seen.insert(request.deviceId).second)
            devices.append(request.deviceId);
    }
    std::map<QString, std::vector<StoredSession>> stored = co_await m_services.store->validSessionsOfDevices(devices);
    checkScope();

    auto batch = std::make_shared<BatchJobs>();
    batch->requests = &requests;
    batch->backEnd = m_backend.get();
    // The virtual call may run on a pool thread in a parallel batch, so an override must not
    // change shared state without protection.
    batch->reportedSessionId = [this](const StoredSession &row, const OlmSessionObject &session) {
        return reportedSessionId(row, session);
    };
    std::map<QString, std::size_t> jobOfDevice;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const QString &deviceId = requests[i].deviceId;
        const auto rows = stored.find(deviceId);
        // A device without a stored session is left out: its requests come back with neither a
        // result nor an error, and no session is opened here.
        if (rows == stored.end() || rows->second.empty())
            continue;
        auto found = jobOfDevice.find(deviceId);
        if (found == jobOfDevice.end()) {
            DeviceJob job;
            // The first row the store returns is the one used, as in encrypt() for a single
            // message.
            job.row = rows->second.front();
            if (m_services.sessionCache)
                job.session = m_services.sessionCache->take(backEndType(), job.row.id, job.row.sessionPickle);
            // The map holds an index and not a pointer, since the vector may move its jobs as it
            // grows.
            found = jobOfDevice.emplace(deviceId, batch->devices.size()).first;
            batch->devices.push_back(std::move(job));
        }
        batch->devices[found->second].requests.push_back(i);
    }

    // Each device's messages go over its own session, so devices are independent of each other.
    constexpr std::size_t kParallelFrom = 8;
    // From 8 devices on, and only if the back end allows it, the jobs leave this thread; that can
    // still mean a single pool thread, as rangesOf decides.
    if (m_backend->sessionsWorkInParallel() && batch->devices.size() >= kParallelFrom) {
        QFuture<void> running = runDeviceJobsInBackground(batch);
        co_await running;
        checkScope();
    } else {
        for (DeviceJob &job : batch->devices)
            runDeviceJob(*batch, job);
    }

    std::vector<StoredSessionEncryption> results(requests.size());
    E2eeStateChange change;
    for (DeviceJob &job : batch->devices) {
        // A failing device affects its own requests alone; its row is not updated and the other
        // devices still get their results.
        if (job.error) {
            for (std::size_t index : job.requests)
                results[index].error = job.error;
            continue;
        }
        for (std::size_t k = 0; k < job.requests.size(); ++k)
            results[job.requests[k]].result = encryptionResult(job.messages[k], job.reportedSessionId);
        // One update a device, however many messages it got: the pickle was taken after the last
        // of them.
        change.sessionUpdates.push_back(pickleUpdate(job.row, job.pickle));
        keepSession(job.row, job.pickle, std::move(job.session));
    }
    // The lock goes out with the change, so it is not released on return, before the new pickles
    // could be stored. Otherwise another task could read the old rows and encrypt from the same
    // state.
    co_return makeE2eeOutcome(std::move(results), std::move(change), std::move(lock));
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
        // An existing session needs neither the key server nor the account.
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
    // Checked here to fail before waiting for the lock; the check is repeated below because the
    // manager may be disposed during the waits.
    checkNotDisposed();

    AsyncMutex::Guard relock = co_await e2eeStateLock().lock();
    checkScope();
    // The rows read earlier are out of date, since the lock was free while the server answered.
    std::vector<StoredSession> rowsNow = co_await m_services.store->validSessionsOfDevice(deviceId);
    checkScope();
    if (!rowsNow.empty()) {
        // Another task opened a session with the device meanwhile: one session is enough.
        logger().d(QStringLiteral("A session with device ") + deviceId
                   + QStringLiteral(" was stored meanwhile; the reserved key stays unused"));
        Encrypted encrypted = encryptOverRow(rowsNow.front(), plaintext);
        co_return makeE2eeOutcome(std::move(encrypted.result), std::move(encrypted.change), std::move(relock));
    }
    // The new session has to be opened from the latest stored account, or the pickle stored below
    // would overwrite what another manager committed.
    co_await followStoredAccount();
    checkNotDisposed();
    std::unique_ptr<OlmSessionObject> session = m_account->createOutboundSession(identityKey, oneTimeKey);
    const OlmMessageParts message = session->encrypt(plaintext);
    const QString sessionId = session->sessionId();

    E2eeStateChange change;
    // Pickled after the first message was encrypted, so the stored session continues with the
    // second one.
    change.newSessions.push_back(newSessionRow(deviceId, sessionId, session->pickle()));
    change.identityKeyIfMissing = deviceIdentityKey(deviceId, identityKey);
    change.accountPickle = m_account->pickle();
    // Set before the change is committed. If the commit never happens, the store still holds
    // another text, and the next followStoredAccount() sees the difference and goes back to it.
    m_storedPickle = change.accountPickle;
    keepSession(change.newSessions.back(), change.newSessions.back().sessionPickle, std::move(session));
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
    E2eeStateChange existingChange;
    // Failed attempts add nothing to the change, so it holds exactly one session update if a
    // plaintext comes back.
    std::optional<QString> existing = decryptWithStoredRows(rows, sessionId, messageType, body, existingChange);
    if (existing) {
        QString plaintext = *existing;
        co_return makeE2eeOutcome(std::move(plaintext), std::move(existingChange), std::move(lock));
    }
    // Only a pre-key message (type 0) carries what is needed to open a new session; for a normal
    // message the stored rows were the last chance.
    if (messageType != 0)
        throw UnableToDecryptException();

    const QByteArray carried = carriedIdentityKey(ciphertext);
    std::optional<QString> storedKey = co_await m_services.store->deviceIdentityKey(deviceId);
    checkScope();
    // The key inside the message is judged against the one stored for the device before the
    // account is touched.
    if (!identityKeyAccepted(storedKey, carried))
        throw UnableToDecryptException();

    checkNotDisposed();
    co_await followStoredAccount();
    // Repeated because loading the stored account can suspend, and dispose() may run in that time.
    checkNotDisposed();
    E2eeStateChange change;
    QString plaintext = openInboundSession(deviceId, sessionId, body, carried, change);
    co_return makeE2eeOutcome(std::move(plaintext), std::move(change), std::move(lock));
}

QString OlmFlowManager::openInboundSession(const QString &deviceId, const QString &sessionId, const QString &body,
                                           const QByteArray &carried, E2eeStateChange &change)
{
    // The carried key is in raw bytes here; the back end takes it as unpadded base64 text.
    const QString theirIdentityKey = QString::fromLatin1(toUnpaddedBase64(carried));
    std::unique_ptr<OlmSessionObject> session = m_account->createInboundSession(theirIdentityKey, body);
    inboundSessionOpened(sessionId, *session);
    // Decrypted before the account changes, so that a message that cannot be read leaves this copy
    // as it was; the used one-time key leaves the account in the same change as the new session.
    QString plaintext = session->decrypt(0, body);
    // Cleared before the first change to the account: if a later step throws, the half-changed
    // copy matches no stored text and the next followStoredAccount() reloads the stored one.
    m_storedPickle.reset();
    m_account->removeOneTimeKeys(*session);
    // The new key is stored with this change, before the server hands it out, so that a peer who
    // uses it can always be answered.
    const QStringList keysBefore = m_account->oneTimeKeys();
    // One key was used up and one is added, so the stock stays level. The list is taken before and
    // after because this call does not return the new key.
    m_account->generateOneTimeKeys(1);
    const std::optional<QString> newKey = newKeyText(keysBefore, m_account->oneTimeKeys());

    // The row is stored under the session id the caller gave, not the one the library computes,
    // because later messages look their rows up by that id.
    change.newSessions.push_back(newSessionRow(deviceId, sessionId, session->pickle()));
    change.identityKeyIfMissing = deviceIdentityKey(deviceId, theirIdentityKey);
    // Taken after both the removal and the new key, so one commit stores the two together with the
    // session.
    change.accountPickle = m_account->pickle();
    // Without a new key the message still counts as decrypted; the change then carries no
    // replacement, and replaceUsedKey() does nothing when it is given none.
    if (newKey)
        change.keyReplacement = replacement(deviceId, *newKey);
    else
        logger().e(QStringLiteral("Unable to replace pre-keys"), QStringLiteral("No new one-time key was generated"));
    m_storedPickle = change.accountPickle;
    keepSession(change.newSessions.back(), change.newSessions.back().sessionPickle, std::move(session));
    return plaintext;
}

QCoro::Task<E2eeOutcome<std::vector<BatchDecryption>>> OlmFlowManager::decryptBatch(std::vector<DecryptionRequest> requests)
{
    const std::shared_ptr<OlmFlowManager> self = shared_from_this();
    checkScope();
    AsyncMutex::Guard lock = co_await e2eeStateLock().lock();
    checkScope();
    // The rows of each (device, session id) as the entries before left them, and the identity
    // keys they stored on devices that had none.
    std::map<std::pair<QString, QString>, std::vector<StoredSession>> rowsOf;
    std::map<QString, QString> learnedIdentityKeys;
    // The account follows the stored one once: afterwards this copy holds the entries' changes.
    bool accountFollowed = false;
    // results[i] belongs to requests[i]; each entry carries its own plaintext or error and its own
    // change.
    std::vector<BatchDecryption> results(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const DecryptionRequest &request = requests[i];
        BatchDecryption &entry = results[i];
        const QString body = bodyForLibrary(request.ciphertext);
        const std::pair<QString, QString> key(request.deviceId, request.sessionId);
        auto rows = rowsOf.find(key);
        if (rows == rowsOf.end()) {
            std::vector<StoredSession> stored = co_await m_services.store->sessionsOf(request.deviceId, request.sessionId);
            checkScope();
            rows = rowsOf.emplace(key, std::move(stored)).first;
        }
        std::optional<QString> existing = decryptWithStoredRows(rows->second, request.sessionId, request.messageType, body, entry.change);
        if (existing) {
            // The remembered row must follow the session. If two messages use the same row, the
            // second has to start from the pickle the first one left, not from the older text in
            // the store, which nothing has updated yet.
            const SessionPickleUpdate &update = entry.change.sessionUpdates.back();
            for (StoredSession &row : rows->second) {
                if (row.id == update.id)
                    row.sessionPickle = update.sessionPickle;
            }
            entry.plaintext = std::move(*existing);
            continue;
        }
        if (request.messageType != 0) {
            entry.error = std::make_exception_ptr(UnableToDecryptException());
            continue;
        }
        QByteArray carried;
        // A message whose key cannot be read fails alone; an exception leaving the loop would lose
        // the entries already decrypted.
        try {
            carried = carriedIdentityKey(request.ciphertext);
        } catch (...) {
            entry.error = std::current_exception();
            continue;
        }
        std::optional<QString> storedKey = co_await m_services.store->deviceIdentityKey(request.deviceId);
        checkScope();
        const auto learned = learnedIdentityKeys.find(request.deviceId);
        // The stored key has priority. A key learned from an earlier entry counts only where the
        // store has none, since that entry's change is not committed yet.
        if ((!storedKey || storedKey->isEmpty()) && learned != learnedIdentityKeys.end())
            storedKey = learned->second;
        if (!identityKeyAccepted(storedKey, carried)) {
            entry.error = std::make_exception_ptr(UnableToDecryptException());
            continue;
        }
        checkNotDisposed();
        // Once is enough and a second time would do harm: the store still has the account from
        // before the batch, so reloading it would drop the keys that earlier entries removed and
        // added.
        if (!accountFollowed) {
            co_await followStoredAccount();
            accountFollowed = true;
        }
        checkNotDisposed();
        try {
            entry.plaintext = openInboundSession(request.deviceId, request.sessionId, body, carried, entry.change);
        } catch (...) {
            entry.error = std::current_exception();
            // The change may be partly filled when the exception comes, so it is emptied and
            // nothing of the failed entry can be stored.
            entry.change = E2eeStateChange();
            continue;
        }
        // Later messages of the same session in this batch find the new row here and are decrypted
        // over it, instead of trying to open the session again with a one-time key that is gone.
        rows->second.push_back(entry.change.newSessions.back());
        if (entry.change.identityKeyIfMissing)
            learnedIdentityKeys.emplace(request.deviceId, entry.change.identityKeyIfMissing->identityKey);
    }
    // The outer change is empty on purpose: the changes to store are in the entries, in request
    // order, and each account pickle includes the account changes of the entries before it.
    co_return makeE2eeOutcome(std::move(results), E2eeStateChange(), std::move(lock));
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
        // The server is called before the lock is taken, so other encryption work is not held up
        // while it answers.
        co_await m_services.preKeyServer->replacePreKey(replacement->reservedById, replacement->newKey);
        checkScope();
        checkNotDisposed();
        AsyncMutex::Guard lock = co_await e2eeStateLock().lock();
        checkScope();
        // Other tasks may have committed a newer account during the server call; the mark must be
        // set on that one.
        co_await followStoredAccount();
        m_storedPickle.reset();
        // Comes after the server has accepted the key. If the call above throws, the key stays
        // unpublished in the account.
        m_account->markKeysAsPublished();
        E2eeStateChange change;
        change.accountPickle = m_account->pickle();
        // Copied first, because the change is moved into the commit.
        const std::optional<QString> pickle = change.accountPickle;
        co_await m_services.store->commit(std::move(change));
        checkScope();
        // Set only once the commit has succeeded; after a failed one it stays empty, so the next
        // flow reloads the stored account.
        m_storedPickle = pickle;
    } catch (const ScopeClosedException &) {
        failure = std::current_exception();
    } catch (...) {
        // Other failures end here: they are logged, and the caller sees the call complete
        // normally.
        logger().e(QStringLiteral("Unable to replace pre-keys"), describeException(std::current_exception()));
    }
    // The sign-in ended: that is the caller's to see, not a failed replacement.
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tolvic
