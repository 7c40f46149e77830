#pragma once

#include "backend/e2ee/e2ee_store.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tolvic {

// Unpadded standard base64, the only form libolm reads; fails with FormatException on non-base64.
QByteArray normalisedBase64(const QString &text);

// The public key of a one-time key text: what follows its last "#".
QString oneTimeKeyOf(const QString &keyText);

// A new valid session row with a fresh UUID v4 as its id.
StoredSession newSessionRow(const QString &deviceId, const QString &sessionId, const QString &sessionPickle);

// The sender check: false when a stored identity key exists and its bytes differ from `carried`
// (an unreadable stored key counts as different). No stored key passes.
bool identityKeyAccepted(const std::optional<QString> &storedKey, const QByteArray &carried);

// The sender's 32-byte Curve25519 identity key carried in a pre-key message; fails on malformed
// messages and on keys of any other length.
QByteArray carriedIdentityKey(const QString &ciphertext);

} // namespace tolvic
