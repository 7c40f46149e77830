/*
 * Checks that a TaskScope runs coroutines, refuses new ones once closed and makes close() wait for
 * those still running. Tasks sleep on a ManualClock, so they move on only when a test calls
 * advance(); the test then processes events to let the woken coroutines run. Results come back
 * through shared counters that the tasks co-own. Some coroutines consult the scope after waking
 * and others never touch it, which decides whether closing stops their work.
 */
#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace tolvic;
using namespace std::chrono_literals;

namespace {

// Sleeps on the manual clock, then checks the scope the way session work does after a resume.
QCoro::Task<> sleepThenTouch(ManualClock &clock, std::shared_ptr<TaskScope> scope, std::chrono::milliseconds delay,
                             std::shared_ptr<int> touched)
{
    co_await clock.sleep(delay);
    // Throws when the scope was closed during the sleep, which skips the increment: the counter
    // counts only tasks that woke while the scope was open.
    scope->throwIfClosed();
    ++*touched;
}

QCoro::Task<> closeAndMark(std::shared_ptr<TaskScope> scope, bool &closed)
{
    co_await scope->close();
    closed = true;
}

TEST(TaskScope, CloseWaitsForRunningTasksAndRefusesNewOnes)
{
    ManualClock clock;
    auto scope = std::make_shared<TaskScope>(QStringLiteral("Sign-in of A"));
    auto touched = std::make_shared<int>(0);
    for (auto delay : {10ms, 20ms, 30ms})
        ASSERT_TRUE(
            scope->start([&clock, scope, delay, touched] { return sleepThenTouch(clock, scope, delay, touched); }, QStringLiteral("work")));
    EXPECT_EQ(scope->runningCount(), 3);

    // Reaches the 10 ms deadline only; the sleeps of 20 ms and 30 ms stay pending for close() to
    // wait on.
    clock.advance(10ms);
    test::drainEvents();
    EXPECT_EQ(*touched, 1);

    bool closed = false;
    // A QCoro task starts running when it is called, so close() has begun once this line is done
    // and the start() below meets a closed scope.
    auto closer = closeAndMark(scope, closed);
    EXPECT_FALSE(closed) << "close() must wait for the two tasks still sleeping";
    EXPECT_FALSE(scope->start([] { return QCoro::Task<>(); }, QStringLiteral("late")));

    // Moves the clock from 10 ms to 40 ms, past both remaining deadlines.
    clock.advance(30ms);
    ASSERT_TRUE(test::processEventsUntil([&] { return closed; }));
    // Both woke after the close: they stopped before touching anything.
    EXPECT_EQ(*touched, 1);
    EXPECT_EQ(scope->runningCount(), 0);
}

TEST(TaskScope, ClosingAnIdleScopeReturnsAtOnce)
{
    auto scope = std::make_shared<TaskScope>(QStringLiteral("idle"));
    test::runSync(scope->close());
    EXPECT_TRUE(scope->isClosed());
    EXPECT_THROW(scope->throwIfClosed(), ScopeClosedException);
}

TEST(TaskScope, CloseCallbacksRunOnceWhenTheScopeClosesUnlessTheirTokenWasDropped)
{
    auto scope = std::make_shared<TaskScope>(QStringLiteral("callbacks"));
    int kept = 0;
    int dropped = 0;
    std::shared_ptr<void> keptToken = scope->onClose([&kept] { ++kept; });
    // The token is the registration: releasing its last reference before the close withdraws the
    // callback, so keptToken has to stay alive.
    scope->onClose([&dropped] { ++dropped; }).reset();
    EXPECT_EQ(kept, 0);
    test::runSync(scope->close());
    test::runSync(scope->close());
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    // Registered on a closed scope: called at once.
    int late = 0;
    std::shared_ptr<void> lateToken = scope->onClose([&late] { ++late; });
    EXPECT_EQ(late, 1);
}

QCoro::Task<> failAfter(ManualClock &clock)
{
    co_await clock.sleep(5ms);
    throw std::runtime_error("boom");
}

TEST(TaskScope, FailuresAreLoggedButAClosedScopeIsNotAnError)
{
    test::LogCapture log;
    const auto errorsMentioning = [&log](const QString &needle) {
        int count = 0;
        for (const auto &event : log.at(LogLevel::error))
            count += event.message.contains(needle) ? 1 : 0;
        return count;
    };
    ManualClock clock;
    auto scope = std::make_shared<TaskScope>(QStringLiteral("scope"));
    auto touched = std::make_shared<int>(0);
    scope->start([&clock] { return failAfter(clock); }, QStringLiteral("failing work"));
    scope->start([&clock, scope, touched] { return sleepThenTouch(clock, scope, 10ms, touched); }, QStringLiteral("stopped work"));
    // Wakes failAfter only. The other task is due at 10 ms, so the scope can be closed in between
    // and that task's wake-up ends in ScopeClosedException.
    clock.advance(5ms);
    test::drainEvents();
    bool closed = false;
    auto closer = closeAndMark(scope, closed);
    clock.advance(5ms);
    ASSERT_TRUE(test::processEventsUntil([&] { return closed; }));
    EXPECT_EQ(errorsMentioning(QStringLiteral("failing work")), 1);
    EXPECT_EQ(errorsMentioning(QStringLiteral("stopped work")), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("stopped work")));
}

TEST(TaskScope, ALambdaTaskKeepsItsCapturesUntilItEnds)
{
    ManualClock clock;
    auto scope = std::make_shared<TaskScope>(QStringLiteral("scope"));
    auto out = std::make_shared<QString>();
    // This lambda is itself a coroutine, and its captures live in the lambda object, not in the
    // coroutine frame. They are read after the sleep, so the scope has to keep the callable until
    // the task ends.
    scope->start(
        [&clock, out, text = QStringLiteral("captured")]() -> QCoro::Task<> {
            co_await clock.sleep(10ms);
            *out = text;
        },
        QStringLiteral("lambda work"));
    clock.advance(10ms);
    test::drainEvents();
    EXPECT_EQ(*out, QStringLiteral("captured"));
}

// Takes no scope, so it neither stops when the scope closes nor keeps the scope alive.
QCoro::Task<> sleepThenCount(ManualClock &clock, std::shared_ptr<int> counter)
{
    co_await clock.sleep(10ms);
    ++*counter;
}

TEST(TaskScope, DestroyedWhileATaskRunsIsSafe)
{
    ManualClock clock;
    auto counter = std::make_shared<int>(0);
    {
        TaskScope scope(QStringLiteral("short-lived"));
        scope.start([&clock, counter] { return sleepThenCount(clock, counter); }, QStringLiteral("work"));
        EXPECT_EQ(scope.runningCount(), 1);
    }
    // The runner finishes against the scope's shared state after the scope itself is gone.
    clock.advance(10ms);
    test::drainEvents();
    EXPECT_EQ(*counter, 1);
}

} // namespace

namespace {

// Closing waits for a running task; afterwards the scope's state must still be owned exactly as
// before: the owner can let the scope go without touching freed memory (run under ASan).
TEST(TaskScope, ClosedWhileATaskRunsThenDestroyed)
{
    ManualClock clock;
    auto counter = std::make_shared<int>(0);
    auto scope = std::make_shared<TaskScope>(QStringLiteral("signed out"));
    scope->start([&clock, counter] { return sleepThenCount(clock, counter); }, QStringLiteral("work"));
    bool closed = false;
    auto closer = closeAndMark(scope, closed);
    // The task still counts although the close has begun: closing waits for running work and
    // leaves stopping to the task itself.
    clock.advance(10ms);
    ASSERT_TRUE(test::processEventsUntil([&] { return closed; }));
    EXPECT_TRUE(scope->isClosed());
    scope.reset();
    EXPECT_EQ(*counter, 1);
}

} // namespace
