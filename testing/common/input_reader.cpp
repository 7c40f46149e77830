#include "input_reader.h"

#include <QStringList>

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolvic::console {

InputReader::InputReader(std::function<void(const QString &)> onLine, std::function<void()> onEnd, QObject *parent)
    : QObject(parent)
    , m_onLine(std::move(onLine))
    , m_onEnd(std::move(onEnd))
    , m_notifier(STDIN_FILENO, QSocketNotifier::Read)
{
    connect(&m_notifier, &QSocketNotifier::activated, this, [this] { readAvailable(); });
}

void InputReader::readAvailable()
{
    // What a line's handler does may run the event loop and call here again: lines are taken
    // out of the buffer before any is handed on.
    char chunk[4096];
    const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    QStringList lines;
    const bool ended = count <= 0;
    if (ended) {
        m_notifier.setEnabled(false);
        if (!m_buffer.isEmpty())
            lines.append(QString::fromUtf8(std::exchange(m_buffer, {})).trimmed());
    } else {
        m_buffer.append(chunk, count);
        for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n')) {
            lines.append(QString::fromUtf8(m_buffer.left(end)).trimmed());
            m_buffer.remove(0, end + 1);
        }
    }
    for (const QString &line : lines)
        m_onLine(line);
    if (ended && !m_ended) {
        m_ended = true;
        m_onEnd();
    }
}

} // namespace tolvic::console
