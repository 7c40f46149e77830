#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace tolvic::test {

// A gate that threads wait at until the test opens it: work that runs on another thread (a pool
// thread's job) holds there, so the test sees it under way for as long as it needs. Hand the work
// `waiter()` and call it there. Once open, it stays open; it opens as it goes, so that no thread
// waits past the test.
class ThreadGate {
public:
    ThreadGate() = default;
    ThreadGate(const ThreadGate &) = delete;
    ThreadGate &operator=(const ThreadGate &) = delete;
    ~ThreadGate() { open(); }

    // Returns once the gate is open (at once when it is). Any thread; may outlive the gate.
    std::function<void()> waiter() const
    {
        return [state = m_state] {
            std::unique_lock lock(state->mutex);
            ++state->waiting;
            state->opened.wait(lock, [&] { return state->open; });
            --state->waiting;
        };
    }

    void open()
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->open = true;
        }
        m_state->opened.notify_all();
    }

    // How many threads wait at the gate now.
    int waiting() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->waiting;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        int waiting = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace tolvic::test
