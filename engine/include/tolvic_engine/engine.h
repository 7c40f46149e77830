#pragma once

#include "tolvic_engine/tolvic_engine.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolvic::engine {

// The host's side of the C interface: the messenger that routes byte messages to the handler of
// each channel, and one registrar per plug-in name that keeps the plug-in objects until the
// engine goes. Lives on the host's main thread.
class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    TolvicMessenger *messenger() { return &m_messenger; }
    // The same registrar for the same name, for as long as the engine lives.
    TolvicRegistrar *registrarForPlugin(const std::string &pluginName);

    bool hasHandler(const std::string &channel) const;
    // Sends through the messenger; `onReply` receives the answer (empty: not implemented).
    void send(const std::string &channel, const std::vector<uint8_t> &message, std::function<void(std::vector<uint8_t>)> onReply);

    // Messages received but not answered yet.
    size_t pendingReplies() const { return m_pending.size(); }
    // Answers to handles that were already answered (or never given out): a handler broke the
    // exactly-once rule.
    size_t repeatedAnswers() const { return m_repeatedAnswers; }

private:
    struct Handler {
        TolvicMessageHandler function = nullptr;
        void *userData = nullptr;
    };
    struct PendingReply {
        TolvicReplyCallback callback = nullptr;
        void *userData = nullptr;
    };
    struct Registrar {
        TolvicRegistrar c{};
        std::string name;
    };
    struct OwnedPlugin {
        void *plugin;
        TolvicPluginDestroy destroy;
    };

    static Engine *self(TolvicMessenger *messenger);
    static void setMessageHandler(TolvicMessenger *messenger, const char *channel, TolvicMessageHandler handler, void *userData);
    static int sendMessage(TolvicMessenger *messenger, const char *channel, const uint8_t *message, size_t size,
                           TolvicReplyCallback callback, void *userData);
    static void replyMessage(TolvicMessenger *messenger, TolvicReply *reply, const uint8_t *data, size_t size);
    static void addPlugin(TolvicRegistrar *registrar, void *plugin, TolvicPluginDestroy destroy);

    TolvicMessenger m_messenger{};
    std::map<std::string, Handler> m_handlers;
    std::map<std::string, std::unique_ptr<Registrar>> m_registrars;
    std::vector<OwnedPlugin> m_plugins;
    std::map<uintptr_t, PendingReply> m_pending;
    uintptr_t m_nextReply = 1;
    size_t m_repeatedAnswers = 0;
};

} // namespace tolvic::engine
