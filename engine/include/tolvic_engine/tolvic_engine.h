/* The C interface between the host program, its plug-in libraries and the application.
 *
 * Everything that crosses it is plain C: byte messages per channel name (the standard method
 * codec, see standard_codec.h, is the usual content), function pointers and opaque handles.
 * A plug-in built by another compiler or runtime only needs this header: it never links against
 * the host, never frees memory the host allocated and never hands the host a C++ object.
 *
 * All calls happen on the thread that runs the host's event loop. */
#ifndef TOLVIC_ENGINE_H
#define TOLVIC_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One message waiting for its answer. Consumed by TolvicMessenger.reply. */
typedef struct TolvicReply TolvicReply;

/* Receives one message of a channel. It must answer it exactly once through
 * messenger->reply(messenger, reply, ...), now or later; an empty answer (size 0) means
 * "not implemented". `message` is only valid during the call. */
typedef void (*TolvicMessageHandler)(const uint8_t *message, size_t size, TolvicReply *reply, void *user_data);

/* Receives the answer to a sent message; size 0 when nobody implements it. `data` is only valid
 * during the call. */
typedef void (*TolvicReplyCallback)(const uint8_t *data, size_t size, void *user_data);

typedef struct TolvicMessenger TolvicMessenger;
struct TolvicMessenger {
    /* sizeof(TolvicMessenger) as the engine was built: later versions only append fields. */
    uint32_t struct_size;
    /* The engine's own state; callers never look inside. */
    void *engine;
    /* Installs the handler of `channel`, replacing an earlier one; a NULL handler removes it. */
    void (*set_message_handler)(TolvicMessenger *self, const char *channel, TolvicMessageHandler handler, void *user_data);
    /* Sends `message` to the handler of `channel`. `callback` (may be NULL) runs exactly once with
     * the answer: at once with size 0 when the channel has no handler. Returns 1 when a handler
     * received the message, 0 otherwise. */
    int (*send)(TolvicMessenger *self, const char *channel, const uint8_t *message, size_t size, TolvicReplyCallback callback,
                void *user_data);
    /* Answers a received message. The handle is gone afterwards: answering it again is an error
     * the engine reports and ignores. */
    void (*reply)(TolvicMessenger *self, TolvicReply *reply, const uint8_t *data, size_t size);
};

typedef void (*TolvicPluginDestroy)(void *plugin);

typedef struct TolvicRegistrar TolvicRegistrar;
struct TolvicRegistrar {
    uint32_t struct_size;
    void *engine;
    /* The name the plug-in was registered under. */
    const char *plugin_name;
    TolvicMessenger *messenger;
    /* Hands a plug-in object to the engine, which calls `destroy` on it when the engine is released
     * (plug-ins in the reverse order of their registration). */
    void (*add_plugin)(TolvicRegistrar *self, void *plugin, TolvicPluginDestroy destroy);
};

/* The type of a plug-in library's registration export. */
typedef void (*TolvicPluginRegisterFunction)(TolvicRegistrar *registrar);

#ifdef __cplusplus
}
#endif

#if defined(_WIN32)
#define TOLVIC_PLUGIN_EXPORT __declspec(dllexport)
#else
#define TOLVIC_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#endif
