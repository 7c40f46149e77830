/*
 * Loads libmpv on demand and looks up its functions by name. The handle lives in a function-local
 * static behind a mutex, so threads that ask at the same time load the library once. A successful
 * load is never undone, and a failed one is not tried again.
 */
#include "ui/media/mpv_library.h"

#include "backend/logger.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tolvic::mpv_library {

namespace {

std::mutex &libraryMutex()
{
    static std::mutex mutex;
    return mutex;
}

void *&libraryHandle()
{
    static void *handle = nullptr;
    return handle;
}

} // namespace

const char *fileName()
{
    return TOLVIC_MPV_SONAME;
}

void *entry(const char *name)
{
    void *library = nullptr;
    {
        std::lock_guard lock(libraryMutex());
        static bool failed = false;
        if (!libraryHandle() && !failed) {
            libraryHandle() = dlopen(fileName(), RTLD_NOW | RTLD_LOCAL);
            if (!libraryHandle()) {
                failed = true;
                const char *reason = dlerror();
                logger().e(QStringLiteral("libmpv could not be loaded: ") + QString::fromLocal8Bit(reason ? reason : fileName()));
            }
        }
        library = libraryHandle();
    }
    if (!library)
        return nullptr;
    // Looked up outside the lock: the handle is never closed once set, so the copy taken above
    // stays valid.
    void *function = dlsym(library, name);
    if (!function)
        logger().e(QStringLiteral("libmpv has no function ") + QLatin1String(name));
    return function;
}

void missing(const char *name)
{
    std::fprintf(stderr, "libmpv's %s cannot be loaded\n", name);
    std::abort();
}

bool isLoaded()
{
    std::lock_guard lock(libraryMutex());
    return libraryHandle() != nullptr;
}

} // namespace tolvic::mpv_library
