#pragma once

namespace tolvic::host {

// The bookkeeping every top-level window class of the host shares, whatever the system: how
// many window objects are alive, whether the system window class is registered, and whether
// closing the window ends the event loop.
class WindowLifecycle {
public:
    WindowLifecycle();
    ~WindowLifecycle();
    WindowLifecycle(const WindowLifecycle &) = delete;
    WindowLifecycle &operator=(const WindowLifecycle &) = delete;

    // Stops counting this object before its destructor ends (a window class that tears down its
    // system window in its destructor calls it first, so that the count is already right there).
    void release();

    // Window objects alive in the process.
    static int activeWindowCount();

    // True once, for the first window created while the class is not registered: the caller
    // registers the class now.
    static bool registerClassNow();
    // True when the class is registered and no window object is left: the caller unregisters
    // it now, and the next creation registers it again.
    static bool unregisterClassNow();
    static bool windowClassRegistered();

    void setQuitOnClose(bool quitOnClose) { m_quitOnClose = quitOnClose; }
    bool quitOnClose() const { return m_quitOnClose; }

private:
    bool m_counted = true;
    bool m_quitOnClose = false;
};

} // namespace tolvic::host
