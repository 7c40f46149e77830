/*
 * Creates a top-level window, routes its messages to a C++ object and keeps one child window
 * fitted to its client area. CreateWindowExW carries the object's pointer into WM_NCCREATE, where
 * StaticWindowProc stores it in the window's user data; later messages reach the virtual
 * HandleWindowMessage through it. Closing works from both ends: CloseHostWindow destroys the
 * window, and WM_DESTROY calls CloseHostWindow, with m_windowHandle cleared first to prevent a
 * second DestroyWindow. WindowLifecycle decides when the shared window class is registered or
 * unregistered.
 */
#include "win32_window_win.h"

#include "window_metrics.h"

#include <dwmapi.h>

#include <optional>

namespace tolvic::host {

namespace {

constexpr wchar_t kWindowClassName[] = L"ENGINE_RUNNER_WIN32_WINDOW";
constexpr int kIconResource = 101;
constexpr DWORD kDwmUseImmersiveDarkMode = 20;
constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

void enableNonClientDpiScaling(HWND window)
{
    HMODULE user32 = LoadLibraryW(L"User32.dll");
    if (!user32)
        return;
    using EnableNonClientDpiScalingFunction = BOOL(WINAPI *)(HWND);
    // Looked up at run time, so the program still starts where User32.dll lacks this function; the
    // step is then skipped.
    auto enable =
        reinterpret_cast<EnableNonClientDpiScalingFunction>(reinterpret_cast<void *>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable)
        enable(window);
    FreeLibrary(user32);
}

std::optional<uint32_t> readAppsUseLightTheme()
{
    DWORD value = 0;
    DWORD size = sizeof(value);
    // RRF_RT_REG_DWORD accepts only a DWORD, so a missing value and one of another type both end
    // as nullopt.
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

} // namespace

Win32Window::Win32Window() = default;

// Virtual calls made from here resolve to this class, so a derived OnWindowClosing is not reached;
// a derived class that needs it must close the window in its own destructor.
Win32Window::~Win32Window()
{
    // Not counted any more, so that closing the last window also unregisters the class.
    m_lifecycle.release();
    CloseHostWindow();
}

const wchar_t *Win32Window::windowClassName()
{
    return kWindowClassName;
}

double Win32Window::monitorDpi(HMONITOR monitor)
{
    // GetDpiForMonitor lives in Shcore.dll from Windows 8.1 on; older systems count as 96.
    HMODULE shcore = LoadLibraryW(L"Shcore.dll");
    if (!shcore)
        return 96.0;
    using GetDpiForMonitorFunction = HRESULT(WINAPI *)(HMONITOR, int, UINT *, UINT *);
    auto getDpi = reinterpret_cast<GetDpiForMonitorFunction>(reinterpret_cast<void *>(GetProcAddress(shcore, "GetDpiForMonitor")));
    UINT dpiX = 96;
    UINT dpiY = 96;
    // 0 is the effective DPI.
    if (!getDpi || FAILED(getDpi(monitor, 0, &dpiX, &dpiY)))
        dpiX = 96;
    FreeLibrary(shcore);
    return static_cast<double>(dpiX);
}

bool Win32Window::CreateHostWindow(const std::wstring &title, const Point &origin, const Size &size)
{
    // One object holds at most one window, so an earlier one is closed before its handle is
    // replaced.
    CloseHostWindow();
    HINSTANCE module = GetModuleHandleW(nullptr);
    if (WindowLifecycle::registerClassNow()) {
        WNDCLASSW windowClass = {};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = &Win32Window::StaticWindowProc;
        windowClass.cbClsExtra = 0;
        windowClass.cbWndExtra = 0;
        windowClass.hInstance = module;
        windowClass.hIcon = LoadIconW(module, MAKEINTRESOURCEW(kIconResource));
        windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        // With no background brush Windows does not erase the client area; the child view is
        // expected to paint it.
        windowClass.hbrBackground = nullptr;
        windowClass.lpszMenuName = nullptr;
        windowClass.lpszClassName = kWindowClassName;
        RegisterClassW(&windowClass);
    }

    const POINT target = {static_cast<LONG>(origin.x), static_cast<LONG>(origin.y)};
    // The origin is used unscaled to pick the monitor, whose DPI then scales both origin and size.
    // At 120 DPI, a width of 1280 becomes 1600.
    const double dpi = monitorDpi(MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST));
    const WindowRect scaled = scaleToDpi(
        WindowRect{static_cast<int>(origin.x), static_cast<int>(origin.y), static_cast<int>(size.width), static_cast<int>(size.height)},
        dpi);
    // Without WS_VISIBLE the window stays hidden until ShowHostWindow. The size covers the frame
    // and title bar too, so the client area is smaller. The last argument arrives as
    // lpCreateParams in WM_NCCREATE.
    HWND window = CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, scaled.x, scaled.y, scaled.width, scaled.height,
                                  nullptr, nullptr, module, this);
    if (!window)
        return false;
    ApplyTitleBarTheme(window);
    return OnWindowCreated();
}

// OnWindowClosing runs on every call, even without a window, and again from the WM_DESTROY that
// DestroyWindow sends before it returns, so overrides must tolerate repeated calls.
void Win32Window::CloseHostWindow()
{
    OnWindowClosing();
    if (m_windowHandle) {
        HWND window = m_windowHandle;
        m_windowHandle = nullptr;
        DestroyWindow(window);
    }
    if (WindowLifecycle::unregisterClassNow())
        UnregisterClassW(kWindowClassName, nullptr);
}

bool Win32Window::ShowHostWindow()
{
    // ShowWindow reports whether the window was visible before, not whether showing worked: the
    // first showing of a hidden window gives false.
    return ShowWindow(m_windowHandle, SW_SHOWNORMAL) != FALSE;
}

void Win32Window::AttachChildView(HWND content)
{
    // Remembered so that WM_SIZE can refit the child and WM_ACTIVATE can return the keyboard focus
    // to it.
    m_childContent = content;
    SetParent(content, m_windowHandle);
    const RECT frame = ClientBounds();
    MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    SetFocus(m_childContent);
}

RECT Win32Window::ClientBounds() const
{
    RECT frame = {};
    GetClientRect(m_windowHandle, &frame);
    return frame;
}

void Win32Window::SetExitOnClose(bool quitOnClose)
{
    m_lifecycle.setQuitOnClose(quitOnClose);
}

void Win32Window::ApplyTitleBarTheme(HWND window)
{
    const std::optional<bool> dark = darkTitleBarFor(readAppsUseLightTheme());
    if (!dark)
        return;
    const BOOL enableDark = *dark ? TRUE : FALSE;
    // The result is ignored: where the attribute is refused, the title bar just keeps its look.
    DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &enableDark, sizeof(enableDark));
}

Win32Window *Win32Window::fromHandle(HWND window)
{
    return reinterpret_cast<Win32Window *>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK Win32Window::StaticWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        auto *create = reinterpret_cast<CREATESTRUCTW *>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        enableNonClientDpiScaling(window);
        // Set here because CreateWindowExW sends further messages before it returns, and their
        // handlers already use m_windowHandle.
        static_cast<Win32Window *>(create->lpCreateParams)->m_windowHandle = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (Win32Window *owner = fromHandle(window))
        return owner->HandleWindowMessage(window, message, wparam, lparam);
    // Messages sent before WM_NCCREATE find no stored pointer and get the default handling.
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        m_windowHandle = nullptr;
        CloseHostWindow();
        if (m_lifecycle.quitOnClose())
            PostQuitMessage(0);
        return 0;
    case WM_DPICHANGED: {
        // Windows passes the rectangle it suggests for the new DPI; a resulting change of size
        // brings WM_SIZE, which refits the child.
        const RECT *suggested = reinterpret_cast<const RECT *>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE:
        if (m_childContent) {
            const RECT frame = ClientBounds();
            MoveWindow(m_childContent, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
        }
        return 0;
    case WM_ACTIVATE:
        if (m_childContent)
            SetFocus(m_childContent);
        return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        // The setting is read again here, so a running window can follow a change of apps mode.
        ApplyTitleBarTheme(window);
        return 0;
    default:
        break;
    }
    // After WM_DESTROY the member is null while messages such as WM_NCDESTROY still arrive, so the
    // handle passed in is used instead.
    return DefWindowProcW(m_windowHandle ? m_windowHandle : window, message, wparam, lparam);
}

} // namespace tolvic::host
