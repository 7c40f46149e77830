#pragma once

#include "backend/platform/connectivity_monitor.h"

#include <QList>
#include <QMetaObject>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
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
    bool isDispatching() const { return m_isDispatching; }

    static bool _hasConnectivity(const QList<ConnectionKind> &reported);

    // Wakes the pending work; skipped while one runs, dropped within 2 seconds of the last
    // unless forced.
    QCoro::Task<> _dispatchProcessingEvents(bool force = false);

private:
    void _updateNetworkAvailability(bool connected);
    void onReport(const QList<ConnectionKind> &kinds);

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
};

} // namespace tolvic
