#pragma once

#include <cstdint>
#include <optional>

namespace tolvic {

// One reference to an object inside tolvic_native. Releasing it (dispose or destruction) calls
// the library's decrement function once; releasing an empty handle does nothing.
class NativeHandle {
public:
    using ReferenceFunction = void (*)(uint64_t);

    NativeHandle() = default;
    NativeHandle(uint64_t value, ReferenceFunction increment, ReferenceFunction decrement);
    ~NativeHandle();
    NativeHandle(NativeHandle &&other) noexcept;
    NativeHandle &operator=(NativeHandle &&other) noexcept;
    NativeHandle(const NativeHandle &) = delete;
    NativeHandle &operator=(const NativeHandle &) = delete;

    void dispose();
    bool isDisposed() const { return !m_value.has_value(); }
    std::optional<uint64_t> value() const { return m_value; }

    // For passing as an argument: the value, after taking the reference the call will drop.
    // Fails on a released handle.
    uint64_t valueForCall(const char *kind) const;
    void retainForCall() const;

private:
    std::optional<uint64_t> m_value;
    ReferenceFunction m_increment = nullptr;
    ReferenceFunction m_decrement = nullptr;
};

} // namespace tolvic
