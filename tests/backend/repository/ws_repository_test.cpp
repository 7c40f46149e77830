#include "backend/async/clock.h"
#include "backend/graphql/graphql_client.h"
#include "backend/platform/connectivity_monitor.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/repository/sync/sync_repository.h"
#include "backend/repository/sync/ws_repository.h"
#include "backend/server_exceptions.h"
#include "backend/service_registry.h"

#include "signed_in_fixture.h"
#include "support/idle_message_repository.h"
#include "support/log_capture.h"
#include "support/recording_sign_out_handler.h"
#include "support/run_task.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace tolvic;
using namespace std::chrono_literals;
using test::SignedInFixture;

namespace {

// Counts the wakes the socket gives the sync loop.
class CountingSync : public SyncRepository {
public:
    int wakes = 0;
    void start(UserSession) override {}
    QCoro::Task<> stop() override { co_return; }
    void processPendingSyncEvents() override { ++wakes; }
};

// Counts the wakes the socket gives the outgoing worker.
class WakeCountingMessages final : public test::IdleMessageRepository {
public:
    int wakes = 0;
    void wakeWorker() override { ++wakes; }
};

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString frame(const QString &type, const QString &payload)
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), QStringLiteral("frame-1"));
    object.insert(QStringLiteral("type"), type);
    object.insert(QStringLiteral("deviceId"), QStringLiteral("my-device"));
    object.insert(QStringLiteral("payload"), payload);
    return compact(object);
}

// A CONVERSATION_signal frame from device d2 of user u2 in conversation c1 carrying `signal`.
QString signalFrame(const QString &signal)
{
    QJsonObject payload;
    payload.insert(QStringLiteral("conversationId"), QStringLiteral("c1"));
    payload.insert(QStringLiteral("data"), signal);
    payload.insert(QStringLiteral("deviceId"), QStringLiteral("d2"));
    payload.insert(QStringLiteral("participantId"), QStringLiteral("u2"));
    return frame(QStringLiteral("CONVERSATION_signal"), compact(payload));
}

const QString kMarker = frame(QStringLiteral("DEVICE_history"), QStringLiteral("{}"));

class WsTest : public SignedInFixture {
protected:
    void SetUp() override
    {
        SignedInFixture::SetUp();
        m_logs = std::make_unique<test::LogCapture>();
        makeRepository([url = server().realtimeUrl().toString()]() -> std::optional<QString> { return url; });
    }
    void TearDown() override
    {
        if (m_ws)
            test::runSync(m_ws->stop());
        m_ws.reset();
        ServiceRegistry::instance().remove<SignOutHandler>();
        ServiceRegistry::instance().remove<MessageRepository>();
        m_logs.reset();
        SignedInFixture::TearDown();
    }

    void makeRepository(WsRepositoryImpl::AddressSource address)
    {
        m_ws = std::make_unique<WsRepositoryImpl>(m_sync, m_clock, std::move(address));
        QObject::connect(m_ws.get(), &WsRepository::callEvents, [this](const CallEvent &event) { m_events.push_back(event); });
    }

    // The realtime handshakes the server saw, in order: 101 when accepted, else the status given.
    std::vector<int> handshakes()
    {
        std::vector<int> result;
        for (const auto &value : server().requestLog()) {
            const QJsonObject entry = value.toObject();
            if (entry.value(QStringLiteral("kind")).toString() != QStringLiteral("websocket"))
                continue;
            if (entry.value(QStringLiteral("accepted")).toBool())
                result.push_back(101);
            else
                result.push_back(entry.value(QStringLiteral("refused")).toInt(401));
        }
        return result;
    }
    int logged(const QString &text) const
    {
        int count = 0;
        for (const auto &event : m_logs->events()) {
            if (event.message.contains(text) || event.error.contains(text))
                ++count;
        }
        return count;
    }
    ::testing::AssertionResult connected()
    {
        return waitFor([&] { return m_ws->isConnected(); });
    }

    ManualClock m_clock;
    std::shared_ptr<CountingSync> m_sync = std::make_shared<CountingSync>();
    std::unique_ptr<WsRepositoryImpl> m_ws;
    std::vector<CallEvent> m_events;
    std::unique_ptr<test::LogCapture> m_logs;
};

TEST_F(WsTest, ReconnectionDelaysStartAtOnceAndDoubleUpToThirtySeconds)
{
    const std::vector<long> expected{0, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int attempt = 0; attempt < int(expected.size()); ++attempt)
        EXPECT_EQ(WsRepositoryImpl::reconnectDelay(attempt).count(), expected[attempt]) << attempt;
    EXPECT_EQ(WsRepositoryImpl::reconnectDelay(1000).count(), 30000);
}

TEST_F(WsTest, EveryReadableFrameWakesTheSyncLoopAndSignalsReachCallEvents)
{
    struct Row {
        const char *name;
        QString frame;
        int wakes;
        std::function<void(const std::vector<CallEvent> &)> check;
    };
    const QString offer = QStringLiteral(R"({"callId":"call-1","type":"offer","sdp":"v=0 offer-sdp"})");
    const Row rows[] = {
        {"message frame", frame(QStringLiteral("MESSAGE_added"), QStringLiteral(R"({"message":"ciphertext"})")), 1,
         [](const auto &events) { EXPECT_TRUE(events.empty()); }},
        {"offer", signalFrame(offer), 1,
         [&](const auto &events) {
             ASSERT_EQ(events.size(), 1u);
             EXPECT_EQ(events[0].data.type, SignalType::offer);
             EXPECT_EQ(events[0].data.sdp, QStringLiteral("v=0 offer-sdp"));
             EXPECT_EQ(events[0],
                       (CallEvent{QStringLiteral("d2"), QStringLiteral("u2"), QStringLiteral("c1"), SignalData::fromJsonText(offer)}));
         }},
        {"unknown event type", frame(QStringLiteral("SOMETHING_new"), QStringLiteral("{}")), 1,
         [](const auto &events) { EXPECT_TRUE(events.empty()); }},
        {"unknown signal type", signalFrame(QStringLiteral(R"({"type":"dance"})")), 0,
         [](const auto &events) { EXPECT_TRUE(events.empty()); }},
        {"extraData only", signalFrame(QStringLiteral(R"({"type":"audioToggled","extraData":{"conversationId":"c1","enabled":true}})")), 1,
         [](const auto &events) {
             ASSERT_EQ(events.size(), 1u);
             ASSERT_TRUE(events[0].data.data);
             EXPECT_EQ(events[0].data.data->enabled, true);
         }},
        {"data wins over extraData",
         signalFrame(QStringLiteral(R"({"type":"videoToggled","data":{"enabled":false},"extraData":{"enabled":true}})")), 1,
         [](const auto &events) {
             ASSERT_EQ(events.size(), 1u);
             ASSERT_TRUE(events[0].data.data);
             EXPECT_EQ(events[0].data.data->enabled, false);
         }},
        {"call mode not text", signalFrame(QStringLiteral(R"({"type":"incomingCall","callMode":5})")), 1,
         [](const auto &events) {
             ASSERT_EQ(events.size(), 1u);
             EXPECT_FALSE(events[0].data.callMode.has_value());
         }},
        {"unknown call mode", signalFrame(QStringLiteral(R"({"type":"incomingCall","callMode":"screen"})")), 0,
         [](const auto &events) { EXPECT_TRUE(events.empty()); }},
        {"not JSON", QStringLiteral("not json"), 0, [](const auto &events) { EXPECT_TRUE(events.empty()); }},
        {"no payload", QStringLiteral(R"({"id":"x","type":"MESSAGE_added","deviceId":"my-device"})"), 0,
         [](const auto &events) { EXPECT_TRUE(events.empty()); }},
    };

    m_ws->start(m_session);
    ASSERT_TRUE(connected());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        m_events.clear();
        const int before = m_sync->wakes;
        ASSERT_EQ(server().sendFrame(kMyDevice, row.frame), 1);
        // Frames are handled in order: once the marker's wake is in, the row's frame was handled.
        ASSERT_EQ(server().sendFrame(kMyDevice, kMarker), 1);
        ASSERT_TRUE(waitFor([&] { return m_sync->wakes >= before + row.wakes + 1; }));
        settle(50);
        EXPECT_EQ(m_sync->wakes, before + row.wakes + 1);
        row.check(m_events);
    }
    EXPECT_EQ(logged(QStringLiteral("offer-sdp")), 0);
    EXPECT_EQ(logged(QStringLiteral("ciphertext")), 0);
}

TEST_F(WsTest, DroppedSocketReconnectsAtOnceThenBacksOffOnTheClock)
{
    m_ws->start(m_session);
    ASSERT_TRUE(connected());
    EXPECT_EQ(handshakes(), std::vector<int>{101});

    server().refuseSockets(3);
    ASSERT_EQ(server().dropSockets(kMyDevice), 1);
    // The first attempt after the drop runs at once; it is refused and the next waits 1 s.
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Reconnecting ws in 1000 ms")) == 1; }));
    EXPECT_EQ(handshakes(), (std::vector<int>{101, 503}));
    const std::pair<std::chrono::milliseconds, int> steps[] = {{1000ms, 2000}, {2000ms, 4000}};
    for (const auto &step : steps) {
        const std::chrono::milliseconds delay = step.first;
        const int next = step.second;
        const std::size_t before = handshakes().size();
        m_clock.advance(delay - 1ms);
        settle(150);
        EXPECT_EQ(handshakes().size(), before) << "no attempt before " << delay.count() << " ms";
        m_clock.advance(1ms);
        ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Reconnecting ws in %1 ms").arg(next)) == 1; }));
        EXPECT_EQ(handshakes().size(), before + 1);
    }
    m_clock.advance(4000ms);
    ASSERT_TRUE(connected());
    EXPECT_EQ(handshakes(), (std::vector<int>{101, 503, 503, 503, 101}));

    // A connection that stayed up starts the sequence again: at once...
    m_clock.advance(WsRepositoryImpl::kStableConnection);
    ASSERT_EQ(server().dropSockets(kMyDevice), 1);
    ASSERT_TRUE(waitFor([&] { return handshakes().size() == 6; }));
    ASSERT_TRUE(connected());
    // ...while one that did not hold goes on with the next delay.
    ASSERT_EQ(server().dropSockets(kMyDevice), 1);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Reconnecting ws in 1000 ms")) == 2; }));
    m_clock.advance(1000ms);
    ASSERT_TRUE(connected());
    EXPECT_EQ(handshakes(), (std::vector<int>{101, 503, 503, 503, 101, 101, 101}));
    EXPECT_EQ(logged(QStringLiteral("Call WS error")) >= 3, true);
}

TEST_F(WsTest, EveryConnectionWakesTheSyncLoopAndTheOutgoingWorkerOnceWithoutAFrame)
{
    // Events queued while the socket was down send no frame: the connection itself wakes the loop.
    // Messages kept while the server was away go out: the connection wakes the outgoing worker.
    auto messages = std::make_shared<WakeCountingMessages>();
    ServiceRegistry::instance().put<MessageRepository>(messages);
    m_ws->start(m_session);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(waitFor([&] { return m_sync->wakes == 1 && messages->wakes == 1; }));
    server().refuseSockets(1);
    ASSERT_EQ(server().dropSockets(kMyDevice), 1);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Reconnecting ws in 1000 ms")) == 1; }));
    settle(50);
    EXPECT_EQ(m_sync->wakes, 1) << "a refused handshake is no connection";
    EXPECT_EQ(messages->wakes, 1) << "a refused handshake is no connection";
    m_clock.advance(1000ms);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(waitFor([&] { return m_sync->wakes == 2 && messages->wakes == 2; }));
    settle(50);
    EXPECT_EQ(m_sync->wakes, 2);
    EXPECT_EQ(messages->wakes, 2);
}

// The platform sees no route at all (a server on this machine is still reachable).
class NoRouteMonitor final : public ConnectivityMonitor {
public:
    QCoro::Task<QList<ConnectionKind>> checkConnectivity() override { co_return QList<ConnectionKind>{ConnectionKind::none}; }
};

TEST_F(WsTest, AConnectCountsAsOnlineWhateverTheMonitorSaysAndAConnectWithoutANetworkAsOffline)
{
    auto network = std::make_shared<NetworkListenerRepositoryImpl>(std::make_shared<NoRouteMonitor>(), m_clock);
    ServiceRegistry::instance().put<NetworkListenerRepository>(network);
    test::runSync(network->start());
    ASSERT_FALSE(network->isNetworkAvailable());

    // A refused handshake is the server's answer, not a missing network: nothing changes.
    server().refuseSockets(2, 503);
    m_ws->start(m_session);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Reconnecting ws in 1000 ms")) == 1; }));
    EXPECT_EQ(handshakes(), (std::vector<int>{503, 503}));
    EXPECT_FALSE(network->isNetworkAvailable());
    m_clock.advance(1000ms);
    ASSERT_TRUE(connected());
    EXPECT_TRUE(waitFor([&] { return network->isNetworkAvailable(); })) << "the server answered on loopback";
    test::runSync(m_ws->stop());

    // A socket address whose name resolves nowhere while the GraphQL host answers: only the
    // socket's host is out of reach, and sends and uploads go on.
    std::vector<bool> changes;
    const int listening = network->addAvailabilityListener([&](bool available) { changes.push_back(available); });
    makeRepository([]() -> std::optional<QString> { return QStringLiteral("wss://tolvic-no-network.invalid/realtime"); });
    m_ws->start(m_session);
    ASSERT_TRUE(waitFor([&] {
        return logged(QStringLiteral("WS could not reach the server")) >= 1
               && (!network->isNetworkAvailable() || logged(QStringLiteral("the network stays on")) >= 1);
    }));
    EXPECT_TRUE(network->isNetworkAvailable());
    EXPECT_EQ(changes, std::vector<bool>{}) << "the flag never went off";
    test::runSync(m_ws->stop());

    // Neither host can be reached: the connect failed for want of a network.
    UserSession nowhere = m_session;
    GraphQLClient::Config config;
    config.gatewayUrl = QUrl(QStringLiteral("https://tolvic-no-network.invalid/graphql"));
    config.tokenSource = m_session.client->tokenSource();
    nowhere.client = std::make_shared<GraphQLClient>(std::move(config));
    makeRepository([]() -> std::optional<QString> { return QStringLiteral("wss://tolvic-no-network.invalid/realtime"); });
    m_ws->start(nowhere);
    EXPECT_TRUE(waitFor([&] { return !network->isNetworkAvailable(); }));
    EXPECT_GE(logged(QStringLiteral("WS could not reach the server")), 2);
    EXPECT_EQ(changes, std::vector<bool>{false});
    network->removeAvailabilityListener(listening);
    test::runSync(m_ws->stop());
    network->stop();
    ServiceRegistry::instance().remove<NetworkListenerRepository>();
}

TEST_F(WsTest, RefusedFirstConnectionBacksOff)
{
    server().refuseSockets(2, 429);
    m_ws->start(m_session);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Reconnecting ws in 1000 ms")) == 1; }));
    EXPECT_EQ(handshakes(), (std::vector<int>{429, 429}));
    EXPECT_FALSE(m_ws->isConnected());
    m_clock.advance(1000ms);
    ASSERT_TRUE(connected());
    EXPECT_EQ(handshakes(), (std::vector<int>{429, 429, 101}));
}

TEST_F(WsTest, ServerCloseReconnectsAtOnceAndStopClosesWithoutReconnecting)
{
    m_ws->start(m_session);
    ASSERT_TRUE(connected());
    ASSERT_EQ(server().dropSockets(kMyDevice, 4002, QStringLiteral("going away")), 1);
    ASSERT_TRUE(waitFor([&] { return handshakes().size() == 2; }));
    ASSERT_TRUE(connected());
    EXPECT_EQ(logged(QStringLiteral("WS ended... Reason: going away, code: 4002")), 1);

    test::runSync(m_ws->stop());
    EXPECT_FALSE(m_ws->isConnected());
    EXPECT_EQ(logged(QStringLiteral("Stopping call websocket!")), 1);
    EXPECT_EQ(logged(QStringLiteral("code: 1000")), 1) << "closed with the normal code";
    m_clock.advance(60s);
    settle(200);
    EXPECT_EQ(handshakes().size(), 2u);
    EXPECT_EQ(server().connectedSockets(kMyDevice), 0);
    EXPECT_FALSE(test::runSync(m_ws->submitEvent(QStringLiteral("c1"), {kPeerDevice}, QStringLiteral("{}"), {})));
}

TEST_F(WsTest, LogoutWhileConnectingSignsOutAndStops)
{
    auto signOut = std::make_shared<test::RecordingSignOutHandler>();
    ServiceRegistry::instance().put<SignOutHandler>(signOut);
    m_session.client = createGraphQLClient(server().graphqlUrl(), server().realtimeUrl(), []() -> QCoro::Task<QString> {
        throw TextException(QStringLiteral("Both tokens have expired #logout"));
        co_return QString();
    });
    m_ws->start(m_session);
    ASSERT_TRUE(waitFor([&] { return signOut->logouts == 1; }));
    m_clock.advance(60s);
    settle(200);
    EXPECT_EQ(signOut->logouts, 1);
    EXPECT_TRUE(handshakes().empty());
    EXPECT_EQ(logged(QStringLiteral("Error while trying to connect ws")), 1);
}

TEST_F(WsTest, MissingOrForeignAddressIsLoggedAndNotRetried)
{
    const std::optional<QString> addresses[] = {std::nullopt, QStringLiteral("ws://example.com/realtime"),
                                                QStringLiteral("http://127.0.0.1:1/realtime")};
    for (const auto &address : addresses) {
        SCOPED_TRACE(address.value_or(QStringLiteral("none")).toStdString());
        test::runSync(m_ws->stop());
        makeRepository([address] { return address; });
        const int before = logged(QStringLiteral("Error while trying to connect ws"));
        m_ws->start(m_session);
        ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Error while trying to connect ws")) == before + 1; }));
        m_clock.advance(60s);
        settle(100);
        EXPECT_EQ(logged(QStringLiteral("Error while trying to connect ws")), before + 1);
    }
    EXPECT_TRUE(handshakes().empty());
}

TEST_F(WsTest, SignalsGoOverTheSocketOrThroughTheServerMutation)
{
    auto signOut = std::make_shared<test::RecordingSignOutHandler>();
    ServiceRegistry::instance().put<SignOutHandler>(signOut);
    const QString signal = QStringLiteral(R"({"callId":"call-1","type":"answer","sdp":"v=0 answer-sdp"})");
    EXPECT_FALSE(test::runSync(m_ws->submitEvent(QStringLiteral("c1"), {kPeerDevice}, signal, {}))) << "nobody signed in";

    // Not connected (the second refusal waits for the clock): the socket path answers false.
    server().refuseSockets(5);
    m_ws->start(m_session);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Reconnecting ws in 1000 ms")) == 1; }));
    EXPECT_FALSE(test::runSync(m_ws->submitEvent(QStringLiteral("c1"), {kPeerDevice}, signal, QString())));
    EXPECT_EQ(logged(QStringLiteral("Cannot submit signal event: websocket is not connected.")), 1);

    // A type sends through NotifySignalToDevices, connected or not; its failures never sign out.
    QJsonObject ok;
    ok.insert(QStringLiteral("operation"), QStringLiteral("notifySignalToDevices"));
    ok.insert(QStringLiteral("success"), true);
    QJsonObject answer;
    answer.insert(QStringLiteral("notifySignalToDevices"), ok);
    server().respondNext(QStringLiteral("NotifySignalToDevices"), 1, answer);
    EXPECT_TRUE(test::runSync(m_ws->submitEvent(QStringLiteral("c1"), {kPeerDevice}, signal, QStringLiteral("video"))));
    server().failNext(QStringLiteral("NotifySignalToDevices"), 1, QStringLiteral("AUTH 001 --- Not authenticated"),
                      QStringLiteral("#logout"));
    EXPECT_FALSE(test::runSync(m_ws->submitEvent(QStringLiteral("c1"), {kPeerDevice}, signal, QStringLiteral("video"))));
    EXPECT_EQ(logged(QStringLiteral("Failed to notify signal devices")), 1);
    EXPECT_EQ(signOut->logouts, 0);
    int mutations = 0;
    for (const auto &value : server().requestLog()) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("operationName")).toString() != QStringLiteral("NotifySignalToDevices"))
            continue;
        ++mutations;
        const QJsonObject variables = entry.value(QStringLiteral("variables")).toObject();
        EXPECT_EQ(variables.value(QStringLiteral("type")).toString(), QStringLiteral("video"));
        EXPECT_EQ(variables.value(QStringLiteral("conversationId")).toString(), QStringLiteral("c1"));
        EXPECT_EQ(variables.value(QStringLiteral("deviceIds")).toArray(), QJsonArray{kPeerDevice});
    }
    EXPECT_EQ(mutations, 2);

    // Connected: the frame goes over the socket, without an answer awaited.
    m_clock.advance(1000ms);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Reconnecting ws in 2000 ms")) == 1; }));
    m_clock.advance(2000ms);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Reconnecting ws in 4000 ms")) == 1; }));
    m_clock.advance(4000ms);
    ASSERT_TRUE(waitFor([&] { return logged(QStringLiteral("Reconnecting ws in 8000 ms")) == 1; }));
    m_clock.advance(8000ms);
    ASSERT_TRUE(connected());
    EXPECT_TRUE(test::runSync(m_ws->submitEvent(QStringLiteral("c1"), {kPeerDevice, QStringLiteral("d3")}, signal, {})));
    QJsonObject sent;
    ASSERT_TRUE(waitFor([&] {
        for (const auto &value : server().requestLog()) {
            if (value.toObject().value(QStringLiteral("kind")).toString() == QStringLiteral("websocket-message"))
                sent = value.toObject();
        }
        return !sent.isEmpty();
    }));
    EXPECT_EQ(sent.value(QStringLiteral("event")).toString(), QStringLiteral("signal"));
    EXPECT_EQ(sent.value(QStringLiteral("conversationId")).toString(), QStringLiteral("c1"));
    EXPECT_EQ(sent.value(QStringLiteral("deviceIds")).toArray(), (QJsonArray{kPeerDevice, QStringLiteral("d3")}));
    EXPECT_FALSE(QUuid::fromString(sent.value(QStringLiteral("signalId")).toString()).isNull());
    EXPECT_EQ(logged(QStringLiteral("answer-sdp")), 0);
}

TEST_F(WsTest, RtcCredentialsComeFromTheTwoOperations)
{
    EXPECT_THROW(test::runSync(m_ws->acquireRTCAuth()), TextException) << "nobody signed in";
    m_ws->start(m_session);

    QJsonObject auth;
    auth.insert(QStringLiteral("username"), QStringLiteral("turn-user"));
    auth.insert(QStringLiteral("password"), QStringLiteral("turn-secret"));
    QJsonObject authAnswer;
    authAnswer.insert(QStringLiteral("acquireRtcAuth"), auth);
    QJsonObject urls;
    urls.insert(QStringLiteral("stunUrls"), QJsonArray{QStringLiteral("stun:127.0.0.1:3478")});
    urls.insert(QStringLiteral("turnUrls"), QJsonArray{QStringLiteral("turn:127.0.0.1:3478"), QStringLiteral("turns:127.0.0.1:5349")});
    QJsonObject urlsAnswer;
    urlsAnswer.insert(QStringLiteral("resolveRtcUrls"), urls);
    server().respondNext(QStringLiteral("AcquireRtcAuth"), 1, authAnswer);
    server().respondNext(QStringLiteral("ResolveRtcUrls"), 1, urlsAnswer);
    const RTCData rtc = test::runSync(m_ws->acquireRTCAuth());
    EXPECT_EQ(rtc.username, QStringLiteral("turn-user"));
    EXPECT_EQ(rtc.password, QStringLiteral("turn-secret"));
    EXPECT_EQ(rtc.stunUrls, QStringList{QStringLiteral("stun:127.0.0.1:3478")});
    EXPECT_EQ(rtc.turnUrls, (QStringList{QStringLiteral("turn:127.0.0.1:3478"), QStringLiteral("turns:127.0.0.1:5349")}));

    // Unanswered by the test, the local server's own answer comes through: credentials for the
    // signed-in user ("<expiry>:<user id>").
    const RTCData served = test::runSync(m_ws->acquireRTCAuth());
    EXPECT_TRUE(served.username.endsWith(QLatin1Char(':') + m_session.userId)) << served.username.toStdString();
    EXPECT_FALSE(served.password.isEmpty());
    EXPECT_EQ(logged(QStringLiteral("turn-secret")), 0);
    EXPECT_EQ(logged(served.password), 0);
}

} // namespace
