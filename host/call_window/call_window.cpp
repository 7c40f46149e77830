/*
 * Shows a web page in its own window and lets a controlling program drive it with JSON messages.
 * Requests arrive in handle(), which creates the profile, page and view on "create" and works on
 * them afterwards; replies, page messages and the final "closed" event leave through the writer.
 * The first launched address fixes the allowed pages, and navigation, permissions and page
 * messages are all checked against that one shared record. When the window closes or the input
 * ends, the application quits.
 */
#include "call_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QColor>
#include <QFile>
#include <QPalette>
#include <QPointer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <cstdio>

namespace tolvic::callwindow {

namespace {

// The call page's own background (assets/call/call.css): what the window shows until the page
// has drawn, so that it never opens white.
const QColor kPageBackground(0x10, 0x14, 0x18);

// Flushed at once, so the line is out even if the process ends abruptly afterwards.
void note(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

// Connects the page to the program through Qt WebChannel behind window.chrome.webview.postMessage;
// messages posted before the channel is up are kept and sent in order.
const char kChannelShim[] = R"JS((function () {
  if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') return;
  var queue = [];
  var host = null;
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: function (s) {
      if (host) host.postMessage(String(s)); else queue.push(String(s));
    }
  };
  new QWebChannel(qt.webChannelTransport, function (channel) {
    host = channel.objects.tolvicHost;
    var waiting = queue;
    queue = [];
    waiting.forEach(function (s) { host.postMessage(s); });
  });
})();
)JS";

// Runs before the page's own scripts and in the same JavaScript world, so the page sees the
// objects the script defines. Subframes do not get it.
QWebEngineScript documentScript(const QString &name, const QString &source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

// Reports the view's close event without consuming it: the base filter returns false, so the view
// still closes as usual. It may fire more than once, which windowClosed() tolerates.
class CloseWatcher final : public QObject {
public:
    CloseWatcher(std::function<void()> onClose, QObject *parent)
        : QObject(parent)
        , m_onClose(std::move(onClose))
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close)
            m_onClose();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onClose;
};

} // namespace

// Takes the origin and the first path segment of an address. A missing port is replaced by the
// scheme's default, so an address with an explicit :443 and one without it compare equal under
// https.
AllowedPages AllowedPages::of(const QUrl &url)
{
    AllowedPages pages;
    pages.scheme = url.scheme();
    pages.host = url.host();
    pages.port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    const QString path = url.path();
    // The search starts after the leading slash: "/abc/index.html" gives the prefix "/abc/",
    // closing slash included, so "/abcd/" does not match. A path with no second slash, like
    // "/index.html", becomes the prefix as it is.
    const qsizetype second = path.indexOf(QLatin1Char('/'), 1);
    pages.pathPrefix = second > 0 ? path.left(second + 1) : path;
    return pages;
}

// False for every address until the record has been set.
bool AllowedPages::isOrigin(const QUrl &origin) const
{
    return isSet() && origin.scheme() == scheme && origin.host() == host
           && origin.port(scheme == QLatin1String("https") ? 443 : 80) == port;
}

// The prefix test compares plain text, so "/abc/../other" would pass it; hence any path containing
// two dots in a row is refused.
bool AllowedPages::contains(const QUrl &url) const
{
    return isOrigin(url) && url.path().startsWith(pathPrefix) && !url.path().contains(QLatin1String(".."));
}

// Keeps a pointer to the window's record rather than a copy, because the record is still empty
// when the page is made and is filled in by the first launch.
CallPage::CallPage(QWebEngineProfile *profile, const AllowedPages *allowed, QObject *parent)
    : QWebEnginePage(profile, parent)
    , m_allowed(allowed)
{
    connect(this, &QWebEnginePage::featurePermissionRequested, this, &CallPage::onPermission);
    connect(this, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        // Path and query are left out of the log line, where a token in them would otherwise show
        // up.
        if (!ok)
            note(QStringLiteral("The page did not load: ") + url().toString(QUrl::RemovePath | QUrl::RemoveQuery));
    });
    connect(this, &QWebEnginePage::renderProcessTerminated, this,
            [](RenderProcessTerminationStatus, int code) { note(QStringLiteral("The page's process ended with %1").arg(code)); });
}

// Applies the same rule to the main frame and to subframes. While nothing has been launched the
// record is unset, so every navigation is refused.
bool CallPage::acceptNavigationRequest(const QUrl &url, NavigationType, bool)
{
    if (m_allowed->contains(url))
        return true;
    note(QStringLiteral("Refused navigation to ") + url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment));
    return false;
}

QWebEnginePage *CallPage::createWindow(WebWindowType)
{
    note(QStringLiteral("Refused a new window"));
    // Returning null tells Qt WebEngine that no window will be opened.
    return nullptr;
}

void CallPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message, int line, const QString &)
{
    // Cut to 500 characters, so a page cannot flood the log with one message.
    note(QStringLiteral("[page:%1] ").arg(line) + message.left(500));
}

// Grants only microphone, camera and screen capture, and only to the allowed origin. The request
// carries an origin without a path, so isOrigin() is the test here and not contains(). Each
// request gets an explicit answer, a refusal included.
void CallPage::onPermission(const QUrl &origin, Feature feature)
{
    const bool media = feature == MediaAudioCapture || feature == MediaVideoCapture || feature == MediaAudioVideoCapture
                       || feature == DesktopVideoCapture || feature == DesktopAudioVideoCapture;
    const bool granted = media && m_allowed->isOrigin(origin);
    if (!granted)
        note(QStringLiteral("Refused a permission to ") + origin.toString());
    setFeaturePermission(origin, feature, granted ? PermissionGrantedByUser : PermissionDeniedByUser);
}

HostObject::HostObject(QWebEnginePage *page, const AllowedPages *allowed, Sink sink, QObject *parent)
    : QObject(parent)
    , m_page(page)
    , m_allowed(allowed)
    , m_sink(std::move(sink))
{
}

// Called from JavaScript through the web channel. The page address is checked on every message,
// since the page can change after the channel was set up.
void HostObject::postMessage(const QString &text)
{
    // Only the page at the token address speaks for the call.
    if (!m_allowed->contains(m_page->url())) {
        note(QStringLiteral("Dropped a message from a page outside the call"));
        return;
    }
    // The program reads no page message this long: it does not cross the pipe either.
    if (text.size() > kMaxMessageLength) {
        note(QStringLiteral("Dropped a page message of %1 characters").arg(text.size()));
        return;
    }
    m_sink(text);
}

CallWindow::CallWindow(Writer writer, QObject *parent)
    : QObject(parent)
    , m_write(std::move(writer))
{
}

// The page uses the profile, so it has to be gone before the profile, which is a child of this
// object and is deleted after this body. The view goes first, as it displays the page. Without a
// "create" both deletes act on null and do nothing.
CallWindow::~CallWindow()
{
    delete m_view;
    m_view = nullptr;
    delete m_page;
    m_page = nullptr;
}

// An empty error text means success. The id repeats the one in the request, so the program can
// match the two.
void CallWindow::reply(int id, const QString &error)
{
    QJsonObject message{{QStringLiteral("event"), QStringLiteral("reply")}, {QStringLiteral("id"), id}};
    if (!error.isEmpty())
        message.insert(QStringLiteral("error"), error);
    m_write(message);
}

// Runs one request. Every operation answers with a reply except "close", which is answered by the
// "closed" event. A request without an id is handled as id 0.
void CallWindow::handle(const QJsonObject &message)
{
    const QString op = message.value(QStringLiteral("op")).toString();
    const int id = message.value(QStringLiteral("id")).toInt();
    if (op == QLatin1String("create")) {
        if (m_view) {
            reply(id, QStringLiteral("The window exists already"));
            return;
        }
        create(message);
        reply(id);
        return;
    }
    if (op == QLatin1String("close")) {
        // The close event already leads to windowClosed() through the watcher; the direct call
        // below then finds the flag set and does nothing.
        if (m_view)
            m_view->close();
        // A window never shown may close without a close event.
        windowClosed();
        return;
    }
    if (!m_view || m_closed) {
        reply(id, QStringLiteral("The window is closed"));
        return;
    }
    if (op == QLatin1String("addScript")) {
        // Takes effect for documents created from now on, so a script meant for the first page
        // must be added before "launch".
        m_page->scripts().insert(documentScript(QStringLiteral("program-%1").arg(id), message.value(QStringLiteral("script")).toString()));
        reply(id);
    } else if (op == QLatin1String("launch")) {
        const QUrl url(message.value(QStringLiteral("url")).toString());
        if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
            reply(id, QStringLiteral("Not a page address"));
            return;
        }
        // The first page launched fixes where the window may go.
        if (!m_allowed.isSet())
            m_allowed = AllowedPages::of(url);
        // The allowed pages must be set before this call, or acceptNavigationRequest() would
        // refuse the load. The reply only says that loading was requested; a failure is logged
        // later. A second launch does not widen the allowed pages.
        m_view->load(url);
        reply(id);
    } else if (op == QLatin1String("show")) {
        if (m_maximized)
            m_view->showMaximized();
        else
            m_view->show();
        reply(id);
    } else if (op == QLatin1String("evaluate")) {
        // The script finishes later, possibly after this object is gone, so the callback holds a
        // guarded pointer. The script's value is not passed on; the reply only marks its end.
        QPointer<CallWindow> self(this);
        m_page->runJavaScript(message.value(QStringLiteral("script")).toString(), QWebEngineScript::MainWorld,
                              [self, id](const QVariant &) {
                                  if (self)
                                      self->reply(id);
                              });
    } else {
        reply(id, QStringLiteral("Unknown operation"));
    }
}

void CallWindow::create(const QJsonObject &message)
{
    const QString folder = message.value(QStringLiteral("userDataFolder")).toString();
    if (folder.isEmpty()) {
        // A profile without a name is off the record: cookies and storage stay in memory and end
        // with it.
        m_profile = new QWebEngineProfile(this);
    } else {
        QDir().mkpath(folder);
        // Only the owner may enter the folder, as it holds the profile's cookies and storage.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_profile = new QWebEngineProfile(QStringLiteral("call"), this);
        m_profile->setPersistentStoragePath(folder);
        m_profile->setCachePath(QDir(folder).filePath(QStringLiteral("cache")));
    }
    if (message.value(QStringLiteral("excludeFromCapture")).toBool())
        note(QStringLiteral("Screen-capture protection is not available on this platform: the call window can be captured"));

    // Created without a parent, so that the destructor decides when it goes relative to the
    // profile.
    m_page = new CallPage(m_profile, &m_allowed, nullptr);
    m_page->setBackgroundColor(kPageBackground);
    // Lets call audio and video start without a click in the page.
    m_page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    m_page->settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
    m_page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    m_page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);

    QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (channelScript.open(QIODevice::ReadOnly)) {
        // The library goes in ahead of the shim, which gives up at once if QWebChannel is not
        // defined when it runs.
        m_page->scripts().insert(documentScript(QStringLiteral("qwebchannel"), QString::fromUtf8(channelScript.readAll())));
        m_page->scripts().insert(documentScript(QStringLiteral("channel-shim"), QString::fromUtf8(kChannelShim)));
    } else {
        note(QStringLiteral("qwebchannel.js is missing: the page cannot reach the program"));
    }
    m_channel = new QWebChannel(this);
    auto *host = new HostObject(
        m_page, &m_allowed,
        [this](const QString &text) {
            m_write(QJsonObject{{QStringLiteral("event"), QStringLiteral("message")}, {QStringLiteral("text"), text}});
        },
        this);
    // The name must match the one the shim looks up in channel.objects.
    m_channel->registerObject(QStringLiteral("tolvicHost"), host);
    // Has to be the world the scripts run in, or the shim would not find qt.webChannelTransport.
    m_page->setWebChannel(m_channel, QWebEngineScript::MainWorld);

    m_view = new QWebEngineView();
    QPalette palette = m_view->palette();
    palette.setColor(QPalette::Window, kPageBackground);
    m_view->setPalette(palette);
    m_view->setAutoFillBackground(true);
    m_view->setPage(m_page);
    // Closing must not delete the view: m_view is still used afterwards, and the destructor
    // deletes it.
    m_view->setAttribute(Qt::WA_DeleteOnClose, false);
    // The watcher is a child of the view and goes with it.
    m_view->installEventFilter(new CloseWatcher([this] { windowClosed(); }, m_view));
    m_view->setWindowTitle(message.value(QStringLiteral("title")).toString());
    // Missing sizes fall back to 960 by 640, and a missing position to 0, 0.
    m_view->resize(message.value(QStringLiteral("width")).toInt(960), message.value(QStringLiteral("height")).toInt(640));
    m_view->move(message.value(QStringLiteral("x")).toInt(), message.value(QStringLiteral("y")).toInt());
    m_maximized = message.value(QStringLiteral("maximized")).toBool();
    // A hidden window gets its page (and the browser its processes) now and is shown by "show".
    if (message.value(QStringLiteral("hidden")).toBool())
        return;
    if (m_maximized)
        m_view->showMaximized();
    else
        m_view->show();
}

// Reached from the close event, the "close" request and the end of input, often twice for one
// closing. The flag lets only the first call through, so "closed" is written once.
void CallWindow::windowClosed()
{
    if (m_closed)
        return;
    m_closed = true;
    m_write(QJsonObject{{QStringLiteral("event"), QStringLiteral("closed")}});
    // Queued, so the quit happens after the current event or request has been finished.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

// Treats the end of the program's input like a "close" request. It quits the application even if
// no window was ever created.
void CallWindow::inputEnded()
{
    if (m_view && !m_closed)
        m_view->close();
    windowClosed();
}

} // namespace tolvic::callwindow
