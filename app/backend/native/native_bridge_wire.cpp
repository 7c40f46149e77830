/*
 * Loads tolvic_native from a given file and forwards each bridge operation to one of its exported
 * functions. The constructor only opens the library; a function is looked up when a method first
 * needs it, and its address is then kept in Symbols. A missing export therefore shows up as
 * NativeLoadException from the method that needs it, not from construction. Argument buffers and
 * result frames cross as raw pointers with sizes, so ownership follows the calls: dispatching
 * gives the arguments away, and a synchronous result has to come back through releaseResult.
 */
#include "backend/native/native_bridge_wire.h"

#include "tolvic_native.h"

#include <QFileInfo>

namespace tolvic {

struct NativeBridgeWire::Symbols {
    decltype(&tolvic_native_interface_hash) interfaceHash = nullptr;
    decltype(&tolvic_native_init_post) initPost = nullptr;
    decltype(&tolvic_native_shutdown) shutdown = nullptr;
    decltype(&tolvic_native_buffer_new) bufferNew = nullptr;
    decltype(&tolvic_native_buffer_grow) bufferGrow = nullptr;
    decltype(&tolvic_native_buffer_free) bufferFree = nullptr;
    decltype(&tolvic_native_dispatch_sync) dispatchSync = nullptr;
    decltype(&tolvic_native_dispatch_async) dispatchAsync = nullptr;
    decltype(&tolvic_native_result_free) resultFree = nullptr;
    decltype(&tolvic_native_olm_account_increment) accountIncrement = nullptr;
    decltype(&tolvic_native_olm_account_decrement) accountDecrement = nullptr;
    decltype(&tolvic_native_olm_session_increment) sessionIncrement = nullptr;
    decltype(&tolvic_native_olm_session_decrement) sessionDecrement = nullptr;
    decltype(&tolvic_native_olm_message_increment) messageIncrement = nullptr;
    decltype(&tolvic_native_olm_message_decrement) messageDecrement = nullptr;
    decltype(&tolvic_native_olm_set_pickle_key) setPickleKey = nullptr;
    decltype(&tolvic_native_olm_live_objects) liveObjects = nullptr;
    decltype(&tolvic_native_audio_set_source) setAudioSource = nullptr;
};

NativeBridgeWire::NativeBridgeWire(const QString &libraryPath)
    : m_symbols(std::make_unique<Symbols>())
{
    // Only an absolute path to an existing file: never the working directory or a search path.
    const QFileInfo file(libraryPath);
    // A bare file name fails the first test, and a directory such as /opt/lib fails the second.
    if (!file.isAbsolute() || !file.isFile())
        throw NativeLoadException(QStringLiteral("tolvic_native not found at %1").arg(libraryPath));
    m_library = std::make_unique<QLibrary>(file.absoluteFilePath());
    // Loading now rather than at the first lookup makes an unusable file fail in the constructor,
    // with the loader's own error text.
    if (!m_library->load())
        throw NativeLoadException(QStringLiteral("tolvic_native could not be loaded: %1").arg(m_library->errorString()));
}

// The library stays loaded for the life of the process: handles and threads may outlive us.
NativeBridgeWire::~NativeBridgeWire() = default;

// The cast cannot check the signature: F has to be the type declared for exactly this name.
template<typename F>
F NativeBridgeWire::resolve(const char *name)
{
    auto function = reinterpret_cast<F>(m_library->resolve(name));
    if (function == nullptr)
        throw NativeLoadException(QStringLiteral("tolvic_native lacks the function %1").arg(QLatin1String(name)));
    return function;
}

// Yields the cached pointer, or looks it up and stores it first; callers append the argument list.
// The member selects both the field and the type passed to resolve, so member and name have to
// belong together. If resolve throws, the field stays null and the next call tries again.
#define TOLVIC_WIRE_SYMBOL(member, name) \
    (m_symbols->member != nullptr ? m_symbols->member : (m_symbols->member = resolve<decltype(m_symbols->member)>(name)))

int32_t NativeBridgeWire::interfaceHash()
{
    return TOLVIC_WIRE_SYMBOL(interfaceHash, "tolvic_native_interface_hash")();
}

// The function given here receives the frames of asynchronous calls; NativeReplyPort::post has the
// matching signature.
void NativeBridgeWire::initPost(PostFunction post)
{
    TOLVIC_WIRE_SYMBOL(initPost, "tolvic_native_init_post")(post);
}

// Calls the library's own shutdown but does not unload the file, so the cached pointers stay
// valid.
void NativeBridgeWire::shutdown()
{
    TOLVIC_WIRE_SYMBOL(shutdown, "tolvic_native_shutdown")();
}

// All three are resolved before any is used, so a missing one throws before a writer has allocated
// a buffer.
NativeBufferFunctions NativeBridgeWire::bufferFunctions()
{
    NativeBufferFunctions functions;
    functions.allocate = TOLVIC_WIRE_SYMBOL(bufferNew, "tolvic_native_buffer_new");
    functions.grow = TOLVIC_WIRE_SYMBOL(bufferGrow, "tolvic_native_buffer_grow");
    functions.free = TOLVIC_WIRE_SYMBOL(bufferFree, "tolvic_native_buffer_free");
    return functions;
}

// The library takes over the argument buffer, so the caller must not free it afterwards. Capacity
// travels beside length because the buffer functions identify an allocation by pointer and
// capacity.
NativeBridgeWire::Result NativeBridgeWire::dispatchSync(int32_t funcId, NativeBuffer arguments)
{
    const tolvic_native_result result =
        TOLVIC_WIRE_SYMBOL(dispatchSync, "tolvic_native_dispatch_sync")(funcId, arguments.ptr, arguments.capacity, arguments.length);
    return Result{result.ptr, result.len};
}

// Returns no result: the frame arrives later under the given port id, so the port has to be open
// before this call.
void NativeBridgeWire::dispatchAsync(int32_t funcId, int64_t port, NativeBuffer arguments)
{
    TOLVIC_WIRE_SYMBOL(dispatchAsync, "tolvic_native_dispatch_async")(funcId, port, arguments.ptr, arguments.capacity, arguments.length);
}

// Expects the pointer and length exactly as dispatchSync returned them, once the frame has been
// decoded.
void NativeBridgeWire::releaseResult(Result result)
{
    TOLVIC_WIRE_SYMBOL(resultFree, "tolvic_native_result_free")(result.ptr, result.length);
}

// This and the five getters below return the function instead of calling it. A NativeHandle stores
// the pointers, so its destructor needs no lookup that could throw.
NativeBridgeWire::ReferenceFunction NativeBridgeWire::accountIncrement()
{
    return TOLVIC_WIRE_SYMBOL(accountIncrement, "tolvic_native_olm_account_increment");
}
NativeBridgeWire::ReferenceFunction NativeBridgeWire::accountDecrement()
{
    return TOLVIC_WIRE_SYMBOL(accountDecrement, "tolvic_native_olm_account_decrement");
}
NativeBridgeWire::ReferenceFunction NativeBridgeWire::sessionIncrement()
{
    return TOLVIC_WIRE_SYMBOL(sessionIncrement, "tolvic_native_olm_session_increment");
}
NativeBridgeWire::ReferenceFunction NativeBridgeWire::sessionDecrement()
{
    return TOLVIC_WIRE_SYMBOL(sessionDecrement, "tolvic_native_olm_session_decrement");
}
NativeBridgeWire::ReferenceFunction NativeBridgeWire::messageIncrement()
{
    return TOLVIC_WIRE_SYMBOL(messageIncrement, "tolvic_native_olm_message_increment");
}
NativeBridgeWire::ReferenceFunction NativeBridgeWire::messageDecrement()
{
    return TOLVIC_WIRE_SYMBOL(messageDecrement, "tolvic_native_olm_message_decrement");
}

void NativeBridgeWire::setPickleKey(const uint8_t *key, int64_t length)
{
    TOLVIC_WIRE_SYMBOL(setPickleKey, "tolvic_native_olm_set_pickle_key")(key, length);
}

int64_t NativeBridgeWire::olmLiveObjects()
{
    return TOLVIC_WIRE_SYMBOL(liveObjects, "tolvic_native_olm_live_objects")();
}

void NativeBridgeWire::setAudioSource(const tolvic_native_pcm_source *source)
{
    TOLVIC_WIRE_SYMBOL(setAudioSource, "tolvic_native_audio_set_source")(source);
}

#undef TOLVIC_WIRE_SYMBOL

} // namespace tolvic
