// The call page's client: the window it opens, the order of the messages it hands to the page,
// and what it makes of the page's messages.
#include "ui/call/web_view_call_client.h"

#include "ui/call/call_asset_server.h"
#include "ui/call/page_message.h"

#include "message_fixture.h"

#include "backend/service_registry.h"

#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

// Runs WebViewCallClient and WebViewPreparedPage against a window and a service that write down
// what they are asked. Towards the page, the client calls evaluateJavaScript and the tests decode
// the kept scripts back into messages. From the page, a test calls _onWebMessage or emits
// webMessageReceived, and the fixture's callbacks turn what arrives into short texts in m_events.
// The client queues its messages until the page says `ready`, then sends `init` followed by the
// queue. The service hands out the same window for each request, so the window's lists and
// counters add up across the clients and prepared pages of a test.
class FakeWindow final : public WebViewWindow {
public:
    QCoro::Task<> addScriptToExecuteOnDocumentCreated(QString script) override
    {
        scripts.append(script);
        co_return;
    }
    QCoro::Task<> launch(QString url) override
    {
        launched.append(url);
        co_return;
    }
    QCoro::Task<> evaluateJavaScript(QString script) override
    {
        // Kept before the failure is thrown, so a rejected script still counts as handed over.
        evaluated.append(script);
        if (failEvaluations)
            throw TextException(QStringLiteral("the page is gone"));
        co_return;
    }
    QCoro::Task<> show() override
    {
        ++shows;
        co_return;
    }
    QCoro::Task<> close() override
    {
        ++closes;
        co_return;
    }

    // The host messages handed to the page, decoded.
    QList<QJsonObject> messages() const
    {
        QList<QJsonObject> decoded;
        for (const QString &script : evaluated) {
            const QString prefix = QStringLiteral("window.__tolvicCall && window.__tolvicCall.onHostMessage(");
            EXPECT_TRUE(script.startsWith(prefix) && script.endsWith(QStringLiteral(");"))) << qPrintable(script);
            // Cuts the prefix and the closing `);`, which is the 2, and leaves the argument: a
            // JSON string literal that itself holds JSON text.
            const QString literal = script.mid(prefix.size(), script.size() - prefix.size() - 2);
            // The brackets make the literal an array of one, because a bare string is not accepted
            // as a document, as the `"text"` case further down shows. The literal
            // `"{\"type\":\"init\"}"` thus becomes the text `{"type":"init"}`, which the next line
            // parses into the object.
            const QString text = QJsonDocument::fromJson((QLatin1Char('[') + literal + QLatin1Char(']')).toUtf8()).array().at(0).toString();
            decoded.append(QJsonDocument::fromJson(text.toUtf8()).object());
        }
        return decoded;
    }
    QStringList types() const
    {
        QStringList names;
        // A message without a type, or a script that did not decode, gives an empty name, so
        // positions still match those of messages().
        for (const QJsonObject &message : messages())
            names.append(message.value(QStringLiteral("type")).toString());
        return names;
    }

    QStringList scripts;
    QStringList launched;
    QStringList evaluated;
    bool failEvaluations = false;
    int shows = 0;
    int closes = 0;
};

class FakeService final : public WebViewWindowService {
public:
    bool isRuntimeAvailable() const override { return available; }
    QCoro::Task<std::shared_ptr<WebViewWindow>> createWindow(WebViewWindowConfiguration configuration) override
    {
        // Grows with each request while the window stays the same, so the size of this list is the
        // number of windows asked for.
        configurations.push_back(configuration);
        std::shared_ptr<WebViewWindow> made = window;
        co_return made;
    }
    bool available = true;
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    std::vector<WebViewWindowConfiguration> configurations;
};

class WebViewCallClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry instance is shared by the whole test program, so it is reset here and again
        // in TearDown.
        ServiceRegistry::instance().reset(true);
        configureApplication(m_support.path());
        m_arguments.rtcData.username = QStringLiteral("user");
        m_arguments.rtcData.password = QStringLiteral("secret");
        m_arguments.rtcData.turnUrls = QStringList{QStringLiteral("turn:127.0.0.1:3478")};
        m_arguments.isInitiator = true;
        m_arguments.initialCallMode = CallMode::video;
        m_arguments.peerName = QStringLiteral("Bob");
        // Every callback adds exactly one text, so comparing m_events with a one-element list
        // proves that one callback ran, once, and no other.
        m_arguments.onSignal = [this](QJsonObject signal) {
            m_events.append(QStringLiteral("signal ") + signal.value(QStringLiteral("type")).toString());
        };
        m_arguments.onConnected = [this] { m_events.append(QStringLiteral("connected")); };
        m_arguments.onClosed = [this] { m_events.append(QStringLiteral("closed")); };
        m_arguments.onError = [this](QString message) { m_events.append(QStringLiteral("error ") + message); };
        // The five flags are printed as digits in the order of the arguments, 1 for true: with
        // just hasAudio and isVideoEnabled set it reads `media 10010`.
        m_arguments.onLocalMediaStateChanged = [this](LocalMediaState state) {
            m_events.append(QStringLiteral("media %1%2%3%4%5")
                                .arg(state.hasAudio)
                                .arg(state.hasVideo)
                                .arg(state.isAudioEnabled)
                                .arg(state.isVideoEnabled)
                                .arg(state.isScreenSharing));
        };
        m_arguments.onEndCallRequested = [this] { m_events.append(QStringLiteral("end")); };
        // Nothing is opened yet: the client asks the service for a window in initialize().
        m_client = std::make_shared<WebViewCallClient>(m_arguments, m_service);
    }
    void TearDown() override { ServiceRegistry::instance().reset(true); }

    FakeWindow &window() { return *m_service->window; }

    QTemporaryDir m_support;
    CallPeerClientArguments m_arguments;
    std::shared_ptr<FakeService> m_service = std::make_shared<FakeService>();
    std::shared_ptr<WebViewCallClient> m_client;
    QStringList m_events;
};

TEST_F(WebViewCallClientTest, OpensTheCallWindowOnTheServedPage)
{
    runSync(m_client->initialize());
    ASSERT_EQ(m_service->configurations.size(), 1u);
    const WebViewWindowConfiguration &made = m_service->configurations[0];
    EXPECT_EQ(made.width, 960);
    EXPECT_EQ(made.height, 640);
    EXPECT_EQ(made.title, QStringLiteral("Tolvic Call"));
    EXPECT_EQ(made.titleBarHeight, 0);
    EXPECT_EQ(made.position, QPoint(0, 0));
    EXPECT_FALSE(made.usePlacement);
    EXPECT_FALSE(made.maximized);
    // The profile folder lies under the support path given to configureApplication in SetUp.
    EXPECT_EQ(made.userDataFolder, m_support.filePath(QStringLiteral("webview_window_WebView2")));
    EXPECT_FALSE(made.excludeFromCapture);
    // A script added for document creation runs before the page's own scripts, so the bridge is
    // there when the page starts.
    EXPECT_EQ(window().scripts, QStringList{WebViewCallClient::kBridgeScript});
    ASSERT_EQ(window().launched.size(), 1);
    // Asking again for the running server gives the same address, so it can be compared with what
    // the client launched.
    EXPECT_EQ(window().launched[0], runSync(CallAssetServer::ensureStarted()));
    // Loading alone is not enough to talk to the page: no `ready` has come.
    EXPECT_TRUE(window().evaluated.isEmpty());
}

TEST_F(WebViewCallClientTest, WithoutTheRuntimeOrTheScreenshotSettingItFailsOrProtects)
{
    m_service->available = false;
    // Caught by hand because the text is checked too; ADD_FAILURE covers the case where nothing is
    // thrown.
    try {
        runSync(m_client->initialize());
        ADD_FAILURE() << "initialize succeeded";
    } catch (const std::exception &error) {
        EXPECT_STREQ(error.what(), "WebView runtime is not available on this device");
    }
    // The runtime is checked before a window is requested, so the failure leaves nothing to close.
    EXPECT_TRUE(m_service->configurations.empty());

    m_service->available = true;
    // Drops what SetUp configured. With that configuration the first test sees excludeFromCapture
    // false; without it the client chooses true, the protecting side. The same client object can
    // be initialised again after the failed attempt.
    ServiceRegistry::instance().reset(true);
    runSync(m_client->initialize());
    ASSERT_EQ(m_service->configurations.size(), 1u);
    EXPECT_TRUE(m_service->configurations[0].excludeFromCapture);
}

TEST_F(WebViewCallClientTest, MessagesWaitForReadyAndFollowInitInOrder)
{
    runSync(m_client->initialize());
    // Three calls of different kinds are made before `ready`, so both the holding back and the
    // order across kinds are tested.
    runSync(
        m_client->signal(QJsonObject{{QStringLiteral("type"), QStringLiteral("offer")}, {QStringLiteral("sdp"), QStringLiteral("v=0")}}));
    runSync(m_client->setRemoteMediaState(false, std::nullopt));
    runSync(m_client->activateMedia(CallMode::audio));
    // Lets pending event-loop work run, so that an empty list means held back and not merely late.
    drainEvents();
    EXPECT_TRUE(window().evaluated.isEmpty());

    // `ready` releases `init` first and the three held messages after it; the call below, made
    // when the page is ready, comes last.
    m_client->_onWebMessage(QStringLiteral("{\"type\":\"ready\"}"));
    runSync(m_client->ensureRemoteVideoReceiving());
    drainEvents();
    EXPECT_EQ(window().types(), (QStringList{QStringLiteral("init"), QStringLiteral("inbound-signal"), QStringLiteral("set-remote-media"),
                                             QStringLiteral("activate-media"), QStringLiteral("ensure-remote-video")}));
    const QList<QJsonObject> messages = window().messages();
    const QJsonObject init = messages[0];
    EXPECT_EQ(init.value(QStringLiteral("isInitiator")), QJsonValue(true));
    // `init` carries the mode from the arguments, although activateMedia(audio) was queued before
    // it was sent; the change of mode follows as its own message.
    EXPECT_EQ(init.value(QStringLiteral("callMode")), QJsonValue(QStringLiteral("video")));
    EXPECT_EQ(init.value(QStringLiteral("peerName")), QJsonValue(QStringLiteral("Bob")));
    const QJsonObject rtc = init.value(QStringLiteral("rtcData")).toObject();
    EXPECT_EQ(rtc.value(QStringLiteral("turnUrls")).toArray(), QJsonArray{QStringLiteral("turn:127.0.0.1:3478")});
    EXPECT_EQ(rtc.value(QStringLiteral("stunUrls")).toArray(), QJsonArray());
    EXPECT_EQ(rtc.value(QStringLiteral("username")), QJsonValue(QStringLiteral("user")));
    EXPECT_EQ(messages[1].value(QStringLiteral("signal")).toObject().value(QStringLiteral("sdp")), QJsonValue(QStringLiteral("v=0")));
    EXPECT_EQ(messages[2].value(QStringLiteral("audioEnabled")), QJsonValue(false));
    // The std::nullopt passed above leaves the key out; a null or a false would be a different
    // statement.
    EXPECT_FALSE(messages[2].contains(QStringLiteral("videoEnabled")));
    EXPECT_EQ(messages[3].value(QStringLiteral("callMode")), QJsonValue(QStringLiteral("audio")));

    // A page that loads again gets init again; the queue is not replayed.
    m_client->_onWebMessage(QStringLiteral("{\"type\":\"ready\"}"));
    drainEvents();
    // Five messages from before and one more `init` make 6.
    EXPECT_EQ(window().types().size(), 6);
    EXPECT_EQ(window().types().last(), QStringLiteral("init"));
}

TEST_F(WebViewCallClientTest, PageMessagesReachTheirCallbacks)
{
    // Opened before the first message, so the check at the end covers all cases together.
    LogCapture log;
    // The page's text and the event it must cause. An unknown key in a signal is ignored, and an
    // empty candidate text with a null sdpMid is valid. An error whose message is absent or not a
    // string gets a fixed text. In the media case only real booleans count, so "true" and 1 read
    // as false and the result is `media 10010`.
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"offer\",\"sdp\":\"v=0\"}}"), QStringLiteral("signal offer")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"answer\",\"sdp\":\"v=0\",\"extra\":1}}"),
         QStringLiteral("signal answer")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"candidate\",\"candidate\":{\"candidate\":\"candidate:1 1 udp "
                        "1 127.0.0.1 "
                        "9 typ host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":1}}}"),
         QStringLiteral("signal candidate")},
        {QStringLiteral(
             "{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"candidate\",\"candidate\":{\"candidate\":\"\",\"sdpMid\":null}}}"),
         QStringLiteral("signal candidate")},
        {QStringLiteral("{\"type\":\"connected\"}"), QStringLiteral("connected")},
        {QStringLiteral("{\"type\":\"closed\",\"whatever\":[1]}"), QStringLiteral("closed")},
        {QStringLiteral("{\"type\":\"error\"}"), QStringLiteral("error unknown webview error")},
        {QStringLiteral("{\"type\":\"error\",\"message\":42}"), QStringLiteral("error unknown webview error")},
        {QStringLiteral("{\"type\":\"error\",\"message\":\"no camera\"}"), QStringLiteral("error no camera")},
        {QStringLiteral("{\"type\":\"local-media-state-changed\",\"state\":{\"hasAudio\":true,\"hasVideo\":\"true\",\"isAudioEnabled\":1,"
                        "\"isVideoEnabled\":true,\"isScreenSharing\":false}}"),
         QStringLiteral("media 10010")},
        {QStringLiteral("{\"type\":\"end-call-pressed\"}"), QStringLiteral("end")},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text.toStdString());
        m_events.clear();
        // Works without initialize(): reading page messages needs no window.
        m_client->_onWebMessage(text);
        EXPECT_EQ(m_events, QStringList{expected});
    }
    EXPECT_TRUE(log.at(LogLevel::warning).isEmpty());
}

// What the page hands over is passed on with only the keys a signal has.
TEST_F(WebViewCallClientTest, OutboundSignalsKeepOnlyTheirOwnKeys)
{
    QList<QJsonObject> sent;
    m_arguments.onSignal = [&sent](QJsonObject signal) { sent.append(signal); };
    // Made again because the client from SetUp was built with the other onSignal.
    m_client = std::make_shared<WebViewCallClient>(m_arguments, m_service);
    m_client->_onWebMessage(
        QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"offer\",\"sdp\":\"v=0\",\"callId\":\"x\"}}"));
    m_client->_onWebMessage(
        QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"candidate\",\"candidate\":{\"candidate\":\"c\","
                       "\"sdpMLineIndex\":2,\"usernameFragment\":\"u\"},\"to\":\"all\"}}"));
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0], (QJsonObject{{"type", "offer"}, {"sdp", "v=0"}}));
    // `usernameFragment` and `to` are gone, the index 2 stays, and the sdpMid that the page left
    // out appears as an explicit null.
    EXPECT_EQ(sent[1], (QJsonObject{{"type", "candidate"},
                                    {"candidate", QJsonObject{{"candidate", "c"}, {"sdpMid", QJsonValue()}, {"sdpMLineIndex", 2}}}}));
}

// Anything else the page posts is logged with what was wrong (never with its text) and changes
// nothing: not JSON, not an object, no or an unknown type, wrong field types, huge texts.
TEST_F(WebViewCallClientTest, BadPageMessagesReachOnlyTheLog)
{
    // With a window open and its page not ready, a bad message taken for `ready` would show up as
    // an `init` in `evaluated`.
    runSync(m_client->initialize());
    // As long as a whole message may be, so the JSON around it takes the message over the limit.
    const QString hugeSdp = QString(kMaxPageMessageLength, QLatin1Char('v'));
    // The page's text and the start of the reason. The parser takes only objects and arrays, so a
    // bare string or `null` counts as not JSON, while an array parses and is refused later. Types
    // are matched with their case. An unknown type is quoted with the line break and the NUL as
    // `?` and cut after 40 characters. A line index of -1, 1.5, 1e9 or "0" is refused. The last
    // text is 8 * 1024 * 1024 = 8388608 unclosed brackets and gets the length reason, not the JSON
    // one.
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("not json"), QStringLiteral("not JSON")},
        {QString(), QStringLiteral("not JSON")},
        {QStringLiteral("{\"type\":\"ready\""), QStringLiteral("not JSON")},
        {QStringLiteral("[1,2]"), QStringLiteral("not a JSON object")},
        {QStringLiteral("\"text\""), QStringLiteral("not JSON")},
        {QStringLiteral("null"), QStringLiteral("not JSON")},
        {QStringLiteral("{}"), QStringLiteral("no type")},
        {QStringLiteral("{\"type\":7}"), QStringLiteral("no type")},
        {QStringLiteral("{\"type\":[\"ready\"]}"), QStringLiteral("no type")},
        {QStringLiteral("{\"type\":\"Ready\"}"), QStringLiteral("unknown type: Ready")},
        {QStringLiteral("{\"type\":\"unknown-kind\"}"), QStringLiteral("unknown type: unknown-kind")},
        {QStringLiteral("{\"type\":\"a\\nb\\u0000\"}"), QStringLiteral("unknown type: a?b?")},
        {QStringLiteral("{\"type\":\"") + QString(500, QLatin1Char('t')) + QStringLiteral("\"}"),
         QStringLiteral("unknown type: ") + QString(40, QLatin1Char('t')) + QStringLiteral("…")},
        {QStringLiteral("{\"type\":\"outbound-signal\"}"), QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":\"offer\"}"),
         QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"offer\"}}"),
         QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"offer\",\"sdp\":\"\"}}"),
         QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"answer\",\"sdp\":5}}"),
         QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"hangup\",\"sdp\":\"v=0\"}}"),
         QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"candidate\"}}"),
         QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"candidate\",\"candidate\":\"c\"}}"),
         QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"candidate\",\"candidate\":{\"candidate\":1}}}"),
         QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral(
             "{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"candidate\",\"candidate\":{\"candidate\":\"c\",\"sdpMid\":0}}}"),
         QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral(
             "{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"candidate\",\"candidate\":{\"candidate\":\"c\",\"sdpMLineIndex\":-1}}}"),
         QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"candidate\",\"candidate\":{\"candidate\":\"c\","
                        "\"sdpMLineIndex\":1.5}}}"),
         QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"candidate\",\"candidate\":{\"candidate\":\"c\","
                        "\"sdpMLineIndex\":1e9}}}"),
         QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"candidate\",\"candidate\":{\"candidate\":\"c\","
                        "\"sdpMLineIndex\":\"0\"}}}"),
         QStringLiteral("outbound-signal without a well-formed signal")},
        {QStringLiteral("{\"type\":\"local-media-state-changed\"}"), QStringLiteral("local-media-state-changed without a state")},
        {QStringLiteral("{\"type\":\"local-media-state-changed\",\"state\":true}"),
         QStringLiteral("local-media-state-changed without a state")},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"offer\",\"sdp\":\"") + hugeSdp + QStringLiteral("\"}}"),
         QStringLiteral("too long (")},
        {QString(8 * 1024 * 1024, QLatin1Char('[')), QStringLiteral("too long (8388608 characters)")},
    };
    for (const auto &[text, reason] : cases) {
        // Only the start of the text, since the longest case has 8388608 characters.
        SCOPED_TRACE(text.left(120).toStdString());
        // A new capture for each case, so the count of 1 below concerns this text alone.
        LogCapture log;
        m_events.clear();
        m_client->_onWebMessage(text);
        EXPECT_TRUE(m_events.isEmpty()) << m_events.join(QLatin1Char('|')).toStdString();
        const QList<LogEvent> warnings = log.at(LogLevel::warning);
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_TRUE(warnings[0].message.startsWith(QStringLiteral("Bad webview message: ") + reason)) << warnings[0].message.toStdString();
        // The quoted part is bounded, so the log line is too: the cut type gives 21 + 14 + 41 = 76
        // characters.
        EXPECT_LT(warnings[0].message.size(), 120);
    }
    // None of them made the page ready: a signal still waits for "ready".
    runSync(
        m_client->signal(QJsonObject{{QStringLiteral("type"), QStringLiteral("answer")}, {QStringLiteral("sdp"), QStringLiteral("v=0")}}));
    drainEvents();
    EXPECT_FALSE(m_client->isPageReady());
    EXPECT_TRUE(window().evaluated.isEmpty());
}

TEST_F(WebViewCallClientTest, DisposeClosesOnceAndSilencesEverythingAfter)
{
    runSync(m_client->initialize());
    m_client->_onWebMessage(QStringLiteral("{\"type\":\"ready\"}"));
    drainEvents();
    // Removes the `init`, so that the checks below see only what dispose hands over.
    window().evaluated.clear();
    // The page may already be gone when the call ends: the failed hand-over must neither throw out
    // of dispose nor keep the window from closing.
    window().failEvaluations = true;
    runSync(m_client->dispose());
    runSync(m_client->dispose());
    EXPECT_EQ(window().types(), QStringList{QStringLiteral("dispose")});
    EXPECT_EQ(window().closes, 1);
    // The window's closed notification after dispose is not an end of the call.
    emit window().closed();
    runSync(m_client->signal(QJsonObject{{QStringLiteral("type"), QStringLiteral("answer")}}));
    drainEvents();
    EXPECT_EQ(window().evaluated.size(), 1);
    EXPECT_TRUE(m_events.isEmpty());
}

TEST_F(WebViewCallClientTest, TheUserClosingTheWindowEndsTheCall)
{
    runSync(m_client->initialize());
    // Before dispose the same notification counts as the user hanging up, unlike in the test
    // above.
    emit window().closed();
    EXPECT_EQ(m_events, QStringList{QStringLiteral("end")});
    // The window is gone: nothing more is handed to it, and dispose closes nothing.
    m_client->_onWebMessage(QStringLiteral("{\"type\":\"ready\"}"));
    runSync(m_client->dispose());
    drainEvents();
    EXPECT_TRUE(window().evaluated.isEmpty());
    EXPECT_EQ(window().closes, 0);
}

// A page prepared while the call rings: made hidden and loaded, told nothing and shown only when
// the call's client takes it over; dropped untaken, or gone before, it is not used.
TEST_F(WebViewCallClientTest, APreparedPageWaitsHiddenUntilItsClientShowsAndInitialisesIt)
{
    // The constructor only starts the work; the page is loaded some time later in the event loop,
    // hence the wait.
    auto page = std::make_shared<WebViewPreparedPage>(m_service);
    ASSERT_TRUE(processEventsUntil([this] { return window().launched.size() == 1; }, 5000));
    ASSERT_EQ(m_service->configurations.size(), 1u);
    EXPECT_TRUE(m_service->configurations[0].hidden);
    EXPECT_EQ(m_service->configurations[0].title, QStringLiteral("Tolvic Call"));
    EXPECT_EQ(window().scripts, QStringList{WebViewCallClient::kBridgeScript});
    EXPECT_EQ(window().launched[0], runSync(CallAssetServer::ensureStarted()));
    // Ready before the call is answered: nothing is told to it and nothing shown.
    emit window().webMessageReceived(QStringLiteral("{\"type\":\"ready\"}"));
    drainEvents();
    EXPECT_TRUE(window().evaluated.isEmpty());
    EXPECT_EQ(window().shows, 0);

    CallPeerClientArguments arguments = m_arguments;
    // Moved, so that the test's own pointer does not keep the page.
    arguments.preparedPage = std::move(page);
    auto client = std::make_shared<WebViewCallClient>(arguments, m_service);
    runSync(client->initialize());
    drainEvents();
    EXPECT_EQ(m_service->configurations.size(), 1u);
    EXPECT_EQ(window().launched.size(), 1);
    EXPECT_EQ(window().shows, 1);
    // No second `ready` is sent, so the first one, which came before this client existed, must
    // have been remembered; `init` is due at once.
    EXPECT_EQ(window().types(), QStringList{QStringLiteral("init")});
    EXPECT_EQ(window().closes, 0);
    // It is the client's window now: closing it ends the call.
    emit window().closed();
    // A single `end`, although m_client shares the service: it was never initialised and so does
    // not listen.
    EXPECT_EQ(m_events, QStringList{QStringLiteral("end")});
}

TEST_F(WebViewCallClientTest, APreparedPageDroppedOrGoneIsNotUsed)
{
    {
        // Destroyed at the end of this block, before the event loop has run again; the window it
        // asked for must still be closed.
        auto dropped = std::make_shared<WebViewPreparedPage>(m_service);
    }
    ASSERT_TRUE(processEventsUntil([this] { return window().closes == 1; }, 5000));
    EXPECT_EQ(window().shows, 0);
    EXPECT_TRUE(window().evaluated.isEmpty());

    // The helper of a prepared page ended before the call was answered: the client opens a
    // window of its own.
    auto page = std::make_shared<WebViewPreparedPage>(m_service);
    // The count is 2 because the dropped page had loaded in this shared window too.
    ASSERT_TRUE(processEventsUntil([this] { return window().launched.size() == 2; }, 5000));
    emit window().closed();
    CallPeerClientArguments arguments = m_arguments;
    arguments.preparedPage = std::move(page);
    auto client = std::make_shared<WebViewCallClient>(arguments, m_service);
    runSync(client->initialize());
    // Three requests: the dropped page, the page that was gone, and the client's own window. That
    // last one is made visible from the start, so show() is not called and shows stays 0.
    ASSERT_EQ(m_service->configurations.size(), 3u);
    EXPECT_FALSE(m_service->configurations[2].hidden);
    EXPECT_EQ(window().launched.size(), 3);
    EXPECT_EQ(window().shows, 0);
}

} // namespace
} // namespace tolvic::test
