#pragma once

#include <QString>

#include <cstdint>

namespace tolvic {

// A tensor's element type with the inference library's numeric type code.
enum class TensorType : int32_t {
    noType = 0,
    float32 = 1,
    int32 = 2,
    uint8 = 3,
    int64 = 4,
    string = 5,
    boolean = 6,
    int16 = 7,
    complex64 = 8,
    int8 = 9,
    float16 = 10,
    float64 = 11,
    complex128 = 12,
    uint64 = 13,
    resource = 14,
    variant = 15,
    uint32 = 16,
    uint16 = 17,
    int4 = 18,
};

// The type with that code; noType for any other code.
TensorType tensorTypeFromValue(int32_t code);

// "TensorType." followed by the type's name.
QString tensorTypeToString(TensorType type);

} // namespace tolvic
