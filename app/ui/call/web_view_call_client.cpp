#include "ui/call/web_view_call_client.h"

#include "backend/app_config.h"
#include "backend/async/detached.h"
#include "backend/box/box_store.h"
#include "backend/logger.h"
#include "backend/service_registry.h"
#include "ui/call/call_asset_server.h"
#include "ui/call/call_window_process.h"
#include "ui/call/page_message.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

namespace tolvic {

namespace {

const QString kRuntimeMissing = QStringLiteral("WebView runtime is not available on this device");
const QString kDataFolderName = QStringLiteral("webview_window_WebView2");

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// `text` as a JavaScript string literal (a JSON string is one).
QString literalOf(const QString &text)
{
    const QString array = QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
    return array.mid(1, array.size() - 2);
}

QString hostMessageScript(const QJsonObject &message)
{
    return QStringLiteral("window.__tolvicCall && window.__tolvicCall.onHostMessage(") + literalOf(compact(message)) + QStringLiteral(");");
}

QJsonObject typed(const char *type)
{
    return QJsonObject{{QStringLiteral("type"), QLatin1String(type)}};
}

bool allowScreenshots()
{
    const auto config = ServiceRegistry::instance().tryFind<AppConfig>();
    // Without a configuration the window stays protected.
    return config && config->environment.allowScreenshots;
}

} // namespace

const QString WebViewCallClient::kBridgeScript = QStringLiteral(R"JS((function () {
  window.__tolvicSend = function (s) {
    try {
      if (window.chrome && window.chrome.webview && window.chrome.webview.postMessage) {
        window.chrome.webview.postMessage(s);
      } else if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvic) {
        window.webkit.messageHandlers.tolvic.postMessage(s);
      }
    } catch (e) {
      console.error('[tolvic] bridge send failed', e);
    }
  };
})();
)JS");

WebViewCallClient::WebViewCallClient(CallPeerClientArguments arguments, std::shared_ptr<WebViewWindowService> service)
    : m_arguments(std::move(arguments))
    , m_service(std::move(service))
{
    if (!m_service)
        m_service = ServiceRegistry::instance().tryFind<WebViewWindowService>();
    if (!m_service)
        m_service = std::make_shared<CallWindowProcessService>();
}

WebViewCallClient::~WebViewCallClient()
{
    if (_webview)
        _webview->disconnect(this);
}

QString WebViewCallClient::_resolveWebView2DataFolder(const QString &supportDirectory)
{
    if (supportDirectory.isEmpty()) {
        logger().w(QStringLiteral("Failed to resolve WebView2 data folder, using default: "), QStringLiteral("no application-support directory"));
        return kDataFolderName;
    }
    return QDir(supportDirectory).filePath(kDataFolderName);
}

QCoro::Task<> WebViewCallClient::initialize()
{
    if (!m_service || !m_service->isRuntimeAvailable())
        throw TextException(kRuntimeMissing);
    QPointer<WebViewCallClient> self(this);
    QCoro::Task<QString> starting = CallAssetServer::ensureStarted();
    const QString url = co_await std::move(starting);
    if (!self || _isDisposed)
        co_return;

    WebViewWindowConfiguration configuration;
    configuration.width = 960;
    configuration.height = 640;
    configuration.title = QStringLiteral("Tolvic Call");
    configuration.titleBarHeight = 0;
    configuration.titleBarTopPadding = 0;
    configuration.userDataFolder = _resolveWebView2DataFolder(BoxStore::instance().homeDirectory());
    configuration.maximized = false;
    configuration.position = QPoint(0, 0);
    configuration.usePlacement = false;
    configuration.excludeFromCapture = !allowScreenshots();
    QCoro::Task<std::shared_ptr<WebViewWindow>> creating = m_service->createWindow(configuration);
    std::shared_ptr<WebViewWindow> window = co_await std::move(creating);
    if (!self || _isDisposed) {
        // Disposed while the window was being made: it goes at once.
        if (window)
            startDetached(window->close(), QStringLiteral("webview close failed: "));
        co_return;
    }
    _webview = window;
    QCoro::Task<> adding = window->addScriptToExecuteOnDocumentCreated(kBridgeScript);
    co_await std::move(adding);
    if (!self || _isDisposed || _webview != window)
        co_return;
    connect(window.get(), &WebViewWindow::webMessageReceived, this, [this](const QString &text) { _onWebMessage(text); });
    connect(window.get(), &WebViewWindow::closed, this, [this] {
        if (_isDisposed)
            return;
        // Let go of the window after its signal has returned.
        std::shared_ptr<WebViewWindow> gone = std::move(_webview);
        _webview.reset();
        QTimer::singleShot(0, [gone] {});
        if (m_arguments.onEndCallRequested)
            m_arguments.onEndCallRequested();
    });
    QCoro::Task<> launching = window->launch(url);
    co_await std::move(launching);
}

void WebViewCallClient::_post(QJsonObject message)
{
    if (_isPageReady)
        _postToJs(std::move(message));
    else
        _pendingMessages.push_back(std::move(message));
}

void WebViewCallClient::_postToJs(QJsonObject message)
{
    if (!_webview || _isDisposed)
        return;
    const std::shared_ptr<WebViewWindow> window = _webview;
    startDetached(
        [](std::shared_ptr<WebViewWindow> target, QString script) -> QCoro::Task<> {
            try {
                QCoro::Task<> evaluating = target->evaluateJavaScript(script);
                co_await std::move(evaluating);
            } catch (...) {
                logger().d(QStringLiteral("evaluateJavaScript failed: ") + describeException(std::current_exception()));
            }
        }(window, hostMessageScript(message)),
        QStringLiteral("evaluateJavaScript failed"));
}

QJsonObject WebViewCallClient::initMessage() const
{
    const RTCData &rtc = m_arguments.rtcData;
    QJsonObject rtcData;
    rtcData.insert(QStringLiteral("stunUrls"), QJsonArray::fromStringList(rtc.stunUrls));
    rtcData.insert(QStringLiteral("turnUrls"), QJsonArray::fromStringList(rtc.turnUrls));
    rtcData.insert(QStringLiteral("username"), rtc.username);
    rtcData.insert(QStringLiteral("password"), rtc.password);
    QJsonObject message = typed("init");
    message.insert(QStringLiteral("rtcData"), rtcData);
    message.insert(QStringLiteral("isInitiator"), m_arguments.isInitiator);
    message.insert(QStringLiteral("callMode"), toJson(m_arguments.initialCallMode));
    message.insert(QStringLiteral("peerName"), m_arguments.peerName ? QJsonValue(*m_arguments.peerName) : QJsonValue());
    return message;
}

QCoro::Task<> WebViewCallClient::signal(QJsonObject signal)
{
    QJsonObject message = typed("inbound-signal");
    message.insert(QStringLiteral("signal"), signal);
    _post(std::move(message));
    co_return;
}

QCoro::Task<> WebViewCallClient::activateMedia(CallMode callMode)
{
    QJsonObject message = typed("activate-media");
    message.insert(QStringLiteral("callMode"), toJson(callMode));
    _post(std::move(message));
    co_return;
}

QCoro::Task<> WebViewCallClient::ensureRemoteVideoReceiving()
{
    _post(typed("ensure-remote-video"));
    co_return;
}

QCoro::Task<> WebViewCallClient::setRemoteMediaState(std::optional<bool> audioEnabled, std::optional<bool> videoEnabled)
{
    QJsonObject message = typed("set-remote-media");
    if (audioEnabled)
        message.insert(QStringLiteral("audioEnabled"), *audioEnabled);
    if (videoEnabled)
        message.insert(QStringLiteral("videoEnabled"), *videoEnabled);
    _post(std::move(message));
    co_return;
}

QCoro::Task<> WebViewCallClient::dispose()
{
    if (_isDisposed)
        co_return;
    _isDisposed = true;
    _pendingMessages.clear();
    const std::shared_ptr<WebViewWindow> window = std::move(_webview);
    _webview.reset();
    if (!window)
        co_return;
    window->disconnect(this);
    try {
        QCoro::Task<> evaluating = window->evaluateJavaScript(hostMessageScript(typed("dispose")));
        co_await std::move(evaluating);
    } catch (...) {
    }
    try {
        QCoro::Task<> closing = window->close();
        co_await std::move(closing);
    } catch (...) {
        logger().d(QStringLiteral("webview close failed: ") + describeException(std::current_exception()));
    }
}

void WebViewCallClient::_onWebMessage(const QString &text)
{
    PageMessageReading reading = readPageMessage(text);
    if (!reading.message) {
        // The reason only: a page message may carry a session description.
        logger().w(QStringLiteral("Bad webview message: ") + reading.refusal);
        return;
    }
    const PageMessage &message = *reading.message;
    // A callback may end the call and with it this client: nothing of it is used afterwards.
    switch (message.kind) {
    case PageMessage::Kind::ready: {
        _isPageReady = true;
        _postToJs(initMessage());
        std::vector<QJsonObject> pending = std::move(_pendingMessages);
        _pendingMessages.clear();
        for (QJsonObject &queued : pending)
            _postToJs(std::move(queued));
        break;
    }
    case PageMessage::Kind::outboundSignal:
        if (m_arguments.onSignal)
            m_arguments.onSignal(message.signal);
        break;
    case PageMessage::Kind::connected:
        if (m_arguments.onConnected)
            m_arguments.onConnected();
        break;
    case PageMessage::Kind::closed:
        if (m_arguments.onClosed)
            m_arguments.onClosed();
        break;
    case PageMessage::Kind::error:
        if (m_arguments.onError)
            m_arguments.onError(message.errorMessage);
        break;
    case PageMessage::Kind::localMediaStateChanged:
        if (m_arguments.onLocalMediaStateChanged)
            m_arguments.onLocalMediaStateChanged(message.localMedia);
        break;
    case PageMessage::Kind::endCallPressed:
        if (m_arguments.onEndCallRequested)
            m_arguments.onEndCallRequested();
        break;
    }
}

} // namespace tolvic
