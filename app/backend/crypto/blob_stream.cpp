#include "backend/crypto/blob_stream.h"

#include "backend/crypto/blob_openssl.h"

#include "backend/crypto/secure_random.h"
#include "backend/platform/private_files.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

namespace tolvic {

namespace {

using namespace blob_openssl;

constexpr int kHeaderLength = kMacLength + kIvLength;
// Large enough that per-call overhead vanishes, small enough to stay in the caches. Not larger:
// the two buffers of this size are fresh memory on a process's first use of the cipher, a page
// fault per 4 KiB (at 256 KiB that was about a third of the first encryption's page faults).
constexpr qsizetype kChunk = 64 * 1024;

struct MacCtxDeleter {
    void operator()(EVP_MAC_CTX *ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

// The algorithms are fetched from OpenSSL's providers once per process: a fetch (what each set-up
// by name or by EVP_aes_256_cbc() does) searches the providers' tables, a fixed cost per file.
const EVP_CIPHER *aes256Cbc()
{
    static EVP_CIPHER *const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (!cipher)
        throw std::runtime_error("AES-256-CBC is not available");
    return cipher;
}

// An HMAC-SHA256 context without a key; each MAC starts from a copy of it, so that the digest is
// not looked up again.
const EVP_MAC_CTX *hmacSha256Template()
{
    static EVP_MAC_CTX *const ctx = [] {
        EVP_MAC *algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!algorithm)
            return static_cast<EVP_MAC_CTX *>(nullptr);
        // The context keeps its own reference to the algorithm.
        EVP_MAC_CTX *made = EVP_MAC_CTX_new(algorithm);
        EVP_MAC_free(algorithm);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
        if (made && EVP_MAC_CTX_set_params(made, params) != 1) {
            EVP_MAC_CTX_free(made);
            made = nullptr;
        }
        return made;
    }();
    if (!ctx)
        throw std::runtime_error("HMAC-SHA256 is not available");
    return ctx;
}

MacCtx newHmac(const QByteArray &key)
{
    MacCtx ctx(EVP_MAC_CTX_dup(hmacSha256Template()));
    if (!ctx)
        throw std::bad_alloc();
    if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char *>(key.constData()), static_cast<size_t>(key.size()), nullptr) != 1)
        throw std::runtime_error("HMAC-SHA256 set-up failed");
    return ctx;
}

void macUpdate(EVP_MAC_CTX *ctx, const char *data, qsizetype length)
{
    if (length > 0 && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(length)) != 1)
        throw std::runtime_error("HMAC-SHA256 failed");
}

QByteArray macFinal(EVP_MAC_CTX *ctx)
{
    QByteArray mac(kMacLength, '\0');
    size_t length = 0;
    if (EVP_MAC_final(ctx, reinterpret_cast<unsigned char *>(mac.data()), &length, kMacLength) != 1 || length != kMacLength)
        throw std::runtime_error("HMAC-SHA256 failed");
    return mac;
}

CipherCtx newCipher(const QByteArray &key, const char *iv, bool encrypt)
{
    CipherCtx ctx = newCipherCtx();
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *v = reinterpret_cast<const unsigned char *>(iv);
    const int ok =
        encrypt ? EVP_EncryptInit_ex2(ctx.get(), aes256Cbc(), k, v, nullptr) : EVP_DecryptInit_ex2(ctx.get(), aes256Cbc(), k, v, nullptr);
    if (ok != 1)
        throw std::runtime_error("AES-256-CBC set-up failed");
    return ctx;
}

void writeAll(QFileDevice &file, const char *data, qsizetype length)
{
    if (file.write(data, length) != length)
        throw FileSystemException(QStringLiteral("Could not write ") + file.fileName() + QStringLiteral(": ") + file.errorString());
}

} // namespace

qint64 encryptFileToBlob(const QString &sourcePath, const QString &targetPath, const QByteArray &key)
{
    if (key.size() != kKeyLength)
        throw BlobArgumentError(QStringLiteral("Expected a key of %1 bytes, got %2 bytes").arg(kKeyLength).arg(key.size()));
    QFile source(sourcePath);
    if (!QFileInfo(sourcePath).isFile() || !source.open(QIODevice::ReadOnly))
        throw FileSystemException(QStringLiteral("File not found: ") + sourcePath);
    const qint64 plaintextSize = source.size();
    if (plaintextSize > kMaxBlobPlaintextSize)
        throw BlobArgumentError(
            QStringLiteral("File is too large to send: %1 bytes, at most %2 bytes").arg(plaintextSize).arg(kMaxBlobPlaintextSize));

    // Not opened with truncation: on ext4 a file cut to zero at opening (even an empty one) is
    // written out to the disk when it is closed, a synchronous start of the write-back of the whole
    // blob. The blob is written from the start instead and a longer old file cut to its size.
    QFile target(targetPath);
    QString error;
    // (Qt cuts a file opened for writing alone; one opened for reading too it leaves as it is.)
    if (!PrivateFiles::open(target, QIODevice::ReadWrite, &error))
        throw FileSystemException(QStringLiteral("Could not write ") + targetPath + QStringLiteral(": ") + error);

    const QByteArray iv = secureRandomBytes(kIvLength);
    CipherCtx cipher = newCipher(key, iv.constData(), true);
    MacCtx mac = newHmac(key);
    const QByteArray header(kHeaderLength, '\0');
    writeAll(target, header.constData(), header.size());

    QByteArray in(kChunk, Qt::Uninitialized);
    QByteArray out(kChunk + kBlockLength, Qt::Uninitialized);
    auto *outBytes = reinterpret_cast<unsigned char *>(out.data());
    qint64 cipherLength = 0;
    qint64 readTotal = 0;
    for (;;) {
        const qint64 n = source.read(in.data(), kChunk);
        if (n < 0)
            throw FileSystemException(QStringLiteral("Could not read ") + sourcePath + QStringLiteral(": ") + source.errorString());
        if (n == 0)
            break;
        readTotal += n;
        int written = 0;
        if (EVP_EncryptUpdate(cipher.get(), outBytes, &written, reinterpret_cast<const unsigned char *>(in.constData()),
                              static_cast<int>(n))
            != 1)
            throw std::runtime_error("AES-256-CBC encryption failed");
        macUpdate(mac.get(), out.constData(), written);
        writeAll(target, out.constData(), written);
        cipherLength += written;
    }
    // The file grew while it was read: the blob would not fit what was checked above.
    if (readTotal > kMaxBlobPlaintextSize)
        throw BlobArgumentError(QStringLiteral("File is too large to send"));
    int written = 0;
    if (EVP_EncryptFinal_ex(cipher.get(), outBytes, &written) != 1)
        throw std::runtime_error("AES-256-CBC encryption failed");
    macUpdate(mac.get(), out.constData(), written);
    writeAll(target, out.constData(), written);
    cipherLength += written;

    const QByteArray tag = macFinal(mac.get());
    if (!target.seek(0))
        throw FileSystemException(QStringLiteral("Could not write ") + targetPath);
    writeAll(target, tag.constData(), tag.size());
    writeAll(target, iv.constData(), iv.size());
    const qint64 blobSize = kHeaderLength + cipherLength;
    if (!target.flush() || (target.size() > blobSize && !target.resize(blobSize)))
        throw FileSystemException(QStringLiteral("Could not write ") + targetPath + QStringLiteral(": ") + target.errorString());
    target.close();
    return blobSize;
}

struct BlobDecryptor::State {
    QByteArray aesKey;
    QByteArray hmacKey;
    QByteArray header;
    CipherCtx cipher;
    MacCtx mac;
};

BlobDecryptor::BlobDecryptor(const QByteArray &aesKey, const QByteArray &hmacKey)
    : m_state(std::make_unique<State>())
{
    if (aesKey.size() != kKeyLength)
        throw BlobArgumentError(QStringLiteral("Expected a key of %1 bytes, got %2 bytes").arg(kKeyLength).arg(aesKey.size()));
    m_state->aesKey = aesKey;
    m_state->hmacKey = hmacKey;
    m_state->header.reserve(kHeaderLength);
    m_state->mac = newHmac(hmacKey);
}

BlobDecryptor::~BlobDecryptor()
{
    OPENSSL_cleanse(m_state->aesKey.data(), static_cast<size_t>(m_state->aesKey.size()));
    OPENSSL_cleanse(m_state->hmacKey.data(), static_cast<size_t>(m_state->hmacKey.size()));
}

void BlobDecryptor::update(const char *data, qsizetype length, QByteArray &out)
{
    State &s = *m_state;
    m_consumed += length;
    if (s.header.size() < kHeaderLength) {
        const qsizetype take = std::min<qsizetype>(length, kHeaderLength - s.header.size());
        s.header.append(data, take);
        data += take;
        length -= take;
        if (s.header.size() < kHeaderLength)
            return;
        s.cipher = newCipher(s.aesKey, s.header.constData() + kMacLength, false);
    }
    while (length > 0) {
        const int piece = static_cast<int>(std::min<qsizetype>(length, kChunk));
        macUpdate(s.mac.get(), data, piece);
        const qsizetype at = out.size();
        out.resize(at + piece + kBlockLength);
        int written = 0;
        if (EVP_DecryptUpdate(s.cipher.get(), reinterpret_cast<unsigned char *>(out.data()) + at, &written,
                              reinterpret_cast<const unsigned char *>(data), piece)
            != 1)
            throw std::runtime_error("AES-256-CBC decryption failed");
        out.resize(at + written);
        data += piece;
        length -= piece;
    }
}

void BlobDecryptor::finish(QByteArray &out)
{
    State &s = *m_state;
    if (s.header.size() < kHeaderLength)
        throw BlobArgumentError(QStringLiteral("Blob of %1 bytes is too short for MAC and IV").arg(m_consumed));
    const QByteArray mac = macFinal(s.mac.get());
    if (CRYPTO_memcmp(mac.constData(), s.header.constData(), kMacLength) != 0)
        throw SecretBoxAuthenticationError();
    const qint64 cipherLength = m_consumed - kHeaderLength;
    if (cipherLength % kBlockLength != 0)
        throw BlobArgumentError(QStringLiteral("Ciphertext of %1 bytes is not a whole number of blocks").arg(cipherLength));
    const qsizetype at = out.size();
    out.resize(at + kBlockLength);
    int written = 0;
    if (EVP_DecryptFinal_ex(s.cipher.get(), reinterpret_cast<unsigned char *>(out.data()) + at, &written) != 1)
        throw BlobPaddingError(QStringLiteral("Invalid PKCS#7 padding"));
    out.resize(at + written);
}

void decryptBlobFile(const QString &blobPath, const QString &targetPath, const QByteArray &aesKey, const QByteArray &hmacKey)
{
    QFile blob(blobPath);
    if (!QFileInfo(blobPath).isFile() || !blob.open(QIODevice::ReadOnly))
        throw FileSystemException(QStringLiteral("File not found: ") + blobPath);
    BlobDecryptor decryptor(aesKey, hmacKey);
    // QSaveFile writes beside the target and renames only at commit(); it is discarded otherwise.
    QSaveFile target(targetPath);
    if (!target.open(QIODevice::WriteOnly))
        throw FileSystemException(QStringLiteral("Could not write ") + targetPath + QStringLiteral(": ") + target.errorString());
    QByteArray in(kChunk, Qt::Uninitialized);
    QByteArray out;
    out.reserve(kChunk + kBlockLength);
    for (;;) {
        const qint64 n = blob.read(in.data(), kChunk);
        if (n < 0)
            throw FileSystemException(QStringLiteral("Could not read ") + blobPath);
        if (n == 0)
            break;
        out.resize(0);
        decryptor.update(in.constData(), n, out);
        writeAll(target, out.constData(), out.size());
    }
    out.resize(0);
    decryptor.finish(out);
    writeAll(target, out.constData(), out.size());
    if (!target.commit())
        throw FileSystemException(QStringLiteral("Could not write ") + targetPath + QStringLiteral(": ") + target.errorString());
    PrivateFiles::restrictFile(targetPath);
}

} // namespace tolvic
