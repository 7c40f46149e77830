#pragma once

#include "face_detection_tflite/face_errors.h"
#include "face_detection_tflite/inference_lock.h"

#include <atomic>
#include <deque>
#include <utility>
#include <vector>

namespace tolvic::face_detection_tflite {

// Hands out items in turn: the slot is chosen when the call is made (whether or not another slot
// is idle) and a slot's uses are served one at a time.
template<typename T>
class RoundRobinPool {
public:
    explicit RoundRobinPool(std::vector<T> items)
        : m_items(std::move(items))
        , m_locks(m_items.size())
    {
    }

    template<typename Action>
    auto withItem(Action &&action) -> decltype(action(std::declval<T &>()))
    {
        if (m_items.empty())
            throw FaceStateError(QStringLiteral("RoundRobinPool is empty."));
        const size_t n = m_items.size();
        size_t slot;
        {
            std::lock_guard guard(m_counterMutex);
            slot = m_counter % n;
            m_counter = (m_counter + 1) % n;
        }
        return m_locks[slot].run([&]() { return std::forward<Action>(action)(m_items[slot]); });
    }

    size_t size() const { return m_items.size(); }
    const std::vector<T> &items() const { return m_items; }
    // The slot the next call will take.
    size_t nextSlot() const
    {
        std::lock_guard guard(m_counterMutex);
        return m_items.empty() ? 0 : m_counter % m_items.size();
    }

private:
    const std::vector<T> m_items;
    std::deque<InferenceLock> m_locks;
    mutable std::mutex m_counterMutex;
    size_t m_counter = 0;
};

} // namespace tolvic::face_detection_tflite
