#pragma once

#include "backend/call/call_peer_client.h"
#include "ui/call/web_view_window.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QStringList>

#include <coroutine>
#include <memory>
#include <vector>

namespace tolvic {

// The call page opened ahead of its call: the call window made hidden, the bridge script added,
// the page launched, and what the page posts kept (it posts "ready" and then waits for "init"),
// until the call's WebViewCallClient takes the window over. Nothing is shown and no device is
// opened before then. Dropping it untaken closes the window, also one still being made.
class WebViewPreparedPage final : public PreparedCallPage {
public:
    // Starts at once. `service` makes the window: as for WebViewCallClient when none is given.
    explicit WebViewPreparedPage(std::shared_ptr<WebViewWindowService> service = {});
    ~WebViewPreparedPage() override;

    struct Taken {
        // None when the preparation failed or the window went away meanwhile.
        std::shared_ptr<WebViewWindow> window;
        // What the page posted so far, in order.
        QStringList messages;
    };
    // Waits for the preparation and hands over its window; a second call gets no window.
    QCoro::Task<Taken> take();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The call page in its own web-view window: opens the window on the page of the call asset
// server, injects the bridge script and exchanges the page's JSON messages. One per call.
class WebViewCallClient final : public QObject, public CallPeerClient {
    Q_OBJECT

public:
    // The script every document of the call window runs first: window.__tolvicSend(s).
    static const QString kBridgeScript;

    // `service` makes the window: the registered WebViewWindowService, else the call-window
    // helper process, when none is given.
    explicit WebViewCallClient(CallPeerClientArguments arguments, std::shared_ptr<WebViewWindowService> service = {});
    ~WebViewCallClient() override;

    QCoro::Task<> initialize() override;
    QCoro::Task<> signal(QJsonObject signal) override;
    QCoro::Task<> activateMedia(CallMode callMode) override;
    QCoro::Task<> ensureRemoteVideoReceiving() override;
    QCoro::Task<> setRemoteMediaState(std::optional<bool> audioEnabled, std::optional<bool> videoEnabled) override;
    QCoro::Task<> dispose() override;

    // A message the page posted (JSON text).
    void _onWebMessage(const QString &text);
    bool isPageReady() const { return _isPageReady; }
    bool isDisposed() const { return _isDisposed; }

    // The data folder of the call window under `supportDirectory` ("webview_window_WebView2").
    static QString _resolveWebView2DataFolder(const QString &supportDirectory);
    // How the call window is made (hidden for a page prepared ahead of its call).
    static WebViewWindowConfiguration callWindowConfiguration(bool hidden);

private:
    // Keeps `window` in `_webview` and listens to it.
    void attach(std::shared_ptr<WebViewWindow> window);
    void _post(QJsonObject message);
    void _postToJs(QJsonObject message);
    QJsonObject initMessage() const;

    CallPeerClientArguments m_arguments;
    std::shared_ptr<WebViewWindowService> m_service;
    std::shared_ptr<WebViewWindow> _webview;
    bool _isPageReady = false;
    bool _isDisposed = false;
    std::vector<QJsonObject> _pendingMessages;
};

} // namespace tolvic
