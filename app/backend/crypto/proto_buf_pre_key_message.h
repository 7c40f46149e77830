#pragma once

#include <QByteArray>

namespace tolvic {

// The protocol-buffer body of an Olm pre-key message (the bytes after the version byte).
// Every read is bounds-checked; anything that is not such a message fails with FormatException.
struct ProtoBufPreKeyMessage {
    QByteArray oneTimeKey;  // field 1
    QByteArray baseKey;     // field 2
    QByteArray identityKey; // field 3: the sender's Curve25519 identity key, raw bytes
    QByteArray message;     // field 4

    static ProtoBufPreKeyMessage fromBuffer(const QByteArray &bytes);
};

// The sender's identity key (raw bytes) from a base64 Olm pre-key message.
QByteArray fetchIdentityKey(const QString &ciphertext);

} // namespace tolvic
