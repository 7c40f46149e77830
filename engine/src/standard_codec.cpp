/*
 * Translates between EncodableValue trees and a compact byte format, and builds method calls and
 * response envelopes from such values. Each value is a type byte followed by its payload;
 * writeValue recurses to write it, and Decoder recurses over a bounds-checked Reader to read it
 * back. Numbers are little-endian, and padding is counted from the start of the whole message, so
 * writer and reader must both work on one continuous buffer. Decoding reports malformed input as a
 * DecodeError with a reason and, for most failures in the bytes, an offset.
 */
#include "tolvic_engine/standard_codec.h"

#include <cstring>
#include <limits>
#include <type_traits>

namespace tolvic::engine {

namespace {

using standard_codec::Type;

// Appends the raw bytes of a number, lowest byte first: the int32 0x01020304 becomes 04 03 02 01.
template<typename T>
void appendLittleEndian(Bytes &out, T value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    if constexpr (sizeof(T) > 1) {
        // Host byte order to little-endian (a no-op on every machine we build for).
        const uint16_t probe = 1;
        // The first byte in memory of the 16-bit value 1 is 0 only on a big-endian host, where the
        // bytes must be reversed.
        if (*reinterpret_cast<const uint8_t *>(&probe) == 0) {
            for (size_t i = 0; i < sizeof(T) / 2; ++i)
                std::swap(raw[i], raw[sizeof(T) - 1 - i]);
        }
    }
    out.insert(out.end(), raw, raw + sizeof(T));
}

// Sizes below 254 take one byte. The values 254 and 255 are markers for a 16-bit or 32-bit size
// that follows, so 253 is written as FD, 254 as FE FE 00 and 300 as FE 2C 01.
void writeSize(Bytes &out, size_t size)
{
    if (size < 254) {
        out.push_back(static_cast<uint8_t>(size));
    } else if (size <= 0xffff) {
        out.push_back(254);
        appendLittleEndian(out, static_cast<uint16_t>(size));
    } else {
        out.push_back(255);
        appendLittleEndian(out, static_cast<uint32_t>(size));
    }
}

// Pads with zeros until the buffer length is a multiple of the alignment. With one byte written
// and an alignment of 8, seven zeros follow; at length 8 nothing is added. The buffer must begin
// where the message begins, or the reader would skip a different number of bytes.
void writeAlignment(Bytes &out, size_t alignment)
{
    const size_t remainder = out.size() % alignment;
    if (remainder != 0)
        out.insert(out.end(), alignment - remainder, 0);
}

// The size counts elements, not bytes, and the padding comes after it. An empty list of wider
// numbers is padded too, and readNumberList expects that padding.
template<typename T>
void writeNumberList(Bytes &out, Type type, const std::vector<T> &values)
{
    out.push_back(static_cast<uint8_t>(type));
    writeSize(out, values.size());
    if constexpr (sizeof(T) > 1)
        writeAlignment(out, sizeof(T));
    for (const T &value : values)
        appendLittleEndian(out, value);
}

// A cursor over bytes it does not own, which must outlive it. Every read checks the remaining
// length before it moves, so the position never passes the size. A failed compound read may
// already have consumed its first byte, so callers give up on a failure instead of retrying.
class Reader {
public:
    Reader(const uint8_t *data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    bool atEnd() const { return m_position == m_size; }
    // Cannot wrap, because the position never exceeds the size.
    size_t remaining() const { return m_size - m_position; }
    size_t position() const { return m_position; }

    bool readByte(uint8_t &value)
    {
        if (remaining() < 1)
            return false;
        value = m_data[m_position++];
        return true;
    }

    template<typename T>
    bool read(T &value)
    {
        if (remaining() < sizeof(T))
            return false;
        uint8_t raw[sizeof(T)];
        // Copied bytewise, since the message may lie at an address that is not aligned for T.
        std::memcpy(raw, m_data + m_position, sizeof(T));
        const uint16_t probe = 1;
        if (sizeof(T) > 1 && *reinterpret_cast<const uint8_t *>(&probe) == 0) {
            for (size_t i = 0; i < sizeof(T) / 2; ++i)
                std::swap(raw[i], raw[sizeof(T) - 1 - i]);
        }
        std::memcpy(&value, raw, sizeof(T));
        m_position += sizeof(T);
        return true;
    }

    // Mirrors writeSize: FE 2C 01 gives 0x012C, which is 300. A longer form than needed is
    // accepted too, so FE 05 00 gives 5.
    bool readSize(size_t &size)
    {
        uint8_t first = 0;
        if (!readByte(first))
            return false;
        if (first < 254) {
            size = first;
            return true;
        }
        if (first == 254) {
            uint16_t value = 0;
            if (!read(value))
                return false;
            size = value;
            return true;
        }
        uint32_t value = 0;
        if (!read(value))
            return false;
        size = value;
        return true;
    }

    // Mirrors writeAlignment, with the offset taken from the start of the data and not from the
    // memory address. At position 10 with an alignment of 8 the remainder is 2, so 6 bytes are
    // skipped; their content is not looked at.
    bool skipAlignment(size_t alignment)
    {
        const size_t remainder = m_position % alignment;
        if (remainder == 0)
            return true;
        const size_t padding = alignment - remainder;
        if (remaining() < padding)
            return false;
        m_position += padding;
        return true;
    }

    // Hands out a pointer into the message instead of a copy, so it is valid only as long as the
    // message. Comparing the count with the remaining length, rather than adding it to the
    // position, avoids overflow on a huge count.
    bool readBytes(size_t count, const uint8_t *&begin)
    {
        if (remaining() < count)
            return false;
        begin = m_data + m_position;
        m_position += count;
        return true;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_position = 0;
};

} // namespace

// Walks the text one code point at a time and accepts only well-formed sequences; empty text is
// valid. For E2 82 AC the lead byte gives length 3 and the bits 2, and the two following bytes
// extend that to 0x82 and then 0x20AC.
bool isValidUtf8(const uint8_t *text, size_t size)
{
    size_t i = 0;
    while (i < size) {
        const uint8_t lead = text[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        uint32_t codePoint = 0;
        if ((lead & 0xe0) == 0xc0) {
            length = 2;
            codePoint = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            codePoint = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        // Checked before the inner loop, which would otherwise read past the end when the text
        // stops inside a sequence.
        if (size - i < length)
            return false;
        for (size_t k = 1; k < length; ++k) {
            const uint8_t next = text[i + k];
            // Each following byte must have the form 10xxxxxx; its low six bits join the code
            // point.
            if ((next & 0xc0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3f);
        }
        // Smallest code point that needs each length, indexed by that length. It refuses overlong
        // forms: C0 80 decodes to 0 in two bytes, which is below 0x80. The first two entries only
        // fill the index, as the length is 2 to 4 here.
        static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Also refuses the surrogate range and values beyond Unicode: F4 90 80 80 decodes to
        // 0x110000, one past the limit.
        if (codePoint < kSmallest[length] || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

namespace {

// Reads values one after another from a single message. Several readValue calls on the same
// decoder continue where the last one stopped, which keeps the alignment offsets right for
// messages that hold more than one value.
class Decoder {
public:
    Decoder(const uint8_t *data, size_t size)
        : m_reader(data, size)
    {
    }

    Reader &reader() { return m_reader; }
    const std::string &error() const { return m_error; }

    // Keeps the first reason only. The offset is where the reader stands now, which can lie after
    // a type or size byte that was already consumed. Returns false so that a caller can return the
    // call itself.
    bool fail(const std::string &reason)
    {
        if (m_error.empty())
            m_error = reason + " at offset " + std::to_string(m_reader.position());
        return false;
    }

    // Reads one value with everything nested in it. The depth is the number of lists and maps
    // around the value, 0 at the top. On failure the output is not to be used, and the reason is
    // in error().
    bool readValue(EncodableValue &value, int depth)
    {
        uint8_t typeByte = 0;
        if (!m_reader.readByte(typeByte))
            return fail("missing value");
        switch (static_cast<Type>(typeByte)) {
        case Type::null:
            value = EncodableValue();
            return true;
        case Type::trueValue:
            value = EncodableValue(true);
            return true;
        case Type::falseValue:
            value = EncodableValue(false);
            return true;
        case Type::int32: {
            int32_t number = 0;
            if (!m_reader.read(number))
                return fail("truncated int32");
            value = EncodableValue(number);
            return true;
        }
        case Type::int64: {
            int64_t number = 0;
            if (!m_reader.read(number))
                return fail("truncated int64");
            value = EncodableValue(number);
            return true;
        }
        case Type::float64: {
            double number = 0;
            // The type byte nearly always leaves the position unaligned, so the padding must be
            // skipped before the eight bytes are read.
            if (!m_reader.skipAlignment(8) || !m_reader.read(number))
                return fail("truncated float64");
            value = EncodableValue(number);
            return true;
        }
        case Type::string: {
            size_t size = 0;
            const uint8_t *begin = nullptr;
            if (!m_reader.readSize(size) || !m_reader.readBytes(size, begin))
                return fail("truncated string");
            // Checked before the string is built, so every decoded string, method names and map
            // keys included, is valid UTF-8.
            if (!isValidUtf8(begin, size))
                return fail("string is not UTF-8");
            value = EncodableValue(std::string(reinterpret_cast<const char *>(begin), size));
            return true;
        }
        case Type::uint8List: {
            size_t size = 0;
            const uint8_t *begin = nullptr;
            if (!m_reader.readSize(size) || !m_reader.readBytes(size, begin))
                return fail("truncated uint8 list");
            value = EncodableValue(std::vector<uint8_t>(begin, begin + size));
            return true;
        }
        case Type::int32List:
            return readNumberList<int32_t>(value, "int32 list");
        case Type::int64List:
            return readNumberList<int64_t>(value, "int64 list");
        case Type::float32List:
            return readNumberList<float>(value, "float32 list");
        case Type::float64List:
            return readNumberList<double>(value, "float64 list");
        case Type::list: {
            // Bounds the recursion, so a short message of nested lists cannot exhaust the stack.
            // Only lists and maps are refused at the limit; a plain value inside the innermost one
            // is still read.
            if (depth >= standard_codec::kMaxDepth)
                return fail("nesting too deep");
            size_t count = 0;
            if (!m_reader.readSize(count))
                return fail("truncated list size");
            // Every element takes at least one byte: a larger count cannot be real.
            if (count > m_reader.remaining())
                return fail("list longer than the message");
            EncodableList list;
            // Reserving is acceptable only after the check above: a count of 0xFFFFFFFF in a
            // ten-byte message has failed by now, before any memory is asked for.
            list.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                EncodableValue element;
                if (!readValue(element, depth + 1))
                    return false;
                list.push_back(std::move(element));
            }
            value = EncodableValue(std::move(list));
            return true;
        }
        case Type::map: {
            if (depth >= standard_codec::kMaxDepth)
                return fail("nesting too deep");
            size_t count = 0;
            if (!m_reader.readSize(count))
                return fail("truncated map size");
            // An entry takes at least two bytes, one for the key and one for the value: with 5
            // bytes left, at most 2 entries are possible.
            if (count > m_reader.remaining() / 2)
                return fail("map longer than the message");
            EncodableMap map;
            map.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                EncodableValue key;
                EncodableValue entry;
                if (!readValue(key, depth + 1) || !readValue(entry, depth + 1))
                    return false;
                // Appended without looking for an equal key, so the order of the message and any
                // duplicate keys are kept.
                map.emplace_back(std::move(key), std::move(entry));
            }
            value = EncodableValue(std::move(map));
            return true;
        }
        }
        // Reached only for a type byte that no case handles, since every case returns.
        return fail("unknown type " + std::to_string(typeByte));
    }

private:
    // Reads the size, the padding and then the elements; the name in the second argument goes into
    // the error text.
    template<typename T>
    bool readNumberList(EncodableValue &value, const char *what)
    {
        size_t count = 0;
        if (!m_reader.readSize(count) || !m_reader.skipAlignment(sizeof(T)))
            return fail(std::string("truncated ") + what);
        // Dividing avoids the overflow that multiplying the count by the element size could cause.
        // With 20 bytes left and 8-byte elements, at most 2 fit.
        if (count > m_reader.remaining() / sizeof(T))
            return fail(std::string(what) + " longer than the message");
        std::vector<T> numbers(count);
        // The check above guarantees the bytes for every element, so the result of read needs no
        // test.
        for (size_t i = 0; i < count; ++i)
            m_reader.read(numbers[i]);
        value = EncodableValue(std::move(numbers));
        return true;
    }

    Reader m_reader;
    std::string m_error;
};

} // namespace

namespace standard_codec {

// Appends the type byte and payload for whichever alternative the value holds, and calls itself
// for the contents of lists and maps. It only ever appends: the bytes already in the buffer count
// towards the padding, so nested values must go into the same buffer.
void writeValue(Bytes &out, const EncodableValue &value)
{
    std::visit(
        [&out](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out.push_back(static_cast<uint8_t>(Type::null));
            } else if constexpr (std::is_same_v<T, bool>) {
                out.push_back(static_cast<uint8_t>(v ? Type::trueValue : Type::falseValue));
            } else if constexpr (std::is_same_v<T, int32_t>) {
                out.push_back(static_cast<uint8_t>(Type::int32));
                appendLittleEndian(out, v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                out.push_back(static_cast<uint8_t>(Type::int64));
                appendLittleEndian(out, v);
            } else if constexpr (std::is_same_v<T, double>) {
                out.push_back(static_cast<uint8_t>(Type::float64));
                // At the start of a message the type byte is at offset 0, seven zeros follow, and
                // the number occupies offsets 8 to 15.
                writeAlignment(out, 8);
                appendLittleEndian(out, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                out.push_back(static_cast<uint8_t>(Type::string));
                writeSize(out, v.size());
                out.insert(out.end(), v.begin(), v.end());
            } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
                writeNumberList(out, Type::uint8List, v);
            } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
                writeNumberList(out, Type::int32List, v);
            } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
                writeNumberList(out, Type::int64List, v);
            } else if constexpr (std::is_same_v<T, std::vector<float>>) {
                writeNumberList(out, Type::float32List, v);
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                writeNumberList(out, Type::float64List, v);
            } else if constexpr (std::is_same_v<T, EncodableList>) {
                out.push_back(static_cast<uint8_t>(Type::list));
                writeSize(out, v.size());
                for (const EncodableValue &element : v)
                    writeValue(out, element);
            } else {
                // Stops the build when the variant gains an alternative that no branch above
                // writes.
                static_assert(std::is_same_v<T, EncodableMap>);
                out.push_back(static_cast<uint8_t>(Type::map));
                writeSize(out, v.size());
                for (const auto &[key, entry] : v) {
                    writeValue(out, key);
                    writeValue(out, entry);
                }
            }
        },
        static_cast<const EncodableVariant &>(value));
}

Bytes encode(const EncodableValue &value)
{
    Bytes out;
    writeValue(out, value);
    return out;
}

// The data must hold exactly one value. Empty input fails as a missing value, and bytes left after
// the value are an error as well.
Decoded<EncodableValue> decode(const uint8_t *data, size_t size)
{
    Decoder decoder(data, size);
    EncodableValue value;
    if (!decoder.readValue(value, 0))
        return DecodeError{decoder.error()};
    if (!decoder.reader().atEnd())
        return DecodeError{"trailing bytes at offset " + std::to_string(decoder.reader().position())};
    return value;
}

} // namespace standard_codec

namespace standard_method_codec {

// Name and arguments are two values back to back without an envelope. Null arguments still take
// their type byte, and decodeMethodCall requires it.
Bytes encodeMethodCall(const MethodCall &call)
{
    Bytes out;
    standard_codec::writeValue(out, EncodableValue(call.method));
    standard_codec::writeValue(out, call.arguments);
    return out;
}

Decoded<MethodCall> decodeMethodCall(const uint8_t *data, size_t size)
{
    // One decoder reads both values, because the padding inside the arguments is counted from the
    // start of the message.
    Decoder decoder(data, size);
    EncodableValue method;
    if (!decoder.readValue(method, 0))
        return DecodeError{decoder.error()};
    const std::string *name = method.get<std::string>();
    if (!name)
        return DecodeError{"the method name is not a string"};
    MethodCall call;
    call.method = *name;
    if (!decoder.readValue(call.arguments, 0))
        return DecodeError{decoder.error()};
    if (!decoder.reader().atEnd())
        return DecodeError{"trailing bytes at offset " + std::to_string(decoder.reader().position())};
    return call;
}

// The leading 0 marks success and counts towards the padding: for a double the type byte is at
// offset 1, six zeros follow, and the number starts at offset 8.
Bytes encodeSuccessEnvelope(const EncodableValue &result)
{
    // Braces give a buffer holding one zero byte; parentheses would give an empty one.
    Bytes out{0};
    standard_codec::writeValue(out, result);
    return out;
}

// A leading 1, then code, message and details, in the order decodeResponse reads them. A missing
// message is written as null, so the details always stay in third place.
Bytes encodeErrorEnvelope(const std::string &code, const std::optional<std::string> &message, const EncodableValue &details)
{
    Bytes out{1};
    standard_codec::writeValue(out, EncodableValue(code));
    standard_codec::writeValue(out, message ? EncodableValue(*message) : EncodableValue());
    standard_codec::writeValue(out, details);
    return out;
}

// Turns an answer back into one of three outcomes: no bytes mean "not implemented", envelope 0 a
// result, and envelope 1 an error. Other envelopes and leftover bytes are decode errors.
Decoded<MethodResponse> decodeResponse(const uint8_t *data, size_t size)
{
    if (size == 0)
        return MethodResponse(NotImplemented{});
    Decoder decoder(data, size);
    uint8_t envelope = 0;
    // Cannot fail, as the empty answer has been handled above.
    decoder.reader().readByte(envelope);
    if (envelope == 0) {
        EncodableValue result;
        if (!decoder.readValue(result, 0))
            return DecodeError{decoder.error()};
        if (!decoder.reader().atEnd())
            return DecodeError{"trailing bytes at offset " + std::to_string(decoder.reader().position())};
        return MethodResponse(std::move(result));
    }
    if (envelope != 1)
        return DecodeError{"unknown envelope " + std::to_string(envelope)};
    EncodableValue code;
    EncodableValue message;
    MethodError error;
    // The short circuit keeps the reading order and stops at the first value that fails.
    if (!decoder.readValue(code, 0) || !decoder.readValue(message, 0) || !decoder.readValue(error.details, 0))
        return DecodeError{decoder.error()};
    if (!code.get<std::string>())
        return DecodeError{"the error code is not a string"};
    if (!message.isNull() && !message.get<std::string>())
        return DecodeError{"the error message is neither a string nor null"};
    // A fourth value is optional. It is checked to be a string or null and then dropped, as the
    // response does not carry it; encodeErrorEnvelope does not write one.
    if (!decoder.reader().atEnd()) {
        EncodableValue stackTrace;
        if (!decoder.readValue(stackTrace, 0))
            return DecodeError{decoder.error()};
        if (!stackTrace.isNull() && !stackTrace.get<std::string>())
            return DecodeError{"the error stack trace is neither a string nor null"};
        if (!decoder.reader().atEnd())
            return DecodeError{"trailing bytes at offset " + std::to_string(decoder.reader().position())};
    }
    error.code = *code.get<std::string>();
    // A null message leaves the field unset, which keeps it distinct from an empty text.
    if (const std::string *text = message.get<std::string>())
        error.message = *text;
    return MethodResponse(std::move(error));
}

} // namespace standard_method_codec

} // namespace tolvic::engine
