#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace tolvic {

// The kinds of connection the operating system reports.
enum class ConnectionKind { none, mobile, wifi, ethernet, vpn, bluetooth, other };

// The operating system's connectivity: the current connection kinds, and their changes.
class ConnectivityMonitor : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~ConnectivityMonitor() override = default;

    // The connection kinds right now.
    virtual QCoro::Task<QList<ConnectionKind>> checkConnectivity() = 0;

signals:
    // Every reported connectivity.
    void connectivityChanged(QList<ConnectionKind> kinds);
    // A failure of the report stream; reports go on afterwards.
    void connectivityError(QString error);
};

} // namespace tolvic
