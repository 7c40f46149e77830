#pragma once

// One command to a screen driver a benchmark runs (testing/driver), as the benchmarks use it.

#include "e2e/peer_process.h"

#include <QJsonObject>
#include <QProcess>

#include <cstdio>

namespace tolvic::bench {

// Runs one driver command; false (and the answer on standard error) when it fails.
inline bool driverDid(test::PeerProcess &driver, const QString &line, int timeoutMs = 120000)
{
    const QJsonObject answer = driver.command(line, QProcess::splitCommand(line).value(0), timeoutMs);
    if (answer.value(QStringLiteral("ok")).toBool())
        return true;
    std::fprintf(stderr, "%s: `%s` failed: %s\n", qPrintable(driver.name()), qPrintable(line),
                 qPrintable(test::compactJson(answer).left(2000)));
    return false;
}

} // namespace tolvic::bench
