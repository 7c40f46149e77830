/*
 * Runs the desktop program twice as child processes on a private session bus and follows them
 * through process states, exit codes and the instance socket. Both get the same environment and so
 * meet at the same socket path. The order matters: the bus must have printed its address before
 * the first start, and the socket must exist before the second, or the second could become the
 * running program itself.
 */
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Two starts of the program in one user session (its own data directories and session bus): the
// second hands its arguments, a notification's launch argument among them, to the first and ends
// without starting anything; the first keeps running.
TEST(ProgramInstance, ASecondStartHandsItsArgumentsToTheRunningProgramAndEnds)
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    ASSERT_FALSE(daemon.isEmpty()) << "dbus-daemon is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess bus;
    // Without forking the daemon stays this process's own child, so it can be stopped at the end,
    // and it prints its address to the output read below.
    bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    ASSERT_TRUE(bus.waitForReadyRead(10000));
    const QString address = QString::fromUtf8(bus.readLine().trimmed());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Lies under the XDG_DATA_HOME set above; the rest of the path must match the folder the
    // program uses.
    const QString socket = dir.filePath(QStringLiteral("data/Tolvic/Tolvic Desktop/instance.socket"));

    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(QStringLiteral(TOLVIC_DESKTOP_PATH), QStringList());
    ASSERT_TRUE(first.waitForStarted(10000));
    // The wait also ends when the program exits, so a failed start does not cost the full minute.
    // The next check tells the two cases apart.
    ASSERT_TRUE(
        tolvic::test::processEventsUntil([&] { return QFileInfo::exists(socket) || first.state() == QProcess::NotRunning; }, 60000));
    ASSERT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().toStdString();
    // Neither the group nor others may read or write the socket, so modes 0600 and 0700 both pass.
    EXPECT_EQ(QFileInfo(socket).permissions()
                  & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
              QFileDevice::Permissions());

    QProcess second;
    second.setProcessEnvironment(environment);
    // No shell is involved, so the JSON arrives with its quotes as a single argument.
    second.start(QStringLiteral(TOLVIC_DESKTOP_PATH),
                 {QStringLiteral("--notification-payload={\"type\":\"incoming_message\",\"conversationId\":\"c-1\"}")});
    ASSERT_TRUE(second.waitForStarted(10000));
    ASSERT_TRUE(tolvic::test::processEventsUntil([&] { return second.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    // The message of the check above is evaluated only when that check fails, so after a pass the
    // error output is still unread here.
    EXPECT_FALSE(second.readAllStandardError().contains("could not start"));

    // The condition is never true, so this just runs the event loop for 300 ms, time in which a
    // first program upset by the handover could end.
    tolvic::test::processEventsUntil([] { return false; }, 300);
    EXPECT_EQ(first.state(), QProcess::Running) << "the running program goes on: " << first.readAllStandardError().toStdString();
    EXPECT_TRUE(QFileInfo::exists(socket));
    first.terminate();
    // A polite stop comes first, and a program that ignores it for ten seconds is killed.
    if (!first.waitForFinished(10000))
        first.kill();
    // Collects the process after a kill, and returns at once if it has already ended.
    first.waitForFinished();
    // The bus goes last, because the first program may use it until its end.
    bus.kill();
    bus.waitForFinished();
}

} // namespace
