#pragma once

#include "message_fixture.h"

#include "backend/async/clock.h"
#include "backend/call/call_engine.h"
#include "backend/navigator.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/repository/sync/ws_repository.h"

#include "support/gate.h"
#include "support/log_capture.h"

#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tolvic::test {

// One signal handed to the realtime socket.
struct SentSignal {
    QString conversationId;
    QStringList deviceIds;
    SignalData signal;
    QString type;
};

// The realtime socket: records what is sent, delivers call events when told.
class FakeWsRepository final : public WsRepository {
public:
    void start(UserSession) override {}
    QCoro::Task<> stop() override { co_return; }
    QCoro::Task<bool> submitEvent(QString conversationId, QStringList deviceIds, QString data, QString type) override
    {
        sent.push_back(SentSignal{conversationId, deviceIds, SignalData::fromJsonText(data), type});
        const bool result = sends;
        co_return result;
    }
    QCoro::Task<RTCData> acquireRTCAuth() override
    {
        ++rtcRequests;
        if (!rtcAvailable)
            throw TextException(QStringLiteral("Cannot retrieve auth or rtc urls"));
        RTCData rtc;
        rtc.username = QStringLiteral("user");
        rtc.password = QStringLiteral("secret");
        rtc.stunUrls = QStringList{QStringLiteral("stun:127.0.0.1:3478")};
        co_return rtc;
    }
    void deliver(const CallEvent &event) { emit callEvents(event); }

    std::vector<SentSignal> sent;
    bool sends = true;
    bool rtcAvailable = true;
    int rtcRequests = 0;
};

class FakeNetwork final : public NetworkListenerRepository {
public:
    QCoro::Task<> start() override { co_return; }
    void stop() override {}
    bool isNetworkAvailable() const override { return available; }
    bool available = true;
};

class FakeNavigator final : public Navigator {
public:
    bool hasCurrentView() const override { return true; }
    QString currentRoute() const override { return QStringLiteral("/messages"); }
    void replaceAll(const QString &, const QVariant &) override {}
    void showAndFocusWindow() override { ++shown; }
    int shown = 0;
};

// The call page: records what it is told, in order ("initialize", "signal offer", "signal
// candidate c1", "activate video", "remote audio=false", "ensure-remote-video", "dispose").
class FakePeerClient final : public CallPeerClient {
public:
    explicit FakePeerClient(CallPeerClientArguments arguments)
        : args(std::move(arguments))
    {
    }
    QCoro::Task<> initialize() override;
    QCoro::Task<> signal(QJsonObject signal) override;
    QCoro::Task<> activateMedia(CallMode callMode) override;
    QCoro::Task<> ensureRemoteVideoReceiving() override;
    QCoro::Task<> setRemoteMediaState(std::optional<bool> audioEnabled, std::optional<bool> videoEnabled) override;
    QCoro::Task<> dispose() override;

    CallPeerClientArguments args;
    QStringList log;
    bool failInitialize = false;
    bool failSignals = false;
    // initialize() waits at this gate when there is one (the test opens it).
    std::shared_ptr<Gate> initializeGate;
};

// Records what the ringtone is told ("play <asset>", "stop"); a stop waits at `stops` when set.
class FakeRingtone final : public CallRingtone {
public:
    explicit FakeRingtone(std::shared_ptr<QStringList> log, std::shared_ptr<Gate> stops = nullptr)
        : m_log(std::move(log))
        , m_stops(std::move(stops))
    {
    }
    QCoro::Task<> playLooping(QString asset) override;
    QCoro::Task<> stop() override;

private:
    std::shared_ptr<QStringList> m_log;
    std::shared_ptr<Gate> m_stops;
};

// The signed-in user "me" on "my-device" (and another device "my-tablet") with a real database:
// bob (devices bob-1, bob-2) in the one-to-one conversation "c-bob", carol (carol-1) in "c-carol";
// a group "c-group" of all three; a deleted one-to-one "c-old" with bob; "c-left" that bob left;
// "c-ghost" whose other member has no user row. The call engine runs on a manual clock with a
// fake socket, fake call pages and a fake ringtone.
class CallFixture : public ::testing::Test {
public:
    // Public: the table cases act on the fixture from lambdas.
    static const QString kMe;
    static const QString kMyDevice;

    void SetUp() override;
    void TearDown() override;

    // The events of one call from `participant`'s `device` (the envelope names `conversation`).
    static CallEvent event(SignalType type, const QString &callId, const QString &device = QStringLiteral("bob-1"),
                           const QString &conversation = QStringLiteral("c-bob"), const QString &participant = QString());
    static CallEvent incomingCall(const QString &callId, const QString &device = QStringLiteral("bob-1"),
                                  const QString &conversation = QStringLiteral("c-bob"), CallMode mode = CallMode::video);
    static CallEvent candidate(const QString &callId, const QString &text, const QString &device = QStringLiteral("bob-1"));
    static CallEvent withSdp(CallEvent event, const QString &sdp);

    // A new call engine whose pages are prepared by `arrange` before they are used.
    void remakeEngine(std::function<void(FakePeerClient &)> arrange);
    // Delivers events and lets the checks and handlers run.
    void deliver(const CallEvent &event);
    // Runs the event loop until `done` holds (fails the test after 5 s).
    ::testing::AssertionResult waitFor(const std::function<bool()> &done);
    static void settle(int ms = 30);

    // Starts a video call to bob's two devices and waits for the first signal.
    void startCallToBob(CallMode mode = CallMode::video);
    // Rings here (bob calls) and accepts.
    void ringFromBob(const QString &callId, CallMode mode = CallMode::video);
    // The peer set-up of the caller side: calleeReady from bob-1, page made.
    void connectCaller(const QString &callId);

    std::optional<CallPhase> phase() const { return engine().state().phase; }
    const CallState &state() const { return engine().state(); }
    // The engine under test: the fixture's own, or the one a subclass's makeEngine() gives.
    CallEngine &engine() const { return *m_engine; }
    QStringList sentTypes() const;
    std::vector<SentSignal> sentOf(SignalType type) const;
    // The call-history rows written: "reason duration video|audio".
    QStringList history() const;
    // What the engine told the user, in order.
    QStringList errors() const { return m_errors; }
    FakePeerClient *peer(std::size_t index = 0) const { return index < m_peers.size() ? m_peers[index].get() : nullptr; }
    // The engine's fetch of the conversations from the server: counts, runs `m_onFetch`
    // (what the server would bring) and fails when `m_fetchFails`.
    QCoro::Task<> fetchConversations();

    QTemporaryDir m_support;
    std::unique_ptr<MessageWorld> m_world;
    ManualClock m_clock;
    std::shared_ptr<FakeWsRepository> m_ws;
    std::shared_ptr<FakeNetwork> m_network;
    std::shared_ptr<FakeNavigator> m_navigator;
    std::shared_ptr<QStringList> m_ringtone = std::make_shared<QStringList>();
    std::vector<std::shared_ptr<FakePeerClient>> m_peers;
    std::unique_ptr<LogCapture> m_log;
    QStringList m_errors;
    int m_fetches = 0;
    std::function<void()> m_onFetch;
    bool m_fetchFails = false;
    // The application cannot show a call now (the forced-update screen).
    bool m_refusesCalls = false;
    // Prepares the call pages of the next engine made (none when empty).
    CallPagePreparer m_preparePage;

protected:
    // The options of the next engine: the fixture's clock, pages, fetch and refusal.
    CallEngine::Options engineOptions(std::function<void(FakePeerClient &)> arrange);
    // Makes the engine under test (and whatever holds it) from `options` and returns it; by
    // default a CallEngine of the fixture's own with the recording ringtone.
    virtual CallEngine *makeEngine(CallEngine::Options options);
    // Closes and drops the engine under test (and whatever holds it).
    virtual void dropEngine();

private:
    std::unique_ptr<CallEngine> m_ownEngine;
    CallEngine *m_engine = nullptr;
};

} // namespace tolvic::test
