#pragma once

#include "ui/call/call_peer_client.h"
#include "ui/call/web_view_window.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

namespace tolvic {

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

private:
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
