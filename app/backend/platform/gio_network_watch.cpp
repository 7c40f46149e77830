#include "backend/platform/gio_network_watch.h"

#if defined(__linux__)
#include <dlfcn.h>
#include <gio/gio.h>
#endif

namespace tolvic {

#if defined(__linux__)

namespace {

// GLib's functions, taken from the GIO library Qt's GLib back end has already loaded: the program
// does not link GIO, so that its start (before any sign-in) maps none of it.
struct Gio {
    decltype(&g_network_monitor_get_default) monitorDefault = nullptr;
    decltype(&g_network_monitor_get_connectivity) connectivity = nullptr;
    decltype(&g_signal_connect_data) connect = nullptr;
    decltype(&g_signal_handler_disconnect) disconnect = nullptr;

    explicit operator bool() const { return monitorDefault && connectivity && connect && disconnect; }
};

const Gio &gio()
{
    static const Gio loaded = [] {
        Gio functions;
        // Never loads it: only finds it when it is already in the process.
        void *library = dlopen("libgio-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
        if (library == nullptr)
            return functions;
        functions.monitorDefault = reinterpret_cast<decltype(functions.monitorDefault)>(dlsym(library, "g_network_monitor_get_default"));
        functions.connectivity = reinterpret_cast<decltype(functions.connectivity)>(dlsym(library, "g_network_monitor_get_connectivity"));
        functions.connect = reinterpret_cast<decltype(functions.connect)>(dlsym(library, "g_signal_connect_data"));
        functions.disconnect = reinterpret_cast<decltype(functions.disconnect)>(dlsym(library, "g_signal_handler_disconnect"));
        return functions;
    }();
    return loaded;
}

GNetworkMonitor *defaultMonitor()
{
    return gio() ? gio().monitorDefault() : nullptr;
}

bool availableFrom(GNetworkMonitor *monitor)
{
    // LIMITED and PORTAL still reach the local network, where the company's server may be.
    return gio().connectivity(monitor) != G_NETWORK_CONNECTIVITY_LOCAL;
}

} // namespace

std::optional<bool> GioNetworkWatch::networkAvailable()
{
    GNetworkMonitor *monitor = defaultMonitor();
    if (monitor == nullptr)
        return std::nullopt;
    return availableFrom(monitor);
}

std::unique_ptr<GioNetworkWatch> GioNetworkWatch::follow(std::function<void(bool)> changed)
{
    GNetworkMonitor *monitor = defaultMonitor();
    if (monitor == nullptr)
        return nullptr;
    std::unique_ptr<GioNetworkWatch> watch(new GioNetworkWatch(std::move(changed)));
    watch->m_handler =
        gio().connect(monitor, "network-changed", G_CALLBACK(&GioNetworkWatch::onChanged), watch.get(), nullptr, GConnectFlags(0));
    return watch;
}

GioNetworkWatch::~GioNetworkWatch()
{
    if (m_handler != 0)
        gio().disconnect(defaultMonitor(), m_handler);
}

void GioNetworkWatch::onChanged(void *monitor, int, void *self)
{
    // The connectivity decides, as for the first reading.
    auto *watch = static_cast<GioNetworkWatch *>(self);
    watch->m_changed(availableFrom(static_cast<GNetworkMonitor *>(monitor)));
}

#else

std::optional<bool> GioNetworkWatch::networkAvailable()
{
    return std::nullopt;
}

std::unique_ptr<GioNetworkWatch> GioNetworkWatch::follow(std::function<void(bool)>)
{
    return nullptr;
}

GioNetworkWatch::~GioNetworkWatch() = default;

void GioNetworkWatch::onChanged(void *, int, void *) {}

#endif

GioNetworkWatch::GioNetworkWatch(std::function<void(bool)> changed)
    : m_changed(std::move(changed))
{
}

} // namespace tolvic
