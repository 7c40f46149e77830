/*
 * Tests the box frame format from both sides. Hand-made frames, chained together with Bytes and
 * closed by frame(), go through FrameCodec::scan and are compared with the expected BoxValue;
 * values encoded by the codec go back through the same scan. Two kinds of failure are kept apart:
 * a wrong length or checksum ends the scan and is reported as badOffset, while unreadable content
 * behind a good checksum throws BoxException.
 */
#include "backend/box/box_exception.h"
#include "backend/box/frame_codec.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <cstring>

namespace tolvic {
namespace {

// Byte builder for hand-made frames.
struct Bytes {
    QByteArray data;
    Bytes &u8(int value)
    {
        data.append(char(value));
        return *this;
    }
    Bytes &u32(quint32 value)
    {
        char buffer[4];
        // The byte order is fixed here, so the frames are the same on a big-endian host.
        qToLittleEndian(value, buffer);
        data.append(buffer, 4);
        return *this;
    }
    Bytes &f64(double value)
    {
        quint64 bits;
        // Copies the bit pattern of the double; a cast to quint64 would convert the number
        // instead.
        std::memcpy(&bits, &value, 8);
        char buffer[8];
        qToLittleEndian(bits, buffer);
        data.append(buffer, 8);
        return *this;
    }
    Bytes &raw(const char *text)
    {
        // QByteArray::append stops at the first NUL, so a zero byte has to be added with u8(0).
        data.append(text);
        return *this;
    }
    Bytes &text(const char *utf8)
    {
        // The length counts UTF-8 bytes, not characters: "h\xc3\xa9" shows two characters but gets
        // length 3.
        u32(quint32(std::strlen(utf8)));
        return raw(utf8);
    }
};

// The length field counts the whole frame, so 8 is added for itself and the checksum. Key "a" with
// a none value is 3 + 1 bytes and gives length 12. The checksum covers the length field as well as
// the key and value.
QByteArray frame(const QByteArray &keyAndValue)
{
    QByteArray bytes = Bytes().u32(quint32(keyAndValue.size() + 8)).data + keyAndValue;
    return bytes + Bytes().u32(FrameCodec::crc32(bytes.constData(), bytes.size())).data;
}

// A text key is type byte 1, then a length of one byte, then the text, so a key here must stay
// within 255 bytes.
QByteArray textKey(const char *key)
{
    return Bytes().u8(1).u8(int(std::strlen(key))).raw(key).data;
}

BoxValue decodeValue(const QByteArray &valueBytes)
{
    const auto scan = FrameCodec::scan(frame(textKey("k") + valueBytes));
    EXPECT_FALSE(scan.badOffset);
    // Returns a default value instead of indexing an empty vector or reading an empty optional;
    // the caller's own expectations then report the problem.
    if (scan.frames.size() != 1 || !scan.frames[0].value)
        return {};
    return *scan.frames[0].value;
}

TEST(FrameCodec, EveryValueTypeIsRead)
{
    using Type = BoxValue::Type;

    BoxValue value = decodeValue(Bytes().u8(1).f64(42).data);
    EXPECT_EQ(value.type, Type::Int);
    EXPECT_EQ(value.number, 42);

    value = decodeValue(Bytes().u8(2).f64(-1.5).data);
    EXPECT_EQ(value.type, Type::Double);
    EXPECT_EQ(value.number, -1.5);

    value = decodeValue(Bytes().u8(3).u8(7).data);
    EXPECT_EQ(value.type, Type::Bool);
    EXPECT_TRUE(value.flag) << "any non-zero byte reads as true";
    EXPECT_FALSE(decodeValue(Bytes().u8(3).u8(0).data).flag);

    value = decodeValue(Bytes().u8(4).text("h\xc3\xa9").data);
    EXPECT_EQ(value.toText(), QStringLiteral("h\u00e9"));

    value = decodeValue(Bytes().u8(5).u32(3).raw("abc").data);
    EXPECT_EQ(value.bytes, QByteArray("abc"));

    // List elements of one type follow the count without type bytes. Both number lists land in
    // numbers, so only the type tells them apart.
    value = decodeValue(Bytes().u8(6).u32(2).f64(1).f64(2).data);
    EXPECT_EQ(value.type, Type::IntList);
    EXPECT_EQ(value.numbers, (std::vector<double>{1, 2}));

    value = decodeValue(Bytes().u8(7).u32(1).f64(0.25).data);
    EXPECT_EQ(value.type, Type::DoubleList);
    EXPECT_EQ(value.numbers, (std::vector<double>{0.25}));

    value = decodeValue(Bytes().u8(8).u32(3).u8(1).u8(0).u8(1).data);
    EXPECT_EQ(value.flags, (std::vector<bool>{true, false, true}));

    value = decodeValue(Bytes().u8(9).u32(2).text("a").text("").data);
    EXPECT_EQ(value.texts, (QStringList{QStringLiteral("a"), QString()}));

    // Elements of a mixed list each bring their own type byte: 0 for none, 4 for text.
    value = decodeValue(Bytes().u8(10).u32(2).u8(0).u8(4).text("x").data);
    ASSERT_EQ(value.items.size(), 2u);
    EXPECT_TRUE(value.items[0].isNone());
    EXPECT_EQ(value.items[1].toText(), QStringLiteral("x"));

    // The count is in pairs, but items is flat with each key before its value, so a count of 1
    // gives two items.
    value = decodeValue(Bytes().u8(11).u32(1).u8(4).text("key").u8(1).f64(9).data);
    EXPECT_EQ(value.type, Type::Map);
    ASSERT_EQ(value.items.size(), 2u);
    EXPECT_EQ(value.items[0].toText(), QStringLiteral("key"));
    EXPECT_EQ(value.items[1].number, 9);

    // The box name has a length of one byte. Each key then has its own type byte: 0 before a
    // four-byte number, 1 before a short text.
    value = decodeValue(Bytes().u8(12).u32(2).u8(5).raw("other").u8(0).u32(3).u8(1).u8(1).raw("z").data);
    EXPECT_EQ(value.type, Type::ReferenceList);
    EXPECT_EQ(value.text, QStringLiteral("other"));
    ASSERT_EQ(value.keys.size(), 2u);
    EXPECT_EQ(value.keys[0], BoxKey(3u));
    EXPECT_EQ(value.keys[1], BoxKey(QStringLiteral("z")));

    value = decodeValue(Bytes().u8(16).f64(1700000000000.0).data);
    EXPECT_EQ(value.type, Type::DateTimeWithoutZone);
    EXPECT_EQ(value.number, 1700000000000.0);

    value = decodeValue(Bytes().u8(17).u8(3).raw("-12").data);
    EXPECT_EQ(value.type, Type::BigInt);
    EXPECT_EQ(value.text, QStringLiteral("-12"));

    value = decodeValue(Bytes().u8(18).f64(5).u8(1).data);
    EXPECT_EQ(value.type, Type::DateTime);
    EXPECT_TRUE(value.flag);
}

TEST(FrameCodec, EncodedValuesReadBackUnchanged)
{
    BoxValue list;
    list.type = BoxValue::Type::List;
    // This list is also put inside the map below, so nested values are covered too.
    list.items = {BoxValue::fromText(QStringLiteral("a")), BoxValue::none()};
    BoxValue map;
    map.type = BoxValue::Type::Map;
    map.items = {BoxValue::fromText(QStringLiteral("k")), list};
    BoxValue references;
    references.type = BoxValue::Type::ReferenceList;
    references.text = QStringLiteral("box");
    references.keys = {BoxKey(1u), BoxKey(QStringLiteral("two"))};

    for (const BoxValue &value : {BoxValue::none(), BoxValue::fromText(QStringLiteral("t")), list, map, references}) {
        const auto scan = FrameCodec::scan(FrameCodec::encode(QStringLiteral("key"), value));
        ASSERT_EQ(scan.frames.size(), 1u);
        // An empty optional never equals a value, so a frame read back without one fails here.
        EXPECT_EQ(scan.frames[0].value, value);
    }
}

// frame() computes a correct checksum over the broken content, so scan gets past the checksum and
// has to fail while reading the key or value.
TEST(FrameCodec, MalformedFramesWithGoodChecksumsFailWithTheirTexts)
{
    struct Case {
        const char *name;
        QByteArray keyAndValue;
        QString error;
    };
    // The last row is a frame of exactly 8 bytes: long enough to be accepted as a frame, but with
    // no key in it.
    const std::vector<Case> cases = {
        {"key type 2", Bytes().u8(2).u32(1).u8(0).data, QStringLiteral("Unsupported key type. Frame might be corrupted.")},
        {"value type 13", textKey("k") + Bytes().u8(13).data,
         QStringLiteral("Cannot read, unknown typeId: 13. Did you forget to register an adapter?")},
        {"text key past frame", Bytes().u8(1).u8(9).raw("ab").data, QStringLiteral("Not enough bytes available.")},
        {"text past frame", textKey("k") + Bytes().u8(4).u32(50).raw("short").data, QStringLiteral("Not enough bytes available.")},
        {"huge list count", textKey("k") + Bytes().u8(6).u32(0xffffffffu).data, QStringLiteral("Not enough bytes available.")},
        {"empty key", QByteArray(), QStringLiteral("Not enough bytes available.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            FrameCodec::scan(frame(c.keyAndValue));
            ADD_FAILURE() << "no failure";
        } catch (const BoxException &error) {
            EXPECT_EQ(error.text(), c.error);
        }
    }
}

TEST(FrameCodec, ScanStopsAtTheFirstBadFrame)
{
    const QByteArray good = frame(textKey("a") + Bytes().u8(0).data);
    struct Case {
        const char *name;
        QByteArray bytes;
        // Where the first bad frame starts. Offset 0 is a real result, so "nothing bad" needs
        // nullopt.
        std::optional<qint64> badOffset;
        std::size_t frames;
    };
    QByteArray badChecksum = good;
    // Flips one bit of the stored checksum and leaves the length valid, so only the checksum
    // comparison can reject the frame.
    badChecksum[badChecksum.size() - 1] = char(badChecksum.back() ^ 0x01);
    // The good frame is 12 bytes, so the damaged tails are reported at offset 12 with one frame
    // kept. In the last row the scan does not skip ahead to the intact second frame.
    const std::vector<Case> cases = {
        {"empty", {}, std::nullopt, 0},
        {"two good frames", good + good, std::nullopt, 2},
        {"three bytes left", good + QByteArray(3, '\0'), good.size(), 1},
        {"length below 8", good + Bytes().u32(7).u32(0).data, good.size(), 1},
        {"length past the end", good + Bytes().u32(100).u32(0).u32(0).data, good.size(), 1},
        {"bad checksum hides later good frames", badChecksum + good, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto scan = FrameCodec::scan(c.bytes);
        EXPECT_EQ(scan.badOffset, c.badOffset);
        EXPECT_EQ(scan.frames.size(), c.frames);
    }
}

} // namespace
} // namespace tolvic
