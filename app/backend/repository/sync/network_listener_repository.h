#pragma once

#include "backend/platform/connectivity_monitor.h"

#include <QList>
#include <QMetaObject>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tolvic {

class Clock;

// The one connectivity flag of the messaging engine. The outgoing worker (and the attachment
// passes) do no network work while it is false; when connectivity is (re)gained the pending work
// is woken at once, at most one dispatch at a time and at most one every 2 seconds.
class NetworkListenerRepository {
public:
    virtual ~NetworkListenerRepository() = default;

    // Listens to the connectivity monitor; completes after the first check and, when connected,
    // after the first dispatch. An error of the first check reaches the caller.
    virtual QCoro::Task<> start() = 0;
    // Stops listening and clears the flag, also against a start() still checking; a dispatch under
    // way finishes on its own (and no other starts before it ended).
    virtual void stop() = 0;
    virtual bool isNetworkAvailable() const = 0;
    // A socket connect or request that reached the server: the network is there, whatever the
    // monitor last said (a server on this machine needs no route). Sets the flag while started
    // and wakes the pending work as a regained connection does; before the start, the start
    // counts it as connected.
    virtual void serverReached() {}
    // A connect that failed for want of a network: clears the flag while started, so that the
    // flag cannot stay on while nothing gets out. The next connect that succeeds sets it again.
    virtual void serverUnreachable() {}
    // Called with the new flag after every change of it; the id removes the listener again.
    virtual int addAvailabilityListener(std::function<void(bool)>) { return 0; }
    virtual void removeAvailabilityListener(int) {}
};

// Wakes, at each dispatch, what is registered in the service registry: the sync loop
// (SyncRepository::processPendingSyncEvents) and the outgoing worker
// (MessageRepository::processPendingMessages). Held as a shared pointer.
class NetworkListenerRepositoryImpl final : public NetworkListenerRepository,
                                            public std::enable_shared_from_this<NetworkListenerRepositoryImpl> {
public:
    static constexpr std::chrono::milliseconds kDispatchInterval{2000};

    // `monitor` reports the connectivity (a test may give its own); `clock` gives the monotonic
    // time of the 2-second rule and must outlive the repository.
    NetworkListenerRepositoryImpl(std::shared_ptr<ConnectivityMonitor> monitor, Clock &clock);
    ~NetworkListenerRepositoryImpl() override;

    QCoro::Task<> start() override;
    void stop() override;
    bool isNetworkAvailable() const override { return m_isNetworkAvailable; }
    void serverReached() override;
    void serverUnreachable() override;
    int addAvailabilityListener(std::function<void(bool)> listener) override;
    void removeAvailabilityListener(int id) override;
    bool isDispatching() const { return m_isDispatching; }

    static bool _hasConnectivity(const QList<ConnectionKind> &reported);

    // Wakes the pending work; skipped while one runs, dropped within 2 seconds of the last
    // unless forced.
    QCoro::Task<> _dispatchProcessingEvents(bool force = false);

private:
    void _updateNetworkAvailability(bool connected);
    void onReport(const QList<ConnectionKind> &kinds);
    void dispatchDetached();
    bool isStarted() const { return static_cast<bool>(m_changes); }

    std::shared_ptr<ConnectivityMonitor> m_monitor;
    Clock &m_clock;
    QMetaObject::Connection m_changes;
    QMetaObject::Connection m_errors;
    bool m_isDispatching = false;
    bool m_isNetworkAvailable = false;
    // Counts stop()s: a start() whose check outlived one applies nothing.
    std::uint64_t m_generation = 0;
    // When the last dispatch began (monotonic); none: never, which counts as long ago.
    std::optional<std::chrono::milliseconds> m_lastDispatchAt;
    // The server was reached while stopped (the socket connected first); cleared by stop().
    bool m_reachedBeforeStart = false;
    // What the monitor said last (none before the start's check): only a change of it counts
    // against what a server's answer set.
    std::optional<bool> m_monitorConnected;
    std::map<int, std::function<void(bool)>> m_listeners;
    int m_nextListenerId = 1;
};

} // namespace tolvic
