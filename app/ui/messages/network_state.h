#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace tolvic {

class NetworkListenerRepository;

// What the messages screen tells the user about the network: follows the connectivity flag of the
// registered network listener while the screen exists. Without a listener it says nothing
// (`offline` stays false).
class NetworkState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool offline READ offline NOTIFY offlineChanged)

public:
    explicit NetworkState(QObject *parent = nullptr);
    ~NetworkState() override;

    bool offline() const { return m_offline; }

signals:
    void offlineChanged();

private:
    void setOffline(bool offline);

    std::shared_ptr<NetworkListenerRepository> m_network;
    int m_listener = 0;
    bool m_offline = false;
};

} // namespace tolvic
