/*
 * Checks how the sender's identity key is read from an Olm pre-key message. The base64 text is
 * decoded, its first byte is dropped and the rest is parsed as protobuf fields, with the identity
 * key in field 3. Messages between two test accounts supply real input, and hand-built bytes reach
 * the parser's edge cases. Refused input has to end in a FormatException.
 */
#include "backend/crypto/proto_buf_pre_key_message.h"
#include "backend/utils/base64.h"
#include "support/olm_test_account.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace tolvic;

namespace {

TEST(FetchIdentityKey, ReadsTheSenderKeyOfARealPreKeyMessage)
{
    test::OlmTestAccount alice;
    test::OlmTestAccount bob;
    const QByteArray message = alice.encryptPreKeyMessageTo(bob, "hello bob");

    const QByteArray identity = fetchIdentityKey(QString::fromLatin1(message));
    EXPECT_EQ(identity.size(), 32);
    EXPECT_EQ(identity, bytesFromBase64(alice.identityKeyCurve25519()));

    // fromBuffer expects the fields alone, so the byte in front of them is cut off here, as it is
    // not part of the protobuf data.
    const auto parsed = ProtoBufPreKeyMessage::fromBuffer(bytesFromBase64(QString::fromLatin1(message)).mid(1));
    EXPECT_EQ(parsed.oneTimeKey, bytesFromBase64(bob.lastOneTimeKey()));
    EXPECT_EQ(parsed.baseKey.size(), 32);
    EXPECT_FALSE(parsed.message.isEmpty());
}

TEST(FetchIdentityKey, EveryCutBeforeTheEndOfTheIdentityKeyFails)
{
    test::OlmTestAccount alice;
    test::OlmTestAccount bob;
    const QByteArray raw = bytesFromBase64(QString::fromLatin1(alice.encryptPreKeyMessageTo(bob, "x")));
    const QByteArray identity = bytesFromBase64(alice.identityKeyCurve25519());
    // Field 3 (tag 0x1a) with its length 32, then the key.
    const qsizetype field = raw.indexOf(QByteArray("\x1a\x20", 2) + identity);
    // Rules out both -1 for not found and 0, where the leading byte belongs.
    ASSERT_GT(field, 0);
    // The first cut that holds the whole key; one byte less loses the key's last byte and must
    // fail.
    const qsizetype keyEnd = field + 2 + identity.size();
    for (qsizetype cut = 0; cut <= raw.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The cut is made in the raw bytes and encoded again, so the base64 stays valid and the
        // parser meets the truncation.
        const QString text = QString::fromLatin1(toUnpaddedBase64(raw.left(cut)));
        if (cut < keyEnd) {
            EXPECT_THROW(fetchIdentityKey(text), FormatException);
            continue;
        }
        // Past the key, a cut inside the message field may still fail, but never with another key.
        try {
            EXPECT_EQ(fetchIdentityKey(text), identity);
        } catch (const FormatException &) {
            // Two cuts may not fail: the one right after the key, where a field has just ended,
            // and the uncut message.
            EXPECT_NE(cut, keyEnd) << "the key ended the message and was not read";
            EXPECT_NE(cut, raw.size()) << "the whole message was not read";
        }
    }
}

TEST(ProtoBufPreKeyMessage, MalformedInputTable)
{
    struct Case {
        const char *name;
        QByteArray bytes;
    };
    // A tag is the field number times 8 plus the wire type, so 0x1a is field 3 with a length, 0x1b
    // the same field as a group and 0x18 as a varint. The huge length is a complete number, so it
    // has to be caught by comparing it with the bytes left.
    const std::vector<Case> cases{
        {"empty", QByteArray()},
        {"length beyond the end", QByteArray::fromHex("1a20aabb")},
        {"varint without end", QByteArray::fromHex("1affffffffffffffffffff")},
        {"group wire type", QByteArray::fromHex("1b00")},
        {"field zero", QByteArray::fromHex("0200")},
        {"identity key as varint", QByteArray::fromHex("1801")},
        {"no identity key", QByteArray::fromHex("0a0101")},
        {"huge length", QByteArray::fromHex("1affffffffffffffff7f")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(ProtoBufPreKeyMessage::fromBuffer(c.bytes), FormatException);
    }
}

TEST(ProtoBufPreKeyMessage, SkipsUnknownFields)
{
    // field 9 varint, field 10 fixed64, field 11 fixed32, then the identity key.
    QByteArray built;
    // 0x48 is 9 times 8 plus type 0. The varint gives 0x16 + 1 * 128 = 150, and a parser that
    // skipped just one byte would take 0x01 for the next tag.
    built += QByteArray::fromHex("48"
                                 "9601"); // field 9, varint 150
    built += QByteArray::fromHex("51"
                                 "0102030405060708"); // field 10, fixed64
    built += QByteArray::fromHex("5d"
                                 "01020304"); // field 11, fixed32
    built += QByteArray::fromHex("62"
                                 "00"); // field 12, empty bytes
    built += QByteArray::fromHex("1a"
                                 "03"
                                 "010203"); // identity key
    // A 3-byte key is accepted, and so is a message without the other known fields; fromBuffer
    // does not insist on 32 bytes.
    EXPECT_EQ(ProtoBufPreKeyMessage::fromBuffer(built).identityKey, QByteArray::fromHex("010203"));
}

TEST(FetchIdentityKey, GarbageTable)
{
    // Text that is not base64 and text that decodes but holds no identity key must raise the same
    // exception type, so callers need one handler.
    for (const char *text : {"", "%%%", "AA", "AwoA", "not base64 at all!"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(fetchIdentityKey(QString::fromLatin1(text)), FormatException);
    }
}

} // namespace
