// Any bytes as a value, a method call and an answer of the standard method codec: decoding never
// crashes or reads past the input, whatever decodes encodes back to a fixed point, and a channel
// answers every message exactly once (an error answer for what is not a call).
#include "tolvic_engine/engine.h"
#include "tolvic_engine/method_channel.h"
#include "tolvic_engine/standard_codec.h"

#include <cstdlib>
#include <vector>

using namespace tolvic::engine;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkValueFixedPoint(const EncodableValue &value)
{
    const Bytes once = standard_codec::encode(value);
    auto again = standard_codec::decode(once.data(), once.size());
    check(std::holds_alternative<EncodableValue>(again));
    check(standard_codec::encode(std::get<EncodableValue>(again)) == once);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Copied so that a read past the end lands outside the heap block.
    const std::vector<uint8_t> input(data, data + size);

    auto value = standard_codec::decode(input.data(), input.size());
    if (const auto *decoded = std::get_if<EncodableValue>(&value))
        checkValueFixedPoint(*decoded);

    auto call = standard_method_codec::decodeMethodCall(input.data(), input.size());
    if (const auto *decoded = std::get_if<MethodCall>(&call)) {
        const Bytes once = standard_method_codec::encodeMethodCall(*decoded);
        auto again = standard_method_codec::decodeMethodCall(once.data(), once.size());
        check(std::holds_alternative<MethodCall>(again));
        check(standard_method_codec::encodeMethodCall(std::get<MethodCall>(again)) == once);
    }

    auto response = standard_method_codec::decodeResponse(input.data(), input.size());
    if (const auto *decoded = std::get_if<MethodResponse>(&response)) {
        if (const auto *success = std::get_if<EncodableValue>(decoded))
            checkValueFixedPoint(*success);
        if (const auto *error = std::get_if<MethodError>(decoded))
            checkValueFixedPoint(error->details);
    }

    Engine engine;
    MethodChannel channel(engine.messenger(), "fuzz");
    int calls = 0;
    channel.setMethodCallHandler([&](const MethodCall &received, std::unique_ptr<MethodResult> result) {
        ++calls;
        if (received.method.size() % 2)
            result->success(received.arguments);
        else if (received.method.size() % 3)
            result->error("FUZZ", received.method, received.arguments);
        // Otherwise left unanswered: the result answers "not implemented" as it goes.
    });
    int answers = 0;
    Bytes answer;
    engine.send("fuzz", input, [&](Bytes reply) {
        ++answers;
        answer = std::move(reply);
    });
    check(answers == 1);
    check(engine.pendingReplies() == 0 && engine.repeatedAnswers() == 0);
    auto decodedAnswer = standard_method_codec::decodeResponse(answer.data(), answer.size());
    check(std::holds_alternative<MethodResponse>(decodedAnswer));
    const bool isCall = std::holds_alternative<MethodCall>(call);
    check(calls == (isCall ? 1 : 0));
    if (!isCall) {
        const auto *error = std::get_if<MethodError>(&std::get<MethodResponse>(decodedAnswer));
        check(error && error->code == "BAD_MESSAGE");
    }
    return 0;
}
