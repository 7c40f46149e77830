#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>

#include <functional>
#include <memory>

class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;

namespace tolvic::callwindow {

// What the page may reach: pages of one origin under one path (the call asset server's token
// path), set by the first launch.
struct AllowedPages {
    QString scheme;
    QString host;
    int port = -1;
    QString pathPrefix;

    static AllowedPages of(const QUrl &url);
    bool contains(const QUrl &url) const;
    bool isOrigin(const QUrl &origin) const;
    bool isSet() const { return port >= 0; }
};

// The page of the call window: navigation, new windows and device permissions are limited to
// the allowed pages.
class CallPage final : public QWebEnginePage {
    Q_OBJECT

public:
    CallPage(QWebEngineProfile *profile, const AllowedPages *allowed, QObject *parent);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int line, const QString &source) override;

private:
    void onPermission(const QUrl &origin, Feature feature);

    const AllowedPages *m_allowed;
};

// The object the page reaches through Qt WebChannel ("tolvicHost"): postMessage(text).
class HostObject final : public QObject {
    Q_OBJECT

public:
    using Sink = std::function<void(const QString &)>;
    // Longer messages are dropped (the program refuses them too).
    static constexpr qsizetype kMaxMessageLength = 64 * 1024;
    HostObject(QWebEnginePage *page, const AllowedPages *allowed, Sink sink, QObject *parent);

public slots:
    void postMessage(const QString &text);

private:
    QWebEnginePage *m_page;
    const AllowedPages *m_allowed;
    Sink m_sink;
};

// The call window and its protocol with the program: one JSON object per line.
class CallWindow final : public QObject {
    Q_OBJECT

public:
    using Writer = std::function<void(const QJsonObject &)>;
    explicit CallWindow(Writer writer, QObject *parent = nullptr);
    ~CallWindow() override;

    void handle(const QJsonObject &message);
    // The program's side ended: the window closes.
    void inputEnded();

private:
    void reply(int id, const QString &error = QString());
    void create(const QJsonObject &message);
    void windowClosed();

    Writer m_write;
    AllowedPages m_allowed;
    QWebEngineProfile *m_profile = nullptr;
    QWebEngineView *m_view = nullptr;
    CallPage *m_page = nullptr;
    QWebChannel *m_channel = nullptr;
    bool m_closed = false;
    bool m_maximized = false;
};

} // namespace tolvic::callwindow
