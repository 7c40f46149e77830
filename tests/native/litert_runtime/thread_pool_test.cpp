#include "interpreter.h"
#include "thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace tolvic::litert;

namespace {

// Runs many short loops back to back, each with its own context on the caller's stack, and checks
// that every item of every loop ran exactly once on a valid thread index. Workers that wake late
// must never run a chunk of a loop that has ended or mix one loop's description with another's.
void expectEveryItemOnce(ThreadPool &pool, int loops)
{
    for (int loop = 0; loop < loops; ++loop) {
        const int64_t count = 1 + (loop * 7919) % 97;
        const int64_t grain = 1 + loop % 5;
        std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
        std::atomic<int> badThread{0};
        const int threads = pool.threads();
        pool.parallelFor(count, grain, [&](int64_t begin, int64_t end, int thread) {
            if (thread < 0 || thread >= threads || begin % grain != 0 || (threads > 1 && end - begin > grain))
                badThread.fetch_add(1);
            for (int64_t i = begin; i < end; ++i)
                hits[static_cast<size_t>(i)].fetch_add(1);
        });
        ASSERT_EQ(badThread.load(), 0) << "loop " << loop;
        for (int64_t i = 0; i < count; ++i)
            ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << "loop " << loop << " item " << i;
    }
}

TEST(ThreadPool, EveryItemRunsExactlyOnceAcrossManyLoops)
{
    for (int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(threads);
        ThreadPool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        expectEveryItemOnce(pool, 3000);
    }
}

TEST(ThreadPool, PoolsCanBeCreatedAndDestroyedWhileIdleOrRightAfterALoop)
{
    for (int i = 0; i < 50; ++i) {
        ThreadPool pool(4);
        if (i % 2 == 0)
            expectEveryItemOnce(pool, 3);
    }
}

TEST(ArenaPlanner, BuffersAliveAtTheSameTimeNeverShareBytes)
{
    // Random lifetimes and sizes; any two requests whose lifetimes overlap get disjoint ranges,
    // and the arena is no larger than the sum of all requests.
    unsigned state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return (state >> 8) & 0xFFFF;
    };
    for (int round = 0; round < 50; ++round) {
        std::vector<ArenaRequest> requests;
        size_t sum = 0;
        for (int i = 0; i < 40; ++i) {
            const int first = static_cast<int>(next() % 30);
            const int last = first + static_cast<int>(next() % 6);
            const size_t bytes = 1 + next() % 5000;
            requests.push_back({bytes, first, last});
            sum += (bytes + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment;
        }
        std::vector<size_t> offsets;
        const size_t total = planArena(requests, offsets);
        EXPECT_LE(total, sum);
        for (size_t a = 0; a < requests.size(); ++a) {
            EXPECT_EQ(offsets[a] % kArenaAlignment, 0u);
            EXPECT_LE(offsets[a] + requests[a].bytes, total);
            for (size_t b = a + 1; b < requests.size(); ++b) {
                const bool liveTogether = requests[a].first <= requests[b].last && requests[b].first <= requests[a].last;
                const bool overlap = offsets[a] < offsets[b] + requests[b].bytes && offsets[b] < offsets[a] + requests[a].bytes;
                EXPECT_FALSE(liveTogether && overlap) << a << " and " << b;
            }
        }
    }
    // A chain where each buffer lives for one step reuses the same bytes.
    std::vector<ArenaRequest> chain;
    for (int i = 0; i < 10; ++i)
        chain.push_back({1000, i, i});
    std::vector<size_t> offsets;
    EXPECT_EQ(planArena(chain, offsets), 1024u);
}

} // namespace
