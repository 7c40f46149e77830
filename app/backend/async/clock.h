#pragma once

#include <QDateTime>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>

namespace tolvic {

// A running timer; destroying the handle stops it.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
};

// Wall time, monotonic time and timers, injectable so that long timers are testable without sleeping.
class Clock {
public:
    virtual ~Clock() = default;

    virtual QDateTime nowUtc() const = 0;
    virtual std::chrono::milliseconds monotonic() const = 0;

    // Completes after `duration` has passed on this clock.
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration) = 0;

    // Calls `callback` after `interval` (and every `interval` when periodic) until the handle dies.
    virtual std::unique_ptr<TimerHandle> startTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> callback) = 0;

    // The process-wide real clock.
    static Clock &system();
};

// Real time and QTimer-driven timers on the calling thread's event loop.
class SystemClock final : public Clock {
public:
    QDateTime nowUtc() const override;
    std::chrono::milliseconds monotonic() const override;
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
    std::unique_ptr<TimerHandle> startTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> callback) override;
};

// A clock that only moves when told to; advance() fires due timers and sleeps in time order.
class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC));
    ~ManualClock() override;

    QDateTime nowUtc() const override;
    std::chrono::milliseconds monotonic() const override;
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
    std::unique_ptr<TimerHandle> startTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> callback) override;

    void advance(std::chrono::milliseconds duration);
    void setNow(const QDateTime &utc);
    // Number of timers and sleeps still waiting.
    int pendingCount() const;

private:
    struct Entry;
    class ManualTimer;
    struct SleepAwaiter;

    std::uint64_t schedule(std::chrono::milliseconds due, std::chrono::milliseconds interval, std::function<void()> callback);
    void cancel(std::uint64_t id);

    QDateTime m_start;
    std::chrono::milliseconds m_elapsed{0};
    std::uint64_t m_nextId = 1;
    // Keyed by (due time, id) so that equal due times fire in the order they were set.
    std::map<std::pair<std::chrono::milliseconds, std::uint64_t>, std::shared_ptr<Entry>> m_entries;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tolvic
