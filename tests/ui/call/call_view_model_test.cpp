// The overlay's object over the call engine: what it adds to the engine (the ringtone player, the
// toasts, the state QML reads, the buttons) and that closing it ends the engine's work.
#include "call_view_model_fixture.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QSignalSpy>

namespace tolvic::test {
namespace {

const QString kCall = QStringLiteral("11111111-2222-4333-8444-555555555555");

using CallViewModelTest = CallViewModelFixture;

// Reads the state through the meta-object by property name, as QML does, so a property that is
// renamed or no longer registered gives a default state here instead of a build error.
CallStateView shownState(const CallViewModel &model)
{
    return model.property("state").value<CallStateView>();
}

TEST_F(CallViewModelTest, RingtonesPlayInALoopOnTheCoordinatorsPlayerUntilTheCallEnds)
{
    struct Case {
        const char *name;
        std::function<void(CallViewModelTest &)> start;
        QString asset;
    };
    const std::vector<Case> cases = {
        {"calling", [](CallViewModelTest &t) { t.startCallToBob(); },
         QStringLiteral("asset:///packages/tolvic_core/assets/ringtones/outgoing_ringing.mp3")},
        {"ringing here", [](CallViewModelTest &t) { t.deliver(incomingCall(kCall)); },
         QStringLiteral("asset:///packages/tolvic_core/assets/ringtones/incoming.mp3")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The test framework has already set the fixture up once, so each case tears that down
        // before setting up again; every case then starts with an empty player log.
        TearDown();
        SetUp();
        c.start(*this);
        ASSERT_TRUE(waitFor([this] { return m_player->contains(QStringLiteral("play")); }));
        // Entries before the wanted address are skipped, but from it to the end the log must be
        // exactly open, loop, play, so a missing loop or a second start fails.
        const qsizetype opened = m_player->indexOf(QStringLiteral("open ") + c.asset);
        ASSERT_GE(opened, 0) << qPrintable(m_player->join(u'|'));
        EXPECT_EQ(m_player->mid(opened), (QStringList{QStringLiteral("open ") + c.asset, QStringLiteral("loop"), QStringLiteral("play")}));
        m_vm->endCall();
        EXPECT_TRUE(waitFor([this] { return m_player->value(m_player->size() - 1) == QLatin1String("stop"); }));
        EXPECT_FALSE(phase());
    }
}

TEST_F(CallViewModelTest, WhatTheEngineTellsTheUserShowsAsAToast)
{
    m_network->available = false;
    runSync(m_vm->startOutgoingCall(CallMode::audio, QStringLiteral("c-bob"), std::nullopt, QStringList{QStringLiteral("bob-1")},
                                    QStringLiteral("Bob"), QStringLiteral("bob")));
    EXPECT_EQ(toasts(), QStringList{QStringLiteral("No network connection")});
    m_network->available = true;
    // Now the network is there and sending is what fails. The first toast keeps index 0, so the
    // new one is read at 1; value() gives an empty string if it never came, which fails the
    // comparison.
    m_ws->sends = false;
    startCallToBob();
    EXPECT_EQ(toasts().value(1), QStringLiteral("Unable to start call. Please check your connection and try again."));
}

TEST_F(CallViewModelTest, TheStateQmlReadsFollowsTheEngineAndTheButtonsReachIt)
{
    QSignalSpy changes(m_vm.get(), &CallViewModel::stateChanged);
    EXPECT_FALSE(shownState(*m_vm).hasSession());
    EXPECT_TRUE(shownState(*m_vm).phaseName().isEmpty());

    deliver(incomingCall(kCall, QStringLiteral("bob-1"), QStringLiteral("c-bob"), CallMode::video));
    ASSERT_TRUE(waitFor([this] { return phase() == CallPhase::incoming; }));
    EXPECT_GE(changes.count(), 1);
    const CallStateView ringing = shownState(*m_vm);
    EXPECT_TRUE(ringing.hasSession());
    EXPECT_EQ(ringing.phaseName(), QStringLiteral("incoming"));
    EXPECT_EQ(ringing.peerName(), QStringLiteral("First bob Last"));
    EXPECT_EQ(ringing.peerUserId(), QStringLiteral("bob"));
    EXPECT_TRUE(ringing.isVideoCall());

    // Called by name through the meta-object, as a QML button does; invokeMethod returns false if
    // no such invokable method exists.
    ASSERT_TRUE(QMetaObject::invokeMethod(m_vm.get(), "acceptIncomingCall"));
    ASSERT_TRUE(waitFor(
        [this] { return shownState(*m_vm).phaseName() == QLatin1String("connecting") && !sentOf(SignalType::calleeReady).empty(); }));
    ASSERT_TRUE(QMetaObject::invokeMethod(m_vm.get(), "endCall"));
    EXPECT_FALSE(shownState(*m_vm).hasSession());
    EXPECT_EQ(sentOf(SignalType::disconnected).back().deviceIds, QStringList{QStringLiteral("bob-1")});

    deliver(incomingCall(QStringLiteral("99999999-2222-4333-8444-555555555555")));
    ASSERT_TRUE(waitFor([this] { return phase() == CallPhase::incoming; }));
    // Counted just before declining, so the checks below allow exactly one more signal, and that
    // one must be the disconnect.
    const std::size_t sent = m_ws->sent.size();
    ASSERT_TRUE(QMetaObject::invokeMethod(m_vm.get(), "declineIncomingCall"));
    ASSERT_TRUE(waitFor([this] { return !phase(); }));
    EXPECT_EQ(m_ws->sent.size(), sent + 1);
    EXPECT_EQ(m_ws->sent.back().signal.type, SignalType::disconnected);
}

TEST_F(CallViewModelTest, ClosingItEndsTheCallAndNothingRingsAfter)
{
    startCallToBob();
    ASSERT_EQ(phase(), CallPhase::outgoing);
    // Watching starts before close(), so the zero below covers both close() itself and the call
    // delivered after it.
    QSignalSpy changes(m_vm.get(), &CallViewModel::stateChanged);
    m_vm->close();
    EXPECT_TRUE(engine().isClosed());
    EXPECT_EQ(m_clock.pendingCount(), 0);
    // Another peer calls once the view model is closed. When the queue has drained, there must be
    // no state change, so nothing rings, and no busy signal, so the caller is not answered either.
    m_ws->deliver(incomingCall(kCall, QStringLiteral("carol-1"), QStringLiteral("c-carol")));
    EXPECT_TRUE(waitFor([this] { return !m_vm->hasPendingEvents(); }));
    EXPECT_EQ(changes.count(), 0);
    EXPECT_TRUE(sentOf(SignalType::busy).empty());
}

} // namespace
} // namespace tolvic::test
