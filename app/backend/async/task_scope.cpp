#include "backend/async/task_scope.h"

#include "backend/async/resume.h"
#include "backend/logger.h"

namespace tolvic {

struct TaskScope::State {
    QString name;
    bool closed = false;
    int running = 0;
    std::vector<std::coroutine_handle<>> closers;
    std::vector<std::weak_ptr<std::function<void()>>> closeCallbacks;

    void markClosed()
    {
        if (closed)
            return;
        closed = true;
        auto callbacks = std::move(closeCallbacks);
        closeCallbacks.clear();
        for (const auto &weak : callbacks) {
            if (const auto callback = weak.lock())
                (*callback)();
        }
    }

    void finishOne()
    {
        --running;
        if (running == 0 && !closers.empty()) {
            auto waiting = std::move(closers);
            closers.clear();
            // Resumed from the event loop: the finishing task is still on the stack here.
            for (auto handle : waiting)
                resumeFromEventLoop(handle);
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

// Guarded work of a scope: it goes on only while the scope is open.
class ScopeLink final : public detail::OwnerLink {
public:
    explicit ScopeLink(std::shared_ptr<TaskScope::State> state)
        : m_state(std::move(state))
    {
    }
    bool enter() override { return !m_state->closed; }
    std::shared_ptr<void> leave() override { return nullptr; }
    [[noreturn]] void throwGone() const override { throw ScopeClosedException(m_state->name); }

private:
    std::shared_ptr<TaskScope::State> m_state;
};

QCoro::Task<> runInScope(std::shared_ptr<TaskScope::State> state, std::function<QCoro::Task<>()> makeTask, QString what)
{
    try {
        QCoro::Task<> task = makeTask();
        co_await std::move(task);
    } catch (const OwnerGoneException &stopped) {
        logger().d(QStringLiteral("%1 stopped: %2").arg(what, stopped.text()));
    } catch (...) {
        logger().e(what, describeException(std::current_exception()));
    }
    state->finishOne();
}

} // namespace

ScopeClosedException::ScopeClosedException(const QString &scopeName)
    : OwnerGoneException(QStringLiteral("%1 has ended").arg(scopeName))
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
    m_state->markClosed();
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
    // The runner frees itself when it finishes; it holds the state and the task's maker.
    auto runner = runInScope(m_state, std::move(makeTask), std::move(what));
    Q_UNUSED(runner); // lint-coroutines: allow (the runner logs its own failure)
    return true;
}

bool TaskScope::start(std::function<GuardedTask()> makeTask, QString what)
{
    if (m_state->closed)
        return false;
    ++m_state->running;
    auto start = detail::guardedStart(std::make_unique<ScopeLink>(m_state), std::move(makeTask), std::move(what), {});
    start.onFinished = [state = m_state] { state->finishOne(); };
    detail::startGuarded(std::move(start));
    return true;
}

QCoro::Task<> TaskScope::close()
{
    m_state->markClosed();
    // A named awaiter: GCC 12 destroys a temporary awaiter in a co_await expression twice.
    DrainAwaiter drain(m_state);
    co_await drain;
}

std::shared_ptr<void> TaskScope::onClose(std::function<void()> callback)
{
    auto token = std::make_shared<std::function<void()>>(std::move(callback));
    if (m_state->closed) {
        (*token)();
        return token;
    }
    // Tokens dropped meanwhile are forgotten here, so that the list stays as long as the live ones.
    std::erase_if(m_state->closeCallbacks, [](const auto &weak) { return weak.expired(); });
    m_state->closeCallbacks.push_back(token);
    return token;
}

} // namespace tolvic
