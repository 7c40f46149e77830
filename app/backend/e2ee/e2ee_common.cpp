/*
 * Small helpers for Olm work: the process-wide state lock, conversions of key texts, new session
 * rows, and the check of a sender's identity key. For that check, carriedIdentityKey extracts the
 * raw key from a pre-key message and identityKeyAccepted compares it with the stored one.
 */
#include "backend/e2ee/e2ee_common.h"

#include "backend/crypto/proto_buf_pre_key_message.h"
#include "backend/e2ee/e2ee_state_lock.h"
#include "backend/e2ee/olm_exception.h"
#include "backend/utils/base64.h"

#include <QUuid>

namespace tolvic {

// A function-local static is constructed once, on first use and thread-safely, so all callers
// share one mutex.
AsyncMutex &e2eeStateLock()
{
    static AsyncMutex mutex;
    return mutex;
}

QByteArray normalisedBase64(const QString &text)
{
    return toUnpaddedBase64(bytesFromBase64(text));
}

QString oneTimeKeyOf(const QString &keyText)
{
    // "AAAB#xyz" has its last hash at 4, so mid(5) gives "xyz". Without a hash the index is -1 and
    // the whole text is taken as the key.
    const qsizetype hash = keyText.lastIndexOf(QLatin1Char('#'));
    return hash < 0 ? keyText : keyText.mid(hash + 1);
}

StoredSession newSessionRow(const QString &deviceId, const QString &sessionId, const QString &sessionPickle)
{
    StoredSession row;
    row.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    row.deviceId = deviceId;
    row.sessionId = sessionId;
    row.sessionPickle = sessionPickle;
    row.invalid = false;
    return row;
}

bool identityKeyAccepted(const std::optional<QString> &storedKey, const QByteArray &carried)
{
    // With no key on record there is nothing to contradict, so a first contact passes.
    if (!storedKey || storedKey->isEmpty())
        return true;
    try {
        // Compares decoded bytes, so a difference in base64 padding alone does not reject the
        // sender.
        return bytesFromBase64(*storedKey) == carried;
    } catch (const FormatException &) {
        return false;
    }
}

QByteArray carriedIdentityKey(const QString &ciphertext)
{
    const QByteArray key = fetchIdentityKey(ciphertext);
    if (key.size() != 32)
        throw OlmException(QStringLiteral("Invalid Curve25519 identity key: expected 32 bytes, got %1").arg(key.size()));
    return key;
}

} // namespace tolvic
