/*
 * Searches maps and renders values as text, both through the variant inside EncodableValue: lookup
 * compares whole keys, while rendering branches on the held alternative and recurses into lists
 * and maps.
 */
#include "tolvic_engine/encodable_value.h"

#include <cstdio>
#include <type_traits>

namespace tolvic::engine {

// Linear scan, so the first of duplicate keys wins. Keys match by type as well as content: an
// int32_t 5 does not find an int64_t 5. The result points into `map` and lasts only while its
// entries stay put.
const EncodableValue *findValue(const EncodableMap &map, const EncodableValue &key)
{
    for (const auto &[entryKey, entry] : map) {
        if (entryKey == key)
            return &entry;
    }
    return nullptr;
}

namespace {

template<typename T>
std::string describeNumbers(const std::vector<T> &numbers)
{
    std::string text = "[";
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i)
            text += ", ";
        // %g keeps six significant digits, so 1234567.0 reads 1.23457e+06 and close numbers can
        // look equal.
        if constexpr (std::is_floating_point_v<T>) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(numbers[i]));
            text += buffer;
        } else {
            // A uint8_t promotes to int here, so byte 65 prints as 65, not as a letter.
            text += std::to_string(numbers[i]);
        }
    }
    return text + "]";
}

} // namespace

std::string describe(const EncodableValue &value)
{
    return std::visit(
        [](const auto &v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
                // Both widths print alike, although operator== tells them apart.
                return std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%g", v);
                return buffer;
            } else if constexpr (std::is_same_v<T, std::string>) {
                return "\"" + v + "\"";
            } else if constexpr (std::is_same_v<T, EncodableList>) {
                std::string text = "[";
                for (size_t i = 0; i < v.size(); ++i)
                    text += (i ? ", " : "") + describe(v[i]);
                return text + "]";
            } else if constexpr (std::is_same_v<T, EncodableMap>) {
                // Entries keep their stored order, and string keys are quoted like any string:
                // {"enabled": true}.
                std::string text = "{";
                for (size_t i = 0; i < v.size(); ++i)
                    text += (i ? ", " : "") + describe(v[i].first) + ": " + describe(v[i].second);
                return text + "}";
            } else {
                // What remains are the typed number vectors; a new variant alternative would also
                // land here.
                return describeNumbers(v);
            }
        },
        static_cast<const EncodableVariant &>(value));
}

} // namespace tolvic::engine
