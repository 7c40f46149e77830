#pragma once

#include "backend/async/detached.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

namespace tolvic {

// Thrown by work that finds its scope closed after a resume: the sign-in it belonged to ended.
class ScopeClosedException : public OwnerGoneException {
public:
    explicit ScopeClosedException(const QString &scopeName);
};

// The tasks that belong to one owner, typically one signed-in user. A task is started through
// the scope and keeps the scope's state alive while it runs. A QCoro task checks
// `throwIfClosed()` after every resume before touching what the owner holds; a GuardedTask
// has that check made at each of its co_awaits. `close()` refuses new tasks and waits for the
// running ones, so nothing of the owner runs once it returns.
//
// Hold it as `std::shared_ptr<TaskScope>`; the scope may be destroyed while tasks still run
// (they then finish against the shared state).
class TaskScope {
public:
    explicit TaskScope(QString name);
    ~TaskScope();
    TaskScope(const TaskScope &) = delete;
    TaskScope &operator=(const TaskScope &) = delete;

    const QString &name() const;
    bool isClosed() const;
    void throwIfClosed() const;
    int runningCount() const;

    // Calls `makeTask` and runs the task it gives inside the scope; a failure is logged with
    // `what` (a ScopeClosedException at debug level only). Answers false and calls nothing
    // when the scope is closed. `makeTask` is kept until the task ends.
    bool start(std::function<QCoro::Task<>()> makeTask, QString what);
    // As above for a body that stops by itself at the first resume after the scope closed.
    bool start(std::function<GuardedTask()> makeTask, QString what);

    // Closes the scope and resumes once every task started in it has finished.
    QCoro::Task<> close();

    // Calls `callback` once when the scope closes (at once when it is closed already), so that a
    // task waiting on something other than the scope can end. The callback is forgotten when the
    // answered token is dropped.
    [[nodiscard]] std::shared_ptr<void> onClose(std::function<void()> callback);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tolvic
