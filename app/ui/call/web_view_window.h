#pragma once

#include <QObject>
#include <QPoint>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tolvic {

// How a web-view window is made.
struct WebViewWindowConfiguration {
    int width = 960;
    int height = 640;
    QString title;
    int titleBarHeight = 0;
    int titleBarTopPadding = 0;
    // Where the browser engine keeps its data.
    QString userDataFolder;
    bool maximized = false;
    QPoint position;
    // Take position and size from a stored placement instead of the values above.
    bool usePlacement = false;
    // Keep the window out of screen captures.
    bool excludeFromCapture = false;
    // Made without showing it (its page can load meanwhile); show() brings it up.
    bool hidden = false;
};

// One web-view window: a page that posts text messages to the program and runs scripts it is
// given. `closed` is emitted once when the window went away (also when the user closed it).
class WebViewWindow : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~WebViewWindow() override = default;

    // Runs `script` at the creation of every document of the window, before the page's own scripts.
    virtual QCoro::Task<> addScriptToExecuteOnDocumentCreated(QString script) = 0;
    virtual QCoro::Task<> launch(QString url) = 0;
    // Shows a window that was made hidden; nothing for one that is shown.
    virtual QCoro::Task<> show() = 0;
    // Completes when the page ran the script; fails when the window is gone.
    virtual QCoro::Task<> evaluateJavaScript(QString script) = 0;
    virtual QCoro::Task<> close() = 0;

signals:
    void webMessageReceived(const QString &text);
    void closed();
};

// The platform's web-view windows.
class WebViewWindowService {
public:
    virtual ~WebViewWindowService() = default;

    virtual bool isRuntimeAvailable() const = 0;
    virtual QCoro::Task<std::shared_ptr<WebViewWindow>> createWindow(WebViewWindowConfiguration configuration) = 0;
};

} // namespace tolvic
