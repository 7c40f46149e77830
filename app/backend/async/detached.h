#pragma once

#include "backend/server_exceptions.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tolvic {

using DetachedErrorHandler = std::function<void(std::exception_ptr)>;

// Starts `task` without waiting for it. A failure is logged at error level with `what`,
// which a dropped QCoro task would otherwise swallow without a trace. The task must hold
// (by value, or as shared_ptr) everything it touches after a co_await.
void startDetached(QCoro::Task<> task, QString what);

// As above, and calls `onError` (on the same thread) with the failure after logging it.
void startDetached(QCoro::Task<> task, QString what, DetachedErrorHandler onError);

// Thrown at a guarded co_await when the owner the work belongs to is gone; nothing after that
// co_await runs. The detached runners log it at debug level, not as a failure.
class OwnerGoneException : public TextException {
public:
    OwnerGoneException();
    using TextException::TextException;
};

// Whether `error` is the OwnerGoneException above: the work ended with its owner, not a failure.
bool isOwnerGone(const std::exception_ptr &error);

class GuardedTask;

namespace detail {

// How guarded work reaches its owner: enter() when the work resumes (false when the owner is
// gone), leave() when it suspends (answers what kept the owner alive, to be dropped once the
// suspension is in place).
class OwnerLink {
public:
    virtual ~OwnerLink() = default;
    virtual bool enter() = 0;
    virtual std::shared_ptr<void> leave() = 0;
    [[noreturn]] virtual void throwGone() const { throw OwnerGoneException(); }
};

// A QObject owner: checked through a QPointer; it cannot be kept alive.
class QObjectOwnerLink final : public OwnerLink {
public:
    explicit QObjectOwnerLink(QObject *owner)
        : m_owner(owner)
    {
    }
    bool enter() override { return !m_owner.isNull(); }
    std::shared_ptr<void> leave() override { return nullptr; }

private:
    QPointer<QObject> m_owner;
};

// A shared owner: held while the work runs, let go while it waits.
template<typename T>
class WeakOwnerLink final : public OwnerLink {
public:
    explicit WeakOwnerLink(std::weak_ptr<T> owner)
        : m_owner(std::move(owner))
    {
    }
    bool enter() override
    {
        m_pinned = m_owner.lock();
        return m_pinned != nullptr;
    }
    std::shared_ptr<void> leave() override { return std::exchange(m_pinned, nullptr); }

private:
    std::weak_ptr<T> m_owner;
    std::shared_ptr<T> m_pinned;
};

template<typename A>
concept HasMemberCoAwait = requires(A &a) { a.operator co_await(); };

// A Qt type QCoro knows how to await (a QFuture once <qcoro/qcorofuture.h> is included).
template<typename A>
concept HasQCoroAwaiter = requires { typename QCoro::detail::awaiter_type_t<std::remove_cvref_t<A>>; };

// Wraps one awaited thing: the owner is let go while suspended and checked on resume.
// `Source` is `X&` for an awaited lvalue (used in place) and `X` for a temporary (kept here).
template<typename Source, typename Link>
class CheckedAwaiter {
    using Stored = std::conditional_t<std::is_lvalue_reference_v<Source>, Source, std::remove_cvref_t<Source>>;

    static decltype(auto) awaiterOf(std::remove_reference_t<Stored> &source)
    {
        if constexpr (HasMemberCoAwait<std::remove_reference_t<Stored>>)
            return source.operator co_await();
        else if constexpr (HasQCoroAwaiter<Stored>)
            return QCoro::detail::awaiter_type_t<std::remove_cvref_t<Stored>>{source};
        else
            return (source);
    }
    using Inner = decltype(awaiterOf(std::declval<std::remove_reference_t<Stored> &>()));
    using Result = decltype(std::declval<Inner &>().await_resume());

public:
    CheckedAwaiter(Source &&source, Link link)
        : m_source(std::forward<Source>(source))
        , m_inner(awaiterOf(m_source))
        , m_link(std::move(link))
    {
    }
    // GCC moves the awaiter of `co_await guard(…)` into the frame before awaiting it. The inner
    // awaiter may point into the source, so it is built again from the moved source.
    CheckedAwaiter(CheckedAwaiter &&other)
        : m_source(std::forward<Stored>(other.m_source))
        , m_inner(awaiterOf(m_source))
        , m_link(std::move(other.m_link))
    {
    }
    CheckedAwaiter(const CheckedAwaiter &) = delete;
    CheckedAwaiter &operator=(const CheckedAwaiter &) = delete;

    bool await_ready() { return m_inner.await_ready(); }

    template<typename Promise>
    auto await_suspend(std::coroutine_handle<Promise> handle)
    {
        // Dropped only after the inner awaiter has parked the coroutine, so an owner destroyed
        // by this release finds the wait in place and can end it.
        const std::shared_ptr<void> released = m_link->leave();
        return m_inner.await_suspend(handle);
    }

    Result await_resume()
    {
        if constexpr (std::is_void_v<Result>) {
            try {
                m_inner.await_resume();
            } catch (...) {
                if (!m_link->enter())
                    m_link->throwGone();
                throw;
            }
            if (!m_link->enter())
                m_link->throwGone();
        } else {
            // The inner awaiter always completes (it may release what it waited on) before the
            // owner is checked.
            Result result = [this]() -> Result {
                try {
                    return m_inner.await_resume();
                } catch (...) {
                    if (!m_link->enter())
                        m_link->throwGone();
                    throw;
                }
            }();
            if (!m_link->enter())
                m_link->throwGone();
            return static_cast<Result &&>(result);
        }
    }

private:
    Stored m_source;
    Inner m_inner;
    Link m_link;
};

struct GuardedStart;
void startGuarded(GuardedStart start);

} // namespace detail

// The coroutine type of guarded detached work. Every co_await in its body lets the owner go
// while suspended and checks it on resume: once the owner is gone the body stops there with
// OwnerGoneException, so code after a co_await may use the owner (`this`) freely. Coroutines
// it awaits are not checked inside: they keep what they touch by value or use guard() below.
class GuardedTask {
public:
    struct promise_type {
        std::unique_ptr<detail::OwnerLink> link;
        std::shared_ptr<void> keepAlive; // the callable whose captures the body may use
        QString what;
        DetachedErrorHandler onError;
        std::function<void()> onFinished;

        promise_type() = default;
        promise_type(const promise_type &) = delete;
        promise_type &operator=(const promise_type &) = delete;
        ~promise_type()
        {
            if (onFinished)
                onFinished();
        }

        GuardedTask get_return_object() noexcept { return GuardedTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception();

        template<typename T>
        auto await_transform(T &&awaited)
        {
            return detail::CheckedAwaiter<T, detail::OwnerLink *>(std::forward<T>(awaited), link.get());
        }
    };

    GuardedTask(GuardedTask &&other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr))
    {
    }
    GuardedTask &operator=(GuardedTask &&other) noexcept
    {
        if (this != &other) {
            if (m_handle)
                m_handle.destroy();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    GuardedTask(const GuardedTask &) = delete;
    GuardedTask &operator=(const GuardedTask &) = delete;
    // A body that was never started is discarded without running.
    ~GuardedTask()
    {
        if (m_handle)
            m_handle.destroy();
    }

private:
    friend void detail::startGuarded(detail::GuardedStart start);
    explicit GuardedTask(std::coroutine_handle<promise_type> handle)
        : m_handle(handle)
    {
    }
    std::coroutine_handle<promise_type> m_handle;
};

namespace detail {

struct GuardedStart {
    std::unique_ptr<OwnerLink> link;
    std::shared_ptr<void> keepAlive;
    std::function<GuardedTask()> make;
    QString what;
    DetachedErrorHandler onError;
    std::function<void()> onFinished;
};

template<typename F>
GuardedStart guardedStart(std::unique_ptr<OwnerLink> link, F makeTask, QString what, DetachedErrorHandler onError)
{
    static_assert(std::is_same_v<std::invoke_result_t<F &>, GuardedTask>, "guarded work is a callable answering a GuardedTask coroutine");
    auto maker = std::make_shared<F>(std::move(makeTask));
    return GuardedStart{std::move(link), maker, [maker]() { return (*maker)(); }, std::move(what), std::move(onError), {}};
}

} // namespace detail

// Runs the GuardedTask that `makeTask()` answers, detached, on behalf of `owner`: it does not
// start when the owner is already gone and stops at the first resume after the owner died.
// The callable is kept until the work ends, so a lambda coroutine may use its captures.
// A failure is logged with `what`; `onError` is called only while the owner still lives.
//
// Safety: every co_await in the body checks the owner on resume, so the body may use `this`;
// anything it awaits must not touch the owner after its own suspensions (use guard()).
template<typename F>
void startDetached(QObject *owner, F makeTask, QString what, DetachedErrorHandler onError = {})
{
    detail::startGuarded(
        detail::guardedStart(std::make_unique<detail::QObjectOwnerLink>(owner), std::move(makeTask), std::move(what), std::move(onError)));
}

// As above for a shared owner: the body holds the owner while it runs and lets it go while it
// waits, so the owner may die during any co_await and the body then stops there.
template<typename T, typename F>
void startDetached(std::weak_ptr<T> owner, F makeTask, QString what, DetachedErrorHandler onError = {})
{
    detail::startGuarded(detail::guardedStart(std::make_unique<detail::WeakOwnerLink<T>>(std::move(owner)), std::move(makeTask),
                                              std::move(what), std::move(onError)));
}

// `co_await guard(owner, awaitable)` inside any coroutine: awaits `awaitable`, then throws
// OwnerGoneException when the owner died meanwhile, so the code after it may use the owner.
template<typename A>
auto guard(QObject *owner, A &&awaitable)
{
    return detail::CheckedAwaiter<A, std::unique_ptr<detail::OwnerLink>>(std::forward<A>(awaitable),
                                                                         std::make_unique<detail::QObjectOwnerLink>(owner));
}

template<typename T, typename A>
auto guard(std::weak_ptr<T> owner, A &&awaitable)
{
    return detail::CheckedAwaiter<A, std::unique_ptr<detail::OwnerLink>>(std::forward<A>(awaitable),
                                                                         std::make_unique<detail::WeakOwnerLink<T>>(std::move(owner)));
}

} // namespace tolvic
