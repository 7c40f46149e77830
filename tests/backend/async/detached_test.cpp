/*
 * Exercises work tied to the life of an owner: a QObject, a shared object known by weak pointer,
 * or a task scope. When a wait ends, the owner is checked before the body goes on; if it is gone,
 * the body stops there and a message is logged, not as an error. The check comes either from a
 * GuardedTask body given to startDetached or to a scope, or from guard(), which wraps one await in
 * an ordinary QCoro task. Tests usually start a body, remove the owner while it sleeps, then
 * advance the manual clock and drain events. Results that must survive the owner sit in shared
 * pointers.
 */
#include "backend/async/clock.h"

#include "backend/async/detached.h"
#include "backend/async/task_scope.h"
#include "backend/async/wake_signal.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <QObject>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <gtest/gtest.h>
#include <memory>
#include <optional>

using namespace tolvic;
using namespace std::chrono_literals;

namespace {

// Counts, in a member, the steps its guarded work made: a step after the owner died would be a
// write into freed memory, which AddressSanitizer reports.
class Worker : public QObject {
public:
    explicit Worker(ManualClock &clock)
        : m_clock(clock)
    {
    }

    int steps = 0;
    QString lastText;

    // A member coroutine reaches its members through the object pointer, so both the step count
    // and the next use of m_clock after a sleep depend on the worker still being alive. The check
    // at each resume is what protects them.
    GuardedTask stepEvery10ms(int count)
    {
        for (int i = 0; i < count; ++i) {
            co_await m_clock.sleep(10ms);
            ++steps;
        }
    }

private:
    // Must outlive the worker; the tests declare the clock first or delete the worker by hand.
    ManualClock &m_clock;
};

TEST(GuardedDetached, StopsAtTheFirstResumeAfterAQObjectOwnerDied)
{
    test::LogCapture log;
    ManualClock clock;
    auto *worker = new Worker(clock);
    startDetached(
        worker, [worker] { return worker->stepEvery10ms(5); }, QStringLiteral("Stepping"));
    // Both steps happen in one advance: the first sleep ends at 10 ms and starts another, which is
    // due at 20 ms and still falls within this call. The third is then pending for 30 ms.
    clock.advance(20ms);
    test::drainEvents();
    EXPECT_EQ(worker->steps, 2);
    delete worker;
    // The third sleep ends at 30 ms, the first resume since the delete. The body must end there,
    // because incrementing steps would write into the freed worker.
    clock.advance(30ms);
    test::drainEvents();
    EXPECT_EQ(clock.pendingCount(), 0) << "the body stopped instead of sleeping again";
    EXPECT_TRUE(log.at(LogLevel::error).isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("Stepping stopped: its owner is gone")));
}

TEST(GuardedDetached, DoesNotStartForAnOwnerAlreadyGone)
{
    test::LogCapture log;
    ManualClock clock;
    bool made = false;
    auto *worker = new Worker(clock);
    // A QPointer becomes null when its QObject is destroyed, so data() hands startDetached a null
    // owner below instead of a dangling pointer.
    QPointer<Worker> watched(worker);
    delete worker;
    startDetached(
        watched.data(),
        [&made, &clock]() -> GuardedTask {
            made = true;
            co_await clock.sleep(1ms);
        },
        QStringLiteral("Late work"));
    EXPECT_FALSE(made);
    EXPECT_TRUE(log.contains(QStringLiteral("Late work not started")));
}

// The captures of a lambda coroutine live in the closure object, not in the coroutine frame.
// startDetached therefore has to keep the closure itself until the body has ended, or the line
// after the sleep would read destroyed captures.
TEST(GuardedDetached, ALambdaBodyKeepsItsCapturesUntilItEnds)
{
    ManualClock clock;
    Worker worker(clock);
    auto text = std::make_shared<QString>(QStringLiteral("captured"));
    startDetached(
        &worker,
        [&worker, &clock, text, copy = QString(QStringLiteral("by value"))]() -> GuardedTask {
            co_await clock.sleep(10ms);
            worker.lastText = *text + QLatin1Char(' ') + copy;
        },
        QStringLiteral("Lambda body"));
    // Leaves the closure's copy as the sole owner of the string, so a closure destroyed too early
    // would take the text with it.
    text.reset();
    clock.advance(10ms);
    test::drainEvents();
    EXPECT_EQ(worker.lastText, QStringLiteral("captured by value"));
}

// Work off the UI thread is awaited as a QFuture in the body, and checked like any other wait.
TEST(GuardedDetached, AQFutureIsAwaitedAndTheOwnerCheckedWhenItFinishes)
{
    test::LogCapture log;
    ManualClock clock;
    auto *worker = new Worker(clock);
    // Takes the future by value and captures it in the body, so the caller's QPromise and the
    // waiting coroutine share the same result state.
    const auto awaitResult = [worker](QFuture<int> future) {
        startDetached(
            worker,
            [worker, future]() -> GuardedTask {
                const int result = co_await future;
                worker->steps += result;
            },
            QStringLiteral("Awaiting a future"));
    };
    QPromise<int> first;
    first.start();
    awaitResult(first.future());
    first.addResult(5);
    first.finish();
    // The completion of a future arrives through the event loop, hence the polling instead of a
    // direct check.
    EXPECT_TRUE(test::processEventsUntil([worker] { return worker->steps == 5; }));

    QPromise<int> second;
    second.start();
    awaitResult(second.future());
    // The worker goes while the future is unfinished. The result 7 still arrives, but must not be
    // added to steps.
    delete worker;
    second.addResult(7);
    second.finish();
    // With the worker gone there is no member left to look at, so the stop message serves as the
    // sign that the body has ended.
    EXPECT_TRUE(test::processEventsUntil([&log] { return log.contains(QStringLiteral("Awaiting a future stopped: its owner is gone")); }));
    EXPECT_TRUE(log.at(LogLevel::error).isEmpty());
}

TEST(GuardedDetached, FailuresAreLoggedAndReportedOnlyWhileTheOwnerLives)
{
    test::LogCapture log;
    ManualClock clock;
    int reported = 0;
    // Both rounds differ only in when the worker is deleted: after the failure or before the sleep
    // ends. The body does not touch the worker, so the outcome rests on the owner check alone.
    for (const bool ownerDies : {false, true}) {
        auto *worker = new Worker(clock);
        startDetached(
            worker,
            [&clock]() -> GuardedTask {
                co_await clock.sleep(10ms);
                throw std::runtime_error("fetch failed");
            },
            QStringLiteral("Fetch"), [&reported](std::exception_ptr) { ++reported; });
        if (ownerDies)
            delete worker;
        clock.advance(10ms);
        test::drainEvents();
        if (!ownerDies)
            delete worker;
    }
    // Alive: logged and reported. Gone: the body stopped at the resume, before throwing.
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(log.at(LogLevel::error).size(), 1);
    EXPECT_EQ(log.at(LogLevel::error).front().error, QStringLiteral("fetch failed"));
}

// A shared owner with a loop on its own wake signal.
struct Service {
    WakeSignal wake;
    int rounds = 0;
    // Lets the running loop count the owners of its own service without adding one.
    std::weak_ptr<Service> self;

    // The counter is passed as a shared pointer because it is read by the test and must not depend
    // on the service's lifetime.
    GuardedTask loop(std::shared_ptr<int> observedUseCount)
    {
        for (;;) {
            const bool more = co_await wake.next();
            if (!more)
                break;
            ++rounds;
            *observedUseCount = static_cast<int>(self.use_count());
        }
    }
};

TEST(GuardedDetached, AWeakOwnerIsHeldWhileRunningAndLetGoWhileWaiting)
{
    test::LogCapture log;
    auto service = std::make_shared<Service>();
    service->self = service;
    auto useCount = std::make_shared<int>(0);
    // The factory captures a raw pointer on purpose. A shared_ptr capture would keep the service
    // alive for as long as the loop waits, and dropping the outside reference could then not end
    // it.
    startDetached(
        std::weak_ptr<Service>(service), [service = service.get(), useCount] { return service->loop(useCount); },
        QStringLiteral("Service loop"));
    EXPECT_EQ(service.use_count(), 1) << "not held while waiting";
    service->wake.wake();
    test::drainEvents();
    EXPECT_EQ(service->rounds, 1);
    // One reference is the test's own, the other is held for the body while it runs.
    EXPECT_EQ(*useCount, 2) << "held while running";

    // Dropping the last outside reference destroys the service and its signal; the waiting
    // loop resumes, finds the owner gone and stops without touching it.
    std::weak_ptr<Service> watch = service;
    service.reset();
    EXPECT_TRUE(watch.expired());
    test::drainEvents();
    EXPECT_TRUE(log.contains(QStringLiteral("Service loop stopped")));
    EXPECT_TRUE(log.at(LogLevel::error).isEmpty());
}

// The body drops the last outside reference itself, then waits on a member: the owner dies
// right after the wait is in place and ends it.
struct SelfReleasing {
    WakeSignal wake;
    // Points at the test's own shared_ptr variable, so the body can drop the reference that keeps
    // this object alive.
    std::shared_ptr<SelfReleasing> *holder = nullptr;

    GuardedTask run(std::shared_ptr<bool> resumedPastWait)
    {
        // The object survives this line because startDetached holds the weak owner while the body
        // runs. Without that hold, the next line would use a destroyed member.
        holder->reset();
        const bool more = co_await wake.next();
        *resumedPastWait = more;
    }
};

TEST(GuardedDetached, AnOwnerReleasedByItsOwnBodyEndsItsWait)
{
    test::LogCapture log;
    auto owner = std::make_shared<SelfReleasing>();
    owner->holder = &owner;
    std::weak_ptr<SelfReleasing> watch = owner;
    auto resumedPastWait = std::make_shared<bool>(false);
    startDetached(
        watch, [raw = owner.get(), resumedPastWait] { return raw->run(resumedPastWait); }, QStringLiteral("Self release"));
    // Already true without a drain: the hold ended once the body was waiting, and with it the
    // owner.
    EXPECT_TRUE(watch.expired());
    test::drainEvents();
    EXPECT_FALSE(*resumedPastWait);
    EXPECT_TRUE(log.contains(QStringLiteral("Self release stopped")));
}

QCoro::Task<QString> textAfter(ManualClock &clock, QString text)
{
    co_await clock.sleep(10ms);
    co_return text;
}

// An ordinary QCoro task, so the check comes from guard() and not from the coroutine type. Past
// the guarded await the worker is known to be alive, which makes the plain dereference valid.
QCoro::Task<> guardedSteps(ManualClock &clock, QPointer<Worker> worker, std::shared_ptr<int> guardedResumes)
{
    for (int i = 0; i < 3; ++i) {
        QString text = co_await guard(worker.data(), textAfter(clock, QStringLiteral("step %1").arg(i)));
        ++*guardedResumes;
        worker->lastText = text;
    }
}

TEST(GuardedDetached, GuardInsideAQCoroTask)
{
    test::LogCapture log;
    ManualClock clock;
    auto *worker = new Worker(clock);
    QPointer<Worker> watched(worker);
    auto resumes = std::make_shared<int>(0);
    startDetached(guardedSteps(clock, watched, resumes), QStringLiteral("Guarded steps"));
    clock.advance(10ms);
    test::drainEvents();
    EXPECT_EQ(worker->lastText, QStringLiteral("step 0"));
    delete worker;
    // Ends the second textAfter. Its text is ready, but the owner is gone, so the count stays at 1
    // and the null worker is not dereferenced.
    clock.advance(10ms);
    test::drainEvents();
    EXPECT_EQ(*resumes, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("Guarded steps stopped: its owner is gone")));
    EXPECT_TRUE(log.at(LogLevel::error).isEmpty());
}

// Holds its owner weakly, so a waiting call does not keep it alive. The result of lock() is
// dereferenced without a test because the guard has just confirmed the owner.
QCoro::Task<int> readBack(ManualClock &clock, std::weak_ptr<int> owner)
{
    QString text = co_await guard(owner, textAfter(clock, QStringLiteral("9")));
    co_return text.toInt() + *owner.lock();
}

// Puts a second coroutine between the guarded one and startDetached. A stop has to pass through
// it: the output stays empty and the message carries the name given to the outer task.
QCoro::Task<> storeResult(QCoro::Task<int> inner, std::shared_ptr<std::optional<int>> out)
{
    const int value = co_await std::move(inner);
    *out = value;
}

TEST(GuardedDetached, GuardWithASharedOwner)
{
    test::LogCapture log;
    ManualClock clock;
    auto owner = std::make_shared<int>(7);
    auto alive = std::make_shared<std::optional<int>>();
    startDetached(storeResult(readBack(clock, owner), alive), QStringLiteral("Read back"));
    clock.advance(10ms);
    test::drainEvents();
    // The text "9" read as a number plus the owner's 7.
    EXPECT_EQ(*alive, std::optional<int>(16));

    auto gone = std::make_shared<std::optional<int>>();
    startDetached(storeResult(readBack(clock, owner), gone), QStringLiteral("Read back"));
    // readBack is already suspended in its sleep, so the owner vanishes in the middle of the wait.
    owner.reset();
    clock.advance(10ms);
    test::drainEvents();
    EXPECT_FALSE(gone->has_value());
    EXPECT_TRUE(log.contains(QStringLiteral("Read back stopped: its owner is gone")));
    EXPECT_TRUE(log.at(LogLevel::error).isEmpty());
}

// GCC moves the guard's awaiter before awaiting it: the moved awaiter must still wait on the
// task it was given and still check the owner.
QCoro::Task<QString> movedGuard(ManualClock &clock, QPointer<Worker> worker)
{
    auto first = guard(worker.data(), textAfter(clock, QStringLiteral("moved")));
    // From here first is a moved-from shell; the task and the owner check must both have gone over
    // to the new object.
    auto moved = std::move(first);
    QString text = co_await std::move(moved);
    co_return text;
}

QCoro::Task<> storeText(QCoro::Task<QString> inner, std::shared_ptr<std::optional<QString>> out)
{
    *out = co_await std::move(inner);
}

TEST(GuardedDetached, AMovedGuardAwaitsItsTaskAndChecksItsOwner)
{
    test::LogCapture log;
    ManualClock clock;
    auto *worker = new Worker(clock);
    auto result = std::make_shared<std::optional<QString>>();
    startDetached(storeText(movedGuard(clock, worker), result), QStringLiteral("Moved guard"));
    clock.advance(10ms);
    test::drainEvents();
    EXPECT_EQ(*result, std::optional<QString>(QStringLiteral("moved")));

    auto gone = std::make_shared<std::optional<QString>>();
    startDetached(storeText(movedGuard(clock, worker), gone), QStringLiteral("Moved guard"));
    // Repeats the run with the owner removed during the wait, since a move could keep the task and
    // still lose the check.
    delete worker;
    clock.advance(10ms);
    test::drainEvents();
    EXPECT_FALSE(gone->has_value());
    EXPECT_TRUE(log.contains(QStringLiteral("Moved guard stopped: its owner is gone")));
}

// ---- guarded work in a task scope ---------------------------------------------------------------

QCoro::Task<> closeAndMark(std::shared_ptr<TaskScope> scope, bool &closed)
{
    co_await scope->close();
    closed = true;
}

TEST(GuardedDetached, ScopeWorkStopsAtItsNextResumeAfterClose)
{
    test::LogCapture log;
    ManualClock clock;
    auto scope = std::make_shared<TaskScope>(QStringLiteral("Sign-in of A"));
    auto touched = std::make_shared<int>(0);
    // No owner object is passed: here the scope plays that part, and its title appears in the stop
    // message. The body loops without an exit of its own, so closing the scope is what ends it.
    ASSERT_TRUE(scope->start(
        [&clock, touched]() -> GuardedTask {
            for (;;) {
                co_await clock.sleep(10ms);
                ++*touched;
            }
        },
        QStringLiteral("Polling")));
    clock.advance(20ms);
    test::drainEvents();
    EXPECT_EQ(*touched, 2);
    bool closed = false;
    // Calling the coroutine starts it at once. close() then waits for the running body, which is
    // asleep until 30 ms, so closed is still false.
    auto closer = closeAndMark(scope, closed);
    EXPECT_FALSE(closed);
    // Ends the third sleep. The body is stopped at this resume instead of counting, which leaves
    // touched at 2 and lets the pending close() finish.
    clock.advance(10ms);
    ASSERT_TRUE(test::processEventsUntil([&] { return closed; }));
    EXPECT_EQ(*touched, 2);
    EXPECT_EQ(scope->runningCount(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("Polling stopped: Sign-in of A has ended")));
    EXPECT_TRUE(log.at(LogLevel::error).isEmpty());
}

} // namespace
