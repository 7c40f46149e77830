#include "backend/async/async_mutex.h"
#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/async/wake_signal.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>

using namespace tolvic;
using namespace std::chrono_literals;

namespace {

QCoro::Task<> holdLock(AsyncMutex &mutex, QList<int> &order, int id, ManualClock &clock, std::chrono::milliseconds hold)
{
    auto guard = co_await mutex.lock();
    order.append(id);
    co_await clock.sleep(hold);
    order.append(-id);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder)
{
    AsyncMutex mutex;
    ManualClock clock;
    QList<int> order;
    // The first holder sleeps longest; FIFO means later arrivals still wait their turn.
    for (int id = 1; id <= 4; ++id)
        startDetached(holdLock(mutex, order, id, clock, std::chrono::milliseconds(100 / id)), QStringLiteral("hold"));
    EXPECT_EQ(mutex.waiterCount(), 3);
    for (int step = 0; step < 10 && order.size() < 8; ++step) {
        clock.advance(100ms);
        test::drainEvents();
    }
    EXPECT_EQ(order, (QList<int>{1, -1, 2, -2, 3, -3, 4, -4}));
    EXPECT_FALSE(mutex.isLocked());
}

QCoro::Task<> throwWhileLocked(AsyncMutex &mutex)
{
    auto guard = co_await mutex.lock();
    throw std::runtime_error("boom");
}

QCoro::Task<> markWhenLocked(AsyncMutex &mutex, bool &got)
{
    auto guard = co_await mutex.lock();
    got = true;
}

TEST(AsyncMutex, ReleasedWhenTheHolderThrows)
{
    AsyncMutex mutex;
    test::LogCapture log;
    startDetached(throwWhileLocked(mutex), QStringLiteral("Holder failed"));
    EXPECT_FALSE(mutex.isLocked());
    bool got = false;
    startDetached(markWhenLocked(mutex, got), QStringLiteral("second"));
    EXPECT_TRUE(got);
    EXPECT_TRUE(log.contains(QStringLiteral("Holder failed")));
    EXPECT_TRUE(log.contains(QStringLiteral("boom")));
}

TEST(AsyncMutex, HandOverSkipsBargers)
{
    AsyncMutex mutex;
    ManualClock clock;
    QList<int> order;
    startDetached(holdLock(mutex, order, 1, clock, 10ms), QStringLiteral("a"));
    startDetached(holdLock(mutex, order, 2, clock, 10ms), QStringLiteral("b"));
    clock.advance(10ms); // 1 releases; 2 is handed the lock but resumes only from the event loop
    bool barged = false;
    startDetached(markWhenLocked(mutex, barged), QStringLiteral("barger"));
    EXPECT_FALSE(barged);
    test::drainEvents();
    EXPECT_EQ(order, (QList<int>{1, -1, 2}));
    clock.advance(10ms);
    test::drainEvents();
    EXPECT_TRUE(barged);
}

struct Loop {
    WakeSignal wake;
    ManualClock clock;
    int runs = 0;
    bool finished = false;

    QCoro::Task<> run()
    {
        for (;;) {
            const bool more = co_await wake.next();
            if (!more)
                break;
            ++runs;
            co_await clock.sleep(50ms); // a fetch that takes a while
        }
        finished = true;
    }
};

TEST(WakeSignal, WakesDuringARunQueueExactlyOneMoreRun)
{
    Loop loop;
    startDetached(loop.run(), QStringLiteral("loop"));
    test::drainEvents();
    EXPECT_EQ(loop.runs, 0);

    loop.wake.wake();
    test::drainEvents();
    EXPECT_EQ(loop.runs, 1);

    for (int i = 0; i < 5; ++i)
        loop.wake.wake();
    loop.clock.advance(50ms);
    test::drainEvents();
    EXPECT_EQ(loop.runs, 2);
    loop.clock.advance(50ms);
    test::drainEvents();
    EXPECT_EQ(loop.runs, 2) << "five wakes during one run coalesce into one more run";

    loop.wake.close();
    test::drainEvents();
    EXPECT_TRUE(loop.finished);
}

TEST(WakeSignal, CloseEndsAWaitingLoopAndResetReopens)
{
    Loop loop;
    loop.wake.close();
    startDetached(loop.run(), QStringLiteral("loop"));
    test::drainEvents();
    EXPECT_TRUE(loop.finished);
    loop.wake.reset();
    loop.finished = false;
    loop.wake.wake();
    startDetached(loop.run(), QStringLiteral("loop"));
    EXPECT_EQ(loop.runs, 1);
    loop.wake.close();
    loop.clock.advance(50ms);
    test::drainEvents();
    EXPECT_TRUE(loop.finished);
}

TEST(ManualClock, TimersFireInDueOrderWithoutSleeping)
{
    ManualClock clock;
    QList<QString> fired;
    auto periodic = clock.startTimer(14400s, true, [&] { fired.append(QStringLiteral("update")); });
    auto once = clock.startTimer(120s, false, [&] { fired.append(QStringLiteral("token")); });
    auto debounce = clock.startTimer(2s, false, [&] { fired.append(QStringLiteral("net")); });
    clock.advance(8s);
    EXPECT_EQ(fired, (QList<QString>{"net"}));
    clock.advance(14400s * 2);
    EXPECT_EQ(fired, (QList<QString>{"net", "token", "update", "update"}));
    periodic.reset();
    clock.advance(14400s);
    EXPECT_EQ(fired.size(), 4) << "a destroyed timer no longer fires";
    EXPECT_EQ(clock.monotonic(), 2s * 0 + 8s + 14400s * 3);
    EXPECT_EQ(clock.nowUtc(), QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addSecs(8 + 14400 * 3));
}

TEST(ManualClock, TimerOutlivingItsClockIsHarmless)
{
    std::unique_ptr<TimerHandle> handle;
    {
        ManualClock clock;
        handle = clock.startTimer(1s, false, [] {});
    }
    handle.reset();
    SUCCEED();
}

TEST(SystemClock, SleepAndTimerUseRealTime)
{
    auto &clock = Clock::system();
    const auto start = clock.monotonic();
    test::runSync(clock.sleep(20ms));
    EXPECT_GE(clock.monotonic() - start, 15ms);
    bool fired = false;
    auto timer = clock.startTimer(10ms, false, [&] { fired = true; });
    EXPECT_TRUE(test::processEventsUntil([&] { return fired; }));
}

TEST(StartDetached, FailureIsLoggedAndReported)
{
    test::LogCapture log;
    std::exception_ptr reported;
    startDetached(throwWhileLocked(*std::make_unique<AsyncMutex>()), QStringLiteral("Error while processing message to send!"),
                  [&](std::exception_ptr error) { reported = error; });
    ASSERT_EQ(log.at(LogLevel::error).size(), 1);
    EXPECT_EQ(log.at(LogLevel::error).front().message, QStringLiteral("Error while processing message to send!"));
    EXPECT_EQ(log.at(LogLevel::error).front().error, QStringLiteral("boom"));
    EXPECT_TRUE(reported);
}

} // namespace
