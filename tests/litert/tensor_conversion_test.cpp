/*
 * Checks the conversion of nested tensor values to raw tensor bytes and back, along with the
 * helpers that find, compare, flatten and rebuild shapes. Expected bytes are written out low byte
 * first or taken from real floats by floatBytes, and expected values are built as nested lists,
 * with ints for rows of integers. Half-precision numbers and string blocks are also tested
 * directly, because a fault there would be hard to place in a whole conversion. Failures are
 * compared by their full message through errorText where the wording counts, and by exception type
 * elsewhere. The tests share no state and can run in any order.
 */
#include "litert/byte_conversion_utils.h"
#include "litert/list_shape.h"
#include "litert/litert_errors.h"
#include "litert/shape_helpers.h"
#include "litert/tensor_helpers.h"
#include "support/qt_printers.h"
#include "litert/litert_test_support.h"
#include "litert/tensor_value_printer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace tolvic;
using tolvic::test::errorText;

namespace {

using Bytes = std::vector<uint8_t>;
using L = TensorValue::List;

// Copies each float's memory in the host's byte order, so the result matches the hand-written
// low-byte-first lists only on a little-endian machine, where 1.0f gives 00 00 80 3f.
Bytes floatBytes(std::initializer_list<float> values)
{
    Bytes out;
    for (float v : values) {
        unsigned char b[4];
        std::memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

// Builds a flat list whose elements are of the integer kind, which matters because the conversions
// choose by kind: the same numbers written as 1.0 would be reals.
TensorValue ints(std::initializer_list<int> values)
{
    L list;
    for (int v : values)
        list.emplace_back(v);
    return TensorValue(list);
}

TEST(ConvertObjectToBytes, ByteListPassesUnchangedWhateverTheType)
{
    const Bytes bytes{1, 2, 3};
    // Three bytes are no whole number of 4-byte floats, yet they pass: bytes count as already
    // converted, and their length is not checked here.
    EXPECT_EQ(ByteConversionUtils::convertObjectToBytes(TensorValue(bytes), TensorType::float32), bytes);
    // Bytes held through a shared buffer are a separate kind of value and must pass in the same
    // way.
    auto buffer = std::make_shared<std::vector<uint8_t>>(Bytes{9, 8});
    EXPECT_EQ(ByteConversionUtils::convertObjectToBytes(TensorValue(buffer), TensorType::int64), (Bytes{9, 8}));
}

TEST(ConvertObjectToBytes, ElementsByTensorType)
{
    // An integer given to a float32 tensor is written as 1.0.
    EXPECT_EQ(ByteConversionUtils::convertObjectToBytes(TensorValue(1), TensorType::float32), floatBytes({1.0f}));
    // Each element is converted by its own kind, so an integer may stand next to a real in one
    // list.
    EXPECT_EQ(ByteConversionUtils::convertObjectToBytes(TensorValue::list({1.5, 2}), TensorType::float32), floatBytes({1.5f, 2.0f}));
    // 1.0 is 0x3c00 as a half, and the low byte comes first.
    EXPECT_EQ(ByteConversionUtils::convertObjectToBytes(TensorValue(1.0), TensorType::float16), (Bytes{0x00, 0x3c}));
    EXPECT_EQ(ByteConversionUtils::convertObjectToBytes(TensorValue(-2), TensorType::int32), (Bytes{0xfe, 0xff, 0xff, 0xff}));
    // Only the low bits are kept.
    EXPECT_EQ(ByteConversionUtils::convertObjectToBytes(TensorValue(int64_t{0x1'0000'0005}), TensorType::int32), (Bytes{5, 0, 0, 0}));
    EXPECT_EQ(ByteConversionUtils::convertObjectToBytes(TensorValue(-2), TensorType::int16), (Bytes{0xfe, 0xff}));
    EXPECT_EQ(ByteConversionUtils::convertObjectToBytes(TensorValue(-1), TensorType::int8), (Bytes{0xff}));
    // 257 is 0x101, of which the low byte 1 remains; the value is neither clamped nor refused.
    EXPECT_EQ(ByteConversionUtils::convertObjectToBytes(TensorValue(257), TensorType::uint8), (Bytes{1}));
    // The parentheses matter: Bytes(8, 0xff) is eight bytes of 0xff, while braces would make a
    // list of the two bytes 8 and 0xff.
    EXPECT_EQ(ByteConversionUtils::convertObjectToBytes(TensorValue(int64_t{-1}), TensorType::int64), Bytes(8, 0xff));
    // Nested lists are converted element by element in row-major order.
    EXPECT_EQ(ByteConversionUtils::convertObjectToBytes(TensorValue::list({ints({1, 2}), ints({3, 4})}), TensorType::uint8),
              (Bytes{1, 2, 3, 4}));
}

TEST(ConvertObjectToBytes, WrongElementKindFailsNamingBoth)
{
    // Integers widen to float32, but a real is not cut down to an integer, even when it is whole
    // as here.
    const QString text =
        errorText<ByteConversionError>([] { ByteConversionUtils::convertObjectToBytes(TensorValue(1.0), TensorType::int32); });
    EXPECT_EQ(text, QStringLiteral("The input element is double while tensor data type is TensorType.int32"));
    EXPECT_EQ(errorText<ByteConversionError>([] { ByteConversionUtils::convertObjectToBytes(TensorValue("x"), TensorType::float32); }),
              QStringLiteral("The input element is String while tensor data type is TensorType.float32"));
    // A boolean tensor has no conversion.
    EXPECT_EQ(errorText<TfLiteArgumentError>([] { ByteConversionUtils::convertObjectToBytes(TensorValue(1), TensorType::boolean); }),
              QStringLiteral("The input data tfliteType int is unsupported"));
    // The way back from bytes reports a boolean tensor with another exception type than the way
    // there, so callers must handle both.
    EXPECT_EQ(errorText<TfLiteUnsupportedError>([] { ByteConversionUtils::convertBytesToObject(Bytes{1}, TensorType::boolean, {1}); }),
              QStringLiteral("TensorType.boolean is not Supported."));
}

TEST(StringTensor, BlockLayoutAndBack)
{
    const Bytes block = ByteConversionUtils::convertObjectToBytes(TensorValue::list({"a", "bc"}), TensorType::string);
    // The header is the count, one start offset for each text and the end of the last: 4 * (1 + 2
    // + 1) = 16 bytes. So "a" starts at 16, "bc" at 17, and the block ends at 19. Offsets count
    // from the start of the block.
    const Bytes expected{2, 0, 0, 0, 16, 0, 0, 0, 17, 0, 0, 0, 19, 0, 0, 0, 'a', 'b', 'c'};
    EXPECT_EQ(block, expected);
    // One text alone is a block of one.
    EXPECT_EQ(ByteConversionUtils::convertObjectToBytes(TensorValue("a"), TensorType::string),
              (Bytes{1, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0, 'a'}));
    const TensorValue decoded = ByteConversionUtils::convertBytesToObject(block, TensorType::string, {2});
    // Decoded texts come back with one more list around them: shape {2} gives [["a", "bc"]].
    EXPECT_EQ(decoded, TensorValue::list({TensorValue::list({"a", "bc"})}));
    // Non-ASCII texts travel as UTF-8.
    const Bytes umlaut = ByteConversionUtils::convertObjectToBytes(TensorValue(QStringLiteral("ä")), TensorType::string);
    // A block of one text has a 12-byte header, and the letter takes two bytes in UTF-8.
    EXPECT_EQ(umlaut.size(), 14u);
    EXPECT_EQ(ByteConversionUtils::decodeStrings(umlaut), QStringList{QStringLiteral("ä")});
}

TEST(StringTensor, MalformedBlocksFail)
{
    // Each block breaks one rule. A count of 5 needs a header of 4 * (5 + 2) = 28 bytes where only
    // 8 are present, an end offset of 40 lies outside a block of 13 bytes, and 0xc3 opens a
    // two-byte sequence whose second byte is absent.
    const std::vector<Bytes> malformed{
        {1, 0},                                       // shorter than the count
        {5, 0, 0, 0, 12, 0, 0, 0},                    // offsets beyond the block
        {1, 0, 0, 0, 12, 0, 0, 0, 40, 0, 0, 0, 'a'},  // end past the block
        {1, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0, 0xc3}, // cut UTF-8 sequence
    };
    for (const Bytes &bytes : malformed)
        EXPECT_THROW(ByteConversionUtils::decodeStrings(bytes), TfLiteArgumentError);
}

TEST(ConvertBytesToObject, ReadsAndReshapesByType)
{
    EXPECT_EQ(ByteConversionUtils::convertBytesToObject(floatBytes({1, 2, 3, 4}), TensorType::float32, {2, 2}),
              TensorValue::list({TensorValue::list({1.0, 2.0}), TensorValue::list({3.0, 4.0})}));
    // The byte 0xff is -1 here and 255 in the uint8 case that follows: the tensor type alone
    // decides about the sign.
    EXPECT_EQ(ByteConversionUtils::convertBytesToObject(Bytes{0xff, 0x01}, TensorType::int8, {2}), ints({-1, 1}));
    EXPECT_EQ(ByteConversionUtils::convertBytesToObject(Bytes{0xff, 0x01}, TensorType::uint8, {1, 2}), TensorValue::list({ints({255, 1})}));
    EXPECT_EQ(ByteConversionUtils::convertBytesToObject(Bytes{0xfe, 0xff}, TensorType::int16, {1}), ints({-2}));
    // Low byte first, the pairs read as 0x3c00 and 0xc000.
    EXPECT_EQ(ByteConversionUtils::convertBytesToObject(Bytes{0x00, 0x3c, 0x00, 0xc0}, TensorType::float16, {2}),
              TensorValue::list({1.0, -2.0}));
    // Three elements cannot fill the four places of a 2 by 2 shape, and nothing is padded.
    EXPECT_THROW(ByteConversionUtils::convertBytesToObject(floatBytes({1, 2, 3}), TensorType::float32, {2, 2}), TfLiteArgumentError);
}

TEST(HalfPrecision, Float32ToFloat16)
{
    struct Case {
        double value;
        uint16_t bits;
    };
    // Halves between 1 and 2 lie 1/1024 apart, so 1 + 1/2048 is exactly in the middle. It goes up
    // to 0x3c01, where rounding ties to even would give 0x3c00. 1.9999 lies nearer to 2 than to
    // the largest half below it, 1 + 1023/1024, so the fraction overflows and raises the exponent.
    // At the top the step is 32: 65519 still falls back to 65504, while 65520 is the middle and
    // goes up to infinity.
    const std::vector<Case> cases{
        {1.0, 0x3c00},          {65504.0, 0x7bff},                             // the largest half
        {65536.0, 0x7c00},                                                     // 2^16: infinity
        {1e-8, 0x0000},                                                        // too small: zero
        {-1e-8, 0x8000},                                                       // with its sign
        {1.9999, 0x4000},                                                      // the rounding carries into the exponent
        {-2.0, 0xc000},         {0.5, 0x3800},     {1.0 + 1.0 / 2048, 0x3c01}, // the next lower bit set rounds up
        {std::nan(""), 0x7c00},                                                // NaN becomes infinity
        {-INFINITY, 0xfc00},    {65519.0, 0x7bff}, {65520.0, 0x7c00},          // rounds up into infinity
    };
    for (const Case &c : cases)
        EXPECT_EQ(ByteConversionUtils::float32ToFloat16(c.value), c.bits) << c.value;
}

TEST(HalfPrecision, Float16ToFloat32)
{
    // The smallest subnormal is read exactly, although the other direction never writes one.
    EXPECT_EQ(ByteConversionUtils::float16ToFloat32(0x0001), std::ldexp(1.0f, -24));
    // All exponent bits set with a fraction other than zero means NaN; with a zero fraction, as in
    // the next two lines, it means infinity.
    EXPECT_TRUE(std::isnan(ByteConversionUtils::float16ToFloat32(0x7c01)));
    EXPECT_EQ(ByteConversionUtils::float16ToFloat32(0x7c00), INFINITY);
    EXPECT_EQ(ByteConversionUtils::float16ToFloat32(0xfc00), -INFINITY);
    EXPECT_EQ(ByteConversionUtils::float16ToFloat32(0x3c00), 1.0f);
    // The highest finite exponent with a full fraction: (1 + 1023/1024) * 2^15 = 65504.
    EXPECT_EQ(ByteConversionUtils::float16ToFloat32(0x7bff), 65504.0f);
    EXPECT_EQ(ByteConversionUtils::float16ToFloat32(0x03ff), std::ldexp(1023.0f, -24)); // largest subnormal
    // Minus zero compares equal to zero, so only the sign bit can show that the sign was kept.
    EXPECT_TRUE(std::signbit(ByteConversionUtils::float16ToFloat32(0x8000)));
    // Every finite half survives the round trip.
    for (uint32_t bits = 0; bits < 0x10000; ++bits) {
        // The loop counts in 32 bits because a 16-bit counter would wrap to 0 before reaching
        // 0x10000 and never end.
        const uint16_t half = static_cast<uint16_t>(bits);
        // The mask takes the five exponent bits. None set also covers both zeros, so they are
        // skipped too.
        if ((half & 0x7c00) == 0x7c00 || (half & 0x7c00) == 0)
            continue; // infinities, NaN and subnormals (which flush to zero on the way back)
        // ASSERT stops at the first mismatch; otherwise one fault could print tens of thousands of
        // lines.
        ASSERT_EQ(ByteConversionUtils::float32ToFloat16(ByteConversionUtils::float16ToFloat32(half)), half) << bits;
    }
}

TEST(ComputeShapeOf, ShapesAndRaggedLists)
{
    EXPECT_EQ(computeShapeOf(TensorValue::list({ints({1, 2, 3}), ints({4, 5, 6})})), (std::vector<int>{2, 3}));
    // A number alone has no dimensions, so its shape is empty, which is not an error.
    EXPECT_EQ(computeShapeOf(TensorValue(3.0)), std::vector<int>{});
    EXPECT_EQ(errorText<TfLiteArgumentError>([] {
                  // The first sublist sets the expected length. Dimensions count from 0 with the
                  // outer list, so the sublists are dimension 1.
                  computeShapeOf(TensorValue::list({ints({1, 2}), ints({3})}));
              }),
              QStringLiteral("Mismatched lengths 2 and 1 in dimension 1"));
    EXPECT_EQ(errorText<TfLiteArgumentError>([] { computeShapeOf(TensorValue(L{})); }), QStringLiteral("Array lengths cannot be 0."));
    // A number where a list belongs fails too.
    EXPECT_THROW(computeShapeOf(TensorValue::list({ints({1, 2}), TensorValue(3)})), TfLiteArgumentError);
}

TEST(ListShape, ShapeCountAndFlatten)
{
    const TensorValue nested = TensorValue::list({TensorValue::list({1, 2.5}), TensorValue::list({"x", 4})});
    EXPECT_EQ(ListShape::shape(nested), (std::vector<int>{2, 2}));
    // An empty list gives an empty shape here, whereas computeShapeOf refuses it.
    EXPECT_EQ(ListShape::shape(TensorValue(L{})), std::vector<int>{});
    // Counts elements of every kind, 2 * 2 = 4, unlike flatten, which leaves out those of other
    // kinds without an error.
    EXPECT_EQ(ListShape::computeNumElements(nested), 4);
    EXPECT_EQ(ListShape::flatten(nested, ListShape::ElementKind::integer), (L{TensorValue(1), TensorValue(4)}));
    EXPECT_EQ(ListShape::flatten(nested, ListShape::ElementKind::real), (L{TensorValue(2.5)}));
    EXPECT_EQ(ListShape::flatten(nested, ListShape::ElementKind::text), (L{TensorValue("x")}));
}

TEST(ListShape, Reshape)
{
    const TensorValue flat = ints({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(ListShape::reshape(flat, {2, 3}, ListShape::ElementKind::integer), TensorValue::list({ints({1, 2, 3}), ints({4, 5, 6})}));
    EXPECT_EQ(ListShape::reshape(flat, {6}, ListShape::ElementKind::integer), flat);
    // The shape's product is compared with the number of elements found, 4 against 6; the surplus
    // is not dropped.
    EXPECT_EQ(errorText<TfLiteArgumentError>([&] { ListShape::reshape(flat, {4}, ListShape::ElementKind::integer); }),
              QStringLiteral("Total elements mismatch expected: 4 elements for shape: [4] but found 6"));
    // Six dimensions: element [0][0][1][0][0][1] is flat[5].
    const TensorValue deep = ListShape::reshape(flat, {1, 1, 2, 1, 1, 3}, ListShape::ElementKind::integer);
    EXPECT_EQ(ListShape::shape(deep), (std::vector<int>{1, 1, 2, 1, 1, 3}));
    // Only the third and the last dimension are larger than 1, so the indices 1 and 2 lead to 1 *
    // 3 + 2 = 5, and flat[5] is 6.
    EXPECT_EQ(deep.toList()[0].toList()[0].toList()[1].toList()[0].toList()[0].toList()[2], TensorValue(6));
    // Elements of another kind are not collected: one dimension gives what was collected, more
    // dimensions cannot be filled.
    EXPECT_EQ(ListShape::reshape(TensorValue::list({1, 2.0}), {2}, ListShape::ElementKind::integer), ints({1}));
    // Only the integer 1 is collected, one element for two places.
    EXPECT_THROW(ListShape::reshape(TensorValue::list({1, 2.0}), {1, 2}, ListShape::ElementKind::integer), TfLiteArgumentError);
}

TEST(GetInputShapeIfDifferent, ComparesWithTheTensor)
{
    const TensorValue input = allocTensorShape({1, 2, 2, 3});
    // No value means that the tensor can stay as it is; otherwise the result is the input's own
    // shape, not the tensor's.
    EXPECT_EQ(getInputShapeIfDifferent(input, {1, 2, 2, 3}), std::nullopt);
    EXPECT_EQ(getInputShapeIfDifferent(input, {1, 4, 4, 3}), (std::vector<int>{1, 2, 2, 3}));
    // A different number of dimensions counts as different, even where the leading ones agree.
    EXPECT_EQ(getInputShapeIfDifferent(input, {1, 2, 2}), (std::vector<int>{1, 2, 2, 3}));
    // Bytes never resize.
    EXPECT_EQ(getInputShapeIfDifferent(TensorValue(Bytes(4)), {7}), std::nullopt);
}

TEST(DuplicateList, ReplacesTopLevelOrFailsOnShape)
{
    TensorValue destination = allocTensorShape({2, 3});
    const TensorValue source = TensorValue::list({ints({1, 2, 3}), ints({4, 5, 6})});
    duplicateList(source, destination);
    EXPECT_EQ(destination, source);
    TensorValue other = allocTensorShape({3, 2});
    // Both hold six elements, but the shapes decide. The message names the source's shape first
    // and the destination's second.
    EXPECT_EQ(errorText<TfLiteArgumentError>([&] { duplicateList(source, other); }),
              QStringLiteral("Output object shape mismatch, interpreter returned output of shape: [2, 3] while shape of output provided as "
                             "argument in run is: [3, 2]"));
    // The shapes are compared before anything is written, so a failed copy leaves the destination
    // as it was.
    EXPECT_EQ(other, allocTensorShape({3, 2}));
}

TEST(FlattenDynamicTensor, NumbersInRowMajorOrder)
{
    // The sublists have different lengths: flattening does not ask for a regular shape.
    EXPECT_EQ(flattenDynamicTensor(TensorValue::list({TensorValue::list({1.5, 2.5}), TensorValue::list({3.5})})),
              (std::vector<float>{1.5f, 2.5f, 3.5f}));
    // Deeper than four levels, integers among them.
    const TensorValue deep =
        TensorValue::list({TensorValue::list({TensorValue::list({TensorValue::list({TensorValue::list({1, 2.25})})})})});
    EXPECT_EQ(flattenDynamicTensor(deep), (std::vector<float>{1.0f, 2.25f}));
    // Rounded to single precision.
    EXPECT_EQ(flattenDynamicTensor(TensorValue::list({0.1})), std::vector<float>{0.1f});
    // One element that is no number fails the whole call, and the real before it is not returned.
    // The type is a state error, not the argument error of the shape helpers.
    EXPECT_EQ(errorText<TfLiteStateError>([] {
                  flattenDynamicTensor(TensorValue::list({1.0, "text"}));
              }),
              QStringLiteral("Unexpected output element type: String"));
    // A default-constructed value is refused as well and does not give an empty result.
    EXPECT_THROW(flattenDynamicTensor(TensorValue()), TfLiteStateError);
}

TEST(AllocTensorShape, ZeroFilledNestedLists)
{
    const TensorValue zeros = allocTensorShape({2, 3});
    EXPECT_EQ(zeros, TensorValue::list({TensorValue::list({0.0, 0.0, 0.0}), TensorValue::list({0.0, 0.0, 0.0})}));
    // The filling is the real 0.0, not the integer 0.
    EXPECT_TRUE(zeros.toList()[0].toList()[0].isReal());
    // No dimensions give an empty list, not a single zero.
    EXPECT_EQ(allocTensorShape({}), TensorValue(L{}));
    const TensorValue image = createNHWCTensor4D(4, 5);
    // The arguments set the two middle dimensions; the leading 1 and the trailing 3 are fixed.
    EXPECT_EQ(ListShape::shape(image), (std::vector<int>{1, 4, 5, 3}));
    // 1 * 4 * 5 * 3 = 60 elements.
    EXPECT_EQ(flattenDynamicTensor(image), std::vector<float>(60, 0.0f));
}

} // namespace
