/*
 * Tests the coroutine primitives (a FIFO mutex, a coalescing and a counting wake source, the
 * clocks, the detached starter) by launching small coroutines and watching what they write into
 * the test's locals. startDetached runs a body up to its first real suspension, so some results
 * can be asserted right after the call. From there, advancing the ManualClock ends sleeps and
 * draining the event loop runs queued resumptions. The order of these steps matters, because many
 * cases probe the gap between a release or wake and the queued resumption. The helpers take
 * references, so locals must stay alive while a coroutine may still use them.
 */
#include "backend/async/async_mutex.h"
#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/async/wake_counter.h"
#include "backend/async/wake_signal.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>

#include <optional>

using namespace tolvic;
using namespace std::chrono_literals;

namespace {

// Records id once the lock is held and -id just before the guard releases it. Correct exclusion
// therefore shows as adjacent pairs such as 1, -1, and an overlap would show as 1, 2. The mutex
// reference is not used after lock(), which lets a test destroy the mutex while this coroutine is
// suspended.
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
    // Task 1 took the free lock inside startDetached and is asleep, so tasks 2, 3 and 4 are queued
    // without the event loop having run.
    EXPECT_EQ(mutex.waiterCount(), 3);
    // One step completes one holder: the advance ends its sleep (100, 50, 33 or 25 ms) and
    // releases the lock, and the drain resumes the next waiter, which starts its own sleep. Four
    // steps give the eight entries. The limit of 10 turns a lost hand-over into a failed
    // expectation instead of an endless loop.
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
    // The lock is free, so the body locks, throws and unwinds its guard before startDetached
    // returns. No drain is needed before the next check.
    startDetached(throwWhileLocked(mutex), QStringLiteral("Holder failed"));
    EXPECT_FALSE(mutex.isLocked());
    bool got = false;
    startDetached(markWhenLocked(mutex, got), QStringLiteral("second"));
    // Taking an uncontended lock does not go through the event loop, so the flag is already set
    // here.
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
    // The barger arrives after the release but before task 2 has resumed. It must queue behind 2,
    // which means the lock already counts as taken during the hand-over.
    EXPECT_FALSE(barged);
    test::drainEvents();
    EXPECT_EQ(order, (QList<int>{1, -1, 2}));
    // Ends the sleep of task 2, whose release passes the lock on to the queued barger. The drain
    // below then resumes it.
    clock.advance(10ms);
    test::drainEvents();
    EXPECT_TRUE(barged);
}

TEST(AsyncMutex, DestroyedWhileAHandOverIsQueued)
{
    ManualClock clock;
    QList<int> order;
    bool got = false;
    auto mutex = std::make_unique<AsyncMutex>();
    startDetached(holdLock(*mutex, order, 1, clock, 10ms), QStringLiteral("holder"));
    startDetached(markWhenLocked(*mutex, got), QStringLiteral("waiter"));
    clock.advance(10ms); // the holder releases; the waiter's resumption is queued
    mutex.reset();
    test::drainEvents();
    // The waiter got the lock and released it against the shared state, not the freed mutex.
    EXPECT_TRUE(got);
    EXPECT_EQ(order, (QList<int>{1, -1}));
}

// Holds the lock across a wait that does not depend on the mutex, so a test can destroy the mutex
// in between. The result of next() goes through a local and reaches the flag only after the
// resumption.
QCoro::Task<> holdUntilWoken(AsyncMutex &mutex, WakeSignal &release, bool &released)
{
    auto guard = co_await mutex.lock();
    const bool woken = co_await release.next();
    released = woken;
}

TEST(AsyncMutex, GuardOutlivesItsMutex)
{
    WakeSignal release;
    bool released = false;
    auto mutex = std::make_unique<AsyncMutex>();
    startDetached(holdUntilWoken(*mutex, release, released), QStringLiteral("holder"));
    EXPECT_TRUE(mutex->isLocked());
    // The guard still lives in the suspended coroutine. It is destroyed after the wake, when the
    // mutex object is already freed, so its release must not go through that object.
    mutex.reset();
    release.wake();
    test::drainEvents();
    EXPECT_TRUE(released);
}

// A typical consumer of WakeSignal: wait, work for 50 ms of manual time, wait again. It owns both
// signal and clock, and since run() uses them through this object, the Loop must outlive the
// coroutine.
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
            // Counted when a run starts, not when it ends, so a test sees the new number while the
            // run is still asleep.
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

    // The loop is asleep in its first run, so nobody is waiting on the signal. The wakes have to
    // be remembered, but as a single flag and not as a count.
    for (int i = 0; i < 5; ++i)
        loop.wake.wake();
    loop.clock.advance(50ms);
    test::drainEvents();
    EXPECT_EQ(loop.runs, 2);
    // Ends the second run. Had the signal counted its wakes, a third run would start here.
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
    // Closed before the loop starts: its first next() must answer false, so the loop finishes
    // without a run.
    loop.wake.close();
    startDetached(loop.run(), QStringLiteral("loop"));
    test::drainEvents();
    EXPECT_TRUE(loop.finished);
    loop.wake.reset();
    loop.finished = false;
    // The signal remembers a wake given while no loop is waiting. The loop started next finds it
    // and begins a run without a drain, hence runs is already 1 below.
    loop.wake.wake();
    startDetached(loop.run(), QStringLiteral("loop"));
    EXPECT_EQ(loop.runs, 1);
    // Closing does not cut the current run short. The loop learns of it at its next wait, after
    // the 50 ms have passed.
    loop.wake.close();
    loop.clock.advance(50ms);
    test::drainEvents();
    EXPECT_TRUE(loop.finished);
}

// Performs a single wait and stores the answer. The optional keeps "not resumed yet" (empty) apart
// from "resumed and told to end" (false).
QCoro::Task<> awaitNext(WakeSignal &signal, std::optional<bool> &answer)
{
    const bool more = co_await signal.next();
    answer = more;
}

TEST(WakeSignal, DestroyedWhileItsLoopWaitsOrResumes)
{
    // close() queues the loop's resumption; the signal is gone before it runs.
    {
        auto signal = std::make_unique<WakeSignal>();
        std::optional<bool> answer;
        startDetached(awaitNext(*signal, answer), QStringLiteral("loop"));
        signal->close();
        signal.reset();
        test::drainEvents();
        EXPECT_EQ(answer, std::optional<bool>(false));
    }
    // A wake released the loop, then the signal went away before it resumed.
    {
        auto signal = std::make_unique<WakeSignal>();
        std::optional<bool> answer;
        startDetached(awaitNext(*signal, answer), QStringLiteral("loop"));
        signal->wake();
        signal.reset();
        test::drainEvents();
        EXPECT_EQ(answer, std::optional<bool>(false)) << "a destroyed signal ends its loop";
    }
    // Destroyed without close(): the waiting loop still ends instead of hanging for ever.
    {
        auto signal = std::make_unique<WakeSignal>();
        std::optional<bool> answer;
        startDetached(awaitNext(*signal, answer), QStringLiteral("loop"));
        signal.reset();
        test::drainEvents();
        EXPECT_EQ(answer, std::optional<bool>(false));
    }
}

// A wake releases the waiter, but the answer is settled when the waiter resumes. A close that
// arrives in between wins, so the result is false and not true.
TEST(WakeSignal, CloseAfterAWakeStillEndsTheLoop)
{
    WakeSignal signal;
    std::optional<bool> answer;
    startDetached(awaitNext(signal, answer), QStringLiteral("loop"));
    signal.wake();
    signal.close();
    test::drainEvents();
    EXPECT_EQ(answer, std::optional<bool>(false));
}

TEST(WakeSignal, ASecondWaiterIsAProgrammingError)
{
    WakeSignal signal;
    std::optional<bool> first;
    startDetached(awaitNext(signal, first), QStringLiteral("first loop"));
#ifndef QT_NO_DEBUG
    // The threadsafe style runs the death test in a freshly started process instead of continuing
    // in a plain fork. The second wait happens in that child, so the signal and the first waiter
    // here stay untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::optional<bool> second;
            startDetached(awaitNext(signal, second), QStringLiteral("second loop"));
        },
        "a second loop waits on the same wake signal");
#else
    // Without debug checks the second wait is logged and its body ends at the await, which leaves
    // the optional empty instead of storing an answer.
    test::LogCapture log;
    std::optional<bool> second;
    startDetached(awaitNext(signal, second), QStringLiteral("second loop"));
    EXPECT_TRUE(log.contains(QStringLiteral("A second loop waits on the same wake signal")));
    EXPECT_FALSE(second.has_value());
#endif
    // The first waiter was not replaced: a wake still reaches it.
    signal.wake();
    test::drainEvents();
    EXPECT_EQ(first, std::optional<bool>(true));
}

// A loop that counts its rounds; each round takes 50 ms on the manual clock.
template<typename Signal>
struct CountingLoop {
    Signal wake;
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
            co_await clock.sleep(50ms);
        }
        finished = true;
    }
    // Each step ends at most one round: the sleep of a following round starts at the new time and
    // is due 50 ms later. Steps beyond the pending rounds do no harm, since the loop is then just
    // waiting.
    void finishRounds(int rounds)
    {
        for (int i = 0; i < rounds; ++i) {
            clock.advance(50ms);
            test::drainEvents();
        }
    }
};

TEST(WakeCounter, EveryWakeDuringARoundCausesOneMoreRound)
{
    CountingLoop<WakeCounter> loop;
    // A WakeCounter counts wakes only between listen() and close(), so this has to come before the
    // first wake.
    loop.wake.listen();
    startDetached(loop.run(), QStringLiteral("loop"));
    loop.wake.wake();
    test::drainEvents();
    EXPECT_EQ(loop.runs, 1);
    for (int i = 0; i < 10; ++i)
        loop.wake.wake();
    // The wake that started the first round has been consumed and is not part of this number.
    EXPECT_EQ(loop.wake.pendingCount(), 10);
    // Ten steps start the ten pending rounds and the eleventh ends the last one. The spare steps
    // would expose a round too many.
    loop.finishRounds(15);
    EXPECT_EQ(loop.runs, 11) << "ten wakes during one round, ten more rounds";
    EXPECT_EQ(loop.wake.pendingCount(), 0);
    loop.wake.close();
    test::drainEvents();
    EXPECT_TRUE(loop.finished);
}

TEST(WakeCounter, WakesWhileNoLoopListensAreLost)
{
    CountingLoop<WakeCounter> loop;
    loop.wake.wake();
    EXPECT_EQ(loop.wake.pendingCount(), 0) << "before listen()";
    loop.wake.listen();
    startDetached(loop.run(), QStringLiteral("loop"));
    loop.wake.wake();
    // The first wake releases the waiting loop and this one stays pending. It would cause a second
    // round if close() did not drop it.
    loop.wake.wake();
    test::drainEvents();
    EXPECT_EQ(loop.runs, 1);
    // Closed while a round runs: the pending wake is dropped and later wakes are not counted.
    loop.wake.close();
    loop.wake.wake();
    EXPECT_EQ(loop.wake.pendingCount(), 0);
    loop.finishRounds(2);
    EXPECT_EQ(loop.runs, 1);
    EXPECT_TRUE(loop.finished);
    // Listening again starts from zero.
    loop.wake.listen();
    loop.finished = false;
    startDetached(loop.run(), QStringLiteral("loop"));
    test::drainEvents();
    // Still 1 from before, as runs is not reset: the restarted loop waits and has inherited no old
    // wake.
    EXPECT_EQ(loop.runs, 1);
    loop.wake.wake();
    test::drainEvents();
    EXPECT_EQ(loop.runs, 2);
    loop.wake.close();
    loop.finishRounds(1);
    EXPECT_TRUE(loop.finished);
}

QCoro::Task<> awaitNextCount(WakeCounter &counter, std::optional<bool> &answer)
{
    const bool more = co_await counter.next();
    answer = more;
}

// The close queues the resumption and the counter is freed before it runs, so the answer must not
// be read from the counter itself.
TEST(WakeCounter, DestroyedWhileItsLoopWaits)
{
    auto counter = std::make_unique<WakeCounter>();
    counter->listen();
    std::optional<bool> answer;
    startDetached(awaitNextCount(*counter, answer), QStringLiteral("loop"));
    counter->close();
    counter.reset();
    test::drainEvents();
    EXPECT_EQ(answer, std::optional<bool>(false));
}

TEST(ManualClock, TimersFireInDueOrderWithoutSleeping)
{
    ManualClock clock;
    // The timers are started in the reverse of their due order, so the expected sequence can come
    // only from the due times. The handles are kept in locals because destroying one cancels its
    // timer.
    QList<QString> fired;
    auto periodic = clock.startTimer(14400s, true, [&] { fired.append(QStringLiteral("update")); });
    auto once = clock.startTimer(120s, false, [&] { fired.append(QStringLiteral("token")); });
    auto debounce = clock.startTimer(2s, false, [&] { fired.append(QStringLiteral("net")); });
    clock.advance(8s);
    EXPECT_EQ(fired, (QList<QString>{"net"}));
    // Moves from 8 s to 28808 s in one call. That passes 120 s, 14400 s and 28800 s, so the
    // one-shot fires once and the periodic timer twice.
    clock.advance(14400s * 2);
    EXPECT_EQ(fired, (QList<QString>{"net", "token", "update", "update"}));
    periodic.reset();
    // Passes 43200 s, where the periodic timer would have fired a third time.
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
    // The handle tries to cancel its timer after the clock is gone. The test passes by getting
    // past this line without touching freed memory.
    handle.reset();
    SUCCEED();
}

TEST(SystemClock, SleepAndTimerUseRealTime)
{
    auto &clock = Clock::system();
    const auto start = clock.monotonic();
    test::runSync(clock.sleep(20ms));
    // The 5 ms of slack allow for a real timer that fires slightly early.
    EXPECT_GE(clock.monotonic() - start, 15ms);
    bool fired = false;
    auto timer = clock.startTimer(10ms, false, [&] { fired = true; });
    EXPECT_TRUE(test::processEventsUntil([&] { return fired; }));
}

TEST(StartDetached, FailureIsLoggedAndReported)
{
    test::LogCapture log;
    std::exception_ptr reported;
    // The temporary mutex lives to the end of this full expression. That is long enough, because
    // the free lock is taken and the exception thrown before startDetached returns.
    startDetached(throwWhileLocked(*std::make_unique<AsyncMutex>()), QStringLiteral("Error while processing message to send!"),
                  [&](std::exception_ptr error) { reported = error; });
    // Must be an ASSERT: front() below is invalid on an empty list.
    ASSERT_EQ(log.at(LogLevel::error).size(), 1);
    EXPECT_EQ(log.at(LogLevel::error).front().message, QStringLiteral("Error while processing message to send!"));
    EXPECT_EQ(log.at(LogLevel::error).front().error, QStringLiteral("boom"));
    EXPECT_TRUE(reported);
}

} // namespace
