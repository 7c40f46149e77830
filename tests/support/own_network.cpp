/*
 * Detects a private network namespace through an environment variable and runs the commands that
 * change its network. setDefaultRoute() goes through runNetworkCommand(), so failures carry the
 * command and its output. Neither checks the namespace itself, so tests must ask inOwnNetwork()
 * first.
 */
#include "support/own_network.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace tolvic::test {

bool inOwnNetwork()
{
    return qEnvironmentVariable("TOLVIC_OWN_NETWORK") == QStringLiteral("1");
}

::testing::AssertionResult runNetworkCommand(const QString &program, const QStringList &arguments)
{
    QProcess command;
    command.setProcessChannelMode(QProcess::MergedChannels);
    command.start(program, arguments);
    // waitForFinished() is also false when the program could not be started.
    if (!command.waitForFinished(60000) || command.exitStatus() != QProcess::NormalExit || command.exitCode() != 0)
        return ::testing::AssertionFailure() << program.toStdString() << " " << arguments.join(QLatin1Char(' ')).toStdString() << ": "
                                             << command.readAll().toStdString();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult setDefaultRoute(bool present)
{
    const QString verb = present ? QStringLiteral("add") : QStringLiteral("del");
    return runNetworkCommand(QStringLiteral("ip"),
                             {QStringLiteral("route"), verb, QStringLiteral("default"), QStringLiteral("dev"), QStringLiteral("lo")});
}

} // namespace tolvic::test
