/*
 * Mirrors the repository's availability flag, negated, as `offline`. The constructor reads the
 * present value and then listens; setOffline signals real changes only, so a repeated report stays
 * silent.
 */
#include "ui/messages/network_state.h"

#include "backend/repository/sync/network_listener_repository.h"
#include "backend/service_registry.h"

#include <QPointer>

namespace tolvic {

NetworkState::NetworkState(QObject *parent)
    : QObject(parent)
    , m_network(ServiceRegistry::instance().tryFind<NetworkListenerRepository>())
{
    if (!m_network)
        return;
    m_offline = !m_network->isNetworkAvailable();
    // A listener, not async work: the repository may call it after this object went.
    QPointer<NetworkState> self(this);
    m_listener = m_network->addAvailabilityListener([self](bool available) {
        if (self)
            self->setOffline(!available);
    });
}

NetworkState::~NetworkState()
{
    // m_listener holds a valid number only when there was a repository to add the listener to.
    if (m_network)
        m_network->removeAvailabilityListener(m_listener);
}

void NetworkState::setOffline(bool offline)
{
    if (offline == m_offline)
        return;
    m_offline = offline;
    emit offlineChanged();
}

} // namespace tolvic
