#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <deque>
#include <memory>

namespace tolvic {

// A mutex for coroutines on one event loop: waiters get the lock in the order they asked.
// `auto guard = co_await mutex.lock();` — the guard releases it, also when the body throws.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex *mutex)
            : m_mutex(mutex)
        {
        }
        Guard(Guard &&other) noexcept
            : m_mutex(std::exchange(other.m_mutex, nullptr))
        {
        }
        Guard &operator=(Guard &&other) noexcept
        {
            if (this != &other) {
                release();
                m_mutex = std::exchange(other.m_mutex, nullptr);
            }
            return *this;
        }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        ~Guard() { release(); }

        void release()
        {
            if (auto *mutex = std::exchange(m_mutex, nullptr))
                mutex->unlock();
        }

    private:
        AsyncMutex *m_mutex = nullptr;
    };

    class LockAwaiter {
    public:
        explicit LockAwaiter(AsyncMutex *mutex)
            : m_mutex(mutex)
        {
        }
        bool await_ready() const noexcept
        {
            if (m_mutex->m_locked)
                return false;
            m_mutex->m_locked = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> handle) { m_mutex->m_waiters.push_back(handle); }
        Guard await_resume() const noexcept { return Guard(m_mutex); }

    private:
        AsyncMutex *m_mutex;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex &) = delete;
    AsyncMutex &operator=(const AsyncMutex &) = delete;

    LockAwaiter lock() { return LockAwaiter(this); }
    bool isLocked() const { return m_locked; }
    int waiterCount() const { return static_cast<int>(m_waiters.size()); }

private:
    void unlock()
    {
        if (m_waiters.empty()) {
            m_locked = false;
            return;
        }
        // Ownership passes straight to the oldest waiter, so nobody can barge in between; it
        // resumes from the event loop, not inside the releasing coroutine's stack.
        auto next = m_waiters.front();
        m_waiters.pop_front();
        QMetaObject::invokeMethod(QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
    }

    bool m_locked = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

} // namespace tolvic
