// What the program's start-up brings into the process: the face layer (OpenCV, the face engine, Qt
// Multimedia), libmpv with FFmpeg, and the native library's media module all stay out until a
// screen needs them (a face check, a camera, a recording, a video, a player); the start-up's
// check of libmpv loads it in a child process.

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
TEST(StartUpLibraries, TheStartLeavesTheFaceLayerAndTheMediaLibrariesOut)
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
    peer.start(QStringLiteral(TOLVIC_PEER_PATH), {QStringLiteral("--support-dir"), dir.filePath(QStringLiteral("support")),
                                                  QStringLiteral("--poc-url"), QString(), QStringLiteral("--app-start")});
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
    EXPECT_TRUE(mapped.contains(QStringLiteral("/libapp_devices.so"))) << "the screens' side of the face layer is linked";
    // The connectivity back ends (GLib's network monitor with GIO, NetworkManager over D-Bus) come
    // with the network listener's start, signed in; the check of libmpv loads it in a child.
    for (const char *later : {"tolvic_native_media.so", "/libapp_face.so", "/libapp_media.so", "/libopencv_", "/libQt6Multimedia",
                              "/libmpv.so", "/libavcodec.so", "/libavformat.so", "/libavfilter.so", "/libswscale.so", "/libpulse.so",
                              "/libx265.so", "/networkinformation/", "/libgio-2.0.so"}) {
        EXPECT_FALSE(mapped.contains(QLatin1String(later))) << later << " is in the process after the start-up";
    }

    // The end of the input ends the peer.
    peer.closeWriteChannel();
    if (!peer.waitForFinished(30000))
        peer.kill();
    peer.waitForFinished();
}

} // namespace
