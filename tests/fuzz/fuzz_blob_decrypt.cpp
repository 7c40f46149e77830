#include "backend/crypto/blob_cipher.h"
#include "backend/crypto/blob_stream.h"
#include "backend/utils/base64.h"

#include "support/run_task.h"

#include <QCoreApplication>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>

// Feeds arbitrary attachment blobs and key texts to decryptBytes. The first byte picks the form:
//  - even: the rest is "<aes key text>\n<hmac key text>\n<blob>". It may fail with the cipher's
//    own errors only, and whatever it returns came with a MAC that matches under the HMAC key
//    (checked here with a separate HMAC computation).
//  - odd: the rest is a plaintext, encrypted under a fixed key; it must decrypt back exactly. With
//    one byte of the blob changed (where and how the plaintext's first three bytes say) it must
//    fail on the MAC; a changed IV, which the MAC does not cover, garbles the first block only
//    (or the padding of a one-block blob).
// In both forms the streaming decryptor, fed in pieces of a size the input picks, must reach the
// same outcome and the same plaintext as decryptBytes.
namespace {

const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
constexpr qsizetype kMac = 32;
constexpr qsizetype kIv = 16;

enum class Outcome { opened, macError, paddingError, argumentError, formatError };

Outcome decrypt(const QByteArray &blob, const QString &aesKey, const QString &hmacKey, QByteArray &opened)
{
    try {
        opened = tolvic::test::runSync(tolvic::decryptBytes(tolvic::EncryptedData{blob, aesKey, hmacKey}));
        return Outcome::opened;
    } catch (const tolvic::SecretBoxAuthenticationError &) {
        return Outcome::macError;
    } catch (const tolvic::BlobPaddingError &) {
        return Outcome::paddingError;
    } catch (const tolvic::BlobArgumentError &) {
        return Outcome::argumentError;
    } catch (const tolvic::FormatException &) {
        return Outcome::formatError;
    }
}

Outcome decryptStreaming(const QByteArray &blob, const QByteArray &aesKey, const QByteArray &hmacKey, qsizetype piece, QByteArray &opened)
{
    opened.clear();
    try {
        tolvic::BlobDecryptor decryptor(aesKey, hmacKey);
        for (qsizetype at = 0; at < blob.size(); at += piece)
            decryptor.update(blob.constData() + at, std::min(piece, blob.size() - at), opened);
        decryptor.finish(opened);
        return Outcome::opened;
    } catch (const tolvic::SecretBoxAuthenticationError &) {
        return Outcome::macError;
    } catch (const tolvic::BlobPaddingError &) {
        return Outcome::paddingError;
    } catch (const tolvic::BlobArgumentError &) {
        return Outcome::argumentError;
    }
}

// The streaming decryptor agrees with decryptBytes on every blob.
void checkStreamingAgrees(const QByteArray &blob, const QString &aesKey, const QString &hmacKey, Outcome outcome, const QByteArray &opened)
{
    if (outcome == Outcome::formatError)
        return;
    const QByteArray aes = tolvic::bytesFromBase64(aesKey);
    const QByteArray hmac = tolvic::bytesFromBase64(hmacKey);
    for (const qsizetype piece : {qsizetype(1) + blob.size() % 53, blob.size() + 1}) {
        QByteArray streamed;
        const Outcome streaming = decryptStreaming(blob, aes, hmac, piece, streamed);
        if (streaming != outcome || (outcome == Outcome::opened && streamed != opened))
            __builtin_trap();
    }
}

bool macMatches(const QByteArray &blob, const QByteArray &hmacKey)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const QByteArray ciphertext = blob.mid(kMac + kIv);
    HMAC(EVP_sha256(), hmacKey.constData(), static_cast<int>(hmacKey.size()),
         reinterpret_cast<const unsigned char *>(ciphertext.constData()), static_cast<size_t>(ciphertext.size()), mac, &length);
    return length == kMac && blob.size() >= kMac && CRYPTO_memcmp(mac, blob.constData(), kMac) == 0;
}

void checkRaw(const QByteArray &input)
{
    const qsizetype first = input.indexOf('\n');
    const qsizetype second = first < 0 ? -1 : input.indexOf('\n', first + 1);
    if (second < 0)
        return;
    const QString aesKey = QString::fromUtf8(input.left(first));
    const QString hmacKey = QString::fromUtf8(input.mid(first + 1, second - first - 1));
    const QByteArray blob = input.mid(second + 1);
    QByteArray opened;
    const Outcome outcome = decrypt(blob, aesKey, hmacKey, opened);
    checkStreamingAgrees(blob, aesKey, hmacKey, outcome, opened);
    if (outcome != Outcome::opened)
        return;
    if (!macMatches(blob, tolvic::bytesFromBase64(hmacKey)))
        __builtin_trap();
    if (opened.size() >= blob.size() - kMac - kIv)
        __builtin_trap(); // PKCS#7 always removes at least one byte
}

void checkTampering(const QByteArray &plaintext)
{
    const QString keyText = QString::fromLatin1(kKey.toBase64());
    const QByteArray blob = tolvic::encryptBlob(plaintext, kKey);
    QByteArray opened;
    if (decrypt(blob, keyText, keyText, opened) != Outcome::opened || opened != plaintext)
        __builtin_trap();

    const auto pick = [&](qsizetype i) { return plaintext.size() > i ? static_cast<unsigned char>(plaintext[i]) : 0U; };
    const qsizetype at = static_cast<qsizetype>((pick(0) << 8 | pick(1)) % static_cast<unsigned>(blob.size()));
    const char flip = pick(2) != 0 ? static_cast<char>(pick(2)) : '\x01';
    QByteArray tampered = blob;
    tampered[at] = static_cast<char>(tampered[at] ^ flip);
    const Outcome outcome = decrypt(tampered, keyText, keyText, opened);
    checkStreamingAgrees(tampered, keyText, keyText, outcome, opened);
    if (at < kMac || at >= kMac + kIv) {
        if (outcome != Outcome::macError)
            __builtin_trap();
        return;
    }
    const bool oneBlock = blob.size() == kMac + kIv + 16;
    if (outcome == Outcome::paddingError && oneBlock)
        return;
    if (outcome != Outcome::opened || opened == plaintext)
        __builtin_trap();
    if (!oneBlock && (opened.size() != plaintext.size() || opened.mid(16) != plaintext.mid(16)))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // decryptBytes runs its work on the thread pool and resumes through the event loop.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

// OpenSSL keeps one error state per thread, reached only through a thread-specific key that
// LeakSanitizer does not see on the thread-pool threads decryptBytes runs on: the first error on
// each such thread (a wrong padding, a MAC mismatch) was reported as a leak of that input. Only
// the allocations of that per-thread state are left out. libcrypto has no frame pointers: the
// stacks are unwound the slow way, or the suppressions would never see the ERR_ frames.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:ERR_set_mark\nleak:ERR_set_debug\nleak:ERR_new\n";
}

extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    if (data[0] % 2 == 0)
        checkRaw(rest);
    else
        checkTampering(rest);
    return 0;
}
