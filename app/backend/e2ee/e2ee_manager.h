#pragma once

#include "backend/app_config.h"
#include "backend/e2ee/e2ee_outcome.h"
#include "backend/e2ee/e2ee_services.h"
#include "backend/server_exceptions.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace tolvic {

// One Olm message for one device: base64 body, 0 pre-key / 1 normal, and the session it went over.
struct EncryptionResult {
    QString ciphertext;
    int messageType = 1;
    QString sessionId;
};

// One plaintext for one device.
struct EncryptionRequest {
    QString deviceId;
    QString plaintext;
};

// The answer to one EncryptionRequest of a batch over stored sessions: the encryption, or none
// when the device has no valid stored session (encrypt() opens one) or when it failed (`error`).
struct StoredSessionEncryption {
    std::optional<EncryptionResult> result;
    std::exception_ptr error;
};

// One Olm message from one device: its session id, base64 body and type (0 pre-key / 1 normal).
struct DecryptionRequest {
    QString deviceId;
    QString sessionId;
    QString ciphertext;
    int messageType = 1;
};

// The answer to one DecryptionRequest of a batch: the plaintext with the change it implies, or the
// failure decrypt() would have given that message (`error`, with no change).
struct BatchDecryption {
    std::optional<QString> plaintext;
    E2eeStateChange change;
    std::exception_ptr error;
};

// The identity key text and the one-time key texts ("id#key") of a new account.
using AccountCreationResult = std::pair<QString, QStringList>;

class AccountDisposedException : public TextException {
public:
    AccountDisposedException();
};

class UnableToDecryptException : public TextException {
public:
    UnableToDecryptException();
};

// The device's Olm account and its sessions with other devices, for one batch of work of one
// signed-in user. A manager writes nothing: `encrypt` and `decrypt` answer the state change they
// imply together with the process-wide state lock, and the caller commits that change in its own
// transaction (see E2eeOutcome). Once the sign-in's scope is closed, every step fails with
// ScopeClosedException. Managers are handed out as shared pointers; a running step keeps its
// manager alive.
class E2eeManager {
public:
    virtual ~E2eeManager() = default;

    // Generates 100 one-time keys and answers the identity key and every unpublished key.
    virtual QCoro::Task<AccountCreationResult> createAccount() = 0;
    virtual QCoro::Task<> publishKeys() = 0;
    virtual QString getAccountPickle() = 0;

    // Over the device's first valid stored session, or a new one opened with a one-time key
    // reserved on the server (the lock is not held while the server answers).
    virtual QCoro::Task<E2eeOutcome<EncryptionResult>> encrypt(QString deviceId, QString plaintext) = 0;
    // Each request over its device's first valid stored session, in order, under one hold of the
    // lock and one read of the stored sessions of all the devices; no server call. Answers one
    // entry per request. A device whose encryption fails fails its later requests of the batch too,
    // so that its messages never leave out of order. The change holds one pickle per session used.
    virtual QCoro::Task<E2eeOutcome<std::vector<StoredSessionEncryption>>>
    encryptWithStoredSessions(std::vector<EncryptionRequest> requests) = 0;
    // A pre-key message that no stored session reads opens a new inbound session; its change then
    // carries the one-time key for `replaceUsedKey`.
    virtual QCoro::Task<E2eeOutcome<QString>> decrypt(QString deviceId, QString sessionId, QString ciphertext, int messageType) = 0;
    // Several messages in order under one hold of the lock: each is read as decrypt() would read it
    // once the changes of the entries before it are committed. Answers one entry per request; the
    // outcome's own change is empty. The caller commits the entries' changes in order (an entry
    // whose change is not committed must not be followed by the later ones: they build on it).
    // A failure to read the stored state fails the whole batch.
    virtual QCoro::Task<E2eeOutcome<std::vector<BatchDecryption>>> decryptBatch(std::vector<DecryptionRequest> requests) = 0;
    // Run after the decrypt's change is committed and its lock released: hands the new one-time key
    // to the server in place of the used one, then commits the account with its keys marked
    // published. Any failure is logged as "Unable to replace pre-keys" and swallowed, except the
    // end of the sign-in (ScopeClosedException). Nothing to do without a replacement.
    virtual QCoro::Task<> replaceUsedKey(std::optional<OneTimeKeyReplacement> replacement) = 0;

    virtual void dispose() = 0;
};

// A ready manager of the chosen implementation, its account restored from `accountPickle` (or
// new), bound to the services of one sign-in (every member must be set). Fails with the
// implementation's error when the pickle cannot be restored.
QCoro::Task<std::shared_ptr<E2eeManager>> makeE2eeManager(E2eeImpl impl, std::optional<QString> accountPickle, E2eeServices services);

// Start-up initialisers; both log and swallow their failures.
QCoro::Task<> olmInit();
QCoro::Task<> vodozemacInit();

} // namespace tolvic
