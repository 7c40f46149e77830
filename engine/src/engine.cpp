/*
 * Routes binary messages from senders to the one handler registered per channel name, and owns the
 * plug-ins handed over through registrars. The C structs it gives out carry a pointer back to the
 * engine, which the static callbacks use to find their instance. A message with a handler is
 * parked as pending under a fresh number; that number travels as the opaque reply handle, and the
 * answer looks it up and removes it.
 */
#include "tolvic_engine/engine.h"

#include <cstdio>
#include <utility>

namespace tolvic::engine {

Engine::Engine()
{
    m_messenger.struct_size = sizeof(TolvicMessenger);
    m_messenger.engine = this;
    m_messenger.set_message_handler = &Engine::setMessageHandler;
    m_messenger.send = &Engine::sendMessage;
    m_messenger.reply = &Engine::replyMessage;
}

Engine::~Engine()
{
    // Plug-ins go first, last registered first, while the messenger still works for them.
    while (!m_plugins.empty()) {
        // Copied and popped before destroy runs, so a callback that registers or looks up plug-ins
        // never meets its own entry.
        const OwnedPlugin plugin = m_plugins.back();
        m_plugins.pop_back();
        if (plugin.destroy)
            plugin.destroy(plugin.plugin);
    }
    m_handlers.clear();
    // Whoever still waits hears "not implemented" rather than nothing.
    auto pending = std::move(m_pending);
    // The loop walks a local table: a callback that comes back into the engine cannot invalidate
    // the iteration.
    for (auto &[id, reply] : pending) {
        if (reply.callback)
            reply.callback(nullptr, 0, reply.userData);
    }
}

Engine *Engine::self(TolvicMessenger *messenger)
{
    return static_cast<Engine *>(messenger->engine);
}

TolvicRegistrar *Engine::registrarForPlugin(const std::string &pluginName)
{
    // One registrar per name, made on first request. It lives on the heap because the C struct
    // points into its own name string, and callers keep the returned address.
    auto &slot = m_registrars[pluginName];
    if (!slot) {
        slot = std::make_unique<Registrar>();
        slot->name = pluginName;
        slot->c.struct_size = sizeof(TolvicRegistrar);
        slot->c.engine = this;
        slot->c.plugin_name = slot->name.c_str();
        slot->c.messenger = &m_messenger;
        slot->c.add_plugin = &Engine::addPlugin;
    }
    return &slot->c;
}

bool Engine::hasHandler(const std::string &channel) const
{
    return m_handlers.count(channel) != 0;
}

void Engine::send(const std::string &channel, const std::vector<uint8_t> &message, std::function<void(std::vector<uint8_t>)> onReply)
{
    // The function crosses the C interface as a raw pointer. The lambda takes ownership back and
    // frees it, which relies on the callback running exactly once: without a handler, on the
    // answer, or in the destructor.
    auto *callback = new std::function<void(std::vector<uint8_t>)>(std::move(onReply));
    sendMessage(
        &m_messenger, channel.c_str(), message.data(), message.size(),
        [](const uint8_t *data, size_t size, void *userData) {
            std::unique_ptr<std::function<void(std::vector<uint8_t>)>> function(
                static_cast<std::function<void(std::vector<uint8_t>)> *>(userData));
            if (*function)
                (*function)(std::vector<uint8_t>(data, data + size));
        },
        callback);
}

void Engine::setMessageHandler(TolvicMessenger *messenger, const char *channel, TolvicMessageHandler handler, void *userData)
{
    if (!channel)
        return;
    Engine *engine = self(messenger);
    if (handler)
        engine->m_handlers[channel] = Handler{handler, userData};
    else
        engine->m_handlers.erase(channel);
}

int Engine::sendMessage(TolvicMessenger *messenger, const char *channel, const uint8_t *message, size_t size, TolvicReplyCallback callback,
                        void *userData)
{
    Engine *engine = self(messenger);
    const auto found = channel ? engine->m_handlers.find(channel) : engine->m_handlers.end();
    if (found == engine->m_handlers.end()) {
        if (callback)
            callback(nullptr, 0, userData);
        return 0;
    }
    // Copied, because the handler may replace or remove its own registration while it runs.
    const Handler handler = found->second;
    const uintptr_t id = engine->m_nextReply++;
    // Must be stored before the handler is called, or an immediate answer would find no entry.
    engine->m_pending.emplace(id, PendingReply{callback, userData});
    // The handler may answer at once (the reply runs inside this call) or keep the handle.
    handler.function(message, size, reinterpret_cast<TolvicReply *>(id), handler.userData);
    return 1;
}

void Engine::replyMessage(TolvicMessenger *messenger, TolvicReply *reply, const uint8_t *data, size_t size)
{
    Engine *engine = self(messenger);
    const auto found = engine->m_pending.find(reinterpret_cast<uintptr_t>(reply));
    if (found == engine->m_pending.end()) {
        ++engine->m_repeatedAnswers;
        std::fprintf(stderr, "tolvic engine: a message was answered twice; the second answer is dropped\n");
        return;
    }
    const PendingReply pending = found->second;
    // Erased before the callback runs, so a second answer through the same handle is caught above
    // even from inside that callback.
    engine->m_pending.erase(found);
    if (pending.callback)
        pending.callback(size ? data : nullptr, size, pending.userData);
}

void Engine::addPlugin(TolvicRegistrar *registrar, void *plugin, TolvicPluginDestroy destroy)
{
    Engine *engine = static_cast<Engine *>(registrar->engine);
    engine->m_plugins.push_back(OwnedPlugin{plugin, destroy});
}

} // namespace tolvic::engine
