/*
 * Checks the streaming side of the attachment cipher, which turns files into blobs and back and
 * also decrypts blobs fed in pieces. The in-memory cipher serves as the reference: each side opens
 * what the other wrote, which holds both to one layout. Further tests follow the target file
 * through overwriting, damaged input and refused calls. Decrypted pieces count as verified only
 * once finish has returned, because the MAC covers the whole ciphertext.
 */
#include "backend/crypto/blob_stream.h"

#include "backend/crypto/secure_random.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace tolvic {
namespace {

// Consecutive bytes step by 131, so neighbouring blocks differ and a misplaced one is noticed. The
// first byte is 17, or 0x11, which the overwrite test relies on.
QByteArray patternBytes(qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 17) & 0xff);
    return bytes;
}

// GoogleTest builds a new fixture object for each test, so no file or key carries over from one
// test to another. QTemporaryDir removes its directory when the fixture is destroyed.
class BlobStream : public ::testing::Test {
protected:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Opening with WriteOnly empties an existing file, so a name can be reused from round to
    // round. A failed ASSERT_TRUE leaves this helper but not the calling test, which goes on with
    // the failure recorded.
    void write(const QString &name, const QByteArray &bytes) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // A file that cannot be opened reads as empty, just like an empty one, so tests for a missing
    // file ask QFile::exists instead.
    QByteArray read(const QString &name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Decrypts fed in pieces of `piece` bytes; failures propagate.
    static QByteArray decryptInPieces(const QByteArray &blob, const QByteArray &key, qsizetype piece)
    {
        BlobDecryptor decryptor(key, key);
        QByteArray out;
        // The piece must be positive or the loop would not advance. The last update gets what is
        // left: a 64-byte blob in pieces of 47 is fed as 47 and 17 bytes.
        for (qsizetype at = 0; at < blob.size(); at += piece)
            decryptor.update(blob.constData() + at, std::min(piece, blob.size() - at), out);
        decryptor.finish(out);
        return out;
    }

    QTemporaryDir m_dir;
    // Serves as both AES and HMAC key, except where a test passes a different one on purpose.
    const QByteArray m_key = secureRandomBytes(32);
};

// The streamed blob is the layout of the in-memory cipher: each one opens the other's blobs, at
// sizes around the block and the read chunk (64 KiB).
TEST_F(BlobStream, RoundTripsWithTheInMemoryCipherAtBlockAndChunkBoundaries)
{
    const qsizetype chunk = 64 * 1024;
    for (const qsizetype size :
         {qsizetype(0), qsizetype(1), qsizetype(15), qsizetype(16), qsizetype(17), chunk - 1, chunk, chunk + 1, 3 * chunk + 5}) {
        SCOPED_TRACE(size);
        const QByteArray plain = patternBytes(size);
        write(QStringLiteral("plain"), plain);
        const qint64 blobSize = encryptFileToBlob(path(QStringLiteral("plain")), path(QStringLiteral("blob")), m_key);
        const QByteArray blob = read(QStringLiteral("blob"));
        EXPECT_EQ(blob.size(), blobSize);
        // The returned size, the file on disk and blobSizeOf must agree, so a caller may rely on
        // the size before the blob exists.
        EXPECT_EQ(blobSize, blobSizeOf(size));
        EXPECT_EQ(decryptBlob(blob, m_key, m_key), plain);

        // Single bytes cross every boundary. 47 stops one byte short of the 48-byte header, 49
        // brings the first ciphertext byte along with it, and the last size is no multiple of a
        // block.
        for (const qsizetype piece : {qsizetype(1), qsizetype(47), qsizetype(49), chunk + 3})
            EXPECT_EQ(decryptInPieces(blob, m_key, piece), plain) << "pieces of " << piece;

        // The other direction: a blob made in memory is opened by the file decryptor.
        write(QStringLiteral("memory-blob"), encryptBlob(plain, m_key));
        decryptBlobFile(path(QStringLiteral("memory-blob")), path(QStringLiteral("out")), m_key, m_key);
        EXPECT_EQ(read(QStringLiteral("out")), plain);
    }
}

// Files of several megabytes go through many of the file cipher's read pieces: the blob is the
// in-memory cipher's, whether the file ends on the edge of a piece or inside one.
TEST_F(BlobStream, LargeFilesThroughManyPiecesMatchTheInMemoryCipher)
{
    const qsizetype mebibyte = 1024 * 1024;
    for (const qsizetype size : {mebibyte, mebibyte + 1, 2 * mebibyte, 5 * mebibyte + 17}) {
        SCOPED_TRACE(size);
        const QByteArray plain = patternBytes(size);
        write(QStringLiteral("plain"), plain);
        const qint64 blobSize = encryptFileToBlob(path(QStringLiteral("plain")), path(QStringLiteral("blob")), m_key);
        const QByteArray blob = read(QStringLiteral("blob"));
        // A wrong size ends the test here, before the decryptions below add failures with the same
        // cause.
        ASSERT_EQ(blob.size(), blobSizeOf(size));
        EXPECT_EQ(blobSize, blob.size());
        EXPECT_EQ(decryptBlob(blob, m_key, m_key), plain);
        // The target of the previous round is still there, so from the second round on this also
        // replaces an existing file.
        decryptBlobFile(path(QStringLiteral("blob")), path(QStringLiteral("out")), m_key, m_key);
        EXPECT_EQ(read(QStringLiteral("out")), plain);
    }
}

// The target is overwritten in place, not cut at opening: what was longer before is cut to the new
// blob, and nothing of the old content is left behind it.
TEST_F(BlobStream, OverwritesALongerTargetToExactlyTheNewBlob)
{
    write(QStringLiteral("long"), patternBytes(300000));
    encryptFileToBlob(path(QStringLiteral("long")), path(QStringLiteral("blob")), m_key);
    ASSERT_EQ(read(QStringLiteral("blob")).size(), blobSizeOf(300000));
    // Each blob is shorter than the one it overwrites: 300064 bytes shrink to 1056, then to 64.
    for (const qsizetype size : {qsizetype(1000), qsizetype(0)}) {
        SCOPED_TRACE(size);
        // The long file starts with 0x11 and this one with 0x12, so old content left at the front
        // would not pass for the new.
        const QByteArray plain = patternBytes(size).replace('\x11', '\x12');
        write(QStringLiteral("short"), plain);
        EXPECT_EQ(encryptFileToBlob(path(QStringLiteral("short")), path(QStringLiteral("blob")), m_key), blobSizeOf(size));
        const QByteArray blob = read(QStringLiteral("blob"));
        EXPECT_EQ(blob.size(), blobSizeOf(size));
        EXPECT_EQ(decryptBlob(blob, m_key, m_key), plain);
    }
}

// A blob changed anywhere, or cut short, never yields a file under the target name.
TEST_F(BlobStream, DamagedBlobsFailAndLeaveNoTargetFile)
{
    const QByteArray plain = patternBytes(100000);
    write(QStringLiteral("plain"), plain);
    encryptFileToBlob(path(QStringLiteral("plain")), path(QStringLiteral("blob")), m_key);
    const QByteArray blob = read(QStringLiteral("blob"));
    const QString macText = QStringLiteral("SecretBox has wrong message authentication code (MAC)");

    struct Case {
        const char *name;
        QByteArray bytes;
        QString expected; // the failure's text; empty: any BlobArgumentError
    };
    // Works on a copy, so each case damages the same intact blob in one place.
    auto flipped = [&](qsizetype at) {
        QByteArray copy = blob;
        copy[at] = static_cast<char>(copy[at] ^ 0x01);
        return copy;
    };
    // The blob cut by one block is still a header and whole blocks, so its length gives nothing
    // away and the MAC has to catch it. 40 bytes cannot hold the 48-byte header, so that case
    // fails on its size instead.
    const Case cases[] = {
        {"flipped MAC byte", flipped(3), macText},
        {"flipped ciphertext byte", flipped(48 + 5000), macText},
        {"flipped last byte", flipped(blob.size() - 1), macText},
        {"cut by one block", blob.left(blob.size() - 16), macText},
        {"cut inside the header", blob.left(40), QString()},
        {"empty", QByteArray(), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(QStringLiteral("bad"), c.bytes);
        const QString target = path(QStringLiteral("target"));
        // Without this, a target left by an earlier round would be blamed on the current case.
        QFile::remove(target);
        // Each handler also rejects the wrong kind of failure: a MAC error in a size case compares
        // its text with an empty one, and a size error in a MAC case finds an expected text.
        try {
            decryptBlobFile(path(QStringLiteral("bad")), target, m_key, m_key);
            ADD_FAILURE() << "no failure";
        } catch (const SecretBoxAuthenticationError &error) {
            EXPECT_EQ(error.text(), c.expected);
        } catch (const BlobArgumentError &) {
            EXPECT_TRUE(c.expected.isEmpty());
        }
        EXPECT_FALSE(QFile::exists(target));
        // Nothing half-written beside it either.
        EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files).filter(QStringLiteral("target")), QStringList());
    }

    // A wrong HMAC key fails on the MAC even with the right AES key.
    BlobDecryptor decryptor(m_key, secureRandomBytes(32));
    QByteArray out;
    // Feeding the blob raises nothing even with the wrong key, since the MAC can be judged only
    // after the last byte.
    decryptor.update(blob.constData(), blob.size(), out);
    EXPECT_THROW(decryptor.finish(out), SecretBoxAuthenticationError);
}

TEST_F(BlobStream, RefusesWhatCannotBeSentBeforeWritingAnything)
{
    EXPECT_EQ(blobSizeOf(kMaxBlobPlaintextSize), 104857600);
    EXPECT_GT(blobSizeOf(kMaxBlobPlaintextSize + 1), 104857600);
    {
        // The inner scope closes the file before the cipher opens it.
        QFile big(path(QStringLiteral("big")));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(kMaxBlobPlaintextSize + 1)); // sparse: 104,857,552 bytes
    }
    EXPECT_THROW(encryptFileToBlob(path(QStringLiteral("big")), path(QStringLiteral("blob")), m_key), BlobArgumentError);
    // The size must be refused before the target is opened, or an empty blob would be left here.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("blob"))));

    try {
        encryptFileToBlob(path(QStringLiteral("missing")), path(QStringLiteral("blob")), m_key);
        ADD_FAILURE() << "no failure";
    } catch (const FileSystemException &error) {
        EXPECT_EQ(error.text(), QStringLiteral("File not found: ") + path(QStringLiteral("missing")));
    }
    // The source has to exist and be small, so that the 16-byte key is the one thing left to
    // refuse.
    write(QStringLiteral("plain"), "x");
    EXPECT_THROW(encryptFileToBlob(path(QStringLiteral("plain")), path(QStringLiteral("blob")), m_key.left(16)), BlobArgumentError);
    // The constructor itself checks the key length, before any data is fed.
    EXPECT_THROW(BlobDecryptor(m_key.left(31), m_key), BlobArgumentError);
}

} // namespace
} // namespace tolvic
