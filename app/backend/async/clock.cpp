/*
 * Implements the clocks: one on Qt's time sources and timers, one on a simulated timeline. In the
 * manual clock, sleeps and timers both become entries in m_entries, and advance() is what moves
 * m_elapsed and runs them on the caller's stack. Timer handles refer back to their clock by id and
 * cancel their entry when destroyed.
 */
#include "backend/async/clock.h"

#include <QElapsedTimer>
#include <QTimer>

#include <qcoro/qcorotimer.h>

namespace tolvic {

Clock &Clock::system()
{
    static SystemClock clock;
    return clock;
}

QDateTime SystemClock::nowUtc() const
{
    return QDateTime::currentDateTimeUtc();
}

std::chrono::milliseconds SystemClock::monotonic() const
{
    // The origin is set by the first call, so that call yields about zero and only differences
    // between readings mean something.
    static QElapsedTimer origin = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return std::chrono::milliseconds(origin.elapsed());
}

QCoro::Task<> SystemClock::sleep(std::chrono::milliseconds duration)
{
    co_await QCoro::sleepFor(duration);
}

namespace {

class QtTimerHandle final : public TimerHandle {
public:
    QtTimerHandle(std::chrono::milliseconds interval, bool periodic, std::function<void()> callback)
    {
        m_timer.setSingleShot(!periodic);
        m_timer.setTimerType(Qt::CoarseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, std::move(callback));
        m_timer.start(interval);
    }

private:
    QTimer m_timer;
};

} // namespace

std::unique_ptr<TimerHandle> SystemClock::startTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> callback)
{
    return std::make_unique<QtTimerHandle>(interval, periodic, std::move(callback));
}

struct ManualClock::Entry {
    std::chrono::milliseconds interval{0}; // zero: fires once
    std::function<void()> callback;
};

class ManualClock::ManualTimer final : public TimerHandle {
public:
    ManualTimer(ManualClock *clock, std::uint64_t id)
        : m_clock(clock)
        , m_id(id)
        , m_alive(clock->m_alive)
    {
    }
    ~ManualTimer() override
    {
        // The handle may outlive the clock, so m_clock is touched only while the flag says it
        // exists; for a one-shot that already fired, cancel() finds nothing.
        if (auto alive = m_alive.lock(); alive && *alive)
            m_clock->cancel(m_id);
    }

private:
    ManualClock *m_clock;
    std::uint64_t m_id;
    std::weak_ptr<bool> m_alive;
};

struct ManualClock::SleepAwaiter {
    ManualClock *clock;
    std::chrono::milliseconds duration;

    // Zero or negative durations go on at once, without an entry or an advance().
    bool await_ready() const noexcept { return duration.count() <= 0; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        clock->schedule(clock->m_elapsed + duration, std::chrono::milliseconds(0), [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

ManualClock::ManualClock(QDateTime start)
    : m_start(std::move(start))
{
}

ManualClock::~ManualClock()
{
    *m_alive = false;
}

QDateTime ManualClock::nowUtc() const
{
    return m_start.addMSecs(m_elapsed.count());
}

std::chrono::milliseconds ManualClock::monotonic() const
{
    return m_elapsed;
}

QCoro::Task<> ManualClock::sleep(std::chrono::milliseconds duration)
{
    co_await SleepAwaiter{this, duration};
}

std::unique_ptr<TimerHandle> ManualClock::startTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> callback)
{
    const auto id = schedule(m_elapsed + interval, periodic ? interval : std::chrono::milliseconds(0), std::move(callback));
    return std::make_unique<ManualTimer>(this, id);
}

std::uint64_t ManualClock::schedule(std::chrono::milliseconds due, std::chrono::milliseconds interval, std::function<void()> callback)
{
    const auto id = m_nextId++;
    m_entries.emplace(std::make_pair(due, id), std::make_shared<Entry>(Entry{interval, std::move(callback)}));
    return id;
}

void ManualClock::cancel(std::uint64_t id)
{
    std::erase_if(m_entries, [id](const auto &item) { return item.first.second == id; });
}

void ManualClock::advance(std::chrono::milliseconds duration)
{
    // Advancing by 25 ms from 0 with a 10 ms periodic timer fires it at 10 and 20, re-arms it for
    // 30 and ends at 25. Entries that callbacks add with a due time up to the target fire in the
    // same call.
    const auto target = m_elapsed + duration;
    while (!m_entries.empty() && m_entries.begin()->first.first <= target) {
        // Taken out of the map first, so callbacks may schedule or cancel freely; the shared entry
        // keeps the running callback alive even if it cancels its own timer.
        auto node = m_entries.extract(m_entries.begin());
        const auto [due, id] = node.key();
        auto entry = node.mapped();
        m_elapsed = due;
        // A periodic timer is re-armed before its callback so the callback may cancel it.
        if (entry->interval.count() > 0)
            m_entries.emplace(std::make_pair(due + entry->interval, id), entry);
        entry->callback();
    }
    m_elapsed = target;
}

void ManualClock::setNow(const QDateTime &utc)
{
    // Shifts the start so that nowUtc() yields utc right away; monotonic() and due times stay as
    // they are.
    m_start = utc.addMSecs(-m_elapsed.count());
}

int ManualClock::pendingCount() const
{
    return static_cast<int>(m_entries.size());
}

} // namespace tolvic
