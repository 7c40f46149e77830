/*
 * Pins down the byte format spoken with the native library, in both directions. Values written by
 * NativeWireWriter are read back with NativeWireReader or compared with literal bytes, and
 * hand-built result frames go through decodeResultFrame(), which picks a value or an exception
 * type by the frame's first byte. The helpers frame() and textBytes() build their bytes without
 * the writer, so a mistake shared by writer and reader cannot hide in the frame tests.
 */
#include "backend/native/native_wire_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tolvic;

namespace {

// The three buffer functions are all from the malloc family, which is what allows encodeWith() to
// free the finished buffer with std::free.
uint8_t *allocate(int64_t capacity)
{
    return static_cast<uint8_t *>(std::malloc(static_cast<size_t>(capacity)));
}
uint8_t *grow(uint8_t *ptr, int64_t, int64_t capacity)
{
    return static_cast<uint8_t *>(std::realloc(ptr, static_cast<size_t>(capacity)));
}
void release(uint8_t *ptr, int64_t)
{
    std::free(ptr);
}

NativeBufferFunctions mallocFunctions()
{
    return NativeBufferFunctions{allocate, grow, release};
}

// Runs `write` and answers the bytes it produced.
template<typename Write>
std::vector<uint8_t> encodeWith(Write write)
{
    NativeWireWriter writer(mallocFunctions());
    write(writer);
    // release() hands the buffer over to the caller, so the bytes are copied out and the memory is
    // freed here.
    NativeBuffer buffer = writer.release();
    std::vector<uint8_t> bytes(buffer.ptr, buffer.ptr + buffer.length);
    std::free(buffer.ptr);
    return bytes;
}

// A result frame is one kind byte followed by the body: frame(0, {1, 2}) gives 00 01 02.
std::vector<uint8_t> frame(uint8_t kind, std::vector<uint8_t> body)
{
    body.insert(body.begin(), kind);
    return body;
}

// Lays out a text as its byte count in four little-endian bytes and then the UTF-8 itself: "fine"
// becomes 04 00 00 00 66 69 6e 65.
std::vector<uint8_t> textBytes(const QByteArray &utf8)
{
    std::vector<uint8_t> out;
    const auto n = static_cast<uint32_t>(utf8.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), utf8.begin(), utf8.end());
    return out;
}

} // namespace

TEST(NativeWireCodec, EveryValueTypeRoundTrips)
{
    // The embedded zero character must survive, so the text cannot be treated as zero-terminated
    // anywhere on the way.
    const QString text = QStringLiteral("päivää 😀 \u0000end");
    // The size is given because the data starts with a zero byte, where a constructor that looks
    // for a terminator would stop at once.
    const QByteArray blob("\x00\x01\xff\x7f", 4);
    const auto bytes = encodeWith([&](NativeWireWriter &w) {
        w.text(text)
            .text(QString())
            .bytes(blob)
            .i32(-123456789)
            .u32(0xfedcba98u)
            .u64(0x0123456789abcdefull)
            .boolean(true)
            .boolean(false)
            .optionalI32(std::nullopt)
            .optionalI32(-7)
            .pair(1, QStringLiteral("body"))
            .handle(0xdeadbeefcafef00dull)
            .i32(4096);
    });

    NativeWireReader r(bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(r.text(), text);
    // Qt compares a null and an empty string as equal, so this accepts either of them.
    EXPECT_EQ(r.text(), QString());
    EXPECT_EQ(r.bytes(), blob);
    EXPECT_EQ(r.i32(), -123456789);
    EXPECT_EQ(r.u32(), 0xfedcba98u);
    EXPECT_EQ(r.u64(), 0x0123456789abcdefull);
    EXPECT_TRUE(r.boolean());
    EXPECT_FALSE(r.boolean());
    EXPECT_EQ(r.optionalI32(), std::nullopt);
    EXPECT_EQ(r.optionalI32(), std::optional<int32_t>(-7));
    const auto pair = r.pair();
    EXPECT_EQ(pair.first, 1u);
    EXPECT_EQ(pair.second, QStringLiteral("body"));
    // The reader takes a handle as two fields, the 64-bit value and a 32-bit size hint. The
    // writer's handle() writes the value alone, which is why the hint 4096 was added above as a
    // separate i32.
    const NativeHandleValue handle = r.handle();
    EXPECT_EQ(handle.value, 0xdeadbeefcafef00dull);
    EXPECT_EQ(handle.sizeHint, 4096);
    EXPECT_TRUE(r.atEnd());
}

TEST(NativeWireCodec, IntegersAreLittleEndian)
{
    const auto bytes = encodeWith([](NativeWireWriter &w) { w.i32(-2).u64(0x0102030405060708ull); });
    // -2 is 0xfffffffe, so its lowest byte fe comes first; the eight bytes of the u64 are likewise
    // reversed.
    const std::vector<uint8_t> expected{0xfe, 0xff, 0xff, 0xff, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(bytes, expected);
}

TEST(NativeWireCodec, TextLengthIsTheUtf8ByteCount)
{
    struct Case {
        QString text;
        int32_t byteCount;
    };
    const std::vector<Case> cases{
        {QStringLiteral("abc"), 3},    {QStringLiteral("é"), 2}, // one UTF-16 unit, two bytes
        {QStringLiteral("€"), 3},                                // one UTF-16 unit, three bytes
        {QStringLiteral("😀"), 4},                               // two UTF-16 units, four bytes
        {QStringLiteral("hé€😀"), 10},
    };
    for (const auto &c : cases) {
        const auto bytes = encodeWith([&](NativeWireWriter &w) { w.text(c.text); });
        // Four bytes of length plus the text: "hé€😀" has 1 + 2 + 3 + 4 = 10 bytes, so 14 in all. A
        // wrong size must stop the test here, because the reads below rely on it.
        ASSERT_EQ(bytes.size(), static_cast<size_t>(4 + c.byteCount)) << c.text.toStdString();
        int32_t length = 0;
        std::memcpy(&length, bytes.data(), 4);
        EXPECT_EQ(length, c.byteCount) << c.text.toStdString();
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(bytes.data() + 4), c.byteCount), c.text.toUtf8());
    }
}

TEST(NativeWireCodec, BufferGrowsPastItsFirstCapacity)
{
    // Each ж takes two bytes in UTF-8, so the buffer ends at 4 + 20000 + 4 = 20008 bytes. The
    // number after the text shows that writing goes on at the right place once the buffer has
    // grown.
    const QString big(10000, QChar(u'ж'));
    const auto bytes = encodeWith([&](NativeWireWriter &w) { w.text(big).u32(9); });
    NativeWireReader r(bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(r.text(), big);
    EXPECT_EQ(r.u32(), 9u);
}

TEST(NativeWireCodec, MalformedInputFailsAsProtocolError)
{
    const std::vector<std::vector<uint8_t>> inputs{
        {},                             // nothing to read
        {5, 0, 0, 0, 'a', 'b'},         // text shorter than its length
        {0xff, 0xff, 0xff, 0xff},       // negative length
        {2, 0, 0, 0, 0xc3, 0x28},       // invalid UTF-8 sequence
        {3, 0, 0, 0, 0xed, 0xa0, 0x80}, // UTF-16 surrogate encoded in UTF-8
        {1, 0, 0, 0, 0xe2},             // truncated multi-byte sequence
    };
    for (const auto &input : inputs) {
        NativeWireReader r(input.data(), static_cast<int64_t>(input.size()));
        // Bad UTF-8 has to throw; a lenient conversion would put replacement characters in its
        // place and pass the damage on as text.
        EXPECT_THROW(r.text(), NativeProtocolException) << input.size();
    }
}

TEST(NativeWireCodec, ResultFramesByKind)
{
    const auto okText = frame(0, textBytes("fine"));
    EXPECT_EQ(decodeResultFrame(okText.data(), okText.size(), false, [](NativeWireReader &r) { return r.text(); }), QStringLiteral("fine"));

    const auto error = frame(1, textBytes("BAD_MESSAGE_MAC"));
    try {
        decodeResultFrame(error.data(), error.size(), true, [](NativeWireReader &r) { return r.text(); });
        FAIL() << "error frame decoded as success";
    } catch (const NativeErrorException &e) {
        EXPECT_EQ(e.text(), QStringLiteral("BAD_MESSAGE_MAC"));
    }
    // An operation that has no error value cannot receive one.
    EXPECT_THROW(decodeResultFrame(error.data(), error.size(), false, [](NativeWireReader &) {}), NativeProtocolException);

    const auto endOfStream = frame(2, {});
    EXPECT_THROW(decodeResultFrame(endOfStream.data(), endOfStream.size(), true, [](NativeWireReader &) {}), NativeProtocolException);

    const auto panic = frame(3, textBytes("boom"));
    try {
        decodeResultFrame(panic.data(), panic.size(), true, [](NativeWireReader &) {});
        FAIL() << "panic frame decoded as success";
    } catch (const NativePanicException &e) {
        EXPECT_STREQ(e.what(), "boom");
    }

    // 4 is the first value after the known kinds 0 to 3; the other two have the high bit set and
    // would turn negative if the kind were read as a signed byte.
    for (uint8_t kind : {uint8_t(4), uint8_t(0x80), uint8_t(0xff)}) {
        const auto unknown = frame(kind, textBytes("x"));
        EXPECT_THROW(decodeResultFrame(unknown.data(), unknown.size(), true, [](NativeWireReader &) {}), NativeProtocolException)
            << int(kind);
    }

    const std::vector<uint8_t> empty;
    EXPECT_THROW(decodeResultFrame(empty.data(), 0, true, [](NativeWireReader &) {}), NativeProtocolException);
}

TEST(NativeWireCodec, SuccessFrameMustBeConsumedExactly)
{
    // An i32 needs four bytes and finds two.
    const auto truncated = frame(0, {1, 2});
    EXPECT_THROW(decodeResultFrame(truncated.data(), truncated.size(), false, [](NativeWireReader &r) { return r.i32(); }),
                 NativeProtocolException);
    // The i32 reads as 1 and leaves the byte 9 over. Leftover bytes mean both sides disagree on
    // the layout, so the value is not returned.
    const auto trailing = frame(0, {1, 0, 0, 0, 9});
    EXPECT_THROW(decodeResultFrame(trailing.data(), trailing.size(), false, [](NativeWireReader &r) { return r.i32(); }),
                 NativeProtocolException);
}
