#pragma once

#include "tolvic_engine/standard_codec.h"
#include "tolvic_engine/tolvic_engine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvic::engine {

// The answer slot of one call. It answers exactly once: the first of success, error or
// notImplemented is sent, later ones are dropped (and reported on the standard error stream);
// a result destroyed without an answer sends "not implemented", so no caller waits forever.
class MethodResult {
public:
    MethodResult(TolvicMessenger *messenger, TolvicReply *reply, std::string channel);
    ~MethodResult();
    MethodResult(const MethodResult &) = delete;
    MethodResult &operator=(const MethodResult &) = delete;

    void success(const EncodableValue &result = EncodableValue());
    void error(const std::string &code, const std::optional<std::string> &message = std::nullopt,
               const EncodableValue &details = EncodableValue());
    void notImplemented();

    bool answered() const { return m_answered; }

private:
    void send(const Bytes &bytes);

    TolvicMessenger *m_messenger;
    TolvicReply *m_reply;
    std::string m_channel;
    bool m_answered = false;
};

// One named channel of the standard method codec on a messenger: installs the handler that
// decodes each call and hands it to `Handler` with its result slot. A message that is not a
// method call is answered with the error "BAD_MESSAGE". The handler is removed when the channel
// object goes.
class MethodChannel {
public:
    using Handler = std::function<void(const MethodCall &call, std::unique_ptr<MethodResult> result)>;

    MethodChannel(TolvicMessenger *messenger, std::string name);
    ~MethodChannel();
    MethodChannel(const MethodChannel &) = delete;
    MethodChannel &operator=(const MethodChannel &) = delete;

    // An empty handler removes it from the messenger.
    void setMethodCallHandler(Handler handler);

    const std::string &name() const { return m_name; }

private:
    static void onMessage(const uint8_t *message, size_t size, TolvicReply *reply, void *userData);

    TolvicMessenger *m_messenger;
    std::string m_name;
    std::unique_ptr<Handler> m_handler;
};

} // namespace tolvic::engine
