#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <functional>

namespace tolvic::console {

// Reads standard input line by line (UTF-8, trimmed) without blocking the event loop; its end is
// told once, after the last line.
class InputReader : public QObject {
public:
    InputReader(std::function<void(const QString &line)> onLine, std::function<void()> onEnd, QObject *parent = nullptr);

private:
    void readAvailable();

    std::function<void(const QString &)> m_onLine;
    std::function<void()> m_onEnd;
    QSocketNotifier m_notifier;
    QByteArray m_buffer;
    bool m_ended = false;
};

} // namespace tolvic::console
