/*
 * Runs the call page in a web-view window, made either ahead of the call or when the client is
 * initialized. A preparation task fills a state it shares with the prepared page; taking the page
 * moves the window and the messages collected so far to the client. JSON text comes in from the
 * page and leads to callbacks, while messages for the page go out as scripts. Until the page
 * reports that it is ready, outgoing messages wait in a queue, and the init message goes ahead of
 * them. Owners can disappear during a wait, so the coroutines keep what they need in locals and
 * check again after resuming.
 */
#include "ui/call/web_view_call_client.h"

#include "backend/app_config.h"
#include "backend/async/detached.h"
#include "backend/async/resume.h"
#include "backend/box/box_store.h"
#include "backend/logger.h"
#include "backend/service_registry.h"
#include "ui/call/call_asset_server.h"
#include "ui/call/call_window_process.h"
#include "ui/call/page_message.h"

#include <QCoreApplication>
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
    // QJsonDocument holds an array or an object but no bare string, so the text is wrapped in an
    // array and the brackets are cut off again: a"b becomes ["a\"b"], and dropping the first and
    // last character leaves "a\"b" with its quotes.
    const QString array = QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
    return array.mid(1, array.size() - 2);
}

// The message is encoded twice, so the page receives one string argument that holds JSON:
// {"type":"dispose"} is passed as "{\"type\":\"dispose\"}". The leading check on
// window.__tolvicCall makes the script do nothing in a document that has not defined it.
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

// Picks the window maker in this order: the one passed in, the registered one, a new
// helper-process service. The result is therefore never null.
std::shared_ptr<WebViewWindowService> serviceOr(std::shared_ptr<WebViewWindowService> service)
{
    if (!service)
        service = ServiceRegistry::instance().tryFind<WebViewWindowService>();
    if (!service)
        service = std::make_shared<CallWindowProcessService>();
    return service;
}

// Closes `window` without waiting; the task holds it until it is closed.
void closeDetached(std::shared_ptr<WebViewWindow> window)
{
    // Closing outlives whoever let the window go: it runs on behalf of the application.
    startDetached(
        QCoreApplication::instance(), [window = std::move(window)]() -> GuardedTask { co_await window->close(); },
        QStringLiteral("webview close failed: "));
}

} // namespace

// Shared by the page object and the preparation task, so it outlives a page that is dropped while
// its window is still being made.
struct WebViewPreparedPage::State {
    std::shared_ptr<WebViewWindow> window;
    QStringList messages;
    // The preparation has finished (with or without a window).
    bool done = false;
    // The page was dropped untaken: what is made is closed.
    bool dropped = false;
    // The window closed by itself (its helper ended) before it was taken.
    bool gone = false;
    // The take() calls suspended until finish() runs.
    std::vector<std::coroutine_handle<>> waiters;
    // Receives the window's signals until the window is taken or dropped.
    std::unique_ptr<QObject> listener = std::make_unique<QObject>();

    // Must run at the end of every preparation, failed ones included, or a waiting take() would
    // never resume. The flag is set first, so a later take() does not suspend, and the list is
    // emptied before the handles are passed on, so each is resumed once.
    void finish()
    {
        done = true;
        auto waiting = std::move(waiters);
        waiters.clear();
        for (auto handle : waiting)
            resumeFromEventLoop(handle);
    }
};

namespace {

// Failures do not leave this task: they are logged and marked in the state, and finish() still
// runs. The page can be destroyed during each wait, which is why `dropped` is read again between
// the steps.
QCoro::Task<> prepareCallPage(std::shared_ptr<WebViewPreparedPage::State> state, std::shared_ptr<WebViewWindowService> service)
{
    try {
        if (!service->isRuntimeAvailable())
            throw TextException(kRuntimeMissing);
        QCoro::Task<QString> starting = CallAssetServer::ensureStarted();
        const QString url = co_await std::move(starting);
        if (!state->dropped) {
            QCoro::Task<std::shared_ptr<WebViewWindow>> creating = service->createWindow(WebViewCallClient::callWindowConfiguration(true));
            std::shared_ptr<WebViewWindow> window = co_await std::move(creating);
            state->window = window;
            if (window && !state->dropped) {
                QCoro::Task<> adding = window->addScriptToExecuteOnDocumentCreated(WebViewCallClient::kBridgeScript);
                co_await std::move(adding);
                // The lambdas hold a plain pointer because the state owns the window: a shared one
                // would make a cycle that keeps both alive. It stays valid as long as the
                // connections do, since their context object, the listener, belongs to the state.
                WebViewPreparedPage::State *raw = state.get();
                // Connected before launch(), so that the page's first message is not missed.
                QObject::connect(window.get(), &WebViewWindow::webMessageReceived, raw->listener.get(),
                                 [raw](const QString &text) { raw->messages.append(text); });
                QObject::connect(window.get(), &WebViewWindow::closed, raw->listener.get(), [raw] { raw->gone = true; });
                if (!state->dropped) {
                    QCoro::Task<> launching = window->launch(url);
                    co_await std::move(launching);
                }
            }
        }
    } catch (...) {
        logger().w(QStringLiteral("The call page could not be prepared: ") + describeException(std::current_exception()));
        // A window may already exist when a later step fails, for example the launch. This mark
        // makes take() close it instead of handing it out.
        state->gone = true;
    }
    // The destructor found the preparation unfinished and left the window to this task. The
    // listener goes first, so that closing no longer reaches the state.
    if (state->dropped && state->window) {
        state->listener.reset();
        closeDetached(std::move(state->window));
        state->window.reset();
    }
    state->finish();
}

} // namespace

WebViewPreparedPage::WebViewPreparedPage(std::shared_ptr<WebViewWindowService> service)
    : m_state(std::make_shared<State>())
{
    // The preparation runs to its end even when the page is dropped meanwhile (it then closes the
    // window it made): on behalf of the application.
    startDetached(
        QCoreApplication::instance(),
        [state = m_state, windows = serviceOr(std::move(service))]() -> GuardedTask { co_await prepareCallPage(state, windows); },
        QStringLiteral("Error while preparing the call page"));
}

// `done` decides who closes an untaken window: this destructor when the preparation has finished,
// otherwise the preparation itself. After take() the state holds no window, so nothing is closed
// here.
WebViewPreparedPage::~WebViewPreparedPage()
{
    m_state->dropped = true;
    // One still being made is closed when its preparation ends.
    if (m_state->done && m_state->window) {
        m_state->listener.reset();
        closeDetached(std::move(m_state->window));
        m_state->window.reset();
    }
}

QCoro::Task<WebViewPreparedPage::Taken> WebViewPreparedPage::take()
{
    // Keeps the state alive over the wait, even if the page object is destroyed meanwhile.
    const std::shared_ptr<State> state = m_state;
    if (!state->done) {
        struct Awaiter {
            State *state;
            bool await_ready() const noexcept { return state->done; }
            void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
            void await_resume() const noexcept {}
        };
        co_await Awaiter{state.get()};
    }
    Taken taken;
    // Ends the collecting of messages and the watch for `closed`; from here on the new holder of
    // the window has to listen for itself.
    state->listener.reset();
    std::shared_ptr<WebViewWindow> window = std::move(state->window);
    state->window.reset();
    if (window && state->gone) {
        // Its helper ended while it waited: nothing of it is used.
        closeDetached(std::move(window));
        window.reset();
    }
    if (window) {
        taken.window = std::move(window);
        taken.messages = std::move(state->messages);
    }
    state->messages.clear();
    co_return taken;
}

// Gives the page one send function for two engines: WebView2's window.chrome.webview, or a WebKit
// message handler registered as "tolvic". With neither present the text is dropped silently, and
// an exception while sending goes no further than the page's console.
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
    , m_service(serviceOr(std::move(service)))
{
}

// The members are destroyed before QObject's own destructor would end the connections, so they are
// ended here: a signal from the window must not run a lambda on a half-destroyed client. Closing
// the window is the work of dispose().
WebViewCallClient::~WebViewCallClient()
{
    if (_webview)
        _webview->disconnect(this);
}

// Joins the folder name to the support directory, so /data gives /data/webview_window_WebView2. An
// empty directory gives the bare relative name and a log entry, not a failure.
QString WebViewCallClient::_resolveWebView2DataFolder(const QString &supportDirectory)
{
    if (supportDirectory.isEmpty()) {
        logger().w(QStringLiteral("Failed to resolve WebView2 data folder, using default: "),
                   QStringLiteral("no application-support directory"));
        return kDataFolderName;
    }
    return QDir(supportDirectory).filePath(kDataFolderName);
}

// Used for prepared and for directly opened windows alike, so the two differ in nothing but
// `hidden`.
WebViewWindowConfiguration WebViewCallClient::callWindowConfiguration(bool hidden)
{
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
    configuration.hidden = hidden;
    return configuration;
}

// The client is the context of both connections, so they end with it. Call this before launch(),
// or before replaying the messages of a prepared page, so that nothing posted afterwards is lost.
void WebViewCallClient::attach(std::shared_ptr<WebViewWindow> window)
{
    _webview = window;
    connect(window.get(), &WebViewWindow::webMessageReceived, this, [this](const QString &text) { _onWebMessage(text); });
    connect(window.get(), &WebViewWindow::closed, this, [this] {
        if (_isDisposed)
            return;
        // Let go of the window after its signal has returned.
        std::shared_ptr<WebViewWindow> gone = std::move(_webview);
        _webview.reset();
        QTimer::singleShot(0, [gone] {});
        // A window that went away by itself counts as a request to end the call. This comes last
        // because the callback may destroy the client.
        if (m_arguments.onEndCallRequested)
            m_arguments.onEndCallRequested();
    });
}

// Tries the prepared page first and opens a new window when there is none or its preparation
// failed. Each wait that is followed by a use of the client is followed by a check of `self` and
// `_isDisposed` first, because either can change while suspended.
QCoro::Task<> WebViewCallClient::initialize()
{
    // Kept rather than guard(): a window that comes after this client went must still be closed.
    QPointer<WebViewCallClient> self(this);
    if (const auto prepared = std::dynamic_pointer_cast<WebViewPreparedPage>(m_arguments.preparedPage)) {
        // The local pointer alone now keeps the page alive through the wait, whatever happens to
        // this client.
        m_arguments.preparedPage.reset();
        QCoro::Task<WebViewPreparedPage::Taken> taking = prepared->take();
        WebViewPreparedPage::Taken taken = co_await std::move(taking);
        // take() gave up ownership, so without this close nobody would be left to close the
        // window.
        if (taken.window && (!self || _isDisposed)) {
            closeDetached(std::move(taken.window));
            co_return;
        }
        if (taken.window) {
            const std::shared_ptr<WebViewWindow> window = taken.window;
            attach(window);
            // What the page posted while it waited ("ready") is read now: "init" follows it.
            for (const QString &text : taken.messages) {
                _onWebMessage(text);
                if (!self || _isDisposed)
                    co_return;
            }
            // Shown only after the replay: if "ready" was among the kept messages, the init
            // message has been posted by now.
            QCoro::Task<> showing = window->show();
            co_await std::move(showing);
            co_return;
        }
        if (!self || _isDisposed)
            co_return;
        logger().d(QStringLiteral("No prepared call page: opening a new one"));
    }
    // On this path a failure reaches the caller as an exception, whereas a failed preparation only
    // leads here.
    if (!m_service || !m_service->isRuntimeAvailable())
        throw TextException(kRuntimeMissing);
    QCoro::Task<QString> starting = CallAssetServer::ensureStarted();
    const QString url = co_await std::move(starting);
    if (!self || _isDisposed)
        co_return;

    QCoro::Task<std::shared_ptr<WebViewWindow>> creating = m_service->createWindow(callWindowConfiguration(false));
    std::shared_ptr<WebViewWindow> window = co_await std::move(creating);
    if (!self || _isDisposed) {
        // Disposed while the window was being made: it goes at once.
        if (window)
            closeDetached(std::move(window));
        co_return;
    }
    // Stored before the next wait so that a dispose() during it finds the window and closes it.
    // The comparison after the wait then stops the launch.
    _webview = window;
    QCoro::Task<> adding = window->addScriptToExecuteOnDocumentCreated(kBridgeScript);
    co_await std::move(adding);
    if (!self || _isDisposed || _webview != window)
        co_return;
    attach(window);
    QCoro::Task<> launching = window->launch(url);
    co_await std::move(launching);
}

// Before "ready" the page could not handle a message, so it is queued in order: a signal that
// arrives while the page loads is sent right after "init".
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
    // The task holds the window itself, because `_webview` may be reset before the script has run.
    startDetached(
        this,
        [window, script = hostMessageScript(message)]() -> GuardedTask {
            try {
                co_await window->evaluateJavaScript(script);
            } catch (const OwnerGoneException &) {
                // The client is gone, which is no script failure: passed on so that the catch-all
                // below does not log it as one.
                throw;
            } catch (...) {
                logger().d(QStringLiteral("evaluateJavaScript failed: ") + describeException(std::current_exception()));
            }
        },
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
    // The key is present even without a name; its value is then JSON null.
    message.insert(QStringLiteral("peerName"), m_arguments.peerName ? QJsonValue(*m_arguments.peerName) : QJsonValue());
    return message;
}

// Completes as soon as the message is queued or posted, not when the page has handled it. The
// three methods below work the same way.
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

// A flag without a value is left out rather than sent as false: true for audio and nothing for
// video gives {"type":"set-remote-media","audioEnabled":true}.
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
    // Set before the first wait, so a second call returns at once. After that wait only the local
    // window is used, no member, so the client may be destroyed meanwhile.
    _isDisposed = true;
    _pendingMessages.clear();
    const std::shared_ptr<WebViewWindow> window = std::move(_webview);
    _webview.reset();
    if (!window)
        co_return;
    // Otherwise the `closed` signal caused by the close below would come back to this client.
    window->disconnect(this);
    try {
        // Sent directly because _postToJs() refuses once the client is disposed. A failure is
        // ignored, so the window is closed even when the page can no longer be reached.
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

// Entry point for live messages and for those replayed from a prepared page. A refused message is
// logged and changes nothing.
void WebViewCallClient::_onWebMessage(const QString &text)
{
    PageMessageReading reading = readPageMessage(text);
    if (!reading.message) {
        // The reason only: a page message may carry a session description.
        logger().w(QStringLiteral("Bad webview message: ") + reading.refusal);
        return;
    }
    // Refers to the local reading, so the payload stays valid during a callback even if that
    // callback destroys the client.
    const PageMessage &message = *reading.message;
    // A callback may end the call and with it this client: nothing of it is used afterwards.
    switch (message.kind) {
    case PageMessage::Kind::ready: {
        // Set first, so that later calls of _post() bypass the queue. If the page reports ready
        // again, it gets a new "init" but not the messages that were already sent.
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
