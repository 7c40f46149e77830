#pragma once

#include "backend/crypto/blob_cipher.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace tolvic {

// A file that is not there or cannot be read or written; the text names the path.
class FileSystemException : public TextException {
public:
    using TextException::TextException;
};

// The blob cipher between files, in chunks, so that a large attachment never sits in memory:
// the layout is the one of encryptBlob / decryptBlob (MAC over the ciphertext, IV, AES-256-CBC).

// Encrypts the file at `sourcePath` under `key` (32 bytes) into `targetPath` (created, or
// overwritten and cut to the blob's size): room for MAC and IV first, the ciphertext streamed after it with the MAC computed on the
// way, then MAC and IV written in front. Answers the blob's size. A missing source fails with
// "File not found: " and the path; a plaintext over kMaxBlobPlaintextSize fails with
// BlobArgumentError before the target is touched.
qint64 encryptFileToBlob(const QString &sourcePath, const QString &targetPath, const QByteArray &key);

// Decrypts a blob fed in pieces of any size. Plaintext comes out while the ciphertext streams in
// and is therefore not yet authenticated: the caller keeps it aside (a temporary file) until
// finish() has checked the MAC, and throws it away when finish() fails. finish() fails as
// decryptBlob does: too short, wrong MAC (before the padding is looked at), not whole blocks,
// bad padding.
class BlobDecryptor {
public:
    // Fails with BlobArgumentError when the AES key is not 32 bytes long.
    BlobDecryptor(const QByteArray &aesKey, const QByteArray &hmacKey);
    ~BlobDecryptor();
    BlobDecryptor(const BlobDecryptor &) = delete;
    BlobDecryptor &operator=(const BlobDecryptor &) = delete;

    // Appends the plaintext that `length` more blob bytes release to `out`.
    void update(const char *data, qsizetype length, QByteArray &out);
    // Checks the MAC, then appends the last plaintext block without its padding.
    void finish(QByteArray &out);
    // Blob bytes fed so far.
    qint64 consumed() const { return m_consumed; }

    struct State;

private:
    std::unique_ptr<State> m_state;
    qint64 m_consumed = 0;
};

// Decrypts the blob file at `blobPath` into `targetPath` through a temporary file beside it,
// renamed into place only once the MAC checked and all plaintext was written; on any failure
// nothing is left under `targetPath` by this call.
void decryptBlobFile(const QString &blobPath, const QString &targetPath, const QByteArray &aesKey, const QByteArray &hmacKey);

// Size of the blob of a plaintext of `plaintextSize` bytes.
constexpr qint64 blobSizeOf(qint64 plaintextSize)
{
    return 48 + 16 * (plaintextSize / 16 + 1);
}

} // namespace tolvic
