// The video preview on libmpv with a real file: it starts at once, pauses the voice note when it
// starts, is paused by a voice note that starts, and plays to its end.
#include "fake_media_player.h"
#include "test_video.h"

#include "ui/media/attachment_video_preview.h"

#include "qml_harness.h"
#include "user_actions.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QPointer>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

const QString kVoice = QStringLiteral("/attachments/voice.m4a");

TEST(AttachmentVideoPreviewTest, AStartingVideoPausesTheVoiceNoteAndAVoiceNotePausesTheVideo)
{
    QTemporaryDir dir;
    const QString video = dir.filePath(QStringLiteral("clip \"#1\".mp4"));
    ASSERT_TRUE(writeSolidVideo(video, 64, 48, 50, 120, 128, 128)); // two seconds

    FakePlayers players;
    runSync(MediaPlaybackCoordinator::playAudio(kVoice));
    ASSERT_TRUE(MediaPlaybackCoordinator::isAudioPlaying());

    QtWarningCapture warnings;
    ScreenUnderTest screen(QByteArray("import QtQuick\nimport Tolvic.Media\nAttachmentVideoPreview { width: 320; height: 240 }"),
                           QSize(320, 240));
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
    screen.root()->setProperty("path", video);
    auto *player = qobject_cast<MpvVideoItem *>(screen.find(QStringLiteral("videoOutput")));
    ASSERT_NE(player, nullptr);

    ASSERT_TRUE(processEventsUntil([&] { return player->isPlaying(); }));
    EXPECT_TRUE(processEventsUntil([] { return !MediaPlaybackCoordinator::isAudioPlaying(); }));
    EXPECT_TRUE(players.log().calls.contains(QStringLiteral("pause")));
    EXPECT_TRUE(processEventsUntil([&] { return player->duration() > 1500 && player->position() > 0; }));

    // A voice note that starts pauses the video.
    runSync(MediaPlaybackCoordinator::playAudio(kVoice));
    EXPECT_TRUE(processEventsUntil([&] { return !player->isPlaying(); }));
    EXPECT_TRUE(MediaPlaybackCoordinator::isAudioPlaying());

    // Played again, it runs to its end; gone, it leaves the coordinator.
    player->play();
    EXPECT_TRUE(processEventsUntil([&] { return player->isCompleted(); }, 60000));
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
}

TEST(AttachmentVideoPreviewTest, AFileThatIsNotAVideoShowsThatItCannotPlay)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fake.mp4"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a video at all");
    file.close();
    FakePlayers players;
    ScreenUnderTest screen(QByteArray("import QtQuick\nimport Tolvic.Media\nAttachmentVideoPreview { width: 320; height: 240 }"),
                           QSize(320, 240));
    screen.root()->setProperty("path", path);
    auto *player = qobject_cast<MpvVideoItem *>(screen.find(QStringLiteral("videoOutput")));
    ASSERT_NE(player, nullptr);
    EXPECT_TRUE(processEventsUntil([&] { return !player->error().isEmpty(); }, 60000));
    EXPECT_FALSE(player->isPlaying());
    EXPECT_TRUE(shows(screen.root(), QStringLiteral("Unable to play the video.")));
}

// The render thread says it is ready while the UI thread may be destroying the item: the notice
// must not touch the item there (ASan reports the use after free when it does).
TEST(AttachmentVideoPreviewTest, TheRenderThreadsNoticeIsSafeWhileTheItemGoes)
{
    for (int round = 0; round < 300; ++round) {
        auto *item = new MpvVideoItem;
        std::atomic<bool> started = false;
        std::thread render([pointer = QPointer<MpvVideoItem>(item), &started] {
            started = true;
            for (int i = 0; i < 50; ++i)
                MpvVideoItem::postRendererReady(pointer, false);
        });
        while (!started)
            std::this_thread::yield();
        delete item;
        render.join();
    }
    drainEvents();

    // A notice for an item that lives reaches it on the UI thread.
    auto item = std::make_unique<MpvVideoItem>();
    std::thread render([pointer = QPointer<MpvVideoItem>(item.get())] { MpvVideoItem::postRendererReady(pointer, true); });
    render.join();
    EXPECT_FALSE(item->hasPicture());
    EXPECT_TRUE(processEventsUntil([&] { return item->hasPicture(); }));
}

} // namespace
} // namespace tolvic::test
