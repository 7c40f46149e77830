#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tolvic::engine {

class EncodableValue;

using EncodableList = std::vector<EncodableValue>;
// Entries in the order they were written; keys may be of any type, as on the wire.
using EncodableMap = std::vector<std::pair<EncodableValue, EncodableValue>>;

using EncodableVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>, std::vector<int32_t>,
                 std::vector<int64_t>, std::vector<float>, std::vector<double>, EncodableList, EncodableMap>;

// One value of the standard message codec: null, a bool, a 32- or 64-bit integer, a double, a
// UTF-8 string, a typed list of numbers, a list or a map.
class EncodableValue : public EncodableVariant {
public:
    using EncodableVariant::EncodableVariant;
    EncodableValue() = default;
    // A string literal is a string, not a bool.
    EncodableValue(const char *text)
        : EncodableVariant(std::string(text))
    {
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(*this); }

    template<typename T>
    const T *get() const
    {
        return std::get_if<T>(static_cast<const EncodableVariant *>(this));
    }

    friend bool operator==(const EncodableValue &a, const EncodableValue &b)
    {
        return static_cast<const EncodableVariant &>(a) == static_cast<const EncodableVariant &>(b);
    }
    friend bool operator!=(const EncodableValue &a, const EncodableValue &b) { return !(a == b); }
};

// The value stored under `key` in `map`, or nullptr.
const EncodableValue *findValue(const EncodableMap &map, const EncodableValue &key);

// A readable form for logs and test failures ("{enabled: true}").
std::string describe(const EncodableValue &value);

} // namespace tolvic::engine
