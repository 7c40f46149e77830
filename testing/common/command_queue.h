#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <deque>
#include <exception>
#include <functional>
#include <map>

namespace tolvic::console {

// Commands by name, run one after another in the order they came: a line is split into words
// as a shell would (double quotes group, a tripled quote is a literal one). An unknown command
// or a wrong number of arguments is answered with {"event": "error", "command", "message"}; a
// command that fails is told to the failure report. Once the input has ended and the queue is
// empty, "quit" runs (the owner registers it).
class CommandQueue : public QObject {
public:
    using Command = std::function<QCoro::Task<>(QStringList arguments)>;
    // A command that takes any number of arguments.
    static constexpr int kAnyCount = -1;
    struct Entry {
        int argumentCount = 0;
        Command run;
    };
    using FailureReport = std::function<void(const QString &name, std::exception_ptr failure)>;

    explicit CommandQueue(FailureReport report, QObject *parent = nullptr);

    std::map<QString, Entry> &commands() { return m_commands; }

    // Queues one command line.
    void enqueue(const QString &line);
    // Queues one command given as its words.
    void enqueueWords(const QStringList &words);
    // No more input: quits once the queued commands have run.
    void endOfInput();
    // No command starts after the one running now.
    void stop();

private:
    void startNext();
    void startNow();
    QCoro::Task<> run(QStringList words);

    FailureReport m_report;
    std::map<QString, Entry> m_commands;
    std::deque<QStringList> m_queue;
    bool m_running = false;
    bool m_inputEnded = false;
    bool m_stopped = false;
    bool m_startQueued = false;
};

} // namespace tolvic::console
