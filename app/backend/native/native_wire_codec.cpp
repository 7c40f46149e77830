/*
 * Implements both directions of the wire format. The writer appends values to a buffer obtained
 * from the library until release gives it away; the reader walks a frame it does not own, with
 * take checking the bounds of each read. Neither side stores field names or types, so values have
 * to be read in exactly the order they were written.
 */
#include "backend/native/native_wire_codec.h"

#include <QStringDecoder>

#include <cstring>
#include <limits>

namespace tolvic {

namespace {
constexpr int64_t kInitialCapacity = 64;
}

NativeWireWriter::NativeWireWriter(NativeBufferFunctions functions)
    : m_functions(functions)
{
}

// Frees only a buffer that was not released, for example when encoding an argument threw.
NativeWireWriter::~NativeWireWriter()
{
    if (m_buffer.ptr != nullptr && m_functions.free != nullptr)
        m_functions.free(m_buffer.ptr, m_buffer.capacity);
}

// Grows by doubling, or straight to the needed size if that is larger. With 60 of 64 bytes used,
// adding 10 needs 70 and gives capacity 128; adding 300 needs 360 and gives 360.
void NativeWireWriter::append(const void *data, int64_t count)
{
    if (count <= 0)
        return;
    const int64_t needed = m_buffer.length + count;
    if (needed > std::numeric_limits<int32_t>::max())
        throw NativePanicException(QStringLiteral("argument buffer too large"));
    if (m_buffer.ptr == nullptr) {
        const int64_t capacity = std::max(kInitialCapacity, needed);
        m_buffer.ptr = m_functions.allocate(capacity);
        if (m_buffer.ptr == nullptr)
            throw NativePanicException(QStringLiteral("argument buffer allocation failed"));
        m_buffer.capacity = capacity;
    } else if (needed > m_buffer.capacity) {
        const int64_t capacity = std::max(m_buffer.capacity * 2, needed);
        // m_buffer changes only after success, so if growing fails the destructor still releases
        // the old block with its old capacity.
        uint8_t *grown = m_functions.grow(m_buffer.ptr, m_buffer.capacity, capacity);
        if (grown == nullptr)
            throw NativePanicException(QStringLiteral("argument buffer allocation failed"));
        m_buffer.ptr = grown;
        m_buffer.capacity = capacity;
    }
    std::memcpy(m_buffer.ptr + m_buffer.length, data, static_cast<size_t>(count));
    m_buffer.length = needed;
}

// Shifting makes the output independent of the host's byte order: 0x01020304 becomes 04 03 02 01.
template<typename T>
NativeWireWriter &NativeWireWriter::littleEndian(T value)
{
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    append(bytes, sizeof(T));
    return *this;
}

// The length prefix counts UTF-8 bytes, not QString units: "é" is one unit but gets the prefix 2.
NativeWireWriter &NativeWireWriter::text(const QString &value)
{
    return bytes(value.toUtf8());
}

NativeWireWriter &NativeWireWriter::bytes(const QByteArray &value)
{
    // Checked before the cast below, which would otherwise cut the length down to 32 bits.
    if (value.size() > std::numeric_limits<int32_t>::max())
        throw NativePanicException(QStringLiteral("argument too large"));
    i32(static_cast<int32_t>(value.size()));
    append(value.constData(), value.size());
    return *this;
}

NativeWireWriter &NativeWireWriter::i32(int32_t value)
{
    return littleEndian(static_cast<uint32_t>(value));
}
NativeWireWriter &NativeWireWriter::u32(uint32_t value)
{
    return littleEndian(value);
}
NativeWireWriter &NativeWireWriter::u64(uint64_t value)
{
    return littleEndian(value);
}

NativeWireWriter &NativeWireWriter::boolean(bool value)
{
    const uint8_t byte = value ? 1 : 0;
    append(&byte, 1);
    return *this;
}

// An absent value takes one byte, 0; a present one takes five, a 1 and then the number.
NativeWireWriter &NativeWireWriter::optionalI32(std::optional<int32_t> value)
{
    boolean(value.has_value());
    if (value)
        i32(*value);
    return *this;
}

NativeWireWriter &NativeWireWriter::pair(uint32_t first, const QString &second)
{
    return u32(first).text(second);
}

NativeWireWriter &NativeWireWriter::handle(uint64_t value)
{
    return u64(value);
}

NativeBuffer NativeWireWriter::release()
{
    // An operation without arguments still hands over a (one-byte) buffer of its own.
    if (m_buffer.ptr == nullptr) {
        m_buffer.ptr = m_functions.allocate(1);
        if (m_buffer.ptr == nullptr)
            throw NativePanicException(QStringLiteral("argument buffer allocation failed"));
        m_buffer.capacity = 1;
    }
    NativeBuffer out = m_buffer;
    // Clearing the members keeps the destructor from freeing what the caller now owns.
    m_buffer = {};
    return out;
}

// Null data counts as empty, so the first read fails as truncated instead of dereferencing it.
NativeWireReader::NativeWireReader(const uint8_t *data, int64_t size)
    : m_data(data)
    , m_size(data == nullptr ? 0 : size)
{
}

const uint8_t *NativeWireReader::take(int64_t count)
{
    // Compares with the bytes remaining, as m_pos + count could overflow. At position 8 of 10, a
    // count of 4 exceeds the remaining 2 and throws.
    if (count < 0 || count > m_size - m_pos)
        throw NativeProtocolException(QStringLiteral("result frame is truncated"));
    const uint8_t *at = m_data + m_pos;
    m_pos += count;
    return at;
}

template<typename T>
T NativeWireReader::littleEndian()
{
    const uint8_t *bytes = take(sizeof(T));
    T value = 0;
    // Widening to T before the shift matters: a byte promotes only to int, too narrow for the
    // shifts of up to 56 that a 64-bit value needs.
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    return value;
}

uint8_t NativeWireReader::u8()
{
    return *take(1);
}
int32_t NativeWireReader::i32()
{
    return static_cast<int32_t>(littleEndian<uint32_t>());
}
uint32_t NativeWireReader::u32()
{
    return littleEndian<uint32_t>();
}
uint64_t NativeWireReader::u64()
{
    return littleEndian<uint64_t>();
}
bool NativeWireReader::boolean()
{
    return u8() != 0;
}

QByteArray NativeWireReader::bytes()
{
    const int32_t length = i32();
    if (length < 0)
        throw NativeProtocolException(QStringLiteral("negative length in result frame"));
    const uint8_t *data = take(length);
    // This constructor copies, so the result stays valid after the frame has been released.
    return QByteArray(reinterpret_cast<const char *>(data), length);
}

QString NativeWireReader::text()
{
    const QByteArray utf8 = bytes();
    // Stateless makes a sequence cut off at the end an error instead of holding it back for more
    // input; ConvertInitialBom keeps a leading byte order mark as part of the text.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // Assigning to QString runs the conversion, which has to happen before hasError is asked.
    QString value = decoder.decode(utf8);
    if (decoder.hasError())
        throw NativeProtocolException(QStringLiteral("text in result frame is not valid UTF-8"));
    return value;
}

std::optional<int32_t> NativeWireReader::optionalI32()
{
    if (!boolean())
        return std::nullopt;
    return i32();
}

std::pair<uint32_t, QString> NativeWireReader::pair()
{
    const uint32_t first = u32();
    return {first, text()};
}

// Takes 12 bytes, the value and then the hint, whereas the writer's handle emits only the 8-byte
// value.
NativeHandleValue NativeWireReader::handle()
{
    NativeHandleValue handle;
    handle.value = u64();
    handle.sizeHint = i32();
    return handle;
}

// Leftover bytes mean that the decoder and the library disagree about the result's layout, even if
// each read succeeded.
void NativeWireReader::expectEnd() const
{
    if (m_pos != m_size)
        throw NativeProtocolException(QStringLiteral("unexpected bytes after the result"));
}

} // namespace tolvic
