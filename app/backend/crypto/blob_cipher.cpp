/*
 * Encrypts and decrypts blobs laid out as MAC, then IV, then AES-256-CBC ciphertext, the MAC being
 * HMAC-SHA256. encryptBlob and decryptBlob work synchronously on raw keys; encryptBytes and
 * decryptBytes wrap them for coroutines and take the keys as base64 text. The wrappers fill a
 * shared BlobJob, a pool thread runs it, and the awaiting coroutine then takes the output or
 * rethrows the stored exception. Encryption uses one key for both cipher and MAC, while decryption
 * is given the two separately.
 */
#include "backend/crypto/blob_cipher.h"

#include "backend/crypto/blob_openssl.h"

#include "backend/crypto/secure_random.h"

#include "backend/utils/base64.h"

#include <QCryptographicHash>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <exception>
#include <memory>

namespace tolvic {

namespace {

using namespace blob_openssl;

// Takes a pointer and a length so that the ciphertext can be hashed in place inside a blob,
// without copying it out.
QByteArray hmacSha256(const QByteArray &key, const char *data, qsizetype length)
{
    QByteArray mac(kMacLength, '\0');
    unsigned int macLength = 0;
    const auto *result = HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data),
                              static_cast<size_t>(length), reinterpret_cast<unsigned char *>(mac.data()), &macLength);
    if (!result || macLength != kMacLength)
        throw std::runtime_error("HMAC-SHA256 failed");
    return mac;
}

QByteArray decodeKey(const QString &text)
{
    return bytesFromBase64(text);
}

// Work for the thread pool. The outcome travels back through a shared slot rather than the
// future's result store, and failures are carried as values, never thrown across the future.
struct BlobJob {
    QByteArray input;
    QString aesKey;
    QString hmacKey;
    // Picks the direction. When true, hmacKey is not read, because encryptBlob keys the MAC with
    // the AES key.
    bool encrypt = true;
    QByteArray output;
    // Null after success; otherwise what the pool thread caught, including a failure while
    // decoding a key.
    std::exception_ptr error;
};

// A plain function, so that no lambda temporary lives inside a coroutine's co_await expression.
QFuture<void> startBlobJob(std::shared_ptr<BlobJob> job)
{
    // The lambda holds its own shared pointer, so the job stays alive even if the waiting
    // coroutine is destroyed first.
    return QtConcurrent::run([job] {
        try {
            if (job->encrypt)
                job->output = encryptBlob(job->input, decodeKey(job->aesKey));
            else
                job->output = decryptBlob(job->input, decodeKey(job->aesKey), decodeKey(job->hmacKey));
        } catch (...) {
            job->error = std::current_exception();
        }
        // Placed after the catch so that the job lets go of its input on failure too, without
        // waiting for the coroutine to resume.
        job->input = QByteArray();
    });
}

QCoro::Task<QByteArray> runBlobJob(std::shared_ptr<BlobJob> job)
{
    QFuture<void> future = startBlobJob(job);
    // The pool thread writes output and error, so neither may be read before the future has
    // finished.
    co_await future;
    if (job->error)
        std::rethrow_exception(job->error);
    co_return std::move(job->output);
}

} // namespace

SecretBoxAuthenticationError::SecretBoxAuthenticationError()
    : TextException(QStringLiteral("SecretBox has wrong message authentication code (MAC)"))
{
}

QString generateAesKeyBase64()
{
    return QString::fromLatin1(secureRandomBytes(kKeyLength).toBase64());
}

QByteArray encryptBlob(const QByteArray &plaintext, const QByteArray &key)
{
    if (key.size() != kKeyLength)
        throw BlobArgumentError(QStringLiteral("Expected a key of %1 bytes, got %2 bytes").arg(kKeyLength).arg(key.size()));
    // Refused up front: the encrypted blob would not fit the blob store's upload limit.
    if (plaintext.size() > kMaxBlobPlaintextSize)
        throw BlobArgumentError(
            QStringLiteral("File is too large to send: %1 bytes, at most %2 bytes").arg(plaintext.size()).arg(kMaxBlobPlaintextSize));

    // A fresh IV for each call makes equal plaintexts under the same key give different blobs.
    const QByteArray iv = secureRandomBytes(kIvLength);
    // PKCS#7 always adds 1 to 16 bytes, hence the extra block: 20 bytes of plaintext become 32,
    // and 32 become 48. Empty plaintext still yields one block.
    const qsizetype cipherLength = (plaintext.size() / kBlockLength + 1) * kBlockLength;
    QByteArray blob(kMacLength + kIvLength + cipherLength, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(blob.data()) + kMacLength + kIvLength;

    auto ctx = newCipherCtx();
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                           reinterpret_cast<const unsigned char *>(iv.constData()))
        != 1)
        throw std::runtime_error("AES-256-CBC set-up failed");
    int written = 0;
    int total = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(plaintext.constData());
    qsizetype remaining = plaintext.size();
    // EVP takes int lengths; feed large files in chunks.
    constexpr qsizetype kChunk = 1 << 30;
    while (remaining > 0) {
        const int len = static_cast<int>(std::min(remaining, kChunk));
        if (EVP_EncryptUpdate(ctx.get(), out + total, &written, in, len) != 1)
            throw std::runtime_error("AES-256-CBC encryption failed");
        total += written;
        in += len;
        remaining -= len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out + total, &written) != 1)
        throw std::runtime_error("AES-256-CBC encryption failed");
    total += written;
    if (total != cipherLength)
        throw std::runtime_error("AES-256-CBC produced an unexpected length");

    // The MAC needs the finished ciphertext, so the front of the blob, left uninitialized until
    // now, is filled last.
    const QByteArray mac = hmacSha256(key, blob.constData() + kMacLength + kIvLength, cipherLength);
    std::copy(mac.cbegin(), mac.cend(), blob.begin());
    std::copy(iv.cbegin(), iv.cend(), blob.begin() + kMacLength);
    return blob;
}

QByteArray decryptBlob(const QByteArray &blob, const QByteArray &aesKey, const QByteArray &hmacKey)
{
    if (blob.size() < kMacLength + kIvLength)
        throw BlobArgumentError(QStringLiteral("Blob of %1 bytes is too short for MAC and IV").arg(blob.size()));
    if (aesKey.size() != kKeyLength)
        throw BlobArgumentError(QStringLiteral("Expected a key of %1 bytes, got %2 bytes").arg(kKeyLength).arg(aesKey.size()));

    const char *cipher = blob.constData() + kMacLength + kIvLength;
    const qsizetype cipherLength = blob.size() - kMacLength - kIvLength;
    const QByteArray mac = hmacSha256(hmacKey, cipher, cipherLength);
    // Checked before any decryption, so altered ciphertext or a wrong HMAC key ends here and not
    // as a padding error. CRYPTO_memcmp takes the same time wherever the first difference lies.
    if (CRYPTO_memcmp(mac.constData(), blob.constData(), kMacLength) != 0)
        throw SecretBoxAuthenticationError();
    if (cipherLength % kBlockLength != 0)
        throw BlobArgumentError(QStringLiteral("Ciphertext of %1 bytes is not a whole number of blocks").arg(cipherLength));

    auto ctx = newCipherCtx();
    const auto *iv = reinterpret_cast<const unsigned char *>(blob.constData() + kMacLength);
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(aesKey.constData()), iv) != 1)
        throw std::runtime_error("AES-256-CBC set-up failed");
    // Sized for the padded length; the real length is known only once the padding has been
    // removed.
    QByteArray plaintext(cipherLength, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(plaintext.data());
    const auto *in = reinterpret_cast<const unsigned char *>(cipher);
    qsizetype remaining = cipherLength;
    qsizetype total = 0;
    int written = 0;
    constexpr qsizetype kChunk = 1 << 30;
    while (remaining > 0) {
        const int len = static_cast<int>(std::min(remaining, kChunk));
        if (EVP_DecryptUpdate(ctx.get(), out + total, &written, in, len) != 1)
            throw std::runtime_error("AES-256-CBC decryption failed");
        total += written;
        in += len;
        remaining -= len;
    }
    // Checks and strips the padding. For 20 bytes of plaintext the loop releases 16 and this call
    // the last 4, so 32 is truncated to 20. A blob with no ciphertext at all also fails here,
    // since CBC with padding needs at least one block.
    if (EVP_DecryptFinal_ex(ctx.get(), out + total, &written) != 1)
        throw BlobPaddingError(QStringLiteral("Invalid PKCS#7 padding"));
    total += written;
    plaintext.truncate(total);
    return plaintext;
}

QCoro::Task<EncryptedData> encryptBytes(QByteArray plaintext, QString key)
{
    auto job = std::make_shared<BlobJob>();
    job->input = std::move(plaintext);
    job->aesKey = key;
    EncryptedData result;
    result.bytes = co_await runBlobJob(job);
    result.aesKey = key;
    // The same key goes into both fields, matching how encryptBlob made the MAC, so the result can
    // be handed to decryptBytes as it is.
    result.hmacKey = key;
    co_return result;
}

QCoro::Task<QByteArray> decryptBytes(EncryptedData data)
{
    auto job = std::make_shared<BlobJob>();
    job->input = std::move(data.bytes);
    job->aesKey = data.aesKey;
    job->hmacKey = data.hmacKey;
    job->encrypt = false;
    QByteArray plaintext = co_await runBlobJob(job);
    co_return plaintext;
}

// Hashes the UTF-8 bytes and gives 64 lowercase hex digits, also for empty text. It awaits
// nothing, so the work is done on the calling thread.
QCoro::Task<QString> hashString(QString text)
{
    co_return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

} // namespace tolvic
