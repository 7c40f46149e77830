/*
 * Runs the application's engine and turns the window that its root view presents into the host
 * window. CreateHostWindow sets up the engine, messenger and presenter and calls the entry;
 * adopt() takes the presented window, and ShowHostWindow makes it opaque and visible, for a Quick
 * window after its first swapped frame. A close event comes back through eventFilter, which
 * releases the engine and hides the window. m_window does not own the window; it is null before
 * adoption and after closing.
 */
#include "host_window.h"

#include "backend/async/detached.h"
#include "backend/platform/host_view.h"
#include "backend/platform/method_channel.h"
#include "plugin_registrant.h"
#include "utils_channel.h"
#include "window_metrics.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace tolvic::host {

HostWindow::HostWindow(std::vector<std::string> entryArguments, Entry entry, QObject *parent)
    : QObject(parent)
    , m_entryArguments(std::move(entryArguments))
    , m_entry(std::move(entry))
{
}

HostWindow::~HostWindow()
{
    m_lifecycle.release();
    CloseHostWindow();
}

bool HostWindow::CreateHostWindow(const QString &title, const QPoint &origin, const QSize &size)
{
    CloseHostWindow();
    m_title = title;
    m_origin = origin;
    m_size = size;

    m_engine = std::make_unique<engine::Engine>();
    RegisterNativePlugins(*m_engine);
    m_utilsChannel = installUtilsChannel(m_engine->messenger(), makeSystemCaptureAffinity());
    MethodChannel::setMessenger(m_engine->messenger());

    // The presenter and the failure handler may be called after this object is gone; the guarded
    // pointer is null then and they do nothing to it.
    QPointer<HostWindow> self(this);
    HostView::setPresenter([self](QWindow *window) {
        if (self)
            self->adopt(window);
    });
    if (!m_entry)
        return false;
    startDetached(m_entry(m_entryArguments), QStringLiteral("The application's entry"), [self](std::exception_ptr failure) {
        QString reason = QStringLiteral("unknown failure");
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            reason = QString::fromUtf8(e.what());
        } catch (...) {
        }
        if (self)
            emit self->startFailed(reason);
    });
    return true;
}

void HostWindow::adopt(QWindow *window)
{
    if (m_window == window)
        return;
    m_window = window;
    // Lets windowShown be emitted again for a newly presented window.
    m_shown = false;
    window->setTitle(m_title);
    window->setGeometry(QRect(m_origin, m_size));
    window->installEventFilter(this);
    ApplyTitleBarTheme(window);

    auto *quick = qobject_cast<QQuickWindow *>(window);
    if (!quick) {
        ShowHostWindow();
        return;
    }
    // Mapped but see-through until the first frame is on screen (where the platform has window
    // opacity; elsewhere the window appears as it is mapped).
    m_firstFrame = connect(
        quick, &QQuickWindow::frameSwapped, this,
        [this] {
            // The queued call arrives on this object's thread even if the frame was swapped on a
            // render thread.
            disconnect(m_firstFrame);
            ShowHostWindow();
        },
        Qt::QueuedConnection);
    quick->setOpacity(0.0);
    quick->setVisible(true);
    quick->update();
}

bool HostWindow::ShowHostWindow()
{
    if (!m_window)
        return false;
    m_window->setOpacity(1.0);
    m_window->setVisible(true);
    // Later calls make the window visible again without a second signal.
    if (!m_shown) {
        m_shown = true;
        emit windowShown();
    }
    return true;
}

void HostWindow::SetExitOnClose(bool quitOnClose)
{
    m_lifecycle.setQuitOnClose(quitOnClose);
}

void HostWindow::OnWindowClosing()
{
    disconnect(m_firstFrame);
    // The messenger is cleared if it is still this engine's; one installed by another window
    // stays.
    if (m_engine && MethodChannel::messenger() == m_engine->messenger())
        MethodChannel::setMessenger(nullptr);
    HostView::setPresenter({});
    // The channel was built on the engine's messenger, so it goes before the engine.
    m_utilsChannel.reset();
    // Releasing the engine destroys the plug-ins.
    m_engine.reset();
}

void HostWindow::CloseHostWindow()
{
    OnWindowClosing();
    if (m_window) {
        m_window->removeEventFilter(this);
        m_window = nullptr;
    }
    m_shown = false;
}

bool HostWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Close: {
        // CloseHostWindow clears m_window, so the pointer is kept to hide the window afterwards.
        QWindow *window = m_window;
        CloseHostWindow();
        window->setVisible(false);
        if (m_lifecycle.quitOnClose())
            QCoreApplication::exit(0);
        // Consumes the event: the window is already hidden and does not handle the close itself.
        return true;
    }
    case QEvent::ApplicationPaletteChange:
    case QEvent::ThemeChange:
        ApplyTitleBarTheme(m_window);
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

std::optional<uint32_t> HostWindow::appsUseLightTheme()
{
    if (!qGuiApp)
        return std::nullopt;
    const QPalette palette = QGuiApplication::palette();
    // A background at least as light as its text counts as light: 255 against 0 gives 1, 30
    // against 220 gives 0.
    return palette.color(QPalette::Window).lightness() >= palette.color(QPalette::WindowText).lightness() ? 1u : 0u;
}

void HostWindow::ApplyTitleBarTheme(QWindow *window)
{
    const std::optional<bool> dark = darkTitleBarFor(appsUseLightTheme());
    if (!window || !dark || !qGuiApp)
        return;
    // Null when Qt runs on another platform, such as Wayland; the title bar is then left alone.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t *connection = x11->connection();
    const auto atom = [connection](const char *name) -> xcb_atom_t {
        // Waits for the server's answer. The 0 asks the server to create a missing atom, and the
        // reply is the caller's to free.
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    };
    const xcb_atom_t variant = atom("_GTK_THEME_VARIANT");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE)
        return;
    const char *value = *dark ? "dark" : "light";
    // Format 8 counts the length in bytes, so "dark" is sent as 4, without its terminator.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()), variant, utf8, 8,
                        static_cast<uint32_t>(std::strlen(value)), value);
    // Requests are buffered by xcb; the flush sends the change now.
    xcb_flush(connection);
}

} // namespace tolvic::host
