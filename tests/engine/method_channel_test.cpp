/*
 * Drives an in-process Engine from the calling side and checks what comes back from the handlers
 * behind it. Most tests install a MethodChannel handler, send encoded calls through a Caller and
 * compare the decoded answers; the last two use the engine's messenger and registrar directly. One
 * send has to yield one answer, whether the handler replies, drops its result or still holds the
 * call when the engine is destroyed. Answers are read right after sending, so delivery must be
 * synchronous.
 */
#include "tolvic_engine/engine.h"
#include "tolvic_engine/method_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tolvic::engine;
namespace method_codec = tolvic::engine::standard_method_codec;

namespace {

// Sends one call and collects every answer that comes back for it.
struct Caller {
    explicit Caller(Engine &target)
        : engine(target)
    {
    }
    Engine &engine;
    std::vector<Bytes> answers;

    void call(const std::string &channel, const Bytes &message)
    {
        // The callback captures this, so the Caller must stay at one address and outlive its open
        // calls; an answer given long after the send still lands in answers.
        engine.send(channel, message, [this](Bytes reply) { answers.push_back(std::move(reply)); });
    }
    void call(const std::string &channel, const MethodCall &call) { this->call(channel, method_codec::encodeMethodCall(call)); }

    MethodResponse response(size_t index) const
    {
        // An empty answer is valid and decodes to NotImplemented. An index without an answer makes
        // at() throw, so the tests assert the answer count first.
        auto decoded = method_codec::decodeResponse(answers.at(index).data(), answers.at(index).size());
        EXPECT_TRUE(std::holds_alternative<MethodResponse>(decoded));
        return std::get<MethodResponse>(decoded);
    }
};

} // namespace

TEST(MethodChannel, RoutesCallsByChannelNameAndAnswersOnce)
{
    Engine engine;
    MethodChannel echo(engine.messenger(), "echo");
    echo.setMethodCallHandler([](const MethodCall &call, std::unique_ptr<MethodResult> result) {
        if (call.method == "echo")
            result->success(call.arguments);
        else if (call.method == "fail")
            result->error("FAILED", "It failed", EncodableValue(int32_t(3)));
        else
            result->notImplemented();
    });
    Caller caller(engine);
    caller.call("echo", MethodCall{"echo", EncodableValue("Grüße")});
    caller.call("echo", MethodCall{"fail", EncodableValue()});
    caller.call("echo", MethodCall{"other", EncodableValue()});
    // No handler is registered under this name, yet the call is still answered, and the answer
    // decodes the same as an explicit notImplemented().
    caller.call("nobody", MethodCall{"echo", EncodableValue()});
    ASSERT_EQ(caller.answers.size(), 4u);
    EXPECT_EQ(caller.response(0), MethodResponse(EncodableValue("Grüße")));
    EXPECT_EQ(caller.response(1), MethodResponse(MethodError{"FAILED", "It failed", EncodableValue(int32_t(3))}));
    EXPECT_EQ(caller.response(2), MethodResponse(NotImplemented{}));
    EXPECT_EQ(caller.response(3), MethodResponse(NotImplemented{}));
    EXPECT_EQ(engine.pendingReplies(), 0u);
}

TEST(MethodChannel, MalformedMessagesGetAnErrorAnswer)
{
    Engine engine;
    MethodChannel channel(engine.messenger(), "strict");
    int handlerRuns = 0;
    channel.setMethodCallHandler([&](const MethodCall &, std::unique_ptr<MethodResult> result) {
        ++handlerRuns;
        result->success();
    });
    Caller caller(engine);
    // In order: no bytes, an unknown type byte, a string claiming 5 bytes but holding 1, an int32
    // where the method name belongs, and a complete call to m with null arguments followed by one
    // extra byte.
    const std::vector<Bytes> malformed = {{}, {99}, {7, 5, 'a'}, {3, 0, 0, 0, 0, 0}, {7, 1, 'm', 0, 0}};
    for (const Bytes &message : malformed)
        caller.call("strict", message);
    ASSERT_EQ(caller.answers.size(), malformed.size());
    for (size_t i = 0; i < malformed.size(); ++i) {
        const MethodResponse response = caller.response(i);
        ASSERT_TRUE(std::holds_alternative<MethodError>(response)) << i;
        EXPECT_EQ(std::get<MethodError>(response).code, "BAD_MESSAGE");
        EXPECT_NE(std::get<MethodError>(response).details.get<std::string>(), nullptr);
    }
    EXPECT_EQ(handlerRuns, 0);
}

TEST(MethodChannel, EveryCallIsAnsweredExactlyOnce)
{
    Engine engine;
    MethodChannel channel(engine.messenger(), "c");
    std::unique_ptr<MethodResult> kept;
    channel.setMethodCallHandler([&](const MethodCall &call, std::unique_ptr<MethodResult> result) {
        if (call.method == "twice") {
            result->success(EncodableValue("first"));
            result->error("SECOND");
            result->notImplemented();
        } else if (call.method == "later") {
            kept = std::move(result);
        }
        // "forget": the result goes out of scope unanswered.
    });
    Caller caller(engine);
    caller.call("c", MethodCall{"twice", EncodableValue()});
    caller.call("c", MethodCall{"forget", EncodableValue()});
    caller.call("c", MethodCall{"later", EncodableValue()});
    // Three calls but two answers: "twice" delivered its first, "forget" was answered when its
    // result was destroyed, and "later" is still held in kept.
    ASSERT_EQ(caller.answers.size(), 2u);
    EXPECT_EQ(caller.response(0), MethodResponse(EncodableValue("first")));
    EXPECT_EQ(caller.response(1), MethodResponse(NotImplemented{}));
    EXPECT_EQ(engine.pendingReplies(), 1u);
    kept->success(EncodableValue(int32_t(1)));
    kept.reset();
    ASSERT_EQ(caller.answers.size(), 3u);
    EXPECT_EQ(caller.response(2), MethodResponse(EncodableValue(int32_t(1))));
    EXPECT_EQ(engine.pendingReplies(), 0u);
    // The surplus answers in "twice" and the destruction of an already answered result are stopped
    // before they reach the engine, so its counter stays at zero.
    EXPECT_EQ(engine.repeatedAnswers(), 0u);
}

TEST(MethodChannel, ARemovedOrDestroyedChannelNoLongerReceives)
{
    Engine engine;
    Caller caller(engine);
    {
        MethodChannel channel(engine.messenger(), "short");
        channel.setMethodCallHandler([](const MethodCall &, std::unique_ptr<MethodResult> result) { result->success(); });
        EXPECT_TRUE(engine.hasHandler("short"));
    }
    // Leaving the scope destroyed the channel, which has to unregister its handler as it goes.
    EXPECT_FALSE(engine.hasHandler("short"));
    MethodChannel channel(engine.messenger(), "removed");
    channel.setMethodCallHandler([](const MethodCall &, std::unique_ptr<MethodResult> result) { result->success(); });
    // An empty handler unregisters the channel, so the call below gets an empty answer although
    // the channel object is still alive.
    channel.setMethodCallHandler({});
    caller.call("removed", MethodCall{"m", EncodableValue()});
    ASSERT_EQ(caller.answers.size(), 1u);
    EXPECT_TRUE(caller.answers[0].empty());
}

TEST(Engine, KeepsPluginsUntilItGoesAndAnswersWhatIsStillOpen)
{
    // This log and answers are declared outside the inner block because the plugin deleters and
    // the reply callback write to them while the engine is being destroyed.
    std::vector<std::string> destroyed;
    struct Plugin {
        std::string name;
        std::vector<std::string> *log;
    };
    std::vector<Bytes> answers;
    {
        Engine engine;
        TolvicRegistrar *first = engine.registrarForPlugin("First");
        EXPECT_EQ(engine.registrarForPlugin("First"), first);
        EXPECT_STREQ(first->plugin_name, "First");
        EXPECT_EQ(first->messenger, engine.messenger());
        for (const char *name : {"First", "Second"}) {
            TolvicRegistrar *registrar = engine.registrarForPlugin(name);
            registrar->add_plugin(registrar, new Plugin{name, &destroyed}, [](void *plugin) {
                auto *p = static_cast<Plugin *>(plugin);
                p->log->push_back(p->name);
                delete p;
            });
        }
        // The handler neither answers nor keeps the reply handle, so the call stays open until the
        // engine's destruction answers it with empty bytes.
        engine.messenger()->set_message_handler(
            engine.messenger(), "silent", [](const uint8_t *, size_t, TolvicReply *, void *) {}, nullptr);
        engine.send("silent", Bytes{0}, [&](Bytes reply) { answers.push_back(std::move(reply)); });
        EXPECT_TRUE(answers.empty());
        EXPECT_TRUE(destroyed.empty());
    }
    EXPECT_EQ(destroyed, (std::vector<std::string>{"Second", "First"}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].empty());
}

TEST(Engine, ASecondAnswerToOneHandleIsDropped)
{
    Engine engine;
    TolvicReply *handle = nullptr;
    // Copies the raw handle out through userData, so the test can answer after the handler has
    // returned.
    engine.messenger()->set_message_handler(
        engine.messenger(), "raw",
        [](const uint8_t *, size_t, TolvicReply *reply, void *userData) { *static_cast<TolvicReply **>(userData) = reply; }, &handle);
    int answers = 0;
    engine.send("raw", Bytes{0}, [&](Bytes) { ++answers; });
    ASSERT_NE(handle, nullptr);
    const uint8_t success[] = {0, 0};
    engine.messenger()->reply(engine.messenger(), handle, success, sizeof success);
    // No MethodResult stands in between here, so the engine itself must recognise the used handle,
    // drop the answer and count it.
    engine.messenger()->reply(engine.messenger(), handle, success, sizeof success);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(engine.repeatedAnswers(), 1u);
}
