/*
 * Checks the in-memory attachment cipher by sealing byte patterns, then opening, altering or
 * rebuilding the sealed blobs. A blob is a 32-byte MAC, a 16-byte IV and padded ciphertext, and
 * one base64 key serves as both AES and HMAC key. The asynchronous calls are run to their end
 * through test::runSync, while the size limit is tested on encryptBlob directly with raw key
 * bytes. The failure tests depend on the order of checks in decryption: the MAC comes before the
 * block length and the padding.
 */
#include "backend/crypto/blob_cipher.h"
#include "backend/utils/base64.h"

#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

namespace tolvic {
namespace {

// Multiplying by the odd number 31 makes 256 consecutive bytes all different, so shifted or
// swapped neighbouring blocks show up in a comparison. The pattern starts 7, 38, 69 and repeats
// after 256 bytes.
QByteArray patternBytes(qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return bytes;
}

// Works the size out by hand, so that the cipher is not measured against itself. Padding adds 1 to
// 16 bytes, so a full last block gains another one: 15 bytes give 48 + 16 = 64, while 16 bytes
// give 48 + 32 = 80.
qsizetype expectedBlobSize(qsizetype plaintextSize)
{
    return 48 + 16 * (plaintextSize / 16 + 1);
}

// E cannot be deduced from the argument, so callers name it, and it must have a text() method. Its
// handler stands first because the std::exception one would otherwise catch an E derived from that
// class. Another exception or a normal return yields a text unlike kMacText, so the caller's
// comparison fails and shows what happened.
template<typename E>
QString failureText(QCoro::Task<QByteArray> task)
{
    try {
        test::runSync(std::move(task));
    } catch (const E &error) {
        return error.text();
    } catch (const std::exception &other) {
        return QStringLiteral("wrong exception: ") + QString::fromUtf8(other.what());
    }
    return QStringLiteral("no failure");
}

const QString kMacText = QStringLiteral("SecretBox has wrong message authentication code (MAC)");

TEST(BlobCipher, RoundTripsEveryLengthAndLayoutMatches)
{
    const QString key = generateAesKeyBase64();
    // The small sizes lie on and beside block edges, where padding either fills the last block or
    // adds a new one.
    for (qsizetype size : {0, 1, 15, 16, 17, 31, 32, 4 * 1024 * 1024}) {
        SCOPED_TRACE(size);
        const QByteArray plaintext = patternBytes(size);
        const EncryptedData sealed = test::runSync(encryptBytes(plaintext, key));
        EXPECT_EQ(sealed.bytes.size(), expectedBlobSize(size));
        EXPECT_EQ(sealed.aesKey, key);
        EXPECT_EQ(sealed.hmacKey, key);
        EXPECT_EQ(test::runSync(decryptBytes(sealed)), plaintext);
    }
}

TEST(BlobCipher, LayoutIsMacIvCiphertextUnderTheOneKey)
{
    // The MAC is recomputed here through Qt, independently of the cipher's own OpenSSL path.
    const QString key = generateAesKeyBase64();
    // This text is exactly 16 bytes, so padding adds a full block and the ciphertext comes to 32
    // bytes.
    const EncryptedData sealed = test::runSync(encryptBytes(QByteArrayLiteral("hello attachment"), key));
    const QByteArray mac = sealed.bytes.left(32);
    const QByteArray ciphertext = sealed.bytes.mid(48);
    EXPECT_EQ(mac, QMessageAuthenticationCode::hash(ciphertext, bytesFromBase64(key), QCryptographicHash::Sha256));
    EXPECT_EQ(ciphertext.size(), 32);
}

TEST(BlobCipher, FreshIvEachTime)
{
    const QString key = generateAesKeyBase64();
    const QByteArray plaintext = patternBytes(100);
    const auto first = test::runSync(encryptBytes(plaintext, key));
    const auto second = test::runSync(encryptBytes(plaintext, key));
    // The IV is compared on its own because differing blobs alone would not show which part
    // changed.
    EXPECT_NE(first.bytes.mid(32, 16), second.bytes.mid(32, 16));
    EXPECT_NE(first.bytes, second.bytes);
    EXPECT_EQ(test::runSync(decryptBytes(first)), plaintext);
    EXPECT_EQ(test::runSync(decryptBytes(second)), plaintext);
}

TEST(BlobCipher, FlippedBitInMacOrCiphertextFailsWithMacText)
{
    const QString key = generateAesKeyBase64();
    // 40 bytes pad to 48, so the blob has 96 bytes. Without the IV that leaves 80 bytes of 8 bits,
    // or 640 decryptions.
    const auto sealed = test::runSync(encryptBytes(patternBytes(40), key));
    // Every bit of the MAC and of the ciphertext.
    for (qsizetype byte = 0; byte < sealed.bytes.size(); ++byte) {
        if (byte >= 32 && byte < 48)
            continue;
        for (int bit = 0; bit < 8; ++bit) {
            EncryptedData tampered = sealed;
            tampered.bytes[byte] = static_cast<char>(tampered.bytes[byte] ^ (1 << bit));
            ASSERT_EQ(failureText<SecretBoxAuthenticationError>(decryptBytes(tampered)), kMacText) << byte << ":" << bit;
        }
    }
}

TEST(BlobCipher, FlippedBitInIvChangesFirstBlockOrFailsOnPadding)
{
    // The MAC does not cover the IV (peers rely on this layout), so an IV change cannot be caught by
    // the MAC: it garbles the first block of a longer file, and breaks the padding of a one-block file.
    const QString key = generateAesKeyBase64();
    const QByteArray plaintext = patternBytes(40);
    const auto sealed = test::runSync(encryptBytes(plaintext, key));
    for (int bit = 0; bit < 8; ++bit) {
        EncryptedData tampered = sealed;
        // The IV is XORed into the first decrypted block, so this flips the same bit of the first
        // plaintext byte. The padding sits in the third block, which stays intact, so decryption
        // still succeeds.
        tampered.bytes[32] = static_cast<char>(tampered.bytes[32] ^ (1 << bit));
        const QByteArray opened = test::runSync(decryptBytes(tampered));
        EXPECT_NE(opened, plaintext);
        EXPECT_NE(opened.left(16), plaintext.left(16));
        EXPECT_EQ(opened.mid(16), plaintext.mid(16));
    }

    const auto oneBlock = test::runSync(encryptBytes(QByteArrayLiteral("short"), key));
    EncryptedData tampered = oneBlock;
    // The last IV byte lines up with the padding byte of the only block.
    tampered.bytes[47] = static_cast<char>(tampered.bytes[47] ^ 0x40);
    EXPECT_THROW(test::runSync(decryptBytes(tampered)), BlobPaddingError);
}

TEST(BlobCipher, WrongHmacKeyFailsWithMacTextEvenWithRightAesKey)
{
    const QString key = generateAesKeyBase64();
    EncryptedData sealed = test::runSync(encryptBytes(patternBytes(20), key));
    sealed.hmacKey = generateAesKeyBase64();
    EXPECT_EQ(failureText<SecretBoxAuthenticationError>(decryptBytes(sealed)), kMacText);
}

TEST(BlobCipher, KeysWithoutPaddingAreAccepted)
{
    const QString key = generateAesKeyBase64();
    QString unpadded = key;
    unpadded.remove(QLatin1Char('='));
    EncryptedData sealed = test::runSync(encryptBytes(patternBytes(33), unpadded));
    EXPECT_EQ(sealed.aesKey, unpadded);
    // The HMAC key stays unpadded, so one decryption has to accept a key in each form.
    sealed.aesKey = key;
    EXPECT_EQ(test::runSync(decryptBytes(sealed)), patternBytes(33));
}

TEST(BlobCipher, ArgumentErrors)
{
    const QString key = generateAesKeyBase64();
    // Valid base64 for 16 bytes, so decoding succeeds and it is the length check that refuses the
    // key.
    const QString shortKey = QString::fromLatin1(QByteArray(16, 'k').toBase64());

    EXPECT_THROW(test::runSync(encryptBytes(patternBytes(3), shortKey)), BlobArgumentError);
    try {
        // EXPECT_THROW discards the exception, so the call is repeated to read its text, which
        // must name both the required and the given length.
        test::runSync(encryptBytes(patternBytes(3), shortKey));
    } catch (const BlobArgumentError &error) {
        EXPECT_TRUE(error.text().contains(QLatin1String("32")));
        EXPECT_TRUE(error.text().contains(QLatin1String("16")));
    }
    EXPECT_THROW(test::runSync(encryptBytes(patternBytes(3), QStringLiteral("not base64!"))), FormatException);

    const auto sealed = test::runSync(encryptBytes(patternBytes(3), key));
    EncryptedData truncated = sealed;
    // One byte less than the MAC and IV together need.
    truncated.bytes.truncate(47);
    EXPECT_THROW(test::runSync(decryptBytes(truncated)), BlobArgumentError);

    EncryptedData wrongAesLength = sealed;
    wrongAesLength.aesKey = shortKey;
    EXPECT_THROW(test::runSync(decryptBytes(wrongAesLength)), BlobArgumentError);

    // A ciphertext that is not whole blocks is refused, but only after the MAC check passed.
    const QByteArray rawKey = bytesFromBase64(key);
    // 20 bytes are one block and a quarter. The MAC is computed correctly over them, so the
    // failure must come from the block length.
    QByteArray ragged = patternBytes(20);
    QByteArray blob = QMessageAuthenticationCode::hash(ragged, rawKey, QCryptographicHash::Sha256) + QByteArray(16, '\0') + ragged;
    EncryptedData notBlocks{blob, key, key};
    EXPECT_THROW(test::runSync(decryptBytes(notBlocks)), BlobArgumentError);

    // Exactly MAC and IV with an empty ciphertext: the MAC holds but there is no padding block.
    QByteArray empty = QMessageAuthenticationCode::hash(QByteArray(), rawKey, QCryptographicHash::Sha256) + QByteArray(16, '\0');
    EXPECT_THROW(test::runSync(decryptBytes(EncryptedData{empty, key, key})), BlobPaddingError);
}

TEST(BlobCipher, RefusesFilesThatCannotFitTheUploadLimitOnceEncrypted)
{
    const QByteArray key = bytesFromBase64(generateAesKeyBase64());
    // The largest plaintext, 104857551 bytes, pads to 104857552, and the 48 bytes in front make
    // exactly 104857600. One byte more starts another block and gives 104857616.
    EXPECT_EQ(expectedBlobSize(kMaxBlobPlaintextSize), 104857600);
    EXPECT_GT(expectedBlobSize(kMaxBlobPlaintextSize + 1), 104857600);
    EXPECT_THROW(encryptBlob(QByteArray(kMaxBlobPlaintextSize + 1, 'x'), key), BlobArgumentError);
    EXPECT_EQ(encryptBlob(QByteArray(kMaxBlobPlaintextSize, 'x'), key).size(), 104857600);
}

TEST(BlobCipher, GeneratedKeysAre44CharactersOf32Bytes)
{
    const QString first = generateAesKeyBase64();
    // Base64 turns 32 bytes into 11 groups of 4 characters, the last one ending in a single '='.
    EXPECT_EQ(first.size(), 44);
    EXPECT_EQ(bytesFromBase64(first).size(), 32);
    EXPECT_NE(first, generateAesKeyBase64());
}

TEST(HashString, Sha256OfUtf8AsLowerHex)
{
    struct Case {
        QString text;
        QString hex;
    };
    const Case cases[] = {
        {QString(), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
        {QStringLiteral("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(test::runSync(hashString(c.text)), c.hex);

    // The two words differ in one accented letter, so a conversion that replaced such letters with
    // a common placeholder would give equal hashes.
    const QString a = test::runSync(hashString(QStringLiteral("caf\u00e9")));
    const QString b = test::runSync(hashString(QStringLiteral("caf\u00e8")));
    EXPECT_EQ(a.size(), 64);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, test::runSync(hashString(QStringLiteral("caf\u00e9"))));
    // UTF-8, not Latin-1: é is two bytes.
    EXPECT_EQ(a, QString::fromLatin1(QCryptographicHash::hash(QByteArray("caf\xc3\xa9"), QCryptographicHash::Sha256).toHex()));
}

} // namespace
} // namespace tolvic
