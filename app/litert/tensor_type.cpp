/*
 * Maps the library's numeric type codes to TensorType and to printable names.
 */
#include "litert/tensor_type.h"

#include <array>

namespace tolvic {

namespace {

// Indexed by type code, so the order must match TensorType.
constexpr std::array<const char *, 19> kNames = {
    "noType",  "float32", "int32",      "uint8",  "int64",    "string",  "boolean", "int16",  "complex64", "int8",
    "float16", "float64", "complex128", "uint64", "resource", "variant", "uint32",  "uint16", "int4",
};

} // namespace

TensorType tensorTypeFromValue(int32_t code)
{
    // Checked before the cast, so the name table is never indexed past its end: code 19 or -1
    // gives noType.
    if (code < 0 || code >= static_cast<int32_t>(kNames.size()))
        return TensorType::noType;
    return static_cast<TensorType>(code);
}

QString tensorTypeToString(TensorType type)
{
    return QStringLiteral("TensorType.") + QLatin1String(kNames[static_cast<size_t>(type)]);
}

} // namespace tolvic
