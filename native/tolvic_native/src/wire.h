// Wire codec of the library side: little-endian integers, length-prefixed texts.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvic_native {

// A failure the caller sees as the operation's error text (result kind 1).
struct OperationError {
    std::string text;
};

// Anything else that goes wrong inside a call becomes a panic frame (kind 3).
struct Panic : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value is the first byte of a frame built by Writer, so the receiving side must use the same
// numbers.
enum class FrameKind : uint8_t { success = 0, error = 1, endOfStream = 2, panic = 3 };

bool isValidUtf8(const std::string &text);

// Reads arguments in sequence from a buffer it does not own, which must outlive the reader. Every
// read goes through take(), which throws Panic rather than pass the end.
class Reader {
public:
    Reader(const uint8_t *data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    uint8_t u8() { return take(1)[0]; }
    bool boolean() { return u8() != 0; }
    int32_t i32() { return static_cast<int32_t>(le<uint32_t>()); }
    uint32_t u32() { return le<uint32_t>(); }
    uint64_t u64() { return le<uint64_t>(); }
    std::string text()
    {
        const int32_t length = i32();
        if (length < 0)
            throw Panic("negative text length");
        // The length counts bytes, not characters. take() checks it against the buffer before the
        // string is built, so an oversized length throws without allocating for the text.
        const uint8_t *bytes = take(static_cast<size_t>(length));
        std::string value(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
        if (!isValidUtf8(value))
            throw Panic("text argument is not valid UTF-8");
        return value;
    }
    void expectEnd() const
    {
        if (m_pos != m_size)
            throw Panic("trailing bytes after the arguments");
    }

private:
    const uint8_t *take(size_t count)
    {
        // m_pos never exceeds m_size, so the subtraction cannot wrap, while m_pos + count could
        // for a huge count.
        if (count > m_size - m_pos)
            throw Panic("argument buffer too short");
        const uint8_t *at = m_data + m_pos;
        m_pos += count;
        return at;
    }
    // Least significant byte first, whatever the host's order: 01 02 00 00 gives 1 + 2 * 256 =
    // 513. The cast to T comes before the shift because a byte promoted to int could not be
    // shifted by up to 56 bits.
    template<typename T>
    T le()
    {
        const uint8_t *bytes = take(sizeof(T));
        T value = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            value |= static_cast<T>(bytes[i]) << (8 * i);
        return value;
    }

    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

class Writer {
public:
    explicit Writer(FrameKind kind) { m_bytes.push_back(static_cast<uint8_t>(kind)); }

    Writer &u8(uint8_t value)
    {
        m_bytes.push_back(value);
        return *this;
    }
    Writer &boolean(bool value) { return u8(value ? 1 : 0); }
    Writer &i32(int32_t value) { return le(static_cast<uint32_t>(value)); }
    Writer &u32(uint32_t value) { return le(value); }
    Writer &u64(uint64_t value) { return le(value); }
    Writer &text(const std::string &value)
    {
        i32(static_cast<int32_t>(value.size()));
        m_bytes.insert(m_bytes.end(), value.begin(), value.end());
        return *this;
    }
    // A presence byte comes first and the four value bytes follow only when it is 1, so an absent
    // value takes one byte and a present one five.
    Writer &optionalI32(std::optional<int32_t> value)
    {
        boolean(value.has_value());
        if (value)
            i32(*value);
        return *this;
    }
    Writer &handle(uint64_t value, int32_t sizeHint) { return u64(value).i32(sizeHint); }

    // Moves the bytes out, so it has to be the last call on a Writer.
    std::vector<uint8_t> take() { return std::move(m_bytes); }

private:
    template<typename T>
    Writer &le(T value)
    {
        for (size_t i = 0; i < sizeof(T); ++i)
            m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
    std::vector<uint8_t> m_bytes;
};

inline std::vector<uint8_t> successFrame()
{
    return Writer(FrameKind::success).take();
}

} // namespace tolvic_native
