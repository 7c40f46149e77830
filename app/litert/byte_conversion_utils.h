#pragma once

#include "litert/tensor_type.h"
#include "litert/tensor_value.h"

#include <QStringList>

#include <cstdint>
#include <vector>

namespace tolvic {

// Converts values to the little-endian bytes of a tensor of a given element type, and back.
class ByteConversionUtils {
public:
    // The bytes to copy into a tensor of `type`. Byte lists and byte buffers pass unchanged, a
    // text (or a list of texts) for a string tensor becomes the string-tensor block, any other
    // list is converted element by element. An element of the wrong kind fails with
    // ByteConversionError; an element type without a conversion with "The input data tfliteType ...".
    static std::vector<uint8_t> convertObjectToBytes(const TensorValue &value, TensorType type);

    // The nested list of `shape` that the bytes of a tensor of `type` stand for (reals for float32
    // and float16, integers for the integer types). For a string tensor: a one-element list holding
    // the list of texts. Other types fail with "<type> is not Supported.".
    static TensorValue convertBytesToObject(const std::vector<uint8_t> &bytes, TensorType type, const std::vector<int> &shape);

    // IEEE 754 half precision; single-precision subnormals flush to zero, NaN becomes infinity,
    // the mantissa rounds half up.
    static uint16_t float32ToFloat16(double value);
    static float float16ToFloat32(uint16_t bits);

    // The string-tensor block: count, count + 1 offsets, then the UTF-8 bytes of the texts.
    static std::vector<uint8_t> encodeStrings(const QStringList &texts);
    static QStringList decodeStrings(const std::vector<uint8_t> &bytes);
};

} // namespace tolvic
