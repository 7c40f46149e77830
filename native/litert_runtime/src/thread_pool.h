#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace tolvic::litert {

// A fixed set of worker threads that run one parallel loop at a time together with the calling
// thread. Workers spin briefly between loops (operators follow each other closely during an
// inference) and then sleep until the next loop, so an idle interpreter costs no CPU.
class ThreadPool {
public:
    // `threads` counts the calling thread: 1 runs everything on the caller.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    int threads() const { return static_cast<int>(m_workers.size()) + 1; }

    using Task = void (*)(void *context, int64_t begin, int64_t end, int thread);

    // Runs task(context, begin, end, thread) over [0, count) cut into chunks of `grain` items,
    // the chunks shared out dynamically; `thread` is in [0, threads()). Returns when all ran.
    void run(int64_t count, int64_t grain, Task task, void *context);

    template <typename F>
    void parallelFor(int64_t count, int64_t grain, F &&f)
    {
        using Fn = std::remove_reference_t<F>;
        auto trampoline = [](void *ctx, int64_t begin, int64_t end, int thread) {
            (*static_cast<Fn *>(ctx))(begin, end, thread);
        };
        run(count, grain, trampoline, const_cast<void *>(static_cast<const void *>(&f)));
    }

private:
    void workerLoop(int index);
    void work(int thread);

    std::vector<std::thread> m_workers;
    std::atomic<uint32_t> m_generation{0};
    std::atomic<int> m_pending{0};
    std::atomic<int64_t> m_next{0};
    std::atomic<bool> m_stop{false};
    int64_t m_count = 0;
    int64_t m_grain = 1;
    Task m_task = nullptr;
    void *m_context = nullptr;
};

}
