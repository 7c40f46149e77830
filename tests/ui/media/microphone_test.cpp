// The microphone through a real PulseAudio source: a private daemon with a 440 Hz sine input.
#include "backend/face/microphone_pcm_source.h"

#include <tolvic_native.h>

#include "support/private_pulse_audio.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

namespace tolvic::test {
namespace {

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
