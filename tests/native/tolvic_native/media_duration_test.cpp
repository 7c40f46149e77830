/*
 * Checks getMediaDuration on WAV files of a length set by writeWav, and on inputs that hold no
 * media. The files live in a temporary directory of the fixture, whose SetUp also starts the
 * bridge. One case looks at the process's mapped files to see the media module arrive, which works
 * only before any other media call.
 */
#include "audio_fixtures.h"
#include "started_bridge.h"

#include "backend/native/media_duration.h"
#include "support/log_capture.h"
#include "support/mapped_objects.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tolvic;

namespace {

class MediaDuration : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensureNativeBridge();
        ASSERT_TRUE(m_dir.isValid());
    }
    QTemporaryDir m_dir;
};

} // namespace

// The media operations and FFmpeg live in a module beside the library, loaded at the first media
// call; the bridge's start and the Olm operations leave it out.
TEST_F(MediaDuration, TheMediaModuleComesInWithTheFirstMediaCall)
{
    if (test::mapsFile(QStringLiteral("tolvic_native_media.so")))
        GTEST_SKIP() << "an earlier case of this process made a media call (run this case on its own, as ctest does)";
    const QString path = m_dir.filePath(QStringLiteral("first.wav"));
    ASSERT_TRUE(test::writeWav(path, 8000, 1, 500));
    EXPECT_EQ(getMediaDuration(path).count(), 500);
    EXPECT_TRUE(test::mapsFile(QStringLiteral("tolvic_native_media.so")));
}

TEST_F(MediaDuration, WavFilesReportTheirLength)
{
    struct Case {
        int sampleRate;
        int channels;
        int millis;
    };
    // Each row gives a whole number of frames, 110250 for 44100 Hz and 2500 ms, so the exact
    // comparison holds; 20 ms is 320 frames.
    for (const Case c : {Case{8000, 1, 2500}, Case{44100, 2, 2500}, Case{48000, 1, 1000}, Case{16000, 1, 20}}) {
        const QString path = m_dir.filePath(QStringLiteral("clip-%1-%2-%3.wav").arg(c.sampleRate).arg(c.channels).arg(c.millis));
        ASSERT_TRUE(test::writeWav(path, c.sampleRate, c.channels, c.millis));
        EXPECT_EQ(getMediaDuration(path).count(), c.millis) << path.toStdString();
    }
}

TEST_F(MediaDuration, UnreadableFilesGiveZeroAndLogTheError)
{
    const QString notMedia = m_dir.filePath(QStringLiteral("notes.wav"));
    QFile file(notMedia);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is not audio at all, just some words in a file");
    // Closed before the check, so that the buffered text is in the file when the library reads it.
    file.close();

    for (const QString &path : {m_dir.filePath(QStringLiteral("missing.m4a")), notMedia}) {
        // A new capture for each path, so the first error cannot satisfy the second check.
        test::LogCapture log;
        EXPECT_EQ(getMediaDuration(path).count(), 0) << path.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("Error while loading media duration"))) << path.toStdString();
    }
}
