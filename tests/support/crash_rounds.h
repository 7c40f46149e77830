#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>

namespace tolvic::test {

// How many rounds (kills) a crash test runs. By default the rounds go on until a time budget is
// spent, so that a slow or loaded machine runs fewer of them instead of reaching the test's time
// limit; at least `minimum` rounds run all the same. The environment asks for more:
// TOLVIC_CRASH_KILLS runs exactly that many rounds whatever the time (a longer run by hand), and
// TOLVIC_CRASH_SECONDS sets another budget.
class CrashRounds {
public:
    CrashRounds(int defaultSeconds, int minimum)
        : m_minimum(minimum)
    {
        bool ok = false;
        const int kills = qEnvironmentVariableIntValue("TOLVIC_CRASH_KILLS", &ok);
        if (ok && kills > 0)
            m_count = kills;
        const int seconds = qEnvironmentVariableIntValue("TOLVIC_CRASH_SECONDS", &ok);
        m_budgetMs = qint64(ok && seconds > 0 ? seconds : defaultSeconds) * 1000;
        m_timer.start();
    }

    // Whether another round runs after `done` rounds.
    bool another(int done) const
    {
        if (m_count > 0)
            return done < m_count;
        return done < m_minimum || m_timer.elapsed() < m_budgetMs;
    }

    // Whether the rounds are counted (TOLVIC_CRASH_KILLS) rather than timed.
    bool counted() const { return m_count > 0; }

    QString describe() const
    {
        return m_count > 0 ? QStringLiteral("%1 rounds (TOLVIC_CRASH_KILLS)").arg(m_count)
                           : QStringLiteral("rounds for %1 s, at least %2 (TOLVIC_CRASH_SECONDS, TOLVIC_CRASH_KILLS)").arg(m_budgetMs / 1000).arg(m_minimum);
    }

private:
    int m_minimum = 1;
    int m_count = 0;
    qint64 m_budgetMs = 0;
    QElapsedTimer m_timer;
};

} // namespace tolvic::test
