#pragma once

#include "application_entry.h"
#include "tolvic_engine/engine.h"
#include "tolvic_engine/method_channel.h"
#include "window_lifecycle.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWindow>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvic::host {

// The host's top-level window on Linux. Creating it starts the engine (messenger, plug-ins, the
// utils channel) and the application's entry with the program's arguments; the window the
// application's root view presents becomes the host window: titled, placed at its logical
// origin and size (Qt scales logical units to the screen's DPI), its title bar following the
// system's light or dark mode, and visible only once its first frame is drawn. Closing it
// releases the engine and, when asked, ends the event loop with status 0.
class HostWindow : public QObject {
    Q_OBJECT
public:
    using Entry = ApplicationEntry;

    HostWindow(std::vector<std::string> entryArguments, Entry entry, QObject *parent = nullptr);
    ~HostWindow() override;

    // False when the engine could not be started. The window itself comes when the
    // application presents its root view.
    bool CreateHostWindow(const QString &title, const QPoint &origin, const QSize &size);
    void CloseHostWindow();
    bool ShowHostWindow();
    void SetExitOnClose(bool quitOnClose);

    QWindow *windowHandle() const { return m_window; }
    bool isShown() const { return m_shown; }
    engine::Engine *engine() const { return m_engine.get(); }

    // The system's apps mode as "apps use light theme" (1 light, 0 dark), read from the palette
    // the platform theme gives the application.
    static std::optional<uint32_t> appsUseLightTheme();
    // On X11, tells the window manager which title bar variant to draw (_GTK_THEME_VARIANT).
    static void ApplyTitleBarTheme(QWindow *window);

signals:
    // The window's first frame is drawn and the window is visible.
    void windowShown();
    // The application's entry failed; nothing will be shown.
    void startFailed(QString reason);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void adopt(QWindow *window);
    void OnWindowClosing();

    WindowLifecycle m_lifecycle;
    std::vector<std::string> m_entryArguments;
    Entry m_entry;
    QString m_title;
    QPoint m_origin;
    QSize m_size;
    std::unique_ptr<engine::Engine> m_engine;
    std::unique_ptr<engine::MethodChannel> m_utilsChannel;
    QPointer<QWindow> m_window;
    QMetaObject::Connection m_firstFrame;
    bool m_shown = false;
};

} // namespace tolvic::host
