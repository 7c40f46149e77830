/*
 * Keeps one availability flag from two sources, the connectivity monitor's reports and actual
 * contacts with the server, and wakes the pending work when either shows a network. Both set the
 * flag through _updateNetworkAvailability(), which tells the listeners, and then go through
 * dispatchDetached() to _dispatchProcessingEvents(). Before start() has connected to the monitor,
 * a server contact is only remembered. The object must be held by a shared pointer, because the
 * tasks take shared or weak pointers to it.
 */
#include "backend/repository/sync/network_listener_repository.h"

#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/attachments/attachment_repository.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/service_registry.h"

namespace tolvic {

NetworkListenerRepositoryImpl::NetworkListenerRepositoryImpl(std::shared_ptr<ConnectivityMonitor> monitor, Clock &clock)
    : m_monitor(std::move(monitor))
    , m_clock(clock)
{
}

NetworkListenerRepositoryImpl::~NetworkListenerRepositoryImpl()
{
    // Ends the connections to the monitor, which other owners may keep alive, and tells the
    // remaining listeners if the flag was on.
    stop();
}

bool NetworkListenerRepositoryImpl::_hasConnectivity(const QList<ConnectionKind> &reported)
{
    // An empty report counts as no network, just like one that holds only none.
    for (ConnectionKind kind : reported) {
        if (kind != ConnectionKind::none)
            return true;
    }
    return false;
}

void NetworkListenerRepositoryImpl::_updateNetworkAvailability(bool connected)
{
    if (connected == m_isNetworkAvailable)
        return;
    m_isNetworkAvailable = connected;
    if (connected)
        logger().d(QStringLiteral("Network became available, resuming attachment/message processing"));
    else
        logger().d(QStringLiteral("Network lost, pausing attachment/message processing"));
    // A listener may remove itself (or others) while told: call from a copy.
    const std::map<int, std::function<void(bool)>> listeners = m_listeners;
    for (const auto &[id, listener] : listeners) {
        // A listener removed earlier in this round is skipped; one added during the round is not
        // in the copy and first hears the next change.
        if (m_listeners.contains(id))
            listener(connected);
    }
}

int NetworkListenerRepositoryImpl::addAvailabilityListener(std::function<void(bool)> listener)
{
    // Ids count up and are not reused, so a late removal with an old id cannot hit a newer
    // listener.
    const int id = m_nextListenerId++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void NetworkListenerRepositoryImpl::removeAvailabilityListener(int id)
{
    m_listeners.erase(id);
}

void NetworkListenerRepositoryImpl::serverReached()
{
    if (!isStarted()) {
        // The socket may connect before the listener starts: the start counts it.
        m_reachedBeforeStart = true;
        return;
    }
    // The dispatch is asked for even if the flag was already on; the interval in
    // _dispatchProcessingEvents() drops calls that come too close together.
    _updateNetworkAvailability(true);
    dispatchDetached();
}

void NetworkListenerRepositoryImpl::serverUnreachable()
{
    if (!isStarted()) {
        // Takes back an earlier serverReached(), so the last contact before the start decides.
        m_reachedBeforeStart = false;
        return;
    }
    _updateNetworkAvailability(false);
}

void NetworkListenerRepositoryImpl::onReport(const QList<ConnectionKind> &kinds)
{
    const bool connected = _hasConnectivity(kinds);
    // An empty optional differs from both true and false, so the first report counts as a change
    // even when it says there is no network.
    const bool changed = m_monitorConnected != connected;
    m_monitorConnected = connected;
    // The monitor may say "no network" again for a route change that changes nothing: a server
    // that answered since keeps the flag.
    if (!connected && !changed)
        return;
    _updateNetworkAvailability(connected);
    if (!connected)
        return;
    dispatchDetached();
}

void NetworkListenerRepositoryImpl::dispatchDetached()
{
    // The task takes a shared pointer only when it runs; if the object has gone by then, nothing
    // is dispatched.
    std::weak_ptr<NetworkListenerRepositoryImpl> weak = weak_from_this();
    startDetached(
        weak,
        [weak]() -> GuardedTask {
            const std::shared_ptr<NetworkListenerRepositoryImpl> self = weak.lock();
            if (!self)
                co_return;
            QCoro::Task<> dispatching = self->_dispatchProcessingEvents(false);
            co_await std::move(dispatching);
        },
        QStringLiteral("Error dispatching processing events on network availability"));
}

QCoro::Task<> NetworkListenerRepositoryImpl::start()
{
    const std::shared_ptr<NetworkListenerRepositoryImpl> self = shared_from_this();
    // Must be read before stop(), which clears it.
    const bool reached = m_reachedBeforeStart;
    stop();
    // Taken after the stop() above has raised it, so only a later stop() or start() makes the
    // comparison below fail.
    const std::uint64_t generation = m_generation;
    std::weak_ptr<NetworkListenerRepositoryImpl> weak = self;
    m_changes =
        QObject::connect(m_monitor.get(), &ConnectivityMonitor::connectivityChanged, m_monitor.get(), [weak](QList<ConnectionKind> kinds) {
            if (const auto listener = weak.lock())
                listener->onReport(kinds);
        });
    m_errors = QObject::connect(m_monitor.get(), &ConnectivityMonitor::connectivityError, m_monitor.get(),
                                [](QString error) { logger().e(QStringLiteral("Network listener error"), error); });
    std::shared_ptr<ConnectivityMonitor> monitor = m_monitor;
    QCoro::Task<QList<ConnectionKind>> checking = monitor->checkConnectivity();
    const QList<ConnectionKind> kinds = co_await std::move(checking);
    // A stop() (or another start()) while the check ran wins: this start changes nothing more.
    if (generation != m_generation)
        co_return;
    m_monitorConnected = _hasConnectivity(kinds);
    // A server reached before the start outweighs the monitor: with reached true and a report of
    // only none, the flag still goes on.
    const bool connected = reached || *m_monitorConnected;
    _updateNetworkAvailability(connected);
    if (!connected)
        co_return;
    // Forced, so that a restart within 2 seconds of the last dispatch still wakes the work; a
    // dispatch already running blocks it all the same.
    QCoro::Task<> dispatching = _dispatchProcessingEvents(true);
    co_await std::move(dispatching);
}

void NetworkListenerRepositoryImpl::stop()
{
    QObject::disconnect(m_changes);
    QObject::disconnect(m_errors);
    m_changes = {};
    m_errors = {};
    m_reachedBeforeStart = false;
    m_monitorConnected.reset();
    ++m_generation;
    // A dispatch under way keeps its flag until it ends, so that no second one overlaps it.
    _updateNetworkAvailability(false);
}

QCoro::Task<> NetworkListenerRepositoryImpl::_dispatchProcessingEvents(bool force)
{
    const std::shared_ptr<NetworkListenerRepositoryImpl> self = shared_from_this();
    if (m_isDispatching)
        co_return;
    const std::chrono::milliseconds now = m_clock.monotonic();
    // Measured from the start of the last dispatch: after one begun at 10000 ms, an unforced call
    // at 11999 ms is dropped and one at 12000 ms goes through.
    if (!force && m_lastDispatchAt && now - *m_lastDispatchAt < kDispatchInterval)
        co_return;
    // There is no suspension between the test of this flag and setting it, so a second call on the
    // same thread cannot slip in between.
    m_isDispatching = true;
    m_lastDispatchAt = now;
    logger().d(QStringLiteral("Network available, dispatching processing events"));

    ServiceRegistry &registry = ServiceRegistry::instance();
    if (const std::shared_ptr<SyncRepository> sync = registry.tryFind<SyncRepository>())
        sync->processPendingSyncEvents();
    std::exception_ptr failure;
    // The attachment passes run beside the worker; each returns at once when one of its kind runs.
    if (const std::shared_ptr<AttachmentRepository> attachments = registry.tryFind<AttachmentRepository>()) {
        // Not awaited, so a long transfer does not keep m_isDispatching set; only the message run
        // below does.
        startDetached(attachments->processPendingDownloads(), QStringLiteral("Error while processing pending downloads"));
        startDetached(attachments->processPendingUploads(), QStringLiteral("Error while processing pending uploads"));
    }
    if (const std::shared_ptr<MessageRepository> messages = registry.tryFind<MessageRepository>()) {
        try {
            QCoro::Task<> run = messages->processPendingMessages();
            co_await std::move(run);
        } catch (...) {
            // Kept instead of thrown, so that the flag is reset below; left set, it would block
            // every later dispatch.
            failure = std::current_exception();
        }
    }
    if (failure)
        logger().e(QStringLiteral("Error dispatching processing events on network availability"), describeException(failure));
    m_isDispatching = false;
}

} // namespace tolvic
