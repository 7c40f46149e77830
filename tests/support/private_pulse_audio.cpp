/*
 * Runs a PulseAudio daemon out of a temporary directory and points PULSE_SERVER at its socket
 * while the object lives. start() writes the daemon's script, launches it, saves the old
 * PULSE_SERVER and polls pactl until the daemon answers; the destructor puts the variable back
 * first and stops the process second. forThisProcess() keeps one such object in a file-level
 * pointer and leaves its deletion to a Qt post routine, which runs as the application object goes.
 */
#include "private_pulse_audio.h"

#include "run_task.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>

#include <memory>

namespace tolvic::test {

bool PrivatePulseAudio::start()
{
    if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty() || !m_dir.isValid())
        return false;
    const QString socket = m_dir.filePath(QStringLiteral("native"));
    const QString config = m_dir.filePath(QStringLiteral("daemon.pa"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Qt takes the first input it lists as the default one: the sine comes before the sink's
    // monitor.
    file.write(QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                              "load-module module-sine-source source_name=tone frequency=440 rate=48000\n"
                              "load-module module-null-sink sink_name=nullsink\n"
                              "set-default-source tone\n"
                              "set-default-sink nullsink\n")
                   .arg(socket)
                   .toUtf8());
    file.close();
    m_daemon.setProgram(QStringLiteral("pulseaudio"));
    m_daemon.setArguments({QStringLiteral("-n"), QStringLiteral("-F"), config, QStringLiteral("--exit-idle-time=-1"),
                           QStringLiteral("--daemonize=no"), QStringLiteral("--use-pid-file=no"),
                           QStringLiteral("--log-target=file:") + m_dir.filePath(QStringLiteral("log"))});
    m_daemon.start();
    if (!m_daemon.waitForStarted())
        return false;
    // Saved only after the process has started, together with m_serverSet: when start() gives up
    // earlier, the destructor leaves PULSE_SERVER alone.
    m_previous = qgetenv("PULSE_SERVER");
    m_serverSet = true;
    qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
    return processEventsUntil(
               [this] {
                   // A daemon that has exited ends the wait at once instead of using up the 20
                   // seconds; the state check after the wait turns that case into false.
                   if (m_daemon.state() == QProcess::NotRunning)
                       return true;
                   QProcess info;
                   info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
                   return info.waitForFinished(2000) && info.exitCode() == 0;
               },
               20000)
           && m_daemon.state() != QProcess::NotRunning;
}

namespace {

PrivatePulseAudio *g_processDaemon = nullptr;

void stopProcessDaemon()
{
    delete g_processDaemon;
    g_processDaemon = nullptr;
}

} // namespace

PrivatePulseAudio *PrivatePulseAudio::forThisProcess()
{
    if (g_processDaemon)
        return g_processDaemon;
    // Owned here until start() succeeds, so a failed daemon is torn down and the global pointer
    // stays null for the next call.
    auto daemon = std::make_unique<PrivatePulseAudio>();
    if (!daemon->start())
        return nullptr;
    g_processDaemon = daemon.release();
    qAddPostRoutine(&stopProcessDaemon);
    return g_processDaemon;
}

PrivatePulseAudio::~PrivatePulseAudio()
{
    if (m_serverSet) {
        if (m_previous.isEmpty())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", m_previous);
    }
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(3000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(3000);
        }
    }
}

} // namespace tolvic::test
