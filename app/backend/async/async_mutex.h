#pragma once

#include <coroutine>
#include <deque>
#include <memory>
#include <utility>

namespace tolvic {

// A mutex for coroutines on one event loop: waiters get the lock in the order they asked.
// `auto guard = co_await mutex.lock();` — the guard releases it, also when the body throws.
//
// The lock's state is shared by the mutex, its guards and its waiters, so the mutex object may
// be destroyed while a guard is held or a hand-over is queued: they finish against the state.
class AsyncMutex {
    struct State {
        bool locked = false;
        std::deque<std::coroutine_handle<>> waiters;

        // Passes the lock to the oldest waiter or frees it.
        void unlock();
    };

public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard &&other) noexcept
            : m_state(std::move(other.m_state))
        {
        }
        Guard &operator=(Guard &&other) noexcept
        {
            if (this != &other) {
                release();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        ~Guard() { release(); }

        bool ownsLock() const { return m_state != nullptr; }
        void release()
        {
            if (auto state = std::exchange(m_state, nullptr))
                state->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }
        std::shared_ptr<State> m_state;
    };

    class LockAwaiter {
    public:
        bool await_ready() const noexcept
        {
            if (m_state->locked)
                return false;
            m_state->locked = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> handle) { m_state->waiters.push_back(handle); }
        // A waiter resumes already owning the lock: unlock() handed it over.
        Guard await_resume() const noexcept { return Guard(m_state); }

    private:
        friend class AsyncMutex;
        explicit LockAwaiter(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
        }
        std::shared_ptr<State> m_state;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex &) = delete;
    AsyncMutex &operator=(const AsyncMutex &) = delete;

    LockAwaiter lock() { return LockAwaiter(m_state); }
    bool isLocked() const { return m_state->locked; }
    int waiterCount() const { return static_cast<int>(m_state->waiters.size()); }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace tolvic
