#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

// GLib's own network monitor, followed directly. Qt's GLib back end of QNetworkInformation
// listens only for the monitor's "connectivity" notifications, which GLib's netlink monitor
// (the one used where NetworkManager is not on the system bus) never sends: it reports route
// changes as "network-changed" and "network-available" alone, so a route that comes or goes is
// never seen through Qt. This watch hears "network-changed" from every GLib monitor.
//
// Lives on the main thread, whose Qt event loop runs GLib's default main context. Works only once
// GIO is in the process (Qt's GLib back end loaded it); before that there is nothing to follow.
class GioNetworkWatch {
public:
    // Whether a usable network is there: false when GLib sees only local connectivity (no default
    // route), empty where GLib's network monitor is not available (other platforms).
    static std::optional<bool> networkAvailable();

    // Calls `changed` with networkAvailable() after every change GLib reports, until destroyed.
    // Null where GLib's network monitor is not available.
    static std::unique_ptr<GioNetworkWatch> follow(std::function<void(bool)> changed);

    ~GioNetworkWatch();
    GioNetworkWatch(const GioNetworkWatch &) = delete;
    GioNetworkWatch &operator=(const GioNetworkWatch &) = delete;

private:
    explicit GioNetworkWatch(std::function<void(bool)> changed);
    static void onChanged(void *monitor, int available, void *self);

    std::function<void(bool)> m_changed;
    unsigned long m_handler = 0;
};

} // namespace tolvic
