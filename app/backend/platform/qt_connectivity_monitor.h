#pragma once

#include "backend/platform/gio_network_watch.h"

#include "backend/platform/connectivity_monitor.h"

namespace tolvic {

// Connectivity from Qt's QNetworkInformation where the platform has a back end for it; without
// one the network counts as available and never changes. A reachability Qt cannot tell
// ("unknown") counts as available too: the gated work then tries and fails on its own. The back
// end (with GLib's network monitor and a D-Bus client) is loaded at the first question, which the
// network listener asks when it starts (signed in), and changes are reported from then on. With
// Qt's GLib back end, whether a network is there at all comes from GLib's monitor directly
// (GioNetworkWatch): Qt's copy of it misses route changes.
class QtConnectivityMonitor final : public ConnectivityMonitor {
    Q_OBJECT

public:
    explicit QtConnectivityMonitor(QObject *parent = nullptr);
    ~QtConnectivityMonitor() override;

    QCoro::Task<QList<ConnectionKind>> checkConnectivity() override;
    // Whether a QNetworkInformation back end reports changes (loads it).
    bool hasBackend();

private:
    void loadBackend();
    QList<ConnectionKind> current() const;

    std::unique_ptr<GioNetworkWatch> m_gio;
    bool m_loaded = false;
    bool m_hasBackend = false;
};

} // namespace tolvic
