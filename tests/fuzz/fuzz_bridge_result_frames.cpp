#include "backend/native/native_wire_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

// Feeds arbitrary result frames to the bridge's frame reader, under each value shape the bridge
// reads (the first byte picks the shape and whether the operation has an error text). A frame
// fails with the bridge's own exceptions only; what decodes is written again with the bridge's
// writer, and that frame has the same length and decodes to the same value.
namespace {

using tolvic::NativeWireReader;
using tolvic::NativeWireWriter;

uint8_t *allocate(int64_t capacity)
{
    return static_cast<uint8_t *>(std::malloc(static_cast<size_t>(capacity)));
}
uint8_t *grow(uint8_t *ptr, int64_t, int64_t capacity)
{
    return static_cast<uint8_t *>(std::realloc(ptr, static_cast<size_t>(capacity)));
}
void release(uint8_t *ptr, int64_t)
{
    std::free(ptr);
}

struct Nothing {
    bool operator==(const Nothing &) const = default;
};
struct Handle {
    uint64_t value;
    int32_t sizeHint;
    bool operator==(const Handle &) const = default;
};
using Value = std::variant<Nothing, Handle, QString, std::optional<int32_t>, std::pair<uint32_t, QString>, int32_t>;

// The shapes of the bridge's operations: nothing, a handle, a text, an optional count, a typed
// message, a duration.
constexpr int kShapes = 6;

Value read(int shape, NativeWireReader &r)
{
    switch (shape) {
    case 0:
        return Nothing{};
    case 1: {
        const auto handle = r.handle();
        return Handle{handle.value, handle.sizeHint};
    }
    case 2:
        return r.text();
    case 3:
        return r.optionalI32();
    case 4:
        return r.pair();
    default:
        return r.i32();
    }
}

void write(const Value &value, NativeWireWriter &w)
{
    if (const auto *handle = std::get_if<Handle>(&value))
        w.u64(handle->value).i32(handle->sizeHint);
    else if (const auto *text = std::get_if<QString>(&value))
        w.text(*text);
    else if (const auto *count = std::get_if<std::optional<int32_t>>(&value))
        w.optionalI32(*count);
    else if (const auto *pair = std::get_if<std::pair<uint32_t, QString>>(&value))
        w.pair(pair->first, pair->second);
    else if (const auto *number = std::get_if<int32_t>(&value))
        w.i32(*number);
}

QByteArray frameOf(uint8_t kind, const Value &value)
{
    NativeWireWriter writer(tolvic::NativeBufferFunctions{allocate, grow, release});
    write(value, writer);
    const tolvic::NativeBuffer buffer = writer.release();
    QByteArray frame(1, static_cast<char>(kind));
    frame.append(reinterpret_cast<const char *>(buffer.ptr), static_cast<qsizetype>(buffer.length));
    std::free(buffer.ptr);
    return frame;
}

Value decode(const QByteArray &frame, int shape, bool hasErrorText)
{
    return tolvic::decodeResultFrame(frame, hasErrorText, [shape](NativeWireReader &r) { return read(shape, r); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int shape = data[0] % kShapes;
    const bool hasErrorText = (data[0] / kShapes) % 2 == 1;
    const QByteArray frame(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    try {
        const Value value = decode(frame, shape, hasErrorText);
        const QByteArray again = frameOf(0, value);
        if (again.size() != frame.size() || decode(again, shape, hasErrorText) != value)
            __builtin_trap();
    } catch (const tolvic::NativeErrorException &error) {
        // Only operations with an error text accept an error frame, and its text reads back.
        if (!hasErrorText || frame.at(0) != 1)
            __builtin_trap();
        const QByteArray again = frameOf(1, error.text());
        if (again.size() != frame.size())
            __builtin_trap();
    } catch (const tolvic::NativePanicException &) {
        // The message only travels as what() (cut at a NUL), so only the kind is checked.
        if (frame.at(0) != 3)
            __builtin_trap();
    } catch (const tolvic::NativeProtocolException &) {
    }
    return 0;
}
