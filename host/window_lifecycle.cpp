/*
 * Keeps a process-wide count of window objects and a flag for the window class. Constructing an
 * object raises the count and release() lowers it; the two class functions flip the flag and leave
 * the system calls to their caller.
 */
#include "window_lifecycle.h"

namespace tolvic::host {

namespace {

// Windows are made and destroyed on the main thread only.
int g_activeWindowCount = 0;
bool g_windowClassRegistered = false;

} // namespace

WindowLifecycle::WindowLifecycle()
{
    ++g_activeWindowCount;
}

WindowLifecycle::~WindowLifecycle()
{
    release();
}

void WindowLifecycle::release()
{
    // Makes release() idempotent, so the destructor does not count an object down twice after an
    // explicit call.
    if (!m_counted)
        return;
    m_counted = false;
    --g_activeWindowCount;
}

int WindowLifecycle::activeWindowCount()
{
    return g_activeWindowCount;
}

bool WindowLifecycle::registerClassNow()
{
    if (g_windowClassRegistered)
        return false;
    g_windowClassRegistered = true;
    return true;
}

bool WindowLifecycle::unregisterClassNow()
{
    if (!g_windowClassRegistered || g_activeWindowCount != 0)
        return false;
    g_windowClassRegistered = false;
    return true;
}

bool WindowLifecycle::windowClassRegistered()
{
    return g_windowClassRegistered;
}

} // namespace tolvic::host
