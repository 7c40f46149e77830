#pragma once

#include "application_entry.h"
#include "tolvic_engine/engine.h"
#include "tolvic_engine/method_channel.h"
#include "win32_window_win.h"

#include <QMetaObject>
#include <QPointer>
#include <QWindow>

#include <memory>
#include <string>
#include <vector>

namespace tolvic::host {

// The Windows host window: a Win32Window whose client area holds the application's root view.
// Creating it starts the engine (messenger, plug-ins, utils channel) and the application's
// entry; the view the application presents becomes the child of the window, which is made
// visible once the view has drawn its first frame.
class EngineWindow : public Win32Window {
public:
    EngineWindow(std::vector<std::string> entryArguments, ApplicationEntry entry);
    ~EngineWindow() override;

protected:
    bool OnWindowCreated() override;
    void OnWindowClosing() override;
    LRESULT HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;

private:
    void attach(QWindow *view);
    void revealAfterFirstFrame();

    std::vector<std::string> m_entryArguments;
    ApplicationEntry m_entry;
    std::unique_ptr<engine::Engine> m_engine;
    std::unique_ptr<engine::MethodChannel> m_utilsChannel;
    QPointer<QWindow> m_view;
    QWindow *m_container = nullptr;
    QMetaObject::Connection m_firstFrame;
};

} // namespace tolvic::host
