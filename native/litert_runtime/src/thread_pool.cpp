#include "thread_pool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TOLVIC_CPU_RELAX() _mm_pause()
#else
#define TOLVIC_CPU_RELAX() ((void)0)
#endif

namespace tolvic::litert {

namespace {
// About 50-100 microseconds of spinning before a worker sleeps.
constexpr int kSpinRounds = 20000;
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
    while (m_pending.load(std::memory_order_acquire) != 0)
        TOLVIC_CPU_RELAX();
}

void ThreadPool::workerLoop(int index)
{
    uint32_t seen = m_generation.load(std::memory_order_acquire);
    for (;;) {
        uint32_t current = m_generation.load(std::memory_order_acquire);
        for (int spin = 0; current == seen && spin < kSpinRounds; ++spin) {
            TOLVIC_CPU_RELAX();
            current = m_generation.load(std::memory_order_acquire);
        }
        while (current == seen) {
            m_generation.wait(seen, std::memory_order_acquire);
            current = m_generation.load(std::memory_order_acquire);
        }
        seen = current;
        if (m_stop.load(std::memory_order_acquire))
            return;
        work(index);
        m_pending.fetch_sub(1, std::memory_order_acq_rel);
    }
}

}
