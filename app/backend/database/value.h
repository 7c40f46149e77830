#pragma once

#include <optional>
#include <utility>

namespace tolvic {

// A field of a change record: absent (the column is not written) or present with a value.
// For a nullable column T is std::optional<...>, so "present with none" is Value(std::nullopt).
template<typename T>
class Value {
public:
    Value() = default;
    Value(T value) // NOLINT(google-explicit-constructor)
        : m_value(std::move(value))
    {
    }
    // Lets a nullable field take a plain value or std::nullopt directly.
    template<typename U>
        requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Value<T>> && std::is_constructible_v<T, U>)
    Value(U &&value) // NOLINT(google-explicit-constructor)
        : m_value(T(std::forward<U>(value)))
    {
    }

    static Value absent() { return Value(); }

    bool present() const { return m_value.has_value(); }
    const T &value() const { return *m_value; }

    bool operator==(const Value &) const = default;

private:
    std::optional<T> m_value;
};

} // namespace tolvic
