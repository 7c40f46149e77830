// The call engine's state machine and its signalling: each table row is one path through the phases,
// with what it must send, record and leave behind.
#include "call_fixture.h"

#include "backend/prefs.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/service_registry.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QTest>

namespace tolvic::test {
namespace {

// Both ids are written in the form of random UUIDs. The second one stands for a call other than
// the current one.
const QString kCall = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString kOther = QStringLiteral("99999999-2222-4333-8444-555555555555");

using CallEngineTest = CallFixture;

// Gives a null string when there is no session, so it can be called in any phase.
QString callIdOf(const CallState &state)
{
    return state.session ? state.session->callId : QString();
}

// ---- starting a call ----

TEST_F(CallEngineTest, StartingSendsTheIncomingCallToEveryTargetAndRingsBack)
{
    startCallToBob(CallMode::video);
    ASSERT_EQ(phase(), CallPhase::outgoing);
    // A copy, because the wait further down processes events and the engine's state may move on
    // meanwhile.
    const CallSession session = *state().session;
    EXPECT_FALSE(session.isIncoming);
    // No device has answered yet. Both of Bob's devices are targets until one of them is locked in
    // as the active peer.
    EXPECT_FALSE(session.activePeerDeviceId);
    EXPECT_TRUE(state().isVideoEnabled);
    EXPECT_EQ(QUuid::fromString(session.callId).version(), QUuid::Random);

    const auto sent = sentOf(SignalType::incomingCall);
    ASSERT_EQ(sent.size(), 1u);
    // The call mode travels in this field of incomingCall; an offer leaves it empty.
    EXPECT_EQ(sent[0].type, QStringLiteral("video"));
    EXPECT_EQ(sent[0].conversationId, QStringLiteral("c-bob"));
    EXPECT_EQ(sent[0].deviceIds, (QStringList{QStringLiteral("bob-1"), QStringLiteral("bob-2")}));
    EXPECT_EQ(sent[0].signal.callId, session.callId);
    EXPECT_EQ(sent[0].signal.callerUserId, kMe);
    EXPECT_EQ(sent[0].signal.callerName, QStringLiteral("First me Last"));
    EXPECT_EQ(sent[0].signal.conversationId, QStringLiteral("c-bob"));
    // The signal is already there when startCallToBob() returns, but the ringtone starts
    // asynchronously and has to be waited for.
    ASSERT_TRUE(waitFor([this] { return m_ringtone->contains(QStringLiteral("play ") + CallEngine::kOutgoingRingtone); }));
    EXPECT_EQ(CallEngine::kOutgoingRingtone, QStringLiteral("packages/tolvic_core/assets/ringtones/outgoing_ringing.mp3"));
}

// A refused start reports an error and touches nothing else. The call to Carol must neither
// replace the call in progress nor send a signal, also while the engine only shows that the last
// callee was busy.
TEST_F(CallEngineTest, StartRefusalsLeaveTheStateAlone)
{
    struct Case {
        const char *name;
        std::function<void(CallEngineTest &)> arrange;
        QString error;
        // Total of incomingCall signals in the row, including the one that arrange sends for the
        // first call.
        std::size_t incomingCalls;
    };
    const std::vector<Case> cases = {
        {"no network", [](CallEngineTest &t) { t.m_network->available = false; }, QStringLiteral("No network connection"), 0},
        {"a call is active", [](CallEngineTest &t) { t.startCallToBob(); }, QStringLiteral("A call session currently is active!"), 1},
        {"busy is active too",
         [](CallEngineTest &t) {
             t.startCallToBob();
             t.deliver(event(SignalType::busy, callIdOf(t.state())));
         },
         QStringLiteral("A call session currently is active!"), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each row a new engine, store and logs. The first TearDown() matches the SetUp()
        // run by gtest, and the last SetUp() is matched by gtest's own TearDown(), so the pairs
        // stay balanced. The other tables here do the same.
        TearDown();
        SetUp();
        c.arrange(*this);
        // Taken after arrange, so that the whole state can be compared and not just the phase.
        const CallState before = state();
        runSync(engine().startOutgoingCall(CallMode::audio, QStringLiteral("c-carol"), std::nullopt, QStringList{QStringLiteral("carol-1")},
                                           QStringLiteral("Carol"), QStringLiteral("carol")));
        EXPECT_EQ(state(), before);
        // value() returns an empty string for index -1, so a row without an error fails the
        // comparison instead of reading outside the list.
        EXPECT_EQ(errors().value(errors().size() - 1), c.error);
        EXPECT_EQ(sentOf(SignalType::incomingCall).size(), c.incomingCalls);
    }
}

TEST_F(CallEngineTest, AFirstSignalThatIsNotSentEndsTheCallAsFailed)
{
    // Sending now fails, but the fake still lists the attempts. That is why both incomingCall and
    // the closing disconnected appear below.
    m_ws->sends = false;
    startCallToBob(CallMode::audio);
    EXPECT_FALSE(phase());
    EXPECT_EQ(errors(), QStringList{QStringLiteral("Unable to start call. Please check your connection and try again.")});
    ASSERT_TRUE(waitFor([this] { return !history().isEmpty(); }));
    // A history entry is the outcome, the connected time in milliseconds and the kind of call. A
    // call that never connected has 0.
    EXPECT_EQ(history(), QStringList{QStringLiteral("failed 0 audio")});
    EXPECT_EQ(sentTypes(), (QStringList{QStringLiteral("incomingCall"), QStringLiteral("disconnected")}));
}

// ---- the calling side ----

struct CallerCase {
    const char *name;
    // Events after the call started to bob-1 and bob-2; `call` is its id.
    std::function<void(CallEngineTest &, const QString &call)> act;
    // The phase in which the row ends; nullopt means that the call is gone.
    std::optional<CallPhase> phase;
    QStringList history;
    // The signals sent after incomingCall, with their devices ("disconnected bob-1,bob-2").
    QStringList sent;
};

// Each row dials Bob's two devices with video, lets act play the events and then compares three
// things: the final phase, the recorded history and the signals sent since dialling. The rule
// behind many rows is the lock: the first accepted signal from a called device makes it the active
// peer, and from then on only that device is heard and told.
TEST_F(CallEngineTest, CallerPathsThroughThePhases)
{
    const auto peerEvent = [](SignalType type, const QString &device) {
        // The returned function outlives this call, so type and device are captured by value.
        return [type, device](CallEngineTest &t, const QString &call) { t.deliver(event(type, call, device)); };
    };
    const std::vector<CallerCase> cases = {
        {"callee rings", peerEvent(SignalType::calleeRinging, QStringLiteral("bob-2")), CallPhase::outgoing, {}, {}},
        {"callee declines",
         peerEvent(SignalType::disconnected, QStringLiteral("bob-2")),
         std::nullopt,
         {QStringLiteral("rejected 0 video")},
         {}},
        {"callee is busy, then 2 s pass",
         [](CallEngineTest &t, const QString &call) {
             // Busy locks the call to bob-1 and keeps it on show for a while. Checking at 1999 ms
             // and again 1 ms later pins the limit to exactly 2 s.
             t.deliver(event(SignalType::busy, call, QStringLiteral("bob-1")));
             EXPECT_EQ(t.phase(), CallPhase::busy);
             EXPECT_EQ(t.state().session->activePeerDeviceId, QStringLiteral("bob-1"));
             t.m_clock.advance(std::chrono::milliseconds(1999));
             EXPECT_EQ(t.phase(), CallPhase::busy);
             t.m_clock.advance(std::chrono::milliseconds(1));
         },
         std::nullopt,
         {QStringLiteral("busy 0 video")},
         {}},
        {"busy closed at once by the user",
         [](CallEngineTest &t, const QString &call) {
             // Closing by hand gives the same single history entry as the timer does. Nothing is
             // sent, as the callee has already ended its side.
             t.deliver(event(SignalType::busy, call, QStringLiteral("bob-1")));
             t.engine().onEndCall();
         },
         std::nullopt,
         {QStringLiteral("busy 0 video")},
         {}},
        {"nobody answers in 120 s",
         [](CallEngineTest &t, const QString &) { t.m_clock.advance(std::chrono::seconds(120)); },
         std::nullopt,
         {QStringLiteral("noAnswer 0 video")},
         {QStringLiteral("disconnected bob-1,bob-2")}},
        {"119 s is not yet the end",
         [](CallEngineTest &t, const QString &) { t.m_clock.advance(std::chrono::seconds(119)); },
         CallPhase::outgoing,
         {},
         {}},
        {"accepted but never connected in 120 s after the start",
         [](CallEngineTest &t, const QString &call) {
             // 60 s of dialling and 60 s of connecting add up to the 120 s: accepting does not
             // start the time again. By then bob-1 is locked, so only bob-1 is told, unlike in the
             // row where nobody answers.
             t.m_clock.advance(std::chrono::seconds(60));
             t.connectCaller(call);
             t.m_clock.advance(std::chrono::seconds(60));
         },
         std::nullopt,
         {QStringLiteral("noAnswer 0 video")},
         {QStringLiteral("disconnected bob-1")}},
        {"the user cancels",
         [](CallEngineTest &t, const QString &) { t.engine().onEndCall(); },
         std::nullopt,
         {QStringLiteral("cancelled 0 video")},
         {QStringLiteral("disconnected bob-1,bob-2")}},
        {"connected for 3 s, then ended",
         [](CallEngineTest &t, const QString &call) {
             t.connectCaller(call);
             // Only this report from the page makes the call connected. The duration counts from
             // here, so 3 s on the clock become 3000 in the history.
             t.peer()->args.onConnected();
             t.m_clock.advance(std::chrono::seconds(3));
             EXPECT_EQ(t.state().connectedDurationSeconds, 3);
             t.engine().onEndCall();
         },
         std::nullopt,
         {QStringLiteral("completed 3000 video")},
         {QStringLiteral("disconnected bob-1")}},
        {"connected, then the callee hangs up",
         [](CallEngineTest &t, const QString &call) {
             t.connectCaller(call);
             t.peer()->args.onConnected();
             t.m_clock.advance(std::chrono::seconds(5));
             // The callee ended the call, so it is recorded as completed but no disconnected goes
             // back.
             t.deliver(event(SignalType::disconnected, call, QStringLiteral("bob-1")));
         },
         std::nullopt,
         {QStringLiteral("completed 5000 video")},
         {}},
        {"the page fails before connecting",
         [](CallEngineTest &t, const QString &call) {
             t.connectCaller(call);
             // An error from the page before it connected counts as failed, with no connected
             // time, and the callee is told.
             t.peer()->args.onError(QStringLiteral("no camera"));
         },
         std::nullopt,
         {QStringLiteral("failed 0 video")},
         {QStringLiteral("disconnected bob-1")}},
        {"the page closes",
         [](CallEngineTest &t, const QString &call) {
             t.connectCaller(call);
             t.peer()->args.onConnected();
             // The page goes away with no time passed since it connected. Nothing is recorded for
             // this call, but the callee still gets its disconnected.
             t.peer()->args.onClosed();
         },
         std::nullopt,
         {},
         {QStringLiteral("disconnected bob-1")}},
        {"the page's end button",
         [](CallEngineTest &t, const QString &call) {
             t.connectCaller(call);
             // The button on the page does the same as onEndCall(): before the connection it is a
             // cancel. Only bob-1 is told, because it accepted and is locked.
             t.peer()->args.onEndCallRequested();
         },
         std::nullopt,
         {QStringLiteral("cancelled 0 video")},
         {QStringLiteral("disconnected bob-1")}},
        {"a signal of another call changes nothing", peerEvent(SignalType::disconnected, QString()), CallPhase::outgoing, {}, {}},
        {"the right call in another conversation changes nothing",
         [](CallEngineTest &t, const QString &call) {
             // Call id and device are right and only the conversation differs, which is enough for
             // the signal to be ignored.
             t.deliver(event(SignalType::disconnected, call, QStringLiteral("bob-1"), QStringLiteral("c-carol")));
         },
         CallPhase::outgoing,
         {},
         {}},
        {"a late ringing does not undo a connected call",
         [](CallEngineTest &t, const QString &call) {
             t.connectCaller(call);
             t.peer()->args.onConnected();
             // Both signals belong to earlier phases. They come from the locked device with the
             // right call id, so only the phase can be the reason to ignore them.
             t.deliver(event(SignalType::calleeRinging, call, QStringLiteral("bob-1")));
             t.deliver(event(SignalType::calleeReady, call, QStringLiteral("bob-1")));
         },
         CallPhase::connected,
         {},
         {}},
        {"after the lock, the other device is not heard",
         [](CallEngineTest &t, const QString &call) {
             t.connectCaller(call);
             // bob-1 has accepted. Without the lock, a refusal from Bob's second device would end
             // the call that the first one just took.
             t.deliver(event(SignalType::disconnected, call, QStringLiteral("bob-2")));
             t.deliver(event(SignalType::busy, call, QStringLiteral("bob-2")));
         },
         CallPhase::connecting,
         {},
         {}},
        {"the first signal of any target locks",
         peerEvent(SignalType::busy, QStringLiteral("bob-2")),
         CallPhase::busy,
         {QStringLiteral("busy 0 video")},
         {}},
        {"a device that was not called cannot lock",
         peerEvent(SignalType::disconnected, QStringLiteral("bob-3")),
         CallPhase::outgoing,
         {},
         {}},
        {"our own other device is never heard",
         [](CallEngineTest &t, const QString &call) {
             // Same call and conversation, but the participant is the local user, so the signal
             // does not come from the peer.
             t.deliver(event(SignalType::disconnected, call, QStringLiteral("my-tablet"), QStringLiteral("c-bob"), kMe));
         },
         CallPhase::outgoing,
         {},
         {}},
        {"an answer before any page is dropped",
         [](CallEngineTest &t, const QString &call) { t.deliver(withSdp(event(SignalType::answer, call), QStringLiteral("v=0"))); },
         CallPhase::outgoing,
         {},
         {}},
    };
    for (const CallerCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        startCallToBob(CallMode::video);
        const QString call = callIdOf(state());
        // Marks where the row's own signals begin, so the incomingCall of the start is not
        // compared.
        const std::size_t before = m_ws->sent.size();
        // One side is a std::string so that the text is compared; two char pointers would compare
        // addresses. This row gets an id that is not its call's.
        c.act(*this, c.name == std::string("a signal of another call changes nothing") ? kOther : call);
        settle();
        EXPECT_EQ(phase(), c.phase);
        // The history is written asynchronously. Waiting for the expected number of entries and
        // then settling once more gives a surplus entry the time to appear before the exact
        // comparison.
        EXPECT_TRUE(waitFor([this, &c] { return history().size() >= c.history.size(); }));
        settle();
        EXPECT_EQ(history(), c.history);
        QStringList sent;
        for (std::size_t i = before; i < m_ws->sent.size(); ++i) {
            const SentSignal &s = m_ws->sent[i];
            // Offers and candidates are filtered out because the page produces them; the tables
            // list only what the phases themselves send.
            if (s.signal.type != SignalType::offer && s.signal.type != SignalType::iceCandidate)
                sent.append(toJson(s.signal.type) + QLatin1Char(' ') + s.deviceIds.join(QLatin1Char(',')));
            if (s.signal.callId)
                EXPECT_EQ(*s.signal.callId, call);
        }
        EXPECT_EQ(sent, c.sent);
        if (!c.phase) {
            // Nothing is left behind: no timer, no ringing, no page.
            settle();
            EXPECT_EQ(m_clock.pendingCount(), 0);
            // The last thing the ringtone was told must be stop; an earlier stop followed by a
            // play would leave it ringing.
            EXPECT_EQ(m_ringtone->value(m_ringtone->size() - 1), QStringLiteral("stop"));
            for (const auto &client : m_peers)
                EXPECT_TRUE(client->log.contains(QStringLiteral("dispose")));
        }
    }
}

// Follows signals both ways between the page and the callee. The page speaks JSON objects, which
// the engine turns into typed signals for the locked device, and the callee's signals are handed
// to the page in the order in which they came.
TEST_F(CallEngineTest, CallerSetsUpOnePageAsInitiatorAndPassesItsSignals)
{
    startCallToBob(CallMode::audio);
    const QString call = callIdOf(state());
    connectCaller(call);
    // Comes when the call is already connecting and must not open a second page.
    deliver(event(SignalType::calleeReady, call, QStringLiteral("bob-1")));
    ASSERT_EQ(m_peers.size(), 1u);
    EXPECT_EQ(phase(), CallPhase::connecting);
    EXPECT_TRUE(peer()->args.isInitiator);
    EXPECT_EQ(peer()->args.initialCallMode, CallMode::audio);
    EXPECT_EQ(peer()->args.peerName, QStringLiteral("Bob"));
    EXPECT_EQ(peer()->args.rtcData.stunUrls, QStringList{QStringLiteral("stun:127.0.0.1:3478")});

    peer()->args.onSignal(
        QJsonObject{{QStringLiteral("type"), QStringLiteral("offer")}, {QStringLiteral("sdp"), QStringLiteral("v=0 offer")}});
    QJsonObject inner{{QStringLiteral("candidate"), QStringLiteral("candidate:1")},
                      {QStringLiteral("sdpMid"), QStringLiteral("0")},
                      {QStringLiteral("sdpMLineIndex"), 0}};
    peer()->args.onSignal(QJsonObject{{QStringLiteral("type"), QStringLiteral("candidate")}, {QStringLiteral("candidate"), inner}});
    // A type the engine does not know. It must not go out as an offer or a candidate, so the
    // counts below stay at one each.
    peer()->args.onSignal(QJsonObject{{QStringLiteral("type"), QStringLiteral("bogus")}});
    settle();
    const auto offers = sentOf(SignalType::offer);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].signal.sdp, QStringLiteral("v=0 offer"));
    EXPECT_EQ(offers[0].deviceIds, QStringList{QStringLiteral("bob-1")});
    EXPECT_TRUE(offers[0].type.isEmpty());
    const auto candidates = sentOf(SignalType::iceCandidate);
    ASSERT_EQ(candidates.size(), 1u);
    // The page nests a candidate in an object of its own; the engine unpacks it into the signal's
    // payload, the candidate text going to the sdp field.
    EXPECT_EQ(candidates[0].signal.payload->sdp, QStringLiteral("candidate:1"));
    EXPECT_EQ(candidates[0].signal.payload->sdpMid, QStringLiteral("0"));
    EXPECT_EQ(candidates[0].signal.payload->sdpMLineIndex, 0);

    // Sent before the answer on purpose: the engine passes both on as they arrive and does not
    // reorder them.
    deliver(candidate(call, QStringLiteral("candidate:remote")));
    deliver(withSdp(event(SignalType::answer, call), QStringLiteral("v=0 answer")));
    EXPECT_EQ(peer()->log, (QStringList{QStringLiteral("initialize"), QStringLiteral("signal candidate candidate:remote"),
                                        QStringLiteral("signal answer v=0 answer")}));
    // Passing the answer on is not yet a connection; the phase waits for the page to call
    // onConnected.
    EXPECT_EQ(phase(), CallPhase::connecting);
}

TEST_F(CallEngineTest, SignalsThatComeWhileThePageOpensFollowItInOrder)
{
    // The gate holds the fake page in initialize() until open() is called. It is shared because
    // the client made later by the engine needs it as well as the test.
    auto gate = std::make_shared<Gate>();
    remakeEngine([gate](FakePeerClient &client) { client.initializeGate = gate; });
    startCallToBob();
    const QString call = callIdOf(state());
    deliver(event(SignalType::calleeReady, call));
    ASSERT_EQ(m_peers.size(), 1u);
    deliver(candidate(call, QStringLiteral("c1")));
    deliver(candidate(call, QStringLiteral("c2")));
    // A second calleeReady while the page opens makes no second page.
    deliver(event(SignalType::calleeReady, call));
    // Both candidates are held back. Passing them now would reach a page that is not ready.
    EXPECT_EQ(peer()->log, QStringList{QStringLiteral("initialize")});
    gate->open();
    // Waits until the two queued candidates have been passed on before c3 is sent, so c3 tests the
    // direct path after the queue has emptied. The exact log then shows that none was lost,
    // doubled or overtaken.
    ASSERT_TRUE(waitFor([this] { return peer()->log.size() >= 3; }));
    deliver(candidate(call, QStringLiteral("c3")));
    EXPECT_EQ(m_peers.size(), 1u);
    EXPECT_EQ(peer()->log, (QStringList{QStringLiteral("initialize"), QStringLiteral("signal candidate c1"),
                                        QStringLiteral("signal candidate c2"), QStringLiteral("signal candidate c3")}));
}

TEST_F(CallEngineTest, ACallThatEndsWhileItsPageOpensLeavesNoPage)
{
    auto gate = std::make_shared<Gate>();
    remakeEngine([gate](FakePeerClient &client) { client.initializeGate = gate; });
    startCallToBob();
    const QString call = callIdOf(state());
    deliver(event(SignalType::calleeReady, call));
    ASSERT_EQ(m_peers.size(), 1u);
    deliver(candidate(call, QStringLiteral("c1")));
    // The call ends while initialize() is still waiting. When the gate opens, the set-up has to
    // notice that its call is gone: the page is disposed of and the queued candidate is not passed
    // to it.
    engine().onEndCall();
    gate->open();
    ASSERT_TRUE(waitFor([this] { return peer()->log.contains(QStringLiteral("dispose")); }));
    EXPECT_FALSE(peer()->log.contains(QStringLiteral("signal candidate c1")));
    EXPECT_FALSE(phase());
}

// ---- the called side ----

TEST_F(CallEngineTest, AnIncomingCallRingsWithOurOwnNameForTheCaller)
{
    deliver(incomingCall(kCall, QStringLiteral("bob-2"), QStringLiteral("c-bob"), CallMode::audio));
    ASSERT_TRUE(waitFor([this] { return phase() == CallPhase::incoming; }));
    const CallSession session = *state().session;
    EXPECT_EQ(session.callId, kCall);
    EXPECT_TRUE(session.isIncoming);
    EXPECT_EQ(session.peerUserId, QStringLiteral("bob"));
    // An incoming call is locked from the start: the calling device is known, so it is both the
    // active peer and the only target.
    EXPECT_EQ(session.activePeerDeviceId, QStringLiteral("bob-2"));
    EXPECT_EQ(session.targetDeviceIds, QStringList{QStringLiteral("bob-2")});
    // The name comes from the stored user row, in the same form as "First dan Last" for the user
    // added further down.
    EXPECT_EQ(session.peerName, QStringLiteral("First bob Last"));
    EXPECT_FALSE(session.peerAvatarId);
    EXPECT_EQ(session.callMode, CallMode::audio);
    EXPECT_FALSE(state().isVideoEnabled);
    const auto ringing = sentOf(SignalType::calleeRinging);
    // The caller hears that this device rings, and only the calling device is told.
    ASSERT_EQ(ringing.size(), 1u);
    EXPECT_EQ(ringing[0].deviceIds, QStringList{QStringLiteral("bob-2")});
    EXPECT_EQ(ringing[0].signal.callId, kCall);
    EXPECT_EQ(m_navigator->shown, 1);
    ASSERT_TRUE(waitFor([this] { return m_ringtone->contains(QStringLiteral("play ") + CallEngine::kIncomingRingtone); }));
    EXPECT_EQ(CallEngine::kIncomingRingtone, QStringLiteral("packages/tolvic_core/assets/ringtones/incoming.mp3"));
}

// The engine's detached work ends with it: a ring whose first stop completes after the engine
// went does not start ringing (nothing would stop it again).
TEST_F(CallEngineTest, ARingStartedBeforeTheEngineWentDoesNotPlayAfterIt)
{
    // The fixture's own engine listens to the same signals. Closing it leaves only the engine made
    // below to react to the call.
    engine().close();
    const auto rings = std::make_shared<QStringList>();
    const auto stops = std::make_shared<Gate>();
    CallEngine::Options options = engineOptions({});
    // With this gate the ringtone's stop waits. The engine stops any earlier sound before it
    // plays, so the ring is held between these two steps.
    options.ringtone = std::make_shared<FakeRingtone>(rings, stops);
    auto ringing = std::make_unique<CallEngine>(std::move(options));
    m_ws->deliver(incomingCall(kCall));
    // Both conditions are needed: the call is ringing, and its ring has really reached the waiting
    // stop.
    ASSERT_TRUE(waitFor([&] { return ringing->state().phase == CallPhase::incoming && stops->waiting() > 0; }));
    ASSERT_FALSE(rings->contains(QStringLiteral("play ") + CallEngine::kIncomingRingtone));
    const QStringList before = *rings;
    // The engine is destroyed while its ring is suspended. Opening the gate lets the rest run, and
    // it has to end with the log line below without adding to rings.
    ringing.reset();
    stops->open();
    ASSERT_TRUE(waitFor([this] { return m_log->contains(QStringLiteral("Error while playing ringtone stopped")); }));
    EXPECT_EQ(*rings, before);
}

// Each row changes one thing that would otherwise let the call ring. A dropped call must leave no
// trace for the caller: no calleeRinging, and no busy either, since a reply would tell a stranger
// that this device is online.
TEST_F(CallEngineTest, OnlyAMemberOfTheStoredOneToOneConversationRings)
{
    struct Case {
        const char *name;
        CallEvent event;
        // Fetches from the server before the call is dropped: only for rows not stored yet.
        int fetches = 0;
    };
    CallEvent ownDevice = incomingCall(kCall, QStringLiteral("my-tablet"));
    ownDevice.participantId = kMe;
    // Here the event itself stays in c-bob and only the signal inside it names c-carol. In the
    // next case the name sits one level deeper, in the extra data. Either mismatch is enough to
    // drop the call.
    CallEvent otherNamed = incomingCall(kCall);
    otherNamed.data.conversationId = QStringLiteral("c-carol");
    CallEvent otherInData = incomingCall(kCall);
    otherInData.data.conversationId.reset();
    otherInData.data.data = ExtraData{QStringLiteral("c-carol"), std::nullopt, std::nullopt};
    const std::vector<Case> cases = {
        {"our own other device", ownDevice},
        {"not a member of the conversation", incomingCall(kCall, QStringLiteral("carol-1"), QStringLiteral("c-bob"))},
        {"a group", incomingCall(kCall, QStringLiteral("bob-1"), QStringLiteral("c-group"))},
        {"a deleted conversation", incomingCall(kCall, QStringLiteral("bob-1"), QStringLiteral("c-old"))},
        {"a member who left", incomingCall(kCall, QStringLiteral("bob-1"), QStringLiteral("c-left"))},
        {"a member without a user row", incomingCall(kCall, QStringLiteral("ghost-1"), QStringLiteral("c-ghost")), 1},
        {"an unknown conversation", incomingCall(kCall, QStringLiteral("bob-1"), QStringLiteral("c-none")), 1},
        {"the signal names another conversation", otherNamed},
        {"its data names another conversation", otherInData},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        deliver(c.event);
        // Nothing of the drop may be noticed by the user or the caller: no phase, signal, window
        // or sound.
        EXPECT_FALSE(phase());
        EXPECT_TRUE(m_ws->sent.empty());
        EXPECT_EQ(m_navigator->shown, 0);
        EXPECT_TRUE(m_ringtone->isEmpty());
        // The row with our own device is left out here, as no log line is demanded for it.
        if (c.event.participantId != kMe)
            EXPECT_TRUE(m_log->contains(QStringLiteral("Dropping an incoming call")));
        EXPECT_EQ(m_fetches, c.fetches);
        // Not even "busy" goes back while a call is active.
        startCallToBob();
        // Counted after our own call went out, so the comparison sees only what the second
        // delivery sends.
        const std::size_t before = m_ws->sent.size();
        deliver(c.event);
        EXPECT_EQ(m_ws->sent.size(), before);
    }
}

// A first call from a new contact names a conversation (and a caller) that synchronisation has
// not stored yet: one fetch brings them and the call rings; what the fetch brings is checked by
// the same rules, and a fetch that brings nothing or fails leaves the call unrung.
TEST_F(CallEngineTest, AFirstCallFromANewContactFetchesOnceThenRingsByTheSameRules)
{
    struct Case {
        const char *name;
        // What the server has for this device: run by the fetch.
        std::function<void(MessageWorld &)> server;
        bool fetchFails;
        bool rings;
    };
    const std::vector<Case> cases = {
        {"the conversation and its caller arrive",
         [](MessageWorld &world) {
             world.addUser(QStringLiteral("dan"), QStringList{QStringLiteral("dan-1")});
             world.addConversation(QStringLiteral("c-dan"), ConversationType::oneToOne, QStringList{kMe, QStringLiteral("dan")});
         },
         false, true},
        {"nothing arrives", [](MessageWorld &) {}, false, false},
        {"the fetch fails", [](MessageWorld &) {}, true, false},
        {"a group arrives",
         [](MessageWorld &world) {
             world.addUser(QStringLiteral("dan"), QStringList{QStringLiteral("dan-1")});
             world.addConversation(QStringLiteral("c-dan"), ConversationType::group, QStringList{kMe, QStringLiteral("dan")});
         },
         false, false},
        {"the caller is not among its members",
         [](MessageWorld &world) {
             world.addUser(QStringLiteral("dan"), QStringList{QStringLiteral("dan-1")});
             world.addConversation(QStringLiteral("c-dan"), ConversationType::oneToOne, QStringList{kMe, QStringLiteral("carol")});
         },
         false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The function is copied into the lambda by the init-capture, so m_onFetch does not refer
        // to the loop's row.
        m_onFetch = [this, server = c.server] { server(*m_world); };
        m_fetchFails = c.fetchFails;
        CallEvent call = incomingCall(kCall, QStringLiteral("dan-1"), QStringLiteral("c-dan"), CallMode::audio);
        // Set by hand so that the participant, the device dan-1 and the member of the fetched
        // conversation agree; the rows then differ only in what the fetch brings.
        call.participantId = QStringLiteral("dan");
        deliver(call);
        if (c.rings) {
            ASSERT_TRUE(waitFor([this] { return phase() == CallPhase::incoming; }));
            EXPECT_EQ(state().session->peerName, QStringLiteral("First dan Last"));
            EXPECT_EQ(state().session->conversationId, QStringLiteral("c-dan"));
            ASSERT_EQ(sentOf(SignalType::calleeRinging).size(), 1u);
            EXPECT_EQ(sentOf(SignalType::calleeRinging)[0].deviceIds, QStringList{QStringLiteral("dan-1")});
            EXPECT_EQ(m_navigator->shown, 1);
            ASSERT_TRUE(waitFor([this] { return m_ringtone->contains(QStringLiteral("play ") + CallEngine::kIncomingRingtone); }));
        } else {
            // The engine has handled the call and everything after it.
            ASSERT_TRUE(waitFor([this] { return !engine().hasPendingEvents(); }));
            EXPECT_FALSE(phase());
            EXPECT_TRUE(m_ws->sent.empty());
            EXPECT_TRUE(m_ringtone->isEmpty());
            EXPECT_TRUE(m_log->contains(QStringLiteral("Dropping an incoming call")));
        }
        // Holds in each row, also when the fetch fails: there is no second attempt.
        EXPECT_EQ(m_fetches, 1);
        // The call's later signals waited for the fetch and follow it in order: the caller's
        // cancel ends the ringing.
        deliver(event(SignalType::disconnected, kCall, QStringLiteral("dan-1"), QStringLiteral("c-dan"), QStringLiteral("dan")));
        // Where nothing rang, the phase is already empty and this passes at once. The next line
        // then shows that a later signal of the dropped call starts no new fetch.
        ASSERT_TRUE(waitFor([this] { return !phase(); }));
        EXPECT_EQ(m_fetches, 1);
    }
}

// While the application cannot show a call (the forced-update screen covers everything), a call
// that may ring is answered busy at once: no ringing, no window, no state; the caller's own
// checks still apply first (a stranger gets nothing back). Once the screen is gone calls ring.
TEST_F(CallEngineTest, ACallThatCannotBeShownIsAnsweredBusyAtOnce)
{
    m_refusesCalls = true;
    deliver(incomingCall(kCall, QStringLiteral("bob-2"), QStringLiteral("c-bob"), CallMode::video));
    ASSERT_TRUE(waitFor([this] { return !sentOf(SignalType::busy).empty() && !engine().hasPendingEvents(); }));
    // busy is the only signal. A calleeRinging before it would mean that the call had begun to
    // ring.
    EXPECT_EQ(sentTypes(), QStringList{QStringLiteral("busy")});
    const SentSignal busy = sentOf(SignalType::busy)[0];
    EXPECT_EQ(busy.deviceIds, QStringList{QStringLiteral("bob-2")});
    EXPECT_EQ(busy.conversationId, QStringLiteral("c-bob"));
    EXPECT_EQ(busy.signal.callId, kCall);
    EXPECT_FALSE(phase());
    EXPECT_TRUE(m_ringtone->isEmpty());
    EXPECT_EQ(m_navigator->shown, 0);

    // Carol is not a member of c-bob. Her call fails the membership check first and gets no busy,
    // so the number of signals stays at 1.
    deliver(incomingCall(kOther, QStringLiteral("carol-1"), QStringLiteral("c-bob")));
    EXPECT_EQ(m_ws->sent.size(), 1u);

    // The same engine goes on, so the refusal is asked for anew with each call and not remembered.
    m_refusesCalls = false;
    deliver(incomingCall(kOther, QStringLiteral("bob-1"), QStringLiteral("c-bob"), CallMode::video));
    ASSERT_TRUE(waitFor([this] { return phase() == CallPhase::incoming; }));
    EXPECT_EQ(sentOf(SignalType::calleeRinging).size(), 1u);
}

// Each row begins with the phone ringing for Bob's call. Accepting answers bob-1 with calleeReady
// and sends disconnected to our own other device. While a call rings, a repeat with the same id
// and device, or with no id, is ignored; another id or another device is answered busy, and the
// ringing goes on.
TEST_F(CallEngineTest, CalleePathsThroughThePhases)
{
    struct Case {
        const char *name;
        std::function<void(CallEngineTest &)> act;
        std::optional<CallPhase> phase;
        // Signals sent after calleeRinging.
        QStringList sent;
    };
    const std::vector<Case> cases = {
        {"declined",
         [](CallEngineTest &t) { runSync(t.engine().onDeclineIncomingCall()); },
         std::nullopt,
         {QStringLiteral("disconnected bob-1")}},
        {"declined twice",
         [](CallEngineTest &t) {
             runSync(t.engine().onDeclineIncomingCall());
             // The first decline has ended the call, so this one finds nothing to decline and must
             // send nothing.
             runSync(t.engine().onDeclineIncomingCall());
         },
         std::nullopt,
         {QStringLiteral("disconnected bob-1")}},
        {"unanswered for 120 s", [](CallEngineTest &t) { t.m_clock.advance(std::chrono::seconds(120)); }, std::nullopt, {}},
        {"the caller cancels", [](CallEngineTest &t) { t.deliver(event(SignalType::disconnected, kCall)); }, std::nullopt, {}},
        {"accepted",
         [](CallEngineTest &t) { runSync(t.engine().onAcceptIncomingCall()); },
         CallPhase::connecting,
         {QStringLiteral("calleeReady bob-1"), QStringLiteral("disconnected my-tablet")}},
        {"accepted twice sends one calleeReady",
         [](CallEngineTest &t) {
             runSync(t.engine().onAcceptIncomingCall());
             // The call is connecting by now. A second accept must not signal the caller or our
             // tablet again.
             runSync(t.engine().onAcceptIncomingCall());
         },
         CallPhase::connecting,
         {QStringLiteral("calleeReady bob-1"), QStringLiteral("disconnected my-tablet")}},
        {"accepted, never connected: given up after 120 s",
         [](CallEngineTest &t) {
             runSync(t.engine().onAcceptIncomingCall());
             // A call that was accepted but never connected is given up, and now the caller is
             // told. A call that merely rang for 120 s ends without a signal.
             t.m_clock.advance(std::chrono::seconds(120));
         },
         std::nullopt,
         {QStringLiteral("calleeReady bob-1"), QStringLiteral("disconnected my-tablet"), QStringLiteral("disconnected bob-1")}},
        {"accepted and connected: no time limit",
         [](CallEngineTest &t) {
             runSync(t.engine().onAcceptIncomingCall());
             // On the called side the page opens with the caller's offer. Without this line there
             // would be no peer whose onConnected could be called.
             t.deliver(withSdp(event(SignalType::offer, kCall), QStringLiteral("v=0")));
             t.peer()->args.onConnected();
             // Five times the limit of 120 s: connecting must have removed that timer.
             t.m_clock.advance(std::chrono::seconds(600));
         },
         CallPhase::connected,
         {QStringLiteral("calleeReady bob-1"), QStringLiteral("disconnected my-tablet")}},
        {"the same call repeated by the same device", [](CallEngineTest &t) { t.deliver(incomingCall(kCall)); }, CallPhase::incoming, {}},
        {"a repeat without call id", [](CallEngineTest &t) { t.deliver(incomingCall(QString())); }, CallPhase::incoming, {}},
        {"another call from the same device",
         [](CallEngineTest &t) { t.deliver(incomingCall(kOther)); },
         CallPhase::incoming,
         {QStringLiteral("busy bob-1")}},
        {"the same call from another device",
         [](CallEngineTest &t) { t.deliver(incomingCall(kCall, QStringLiteral("bob-2"))); },
         CallPhase::incoming,
         {QStringLiteral("busy bob-2")}},
        {"a second caller while ringing",
         [](CallEngineTest &t) { t.deliver(incomingCall(kOther, QStringLiteral("carol-1"), QStringLiteral("c-carol"))); },
         CallPhase::incoming,
         {QStringLiteral("busy carol-1")}},
        {"ended here after connecting records nothing",
         [](CallEngineTest &t) {
             runSync(t.engine().onAcceptIncomingCall());
             t.deliver(withSdp(event(SignalType::offer, kCall), QStringLiteral("v=0")));
             t.peer()->args.onConnected();
             t.m_clock.advance(std::chrono::seconds(2));
             t.engine().onEndCall();
         },
         std::nullopt,
         {QStringLiteral("calleeReady bob-1"), QStringLiteral("disconnected my-tablet"), QStringLiteral("disconnected bob-1")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        deliver(incomingCall(kCall));
        ASSERT_TRUE(waitFor([this] { return phase() == CallPhase::incoming; }));
        // Taken once the call rings, so calleeRinging is not among the signals compared.
        const std::size_t before = m_ws->sent.size();
        c.act(*this);
        settle();
        EXPECT_EQ(phase(), c.phase);
        QStringList sent;
        for (std::size_t i = before; i < m_ws->sent.size(); ++i) {
            const SentSignal &s = m_ws->sent[i];
            sent.append(toJson(s.signal.type) + QLatin1Char(' ') + s.deviceIds.join(QLatin1Char(',')));
        }
        EXPECT_EQ(sent, c.sent);
        // The called side never records a call.
        EXPECT_TRUE(history().isEmpty());
        if (!c.phase) {
            EXPECT_EQ(m_clock.pendingCount(), 0);
            EXPECT_EQ(m_ringtone->value(m_ringtone->size() - 1), QStringLiteral("stop"));
        }
    }
}

// The call page made ready while a call rings or dials: the set-up of that call hands it to its
// page's client; every other end of the call drops it (which closes it).
TEST_F(CallEngineTest, ThePagePreparedWhileACallRingsGoesToItsClientOrWithTheCall)
{
    // Counts the pages alive: up in the constructor, down in the destructor. The test reads the
    // counter to see whether a prepared page was kept or released.
    struct Page final : PreparedCallPage {
        explicit Page(std::shared_ptr<int> live)
            : live(std::move(live))
        {
            // this-> matters: the parameter has the same name and has already been moved from, so
            // it is null here.
            ++*this->live;
        }
        ~Page() override { --*live; }
        std::shared_ptr<int> live;
    };
    struct Case {
        const char *name;
        bool incoming;
        std::function<void(CallEngineTest &, const QString &call)> act;
        // The page went to the call's client (else: it is dropped).
        bool taken;
    };
    const std::vector<Case> cases = {
        {"ringing: declined", true, [](CallEngineTest &t, const QString &) { runSync(t.engine().onDeclineIncomingCall()); }, false},
        {"ringing: unanswered for 120 s", true, [](CallEngineTest &t, const QString &) { t.m_clock.advance(std::chrono::seconds(120)); },
         false},
        {"ringing: the caller cancels", true,
         [](CallEngineTest &t, const QString &call) { t.deliver(event(SignalType::disconnected, call)); }, false},
        {"ringing: signed out", true, [](CallEngineTest &t, const QString &) { t.engine().close(); }, false},
        {"ringing: accepted, the offer sets the page up", true,
         [](CallEngineTest &t, const QString &call) {
             // Accepting alone does not take the page; the offer that follows starts the set-up,
             // which hands it to the client.
             runSync(t.engine().onAcceptIncomingCall());
             t.deliver(withSdp(event(SignalType::offer, call), QStringLiteral("v=0")));
             // Inside a lambda a failed ASSERT_TRUE leaves only the lambda, so the test body
             // checks the number of clients again.
             ASSERT_TRUE(t.waitFor([&t] { return !t.m_peers.empty(); }));
         },
         true},
        {"dialling: cancelled", false, [](CallEngineTest &t, const QString &) { t.engine().onEndCall(); }, false},
        {"dialling: the callee declines", false,
         [](CallEngineTest &t, const QString &call) { t.deliver(event(SignalType::disconnected, call, QStringLiteral("bob-2"))); }, false},
        {"dialling: the callee is busy", false, [](CallEngineTest &t, const QString &call) { t.deliver(event(SignalType::busy, call)); },
         false},
        {"dialling: nobody answers in 120 s", false,
         [](CallEngineTest &t, const QString &) { t.m_clock.advance(std::chrono::seconds(120)); }, false},
        {"dialling: the callee accepts", false, [](CallEngineTest &t, const QString &call) { t.connectCaller(call); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const auto live = std::make_shared<int>(0);
        int made = 0;
        // Has to be set before remakeEngine(), because the engine made by SetUp() does not know
        // this function.
        m_preparePage = [live, &made] {
            ++made;
            return std::make_shared<Page>(live);
        };
        remakeEngine({});
        QString call = kCall;
        if (c.incoming) {
            deliver(incomingCall(kCall));
            ASSERT_TRUE(waitFor([this] { return phase() == CallPhase::incoming; }));
        } else {
            startCallToBob();
            call = callIdOf(state());
        }
        // One page is prepared as soon as the call rings or dials, and it is already alive at this
        // point.
        EXPECT_EQ(made, 1);
        EXPECT_EQ(*live, 1);
        // Nothing of the page is opened before the call is answered.
        EXPECT_TRUE(m_peers.empty());
        c.act(*this, call);
        settle();
        // Answering uses the page that is there; it must not prepare another.
        EXPECT_EQ(made, 1);
        if (c.taken) {
            ASSERT_EQ(m_peers.size(), 1u);
            EXPECT_NE(peer()->args.preparedPage, nullptr);
            // The client's reference keeps the page alive. After that is reset the counter must
            // reach 0, which shows that the engine kept no reference of its own.
            EXPECT_EQ(*live, 1);
            // The client lets go of it: nothing else holds it.
            peer()->args.preparedPage.reset();
        } else {
            EXPECT_TRUE(m_peers.empty());
        }
        EXPECT_EQ(*live, 0);
    }
}

TEST_F(CallEngineTest, AnOfferWhileRingingWaitsForAcceptAndItsCandidatesFollowIt)
{
    deliver(incomingCall(kCall));
    ASSERT_TRUE(waitFor([this] { return phase() == CallPhase::incoming; }));
    // An offer cannot open the page before the user accepts, so the engine keeps it together with
    // the candidates that follow.
    deliver(withSdp(event(SignalType::offer, kCall), QStringLiteral("first")));
    deliver(candidate(kCall, QStringLiteral("c1")));
    // A second offer replaces the first and drops the candidates so far.
    deliver(withSdp(event(SignalType::offer, kCall), QStringLiteral("second")));
    deliver(candidate(kCall, QStringLiteral("c2")));
    deliver(candidate(kCall, QStringLiteral("c3")));
    EXPECT_TRUE(m_peers.empty());
    EXPECT_EQ(phase(), CallPhase::incoming);

    runSync(engine().onAcceptIncomingCall());
    // Four entries are expected: initialize, the second offer, c2 and c3. The offer must come
    // before its candidates, and the first offer and c1 must not appear.
    ASSERT_TRUE(waitFor([this] { return !m_peers.empty() && peer()->log.size() >= 4; }));
    // The caller makes the offer, so the page of the called side only responds.
    EXPECT_FALSE(peer()->args.isInitiator);
    EXPECT_EQ(peer()->args.peerName, QStringLiteral("First bob Last"));
    EXPECT_EQ(peer()->log, (QStringList{QStringLiteral("initialize"), QStringLiteral("signal offer second"),
                                        QStringLiteral("signal candidate c2"), QStringLiteral("signal candidate c3")}));
    EXPECT_EQ(phase(), CallPhase::connecting);
}

// An offer belongs to the call it came with. Here one is queued, its call ends by decline or by
// time, and the next call is accepted without an offer of its own: if a page opens then, the old
// offer was left over.
TEST_F(CallEngineTest, DecliningOrTimingOutDiscardsTheQueuedOffer)
{
    for (const bool decline : {true, false}) {
        SCOPED_TRACE(decline ? "declined" : "timed out");
        TearDown();
        SetUp();
        deliver(incomingCall(kCall));
        ASSERT_TRUE(waitFor([this] { return phase() == CallPhase::incoming; }));
        deliver(withSdp(event(SignalType::offer, kCall), QStringLiteral("offer")));
        if (decline)
            runSync(engine().onDeclineIncomingCall());
        else
            m_clock.advance(std::chrono::seconds(120));
        // A new call from the same caller starts clean.
        deliver(incomingCall(kOther));
        ASSERT_TRUE(waitFor([this] { return phase() == CallPhase::incoming; }));
        runSync(engine().onAcceptIncomingCall());
        settle();
        // The second call has no offer yet, so there is nothing to set up a page with.
        EXPECT_TRUE(m_peers.empty());
    }
}

// Carol may ring this device, so she is told that it is busy. The reply uses her own call id,
// device and conversation, while the call to Bob goes on with its own id.
TEST_F(CallEngineTest, TheCalleeIsBusyForAnyCallWhileCalling)
{
    startCallToBob();
    deliver(incomingCall(kOther, QStringLiteral("carol-1"), QStringLiteral("c-carol")));
    const auto busy = sentOf(SignalType::busy);
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].deviceIds, QStringList{QStringLiteral("carol-1")});
    EXPECT_EQ(busy[0].conversationId, QStringLiteral("c-carol"));
    EXPECT_EQ(busy[0].signal.callId, kOther);
    EXPECT_EQ(phase(), CallPhase::outgoing);
    EXPECT_NE(callIdOf(state()), kOther);
}

// ---- media ----

TEST_F(CallEngineTest, ConnectingTicksAndActivatesTheMediaThePageLacks)
{
    struct Case {
        const char *name;
        // What the page reported about its media before it connected; nullopt if it reported
        // nothing.
        std::optional<LocalMediaState> before;
        QStringList activated;
        bool video;
    };
    // When the call connects, media that the page lacks are requested. Without a report nothing is
    // known to be there, so video is asked for. The second row is the exception: with the
    // microphone there and only the camera missing, nothing is asked for and the call goes on as
    // voice, which also switches the remote video off.
    const std::vector<Case> cases = {
        {"no report yet", std::nullopt, {QStringLiteral("activate video")}, true},
        {"video call whose camera is off goes on as voice", LocalMediaState{true, false, true, false, false}, {}, false},
        {"video call without microphone", LocalMediaState{false, true, false, true, false}, {QStringLiteral("activate video")}, true},
        {"all there", LocalMediaState{true, true, true, true, false}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        startCallToBob(CallMode::video);
        connectCaller(callIdOf(state()));
        if (c.before)
            peer()->args.onLocalMediaStateChanged(*c.before);
        peer()->args.onConnected();
        settle();
        EXPECT_EQ(phase(), CallPhase::connected);
        EXPECT_TRUE(state().connectedAt);
        EXPECT_EQ(state().isRemoteVideoEnabled, c.video);
        QStringList activated;
        // The log also holds initialize and other steps, so only the activations are picked out.
        for (const QString &entry : peer()->log) {
            if (entry.startsWith(QLatin1String("activate")))
                activated.append(entry);
        }
        EXPECT_EQ(activated, c.activated);
        m_clock.advance(std::chrono::seconds(2));
        EXPECT_EQ(state().connectedDurationSeconds, 2);
        // A second report of connected changes nothing.
        peer()->args.onConnected();
        // Starting the count again on the repeated report would show 0 here instead of 2.
        EXPECT_EQ(state().connectedDurationSeconds, 2);
    }
}

// The first report from the page only gives the starting point; signals go out for differences
// from the report before.
TEST_F(CallEngineTest, LocalSwitchesAreSignalledFromTheSecondReportOn)
{
    startCallToBob(CallMode::video);
    const QString call = callIdOf(state());
    connectCaller(call);
    peer()->args.onLocalMediaStateChanged(LocalMediaState{true, true, true, true, false});
    settle();
    EXPECT_TRUE(sentOf(SignalType::audioToggled).empty());
    // The third flag turns false, which gives one audioToggled. The next report leaves it false
    // and switches the video off, so it adds one videoToggled but no second audio signal.
    peer()->args.onLocalMediaStateChanged(LocalMediaState{true, true, false, true, false});
    peer()->args.onLocalMediaStateChanged(LocalMediaState{true, false, false, false, false});
    settle();
    const auto audio = sentOf(SignalType::audioToggled);
    const auto video = sentOf(SignalType::videoToggled);
    ASSERT_EQ(audio.size(), 1u);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(audio[0].signal.data->enabled, false);
    EXPECT_EQ(audio[0].signal.data->conversationId, QStringLiteral("c-bob"));
    EXPECT_EQ(video[0].signal.data->enabled, false);
    EXPECT_EQ(video[0].deviceIds, QStringList{QStringLiteral("bob-1")});
    EXPECT_FALSE(state().isAudioEnabled);
    EXPECT_FALSE(state().isVideoEnabled);
}

// A completed call is recorded as video if there is video on either side at its end, and otherwise
// as audio. The mode in which it was started does not decide: an audio call can end as video and a
// video call as audio.
TEST_F(CallEngineTest, TheRecordedKindFollowsTheMediaAtTheEnd)
{
    struct Case {
        const char *name;
        CallMode mode;
        std::function<void(CallEngineTest &, const QString &)> act;
        QString recorded;
    };
    // Builds an act that delivers one remote toggle. enabled may be absent, and for video an
    // absent value counts as on.
    const auto toggled = [](SignalType type, std::optional<bool> enabled) {
        return [type, enabled](CallEngineTest &t, const QString &call) {
            CallEvent e = event(type, call);
            e.data.data = ExtraData{QStringLiteral("c-bob"), std::nullopt, enabled};
            t.deliver(e);
        };
    };
    const std::vector<Case> cases = {
        {"audio call, remote video on", CallMode::audio, toggled(SignalType::videoToggled, true), QStringLiteral("video")},
        {"audio call, toggle without value counts as on", CallMode::audio, toggled(SignalType::videoToggled, std::nullopt),
         QStringLiteral("video")},
        {"video call, everything off", CallMode::video,
         [toggled](CallEngineTest &t, const QString &call) {
             // Both sides have to be switched off. With only one of them off, the other's video
             // would keep the kind at video.
             toggled(SignalType::videoToggled, false)(t, call);
             t.peer()->args.onLocalMediaStateChanged(LocalMediaState{true, false, true, false, false});
         },
         QStringLiteral("audio")},
        {"remote microphone off keeps the kind", CallMode::video, toggled(SignalType::audioToggled, false), QStringLiteral("video")},
        {"screen sharing makes it video", CallMode::audio,
         [](CallEngineTest &t, const QString &) {
             // The fourth flag is off and the fifth, the screen sharing, is on: sharing alone is
             // enough for video.
             t.peer()->args.onLocalMediaStateChanged(LocalMediaState{true, true, true, false, true});
         },
         QStringLiteral("video")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        startCallToBob(c.mode);
        const QString call = callIdOf(state());
        connectCaller(call);
        peer()->args.onConnected();
        settle();
        c.act(*this, call);
        // One second of connected time gives the 1000 in the expected entry, after the toggles
        // have taken effect.
        m_clock.advance(std::chrono::seconds(1));
        engine().onEndCall();
        ASSERT_TRUE(waitFor([this] { return !history().isEmpty(); }));
        EXPECT_EQ(history(), QStringList{QStringLiteral("completed 1000 ") + c.recorded});
    }
}

TEST_F(CallEngineTest, RemoteSwitchesReachThePage)
{
    startCallToBob(CallMode::video);
    const QString call = callIdOf(state());
    connectCaller(call);
    CallEvent audio = event(SignalType::audioToggled, call);
    audio.data.data = ExtraData{QStringLiteral("c-bob"), std::nullopt, false};
    deliver(audio);
    // Unlike the audio signal above, no enabled value is set here; the state and the page then
    // take the remote video as on.
    CallEvent video = event(SignalType::videoToggled, call);
    deliver(video);
    CallEvent hold = event(SignalType::callOnHoldToggled, call);
    deliver(hold);
    EXPECT_FALSE(state().isRemoteAudioEnabled);
    EXPECT_TRUE(state().isRemoteVideoEnabled);
    // mid(1) skips the initialize entry. The exact list also shows that the page is told of each
    // switch just once.
    EXPECT_EQ(peer()->log.mid(1), (QStringList{QStringLiteral("remote audio=false"), QStringLiteral("remote video=true"),
                                               QStringLiteral("ensure-remote-video")}));
}

TEST_F(CallEngineTest, CallbacksOfAFinishedCallsPageReachNothing)
{
    startCallToBob();
    connectCaller(callIdOf(state()));
    // A plain pointer, usable after the call ends because the fixture keeps the finished clients
    // in m_peers.
    FakePeerClient *old = peer();
    engine().onEndCall();
    startCallToBob();
    const QString second = callIdOf(state());
    // The three late callbacks would fail, close or connect the second call if they were taken for
    // it. Callbacks are therefore tied to the call whose page they came from, not to whichever
    // call is current.
    old->args.onError(QStringLiteral("late"));
    old->args.onClosed();
    old->args.onConnected();
    settle();
    EXPECT_EQ(phase(), CallPhase::outgoing);
    EXPECT_EQ(callIdOf(state()), second);
}

// The set-up of the page fails in two places: before there is anything to connect with, as no RTC
// data is available, and in initialize() itself. Both end the same way, with a failed entry in the
// history and one disconnected to the callee.
TEST_F(CallEngineTest, AFailingPageEndsTheCallAsFailed)
{
    struct Case {
        const char *name;
        std::function<void(FakePeerClient &)> arrange;
        bool rtc;
        QString logged;
    };
    const std::vector<Case> cases = {
        {"no credentials", [](FakePeerClient &) {}, false, QStringLiteral("Error while setting up peer: ")},
        {"no web runtime", [](FakePeerClient &client) { client.failInitialize = true; }, true,
         QStringLiteral("Error while setting up peer: ")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Decides whether the fake connection hands out the RTC data that the page needs; it is
        // set before the new engine is made.
        m_ws->rtcAvailable = c.rtc;
        remakeEngine(c.arrange);
        startCallToBob(CallMode::audio);
        deliver(event(SignalType::calleeReady, callIdOf(state())));
        ASSERT_TRUE(waitFor([this] { return !phase(); }));
        EXPECT_TRUE(m_log->contains(c.logged));
        ASSERT_TRUE(waitFor([this] { return !history().isEmpty(); }));
        EXPECT_EQ(history(), QStringList{QStringLiteral("failed 0 audio")});
        EXPECT_EQ(sentOf(SignalType::disconnected).size(), 1u);
    }
}

TEST_F(CallEngineTest, AnOfferThePageRefusesEndsTheCall)
{
    // This page opens normally but throws on the signals given to it, so the failure comes later
    // than in the test above.
    remakeEngine([](FakePeerClient &client) { client.failSignals = true; });
    deliver(incomingCall(kCall));
    ASSERT_TRUE(waitFor([this] { return phase() == CallPhase::incoming; }));
    runSync(engine().onAcceptIncomingCall());
    deliver(withSdp(event(SignalType::offer, kCall), QStringLiteral("v=0")));
    ASSERT_TRUE(waitFor([this] { return !phase(); }));
    EXPECT_TRUE(m_log->contains(QStringLiteral("Error while handling remote offer")));
    // Accepting has already sent a disconnected to our own tablet, so the one meant for the caller
    // is the last.
    EXPECT_EQ(sentOf(SignalType::disconnected).back().deviceIds, QStringList{QStringLiteral("bob-1")});
    EXPECT_TRUE(peer()->log.contains(QStringLiteral("dispose")));
    // The called side records nothing, not even a call that failed.
    EXPECT_TRUE(history().isEmpty());
}

TEST_F(CallEngineTest, SignOutLeavesNoCallToRing)
{
    // Signed out: no repositories, so nothing rings.
    ServiceRegistry::instance().remove<ConversationRepository>();
    deliver(incomingCall(kCall));
    // The engine itself is still listening. With no repository it cannot check the caller, so it
    // neither rings nor answers busy.
    EXPECT_FALSE(phase());
    EXPECT_TRUE(m_ws->sent.empty());
}

// The network goes in the middle of a call: from then on no signal leaves (each failed send is
// only logged). Nothing waits for the other side: the call ends by its own timers, or by the page
// whose connection fails, in every phase, and leaves no timer, ringing or page behind.
TEST_F(CallEngineTest, ALostNetworkEndsTheCallInEveryPhaseByItsTimersOrThePage)
{
    struct Case {
        const char *name;
        // Reaches the phase with the network still there.
        std::function<void(CallEngineTest &)> reach;
        // The phase that reach must lead to. It is checked before the network goes and once more
        // one second later.
        CallPhase reached;
        // What follows once the network is gone.
        std::function<void(CallEngineTest &)> then;
        QStringList history;
    };
    // Makes a step that only lets time pass. The function is returned, so seconds is captured by
    // value.
    const auto lateBy = [](int seconds) { return [seconds](CallEngineTest &t) { t.m_clock.advance(std::chrono::seconds(seconds)); }; };
    const auto pageFails = [](CallEngineTest &t) { t.peer()->args.onError(QStringLiteral("The connection failed")); };
    const std::vector<Case> cases = {
        {"calling", [](CallEngineTest &t) { t.startCallToBob(); }, CallPhase::outgoing, lateBy(120), {QStringLiteral("noAnswer 0 video")}},
        {"calling, accepted, the page not yet connected",
         [](CallEngineTest &t) {
             t.startCallToBob();
             t.connectCaller(callIdOf(t.state()));
         },
         CallPhase::connecting,
         lateBy(120),
         {QStringLiteral("noAnswer 0 video")}},
        {"calling, connected for 4 s (and 1 s after the network went)",
         [](CallEngineTest &t) {
             // 4 s pass here and 1 s in the loop after the network has gone, which gives the 5000
             // of the expected entry.
             t.startCallToBob();
             t.connectCaller(callIdOf(t.state()));
             t.peer()->args.onConnected();
             t.m_clock.advance(std::chrono::seconds(4));
         },
         CallPhase::connected,
         pageFails,
         {QStringLiteral("completed 5000 video")}},
        {"ringing here", [](CallEngineTest &t) { t.deliver(incomingCall(kCall)); }, CallPhase::incoming, lateBy(120), {}},
        {"accepted here, no offer came", [](CallEngineTest &t) { t.ringFromBob(kCall); }, CallPhase::connecting, lateBy(120), {}},
        {"accepted here and connected",
         [](CallEngineTest &t) {
             // Leaves the call accepted, not just ringing: the offer on the next line can open the
             // page at once.
             t.ringFromBob(kCall);
             t.deliver(withSdp(event(SignalType::offer, kCall), QStringLiteral("v=0")));
             // Waits until the page has received the offer, so that onConnected comes from a page
             // that is completely set up.
             ASSERT_TRUE(t.waitFor([&t] { return t.peer() && t.peer()->log.contains(QStringLiteral("signal offer v=0")); }));
             t.peer()->args.onConnected();
         },
         CallPhase::connected,
         pageFails,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.reach(*this);
        ASSERT_TRUE(waitFor([this, &c] { return phase() == c.reached; }));
        // Both are switched off: the network as the engine sees it, and the sending of signals,
        // which from now on fails.
        m_network->available = false;
        m_ws->sends = false;
        // A switch on the page now would be signalled: the failed send changes nothing.
        if (peer()) {
            peer()->args.onLocalMediaStateChanged(LocalMediaState{true, true, true, true, false});
            // The first report is only the starting point; this one differs in the microphone and
            // makes the engine try to send an audioToggled.
            peer()->args.onLocalMediaStateChanged(LocalMediaState{true, true, false, true, false});
            settle();
            EXPECT_EQ(phase(), c.reached);
        }
        // Less than the whole time ends nothing.
        m_clock.advance(std::chrono::seconds(1));
        // This second counts towards the limits: the rows that then wait 120 s end at 121 s in
        // total.
        settle();
        EXPECT_EQ(phase(), c.reached);
        c.then(*this);
        ASSERT_TRUE(waitFor([this] { return !phase(); }));
        // The rows of the called side expect no entry and pass at once; the settle below gives an
        // unexpected entry time to appear.
        EXPECT_TRUE(waitFor([this, &c] { return history().size() >= c.history.size(); }));
        settle();
        EXPECT_EQ(history(), c.history);
        EXPECT_EQ(m_clock.pendingCount(), 0);
        EXPECT_EQ(m_ringtone->value(m_ringtone->size() - 1), QStringLiteral("stop"));
        for (const auto &client : m_peers)
            EXPECT_TRUE(client->log.contains(QStringLiteral("dispose")));
        // A new call can start once the network is back.
        m_network->available = true;
        m_ws->sends = true;
        // A timer, session or page left over from the lost call would show here, because a start
        // is refused while a call is active.
        startCallToBob(CallMode::audio);
        EXPECT_EQ(phase(), CallPhase::outgoing);
    }
}

} // namespace
} // namespace tolvic::test
