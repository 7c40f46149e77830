#include "backend/graphql/type_failure.h"
#include "backend/logger.h"

// Every generated operation's Options (the list is gathered from the generated headers).
#include "fuzz_graphql_operations.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>

// Feeds arbitrary answers to the generated result readers. The input is the operation's name, a
// newline, then the JSON of the answer's data. A reader fails with TypeFailure only; what it
// reads writes back to JSON that reads to an equal value, and that JSON says nothing the server
// did not send: every key holds the value that came in (null where the key was absent, "$unknown"
// for any enum text not known), and a list keeps its elements' order and may only leave out
// unreadable ones (the sync events do).
namespace {

using tolvic::graphql::Json;
using namespace tolvic;

// Integers compare by value across JSON's signed and unsigned kinds.
bool sameInteger(const Json &a, const Json &b)
{
    const auto wide = [](const Json &j) {
        return j.is_number_unsigned() ? static_cast<__int128>(j.get<std::uint64_t>()) : static_cast<__int128>(j.get<std::int64_t>());
    };
    return wide(a) == wide(b);
}

bool agrees(const Json &written, const Json &sent)
{
    if (written.is_object()) {
        if (!sent.is_object())
            return false;
        for (const auto &[key, value] : written.items()) {
            const auto it = sent.find(key);
            if (it == sent.end()) {
                if (!value.is_null())
                    return false;
            } else if (!agrees(value, *it)) {
                return false;
            }
        }
        return true;
    }
    if (written.is_array()) {
        if (!sent.is_array())
            return false;
        std::size_t next = 0;
        for (const Json &element : written) {
            while (next < sent.size() && !agrees(element, sent[next]))
                ++next;
            if (next == sent.size())
                return false;
            ++next;
        }
        return true;
    }
    if (written.is_string() && written.get_ref<const std::string &>() == "$unknown")
        return sent.is_string();
    if (written.is_number_integer() && sent.is_number_integer())
        return sameInteger(written, sent);
    return written == sent;
}

template<typename Result>
void checkWrittenBack(const Result &result, const Json &data, const std::function<Result(const Json &)> &read)
{
    if constexpr (requires { result.toJson(); }) {
        const Json written = result.toJson();
        if (!agrees(written, data))
            __builtin_trap();
        if (!(read(written) == result))
            __builtin_trap();
    }
}

template<typename Result>
void check(const Json &data, const std::function<Result(const Json &)> &read)
{
    try {
        const Result result = read(data);
        checkWrittenBack(result, data, read);
    } catch (const tolvic::TypeFailure &) {
    }
}

using Reader = std::function<void(const Json &)>;

const std::map<std::string, Reader> &readers()
{
    static const std::map<std::string, Reader> all = [] {
        std::map<std::string, Reader> out;
#define TOLVIC_FUZZ_OPERATION(Options)             \
    out.emplace(Options::document().operationName, \
                [](const Json &data) { check<typename Options::Result>(data, [](const Json &json) { return Options::parse(json); }); });
#define TOLVIC_FUZZ_SUBSCRIPTION_TYPE(Type) \
    out.emplace(#Type, [](const Json &data) { check<Type>(data, [](const Json &json) { return Type::fromJson(json); }); });
        TOLVIC_FUZZ_GRAPHQL_OPERATIONS
#undef TOLVIC_FUZZ_OPERATION
#undef TOLVIC_FUZZ_SUBSCRIPTION_TYPE
        return out;
    }();
    return all;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tolvic::logger().setSink([](const tolvic::LogEvent &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto *text = reinterpret_cast<const char *>(data);
    const auto *newline = static_cast<const char *>(std::memchr(text, '\n', size));
    if (newline == nullptr)
        return 0;
    const auto reader = readers().find(std::string(text, newline));
    if (reader == readers().end())
        return 0;
    const Json json = Json::parse(newline + 1, text + size, nullptr, false);
    if (json.is_discarded())
        return 0;
    reader->second(json);
    return 0;
}
