#pragma once

#include "backend/native/native_exceptions.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

namespace tolvic {

// Where the argument buffer lives: the library allocates and grows it, and takes it over.
struct NativeBufferFunctions {
    uint8_t *(*allocate)(int64_t capacity) = nullptr;
    uint8_t *(*grow)(uint8_t *ptr, int64_t capacity, int64_t newCapacity) = nullptr;
    void (*free)(uint8_t *ptr, int64_t capacity) = nullptr;
};

struct NativeBuffer {
    uint8_t *ptr = nullptr;
    int64_t capacity = 0;
    int64_t length = 0;
};

// A handle in a result: the object's value and the library's size hint.
struct NativeHandleValue {
    uint64_t value = 0;
    int32_t sizeHint = 0;
};

// Encodes call arguments, little-endian, texts as their UTF-8 byte count and bytes.
class NativeWireWriter {
public:
    explicit NativeWireWriter(NativeBufferFunctions functions);
    ~NativeWireWriter();
    NativeWireWriter(const NativeWireWriter &) = delete;
    NativeWireWriter &operator=(const NativeWireWriter &) = delete;

    NativeWireWriter &text(const QString &value);
    NativeWireWriter &bytes(const QByteArray &value);
    NativeWireWriter &i32(int32_t value);
    NativeWireWriter &u32(uint32_t value);
    NativeWireWriter &u64(uint64_t value);
    NativeWireWriter &boolean(bool value);
    NativeWireWriter &optionalI32(std::optional<int32_t> value);
    NativeWireWriter &pair(uint32_t first, const QString &second);
    NativeWireWriter &handle(uint64_t value);

    // Hands the buffer over; the writer no longer frees it.
    NativeBuffer release();

private:
    void append(const void *data, int64_t count);
    template<typename T>
    NativeWireWriter &littleEndian(T value);

    NativeBufferFunctions m_functions;
    NativeBuffer m_buffer;
};

// Decodes results; every malformed input fails with NativeProtocolException.
class NativeWireReader {
public:
    NativeWireReader(const uint8_t *data, int64_t size);

    uint8_t u8();
    QString text();
    QByteArray bytes();
    int32_t i32();
    uint32_t u32();
    uint64_t u64();
    bool boolean();
    std::optional<int32_t> optionalI32();
    std::pair<uint32_t, QString> pair();
    NativeHandleValue handle();
    bool atEnd() const { return m_pos == m_size; }
    void expectEnd() const;

private:
    const uint8_t *take(int64_t count);
    template<typename T>
    T littleEndian();

    const uint8_t *m_data;
    int64_t m_size;
    int64_t m_pos = 0;
};

enum class NativeFrameKind : uint8_t { success = 0, error = 1, endOfStream = 2, panic = 3 };

// Reads a result frame: a success value through `decode`, an error text as NativeErrorException
// (only where the operation has one), a panic as NativePanicException; anything else is a
// protocol failure.
template<typename Decode>
auto decodeResultFrame(const uint8_t *data, int64_t size, bool hasErrorText, Decode decode)
{
    NativeWireReader reader(data, size);
    const uint8_t kind = reader.u8();
    switch (static_cast<NativeFrameKind>(kind)) {
    case NativeFrameKind::success: {
        if constexpr (std::is_void_v<decltype(decode(reader))>) {
            decode(reader);
            reader.expectEnd();
            return;
        } else {
            auto value = decode(reader);
            reader.expectEnd();
            return value;
        }
    }
    case NativeFrameKind::error: {
        if (!hasErrorText)
            throw NativeProtocolException(QStringLiteral("error result from an operation without errors"));
        QString text = reader.text();
        reader.expectEnd();
        throw NativeErrorException(text);
    }
    case NativeFrameKind::endOfStream:
        throw NativeProtocolException(QStringLiteral("unexpected end-of-stream result"));
    case NativeFrameKind::panic: {
        QString message = reader.text();
        reader.expectEnd();
        throw NativePanicException(message);
    }
    }
    throw NativeProtocolException(QStringLiteral("unknown result kind %1").arg(kind));
}

// The same for a frame held in a byte array.
template<typename Decode>
auto decodeResultFrame(const QByteArray &frame, bool hasErrorText, Decode decode)
{
    return decodeResultFrame(reinterpret_cast<const uint8_t *>(frame.constData()), frame.size(), hasErrorText, std::move(decode));
}

} // namespace tolvic
