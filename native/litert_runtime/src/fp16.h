/*
 * Converts half-precision floats to single precision by moving the sign, exponent and mantissa
 * bits into their new places.
 */
#pragma once

#include <cstdint>
#include <cstring>

namespace tolvic::litert {

// Exact IEEE 754 half to single precision: subnormals normalised, infinities and NaN kept.
inline float halfToFloat(uint16_t h)
{
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            exponent = 127 - 15 + 1;
            // Shifts the leading one into the implicit-bit position, lowering the exponent each
            // time: 0x0001 takes ten shifts, ends with exponent 103 and gives 2^-24.
            while ((mantissa & 0x400u) == 0) {
                mantissa <<= 1;
                --exponent;
            }
            bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
        }
    } else if (exponent == 31) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace tolvic::litert
