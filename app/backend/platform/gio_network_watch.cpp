#include "backend/platform/gio_network_watch.h"

#if defined(__linux__)
#include <gio/gio.h>
#endif

namespace tolvic {

#if defined(__linux__)

namespace {

bool availableFrom(GNetworkMonitor *monitor)
{
    // LIMITED and PORTAL still reach the local network, where the company's server may be.
    return g_network_monitor_get_connectivity(monitor) != G_NETWORK_CONNECTIVITY_LOCAL;
}

} // namespace

std::optional<bool> GioNetworkWatch::networkAvailable()
{
    GNetworkMonitor *monitor = g_network_monitor_get_default();
    if (monitor == nullptr)
        return std::nullopt;
    return availableFrom(monitor);
}

std::unique_ptr<GioNetworkWatch> GioNetworkWatch::follow(std::function<void(bool)> changed)
{
    GNetworkMonitor *monitor = g_network_monitor_get_default();
    if (monitor == nullptr)
        return nullptr;
    std::unique_ptr<GioNetworkWatch> watch(new GioNetworkWatch(std::move(changed)));
    watch->m_handler = g_signal_connect(monitor, "network-changed", G_CALLBACK(&GioNetworkWatch::onChanged), watch.get());
    return watch;
}

GioNetworkWatch::~GioNetworkWatch()
{
    if (m_handler != 0)
        g_signal_handler_disconnect(g_network_monitor_get_default(), m_handler);
}

void GioNetworkWatch::onChanged(void *monitor, int, void *self)
{
    // The connectivity decides, as for the first reading.
    auto *watch = static_cast<GioNetworkWatch *>(self);
    watch->m_changed(availableFrom(G_NETWORK_MONITOR(monitor)));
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
