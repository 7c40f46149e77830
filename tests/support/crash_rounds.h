#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>

#include <algorithm>

namespace tolvic::test {

// How many rounds (kills) a phase of a crash test runs. By default the rounds go on while the
// phase's budget (`phaseSeconds` from the phase's start) lasts, and never past a latest moment
// measured from the test's own start (`sinceTestStart`, `latestSeconds`): no round starts after
// it, nor one that would end after it at the pace of the rounds so far. A slow or loaded machine
// so runs fewer rounds instead of reaching the test's time limit, and whatever the test does after
// its rounds keeps the rest of that limit. At least `minimum` rounds run all the same while that
// moment is ahead, and at least two after it; each round is a real kill and check.
//
// The environment asks for more: TOLVIC_CRASH_KILLS runs exactly that many rounds whatever the
// time (a longer run by hand), TOLVIC_CRASH_SECONDS sets another phase budget (and moves the
// latest moment by as much as it adds).
class CrashRounds {
public:
    CrashRounds(const QElapsedTimer &sinceTestStart, int phaseSeconds, int latestSeconds, int minimum)
        : m_sinceTestStart(sinceTestStart)
        , m_minimum(minimum)
    {
        bool ok = false;
        const int kills = qEnvironmentVariableIntValue("TOLVIC_CRASH_KILLS", &ok);
        if (ok && kills > 0)
            m_count = kills;
        const int seconds = qEnvironmentVariableIntValue("TOLVIC_CRASH_SECONDS", &ok);
        const int budget = ok && seconds > 0 ? seconds : phaseSeconds;
        m_budgetMs = qint64(budget) * 1000;
        m_latestMs = qint64(latestSeconds + std::max(0, budget - phaseSeconds)) * 1000;
        m_phase.start();
    }

    // Whether another round runs after `done` rounds; call it once before each round.
    bool another(int done)
    {
        if (m_endedMs >= 0)
            return false;
        if (go(done))
            return true;
        m_endedMs = m_phase.elapsed();
        return false;
    }

    // Whether the rounds are counted (TOLVIC_CRASH_KILLS) rather than timed.
    bool counted() const { return m_count > 0; }

    QString describe() const
    {
        if (m_count > 0)
            return QStringLiteral("%1 rounds (TOLVIC_CRASH_KILLS)").arg(m_count);
        return QStringLiteral(
                   "rounds for %1 s, none after %2 s into the test, at least %3 (2 when late) (TOLVIC_CRASH_SECONDS, TOLVIC_CRASH_KILLS)")
            .arg(m_budgetMs / 1000)
            .arg(m_latestMs / 1000)
            .arg(m_minimum);
    }

    // How the rounds ended, for the test's output.
    QString outcome(int done) const
    {
        return QStringLiteral("%1 rounds in %2 s%3")
            .arg(done)
            .arg(double(m_endedMs >= 0 ? m_endedMs : m_phase.elapsed()) / 1000, 0, 'f', 1)
            .arg(m_stoppedEarly ? QStringLiteral(" (ended before the budget: the test's latest moment for rounds was near or past)")
                                : QString());
    }

private:
    bool go(int done)
    {
        if (m_count > 0)
            return done < m_count;
        const qint64 pace = done > 0 ? m_phase.elapsed() / done : 0;
        const bool late = m_sinceTestStart.elapsed() + pace > m_latestMs;
        if (done < kFloor || (done < m_minimum && !late))
            return true;
        if (m_phase.elapsed() >= m_budgetMs)
            return false;
        m_stoppedEarly = late;
        return !late;
    }

    static constexpr int kFloor = 2;

    const QElapsedTimer &m_sinceTestStart;
    int m_minimum = 1;
    int m_count = 0;
    qint64 m_budgetMs = 0;
    qint64 m_latestMs = 0;
    bool m_stoppedEarly = false;
    qint64 m_endedMs = -1;
    QElapsedTimer m_phase;
};

} // namespace tolvic::test
