// The microphone through a real PulseAudio source: a private daemon with a 440 Hz sine input.
#include "backend/face/microphone_pcm_source.h"

#include <tolvic_native.h>

#include "audio_fixtures.h"
#include "started_bridge.h"

#include "backend/native/media_duration.h"
#include "backend/native/native_audio_recorder.h"
#include "backend/native/native_functions.h"
#include "support/private_pulse_audio.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <optional>

namespace tolvic::test {
namespace {

struct Received {
    std::mutex mutex;
    long long frames = 0;
    double sumOfSquares = 0;
};

TEST(MicrophoneTest, TheDefaultInputDeliversTheSineAsMono16BitSamples)
{
    // One daemon for every case of this process (see forThisProcess).
    if (!PrivatePulseAudio::forThisProcess())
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

// Stands between the microphone and the recorder: passes every sample on and counts them.
class CountingTap {
public:
    explicit CountingTap(const tolvic_native_pcm_source *microphone)
        : m_microphone(microphone)
    {
        m_source = *microphone;
        m_source.context = this;
        m_source.start = [](void *context, tolvic_native_pcm_sink_fn sink, void *sinkContext) -> int32_t {
            auto *self = static_cast<CountingTap *>(context);
            self->m_sink = sink;
            self->m_sinkContext = sinkContext;
            return self->m_microphone->start(self->m_microphone->context, &CountingTap::forward, self);
        };
        m_source.stop = [](void *context) {
            auto *self = static_cast<CountingTap *>(context);
            self->m_microphone->stop(self->m_microphone->context);
        };
    }

    const tolvic_native_pcm_source *source() const { return &m_source; }
    long long frames() const { return m_frames.load(); }

private:
    static void forward(void *context, const int16_t *samples, int32_t frames)
    {
        auto *self = static_cast<CountingTap *>(context);
        self->m_frames += frames;
        self->m_sink(self->m_sinkContext, samples, frames);
    }

    const tolvic_native_pcm_source *m_microphone;
    tolvic_native_pcm_source m_source{};
    tolvic_native_pcm_sink_fn m_sink = nullptr;
    void *m_sinkContext = nullptr;
    std::atomic<long long> m_frames{0};
};

// The latency the daemon states for its input `name`, as `pactl list sources` prints it.
std::optional<long long> configuredSourceLatencyMs(const QString &name)
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sources")});
    if (!pactl.waitForFinished(5000) || pactl.exitCode() != 0)
        return std::nullopt;
    const QString listing = QString::fromUtf8(pactl.readAllStandardOutput());
    const qsizetype at = listing.indexOf(QStringLiteral("Name: ") + name + QLatin1Char('\n'));
    if (at < 0)
        return std::nullopt;
    static const QRegularExpression configured(QStringLiteral("configured (\\d+) usec"));
    const QRegularExpressionMatch match = configured.match(listing, at);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toLongLong() / 1000;
}

// A voice note's stored length is the length of the samples the input delivered, to the
// millisecond, whatever the wall time was. The daemon's sine input runs on its own clock and posts
// whole blocks of its stated latency (2 s) at a time, so a recording of three seconds holds two or
// four seconds of tone, by where the recording fell between its blocks: the samples may lead or
// trail the wall clock by up to that latency, never more.
TEST(MicrophoneTest, TheStoredLengthIsTheDeliveredSamplesWithinTheInputLatencyOfTheWallClock)
{
    // One daemon for every case of this process (see forThisProcess).
    if (!PrivatePulseAudio::forThisProcess())
        GTEST_SKIP() << "PulseAudio is not installed here (scripts/install-deps installs it)";
    ensureNativeBridge();
    const std::optional<long long> inputLatencyMs = configuredSourceLatencyMs(QStringLiteral("tone"));
    ASSERT_TRUE(inputLatencyMs.has_value());
    MicrophonePcmSource microphone;
    CountingTap tap(microphone.source());
    audio_recorder::setPcmSource(tap.source());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("note.m4a"));
    NativeAudioRecorder recorder;

    // Halfway between two of the input's blocks, where the samples differ most from the clock.
    constexpr long long kRecordMs = 3000;
    QElapsedTimer wall;
    wall.start();
    runSync(recorder.start(path));
    const long long started = wall.elapsed();
    processEventsUntil([&] { return wall.elapsed() >= started + kRecordMs; }, 30000);
    const long long stopping = wall.elapsed();
    // The recorder keeps what comes until its stop takes hold and drops what comes after: on a
    // loaded machine another block can arrive while it stops.
    const long long framesBeforeStop = tap.frames();
    EXPECT_EQ(runSync(recorder.stop()), path);
    const long long stopped = wall.elapsed();
    audio_recorder::setPcmSource(nullptr);

    const double deliveredBeforeStopMs = 1000.0 * double(framesBeforeStop) / 48000.0;
    const double deliveredMs = 1000.0 * double(tap.frames()) / 48000.0;
    const auto stored = getMediaDuration(path);
    const auto decoded = decodeAudio(path);
    ASSERT_TRUE(decoded.opened);
    std::cout << "wall " << (stopping - started) << " to " << stopped << " ms, delivered " << deliveredBeforeStopMs
              << " ms before the stop and " << deliveredMs << " ms in all, stored " << stored.count() << " ms, decoded "
              << decoded.decodedMillis() << " ms, input latency " << *inputLatencyMs << " ms\n";
    // What is stored is what was delivered (the encoder's priming is not counted): all that came
    // before the stop, and at most what came while it stopped...
    for (const double kept : {double(stored.count()), double(decoded.decodedMillis())}) {
        EXPECT_GE(kept, deliveredBeforeStopMs - 50);
        EXPECT_LE(kept, deliveredMs + 50);
    }
    // ...and what was delivered is the wall time, give or take what the input holds back or posts
    // ahead of its clock.
    EXPECT_GE(deliveredMs, double(stopping - started) - double(*inputLatencyMs) - 250);
    EXPECT_LE(deliveredMs, double(stopped) + double(*inputLatencyMs) + 250);
}

} // namespace
} // namespace tolvic::test
