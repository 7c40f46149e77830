#pragma once

#include "tolvic_engine/encodable_value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvic::engine {

using Bytes = std::vector<uint8_t>;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const uint8_t *text, size_t size);

// A message that does not follow the codec, with what went wrong where.
struct DecodeError {
    std::string reason;
};

template<typename T>
using Decoded = std::variant<T, DecodeError>;

// The standard message codec: one type byte per value, sizes as one byte below 254, 254 then
// two bytes, or 255 then four bytes (little-endian), numbers little-endian and aligned to their
// own width from the start of the message.
namespace standard_codec {

enum class Type : uint8_t {
    null = 0,
    trueValue = 1,
    falseValue = 2,
    int32 = 3,
    int64 = 4,
    float64 = 6,
    string = 7,
    uint8List = 8,
    int32List = 9,
    int64List = 10,
    float64List = 11,
    list = 12,
    map = 13,
    float32List = 14,
};

// Nested lists and maps deeper than this are refused when decoding.
inline constexpr int kMaxDepth = 128;

void writeValue(Bytes &out, const EncodableValue &value);
Bytes encode(const EncodableValue &value);
// The whole message must be exactly one value.
Decoded<EncodableValue> decode(const uint8_t *data, size_t size);

} // namespace standard_codec

// A call: the method name and its arguments.
struct MethodCall {
    std::string method;
    EncodableValue arguments;
};

// The answer to a call: a success value, an error (code, message, details) or "not implemented"
// (the empty message).
struct MethodError {
    std::string code;
    std::optional<std::string> message;
    EncodableValue details;
    friend bool operator==(const MethodError &, const MethodError &) = default;
};
struct NotImplemented {
    friend bool operator==(NotImplemented, NotImplemented) { return true; }
};
using MethodResponse = std::variant<EncodableValue, MethodError, NotImplemented>;

// The standard method codec on top of the message codec: a call is the name (a string value)
// followed by the arguments; a success envelope is byte 0 and the value; an error envelope is
// byte 1, the code (string), the message (string or null) and the details.
namespace standard_method_codec {

Bytes encodeMethodCall(const MethodCall &call);
Decoded<MethodCall> decodeMethodCall(const uint8_t *data, size_t size);

Bytes encodeSuccessEnvelope(const EncodableValue &result);
Bytes encodeErrorEnvelope(const std::string &code, const std::optional<std::string> &message, const EncodableValue &details);
// An empty message is "not implemented"; an error envelope may carry a fourth value (a stack
// trace, string or null), which is read and dropped.
Decoded<MethodResponse> decodeResponse(const uint8_t *data, size_t size);

} // namespace standard_method_codec

} // namespace tolvic::engine
