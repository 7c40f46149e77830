#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace tolvic::face_detection_tflite {

// Serves uses of one model instance one at a time, in the order they were asked for.
class InferenceLock {
public:
    template<typename Action>
    auto run(Action &&action) -> decltype(action())
    {
        std::unique_lock lock(m_mutex);
        const uint64_t ticket = m_nextTicket++;
        m_turn.wait(lock, [&] { return m_serving == ticket; });
        lock.unlock();
        struct Release {
            InferenceLock *self;
            ~Release()
            {
                {
                    std::lock_guard guard(self->m_mutex);
                    ++self->m_serving;
                }
                self->m_turn.notify_all();
            }
        } release{this};
        return std::forward<Action>(action)();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    uint64_t m_nextTicket = 0;
    uint64_t m_serving = 0;
};

} // namespace tolvic::face_detection_tflite
