#include "backend/platform/single_instance.h"
#include "support/run_task.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using namespace tolvic;

namespace {

struct LaterStart {
    int exitCode = -1;
    QString error;
};

// Runs a later start in its own process while this one keeps its event loop turning.
LaterStart runSecondStart(const QString &socketPath, const QStringList &arguments, int timeoutMs = SingleInstance::kHandOverTimeoutMs)
{
    QProcess process;
    process.start(QStringLiteral(TOLVIC_SINGLE_INSTANCE_HELPER),
                  QStringList{socketPath, QStringLiteral("--timeout"), QString::number(timeoutMs)} + arguments);
    EXPECT_TRUE(process.waitForStarted(5000));
    EXPECT_TRUE(test::processEventsUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs + 60000))
        << "the later start did not end";
    return LaterStart{process.exitCode(), QString::fromUtf8(process.readAllStandardError()).trimmed()};
}

// The running program in a process of its own, which the tests can stop and kill.
class RunningInstance {
public:
    explicit RunningInstance(const QString &socketPath)
    {
        m_process.start(QStringLiteral(TOLVIC_SINGLE_INSTANCE_HELPER), {QStringLiteral("--serve"), socketPath});
        EXPECT_TRUE(m_process.waitForStarted(5000));
        EXPECT_TRUE(waitForLine(QStringLiteral("first"))) << "the running instance did not start listening";
    }
    ~RunningInstance()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process.processId()), SIGCONT);
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    void kill()
    {
        m_process.kill();
        EXPECT_TRUE(m_process.waitForFinished(5000));
    }

    // Waits until the instance printed `line` (a JSON line of received arguments, or "first").
    bool waitForLine(const QString &line, int timeoutMs = 60000)
    {
        return test::processEventsUntil(
            [&] {
                m_output += QString::fromUtf8(m_process.readAllStandardOutput());
                return m_output.split(QLatin1Char('\n')).contains(line);
            },
            timeoutMs);
    }
    static QString received(const QStringList &arguments)
    {
        return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact));
    }

private:
    QProcess m_process;
    QString m_output;
};

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheFirst)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("instance.sock"));
    SingleInstance first(path);
    ASSERT_TRUE(first.claimOrHandOver({}));
    for (const QString &file : {path, path + QStringLiteral(".lock")}) {
        EXPECT_EQ(QFileInfo(file).permissions()
                      & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
                  QFileDevice::Permissions())
            << file.toStdString();
    }

    QSignalSpy received(&first, &SingleInstance::argumentsReceived);
    const QStringList arguments{QStringLiteral(R"({"type":"incoming_message","conversationId":"c-1"})"), QStringLiteral("Zoë ✓")};
    EXPECT_EQ(runSecondStart(path, arguments).exitCode, 0);
    ASSERT_TRUE(test::processEventsUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received.at(0).at(0).toStringList(), arguments);
}

TEST(SingleInstance, TheSocketOfAKilledInstanceIsTakenOver)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("instance.sock"));
    {
        RunningInstance crashed(path);
        crashed.kill();
    }
    // Its socket file is left behind, but nobody holds the lock any more: the next start is the first.
    ASSERT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(runSecondStart(path, {QStringLiteral("x")}).exitCode, 3);
}

// A running program that does not answer in time (stopped here, busy in life) keeps its socket:
// the later start fails with a clear error, and once the program runs again the next start reaches it.
TEST(SingleInstance, AnInstanceThatDoesNotAnswerKeepsItsSocket)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("instance.sock"));
    RunningInstance running(path);
    running.signal(SIGSTOP);
    const LaterStart refused = runSecondStart(path, {QStringLiteral("while stopped")}, 500);
    EXPECT_EQ(refused.exitCode, 4) << refused.error.toStdString();
    EXPECT_TRUE(refused.error.contains(QStringLiteral("did not answer"))) << refused.error.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path)) << "the live instance's socket was removed";

    running.signal(SIGCONT);
    const QStringList later{QStringLiteral("--notification-payload={\"conversationId\":\"c-2\"}")};
    EXPECT_EQ(runSecondStart(path, later).exitCode, 0);
    EXPECT_TRUE(running.waitForLine(RunningInstance::received(later)));
}

// Messages up to the limit go through; a longer one is refused by the later start before anything
// is sent, and the running program stays reachable.
TEST(SingleInstance, HandOversLongerThanTheLimitAreRefusedWithAClearError)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("instance.sock"));
    RunningInstance running(path);
    // ["…"] and the line break add five bytes to the argument.
    const QStringList largest{QString(int(SingleInstance::kMaxMessageBytes) - 5, QLatin1Char('a'))};
    ASSERT_EQ(SingleInstance::encodeMessage(largest).size(), SingleInstance::kMaxMessageBytes);
    EXPECT_EQ(runSecondStart(path, largest).exitCode, 0);
    EXPECT_TRUE(running.waitForLine(RunningInstance::received(largest)));

    const QStringList tooLong{largest.front() + QLatin1Char('a')};
    const LaterStart refused = runSecondStart(path, tooLong);
    EXPECT_EQ(refused.exitCode, 4);
    EXPECT_TRUE(refused.error.contains(QStringLiteral("too long"))) << refused.error.toStdString();

    EXPECT_EQ(runSecondStart(path, {QStringLiteral("after")}).exitCode, 0);
    EXPECT_TRUE(running.waitForLine(RunningInstance::received({QStringLiteral("after")})));
}

TEST(SingleInstance, MalformedHandOversAreIgnored)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("instance.sock"));
    SingleInstance first(path);
    ASSERT_TRUE(first.claimOrHandOver({}));
    QSignalSpy received(&first, &SingleInstance::argumentsReceived);
    for (const QByteArray &message :
         {QByteArray("{\"not\":\"a list\"}\n"), QByteArray("[1,2]\n"), QByteArray(SingleInstance::kMaxMessageBytes + 10, 'x')}) {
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
