/*
 * Builds the world a call-engine test runs in and the fakes that record what the engine does.
 * SetUp fills a database, registers the repositories and the fake socket, network and navigator,
 * then makes the engine through remakeEngine, engineOptions and makeEngine. Tests push events in
 * with deliver or the call helpers, and read the results back from the socket's sent list, the
 * page logs, the shared ringtone log, the collected errors and the call-history rows. TearDown
 * must run before another SetUp, because it clears the engine pointer that remakeEngine would
 * otherwise close.
 */
#include "call_fixture.h"

#include "backend/box/box_store.h"
#include "backend/prefs.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"

#include "support/run_task.h"

#include <QTest>

namespace tolvic::test {

const QString CallFixture::kMe = QStringLiteral("me");
const QString CallFixture::kMyDevice = QStringLiteral("my-device");

// Logs before waiting at the gate, so a test can see that set-up has begun while it is still held.
// The failure comes after the gate, which lets a test choose when it strikes.
QCoro::Task<> FakePeerClient::initialize()
{
    log.append(QStringLiteral("initialize"));
    if (initializeGate)
        co_await initializeGate->wait();
    if (failInitialize)
        throw TextException(QStringLiteral("WebView runtime is not available on this device"));
}

QCoro::Task<> FakePeerClient::signal(QJsonObject signal)
{
    QString entry = QStringLiteral("signal ") + signal.value(QStringLiteral("type")).toString();
    // A candidate's text sits one object deeper than an sdp: type "candidate" holding
    // {"candidate": "c1"} logs "signal candidate c1", while an offer with sdp "v=0" logs "signal
    // offer v=0". The entry is logged even when the signal is then refused.
    if (signal.value(QStringLiteral("type")).toString() == QLatin1String("candidate"))
        entry += QLatin1Char(' ') + signal.value(QStringLiteral("candidate")).toObject().value(QStringLiteral("candidate")).toString();
    else
        entry += QLatin1Char(' ') + signal.value(QStringLiteral("sdp")).toString();
    log.append(entry);
    if (failSignals)
        throw TextException(QStringLiteral("The page refused the signal"));
    // Makes this function a coroutine, so the exception above is kept in the task for whoever
    // awaits it instead of leaving the call itself.
    co_return;
}

QCoro::Task<> FakePeerClient::activateMedia(CallMode callMode)
{
    log.append(QStringLiteral("activate ") + toJson(callMode));
    co_return;
}

QCoro::Task<> FakePeerClient::ensureRemoteVideoReceiving()
{
    log.append(QStringLiteral("ensure-remote-video"));
    co_return;
}

QCoro::Task<> FakePeerClient::setRemoteMediaState(std::optional<bool> audioEnabled, std::optional<bool> videoEnabled)
{
    // An absent value logs nothing, so the log shows which of the two was really given; with both,
    // audio comes first.
    if (audioEnabled)
        log.append(QStringLiteral("remote audio=%1").arg(*audioEnabled ? "true" : "false"));
    if (videoEnabled)
        log.append(QStringLiteral("remote video=%1").arg(*videoEnabled ? "true" : "false"));
    co_return;
}

QCoro::Task<> FakePeerClient::dispose()
{
    log.append(QStringLiteral("dispose"));
    co_return;
}

QCoro::Task<> FakeRingtone::playLooping(QString asset)
{
    m_log->append(QStringLiteral("play ") + asset);
    co_return;
}

QCoro::Task<> FakeRingtone::stop()
{
    m_log->append(QStringLiteral("stop"));
    // The local copy keeps the gate alive while this coroutine is suspended, even if the ringtone
    // is destroyed meanwhile.
    if (const std::shared_ptr<Gate> stops = m_stops)
        co_await stops->wait();
}

void CallFixture::SetUp()
{
    ServiceRegistry &registry = ServiceRegistry::instance();
    registry.reset(true);
    m_peers.clear();
    m_fetches = 0;
    m_onFetch = nullptr;
    m_fetchFails = false;
    m_refusesCalls = false;
    m_preparePage = nullptr;
    // Emptied in place, not replaced: the fake ringtones write to this same shared list.
    m_ringtone->clear();
    configureApplication(m_support.path());
    runSync(Prefs::init());
    Prefs::setLoggedInIds(kMe, kMyDevice, QStringLiteral("me@local.test"));

    m_world = std::make_unique<MessageWorld>(kMe, kMyDevice);
    m_world->addDevice(kMe, QStringLiteral("my-tablet"));
    m_world->addUser(QStringLiteral("bob"), QStringList{QStringLiteral("bob-1"), QStringLiteral("bob-2")});
    m_world->addUser(QStringLiteral("carol"), QStringList{QStringLiteral("carol-1")});
    m_world->addConversation(QStringLiteral("c-bob"), ConversationType::oneToOne, QStringList{kMe, QStringLiteral("bob")});
    m_world->addConversation(QStringLiteral("c-carol"), ConversationType::oneToOne, QStringList{kMe, QStringLiteral("carol")});
    m_world->addConversation(QStringLiteral("c-group"), ConversationType::group,
                             QStringList{kMe, QStringLiteral("bob"), QStringLiteral("carol")});
    m_world->addConversation(QStringLiteral("c-old"), ConversationType::oneToOne, QStringList{kMe, QStringLiteral("bob")});
    // The conversation is added like the others and only then marked deleted, so its row and
    // members remain in the database.
    runSync(m_world->session.database->execute(
        Query(QStringLiteral("UPDATE conversation SET deleted_at = '2025-01-01T00:00:00.000Z' WHERE id = 'c-old'"))));
    // The statuses follow the order of the members: "me" is still in the chat, bob has left.
    m_world->addConversation(QStringLiteral("c-left"), ConversationType::oneToOne, QStringList{kMe, QStringLiteral("bob")},
                             {ConversationMemberStatus::chatMember, ConversationMemberStatus::left});
    m_world->addConversation(QStringLiteral("c-ghost"), ConversationType::oneToOne, QStringList{kMe, QStringLiteral("ghost")});

    const UserSession session = m_world->session;
    auto messages = std::make_shared<MessageRepositoryImpl>(session, m_clock);
    registry.put<MessageRepository>(messages);
    registry.put<ConversationRepository>(std::make_shared<ConversationRepositoryImpl>(session, messages, m_clock));
    registry.put<UserRepository>(std::make_shared<UserRepositoryImpl>(session, m_clock));
    m_ws = std::make_shared<FakeWsRepository>();
    registry.put<WsRepository>(m_ws);
    m_network = std::make_shared<FakeNetwork>();
    registry.put<NetworkListenerRepository>(m_network);
    m_navigator = std::make_shared<FakeNavigator>();
    registry.put<Navigator>(m_navigator);

    m_errors.clear();
    m_log = std::make_unique<LogCapture>();

    remakeEngine({});
}

// The old engine is closed first because makeEngine constructs the new one before the assignment
// there destroys the old. Pages and errors of the earlier engine are kept, so peer(0) is still the
// oldest page of the test.
void CallFixture::remakeEngine(std::function<void(FakePeerClient &)> arrange)
{
    if (m_engine)
        m_engine->close();
    m_engine = makeEngine(engineOptions(std::move(arrange)));
    QObject::connect(m_engine, &CallEngine::errorForUser, m_engine, [this](const QString &message) { m_errors.append(message); });
}

// Overwrites any ringtone already in the options. The returned pointer does not own the engine;
// m_ownEngine does until dropEngine, so an override that keeps its engine elsewhere must override
// dropEngine too.
CallEngine *CallFixture::makeEngine(CallEngine::Options options)
{
    options.ringtone = std::make_shared<FakeRingtone>(m_ringtone);
    m_ownEngine = std::make_unique<CallEngine>(std::move(options));
    return m_ownEngine.get();
}

void CallFixture::dropEngine()
{
    m_ownEngine.reset();
}

// The refusal flag and the fetch settings are read through `this` at each call, so a test can
// change them while the engine runs. m_preparePage is copied here and affects only engines made
// afterwards.
CallEngine::Options CallFixture::engineOptions(std::function<void(FakePeerClient &)> arrange)
{
    CallEngine::Options options;
    options.clock = &m_clock;
    options.peerClientFactory = [this, arrange](CallPeerClientArguments arguments) {
        auto client = std::make_shared<FakePeerClient>(std::move(arguments));
        if (arrange)
            arrange(*client);
        // Stored after `arrange` has run, in order of creation: the last entry is the newest page.
        m_peers.push_back(client);
        return client;
    };
    options.fetchConversations = [this] { return fetchConversations(); };
    options.refusesIncomingCalls = [this] { return m_refusesCalls; };
    options.preparePage = m_preparePage;
    return options;
}

// Counts first, so a failing fetch is counted too, and m_onFetch runs even when the fetch then
// fails.
QCoro::Task<> CallFixture::fetchConversations()
{
    ++m_fetches;
    if (m_onFetch)
        m_onFetch();
    if (m_fetchFails)
        throw TextException(QStringLiteral("the server cannot be reached"));
    co_return;
}

void CallFixture::TearDown()
{
    m_engine->close();
    // Lets work left over from closing run while the engine, database and registry still exist;
    // they are taken down only after this.
    drainEvents();
    dropEngine();
    m_engine = nullptr;
    m_log.reset();
    m_world.reset();
    Prefs::reset();
    BoxStore::instance().closeAll();
    ServiceRegistry::instance().reset(true);
}

CallEvent CallFixture::event(SignalType type, const QString &callId, const QString &device, const QString &conversation,
                             const QString &participant)
{
    CallEvent event;
    event.deviceId = device;
    // "bob-1" gives "bob", the part before the first dash. "my-device" would give "my", not "me",
    // so events from the user's own devices must name the participant.
    event.participantId = participant.isEmpty() ? device.section(QLatin1Char('-'), 0, 0) : participant;
    event.conversationId = conversation;
    event.data.type = type;
    if (!callId.isEmpty())
        event.data.callId = callId;
    return event;
}

CallEvent CallFixture::incomingCall(const QString &callId, const QString &device, const QString &conversation, CallMode mode)
{
    CallEvent call = event(SignalType::incomingCall, callId, device, conversation);
    call.data.callMode = mode;
    call.data.conversationId = conversation;
    call.data.callerName = QStringLiteral("Forged Name");
    call.data.callerAvatarId = QStringLiteral("forged-avatar");
    return call;
}

CallEvent CallFixture::candidate(const QString &callId, const QString &text, const QString &device)
{
    CallEvent call = event(SignalType::iceCandidate, callId, device);
    ICEPayload payload;
    // The candidate text travels in the payload's sdp field, apart from data.sdp, which withSdp
    // fills.
    payload.sdp = text;
    payload.sdpMid = QStringLiteral("0");
    payload.sdpMLineIndex = 0;
    call.data.payload = payload;
    return call;
}

CallEvent CallFixture::withSdp(CallEvent event, const QString &sdp)
{
    event.data.sdp = sdp;
    return event;
}

// Waiting for the pending events covers the engine's own queue; the short settle then gives time
// to whatever the handlers started.
void CallFixture::deliver(const CallEvent &event)
{
    m_ws->deliver(event);
    EXPECT_TRUE(waitFor([this] { return !m_engine->hasPendingEvents(); }));
    settle(5);
}

::testing::AssertionResult CallFixture::waitFor(const std::function<bool()> &done)
{
    // Returns as soon as the condition holds. A timeout fails nothing by itself: the caller's
    // EXPECT_TRUE or ASSERT_TRUE decides whether to go on.
    if (processEventsUntil(done, 60000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the condition did not come to hold";
}

void CallFixture::settle(int ms)
{
    // Real time spent running the event loop; the manual clock, and so the engine's timers, do not
    // advance.
    QTest::qWait(ms);
}

void CallFixture::startCallToBob(CallMode mode)
{
    runSync(m_engine->startOutgoingCall(mode, QStringLiteral("c-bob"), std::nullopt,
                                        QStringList{QStringLiteral("bob-1"), QStringLiteral("bob-2")}, QStringLiteral("Bob"),
                                        QStringLiteral("bob")));
}

void CallFixture::ringFromBob(const QString &callId, CallMode mode)
{
    deliver(incomingCall(callId, QStringLiteral("bob-1"), QStringLiteral("c-bob"), mode));
    // A failed ASSERT leaves only this helper, so the call is not accepted but the calling test
    // carries on.
    ASSERT_TRUE(waitFor([this] { return phase() == CallPhase::incoming; }));
    runSync(m_engine->onAcceptIncomingCall());
    settle();
}

void CallFixture::connectCaller(const QString &callId)
{
    deliver(event(SignalType::calleeReady, callId));
    // "initialize" is logged before the gate, so this wait also ends for a page that is still held
    // there.
    ASSERT_TRUE(waitFor([this] { return !m_peers.empty() && m_peers.back()->log.contains(QStringLiteral("initialize")); }));
    settle();
}

QStringList CallFixture::sentTypes() const
{
    QStringList types;
    for (const SentSignal &sent : m_ws->sent)
        types.append(toJson(sent.signal.type));
    return types;
}

// Returns copies, which stay valid while the engine sends more. Signals the socket reported as
// unsent are included, since it records them before answering.
std::vector<SentSignal> CallFixture::sentOf(SignalType type) const
{
    std::vector<SentSignal> matching;
    for (const SentSignal &sent : m_ws->sent) {
        if (sent.signal.type == type)
            matching.push_back(sent);
    }
    return matching;
}

// Rows come in id order with the duration in milliseconds: an audio call connected for 7 s reads
// "completed 7000 audio".
QStringList CallFixture::history() const
{
    QStringList rows;
    for (const QueryRow &row :
         m_world->rows(QStringLiteral("SELECT reason, duration, is_video_call FROM call_history_message ORDER BY id"))) {
        rows.append(QStringLiteral("%1 %2 %3")
                        .arg(row.toText(QStringLiteral("reason")))
                        .arg(row.toInt(QStringLiteral("duration")))
                        .arg(row.toInt(QStringLiteral("is_video_call")) ? QStringLiteral("video") : QStringLiteral("audio")));
    }
    return rows;
}

} // namespace tolvic::test
