#include "thread_pool.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TOLVIC_CPU_RELAX() _mm_pause()
#else
#define TOLVIC_CPU_RELAX() ((void)0)
#endif

namespace tolvic::litert {

namespace {
// How long a thread spins on a change before it sleeps: long enough to bridge the gap between
// two operators of one inference, short enough not to starve other processes.
constexpr auto kSpinTime = std::chrono::microseconds(50);

// Spins until `value` differs from `old` or the spin time is over; returns the last value seen.
template <typename T>
T spinWhileEqual(const std::atomic<T> &value, T old)
{
    const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
    T current = value.load(std::memory_order_acquire);
    for (int round = 1; current == old; ++round) {
        TOLVIC_CPU_RELAX();
        if (round % 64 == 0 && std::chrono::steady_clock::now() > deadline)
            break;
        current = value.load(std::memory_order_acquire);
    }
    return current;
}
}

ThreadPool::ThreadPool(int threads)
{
    for (int i = 1; i < threads; ++i)
        m_workers.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool()
{
    m_stop.store(true, std::memory_order_release);
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    m_generation.notify_all();
    for (std::thread &worker : m_workers)
        worker.join();
}

void ThreadPool::work(int thread)
{
    for (;;) {
        const int64_t begin = m_next.fetch_add(m_grain, std::memory_order_relaxed);
        if (begin >= m_count)
            break;
        const int64_t end = begin + m_grain < m_count ? begin + m_grain : m_count;
        m_task(m_context, begin, end, thread);
    }
}

void ThreadPool::run(int64_t count, int64_t grain, Task task, void *context)
{
    if (count <= 0)
        return;
    if (grain < 1)
        grain = 1;
    if (m_workers.empty() || count <= grain) {
        task(context, 0, count, 0);
        return;
    }
    m_count = count;
    m_grain = grain;
    m_task = task;
    m_context = context;
    m_next.store(0, std::memory_order_relaxed);
    m_pending.store(static_cast<int>(m_workers.size()), std::memory_order_relaxed);
    m_generation.fetch_add(1, std::memory_order_release);
    m_generation.notify_all();
    work(0);
    int pending = spinWhileEqual(m_pending, static_cast<int>(m_workers.size()));
    while (pending != 0) {
        pending = spinWhileEqual(m_pending, pending);
        if (pending != 0) {
            m_pending.wait(pending, std::memory_order_acquire);
            pending = m_pending.load(std::memory_order_acquire);
        }
    }
}

void ThreadPool::workerLoop(int index)
{
    // Generation 0 is the one before the first loop: a worker that starts late must still take
    // part in a loop that began before it ran.
    uint32_t seen = 0;
    for (;;) {
        uint32_t current = spinWhileEqual(m_generation, seen);
        while (current == seen) {
            m_generation.wait(seen, std::memory_order_acquire);
            current = m_generation.load(std::memory_order_acquire);
        }
        seen = current;
        if (m_stop.load(std::memory_order_acquire))
            return;
        work(index);
        if (m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
            m_pending.notify_one();
    }
}

}
