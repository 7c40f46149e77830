#pragma once

#include "window_lifecycle.h"

#include <windows.h>

#include <string>

namespace tolvic::host {

// A top-level Win32 window of the class "ENGINE_RUNNER_WIN32_WINDOW": created hidden at the
// monitor's DPI, its title bar following the system's light or dark apps mode, holding one
// child view over its whole client area. Closing it can end the message loop.
class Win32Window {
public:
    struct Point {
        unsigned x;
        unsigned y;
    };
    struct Size {
        unsigned width;
        unsigned height;
    };

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window &) = delete;
    Win32Window &operator=(const Win32Window &) = delete;

    // Origin and size in logical units; false when no window results or OnWindowCreated fails.
    bool CreateHostWindow(const std::wstring &title, const Point &origin, const Size &size);
    void CloseHostWindow();
    bool ShowHostWindow();
    void AttachChildView(HWND content);
    RECT ClientBounds() const;
    void SetExitOnClose(bool quitOnClose);

    HWND windowHandle() const { return m_windowHandle; }
    HWND childContent() const { return m_childContent; }

    static const wchar_t *windowClassName();
    // Sets the immersive dark-mode attribute from "AppsUseLightTheme"; an unreadable setting changes nothing.
    static void ApplyTitleBarTheme(HWND window);

protected:
    virtual LRESULT HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool OnWindowCreated() { return true; }
    virtual void OnWindowClosing() {}

private:
    static LRESULT CALLBACK StaticWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static Win32Window *fromHandle(HWND window);
    static double monitorDpi(HMONITOR monitor);

    WindowLifecycle m_lifecycle;
    HWND m_windowHandle = nullptr;
    HWND m_childContent = nullptr;
};

} // namespace tolvic::host
