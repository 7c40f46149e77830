/*
 * Embeds the application's Qt view in a native Win32 window. OnWindowCreated sets up the engine,
 * the messenger and the presenter, then calls the entry. A presented view passes through attach()
 * and revealAfterFirstFrame(), which keeps the window at zero alpha until a Quick view has swapped
 * a frame. OnWindowClosing undoes this, detaching the view before its container is deleted.
 */
#include "engine_window_win.h"

#include "backend/async/detached.h"
#include "backend/platform/host_view.h"
#include "backend/platform/method_channel.h"
#include "plugin_registrant.h"
#include "utils_channel.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>

#include <cstdio>

namespace tolvic::host {

EngineWindow::EngineWindow(std::vector<std::string> entryArguments, ApplicationEntry entry)
    : m_entryArguments(std::move(entryArguments))
    , m_entry(std::move(entry))
{
}

EngineWindow::~EngineWindow()
{
    // The base destructor can no longer reach this override, so the teardown runs here.
    OnWindowClosing();
}

bool EngineWindow::OnWindowCreated()
{
    if (!Win32Window::OnWindowCreated() || !m_entry)
        return false;
    m_engine = std::make_unique<engine::Engine>();
    RegisterNativePlugins(*m_engine);
    m_utilsChannel = installUtilsChannel(m_engine->messenger(), makeSystemCaptureAffinity());
    MethodChannel::setMessenger(m_engine->messenger());
    HostView::setPresenter([this](QWindow *view) { attach(view); });
    // The entry is called within this statement, so the messenger and the presenter must already
    // be in place for whatever it does first.
    startDetached(m_entry(m_entryArguments), QStringLiteral("The application's entry"), [](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "TolvicDesktop: the application could not start: %s\n", e.what());
        } catch (...) {
        }
        QCoreApplication::exit(1);
    });
    return true;
}

void EngineWindow::attach(QWindow *view)
{
    if (!windowHandle() || m_view == view)
        return;
    m_view = view;
    // The host's window as a Qt window, so that the view becomes its child like any Qt window.
    m_container = QWindow::fromWinId(reinterpret_cast<WId>(windowHandle()));
    view->setParent(m_container);
    view->setFlags(view->flags() | Qt::FramelessWindowHint);
    view->show();
    AttachChildView(reinterpret_cast<HWND>(view->winId()));
    revealAfterFirstFrame();
}

void EngineWindow::revealAfterFirstFrame()
{
    HWND window = windowHandle();
    auto *quick = qobject_cast<QQuickWindow *>(m_view.data());
    if (!quick) {
        ShowHostWindow();
        return;
    }
    // A child only draws while its top-level is shown: show it fully transparent until the
    // first frame is drawn.
    SetWindowLongPtrW(window, GWL_EXSTYLE, GetWindowLongPtrW(window, GWL_EXSTYLE) | WS_EX_LAYERED);
    SetLayeredWindowAttributes(window, 0, 0, LWA_ALPHA);
    ShowHostWindow();
    // Queued, so that the handler runs on the view's thread even when a render thread emits the
    // signal. It disconnects itself because later frames need no reveal.
    m_firstFrame = QObject::connect(
        quick, &QQuickWindow::frameSwapped, quick,
        [this, window] {
            QObject::disconnect(m_firstFrame);
            SetLayeredWindowAttributes(window, 0, 255, LWA_ALPHA);
            SetWindowLongPtrW(window, GWL_EXSTYLE, GetWindowLongPtrW(window, GWL_EXSTYLE) & ~WS_EX_LAYERED);
            // Dropping the layered style leaves the window in need of a full repaint, children and
            // frame included.
            RedrawWindow(window, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_FRAME | RDW_ALLCHILDREN);
        },
        Qt::QueuedConnection);
    quick->update();
}

void EngineWindow::OnWindowClosing()
{
    QObject::disconnect(m_firstFrame);
    // Another window may have installed its own messenger since; that one is left alone.
    if (m_engine && MethodChannel::messenger() == m_engine->messenger())
        MethodChannel::setMessenger(nullptr);
    HostView::setPresenter({});
    if (m_view) {
        m_view->hide();
        // A QWindow deletes its children, so without this the delete of m_container would take the
        // view along.
        m_view->setParent(nullptr);
    }
    m_view = nullptr;
    delete m_container;
    m_container = nullptr;
    m_utilsChannel.reset();
    m_engine.reset();
}

LRESULT EngineWindow::HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // postEvent takes ownership of the event.
    if (message == WM_FONTCHANGE)
        QGuiApplication::postEvent(qGuiApp, new QEvent(QEvent::ApplicationFontChange));
    return Win32Window::HandleWindowMessage(window, message, wparam, lparam);
}

} // namespace tolvic::host
