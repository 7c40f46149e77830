// The voice-note player on libmpv: a real file plays to its end, and only local files and shipped
// assets are opened.
#include "ui/media/media_playback_coordinator.h"
#include "ui/media/mpv_media_player.h"

#include "backend/service_registry.h"

#include "support/qt_printers.h"
#include "support/run_task.h"
#include "test_video.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

using std::chrono::milliseconds;

TEST(MpvVoicePlayerTest, AVoiceNotePlaysToItsEndThroughTheCoordinator)
{
    QString error;
    ASSERT_TRUE(MpvMediaPlayer::initializeLibrary(&error)) << qPrintable(error);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("note.wav"));
    ASSERT_TRUE(writeToneWave(path, 700));
    // The registry and the coordinator are reached through statics, so state from an earlier test
    // in this process would carry over. Both are cleared before the first toggle and again at the
    // end.
    ServiceRegistry::instance().remove<MediaPlaybackCoordinator::PlayerFactory>();
    MediaPlaybackCoordinator::releaseAll();

    runSync(MediaPlaybackCoordinator::toggleAudio(path));
    EXPECT_EQ(MediaPlaybackCoordinator::currentAudioSource(), path);
    // The duration is polled rather than read once, since it need not be known when the toggle's
    // task ends. The tone is 700 ms long, and 30 ms either way is accepted.
    ASSERT_TRUE(processEventsUntil([] { return MediaPlaybackCoordinator::audioDuration() > milliseconds(0); }));
    EXPECT_NEAR(MediaPlaybackCoordinator::audioDuration().count(), 700, 30);
    EXPECT_TRUE(processEventsUntil([] { return MediaPlaybackCoordinator::isAudioPlaying(); }));
    EXPECT_TRUE(processEventsUntil([] { return MediaPlaybackCoordinator::isAudioCompleted(); }, 60000));
    EXPECT_FALSE(MediaPlaybackCoordinator::isAudioPlaying());
    // After completion the position must still read beyond 500 of the 700 ms; a player that had
    // gone back to 0 at its end would fail here.
    EXPECT_TRUE(processEventsUntil([] { return MediaPlaybackCoordinator::audioPosition() > milliseconds(500); }));

    // Played again from the start.
    runSync(MediaPlaybackCoordinator::toggleAudio(path));
    EXPECT_TRUE(processEventsUntil([] { return MediaPlaybackCoordinator::isAudioPlaying(); }));
    runSync(MediaPlaybackCoordinator::stopAudioIfCurrent(path));
    EXPECT_TRUE(MediaPlaybackCoordinator::currentAudioSource().isNull());
    ServiceRegistry::instance().remove<MediaPlaybackCoordinator::PlayerFactory>();
    MediaPlaybackCoordinator::releaseAll();
}

TEST(MpvVoicePlayerTest, OpensOnlyAbsoluteFilePathsAndShippedAssets)
{
    struct Case {
        QString address;
        bool openable;
    };
    // A file URL is refused even though it names an absolute local path, and the last case has the
    // accepted asset prefix but climbs out of the assets folder with "..".
    const std::vector<Case> cases = {
        {QStringLiteral("/home/user/.local/share/tolvic/attachments/a.m4a"), true},
        {QStringLiteral("asset:///packages/tolvic_core/assets/ringtones/incoming.mp3"), true},
        {QStringLiteral("http://example.com/a.mp3"), false},
        {QStringLiteral("av://lavfi:sine"), false},
        {QStringLiteral("file:///etc/passwd"), false},
        {QStringLiteral("relative/a.m4a"), false},
        {QStringLiteral("-a.m4a"), false},
        {QStringLiteral("asset:///packages/tolvic_core/assets/../env/prod.json"), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MpvMediaPlayer::isOpenableAddress(c.address), c.openable) << qPrintable(c.address);

    // The table covers only the static predicate; this shows that open() itself refuses such an
    // address, with an exception that comes out through runSync.
    MpvMediaPlayer player;
    EXPECT_THROW(runSync(player.open(QStringLiteral("av://lavfi:sine"))), std::exception);
}

} // namespace
} // namespace tolvic::test
