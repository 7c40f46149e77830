/*
 * Turns QNetworkInformation's state into a list holding one connection kind. Both public questions
 * go through loadBackend, which connects the change signals on its first run; each signal then
 * recomputes current() and emits the result. With the glib back end, the watch in m_gio is one
 * more trigger and has the first say on whether a network is there.
 */
#include "backend/platform/qt_connectivity_monitor.h"

#include <QNetworkInformation>

namespace tolvic {

QtConnectivityMonitor::QtConnectivityMonitor(QObject *parent)
    : ConnectivityMonitor(parent)
{
}

QtConnectivityMonitor::~QtConnectivityMonitor() = default;

bool QtConnectivityMonitor::hasBackend()
{
    loadBackend();
    return m_hasBackend;
}

void QtConnectivityMonitor::loadBackend()
{
    if (m_loaded)
        return;
    // Set before the attempt, so that a failed load is not repeated and the signals are connected
    // at most once.
    m_loaded = true;
    m_hasBackend = QNetworkInformation::instance() != nullptr
                   || QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    QNetworkInformation *info = QNetworkInformation::instance();
    if (!m_hasBackend || info == nullptr)
        return;
    // Each trigger recomputes the state without comparing it to the last one, so listeners may
    // hear the same kind twice in a row.
    const auto report = [this] { emit connectivityChanged(current()); };
    connect(info, &QNetworkInformation::reachabilityChanged, this, report);
    connect(info, &QNetworkInformation::transportMediumChanged, this, report);
    if (info->backendName() == QStringLiteral("glib"))
        m_gio = GioNetworkWatch::follow([report](bool) { report(); });
}

QList<ConnectionKind> QtConnectivityMonitor::current() const
{
    QNetworkInformation *info = m_hasBackend ? QNetworkInformation::instance() : nullptr;
    if (info == nullptr)
        return {ConnectionKind::other};
    const std::optional<bool> gioAvailable = m_gio ? GioNetworkWatch::networkAvailable() : std::nullopt;
    // An answer from the watch decides alone, and Qt's reachability counts only without one: if
    // the watch says true while Qt says Disconnected, the medium below is still reported.
    if (gioAvailable ? !*gioAvailable : info->reachability() == QNetworkInformation::Reachability::Disconnected)
        return {ConnectionKind::none};
    switch (info->transportMedium()) {
    case QNetworkInformation::TransportMedium::Ethernet:
        return {ConnectionKind::ethernet};
    case QNetworkInformation::TransportMedium::Cellular:
        return {ConnectionKind::mobile};
    case QNetworkInformation::TransportMedium::WiFi:
        return {ConnectionKind::wifi};
    case QNetworkInformation::TransportMedium::Bluetooth:
        return {ConnectionKind::bluetooth};
    case QNetworkInformation::TransportMedium::Unknown:
        break;
    }
    return {ConnectionKind::other};
}

QCoro::Task<QList<ConnectionKind>> QtConnectivityMonitor::checkConnectivity()
{
    loadBackend();
    QList<ConnectionKind> kinds = current();
    co_return kinds;
}

} // namespace tolvic
