#pragma once

#include <QString>

#include <sys/types.h>

namespace tolvic::driver {

// An X server of this process's own (Xvfb) on the first free display, which Xvfb picks itself
// (-displayfd), so that any number of drivers start side by side without racing for a number.
// It ends with this object, and with this process if that dies first.
class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    // Starts Xvfb with a screen of `width` x `height` and waits (up to `timeoutMs`) until it
    // accepts clients; false with the reason in `error` when it does not.
    bool start(int width, int height, int timeoutMs, QString &error);
    // ":N" once started.
    const QString &display() const { return m_display; }

private:
    pid_t m_pid = -1;
    QString m_display;
};

} // namespace tolvic::driver
