#include "backend/platform/single_instance.h"
#include "support/run_task.h"

#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tolvic;

namespace {

// Runs a second start in its own process while this one keeps its event loop turning.
int runSecondStart(const QString &socketPath, const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(TOLVIC_SINGLE_INSTANCE_HELPER), QStringList{socketPath} + arguments);
    EXPECT_TRUE(process.waitForStarted(5000));
    EXPECT_TRUE(test::processEventsUntil([&] { return process.state() == QProcess::NotRunning; }, 10000));
    return process.exitCode();
}

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheFirst)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("instance.sock"));
    SingleInstance first(path);
    ASSERT_TRUE(first.claimOrHandOver({}));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
              QFileDevice::Permissions());

    QSignalSpy received(&first, &SingleInstance::argumentsReceived);
    const QStringList arguments{QStringLiteral(R"({"type":"incoming_message","conversationId":"c-1"})"), QStringLiteral("Zoë ✓")};
    EXPECT_EQ(runSecondStart(path, arguments), 0);
    ASSERT_TRUE(test::processEventsUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received.at(0).at(0).toStringList(), arguments);
}

TEST(SingleInstance, AStaleSocketFromACrashedInstanceIsTakenOver)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("instance.sock"));
    {
        SingleInstance crashed(path);
        ASSERT_TRUE(crashed.claimOrHandOver({}));
    }
    // Nobody listens any more: the next start becomes the first one.
    EXPECT_EQ(runSecondStart(path, {QStringLiteral("x")}), 3);
}

TEST(SingleInstance, MalformedHandOversAreIgnored)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("instance.sock"));
    SingleInstance first(path);
    ASSERT_TRUE(first.claimOrHandOver({}));
    QSignalSpy received(&first, &SingleInstance::argumentsReceived);
    for (const QByteArray &message : {QByteArray("{\"not\":\"a list\"}\n"), QByteArray("[1,2]\n"), QByteArray(SingleInstance::kMaxMessageBytes + 10, 'x')}) {
        QLocalSocket socket;
        socket.connectToServer(path);
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(message);
        socket.flush();
        ASSERT_TRUE(test::processEventsUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 5000));
    }
    EXPECT_EQ(received.size(), 0);
}

} // namespace
