#include "backend/async/clock.h"
#include "backend/platform/qt_connectivity_monitor.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/service_registry.h"

#include "support/gate.h"
#include "support/idle_message_repository.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace tolvic {
namespace {

using test::runSync;
using Kinds = QList<ConnectionKind>;

class FakeMonitor final : public ConnectivityMonitor {
public:
    Kinds current{ConnectionKind::none};
    // When set, a check answers only once the gate opens.
    std::shared_ptr<test::Gate> checkGate;
    QCoro::Task<Kinds> checkConnectivity() override
    {
        // The local pointer keeps the gate alive across the wait even if the test swaps it. The
        // list is read only after the gate opens, so the answer is what holds at that moment and
        // not what held when the check was asked for.
        if (std::shared_ptr<test::Gate> gate = checkGate)
            co_await gate->wait();
        Kinds copy = current;
        co_return copy;
    }
    void report(Kinds kinds)
    {
        // The new state is stored before the signal goes out, so a check made from within a
        // handler agrees with the report.
        current = kinds;
        emit connectivityChanged(kinds);
    }
};

class CountingSync final : public SyncRepository {
public:
    int wakes = 0;
    void start(UserSession) override {}
    QCoro::Task<> stop() override { co_return; }
    void processPendingSyncEvents() override { ++wakes; }
};

// Only the outgoing worker's run is woken here; it waits at a gate while the test looks.
class GatedMessages final : public test::IdleMessageRepository {
public:
    int runs = 0;
    std::shared_ptr<test::Gate> gate = std::make_shared<test::Gate>();
    bool fail = false;

    QCoro::Task<> processPendingMessages() override
    {
        // Counted before the wait, so a run shows up in the count while it is still held at the
        // gate.
        ++runs;
        // Each run waits on the gate that was current when it began; replacing the gate later
        // neither frees nor blocks it. The fail flag is read after the wait, so a test can still
        // set it while a run is held.
        std::shared_ptr<test::Gate> waiting = gate;
        co_await waiting->wait();
        if (fail)
            throw TextException(QStringLiteral("worker failed"));
    }
};

class NetworkListenerTest : public ::testing::Test {
protected:
    // The listener is given only the monitor and the clock, so the two workers have to be in the
    // registry for it to reach them.
    void SetUp() override
    {
        ServiceRegistry::instance().put<SyncRepository>(sync);
        ServiceRegistry::instance().put<MessageRepository>(messages);
        listener = std::make_shared<NetworkListenerRepositoryImpl>(monitor, clock);
    }
    void TearDown() override
    {
        // Lets a held run finish and its events drain before the registry is emptied, so that no
        // worker is left suspended past the test.
        messages->gate->open();
        test::drainEvents();
        ServiceRegistry::instance().reset(true);
    }
    // Starts the listener and lets its first dispatch through.
    void start()
    {
        messages->gate->open();
        runSync(listener->start());
        // The dispatch made by the start passed through the opened gate. The new, closed gate
        // holds the next one, which lets a test look at the listener while it is dispatching.
        messages->gate = std::make_shared<test::Gate>();
    }
    void report(Kinds kinds)
    {
        monitor->report(kinds);
        // Draining the events lets the listener act on the report before the test goes on to check
        // it.
        test::drainEvents();
    }

    ManualClock clock;
    std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
    std::shared_ptr<CountingSync> sync = std::make_shared<CountingSync>();
    std::shared_ptr<GatedMessages> messages = std::make_shared<GatedMessages>();
    std::shared_ptr<NetworkListenerRepositoryImpl> listener;
};

// An empty list and a list of nothing but none mean no connection; a single other kind anywhere in
// the list is enough, even next to none.
TEST(Connectivity, AnyKindButNoneCountsAsConnected)
{
    struct Case {
        Kinds kinds;
        bool connected;
    };
    const Case cases[] = {
        {{}, false},
        {{ConnectionKind::none}, false},
        {{ConnectionKind::none, ConnectionKind::none}, false},
        {{ConnectionKind::bluetooth}, true},
        {{ConnectionKind::none, ConnectionKind::wifi}, true},
        {{ConnectionKind::other}, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NetworkListenerRepositoryImpl::_hasConnectivity(c.kinds), c.connected);
    // Whatever the platform reports (or cannot tell), it is a list of kinds the rule can read;
    // without a back end the network counts as available.
    QtConnectivityMonitor qt;
    const Kinds now = runSync(qt.checkConnectivity());
    EXPECT_FALSE(now.isEmpty());
    if (!qt.hasBackend())
        EXPECT_TRUE(NetworkListenerRepositoryImpl::_hasConnectivity(now));
}

TEST_F(NetworkListenerTest, StartingWithoutConnectivityDispatchesNothingUntilAConnectionIsReported)
{
    start();
    EXPECT_FALSE(listener->isNetworkAvailable());
    EXPECT_EQ(sync->wakes, 0);
    EXPECT_EQ(messages->runs, 0);
    report({ConnectionKind::wifi});
    EXPECT_TRUE(listener->isNetworkAvailable());
    EXPECT_EQ(sync->wakes, 1);
    EXPECT_EQ(messages->runs, 1);
}

// Traced in milliseconds: starts at 0 and 500 dispatch, a report at 2500 dispatches, one at 3500
// is only 1000 after it and is dropped, and one at 4500 is exactly 2000 after it and dispatches.
// That makes four.
TEST_F(NetworkListenerTest, DispatchesAreThrottledToOneEveryTwoSecondsExceptAtStart)
{
    monitor->current = {ConnectionKind::ethernet};
    start();
    EXPECT_TRUE(listener->isNetworkAvailable());
    EXPECT_EQ(messages->runs, 1);
    // A second start ignores the window: it dispatches at once.
    clock.advance(std::chrono::milliseconds(500));
    start();
    EXPECT_EQ(messages->runs, 2);

    // Without an open gate the next run would still be under way at the later reports, and they
    // would be held back by that instead of by the throttle.
    messages->gate->open();
    clock.advance(std::chrono::milliseconds(2000));
    report({ConnectionKind::wifi});
    EXPECT_EQ(messages->runs, 3);
    clock.advance(std::chrono::milliseconds(1000));
    report({ConnectionKind::wifi});
    EXPECT_EQ(messages->runs, 3);
    clock.advance(std::chrono::milliseconds(1000)); // exactly 2 s after the last dispatch began
    report({ConnectionKind::wifi});
    EXPECT_EQ(messages->runs, 4);
    // Both workers are woken by the same dispatches, so the two counts agree.
    EXPECT_EQ(sync->wakes, 4);
}

TEST_F(NetworkListenerTest, ReportsDuringADispatchOnlyMoveTheFlagAndStopTurnsItOff)
{
    start();
    report({ConnectionKind::mobile});
    EXPECT_TRUE(listener->isDispatching());
    // Well past the two-second window, so it is the dispatch under way, not the throttle, that
    // keeps the next report from starting another.
    clock.advance(std::chrono::seconds(5));
    report({ConnectionKind::none});
    EXPECT_FALSE(listener->isNetworkAvailable());
    report({ConnectionKind::vpn});
    EXPECT_TRUE(listener->isNetworkAvailable());
    EXPECT_EQ(messages->runs, 1);

    listener->stop();
    EXPECT_FALSE(listener->isNetworkAvailable());
    test::LogCapture log;
    // Set while the run is held, so it throws once the gate opens. The error has to end up in the
    // log, and the dispatching flag has to be cleared all the same, or no later dispatch could
    // begin.
    messages->fail = true;
    messages->gate->open();
    test::drainEvents();
    EXPECT_FALSE(listener->isDispatching());
    EXPECT_TRUE(log.contains(QStringLiteral("Error dispatching processing events on network availability")));
    // Stopped: reports are not listened to any more.
    report({ConnectionKind::wifi});
    EXPECT_FALSE(listener->isNetworkAvailable());
}

TEST_F(NetworkListenerTest, AStopWhileTheStartStillChecksWins)
{
    monitor->current = {ConnectionKind::wifi};
    monitor->checkGate = std::make_shared<test::Gate>();
    bool started = false;
    // The listener and the flag are passed as parameters because those are copied into the
    // coroutine's frame. Captures would live in the temporary lambda, which is gone once this
    // statement ends.
    auto starting = [](std::shared_ptr<NetworkListenerRepositoryImpl> l, bool *done) -> QCoro::Task<> {
        co_await l->start();
        *done = true;
    }(listener, &started);
    // Brings the start as far as its held check, so the stop below lands in the middle of it. The
    // check then answers wifi, and the start must not act on that answer.
    test::drainEvents();
    listener->stop();
    monitor->checkGate->open();
    ASSERT_TRUE(test::processEventsUntil([&] { return started; }));
    EXPECT_FALSE(listener->isNetworkAvailable());
    EXPECT_EQ(sync->wakes, 0);
    EXPECT_EQ(messages->runs, 0);
    // Stopped for good: a report is not listened to.
    report({ConnectionKind::wifi});
    EXPECT_FALSE(listener->isNetworkAvailable());
}

TEST_F(NetworkListenerTest, AStopDuringADispatchLeavesItsFlagUntilItEndsSoThatNoSecondOverlapsIt)
{
    start();
    report({ConnectionKind::wifi});
    ASSERT_TRUE(listener->isDispatching());
    listener->stop();
    EXPECT_FALSE(listener->isNetworkAvailable());
    EXPECT_TRUE(listener->isDispatching()) << "the dispatch under way still runs";
    // Started again at once (the next sign-in): its dispatch does not overlap the running one.
    monitor->current = {ConnectionKind::wifi};
    bool started = false;
    // The fixture's own start is not used here, since it would open the gate and end the very
    // dispatch that has to stay under way.
    auto starting = [](std::shared_ptr<NetworkListenerRepositoryImpl> l, bool *done) -> QCoro::Task<> {
        co_await l->start();
        *done = true;
    }(listener, &started);
    // The start finishes although the old run is still held, so it does not wait for that dispatch
    // to end.
    ASSERT_TRUE(test::processEventsUntil([&] { return started; }));
    EXPECT_TRUE(listener->isNetworkAvailable());
    EXPECT_EQ(messages->runs, 1);
    messages->gate->open();
    ASSERT_TRUE(test::processEventsUntil([&] { return !listener->isDispatching(); }));
    // The dispatch that the second start had to skip is not made up for when the running one ends.
    EXPECT_EQ(messages->runs, 1);
}

TEST_F(NetworkListenerTest, AServerReachedOrMissedOverridesTheMonitorAndListenersFollowTheFlag)
{
    QList<bool> seen;
    const int id = listener->addAvailabilityListener([&](bool available) { seen.append(available); });
    // The monitor sees no route, yet the server (on this machine) answers.
    start();
    EXPECT_FALSE(listener->isNetworkAvailable());
    listener->serverReached();
    test::drainEvents();
    EXPECT_TRUE(listener->isNetworkAvailable());
    EXPECT_EQ(messages->runs, 1) << "a server reached wakes the kept work";
    EXPECT_EQ(sync->wakes, 1);
    // Ends the first dispatch, so the reports that follow do not meet one under way.
    messages->gate->open();
    test::drainEvents();

    // The monitor still says connected, but a connect fails for want of a network.
    clock.advance(std::chrono::seconds(5));
    report({ConnectionKind::wifi});
    EXPECT_TRUE(listener->isNetworkAvailable());
    // Takes effect within the call, without events being drained, although the monitor last
    // reported wifi.
    listener->serverUnreachable();
    EXPECT_FALSE(listener->isNetworkAvailable());
    // The next connect that gets through sets it again; the monitor's next change still counts.
    clock.advance(std::chrono::seconds(5));
    listener->serverReached();
    EXPECT_TRUE(listener->isNetworkAvailable());
    report({ConnectionKind::none});
    EXPECT_FALSE(listener->isNetworkAvailable());

    // Only changes are heard: reached gives true, the wifi report adds nothing, unreachable gives
    // false, reached gives true again, and the none report gives false.
    const QList<bool> expected{true, false, true, false};
    EXPECT_EQ(seen, expected);
    listener->removeAvailabilityListener(id);
    report({ConnectionKind::wifi});
    EXPECT_EQ(seen, expected) << "a removed listener hears nothing";
    listener->stop();
    EXPECT_FALSE(listener->isNetworkAvailable());
    listener->serverUnreachable();
    listener->serverReached();
    EXPECT_FALSE(listener->isNetworkAvailable()) << "stopped: a connect changes only what the next start finds";
}

// GLib reports "no network" again for route changes that change nothing: a server that answered
// in between keeps the flag until the monitor's answer changes.
TEST_F(NetworkListenerTest, ARepeatedNoNetworkLeavesWhatAServerAnswerSet)
{
    start();
    ASSERT_FALSE(listener->isNetworkAvailable());
    listener->serverReached();
    // The start already got none from the monitor, so this report is a repeat and the flag set by
    // the server stays.
    report({ConnectionKind::none});
    EXPECT_TRUE(listener->isNetworkAvailable()) << "the monitor said nothing new";

    // With wifi in between, the next none is a real change and clears the flag. The two after it
    // are repeats again, so the server's answer that follows the drop survives both.
    report({ConnectionKind::wifi});
    report({ConnectionKind::none});
    EXPECT_FALSE(listener->isNetworkAvailable()) << "the network went";
    listener->serverReached();
    report({ConnectionKind::none});
    report({ConnectionKind::none});
    EXPECT_TRUE(listener->isNetworkAvailable());

    // A new start asks the monitor afresh: its first "no network" after that is no change.
    listener->stop();
    start();
    listener->serverReached();
    report({ConnectionKind::none});
    EXPECT_TRUE(listener->isNetworkAvailable());
    messages->gate->open();
    test::drainEvents();
}

TEST_F(NetworkListenerTest, ASocketConnectedBeforeTheStartCountsAtTheStartUntilAStop)
{
    // The step runs on a listener that has not started yet, and the monitor says none in each
    // case, so a flag that is true after the start can only come from the server having been
    // reached.
    struct Case {
        const char *name;
        std::function<void(NetworkListenerRepositoryImpl &)> beforeStart;
        bool available;
    };
    const Case cases[] = {
        {"nothing reached", [](NetworkListenerRepositoryImpl &) {}, false},
        {"reached", [](NetworkListenerRepositoryImpl &l) { l.serverReached(); }, true},
        {"reached, then a connect without network",
         [](NetworkListenerRepositoryImpl &l) {
             l.serverReached();
             // The latest connect counts: a failure for want of a network cancels the earlier
             // success.
             l.serverUnreachable();
         },
         false},
        {"reached, then a stop (sign-out)",
         [](NetworkListenerRepositoryImpl &l) {
             l.serverReached();
             l.stop();
         },
         false},
    };
    for (const Case &c : cases) {
        // A new listener for each case, because what a server answered is remembered by the
        // listener and would carry over into the next case.
        listener = std::make_shared<NetworkListenerRepositoryImpl>(monitor, clock);
        monitor->current = {ConnectionKind::none};
        c.beforeStart(*listener);
        start();
        EXPECT_EQ(listener->isNetworkAvailable(), c.available) << c.name;
        // The listeners share one monitor, so this one is stopped before the next case builds its
        // own.
        listener->stop();
        messages->gate->open();
        test::drainEvents();
    }
}

} // namespace
} // namespace tolvic
