#include "backend/native/native_wire_codec.h"

#include "tolvic_native.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Drives the native library's synchronous dispatcher with a sequence of calls read from the input.
// Each call starts with a control byte:
//  - high bit set: a raw call, an i32 function id and a (u8-length) argument buffer taken as is;
//  - otherwise one of the Olm operations with arguments built from the input: handles are picked
//    among the objects this input created (or are unknown ones), texts are input bytes or texts
//    the library answered earlier (so that keys, pickles and messages can travel back in);
//    bit 0x40 spoils the encoding (one byte short, or one byte too many).
// Whatever comes in, every frame the library answers must read cleanly with the bridge's reader
// in the shape of the operation, an error text comes only from operations that have one, and
// once every handle this input got is released the library holds no Olm object any more (every
// reference a call took over is dropped, whether the call failed or not).
// The recorder and the media-duration operations are left out: they open files by name.
namespace {

enum class Arg { account, session, message, text, count, type };
enum class Shape { nothing, handle, text, optionalI32, pair };
enum class Kind { account, session, message, none };

struct Operation {
    int32_t id;
    std::vector<Arg> args;
    Shape shape;
    Kind creates;
    bool hasErrorText;
};

const std::vector<Operation> kOperations{
    {1, {Arg::account, Arg::message}, Shape::handle, Kind::session, true},
    {2, {Arg::account, Arg::text, Arg::text}, Shape::handle, Kind::session, true},
    {5, {Arg::account, Arg::count}, Shape::nothing, Kind::none, false},
    {6, {Arg::account}, Shape::text, Kind::none, false},
    {7, {Arg::account}, Shape::nothing, Kind::none, false},
    {9, {}, Shape::handle, Kind::account, false},
    {10, {Arg::account}, Shape::text, Kind::none, false},
    {11, {Arg::account}, Shape::text, Kind::none, false},
    {12, {Arg::account, Arg::session}, Shape::optionalI32, Kind::none, false},
    {14, {Arg::text}, Shape::handle, Kind::account, true},
    {19, {Arg::text, Arg::type}, Shape::handle, Kind::message, true},
    {21, {Arg::message}, Shape::pair, Kind::none, false},
    {22, {Arg::session, Arg::message}, Shape::text, Kind::none, true},
    {23, {Arg::session, Arg::text}, Shape::handle, Kind::message, false},
    {26, {Arg::session}, Shape::text, Kind::none, false},
    {27, {Arg::session}, Shape::text, Kind::none, false},
    {28, {Arg::text}, Shape::handle, Kind::session, true},
    {38, {}, Shape::nothing, Kind::none, false},
};

constexpr int32_t kMediaDurationMillis = 40;
constexpr std::size_t kMaxCalls = 48;
constexpr std::size_t kMaxTexts = 32;

class Input {
public:
    Input(const uint8_t *data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool atEnd() const { return m_pos >= m_size; }
    uint8_t byte() { return atEnd() ? 0 : m_data[m_pos++]; }
    std::string bytes(std::size_t count)
    {
        count = std::min(count, m_size - m_pos);
        std::string out(reinterpret_cast<const char *>(m_data + m_pos), count);
        m_pos += count;
        return out;
    }
    uint64_t u64()
    {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value |= static_cast<uint64_t>(byte()) << (8 * i);
        return value;
    }

private:
    const uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

void appendLe(std::string &out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

void appendText(std::string &out, const std::string &text)
{
    appendLe(out, text.size(), 4);
    out += text;
}

struct State {
    std::array<std::vector<uint64_t>, 3> handles;
    std::vector<std::string> texts;

    void increment(Kind kind, uint64_t handle)
    {
        switch (kind) {
        case Kind::account:
            tolvic_native_olm_account_increment(handle);
            break;
        case Kind::session:
            tolvic_native_olm_session_increment(handle);
            break;
        default:
            tolvic_native_olm_message_increment(handle);
            break;
        }
    }
    void decrement(Kind kind, uint64_t handle)
    {
        switch (kind) {
        case Kind::account:
            tolvic_native_olm_account_decrement(handle);
            break;
        case Kind::session:
            tolvic_native_olm_session_decrement(handle);
            break;
        default:
            tolvic_native_olm_message_decrement(handle);
            break;
        }
    }

    // A text the library answered, and every string inside it when it is JSON (keys).
    void remember(const QString &text)
    {
        const std::string utf8 = text.toStdString();
        keep(utf8);
        const auto json = nlohmann::json::parse(utf8, nullptr, false);
        if (json.is_discarded())
            return;
        const auto collect = [this](const auto &self, const nlohmann::json &value) -> void {
            if (value.is_string())
                keep(value.get<std::string>());
            if (value.is_structured()) {
                for (const auto &element : value)
                    self(self, element);
            }
        };
        if (json.is_structured())
            collect(collect, json);
    }
    void keep(const std::string &text)
    {
        if (texts.size() < kMaxTexts)
            texts.push_back(text);
    }
};

struct Result {
    std::vector<uint8_t> frame;
};

Result dispatch(int32_t id, const std::string &arguments)
{
    auto *buffer = tolvic_native_buffer_new(static_cast<int64_t>(arguments.size()));
    if (!arguments.empty())
        std::memcpy(buffer, arguments.data(), arguments.size());
    const tolvic_native_result result =
        tolvic_native_dispatch_sync(id, buffer, static_cast<int64_t>(arguments.size()), static_cast<int64_t>(arguments.size()));
    Result out{std::vector<uint8_t>(result.ptr, result.ptr + result.len)};
    tolvic_native_result_free(result.ptr, result.len);
    return out;
}

// Reads a frame the way the bridge does; answers the kind it had.
uint8_t readFrame(const Result &result, const Operation &op, State &state)
{
    if (result.frame.empty())
        __builtin_trap();
    const uint8_t kind = result.frame[0];
    try {
        tolvic::decodeResultFrame(result.frame.data(), static_cast<int64_t>(result.frame.size()), op.hasErrorText,
                                  [&](tolvic::NativeWireReader &r) {
                                      switch (op.shape) {
                                      case Shape::nothing:
                                          break;
                                      case Shape::handle: {
                                          const auto handle = r.handle();
                                          state.handles[static_cast<std::size_t>(op.creates)].push_back(handle.value);
                                          break;
                                      }
                                      case Shape::text:
                                          state.remember(r.text());
                                          break;
                                      case Shape::optionalI32:
                                          r.optionalI32();
                                          break;
                                      case Shape::pair:
                                          state.remember(r.pair().second);
                                          break;
                                      }
                                  });
    } catch (const tolvic::NativeErrorException &) {
    } catch (const tolvic::NativePanicException &) {
    } catch (const tolvic::NativeProtocolException &) {
        __builtin_trap();
    }
    return kind;
}

void rawCall(Input &in, State &state)
{
    int32_t id = static_cast<int32_t>(static_cast<uint32_t>(in.u64()));
    if (id == kMediaDurationMillis)
        id = -id;
    const std::string arguments = in.bytes(in.byte());
    const Result result = dispatch(id, arguments);
    for (const Operation &op : kOperations) {
        if (op.id == id) {
            readFrame(result, op, state);
            return;
        }
    }
    // Any other function is unknown or asynchronous: a panic.
    if (result.frame.empty() || result.frame[0] != 3)
        __builtin_trap();
}

void olmCall(uint8_t control, Input &in, State &state)
{
    const Operation &op = kOperations[(control & 0x3f) % kOperations.size()];
    const bool spoiled = (control & 0x40) != 0;
    std::string arguments;
    std::vector<std::pair<Kind, uint64_t>> retained;
    for (const Arg arg : op.args) {
        switch (arg) {
        case Arg::account:
        case Arg::session:
        case Arg::message: {
            const auto kind = static_cast<Kind>(arg);
            const auto &own = state.handles[static_cast<std::size_t>(kind)];
            const uint8_t pick = in.byte();
            uint64_t handle = 0;
            if (pick == 0xff)
                handle = ~uint64_t{0};
            else if (pick >= 0xf0)
                handle = state.handles[(static_cast<std::size_t>(kind) + 1) % 3].empty()
                             ? 0
                             : state.handles[(static_cast<std::size_t>(kind) + 1) % 3].front();
            else if (!own.empty())
                handle = own[pick % own.size()];
            appendLe(arguments, handle, 8);
            retained.emplace_back(kind, handle);
            break;
        }
        case Arg::text: {
            const uint8_t length = in.byte();
            if (length >= 0xf0 && !state.texts.empty())
                appendText(arguments, state.texts[(length - 0xf0u) % state.texts.size()]);
            else
                appendText(arguments, in.bytes(length));
            break;
        }
        case Arg::count:
            appendLe(arguments, in.u64(), 8);
            break;
        case Arg::type:
            appendLe(arguments, in.byte() % 4, 8);
            break;
        }
    }
    if (spoiled) {
        if (in.byte() % 2 == 0 && !arguments.empty())
            arguments.pop_back();
        else
            arguments.push_back('\0');
    } else {
        // The caller's reference for the call, which the library drops when the call ends.
        for (const auto &[kind, handle] : retained)
            state.increment(kind, handle);
    }
    const uint8_t kind = readFrame(dispatch(op.id, arguments), op, state);
    if (spoiled && kind != 3)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const uint8_t key[32] = {7, 1, 2, 3};
    tolvic_native_olm_set_pickle_key(key, sizeof key);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in(data, size);
    State state;
    for (std::size_t call = 0; call < kMaxCalls && !in.atEnd(); ++call) {
        const uint8_t control = in.byte();
        if (control & 0x80)
            rawCall(in, state);
        else
            olmCall(control, in, state);
    }
    for (std::size_t kind = 0; kind < 3; ++kind) {
        for (const uint64_t handle : state.handles[kind])
            state.decrement(static_cast<Kind>(kind), handle);
    }
    if (tolvic_native_olm_live_objects() != 0)
        __builtin_trap();
    return 0;
}
