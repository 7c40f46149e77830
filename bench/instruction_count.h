#pragma once

// The timed part of a benchmark alone, every thread included, for two outside tools.
//
// Instruction counts under callgrind:
//   valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=/tmp/out \
//       build/release/bench/message_encrypt_bench --benchmark_filter=ONE_BENCHMARK --benchmark_min_time=2
//   callgrind_annotate /tmp/out | head     # "PROGRAM TOTALS", over the rounds printed at the end
//
// CPU samples with perf, collected only inside the rounds (perf waits for "enable"/"disable" on a
// control pipe and answers each on the second one):
//   mkfifo /tmp/ctl /tmp/ack
//   TOLVIC_BENCH_PERF_CONTROL=/tmp/ctl,/tmp/ack perf record -D -1 --control fifo:/tmp/ctl,/tmp/ack -g \
//       build/release/bench/message_encrypt_bench --benchmark_filter=ONE_BENCHMARK
//
// Measure one benchmark per run: rounds are counted over the whole process. Without either tool
// the calls cost a few instructions and nothing is printed.

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TOLVIC_BENCH_CALLGRIND 1
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace tolvic::bench {

class CountedRounds {
public:
    CountedRounds()
    {
        const char *control = std::getenv("TOLVIC_BENCH_PERF_CONTROL");
        if (!control || !*control)
            return;
        const std::string paths(control);
        const std::size_t comma = paths.find(',');
        m_control = ::open(paths.substr(0, comma).c_str(), O_WRONLY | O_CLOEXEC);
        if (comma != std::string::npos)
            m_ack = ::open(paths.substr(comma + 1).c_str(), O_RDONLY | O_CLOEXEC);
    }

    ~CountedRounds()
    {
#ifdef TOLVIC_BENCH_CALLGRIND
        if (RUNNING_ON_VALGRIND)
            std::fprintf(stderr, "instruction count: %ld counted rounds\n", m_rounds);
#endif
        if (m_control >= 0)
            std::fprintf(stderr, "perf samples: %ld counted rounds\n", m_rounds);
        if (m_control >= 0)
            ::close(m_control);
        if (m_ack >= 0)
            ::close(m_ack);
    }

    void begin()
    {
        command("enable\n");
#ifdef TOLVIC_BENCH_CALLGRIND
        CALLGRIND_START_INSTRUMENTATION;
#endif
    }

    void end()
    {
#ifdef TOLVIC_BENCH_CALLGRIND
        CALLGRIND_STOP_INSTRUMENTATION;
#endif
        command("disable\n");
        ++m_rounds;
    }

private:
    void command(const char *text)
    {
        if (m_control < 0)
            return;
        if (::write(m_control, text, std::strlen(text)) < 0)
            return;
        char answer[16];
        if (m_ack >= 0 && ::read(m_ack, answer, sizeof answer) < 0)
            return;
    }

    long m_rounds = 0;
    int m_control = -1;
    int m_ack = -1;
};

// One counter for the process (one benchmark per run).
inline CountedRounds &countedRounds()
{
    static CountedRounds rounds;
    return rounds;
}

// Counts the scope it lives in as one round.
class CountedRound {
public:
    CountedRound() { countedRounds().begin(); }
    ~CountedRound() { countedRounds().end(); }
    CountedRound(const CountedRound &) = delete;
    CountedRound &operator=(const CountedRound &) = delete;
};

} // namespace tolvic::bench
