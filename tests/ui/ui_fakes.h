/*
 * Stands in for the sign-in backend and for the router in view model tests, without a server or a
 * window. A fake call is recorded at once, then waits at a gate that the test can close to look at
 * the state in between, and ends normally or with a chosen exception. The navigator keeps both the
 * requests it got and the stack that results from them.
 */
#pragma once

#include "backend/repository/session/auth_repository.h"
#include "ui/components/screen_navigator.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <coroutine>
#include <exception>
#include <utility>
#include <vector>

namespace tolvic::test {

// An awaitable that holds its awaiters until opened; open by default.
class Gate {
public:
    // With the gate open the awaiting coroutine does not suspend at all; otherwise its handle is
    // queued until open().
    struct Awaiter {
        Gate *gate;
        bool await_ready() const { return gate->m_open; }
        void await_suspend(std::coroutine_handle<> handle) { gate->m_waiting.push_back(handle); }
        void await_resume() const {}
    };

    Awaiter wait() { return Awaiter{this}; }
    void close() { m_open = false; }
    void open()
    {
        m_open = true;
        // The list is moved out first, because a resumed coroutine may close the gate and wait
        // again, which would change the list during the loop.
        auto waiting = std::move(m_waiting);
        m_waiting.clear();
        for (auto handle : waiting)
            handle.resume();
    }
    int waiting() const { return static_cast<int>(m_waiting.size()); }

private:
    bool m_open = true;
    std::vector<std::coroutine_handle<>> m_waiting;
};

// Records every call with its arguments; each call waits at the gate, then fails with `failure`
// when one is set.
class FakeAuthRepository : public AuthRepository {
public:
    struct Call {
        QString operation;
        QStringList arguments;
    };

    QList<Call> calls;
    // Copied into each call when it is made: setting it while a call waits at the gate affects
    // later calls, not that one.
    std::exception_ptr failure;
    Gate gate;

    QCoro::Task<> login(QString email, QString password) override
    {
        calls.append(Call{QStringLiteral("login"), QStringList{email, password}});
        return finish(failure);
    }
    QCoro::Task<> logout() override
    {
        calls.append(Call{QStringLiteral("logout"), {}});
        return finish(failure);
    }
    QCoro::Task<> forgotPassword(QString email) override
    {
        calls.append(Call{QStringLiteral("forgotPassword"), QStringList{email}});
        return finish(failure);
    }
    QCoro::Task<> changePassword(QString email, QString code, QString password) override
    {
        calls.append(Call{QStringLiteral("changePassword"), QStringList{email, code, password}});
        return finish(failure);
    }

private:
    // Takes the exception by value, so the coroutine keeps its own copy while suspended.
    QCoro::Task<> finish(std::exception_ptr error)
    {
        co_await gate.wait();
        if (error)
            std::rethrow_exception(error);
    }
};

// A navigator that only records: the route stack is a list of names with their arguments.
class RecordingNavigator : public ScreenNavigator {
public:
    struct Step {
        QString kind; // "open" or "replaceAll"
        QString route;
        QVariant argument;
    };

    QList<Step> steps;
    QList<std::pair<QString, QVariant>> stack;

    bool hasCurrentView() const override { return true; }
    QString currentRoute() const override { return stack.isEmpty() ? QString() : stack.last().first; }
    void replaceAll(const QString &route, const QVariant &argument = {}) override
    {
        steps.append(Step{QStringLiteral("replaceAll"), route, argument});
        stack = {{route, argument}};
    }
    void showAndFocusWindow() override {}
    // Each request is recorded, but opening the route already on top does not stack it twice:
    // opening "/a" two times gives two steps and one entry, which keeps its first argument.
    void open(const QString &route, const QVariant &argument = {}) override
    {
        steps.append(Step{QStringLiteral("open"), route, argument});
        if (route != currentRoute())
            stack.append({route, argument});
    }
    QVariant currentRouteArgument() const override { return stack.isEmpty() ? QVariant() : stack.last().second; }
    // Gives nullopt for an empty stack, an argument that is not a map, or a missing key; a value
    // that is present is converted to a string.
    std::optional<QString> getRouteArgument(const QString &key) const override
    {
        if (stack.isEmpty() || stack.last().second.typeId() != QMetaType::QVariantMap)
            return std::nullopt;
        const auto map = stack.last().second.toMap();
        if (!map.contains(key))
            return std::nullopt;
        return map.value(key).toString();
    }
};

} // namespace tolvic::test
