#pragma once

#include "backend/text_exception.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

namespace tolvic {

// An attachment blob with the key texts (base64) that open it. Layout of `bytes`:
// 32-byte HMAC-SHA256 of the ciphertext, 16-byte IV, AES-256-CBC ciphertext (PKCS#7).
struct EncryptedData {
    QByteArray bytes;
    QString aesKey;
    QString hmacKey;
};

// A key of the wrong length, a blob too short to hold MAC and IV, a ciphertext that is not
// whole blocks, or a file too large to upload once encrypted.
class BlobArgumentError : public TextException {
public:
    using TextException::TextException;
};

// The blob's MAC does not match its ciphertext under the HMAC key.
class SecretBoxAuthenticationError : public TextException {
public:
    SecretBoxAuthenticationError();
};

class BlobPaddingError : public TextException {
public:
    using TextException::TextException;
};

// The largest body the blob store takes in one upload.
inline constexpr qint64 kMaxBlobSize = 104857600;
// Largest plaintext whose blob (MAC, IV and the padded ciphertext) still fits kMaxBlobSize: the
// largest file that can be sent as an attachment. The attachment intake refuses anything larger,
// so that no file the upload cannot carry is ever sent.
inline constexpr qint64 kMaxBlobPlaintextSize = (kMaxBlobSize - 48) / 16 * 16 - 1;
static_assert(kMaxBlobPlaintextSize == 104857551);

// 32 secure random bytes as padded standard base64 (44 characters).
QString generateAesKeyBase64();

// Encrypts `plaintext` under `key` (base64 of 32 bytes) on a worker thread; both key fields of
// the result carry `key` unchanged.
QCoro::Task<EncryptedData> encryptBytes(QByteArray plaintext, QString key);

// Checks the MAC (constant time) before decrypting; fails without yielding any bytes.
QCoro::Task<QByteArray> decryptBytes(EncryptedData data);

// SHA-256 of the UTF-8 bytes of `text`, 64 lower-case hex digits.
QCoro::Task<QString> hashString(QString text);

// The synchronous work behind encryptBytes / decryptBytes, for callers already off the UI thread.
QByteArray encryptBlob(const QByteArray &plaintext, const QByteArray &key);
QByteArray decryptBlob(const QByteArray &blob, const QByteArray &aesKey, const QByteArray &hmacKey);

} // namespace tolvic
