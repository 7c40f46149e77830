#pragma once

#include "command_queue.h"
#include "window_view.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tolvic::driver {

// Drives one window the way a user does and tells what it shows. Items are found by their
// accessible name and role as WindowView reads them, narrowed where names repeat:
//   role=ROLE   its accessible role ("Button", "StaticText", "EditableText", …)
//   in=NAME     inside the item, list or dialog of that accessible name
//   text=TEXT   showing that text itself or in an item inside it
//   nth=N       the N-th (from 0) of several matches, in the order of the item tree
//   name=NAME   the name itself, where it looks like an option
//   match=contains   NAME is only part of the name (a name that changes: "Page 3 of 8")
// An action waits (timeout=MS, 15000 by default) until exactly one shown item matches (and, to
// be clicked, is enabled); otherwise it fails with what it looked for and what the window showed.
//
// Commands (each answers one event named after it, with "ok"):
//   click SELECTOR [button=left|right|middle] [count=1|2]   a click at the item's visible centre
//   focus SELECTOR        Tab (up to 100 presses) until the item holds the keyboard focus
//   hover SELECTOR        moves the pointer onto the item's visible centre, no button held (its
//                         tooltip shows; a tooltip is a ToolTip named by its text)
//   type TEXT             types into the item holding the keyboard focus, key by key
//   key KEYS [count=N]    presses keys: "Escape", "Return", "Ctrl+A", "Shift+Tab", …; answers
//                         "pressedAtMs": when the first key went in
//                         (times "…AtMs" are milliseconds of the machine's monotonic clock,
//                         CLOCK_MONOTONIC: the same in every process of the machine)
//   scroll SELECTOR [steps=N]   turns the mouse wheel over the item, N notches (negative: up)
//   drag SELECTOR by=DX,DY [from=FX,FY steps=N property=NAME...]
//                         presses the left button on the item (at FX,FY, fractions of its shown
//                         rectangle; 0.5,0.5 by default), moves the pointer by DX,DY pixels in N
//                         moves (10), the window drawing a frame after each, and releases it
//                         there; answers "moves": the pointer and the item's properties after
//                         each move, and "released": its properties after the release
//   drop SELECTOR file=PATH...  drags files from outside onto the item and drops them
//   wait-text TEXT [role= in= match=exact|contains bold=PART gone=1 drawn=1 timeout=]
//                         until a shown item, or an alert or a tooltip by its name, reads TEXT
//                         (bold=: and draws PART of it bold; gone=1: until none does); drawn=1: until a frame
//                         whose scene had it (checked as each frame is synchronised) is swapped,
//                         and answers that swap's time as "drawnAtMs" (and "waitedFromMs",
//                         when the wait began)
//   wait-row LIST TEXT... [at=N gone=1 timeout=]
//                         until a row of the list shows every TEXT (at=N: as its N-th shown row)
//   wait-route ROUTE [timeout=]
//   wait-change SELECTOR [changes=N timeout=]
//                         until the item's picture has changed N times (2 by default): the window
//                         is drawn again and again and the item's part of it compared with the
//                         drawing before (an animation runs, a picture moves on)
//   dump                  what the window shows (WindowView::toJson) and the route
//   screenshot PATH       the window's picture as PNG
//   resize WIDTH HEIGHT   the window's size in logical pixels, as a user drags it
//   choose-file PATH [timeout=]   answers the open file dialog (Qt Quick's own, open or save) as a
//                         user does: Ctrl+L, the path typed into its location field, Return; waits
//                         until the dialog has closed (a path an open dialog refuses leaves it open:
//                         the command fails, "Cancel" closes it). Answers the dialog's title and
//                         the file it took ("selected").
//   close-window TITLE [timeout=]   closes another top-level window on the same X server (the
//                         call window of the program's helper) as its close button does, and
//                         waits until it is gone
//   windows TITLE         how many top-level windows of that title are shown on the same X
//                         server now ("count"; a window made but not shown is not counted)
//   read SELECTOR property=NAME... [timeout=]
//                         the item's properties as JSON ("value", or "viewModel.durationMs"
//                         through properties that hold objects)
//   wait-property SELECTOR property=NAME (equals=V | not=V | above=N | below=N) [timeout=]
//                         until the one item matching reads so (the item is looked for again
//                         each time: its name may change meanwhile)
//   color SELECTOR [near=#RRGGBB tolerance=N timeout=]
//                         the colour the middle half of the item shows in the window's picture
//                         (each channel's median); with near=, until it is within N (24) of it
//   opened-urls [clear=1] the links and files the program asked to open since the start (or the
//                         last clear=1), in order (with captureExternalOpens)
// Typed text is never printed back. A wait that times out answers "ok": false with "waitedFor"
// and "saw" (the screen as dumped).
class WindowDriver : public QObject {
    Q_OBJECT

public:
    using Sink = std::function<void(const QJsonObject &event)>;

    WindowDriver(console::CommandQueue &queue, Sink sink, QObject *parent = nullptr);
    ~WindowDriver() override;

    void setWindow(QQuickWindow *window);
    QQuickWindow *window() const { return m_window; }
    // Where the current route comes from (empty when unknown).
    void setRouteSource(std::function<QString()> source) { m_route = std::move(source); }
    void setDefaultTimeout(int timeoutMs) { m_defaultTimeoutMs = timeoutMs; }

    // Takes over opening links and files (http, https, file, mailto, tel, sms, ftp): each is
    // reported as {"event": "openUrl", "url": …}, kept for opened-urls, and nothing is launched.
    void captureExternalOpens();

    // The screen as dump shows it.
    QJsonObject screen() const;

public slots:
    void openUrl(const QUrl &url);

private:
    struct Arguments;
    struct Selector;
    struct Found;

    QCoro::Task<> click(QStringList arguments);
    QCoro::Task<> focus(QStringList arguments);
    QCoro::Task<> hover(QStringList arguments);
    QCoro::Task<> type(QStringList arguments);
    QCoro::Task<> key(QStringList arguments);
    QCoro::Task<> scroll(QStringList arguments);
    QCoro::Task<> drag(QStringList arguments);
    QCoro::Task<> drop(QStringList arguments);
    QCoro::Task<> waitText(QStringList arguments);
    QCoro::Task<> waitRow(QStringList arguments);
    QCoro::Task<> waitRoute(QStringList arguments);
    QCoro::Task<> waitChange(QStringList arguments);
    QCoro::Task<> dump(QStringList arguments);
    QCoro::Task<> screenshot(QStringList arguments);
    QCoro::Task<> resize(QStringList arguments);
    QCoro::Task<> closeWindow(QStringList arguments);
    QCoro::Task<> windows(QStringList arguments);
    QCoro::Task<> read(QStringList arguments);
    QCoro::Task<> waitProperty(QStringList arguments);
    QCoro::Task<> color(QStringList arguments);
    QCoro::Task<> openedUrls(QStringList arguments);
    QCoro::Task<> chooseFile(QStringList arguments);

    // Checks the window until `check` answers true or `timeoutMs` passed; false then.
    QCoro::Task<bool> waitUntil(std::function<bool(const WindowView &view)> check, int timeoutMs);
    // Checks each frame's scene as it is synchronised until `check` answers true, and answers the
    // time (monotonicMs) at which that frame was swapped; none when no such frame came in time.
    QCoro::Task<std::optional<double>> waitUntilDrawn(std::function<bool(const WindowView &view)> check, int timeoutMs);
    // The index of the one shown item `selector` names (enabled and not covered, when it must be
    // clicked); -1 with the reason in `problem` otherwise.
    static int chooseOne(const WindowView &view, const Selector &selector, bool mustBeEnabled, QString &problem);
    // Waits for the one item `selector` names; none (after reporting the failure) when it never shows.
    QCoro::Task<std::optional<Found>> find(QString command, Selector selector, bool mustBeEnabled, int timeoutMs);

    void answer(const QString &command, QJsonObject out);
    void fail(const QString &command, const QString &error, QJsonObject out = QJsonObject());
    QString currentRoute() const;
    // Makes the window the one that takes keyboard input, as a user's click on it does.
    void activate();

    console::CommandQueue &m_queue;
    Sink m_sink;
    QPointer<QQuickWindow> m_window;
    std::function<QString()> m_route;
    int m_defaultTimeoutMs = 15000;
    bool m_capturing = false;
    // The wheel's notches carry times of their own, always later than the one before.
    QElapsedTimer m_inputClock;
    quint64 m_lastWheelTimestamp = 0;
    // What openUrl was asked to open, for opened-urls.
    QStringList m_openedUrls;
};

} // namespace tolvic::driver
