/*
 * Converts between nested TensorValue data and the flat bytes of a tensor. On the way in,
 * convertValue walks lists depth first and appends each leaf in the tensor's element type; on the
 * way out, the bytes become a flat list that ListShape::reshape nests by the shape. String tensors
 * bypass this with a block of their own, written by encodeStrings and read by decodeStrings.
 */
#include "litert/byte_conversion_utils.h"

#include "litert/list_shape.h"
#include "litert/litert_errors.h"

#include <QStringDecoder>

#include <cmath>
#include <cstring>

namespace tolvic {

namespace {

template<typename T>
void append(std::vector<uint8_t> &out, T value)
{
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T)); // the platforms this runs on are little-endian
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

template<typename T>
T read(const uint8_t *at)
{
    // Copied with memcpy because the address may not be aligned for T. The caller must make sure
    // that sizeof(T) bytes are there.
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

[[noreturn]] void wrongElement(const TensorValue &element, TensorType type)
{
    throw ByteConversionError(QStringLiteral("The input element is ") + element.typeName() + QStringLiteral(" while tensor data type is ")
                              + tensorTypeToString(type));
}

void convertElement(const TensorValue &element, TensorType type, std::vector<uint8_t> &out)
{
    switch (type) {
    case TensorType::float32:
        if (!element.isNumber())
            wrongElement(element, type);
        append(out, static_cast<float>(element.toNumber()));
        return;
    case TensorType::float16:
        if (!element.isNumber())
            wrongElement(element, type);
        append(out, ByteConversionUtils::float32ToFloat16(element.toNumber()));
        return;
    case TensorType::int32:
        if (!element.isInteger())
            wrongElement(element, type);
        // Keeps the low 32 bits, so values out of range wrap and do not fail: 4294967295 is stored
        // as -1.
        append(out, static_cast<int32_t>(static_cast<uint32_t>(element.toInteger())));
        return;
    case TensorType::int64:
        if (!element.isInteger())
            wrongElement(element, type);
        append(out, element.toInteger());
        return;
    case TensorType::int16:
        if (!element.isInteger())
            wrongElement(element, type);
        // Keeps the low 16 bits: 70000 is stored as 4464.
        append(out, static_cast<uint16_t>(element.toInteger()));
        return;
    case TensorType::int8:
    case TensorType::uint8:
        if (!element.isInteger())
            wrongElement(element, type);
        // Signed and unsigned bytes share this case because their low 8 bits are the same: -1 and
        // 255 are both stored as 0xff.
        out.push_back(static_cast<uint8_t>(element.toInteger()));
        return;
    case TensorType::string: {
        if (!element.isText())
            wrongElement(element, type);
        // A lone text becomes a complete block with a count of 1.
        const std::vector<uint8_t> block = ByteConversionUtils::encodeStrings(QStringList{element.toText()});
        out.insert(out.end(), block.begin(), block.end());
        return;
    }
    default:
        throw TfLiteArgumentError(QStringLiteral("The input data tfliteType ") + element.typeName() + QStringLiteral(" is unsupported"));
    }
}

bool allTexts(const TensorValue::List &items)
{
    // True for an empty list too, which is why convertValue tests for emptiness separately.
    for (const TensorValue &item : items) {
        if (!item.isText())
            return false;
    }
    return true;
}

void convertValue(const TensorValue &value, TensorType type, std::vector<uint8_t> &out)
{
    // Raw bytes are taken as already encoded and appended whatever the tensor type is. These
    // branches come first so that no element check is applied to them.
    if (value.isByteList()) {
        const auto &bytes = value.toByteList();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else if (value.isByteBuffer()) {
        if (const auto &buffer = value.toByteBuffer())
            out.insert(out.end(), buffer->begin(), buffer->end());
    } else if (type == TensorType::string && value.isText()) {
        // A list of texts has to be encoded in one go, since the block has a single count and
        // offsets that span all its strings; converting item by item would write a separate block
        // for each.
        convertElement(value, type, out);
    } else if (type == TensorType::string && value.isList() && !value.toList().empty() && allTexts(value.toList())) {
        QStringList texts;
        for (const TensorValue &item : value.toList())
            texts << item.toText();
        const std::vector<uint8_t> block = ByteConversionUtils::encodeStrings(texts);
        out.insert(out.end(), block.begin(), block.end());
    } else if (value.isList()) {
        // Recursion flattens the nesting in row-major order: [[1, 2], [3, 4]] is written as 1, 2,
        // 3, 4. The lengths of the rows are not compared.
        for (const TensorValue &item : value.toList())
            convertValue(item, type, out);
    } else {
        convertElement(value, type, out);
    }
}

} // namespace

std::vector<uint8_t> ByteConversionUtils::convertObjectToBytes(const TensorValue &value, TensorType type)
{
    if (value.isByteList())
        return value.toByteList();
    std::vector<uint8_t> out;
    convertValue(value, type, out);
    return out;
}

TensorValue ByteConversionUtils::convertBytesToObject(const std::vector<uint8_t> &bytes, TensorType type, const std::vector<int> &shape)
{
    TensorValue::List elements;
    ListShape::ElementKind kind = ListShape::ElementKind::integer;
    const uint8_t *data = bytes.data();
    const size_t size = bytes.size();
    // The loops over wider elements stop at the last whole one, so 10 bytes of float32 give two
    // values and the last two bytes are ignored.
    switch (type) {
    case TensorType::float32:
        kind = ListShape::ElementKind::real;
        for (size_t i = 0; i + 4 <= size; i += 4)
            elements.emplace_back(static_cast<double>(read<float>(data + i)));
        break;
    case TensorType::float16:
        kind = ListShape::ElementKind::real;
        for (size_t i = 0; i + 2 <= size; i += 2)
            elements.emplace_back(static_cast<double>(float16ToFloat32(read<uint16_t>(data + i))));
        break;
    case TensorType::int32:
        for (size_t i = 0; i + 4 <= size; i += 4)
            elements.emplace_back(static_cast<int64_t>(read<int32_t>(data + i)));
        break;
    case TensorType::int64:
        for (size_t i = 0; i + 8 <= size; i += 8)
            elements.emplace_back(read<int64_t>(data + i));
        break;
    case TensorType::int16:
        for (size_t i = 0; i + 2 <= size; i += 2)
            elements.emplace_back(static_cast<int64_t>(read<int16_t>(data + i)));
        break;
    case TensorType::int8:
        // The cast to int8_t restores the sign: 0xff reads as -1 here and as 255 for uint8.
        for (size_t i = 0; i < size; ++i)
            elements.emplace_back(static_cast<int64_t>(static_cast<int8_t>(data[i])));
        break;
    case TensorType::uint8:
        for (size_t i = 0; i < size; ++i)
            elements.emplace_back(static_cast<int64_t>(data[i]));
        break;
    // Strings return early and ignore the shape: the texts a and b come back as one outer list
    // holding the list of both.
    case TensorType::string: {
        TensorValue::List texts;
        for (const QString &text : decodeStrings(bytes))
            texts.emplace_back(text);
        TensorValue::List outer;
        outer.emplace_back(std::move(texts));
        return TensorValue(std::move(outer));
    }
    default:
        throw TfLiteUnsupportedError(tensorTypeToString(type) + QStringLiteral(" is not Supported."));
    }
    return ListShape::reshape(TensorValue(std::move(elements)), shape, kind);
}

uint16_t ByteConversionUtils::float32ToFloat16(double value)
{
    // Works on the bits of the 32-bit value: 1 sign bit, 8 exponent bits and 23 mantissa bits
    // become 1, 5 and 10.
    const float single = static_cast<float>(value);
    uint32_t bits;
    std::memcpy(&bits, &single, sizeof bits);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const int exponent = static_cast<int>((bits >> 23) & 0xffu);
    const uint32_t mantissa = bits & 0x7fffffu;
    // Zero and 32-bit subnormals lie far below the half range and become zero with the sign kept.
    if (exponent == 0)
        return sign;
    if (exponent == 255)
        return static_cast<uint16_t>(sign | 0x7c00u);
    // Moves the exponent from a bias of 127 to one of 15: 1.0 has exponent 127, giving 15 and the
    // result 0x3c00. For 65536 it gives 31, which is beyond the finite range and becomes infinity.
    const int e = exponent - 127 + 15;
    if (e >= 31)
        return static_cast<uint16_t>(sign | 0x7c00u);
    // Magnitudes below 2^-14 become signed zero, so this direction produces no half subnormals
    // although float16ToFloat32 can read them.
    if (e <= 0)
        return sign;
    uint32_t half = (static_cast<uint32_t>(e) << 10) | (mantissa >> 13);
    // The highest of the 13 dropped bits decides the rounding, so an exact half rounds up in
    // magnitude: 1 + 2^-11 has mantissa 0x1000 and gives 0x3c01.
    if (mantissa & 0x1000u)
        half += 1; // a carry runs into the exponent; from 0x7bff it gives infinity
    return static_cast<uint16_t>(sign | half);
}

float ByteConversionUtils::float16ToFloat32(uint16_t bits)
{
    const bool negative = (bits & 0x8000u) != 0;
    const int exponent = (bits >> 10) & 0x1f;
    const int mantissa = bits & 0x3ff;
    float magnitude;
    // Exponent 0 marks subnormals, with no implicit leading bit and steps of 2^-24. Normal values
    // add that bit as 1024: 0x3c00 has exponent 15 and mantissa 0, so 1024 * 2^-10 = 1.
    if (exponent == 0)
        magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31)
        magnitude = mantissa == 0 ? INFINITY : NAN;
    else
        magnitude = std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
    return negative ? -magnitude : magnitude;
}

std::vector<uint8_t> ByteConversionUtils::encodeStrings(const QStringList &texts)
{
    // Encoded up front because the offsets count UTF-8 bytes, not QString characters.
    std::vector<QByteArray> utf8;
    utf8.reserve(static_cast<size_t>(texts.size()));
    for (const QString &text : texts)
        utf8.push_back(text.toUtf8());
    std::vector<uint8_t> out;
    append(out, static_cast<int32_t>(utf8.size()));
    // The text starts after the count and n + 1 offsets of 4 bytes each. For the texts ab and c
    // that is 16, so the offsets are 16, 18 and 19 and the block is 19 bytes long.
    int32_t offset = static_cast<int32_t>((utf8.size() + 2) * 4);
    for (const QByteArray &bytes : utf8) {
        append(out, offset);
        offset += static_cast<int32_t>(bytes.size());
    }
    // The extra offset marks the end of the last text, so a reader gets every length from two
    // neighbouring offsets.
    append(out, offset);
    for (const QByteArray &bytes : utf8)
        out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

QStringList ByteConversionUtils::decodeStrings(const std::vector<uint8_t> &bytes)
{
    const auto malformed = [] { return TfLiteArgumentError(QStringLiteral("Malformed string tensor")); };
    if (bytes.size() < 4)
        throw malformed();
    const int32_t count = read<int32_t>(bytes.data());
    // Ensures that the count and all n + 1 offsets can be read. The 64-bit arithmetic keeps a huge
    // count from overflowing and slipping past the test.
    if (count < 0 || (static_cast<uint64_t>(count) + 2) * 4 > bytes.size())
        throw malformed();
    QStringList texts;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t begin = read<int32_t>(bytes.data() + 4 + 4 * i);
        const int32_t end = read<int32_t>(bytes.data() + 8 + 4 * i);
        // Equal offsets are allowed and give an empty text.
        if (begin < 0 || end < begin || static_cast<size_t>(end) > bytes.size())
            throw malformed();
        // A new stateless decoder for each text reports a character cut off at the end as an error
        // and carries nothing over to the next text.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // Assigning to a QString performs the decoding, so hasError() below is meaningful only
        // after this line.
        QString text = decoder.decode(QByteArrayView(bytes.data() + begin, end - begin));
        if (decoder.hasError())
            throw TfLiteArgumentError(QStringLiteral("Malformed UTF-8 in string tensor"));
        texts << text;
    }
    return texts;
}

} // namespace tolvic
