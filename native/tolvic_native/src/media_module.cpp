// The media operations live in a module of their own, tolvic_native_media beside this library,
// loaded at the first call that needs it: FFmpeg and the codec libraries it pulls in (well over a
// hundred shared objects) stay out of a process that never records or asks a media duration.
#include "module.h"

#include <dlfcn.h>

#include <iterator>

#include <mutex>
#include <optional>
#include <string>

namespace tolvic_native {
namespace {

// What the module exports (media_entry.cpp).
struct MediaModule {
    void (*registerOperations)(OperationTable *table) = nullptr;
    void (*init)() = nullptr;
    void (*shutdown)() = nullptr;
    void (*setSource)(const tolvic_native_pcm_source *source) = nullptr;
    OperationTable operations;
};

// The module's operations: function id and whether it is asynchronous. All answer their failures
// as error texts. The module's own registration must give exactly these (checked at loading).
struct MediaOperation {
    int32_t id;
    bool async;
};
constexpr MediaOperation kMediaOperations[] = {{29, true}, {30, true}, {31, true}, {32, true}, {33, true}, {40, false}};

std::mutex g_mutex;
MediaModule *g_module = nullptr; // loaded once, never unloaded
std::string g_loadError;
bool g_quiet = false;
std::optional<tolvic_native_pcm_source> g_source;

// The module's path: this library's directory, never a search path.
std::string modulePath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&tolvic_native_interface_hash), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string path(info.dli_fname);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash + 1) + "tolvic_native_media.so";
}

template<typename T>
T symbol(void *library, const char *name)
{
    return reinterpret_cast<T>(dlsym(library, name));
}

// The loaded module (under g_mutex); fails with the reason when it cannot be loaded.
MediaModule &loadedModule()
{
    if (g_module)
        return *g_module;
    if (!g_loadError.empty())
        throw OperationError{g_loadError};
    const std::string path = modulePath();
    void *library = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *reason = dlerror();
        g_loadError = "The media module could not be loaded: " + (reason ? std::string(reason) : path);
        throw OperationError{g_loadError};
    }
    auto *module = new MediaModule;
    module->registerOperations = symbol<void (*)(OperationTable *)>(library, "tolvic_native_media_register");
    module->init = symbol<void (*)()>(library, "tolvic_native_media_init");
    module->shutdown = symbol<void (*)()>(library, "tolvic_native_media_shutdown");
    module->setSource = symbol<void (*)(const tolvic_native_pcm_source *)>(library, "tolvic_native_media_set_source");
    if (!module->registerOperations || !module->init || !module->shutdown || !module->setSource) {
        delete module;
        g_loadError = "The media module is incomplete: " + path;
        throw OperationError{g_loadError};
    }
    module->registerOperations(&module->operations);
    bool matches = module->operations.size() == std::size(kMediaOperations);
    for (const MediaOperation &operation : kMediaOperations) {
        const auto it = module->operations.find(operation.id);
        matches = matches && it != module->operations.end() && it->second.async == operation.async && it->second.hasErrorText;
    }
    if (!matches) {
        delete module;
        g_loadError = "The media module does not match this library: " + path;
        throw OperationError{g_loadError};
    }
    if (g_quiet)
        module->init();
    if (g_source)
        module->setSource(&*g_source);
    g_module = module;
    return *module;
}

Operation forwardTo(int32_t id)
{
    return [id](Reader &args, CallScope &scope) {
        Operation run;
        {
            std::lock_guard lock(g_mutex);
            const OperationTable &operations = loadedModule().operations;
            const auto it = operations.find(id);
            if (it == operations.end())
                throw Panic("the media module has no function " + std::to_string(id));
            run = it->second.run;
        }
        return run(args, scope);
    };
}

} // namespace

void registerMediaOperations(OperationTable &table)
{
    for (const MediaOperation &operation : kMediaOperations)
        table[operation.id] = OperationEntry{forwardTo(operation.id), operation.async, true};
}

void mediaQuiet()
{
    std::lock_guard lock(g_mutex);
    g_quiet = true;
    if (g_module)
        g_module->init();
}

void mediaShutdown()
{
    std::lock_guard lock(g_mutex);
    if (g_module)
        g_module->shutdown();
}

} // namespace tolvic_native

extern "C" void tolvic_native_audio_set_source(const tolvic_native_pcm_source *source)
{
    using namespace tolvic_native;
    std::lock_guard lock(g_mutex);
    if (source)
        g_source = *source;
    else
        g_source.reset();
    if (g_module)
        g_module->setSource(source);
}
