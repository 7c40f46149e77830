#include "backend/async/task_scope.h"

#include "backend/logger.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tolvic {

struct TaskScope::State {
    QString name;
    bool closed = false;
    int running = 0;
    std::vector<std::coroutine_handle<>> closers;

    void finishOne()
    {
        --running;
        if (running == 0 && !closers.empty()) {
            auto waiting = std::move(closers);
            closers.clear();
            for (auto handle : waiting) {
                // Resume from the event loop: the finishing task is still on the stack here.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
            }
        }
    }
};

namespace {

struct DrainAwaiter {
    explicit DrainAwaiter(std::shared_ptr<TaskScope::State> s)
        : state(std::move(s))
    {
    }
    std::shared_ptr<TaskScope::State> state;
    bool await_ready() const noexcept { return state->running == 0; }
    void await_suspend(std::coroutine_handle<> handle) { state->closers.push_back(handle); }
    void await_resume() const noexcept {}
};

QCoro::Task<> runInScope(std::shared_ptr<TaskScope::State> state, QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (const ScopeClosedException &) {
        logger().d(QStringLiteral("%1 stopped: %2 closed").arg(what, state->name));
    } catch (...) {
        logger().e(what, describeException(std::current_exception()));
    }
    state->finishOne();
}

} // namespace

ScopeClosedException::ScopeClosedException(const QString &scopeName)
    : TextException(QStringLiteral("%1 has ended").arg(scopeName))
{
}

TaskScope::TaskScope(QString name)
    : m_state(std::make_shared<State>())
{
    m_state->name = std::move(name);
}

TaskScope::~TaskScope()
{
    // Tasks still running hold the state; they see the scope closed at their next check.
    m_state->closed = true;
}

const QString &TaskScope::name() const
{
    return m_state->name;
}

bool TaskScope::isClosed() const
{
    return m_state->closed;
}

void TaskScope::throwIfClosed() const
{
    if (m_state->closed)
        throw ScopeClosedException(m_state->name);
}

int TaskScope::runningCount() const
{
    return m_state->running;
}

bool TaskScope::start(std::function<QCoro::Task<>()> makeTask, QString what)
{
    if (m_state->closed)
        return false;
    ++m_state->running;
    QCoro::Task<> task;
    try {
        task = makeTask();
    } catch (...) {
        logger().e(what, describeException(std::current_exception()));
        m_state->finishOne();
        return true;
    }
    // The runner frees itself when it finishes; it owns a reference to the state.
    auto runner = runInScope(m_state, std::move(task), std::move(what));
    Q_UNUSED(runner);
    return true;
}

QCoro::Task<> TaskScope::close()
{
    auto state = m_state;
    state->closed = true;
    // Built as a local: GCC 12 releases a braced temporary of a co_await expression twice.
    DrainAwaiter drain(state);
    co_await drain;
}

} // namespace tolvic
