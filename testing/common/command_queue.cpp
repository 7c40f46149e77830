/*
 * Runs commands one at a time, in the order they arrive. Lines are split into words and queued;
 * startNext posts a start to the event loop, startNow takes the front entry, and run looks up and
 * awaits its command, after which the next start is posted. Nothing starts unless an event loop
 * runs in the object's thread.
 */
#include "command_queue.h"

#include "json_lines.h"

#include "backend/async/detached.h"

#include <QJsonObject>
#include <QProcess>

namespace tolvic::console {

namespace {

// Built outside the coroutines: GCC refuses braced lists inside them.
QJsonObject commandError(const QString &command, const QString &message)
{
    return QJsonObject{{"event", "error"}, {"command", command}, {"message", message}};
}

} // namespace

CommandQueue::CommandQueue(FailureReport report, QObject *parent)
    : QObject(parent)
    , m_report(std::move(report))
{
}

void CommandQueue::enqueue(const QString &line)
{
    enqueueWords(QProcess::splitCommand(line));
}

void CommandQueue::enqueueWords(const QStringList &words)
{
    if (words.isEmpty())
        return;
    m_queue.push_back(words);
    startNext();
}

void CommandQueue::endOfInput()
{
    m_inputEnded = true;
    startNext();
}

void CommandQueue::stop()
{
    m_stopped = true;
}

void CommandQueue::startNext()
{
    // Never inside the caller: a command that processes events (input events do) would let the
    // reader deliver more lines in the middle of the one it is delivering.
    if (m_startQueued)
        return;
    m_startQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first, so that a request made during startNow can post another start.
            m_startQueued = false;
            startNow();
        },
        Qt::QueuedConnection);
}

void CommandQueue::startNow()
{
    // Nothing is lost by returning while a command runs: its end calls startNext again.
    if (m_running || m_stopped)
        return;
    if (m_queue.empty()) {
        if (!m_inputEnded)
            return;
        // Until stop() is called, each start that finds the queue empty after the end of input
        // queues "quit" again.
        m_queue.push_back(QStringList{QStringLiteral("quit")});
    }
    const QStringList words = m_queue.front();
    m_queue.pop_front();
    m_running = true;
    startDetached(
        this,
        [this, words]() -> GuardedTask {
            QCoro::Task<> running = run(words);
            co_await std::move(running);
            m_running = false;
            startNext();
        },
        QStringLiteral("Error while running a command"));
}

QCoro::Task<> CommandQueue::run(QStringList words)
{
    const QString name = words.first();
    const auto entry = m_commands.find(name);
    if (entry == m_commands.end()) {
        emitEvent(commandError(name, QStringLiteral("Unknown command")));
        co_return;
    }
    const int count = entry->second.argumentCount;
    if (count != kAnyCount && words.size() - 1 != count) {
        emitEvent(commandError(name, QStringLiteral("Takes %1 arguments").arg(count)));
        co_return;
    }
    // A copy in the coroutine's frame, so it lasts through the suspension whatever happens to
    // m_commands.
    const Command command = entry->second.run;
    std::exception_ptr failure;
    try {
        QCoro::Task<> running = command(words.mid(1));
        co_await std::move(running);
    } catch (...) {
        // Holding the exception lets run go on to report it; if it escaped, the task in startNow
        // would skip m_running = false and no further command would start.
        failure = std::current_exception();
    }
    if (failure)
        m_report(name, failure);
}

} // namespace tolvic::console
