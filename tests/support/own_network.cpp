#include "support/own_network.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace tolvic::test {

bool inOwnNetwork()
{
    return qEnvironmentVariable("TOLVIC_OWN_NETWORK") == QStringLiteral("1");
}

::testing::AssertionResult setDefaultRoute(bool present)
{
    const QString verb = present ? QStringLiteral("add") : QStringLiteral("del");
    QProcess ip;
    ip.setProcessChannelMode(QProcess::MergedChannels);
    ip.start(QStringLiteral("ip"), {QStringLiteral("route"), verb, QStringLiteral("default"), QStringLiteral("dev"), QStringLiteral("lo")});
    if (!ip.waitForFinished(60000) || ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0)
        return ::testing::AssertionFailure() << "ip route " << verb.toStdString() << " default dev lo: " << ip.readAll().toStdString();
    return ::testing::AssertionSuccess();
}

} // namespace tolvic::test
