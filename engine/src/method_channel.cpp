/*
 * Puts method calls and their results on top of the raw messenger. An incoming message is decoded,
 * paired with a result object that holds the reply handle, and passed to the installed handler,
 * which may answer at once or keep the result for later. Each result sends one answer at most, and
 * one destroyed unanswered reports "not implemented".
 */
#include "tolvic_engine/method_channel.h"

#include <cstdio>
#include <utility>

namespace tolvic::engine {

MethodResult::MethodResult(TolvicMessenger *messenger, TolvicReply *reply, std::string channel)
    : m_messenger(messenger)
    , m_reply(reply)
    , m_channel(std::move(channel))
{
}

MethodResult::~MethodResult()
{
    if (!m_answered)
        notImplemented();
}

void MethodResult::success(const EncodableValue &result)
{
    send(standard_method_codec::encodeSuccessEnvelope(result));
}

void MethodResult::error(const std::string &code, const std::optional<std::string> &message, const EncodableValue &details)
{
    send(standard_method_codec::encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented()
{
    // An empty answer is the wire form of "not implemented"; decodeResponse tests for size 0
    // before it looks for an envelope.
    send(Bytes());
}

void MethodResult::send(const Bytes &bytes)
{
    if (m_answered) {
        std::fprintf(stderr, "channel %s: a call was answered more than once; later answers are dropped\n", m_channel.c_str());
        return;
    }
    // Set before the reply goes out, since the sender's callback can run inside that call.
    m_answered = true;
    m_messenger->reply(m_messenger, m_reply, bytes.data(), bytes.size());
}

MethodChannel::MethodChannel(TolvicMessenger *messenger, std::string name)
    : m_messenger(messenger)
    , m_name(std::move(name))
{
}

MethodChannel::~MethodChannel()
{
    // The messenger holds this object as a raw pointer, so the registration must go before the
    // object does.
    if (m_handler)
        m_messenger->set_message_handler(m_messenger, m_name.c_str(), nullptr, nullptr);
}

void MethodChannel::setMethodCallHandler(Handler handler)
{
    if (!handler) {
        m_messenger->set_message_handler(m_messenger, m_name.c_str(), nullptr, nullptr);
        m_handler.reset();
        return;
    }
    auto installed = std::make_unique<Handler>(std::move(handler));
    m_messenger->set_message_handler(m_messenger, m_name.c_str(), &MethodChannel::onMessage, this);
    // The old handler stays alive until the new one is registered.
    m_handler = std::move(installed);
}

void MethodChannel::onMessage(const uint8_t *message, size_t size, TolvicReply *reply, void *userData)
{
    auto *channel = static_cast<MethodChannel *>(userData);
    auto result = std::make_unique<MethodResult>(channel->m_messenger, reply, channel->m_name);
    auto call = standard_method_codec::decodeMethodCall(message, size);
    if (const auto *failure = std::get_if<DecodeError>(&call)) {
        // Returning destroys the result, which is answered by then and stays silent.
        result->error("BAD_MESSAGE", "The message is not a method call", EncodableValue(failure->reason));
        return;
    }
    // Copy the handler: it may replace itself while it runs.
    const Handler handler = *channel->m_handler;
    handler(std::get<MethodCall>(call), std::move(result));
}

} // namespace tolvic::engine
