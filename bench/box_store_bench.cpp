/*
 * Times opening a stored box, putting single values into one, and compacting one. Each benchmark
 * has a shared helper write and close a box in a fresh temporary directory, then opens it again
 * under the same name, which must match the helper's.
 */
#include "backend/box/box.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using tolvic::Box;
using tolvic::BoxValue;

namespace {

// The count must not be negative, since the cast for the reserve would turn it into a huge size.
void fill(const QString &directory, int keys)
{
    auto box = Box::open(directory, QStringLiteral("bench"));
    std::vector<std::pair<tolvic::BoxKey, BoxValue>> pairs;
    pairs.reserve(std::size_t(keys));
    for (int i = 0; i < keys; ++i)
        pairs.emplace_back(QStringLiteral("user%1@example.com|org").arg(i),
                           BoxValue::fromText(QStringLiteral("device-%1-0123456789abcdef").arg(i)));
    box->putAll(pairs);
    box->close();
}

void BM_OpenBox(benchmark::State &state)
{
    QTemporaryDir dir;
    fill(dir.path(), int(state.range(0)));
    // Nothing pauses the clock here, so the reported time covers open, length and close together.
    for (auto _ : state) {
        auto box = Box::open(dir.path(), QStringLiteral("bench"));
        benchmark::DoNotOptimize(box->length());
        box->close();
    }
    state.SetLabel(std::to_string(state.range(0)) + " keys");
}
BENCHMARK(BM_OpenBox)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PutLatency(benchmark::State &state)
{
    QTemporaryDir dir;
    fill(dir.path(), 1000);
    auto box = Box::open(dir.path(), QStringLiteral("bench"));
    // Counts on across iterations, so the box grows while it is timed: pass n starts with 1000 + n
    // keys.
    int i = 0;
    for (auto _ : state) {
        // Distinct keys keep the obsolete count at zero, so no compaction runs inside the timing.
        box->put(QStringLiteral("new%1").arg(i++), BoxValue::fromText(QStringLiteral("eyJhbGciOiJIUzI1NiJ9.payload.signature")));
    }
    box->close();
}
BENCHMARK(BM_PutLatency)->Unit(benchmark::kMicrosecond);

void BM_Compaction(benchmark::State &state)
{
    QTemporaryDir dir;
    fill(dir.path(), int(state.range(0)));
    auto box = Box::open(dir.path(), QStringLiteral("bench"));
    for (auto _ : state) {
        // With 1000 keys, user0 to user99 are rewritten on each pass, untimed; the key count stays
        // at 1000.
        state.PauseTiming();
        // Rewrite a tenth of the keys, leaving obsolete frames below the automatic threshold's ratio.
        for (int i = 0; i < state.range(0) / 10; ++i)
            box->put(QStringLiteral("user%1@example.com|org").arg(i), BoxValue::fromText(QStringLiteral("rewritten-%1").arg(i)));
        state.ResumeTiming();
        box->compact();
    }
    box->close();
    state.SetLabel(std::to_string(state.range(0)) + " keys");
}
BENCHMARK(BM_Compaction)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
