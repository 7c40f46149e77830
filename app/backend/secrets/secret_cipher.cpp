/*
 * Turns a text into one printable string and back with OpenSSL's AES-256-GCM. seal() joins a new
 * nonce, the ciphertext and the tag, and open() cuts the same layout apart by fixed sizes, so the
 * two must change together. seal() throws on failure, while open() answers nullopt for a wrong key
 * size, form or tag; both throw when no cipher context can be made.
 */
#include "backend/secrets/secret_cipher.h"

#include "backend/crypto/secure_random.h"

#include "backend/server_exceptions.h"

#include <openssl/evp.h>

#include <memory>

namespace tolvic {

namespace {

constexpr auto kPrefix = QLatin1String("tvs1:");
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext()
{
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context)
        throw TextException(QStringLiteral("Cannot create a cipher context."));
    return context;
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

} // namespace

QString SecretCipher::seal(const QByteArray &key, const QString &plain, const QByteArray &context)
{
    if (key.size() != kKeySize)
        throw TextException(QStringLiteral("A sealing key must be 32 bytes."));
    const QByteArray clear = plain.toUtf8();
    // GCM loses its protection when a nonce repeats under one key, so each call draws a new one;
    // it is not secret and travels with the result.
    const QByteArray nonce = secureRandomBytes(kNonceSize);

    auto ctx = newContext();
    // GCM adds no padding, so the ciphertext is as long as the UTF-8 text and the tag follows it
    // directly. A 10-byte text gives 26 bytes here, 38 with the nonce, 52 base64 characters and 57
    // with the prefix.
    QByteArray out(clear.size() + kTagSize, Qt::Uninitialized);
    auto *outBytes = reinterpret_cast<unsigned char *>(out.data());
    int length = 0;
    int finalLength = 0;
    // The order matters: cipher, nonce length, then key and nonce. The update with a null output
    // feeds in the context as authenticated data, which is not encrypted, and must precede the
    // text. The tag exists only after the final step.
    const bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
                    && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
                    && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1
                    && EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(context), int(context.size())) == 1
                    && EVP_EncryptUpdate(ctx.get(), outBytes, &length, bytes(clear), int(clear.size())) == 1
                    && EVP_EncryptFinal_ex(ctx.get(), outBytes + length, &finalLength) == 1
                    && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, outBytes + clear.size()) == 1;
    if (!ok)
        throw TextException(QStringLiteral("Sealing a secret failed."));
    return kPrefix + QString::fromLatin1((nonce + out).toBase64());
}

bool SecretCipher::isSealed(const QString &stored)
{
    return stored.startsWith(kPrefix);
}

std::optional<QString> SecretCipher::open(const QByteArray &key, const QString &stored, const QByteArray &context)
{
    if (key.size() != kKeySize || !isSealed(stored))
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(kPrefix.size()).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // The shortest valid blob is 28 bytes, nonce and tag around an empty ciphertext; this check
    // also keeps the length computed below from going negative.
    if (!decoded || decoded.decoded.size() < kNonceSize + kTagSize)
        return std::nullopt;
    const QByteArray &blob = decoded.decoded;
    const QByteArray nonce = blob.left(kNonceSize);
    const QByteArray cipherText = blob.mid(kNonceSize, blob.size() - kNonceSize - kTagSize);
    QByteArray tag = blob.right(kTagSize);

    auto ctx = newContext();
    QByteArray clear(cipherText.size() + 16, Qt::Uninitialized);
    auto *clearBytes = reinterpret_cast<unsigned char *>(clear.data());
    int length = 0;
    int finalLength = 0;
    // Mirrors seal(), but the tag is set before the final step, which compares it. Until that step
    // succeeds the bytes in the buffer are unverified, so they are not returned.
    const bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
                    && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
                    && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1
                    && EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(context), int(context.size())) == 1
                    && EVP_DecryptUpdate(ctx.get(), clearBytes, &length, bytes(cipherText), int(cipherText.size())) == 1
                    && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1
                    && EVP_DecryptFinal_ex(ctx.get(), clearBytes + length, &finalLength) == 1;
    if (!ok)
        return std::nullopt;
    clear.truncate(length + finalLength);
    return QString::fromUtf8(clear);
}

} // namespace tolvic
