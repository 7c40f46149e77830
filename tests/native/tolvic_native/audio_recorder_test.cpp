/*
 * Drives NativeAudioRecorder with a synthetic source and judges the recordings by decoding the
 * files. A test installs a SineSource through setPcmSource, runs start to its end, pushes audio
 * into the running recording and then runs stop; the file is read back only after that. Since push
 * delivers a chosen amount at once, expected lengths come from the pushed milliseconds and not
 * from the clock. The last test instead pushes from a second thread, to run deliveries against
 * pause, resume and stop.
 */
#include "audio_fixtures.h"
#include "started_bridge.h"

#include "backend/native/media_duration.h"
#include "backend/native/native_audio_recorder.h"
#include "backend/native/native_exceptions.h"
#include "backend/native/native_functions.h"
#include "support/qt_printers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tolvic;

namespace {

// AAC works in blocks of 1024 samples, about 21 ms at 48000 Hz, so a decoded length can differ a
// little from the pushed one.
constexpr double kToleranceMs = 50;

class NativeAudioRecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensureNativeBridge();
        ASSERT_TRUE(m_dir.isValid());
    }
    void TearDown() override
    {
        test::runSync(m_recorder.cancel());
        // The source was a local of the finished test. MisuseFailsWithTheLibraryText also counts
        // on starting with no source installed.
        audio_recorder::setPcmSource(nullptr);
    }

    // As the recorder view names its files.
    QString newPath() const { return m_dir.filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + ".m4a"); }

    // Runs the task to its end and turns a NativeErrorException into its text; the fixed text for
    // success matches no expected error, so a call that wrongly succeeds fails the comparison.
    QString expectError(QCoro::Task<void> task)
    {
        try {
            test::runSync(std::move(task));
        } catch (const NativeErrorException &e) {
            return e.text();
        }
        return QStringLiteral("<no error>");
    }

    QTemporaryDir m_dir;
    // Declared after the directory and so destroyed before it.
    NativeAudioRecorder m_recorder;
};

} // namespace

TEST_F(NativeAudioRecorderTest, RecordingDecodesAsM4aOfTheRecordedLength)
{
    struct Case {
        int sampleRate;
        int channels;
        int millis;
    };
    for (const Case c : {Case{48000, 1, 1500}, Case{44100, 2, 1000}, Case{16000, 1, 2300}}) {
        SCOPED_TRACE(testing::Message() << c.sampleRate << " Hz, " << c.channels << " ch, " << c.millis << " ms");
        test::SineSource sine(c.sampleRate, c.channels);
        audio_recorder::setPcmSource(sine.source());
        const QString path = newPath();

        test::runSync(m_recorder.start(path));
        // True only if start had attached the sink by the time it completed.
        ASSERT_TRUE(sine.push(c.millis));
        EXPECT_EQ(test::runSync(m_recorder.stop()), path);
        EXPECT_FALSE(sine.running());

        const auto audio = test::decodeAudio(path);
        ASSERT_TRUE(audio.opened);
        // libavformat names this demuxer with a comma-separated list of formats, hence the search
        // within it.
        EXPECT_TRUE(audio.formatName.contains(QStringLiteral("m4a"))) << audio.formatName.toStdString();
        EXPECT_EQ(audio.codec, AV_CODEC_ID_AAC);
        EXPECT_EQ(audio.sampleRate, c.sampleRate);
        EXPECT_EQ(audio.channels, c.channels);
        EXPECT_NEAR(audio.decodedMillis(), c.millis, kToleranceMs);
        EXPECT_NEAR(static_cast<double>(getMediaDuration(path).count()), c.millis, kToleranceMs);
    }
}

TEST_F(NativeAudioRecorderTest, PauseDropsInputAndKeepsTimeContinuous)
{
    test::SineSource sine(48000, 1);
    audio_recorder::setPcmSource(sine.source());
    const QString path = newPath();

    test::runSync(m_recorder.start(path));
    sine.push(600);
    test::runSync(m_recorder.pause());
    sine.push(400); // not recorded
    test::runSync(m_recorder.resume());
    sine.push(700);
    test::runSync(m_recorder.stop());

    const auto audio = test::decodeAudio(path);
    ASSERT_TRUE(audio.opened);
    // 600 + 700 ms; with the paused 400 ms included it would be 1700.
    EXPECT_NEAR(audio.decodedMillis(), 1300, kToleranceMs);
    ASSERT_GT(audio.packets.size(), 2u);
    // Every packet starts where the one before it ended: no gap where the pause was.
    for (size_t i = 1; i < audio.packets.size(); ++i)
        EXPECT_EQ(audio.packets[i].first, audio.packets[i - 1].second) << "packet " << i;
}

TEST_F(NativeAudioRecorderTest, CancelAfterStopKeepsTheFileAndCancelWhileRecordingDropsIt)
{
    test::SineSource sine(48000, 1);
    audio_recorder::setPcmSource(sine.source());

    const QString kept = newPath();
    test::runSync(m_recorder.start(kept));
    sine.push(500);
    test::runSync(m_recorder.stop());
    // stop has completed the file, so cancel has nothing to drop and must leave it alone.
    test::runSync(m_recorder.cancel());
    ASSERT_TRUE(QFile::exists(kept));
    EXPECT_NEAR(test::decodeAudio(kept).decodedMillis(), 500, kToleranceMs);

    const QString dropped = newPath();
    test::runSync(m_recorder.start(dropped));
    sine.push(300);
    test::runSync(m_recorder.cancel());
    EXPECT_FALSE(QFile::exists(dropped));
    EXPECT_FALSE(sine.running());
    // Nothing is running any more: a second cancel completes, a stop fails.
    test::runSync(m_recorder.cancel());
    EXPECT_THROW(test::runSync(m_recorder.stop()), NativeErrorException);
}

TEST_F(NativeAudioRecorderTest, MisuseFailsWithTheLibraryText)
{
    EXPECT_EQ(expectError(m_recorder.start(newPath())), QStringLiteral("No audio input available"));

    test::SineSource sine(48000, 1);
    audio_recorder::setPcmSource(sine.source());
    EXPECT_EQ(expectError(m_recorder.pause()), QStringLiteral("No recording is running"));
    EXPECT_EQ(expectError(m_recorder.resume()), QStringLiteral("No recording is running"));

    const QString unwritable = m_dir.filePath(QStringLiteral("missing/dir/voice.m4a"));
    EXPECT_TRUE(expectError(m_recorder.start(unwritable)).startsWith(QStringLiteral("Unable to open the output file")));
    // No start on the source: the unopenable output is found out before the input is touched.
    EXPECT_EQ(sine.starts(), 0);
    EXPECT_FALSE(QFile::exists(unwritable));

    test::SineSource surround(48000, 6);
    audio_recorder::setPcmSource(surround.source());
    const QString refused = newPath();
    EXPECT_EQ(expectError(m_recorder.start(refused)), QStringLiteral("Unsupported audio input format"));
    EXPECT_FALSE(QFile::exists(refused));
    audio_recorder::setPcmSource(sine.source());

    // After the failed start the recorder is idle and usable.
    const QString path = newPath();
    test::runSync(m_recorder.start(path));
    // The refused start must not disturb the running recording: stop still returns the first path,
    // with its 200 ms.
    EXPECT_EQ(expectError(m_recorder.start(newPath())), QStringLiteral("A recording is already running"));
    sine.push(200);
    EXPECT_EQ(test::runSync(m_recorder.stop()), path);
    EXPECT_NEAR(test::decodeAudio(path).decodedMillis(), 200, kToleranceMs);
}

TEST_F(NativeAudioRecorderTest, SourceThreadDeliveringDuringPauseAndStopIsSafe)
{
    test::SineSource sine(48000, 2);
    audio_recorder::setPcmSource(sine.source());
    const QString path = newPath();
    test::runSync(m_recorder.start(path));

    std::atomic<bool> done{false};
    std::atomic<int> delivered{0};
    std::thread microphone([&] {
        while (!done) {
            // Counts chunks that found a sink, not chunks that were recorded.
            if (sine.push(10))
                ++delivered;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto waitForChunks = [&](int count) {
        const int target = delivered + count;
        test::processEventsUntil([&] { return delivered >= target; });
    };
    waitForChunks(20);
    test::runSync(m_recorder.pause());
    // The source stays attached during the pause; if pause stopped it, the count would stand still
    // and this wait would not be met.
    waitForChunks(10);
    test::runSync(m_recorder.resume());
    waitForChunks(20);
    // The thread still pushes here, so stop meets deliveries in progress; it is joined before sine
    // goes out of scope.
    const QString finished = test::runSync(m_recorder.stop());
    done = true;
    microphone.join();

    EXPECT_EQ(finished, path);
    const auto audio = test::decodeAudio(path);
    ASSERT_TRUE(audio.opened);
    // About 20 chunks before the pause and 20 after it make some 400 ms; the bound leaves room
    // below that.
    EXPECT_GT(audio.decodedMillis(), 300);
    for (size_t i = 1; i < audio.packets.size(); ++i)
        EXPECT_EQ(audio.packets[i].first, audio.packets[i - 1].second) << "packet " << i;
}
