// What the program's start-up brings into the process: the native library's media module stays out
// until a recording needs it. (The face layer, OpenCV and Qt Multimedia are in: the screens link
// them for the settings screen's cameras, the microphone and video thumbnails. FFmpeg is in too:
// the media player library that the start-up initialises links it.)

#include "support/run_task.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The peer's --app-start runs the program's start-up sequence and service registration (the screens
// left out), the native library included.
TEST(StartUpLibraries, TheStartLeavesTheNativeMediaModuleOut)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess peer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    peer.setProcessEnvironment(environment);
    peer.start(QStringLiteral(TOLVIC_PEER_PATH),
               {QStringLiteral("--support-dir"), dir.filePath(QStringLiteral("support")), QStringLiteral("--poc-url"), QString(), QStringLiteral("--app-start")});
    ASSERT_TRUE(peer.waitForStarted(10000));
    QByteArray out;
    const bool ready = tolvic::test::processEventsUntil(
        [&] {
            out += peer.readAllStandardOutput();
            for (const QByteArray &line : out.split('\n')) {
                if (QJsonDocument::fromJson(line).object().value(QStringLiteral("event")).toString() == QLatin1String("ready"))
                    return true;
            }
            return peer.state() == QProcess::NotRunning;
        },
        60000);
    ASSERT_TRUE(ready);
    ASSERT_EQ(peer.state(), QProcess::Running) << peer.readAllStandardError().toStdString();

    QFile maps(QStringLiteral("/proc/%1/maps").arg(peer.processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QString mapped = QString::fromLocal8Bit(maps.readAll());
    EXPECT_TRUE(mapped.contains(QStringLiteral("/tolvic_native.so"))) << "the start-up loaded the native library";
    EXPECT_FALSE(mapped.contains(QStringLiteral("tolvic_native_media.so")));

    // The end of the input ends the peer.
    peer.closeWriteChannel();
    if (!peer.waitForFinished(30000))
        peer.kill();
    peer.waitForFinished();
}

} // namespace
