// The call engine's phases as a table: every input in every phase, every timer at its time, and
// the call-history message of every way a call ends. Time moves only on the manual clock; the
// tests wait for the engine to have handled what it was given, never for a fixed time.
#include "call_fixture.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

namespace tolvic::test {
namespace {

using namespace std::chrono_literals;

const QString kCall = QStringLiteral("11111111-2222-4333-8444-555555555555");

class CallPhasesTest : public CallFixture {
public:
    QString call() const { return state().session ? state().session->callId : QString(); }

    // Hands an event to the engine and waits until it and whatever it started have run.
    void hand(const CallEvent &event)
    {
        m_ws->deliver(event);
        EXPECT_TRUE(waitFor([this] { return !engine().hasPendingEvents(); }));
        drainEvents();
    }
    void advance(std::chrono::milliseconds by)
    {
        m_clock.advance(by);
        drainEvents();
    }

    // The phases, each reached the way a call reaches it (bob-1 answers or calls).
    void calling(CallMode mode = CallMode::audio) { startCallToBob(mode); }
    void busy()
    {
        calling();
        hand(event(SignalType::busy, call()));
    }
    // bob-1 accepts the call being made here: its page is set up.
    void acceptedByBob()
    {
        hand(event(SignalType::calleeReady, call()));
        ASSERT_TRUE(waitFor([this] { return peer() && peer()->log.contains(QStringLiteral("initialize")); }));
        drainEvents();
    }
    void callerConnecting(CallMode mode = CallMode::audio)
    {
        calling(mode);
        acceptedByBob();
    }
    void callerConnected(CallMode mode = CallMode::audio)
    {
        callerConnecting(mode);
        peer()->args.onConnected();
        drainEvents();
    }
    void ringing()
    {
        hand(incomingCall(kCall, QStringLiteral("bob-1"), QStringLiteral("c-bob"), CallMode::audio));
        ASSERT_TRUE(waitFor([this] { return phase() == CallPhase::incoming; }));
    }
    void calleeConnecting()
    {
        ringing();
        runSync(engine().onAcceptIncomingCall());
        drainEvents();
    }
    void calleeConnected()
    {
        calleeConnecting();
        hand(withSdp(event(SignalType::offer, kCall), QStringLiteral("v=0")));
        ASSERT_TRUE(waitFor([this] { return peer() && peer()->log.contains(QStringLiteral("signal offer v=0")); }));
        peer()->args.onConnected();
        drainEvents();
    }

    // The call-history messages written: "conversation reason duration video|audio".
    QStringList historyMessages() const
    {
        QStringList rows;
        for (const QueryRow &row :
             m_world->rows(QStringLiteral("SELECT m.conversation_id AS conversation, h.reason, h.duration, h.is_video_call "
                                          "FROM call_history_message h JOIN message m ON m.id = h.message_id ORDER BY h.id"))) {
            rows.append(QStringLiteral("%1 %2 %3 %4")
                            .arg(row.toText(QStringLiteral("conversation")), row.toText(QStringLiteral("reason")))
                            .arg(row.toInt(QStringLiteral("duration")))
                            .arg(row.toInt(QStringLiteral("is_video_call")) ? QStringLiteral("video") : QStringLiteral("audio")));
        }
        return rows;
    }
    // Waits until `count` messages are written, then for anything more the engine had started.
    QStringList historyAfter(qsizetype count)
    {
        EXPECT_TRUE(waitFor([this, count] { return historyMessages().size() >= count; }));
        drainEvents();
        return historyMessages();
    }
};

using Phase = std::optional<CallPhase>;
constexpr Phase kIdle = std::nullopt;
constexpr Phase kOutgoing = CallPhase::outgoing;
constexpr Phase kBusy = CallPhase::busy;
constexpr Phase kConnecting = CallPhase::connecting;
constexpr Phase kConnected = CallPhase::connected;
constexpr Phase kIncoming = CallPhase::incoming;

// Each row: a phase as a call reaches it, and the phase each input leads to from there.
TEST_F(CallPhasesTest, EveryInputInEveryPhase)
{
    struct Input {
        const char *name;
        std::function<void(CallPhasesTest &, const QString &call)> apply;
    };
    const std::vector<Input> inputs = {
        {"the callee rings", [](CallPhasesTest &t, const QString &call) { t.hand(event(SignalType::calleeRinging, call)); }},
        {"the callee is ready", [](CallPhasesTest &t, const QString &call) { t.hand(event(SignalType::calleeReady, call)); }},
        {"the other side hangs up", [](CallPhasesTest &t, const QString &call) { t.hand(event(SignalType::disconnected, call)); }},
        {"the other side is busy", [](CallPhasesTest &t, const QString &call) { t.hand(event(SignalType::busy, call)); }},
        {"the user ends", [](CallPhasesTest &t, const QString &) { t.engine().onEndCall(); }},
        {"the user accepts", [](CallPhasesTest &t, const QString &) { runSync(t.engine().onAcceptIncomingCall()); }},
        {"the user declines", [](CallPhasesTest &t, const QString &) { runSync(t.engine().onDeclineIncomingCall()); }},
    };
    struct Row {
        const char *name;
        std::function<void(CallPhasesTest &)> reach;
        Phase reached;
        // One per input, in the order above.
        std::vector<Phase> next;
    };
    const std::vector<Row> rows = {
        {"calling", [](CallPhasesTest &t) { t.calling(); }, kOutgoing, {kOutgoing, kConnecting, kIdle, kBusy, kIdle, kOutgoing, kOutgoing}},
        {"busy", [](CallPhasesTest &t) { t.busy(); }, kBusy, {kBusy, kBusy, kIdle, kBusy, kIdle, kBusy, kBusy}},
        {"calling, connecting",
         [](CallPhasesTest &t) { t.callerConnecting(); },
         kConnecting,
         {kConnecting, kConnecting, kIdle, kBusy, kIdle, kConnecting, kConnecting}},
        {"calling, connected",
         [](CallPhasesTest &t) { t.callerConnected(); },
         kConnected,
         {kConnected, kConnected, kIdle, kBusy, kIdle, kConnected, kConnected}},
        {"ringing here",
         [](CallPhasesTest &t) { t.ringing(); },
         kIncoming,
         {kIncoming, kIncoming, kIdle, kIncoming, kIdle, kConnecting, kIdle}},
        {"accepted here, connecting",
         [](CallPhasesTest &t) { t.calleeConnecting(); },
         kConnecting,
         {kConnecting, kConnecting, kIdle, kConnecting, kIdle, kConnecting, kConnecting}},
        {"accepted here, connected",
         [](CallPhasesTest &t) { t.calleeConnected(); },
         kConnected,
         {kConnected, kConnected, kIdle, kConnected, kIdle, kConnected, kConnected}},
    };
    for (const Row &row : rows) {
        ASSERT_EQ(row.next.size(), inputs.size()) << row.name;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(std::string(row.name) + " + " + inputs[i].name);
            TearDown();
            SetUp();
            row.reach(*this);
            ASSERT_EQ(phase(), row.reached);
            const QString id = call();
            inputs[i].apply(*this, id);
            drainEvents();
            EXPECT_EQ(phase(), row.next[i]);
            if (row.next[i]) {
                // Still the same call.
                EXPECT_EQ(call(), id);
            } else {
                // An ended call leaves no timer and no page behind.
                EXPECT_FALSE(state().session);
                EXPECT_EQ(m_clock.pendingCount(), 0);
                for (const auto &client : m_peers)
                    EXPECT_TRUE(waitFor([&client] { return client->log.contains(QStringLiteral("dispose")); }));
            }
        }
    }
}

// Each timer ends its phase at its time, not a millisecond before, and counts from the moment
// its phase began; the ticker counts the connected seconds and no timer ends a connected call.
TEST_F(CallPhasesTest, EveryTimerEndsItsPhaseAtItsTime)
{
    struct Case {
        const char *name;
        std::function<void(CallPhasesTest &)> reach;
        // How long after reaching the phase it ends.
        std::chrono::milliseconds after;
        Phase during;
        // The call-history messages before the timer ends the phase (busy is written on entering
        // it) and after.
        QStringList historyBefore;
        QStringList history;
        // The signals that go out when it ends ("disconnected bob-1").
        QStringList sent;
    };
    const std::vector<Case> cases = {
        {"calling, unanswered",
         [](CallPhasesTest &t) { t.calling(); },
         120s,
         kOutgoing,
         {},
         {QStringLiteral("c-bob noAnswer 0 audio")},
         {QStringLiteral("disconnected bob-1,bob-2")}},
        {"calling, accepted after 30 s, never connected: 120 s from the start",
         [](CallPhasesTest &t) {
             t.calling();
             t.advance(30s);
             t.acceptedByBob();
         },
         90s,
         kConnecting,
         {},
         {QStringLiteral("c-bob noAnswer 0 audio")},
         {QStringLiteral("disconnected bob-1")}},
        {"busy",
         [](CallPhasesTest &t) { t.busy(); },
         2s,
         kBusy,
         {QStringLiteral("c-bob busy 0 audio")},
         {QStringLiteral("c-bob busy 0 audio")},
         {}},
        {"ringing here, unanswered", [](CallPhasesTest &t) { t.ringing(); }, 120s, kIncoming, {}, {}, {}},
        {"accepted here after 100 s of ringing, never connected: 120 s from the accept",
         [](CallPhasesTest &t) {
             t.ringing();
             t.advance(100s);
             runSync(t.engine().onAcceptIncomingCall());
         },
         120s,
         kConnecting,
         {},
         {},
         {QStringLiteral("disconnected bob-1")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.reach(*this);
        ASSERT_EQ(phase(), c.during);
        const std::size_t before = m_ws->sent.size();
        advance(c.after - 1ms);
        EXPECT_EQ(phase(), c.during);
        EXPECT_EQ(historyAfter(c.historyBefore.size()), c.historyBefore);
        advance(1ms);
        EXPECT_EQ(phase(), kIdle);
        EXPECT_EQ(historyAfter(c.history.size()), c.history);
        QStringList sent;
        for (std::size_t i = before; i < m_ws->sent.size(); ++i)
            sent.append(toJson(m_ws->sent[i].signal.type) + QLatin1Char(' ') + m_ws->sent[i].deviceIds.join(QLatin1Char(',')));
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(m_clock.pendingCount(), 0);
        EXPECT_TRUE(waitFor([this] { return m_ringtone->value(m_ringtone->size() - 1) == QLatin1String("stop"); }));
    }
}

TEST_F(CallPhasesTest, TheTickerCountsConnectedSecondsAndNoTimerEndsAConnectedCall)
{
    calling();
    advance(100s);
    acceptedByBob();
    peer()->args.onConnected();
    drainEvents();
    ASSERT_EQ(phase(), kConnected);
    // Only the ticker is left.
    EXPECT_EQ(m_clock.pendingCount(), 1);
    advance(999ms);
    EXPECT_EQ(state().connectedDurationSeconds, 0);
    advance(1ms);
    EXPECT_EQ(state().connectedDurationSeconds, 1);
    // Far past every ringing and accepting limit.
    for (int i = 0; i < 300; ++i)
        advance(1s);
    EXPECT_EQ(phase(), kConnected);
    EXPECT_EQ(state().connectedDurationSeconds, 301);
    engine().onEndCall();
    EXPECT_EQ(m_clock.pendingCount(), 0);
    EXPECT_EQ(historyAfter(1), QStringList{QStringLiteral("c-bob completed 301000 audio")});
}

// The calling side writes one call-history message into the conversation for every call, with
// how it ended, how long it was connected and whether it was a video call; the called side
// writes none.
TEST_F(CallPhasesTest, EveryEndingWritesOneCallHistoryMessageOnTheCallingSide)
{
    struct Case {
        const char *name;
        std::function<void(CallPhasesTest &)> act;
        QStringList history;
    };
    const auto connectedFor = [](std::chrono::seconds seconds, CallMode mode = CallMode::audio) {
        return [seconds, mode](CallPhasesTest &t) {
            t.callerConnected(mode);
            t.advance(seconds);
        };
    };
    const std::vector<Case> cases = {
        {"cancelled while calling",
         [](CallPhasesTest &t) {
             t.calling();
             t.engine().onEndCall();
         },
         {QStringLiteral("c-bob cancelled 0 audio")}},
        {"declined by the callee",
         [](CallPhasesTest &t) {
             t.calling();
             t.hand(event(SignalType::disconnected, t.call(), QStringLiteral("bob-2")));
         },
         {QStringLiteral("c-bob rejected 0 audio")}},
        {"busy, closed by the user",
         [](CallPhasesTest &t) {
             t.busy();
             t.engine().onEndCall();
         },
         {QStringLiteral("c-bob busy 0 audio")}},
        {"the page fails before connecting",
         [](CallPhasesTest &t) {
             t.callerConnecting();
             t.peer()->args.onError(QStringLiteral("no camera"));
         },
         {QStringLiteral("c-bob failed 0 audio")}},
        {"connected 7 s, ended here",
         [connectedFor](CallPhasesTest &t) {
             connectedFor(7s)(t);
             t.engine().onEndCall();
         },
         {QStringLiteral("c-bob completed 7000 audio")}},
        {"connected 7 s, the callee hangs up, then hangs up again",
         [connectedFor](CallPhasesTest &t) {
             connectedFor(7s)(t);
             const QString call = t.call();
             t.hand(event(SignalType::disconnected, call));
             t.hand(event(SignalType::disconnected, call));
         },
         {QStringLiteral("c-bob completed 7000 audio")}},
        {"connected 4 s, then the page fails",
         [connectedFor](CallPhasesTest &t) {
             connectedFor(4s)(t);
             t.peer()->args.onError(QStringLiteral("The connection failed"));
         },
         {QStringLiteral("c-bob completed 4000 audio")}},
        {"a video call connected 2 s",
         [connectedFor](CallPhasesTest &t) {
             connectedFor(2s, CallMode::video)(t);
             t.engine().onEndCall();
         },
         {QStringLiteral("c-bob completed 2000 video")}},
        {"answered here and ended here",
         [](CallPhasesTest &t) {
             t.calleeConnected();
             t.advance(3s);
             t.engine().onEndCall();
         },
         {}},
        {"ringing here, the caller cancels",
         [](CallPhasesTest &t) {
             t.ringing();
             t.hand(event(SignalType::disconnected, kCall));
         },
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.act(*this);
        EXPECT_EQ(phase(), kIdle);
        EXPECT_EQ(historyAfter(c.history.size()), c.history);
    }
}

} // namespace
} // namespace tolvic::test
