/*
 * Pins the byte format of the value codec and of the method codec that uses the same value
 * encoding. Values are encoded and decoded back or compared with hand-written bytes, and malformed
 * input has to come back as a DecodeError. Two helpers turn the decoder's variant result into a
 * plain value or an error text for the table-driven tests. Padding counts from the start of the
 * whole message, and bytes left over after a complete value make the decode fail.
 */
#include "tolvic_engine/standard_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tolvic::engine;
namespace codec = tolvic::engine::standard_codec;
namespace method_codec = tolvic::engine::standard_method_codec;

namespace {

// A decode failure is recorded without stopping the test, and null is returned, so the remaining
// rows of a table still run.
EncodableValue roundTrip(const EncodableValue &value)
{
    const Bytes bytes = codec::encode(value);
    auto decoded = codec::decode(bytes.data(), bytes.size());
    if (const auto *error = std::get_if<DecodeError>(&decoded)) {
        ADD_FAILURE() << "decode failed: " << error->reason;
        return EncodableValue();
    }
    return std::get<EncodableValue>(decoded);
}

// Returns an empty string when the bytes decode, so a caller checking for non-empty text also
// demands that the DecodeError carries a reason.
std::string decodeError(const Bytes &bytes)
{
    auto decoded = codec::decode(bytes.data(), bytes.size());
    if (const auto *error = std::get_if<DecodeError>(&decoded))
        return error->reason;
    return {};
}

EncodableValue nested()
{
    return EncodableValue(EncodableMap{
        {EncodableValue("list"), EncodableValue(EncodableList{EncodableValue(1), EncodableValue("two"),
                                                              EncodableValue(EncodableList{EncodableValue()}), EncodableValue(3.5)})},
        {EncodableValue(7), EncodableValue(EncodableMap{{EncodableValue(true), EncodableValue(false)}})},
        {EncodableValue(EncodableList{EncodableValue("key list")}), EncodableValue(std::vector<uint8_t>{1, 2})},
    });
}

} // namespace

TEST(StandardCodec, RoundTripsEveryValueType)
{
    // 70000 is above 65535, so this string needs the five-byte size form; the list of 300 elements
    // below needs the three-byte one.
    const std::string longText(70000, 'x');
    const std::vector<EncodableValue> values = {
        EncodableValue(),
        EncodableValue(true),
        EncodableValue(false),
        EncodableValue(int32_t(0)),
        EncodableValue(int32_t(-1)),
        EncodableValue(std::numeric_limits<int32_t>::min()),
        EncodableValue(std::numeric_limits<int32_t>::max()),
        EncodableValue(int64_t(-1)),
        EncodableValue(std::numeric_limits<int64_t>::min()),
        EncodableValue(std::numeric_limits<int64_t>::max()),
        EncodableValue(int64_t(1) << 40),
        EncodableValue(0.0),
        EncodableValue(-0.5),
        EncodableValue(1e308),
        EncodableValue(std::numeric_limits<double>::infinity()),
        EncodableValue(std::numeric_limits<double>::denorm_min()),
        EncodableValue(""),
        EncodableValue("Screen capture protection enabled"),
        EncodableValue("Grüße, 東京, emoji 😀, Ω"),
        EncodableValue(longText),
        EncodableValue(std::vector<uint8_t>{}),
        EncodableValue(std::vector<uint8_t>{0, 1, 254, 255}),
        EncodableValue(std::vector<int32_t>{std::numeric_limits<int32_t>::min(), -1, 0, 42}),
        EncodableValue(std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 0, std::numeric_limits<int64_t>::max()}),
        EncodableValue(std::vector<float>{-1.5f, 0.0f, 3.25f}),
        EncodableValue(std::vector<double>{-1e-300, 2.5, 1e300}),
        EncodableValue(EncodableList{}),
        EncodableValue(EncodableMap{}),
        nested(),
        EncodableValue(EncodableList(300, EncodableValue("element"))),
    };
    for (const EncodableValue &value : values)
        EXPECT_EQ(roundTrip(value), value) << describe(value);
}

// NaN compares unequal to itself, so it cannot be a row in the equality table above.
TEST(StandardCodec, NaNSurvivesAsNaN)
{
    const EncodableValue back = roundTrip(EncodableValue(std::nan("")));
    ASSERT_NE(back.get<double>(), nullptr);
    EXPECT_TRUE(std::isnan(*back.get<double>()));
}

// Byte layouts from the format's description, so that both ends agree with any other writer.
TEST(StandardCodec, WritesTheDocumentedBytes)
{
    struct Case {
        const char *name;
        EncodableValue value;
        Bytes bytes;
    };
    // Numbers are little-endian. The float64 has its type byte at offset 0, so seven zeros bring
    // the value to offset 8, while the int64 follows its type byte unpadded. The int32 list has
    // used two bytes, so two zeros reach offset 4. In the last row 12, 1, 6 end at offset 3, so
    // five padding bytes are right, not seven. String sizes count UTF-8 bytes, which makes "hé" 3.
    const std::vector<Case> cases = {
        {"null", EncodableValue(), {0}},
        {"true", EncodableValue(true), {1}},
        {"false", EncodableValue(false), {2}},
        {"int32 -2", EncodableValue(int32_t(-2)), {3, 0xfe, 0xff, 0xff, 0xff}},
        {"int64 2^32", EncodableValue(int64_t(1) << 32), {4, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"float64 aligned to 8", EncodableValue(1.0), {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
        {"string", EncodableValue("hé"), {7, 3, 'h', 0xc3, 0xa9}},
        {"uint8 list", EncodableValue(std::vector<uint8_t>{9, 8}), {8, 2, 9, 8}},
        {"int32 list aligned to 4", EncodableValue(std::vector<int32_t>{1}), {9, 1, 0, 0, 1, 0, 0, 0}},
        {"float32 list aligned to 4", EncodableValue(std::vector<float>{1.0f}), {14, 1, 0, 0, 0, 0, 0x80, 0x3f}},
        {"list", EncodableValue(EncodableList{EncodableValue(true), EncodableValue()}), {12, 2, 1, 0}},
        {"map", EncodableValue(EncodableMap{{EncodableValue("a"), EncodableValue(false)}}), {13, 1, 7, 1, 'a', 2}},
        {"list holding a float64 pads from the message start",
         EncodableValue(EncodableList{EncodableValue(0.0)}),
         {12, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(codec::encode(c.value), c.bytes) << c.name;
}

TEST(StandardCodec, SizesUseOneThreeOrFiveBytes)
{
    struct Case {
        size_t size;
        Bytes prefix;
    };
    // After the type byte 8, a size up to 253 is a single byte. 254 announces two little-endian
    // bytes and 255 announces four, so size 254 is written as 254, 254, 0 and size 65536 as 255,
    // 0, 0, 1, 0. The rows sit on both sides of each switch.
    const std::vector<Case> cases = {
        {0, {8, 0}}, {253, {8, 253}}, {254, {8, 254, 254, 0}}, {65535, {8, 254, 0xff, 0xff}}, {65536, {8, 255, 0, 0, 1, 0}},
    };
    for (const Case &c : cases) {
        const Bytes bytes = codec::encode(EncodableValue(std::vector<uint8_t>(c.size, 7)));
        // This has to be fatal: std::equal below reads as many bytes as the prefix has, without
        // checking where the output ends.
        ASSERT_EQ(bytes.size(), c.prefix.size() + c.size) << c.size;
        EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), bytes.begin())) << c.size;
        EXPECT_EQ(roundTrip(EncodableValue(std::vector<uint8_t>(c.size, 7))), EncodableValue(std::vector<uint8_t>(c.size, 7)));
    }
}

TEST(StandardCodec, RefusesMalformedMessages)
{
    Bytes deep;
    // The <= builds kMaxDepth + 1 one-element lists, one inside the other. The null pushed
    // afterwards completes the message, so depth is the one thing left to refuse.
    for (int i = 0; i <= codec::kMaxDepth; ++i) {
        deep.push_back(12);
        deep.push_back(1);
    }
    deep.push_back(0);
    struct Case {
        const char *name;
        Bytes bytes;
    };
    // Sizes must be checked against the bytes that remain: the int64 list claims 200 elements, or
    // 1600 bytes, with one byte after its padding, and 0x0fffffff claims 268435455 list elements.
    // Strings must be strict UTF-8: 0xc0 0xaf spells the slash 0x2f in two bytes, 0xed 0xa0 0x80
    // is U+D800, and 0xf4 0x90 0x80 0x80 is U+110000.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"unknown type", {99}},
        {"the retired large-integer type", {5, 1, '1'}},
        {"truncated int32", {3, 1, 2}},
        {"truncated int64", {4, 1, 2, 3, 4}},
        {"float64 without its padding", {6, 0, 0}},
        {"string longer than the message", {7, 5, 'a'}},
        {"string with a lone continuation byte", {7, 1, 0x80}},
        {"string with an overlong slash", {7, 2, 0xc0, 0xaf}},
        {"string with a surrogate", {7, 3, 0xed, 0xa0, 0x80}},
        {"string past U+10FFFF", {7, 4, 0xf4, 0x90, 0x80, 0x80}},
        {"truncated two-byte size", {8, 254, 1}},
        {"four-byte size far past the end", {8, 255, 0xff, 0xff, 0xff, 0xff}},
        {"int64 list longer than the message", {10, 200, 0, 0, 0, 0, 0, 0, 1}},
        {"list count past the end", {12, 255, 0xff, 0xff, 0xff, 0x0f}},
        {"list with a missing element", {12, 2, 0}},
        {"map with a key and no value", {13, 1, 0}},
        {"trailing bytes", {0, 0}},
        {"nesting deeper than the limit", deep},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(decodeError(c.bytes).empty()) << c.name;
}

TEST(StandardMethodCodec, CallsAndEnvelopesRoundTrip)
{
    const MethodCall call{"setScreenshotEnabled", EncodableValue(EncodableMap{{EncodableValue("enabled"), EncodableValue(false)}})};
    const Bytes callBytes = method_codec::encodeMethodCall(call);
    // A call is two values back to back with no envelope byte: the name as a string of 20 bytes,
    // then the arguments, here a map (13) with one entry, whose key is a 7-byte string and whose
    // value is false (2).
    EXPECT_EQ(callBytes, (Bytes{7,   20,  's', 'e', 't', 'S', 'c', 'r', 'e', 'e', 'n', 's', 'h', 'o', 't', 'E', 'n',
                                'a', 'b', 'l', 'e', 'd', 13,  1,   7,   7,   'e', 'n', 'a', 'b', 'l', 'e', 'd', 2}));
    auto decodedCall = method_codec::decodeMethodCall(callBytes.data(), callBytes.size());
    ASSERT_TRUE(std::holds_alternative<MethodCall>(decodedCall));
    EXPECT_EQ(std::get<MethodCall>(decodedCall).method, "setScreenshotEnabled");
    EXPECT_EQ(std::get<MethodCall>(decodedCall).arguments, call.arguments);

    struct Case {
        const char *name;
        Bytes bytes;
        MethodResponse expected;
    };
    // A response starts with 0 and a value for success, or with 1, a code, a message or null, and
    // details for an error. A stack trace may follow the details; it is accepted, but the expected
    // error does not show it. No bytes at all mean not implemented.
    const std::vector<Case> cases = {
        {"success", method_codec::encodeSuccessEnvelope(EncodableValue("Screen capture protection enabled")),
         MethodResponse(EncodableValue("Screen capture protection enabled"))},
        {"success null", method_codec::encodeSuccessEnvelope(EncodableValue()), MethodResponse(EncodableValue())},
        {"error with details",
         method_codec::encodeErrorEnvelope("SET_WINDOW_DISPLAY_AFFINITY_FAILED", "Failed to apply screen capture protection",
                                           EncodableValue(int32_t(5))),
         MethodResponse(
             MethodError{"SET_WINDOW_DISPLAY_AFFINITY_FAILED", "Failed to apply screen capture protection", EncodableValue(int32_t(5))})},
        {"error without message", method_codec::encodeErrorEnvelope("NO_WINDOW", std::nullopt, EncodableValue()),
         MethodResponse(MethodError{"NO_WINDOW", std::nullopt, EncodableValue()})},
        {"error with a stack trace",
         {1, 7, 1, 'E', 0, 0, 7, 2, 'a', 't'},
         MethodResponse(MethodError{"E", std::nullopt, EncodableValue()})},
        {"not implemented", {}, MethodResponse(NotImplemented{})},
    };
    for (const Case &c : cases) {
        auto decoded = method_codec::decodeResponse(c.bytes.data(), c.bytes.size());
        // The std::get<DecodeError> is evaluated only when the assertion fails; with a decoded
        // response it would throw.
        ASSERT_TRUE(std::holds_alternative<MethodResponse>(decoded)) << c.name << ": " << std::get<DecodeError>(decoded).reason;
        EXPECT_EQ(std::get<MethodResponse>(decoded), c.expected) << c.name;
    }
}

TEST(StandardMethodCodec, RefusesMalformedCallsAndEnvelopes)
{
    // The arguments are required even when null, in which case they take a 0 byte of their own, so
    // a name alone is refused.
    const std::vector<std::pair<const char *, Bytes>> calls = {
        {"empty", {}},
        {"name only", {7, 1, 'm'}},
        {"name not a string", {3, 0, 0, 0, 0, 0}},
        {"trailing bytes", {7, 1, 'm', 0, 0}},
        {"arguments cut short", {7, 1, 'm', 7, 9, 'a'}},
    };
    for (const auto &[name, bytes] : calls)
        EXPECT_TRUE(std::holds_alternative<DecodeError>(method_codec::decodeMethodCall(bytes.data(), bytes.size()))) << name;

    // There is no empty row because an empty response is valid. The message may be null but not a
    // number, and the details must be present even when null. In the last row the zeros after the
    // code E read as null message, null details and null stack trace, with one byte too many.
    const std::vector<std::pair<const char *, Bytes>> responses = {
        {"unknown envelope", {2, 0}},
        {"success without a value", {0}},
        {"success with trailing bytes", {0, 0, 0}},
        {"error code not a string", {1, 3, 1, 0, 0, 0, 0, 0}},
        {"error message a number", {1, 7, 1, 'E', 3, 1, 0, 0, 0, 0}},
        {"error without details", {1, 7, 1, 'E', 0}},
        {"error stack trace a bool", {1, 7, 1, 'E', 0, 0, 1}},
        {"error with bytes after the stack trace", {1, 7, 1, 'E', 0, 0, 0, 0}},
    };
    for (const auto &[name, bytes] : responses)
        EXPECT_TRUE(std::holds_alternative<DecodeError>(method_codec::decodeResponse(bytes.data(), bytes.size()))) << name;
}
