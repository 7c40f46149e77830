#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace tolvic::litert {

// A fixed set of worker threads that run one parallel loop at a time together with the calling
// thread. The loop is cut into chunks that threads claim one by one; the caller returns as soon
// as every chunk is done, so a worker that the system did not schedule in time costs nothing (it
// finds no chunk left when it wakes). Workers spin briefly between loops (operators of one
// inference follow each other closely) and then sleep, so an idle interpreter costs no CPU.
class ThreadPool {
public:
    // `threads` counts the calling thread: 1 runs everything on the caller.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    int threads() const { return static_cast<int>(m_workers.size()) + 1; }

    using Task = void (*)(void *context, int64_t begin, int64_t end, int thread);

    // Runs task(context, begin, end, thread) over [0, count) cut into chunks of `grain` items (on
    // one thread: the whole range at once); `thread` is in [0, threads()). Returns when all ran.
    // Not reentrant.
    void run(int64_t count, int64_t grain, Task task, void *context);

    template<typename F>
    void parallelFor(int64_t count, int64_t grain, F &&f)
    {
        using Fn = std::remove_reference_t<F>;
        auto trampoline = [](void *ctx, int64_t begin, int64_t end, int thread) { (*static_cast<Fn *>(ctx))(begin, end, thread); };
        run(count, grain, trampoline, const_cast<void *>(static_cast<const void *>(&f)));
    }

private:
    void workerLoop(int index);
    // Claims and runs chunks of loop `generation` until none is left.
    void work(uint32_t generation, int thread);

    std::vector<std::thread> m_workers;
    // Bumped for every loop (and at shutdown); workers wait on it.
    std::atomic<uint32_t> m_generation{0};
    // The loop's generation in the high half, the next unclaimed chunk in the low half.
    std::atomic<uint64_t> m_claim{0};
    std::atomic<int64_t> m_done{0};
    std::atomic<bool> m_stop{false};
    // The current loop; atomics because a late worker may read them while checking whether its
    // loop is still the current one.
    std::atomic<int64_t> m_count{0};
    std::atomic<int64_t> m_grain{1};
    std::atomic<int64_t> m_chunks{0};
    std::atomic<Task> m_task{nullptr};
    std::atomic<void *> m_context{nullptr};
};

} // namespace tolvic::litert
