// The call page's client: the window it opens, the order of the messages it hands to the page,
// and what it makes of the page's messages.
#include "ui/call/web_view_call_client.h"

#include "ui/call/call_asset_server.h"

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
        evaluated.append(script);
        if (failEvaluations)
            throw TextException(QStringLiteral("the page is gone"));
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
            const QString literal = script.mid(prefix.size(), script.size() - prefix.size() - 2);
            const QString text = QJsonDocument::fromJson((QLatin1Char('[') + literal + QLatin1Char(']')).toUtf8()).array().at(0).toString();
            decoded.append(QJsonDocument::fromJson(text.toUtf8()).object());
        }
        return decoded;
    }
    QStringList types() const
    {
        QStringList names;
        for (const QJsonObject &message : messages())
            names.append(message.value(QStringLiteral("type")).toString());
        return names;
    }

    QStringList scripts;
    QStringList launched;
    QStringList evaluated;
    bool failEvaluations = false;
    int closes = 0;
};

class FakeService final : public WebViewWindowService {
public:
    bool isRuntimeAvailable() const override { return available; }
    QCoro::Task<std::shared_ptr<WebViewWindow>> createWindow(WebViewWindowConfiguration configuration) override
    {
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
        ServiceRegistry::instance().reset(true);
        configureApplication(m_support.path());
        m_arguments.rtcData.username = QStringLiteral("user");
        m_arguments.rtcData.password = QStringLiteral("secret");
        m_arguments.rtcData.turnUrls = QStringList{QStringLiteral("turn:127.0.0.1:3478")};
        m_arguments.isInitiator = true;
        m_arguments.initialCallMode = CallMode::video;
        m_arguments.peerName = QStringLiteral("Bob");
        m_arguments.onSignal = [this](QJsonObject signal) { m_events.append(QStringLiteral("signal ") + signal.value(QStringLiteral("type")).toString()); };
        m_arguments.onConnected = [this] { m_events.append(QStringLiteral("connected")); };
        m_arguments.onClosed = [this] { m_events.append(QStringLiteral("closed")); };
        m_arguments.onError = [this](QString message) { m_events.append(QStringLiteral("error ") + message); };
        m_arguments.onLocalMediaStateChanged = [this](LocalMediaState state) {
            m_events.append(QStringLiteral("media %1%2%3%4%5").arg(state.hasAudio).arg(state.hasVideo).arg(state.isAudioEnabled).arg(state.isVideoEnabled).arg(state.isScreenSharing));
        };
        m_arguments.onEndCallRequested = [this] { m_events.append(QStringLiteral("end")); };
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
    EXPECT_EQ(made.userDataFolder, m_support.filePath(QStringLiteral("webview_window_WebView2")));
    EXPECT_FALSE(made.excludeFromCapture);
    EXPECT_EQ(window().scripts, QStringList{WebViewCallClient::kBridgeScript});
    ASSERT_EQ(window().launched.size(), 1);
    EXPECT_EQ(window().launched[0], runSync(CallAssetServer::ensureStarted()));
    EXPECT_TRUE(window().evaluated.isEmpty());
}

TEST_F(WebViewCallClientTest, WithoutTheRuntimeOrTheScreenshotSettingItFailsOrProtects)
{
    m_service->available = false;
    try {
        runSync(m_client->initialize());
        ADD_FAILURE() << "initialize succeeded";
    } catch (const std::exception &error) {
        EXPECT_STREQ(error.what(), "WebView runtime is not available on this device");
    }
    EXPECT_TRUE(m_service->configurations.empty());

    m_service->available = true;
    ServiceRegistry::instance().reset(true);
    runSync(m_client->initialize());
    ASSERT_EQ(m_service->configurations.size(), 1u);
    EXPECT_TRUE(m_service->configurations[0].excludeFromCapture);
}

TEST_F(WebViewCallClientTest, MessagesWaitForReadyAndFollowInitInOrder)
{
    runSync(m_client->initialize());
    runSync(m_client->signal(QJsonObject{{QStringLiteral("type"), QStringLiteral("offer")}, {QStringLiteral("sdp"), QStringLiteral("v=0")}}));
    runSync(m_client->setRemoteMediaState(false, std::nullopt));
    runSync(m_client->activateMedia(CallMode::audio));
    drainEvents();
    EXPECT_TRUE(window().evaluated.isEmpty());

    m_client->_onWebMessage(QStringLiteral("{\"type\":\"ready\"}"));
    runSync(m_client->ensureRemoteVideoReceiving());
    drainEvents();
    EXPECT_EQ(window().types(), (QStringList{QStringLiteral("init"), QStringLiteral("inbound-signal"), QStringLiteral("set-remote-media"),
                                             QStringLiteral("activate-media"), QStringLiteral("ensure-remote-video")}));
    const QList<QJsonObject> messages = window().messages();
    const QJsonObject init = messages[0];
    EXPECT_EQ(init.value(QStringLiteral("isInitiator")), QJsonValue(true));
    EXPECT_EQ(init.value(QStringLiteral("callMode")), QJsonValue(QStringLiteral("video")));
    EXPECT_EQ(init.value(QStringLiteral("peerName")), QJsonValue(QStringLiteral("Bob")));
    const QJsonObject rtc = init.value(QStringLiteral("rtcData")).toObject();
    EXPECT_EQ(rtc.value(QStringLiteral("turnUrls")).toArray(), QJsonArray{QStringLiteral("turn:127.0.0.1:3478")});
    EXPECT_EQ(rtc.value(QStringLiteral("stunUrls")).toArray(), QJsonArray());
    EXPECT_EQ(rtc.value(QStringLiteral("username")), QJsonValue(QStringLiteral("user")));
    EXPECT_EQ(messages[1].value(QStringLiteral("signal")).toObject().value(QStringLiteral("sdp")), QJsonValue(QStringLiteral("v=0")));
    EXPECT_EQ(messages[2].value(QStringLiteral("audioEnabled")), QJsonValue(false));
    EXPECT_FALSE(messages[2].contains(QStringLiteral("videoEnabled")));
    EXPECT_EQ(messages[3].value(QStringLiteral("callMode")), QJsonValue(QStringLiteral("audio")));

    // A page that loads again gets init again; the queue is not replayed.
    m_client->_onWebMessage(QStringLiteral("{\"type\":\"ready\"}"));
    drainEvents();
    EXPECT_EQ(window().types().size(), 6);
    EXPECT_EQ(window().types().last(), QStringLiteral("init"));
}

TEST_F(WebViewCallClientTest, PageMessagesReachTheirCallbacksAndBadOnesOnlyTheLog)
{
    LogCapture log;
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("not json"), QString()},
        {QStringLiteral("[1,2]"), QString()},
        {QStringLiteral("\"text\""), QString()},
        {QStringLiteral("{\"type\":\"unknown-kind\"}"), QString()},
        {QStringLiteral("{\"type\":\"outbound-signal\"}"), QString()},
        {QStringLiteral("{\"type\":\"outbound-signal\",\"signal\":{\"type\":\"offer\",\"sdp\":\"v=0\"}}"), QStringLiteral("signal offer")},
        {QStringLiteral("{\"type\":\"connected\"}"), QStringLiteral("connected")},
        {QStringLiteral("{\"type\":\"closed\"}"), QStringLiteral("closed")},
        {QStringLiteral("{\"type\":\"error\"}"), QStringLiteral("error unknown webview error")},
        {QStringLiteral("{\"type\":\"error\",\"message\":\"no camera\"}"), QStringLiteral("error no camera")},
        {QStringLiteral("{\"type\":\"local-media-state-changed\"}"), QString()},
        {QStringLiteral("{\"type\":\"local-media-state-changed\",\"state\":{\"hasAudio\":true,\"hasVideo\":\"true\",\"isAudioEnabled\":1,"
                        "\"isVideoEnabled\":true,\"isScreenSharing\":false}}"),
         QStringLiteral("media 10010")},
        {QStringLiteral("{\"type\":\"end-call-pressed\"}"), QStringLiteral("end")},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text.toStdString());
        m_events.clear();
        m_client->_onWebMessage(text);
        EXPECT_EQ(m_events, expected.isEmpty() ? QStringList() : QStringList{expected});
    }
    EXPECT_EQ(log.at(LogLevel::warning).size(), 3);
    EXPECT_TRUE(log.contains(QStringLiteral("Bad webview message: not json")));
    EXPECT_TRUE(log.contains(QStringLiteral("unknown type: unknown-kind")));
}

TEST_F(WebViewCallClientTest, DisposeClosesOnceAndSilencesEverythingAfter)
{
    runSync(m_client->initialize());
    m_client->_onWebMessage(QStringLiteral("{\"type\":\"ready\"}"));
    drainEvents();
    window().evaluated.clear();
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
    emit window().closed();
    EXPECT_EQ(m_events, QStringList{QStringLiteral("end")});
    // The window is gone: nothing more is handed to it, and dispose closes nothing.
    m_client->_onWebMessage(QStringLiteral("{\"type\":\"ready\"}"));
    runSync(m_client->dispose());
    drainEvents();
    EXPECT_TRUE(window().evaluated.isEmpty());
    EXPECT_EQ(window().closes, 0);
}

} // namespace
} // namespace tolvic::test
