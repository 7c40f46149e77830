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
// The low half of a claim that no chunk index reaches: the loop takes no more claims.
constexpr uint64_t kClosed = 0xFFFFFFFFu;

// How long a thread spins on a change before it sleeps: long enough to bridge the gap between
// two operators of one inference, short enough not to starve other processes.
constexpr auto kSpinTime = std::chrono::microseconds(50);

// Spins until `value` differs from `old` or the spin time is over; returns the last value seen.
template<typename T>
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
} // namespace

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

void ThreadPool::work(uint32_t generation, int thread)
{
    for (;;) {
        uint64_t claim = m_claim.load(std::memory_order_acquire);
        if (static_cast<uint32_t>(claim >> 32) != generation)
            return;
        // Read the loop before claiming: a successful claim proves these belong to it, since the
        // caller cannot start another loop while a chunk of this one is unclaimed.
        const int64_t chunks = m_chunks.load(std::memory_order_acquire);
        const int64_t grain = m_grain.load(std::memory_order_acquire);
        const int64_t count = m_count.load(std::memory_order_acquire);
        const Task task = m_task.load(std::memory_order_acquire);
        void *context = m_context.load(std::memory_order_acquire);
        const int64_t chunk = static_cast<int64_t>(claim & 0xFFFFFFFFu);
        if (chunk >= chunks)
            return;
        if (!m_claim.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
            continue;
        const int64_t begin = chunk * grain;
        const int64_t end = begin + grain < count ? begin + grain : count;
        task(context, begin, end, thread);
        if (m_done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks)
            m_done.notify_one();
    }
}

void ThreadPool::run(int64_t count, int64_t grain, Task task, void *context)
{
    if (count <= 0)
        return;
    if (grain < 1)
        grain = 1;
    // Chunk indices live in 32 bits.
    while ((count + grain - 1) / grain > 0x7FFFFFFF)
        grain *= 2;
    const int64_t chunks = (count + grain - 1) / grain;
    if (m_workers.empty() || chunks == 1) {
        task(context, 0, count, 0);
        return;
    }
    const uint32_t generation = m_generation.load(std::memory_order_relaxed) + 1;
    // Close the previous loop for good before its description changes: a late worker that read
    // the new description still holds the old generation and cannot claim with it.
    m_claim.exchange((static_cast<uint64_t>(generation) << 32) | kClosed, std::memory_order_acq_rel);
    m_count.store(count, std::memory_order_release);
    m_grain.store(grain, std::memory_order_release);
    m_chunks.store(chunks, std::memory_order_release);
    m_task.store(task, std::memory_order_release);
    m_context.store(context, std::memory_order_release);
    m_done.store(0, std::memory_order_relaxed);
    m_claim.store(static_cast<uint64_t>(generation) << 32, std::memory_order_release);
    m_generation.store(generation, std::memory_order_release);
    m_generation.notify_all();
    work(generation, 0);
    int64_t done = m_done.load(std::memory_order_acquire);
    while (done != chunks) {
        done = spinWhileEqual(m_done, done);
        if (done != chunks && done == m_done.load(std::memory_order_acquire)) {
            m_done.wait(done, std::memory_order_acquire);
            done = m_done.load(std::memory_order_acquire);
        }
    }
}

void ThreadPool::workerLoop(int index)
{
    // Generation 0 is the one before the first loop: a worker that starts late still sees a loop
    // that began before it ran.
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
        work(current, index);
    }
}

} // namespace tolvic::litert
