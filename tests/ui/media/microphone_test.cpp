// The microphone through a real PulseAudio source: a private daemon with a 440 Hz sine input.
#include "backend/face/microphone_pcm_source.h"

#include <tolvic_native.h>

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

namespace tolvic::test {
namespace {

// A PulseAudio daemon of the test's own whose only input is a sine source; PULSE_SERVER points at it.
class PrivatePulseAudio {
public:
    bool start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty())
            return false;
        const QString config = m_dir.filePath(QStringLiteral("daemon.pa"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                                  "load-module module-sine-source source_name=sine frequency=440 rate=48000\n"
                                  "set-default-source sine\n")
                       .arg(m_dir.filePath(QStringLiteral("native")))
                       .toUtf8());
        file.close();
        m_daemon.setProgram(QStringLiteral("pulseaudio"));
        m_daemon.setArguments({QStringLiteral("-n"), QStringLiteral("-F"), config, QStringLiteral("--exit-idle-time=-1"),
                               QStringLiteral("--daemonize=no"), QStringLiteral("--use-pid-file=no"),
                               QStringLiteral("--log-target=file:") + m_dir.filePath(QStringLiteral("log"))});
        m_daemon.start();
        if (!m_daemon.waitForStarted())
            return false;
        qputenv("PULSE_SERVER", ("unix:" + m_dir.filePath(QStringLiteral("native"))).toUtf8());
        for (int attempt = 0; attempt < 100; ++attempt) {
            QProcess info;
            info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
            if (info.waitForFinished(2000) && info.exitCode() == 0)
                return true;
            processEventsUntil([] { return false; }, 50);
        }
        return false;
    }
    ~PrivatePulseAudio()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished(3000);
    }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
};

struct Received {
    std::mutex mutex;
    long long frames = 0;
    double sumOfSquares = 0;
};

TEST(MicrophoneTest, TheDefaultInputDeliversTheSineAsMono16BitSamples)
{
    PrivatePulseAudio pulse;
    if (!pulse.start())
        GTEST_SKIP() << "PulseAudio is not installed here (scripts/install-deps installs it)";
    MicrophonePcmSource microphone;
    Received received;
    const auto sink = [](void *context, const int16_t *samples, int32_t frames) {
        auto *into = static_cast<Received *>(context);
        std::lock_guard lock(into->mutex);
        for (int32_t i = 0; i < frames; ++i)
            into->sumOfSquares += double(samples[i]) * samples[i];
        into->frames += frames;
    };
    ASSERT_EQ(microphone.source()->sample_rate, 48000);
    ASSERT_EQ(microphone.source()->channels, 1);
    ASSERT_EQ(microphone.source()->start(microphone.source()->context, sink, &received), 0);
    // The sine source delivers in bursts of about two seconds.
    const bool enough = processEventsUntil(
        [&] {
            std::lock_guard lock(received.mutex);
            return received.frames >= 48000;
        },
        15000);
    microphone.source()->stop(microphone.source()->context);
    ASSERT_TRUE(enough);
    std::unique_lock lock(received.mutex);
    const long long framesAtStop = received.frames;
    const double rms = std::sqrt(received.sumOfSquares / double(received.frames)) / 32768.0;
    EXPECT_NEAR(rms, 0.354, 0.05);
    // Nothing arrives after stop.
    lock.unlock();
    processEventsUntil([] { return false; }, 300);
    lock.lock();
    EXPECT_EQ(received.frames, framesAtStop);
}

} // namespace
} // namespace tolvic::test
