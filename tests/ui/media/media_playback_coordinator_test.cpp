// The voice-note and video side of the media playback coordinator, with fake players.
#include "fake_media_player.h"

#include "backend/async/detached.h"

#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

using std::chrono::milliseconds;

// The fake player only logs an address and looks it up in `unreadable`, so neither path needs a
// file behind it.
const QString kFirst = QStringLiteral("/attachments/first.m4a");
const QString kSecond = QStringLiteral("/attachments/second.m4a");

// Runs `task` without waiting; `finished` becomes true when it ends.
void startForTest(QCoro::Task<> task, bool &finished)
{
    // The lambda captures nothing: a coroutine keeps its parameters in its own frame, while
    // captures would go with the temporary lambda once it suspends. `finished` travels as a
    // pointer, so the caller's flag must live until the task ends; the tests wait for it before
    // they return.
    startDetached(
        [](QCoro::Task<> running, bool *done) -> QCoro::Task<> {
            // If the task throws, the line below is skipped and the flag stays false, so a waiting
            // test sees no normal end.
            co_await std::move(running);
            *done = true;
        }(std::move(task), &finished),
        QStringLiteral("playback under test"));
}

TEST(MediaPlaybackCoordinatorTest, ToggleTable)
{
    // Declared first in each test: its constructor installs the factory and then releases existing
    // players, so the next use of the coordinator makes a fake one. Being first, it is also
    // destroyed last.
    FakePlayers players;
    // Each step: the source toggled, then what the player does and holds afterwards.
    struct Step {
        QString source;
        QStringList newCalls;
        bool playing;
        QString current;
    };
    // The rows share one player and run in order, each starting from the state the row above left,
    // so they can't be reordered or taken out singly.
    const std::vector<Step> steps = {
        {kFirst, {QStringLiteral("open ") + kFirst, QStringLiteral("play")}, true, kFirst},
        // The playing source pauses, and resumes where it was without opening again.
        {kFirst, {QStringLiteral("pause")}, false, kFirst},
        {kFirst, {QStringLiteral("play")}, true, kFirst},
        // Another source takes the one player.
        {kSecond, {QStringLiteral("open ") + kSecond, QStringLiteral("play")}, true, kSecond},
        {kFirst, {QStringLiteral("open ") + kFirst, QStringLiteral("play")}, true, kFirst},
    };
    for (const Step &step : steps) {
        // The log grows over the whole table, so each row is compared from this index on. The
        // first row leaves two entries, so the second starts at 2 and sees just "pause".
        const qsizetype before = players.log().calls.size();
        // Gives a playing track a position other than zero before the toggle. This happens in the
        // second and fifth rows: in the first and third nothing plays, and the fourth toggles the
        // other source.
        if (players.audio() && step.source == kFirst && players.audio()->isPlaying())
            players.audio()->advance(milliseconds(1200));
        runSync(MediaPlaybackCoordinator::toggleAudio(step.source));
        // The condition is never true and the limit is zero, so this waits for nothing in
        // particular and just gives queued events a turn before the checks.
        processEventsUntil([] { return false; }, 0);
        SCOPED_TRACE(qPrintable(players.log().calls.join(QStringLiteral(", "))));
        EXPECT_EQ(players.log().calls.mid(before), step.newCalls);
        EXPECT_EQ(MediaPlaybackCoordinator::isAudioPlaying(), step.playing);
        EXPECT_EQ(MediaPlaybackCoordinator::currentAudioSource(), step.current);
    }
}

TEST(MediaPlaybackCoordinatorTest, ResumingKeepsThePositionAndACompletedTrackStartsAgain)
{
    FakePlayers players;
    runSync(MediaPlaybackCoordinator::toggleAudio(kFirst));
    // Time stands still in the fake player, so the position has to be moved by hand.
    players.audio()->advance(milliseconds(5000));
    runSync(MediaPlaybackCoordinator::toggleAudio(kFirst));
    runSync(MediaPlaybackCoordinator::toggleAudio(kFirst));
    EXPECT_EQ(MediaPlaybackCoordinator::audioPosition(), milliseconds(5000));
    EXPECT_FALSE(players.log().calls.contains(QStringLiteral("seek 0")));

    // Leaves the player at 61000 ms, completed and not playing. A paused track isn't playing
    // either, so the completed flag is what separates starting again from resuming.
    players.audio()->finish();
    EXPECT_TRUE(MediaPlaybackCoordinator::isAudioCompleted());
    runSync(MediaPlaybackCoordinator::toggleAudio(kFirst));
    processEventsUntil([] { return false; }, 0);
    // The log is now open, play, pause, play, seek 0, play; the last two entries show that the
    // rewind comes before the start.
    EXPECT_EQ(players.log().calls.mid(players.log().calls.size() - 2), (QStringList{QStringLiteral("seek 0"), QStringLiteral("play")}));
    EXPECT_EQ(MediaPlaybackCoordinator::audioPosition(), milliseconds(0));
    EXPECT_TRUE(MediaPlaybackCoordinator::isAudioPlaying());
}

TEST(MediaPlaybackCoordinatorTest, APauseWhileTheFileOpensKeepsItFromStartingAndTheFileStaysLoaded)
{
    FakePlayers players;
    players.log().gate = std::make_shared<Gate>();
    bool finished = false;
    startForTest(MediaPlaybackCoordinator::playAudio(kFirst), finished);
    // The fake logs "open" before it waits at the gate, so a log with an entry means the load is
    // under way and held there.
    ASSERT_TRUE(processEventsUntil([&] { return !players.log().calls.isEmpty(); }));
    runSync(MediaPlaybackCoordinator::pauseAudio());
    players.log().gate->open();
    ASSERT_TRUE(processEventsUntil([&] { return finished; }));
    EXPECT_FALSE(players.log().calls.contains(QStringLiteral("play")));
    EXPECT_FALSE(MediaPlaybackCoordinator::isAudioPlaying());
    // The pause cancels the start but not the load, unlike a stop, which clears the source.
    EXPECT_EQ(MediaPlaybackCoordinator::currentAudioSource(), kFirst);
}

TEST(MediaPlaybackCoordinatorTest, OnlyTheNewestOfTwoLoadingPlaysStarts)
{
    FakePlayers players;
    players.log().gate = std::make_shared<Gate>();
    bool firstDone = false;
    bool secondDone = false;
    startForTest(MediaPlaybackCoordinator::playAudio(kFirst), firstDone);
    startForTest(MediaPlaybackCoordinator::playAudio(kSecond), secondDone);
    // Two entries mean both opens are held at the same gate, so neither play can get ahead before
    // the gate opens for both.
    ASSERT_TRUE(processEventsUntil([&] { return players.log().calls.size() == 2; }));
    players.log().gate->open();
    ASSERT_TRUE(processEventsUntil([&] { return firstDone && secondDone; }));
    processEventsUntil([] { return false; }, 0);
    // `count` matches whole entries, so the two "open ..." lines don't add to it.
    EXPECT_EQ(players.log().calls.count(QStringLiteral("play")), 1);
    EXPECT_EQ(MediaPlaybackCoordinator::currentAudioSource(), kSecond);
    EXPECT_TRUE(MediaPlaybackCoordinator::isAudioPlaying());
}

TEST(MediaPlaybackCoordinatorTest, AFileThatCannotBeOpenedLeavesNoSourceAndNothingPlaying)
{
    FakePlayers players;
    players.log().unreadable = {kFirst};
    LogCapture log;
    // Connected after `players` is made, because its constructor releases everything and the
    // events object goes with that.
    QSignalSpy sources(MediaPlaybackCoordinator::events(), &MediaPlaybackEvents::currentAudioSourceChanged);
    runSync(MediaPlaybackCoordinator::toggleAudio(kFirst));
    EXPECT_TRUE(MediaPlaybackCoordinator::currentAudioSource().isNull());
    EXPECT_FALSE(MediaPlaybackCoordinator::isAudioPlaying());
    EXPECT_TRUE(log.contains(QStringLiteral("Error while loading audio file: ") + kFirst));
    // Set before opening, cleared after the failure: the rows see both.
    ASSERT_EQ(sources.size(), 2);
    // The first index picks the signal, the second its argument; the size check above keeps both
    // in range.
    EXPECT_EQ(sources.at(0).at(0).toString(), kFirst);
    EXPECT_TRUE(sources.at(1).at(0).toString().isNull());
}

TEST(MediaPlaybackCoordinatorTest, VideosAndVoiceNotesPauseEachOther)
{
    FakePlayers players;
    CountingVideo first;
    CountingVideo second;
    MediaPlaybackCoordinator::registerVideoController(&first);
    MediaPlaybackCoordinator::registerVideoController(&second);

    runSync(MediaPlaybackCoordinator::playAudio(kFirst));
    processEventsUntil([] { return false; }, 0);
    EXPECT_EQ(first.pauses, 1);
    EXPECT_EQ(second.pauses, 1);
    EXPECT_TRUE(MediaPlaybackCoordinator::isAudioPlaying());

    MediaPlaybackCoordinator::notifyVideoPlaying(&first);
    // The notification returns no task to run to its end, so the pause of the voice note has to be
    // waited for.
    EXPECT_TRUE(processEventsUntil([] { return !MediaPlaybackCoordinator::isAudioPlaying(); }));
    // The video that reports itself is left alone, while the other goes from one pause to two.
    EXPECT_EQ(first.pauses, 1);
    EXPECT_EQ(second.pauses, 2);

    // Controllers are registered by address and live on the stack, so each is unregistered before
    // the test ends.
    MediaPlaybackCoordinator::unregisterVideoController(&second);
    MediaPlaybackCoordinator::notifyVideoPlaying(&first);
    EXPECT_EQ(second.pauses, 2);
    MediaPlaybackCoordinator::unregisterVideoController(&first);
}

TEST(MediaPlaybackCoordinatorTest, AStartingVideoKeepsALoadingVoiceNoteFromStarting)
{
    FakePlayers players;
    players.log().gate = std::make_shared<Gate>();
    CountingVideo video;
    MediaPlaybackCoordinator::registerVideoController(&video);
    bool finished = false;
    startForTest(MediaPlaybackCoordinator::playAudio(kFirst), finished);
    ASSERT_TRUE(processEventsUntil([&] { return !players.log().calls.isEmpty(); }));
    MediaPlaybackCoordinator::notifyVideoPlaying(&video);
    players.log().gate->open();
    ASSERT_TRUE(processEventsUntil([&] { return finished; }));
    EXPECT_FALSE(players.log().calls.contains(QStringLiteral("play")));
    // Still zero after the whole load, so videos are paused when a voice note starts to play, not
    // when it begins loading.
    EXPECT_EQ(video.pauses, 0);
    MediaPlaybackCoordinator::unregisterVideoController(&video);
}

TEST(MediaPlaybackCoordinatorTest, StopAudioIfCurrentStopsOnlyTheLoadedSource)
{
    FakePlayers players;
    // With nothing loaded, not even a "stop" reaches a player.
    runSync(MediaPlaybackCoordinator::stopAudioIfCurrent(kFirst));
    EXPECT_TRUE(players.log().calls.isEmpty());

    runSync(MediaPlaybackCoordinator::playAudio(kFirst));
    processEventsUntil([] { return false; }, 0);
    runSync(MediaPlaybackCoordinator::stopAudioIfCurrent(kSecond));
    EXPECT_TRUE(MediaPlaybackCoordinator::isAudioPlaying());
    EXPECT_EQ(MediaPlaybackCoordinator::currentAudioSource(), kFirst);

    runSync(MediaPlaybackCoordinator::stopAudioIfCurrent(kFirst));
    EXPECT_FALSE(MediaPlaybackCoordinator::isAudioPlaying());
    EXPECT_TRUE(MediaPlaybackCoordinator::currentAudioSource().isNull());
    EXPECT_EQ(players.log().calls.last(), QStringLiteral("stop"));
}

TEST(MediaPlaybackCoordinatorTest, TheRingtonePausesVoiceAudioButAVoiceNoteLeavesTheRingtoneRinging)
{
    FakePlayers players;
    runSync(MediaPlaybackCoordinator::playAudio(kFirst));
    processEventsUntil([] { return false; }, 0);
    runSync(MediaPlaybackCoordinator::playLoopingRingtoneAsset(QStringLiteral("packages/tolvic_core/assets/ringtones/incoming.mp3")));
    EXPECT_FALSE(MediaPlaybackCoordinator::isAudioPlaying());
    // The ringtone has a player of its own, so its state is apart from the voice audio, though
    // both write to the same log.
    EXPECT_TRUE(MediaPlaybackCoordinator::ringtonePlayer()->isPlaying());

    runSync(MediaPlaybackCoordinator::toggleAudio(kFirst));
    processEventsUntil([] { return false; }, 0);
    EXPECT_TRUE(MediaPlaybackCoordinator::isAudioPlaying());
    EXPECT_TRUE(MediaPlaybackCoordinator::ringtonePlayer()->isPlaying());
    runSync(MediaPlaybackCoordinator::stopRingtone());
}

// At the end of the event loop the players and their events object go; a later use makes them afresh.
TEST(MediaPlaybackCoordinatorTest, ReleasedThePlayersAndTheEventsObjectGoAndComeBackOnUse)
{
    FakePlayers players;
    runSync(MediaPlaybackCoordinator::playAudio(kFirst));
    runSync(MediaPlaybackCoordinator::playLoopingRingtoneAsset(QStringLiteral("ringtone.mp3")));
    // A QPointer turns null when its object is destroyed, which lets the test see the release
    // without touching a dead player.
    const QPointer<MediaPlayer> audio = MediaPlaybackCoordinator::audioPlayer();
    const QPointer<MediaPlayer> ringtone = MediaPlaybackCoordinator::ringtonePlayer();
    const QPointer<MediaPlaybackEvents> events = MediaPlaybackCoordinator::events();
    ASSERT_FALSE(audio.isNull());
    ASSERT_FALSE(ringtone.isNull());

    MediaPlaybackCoordinator::releaseAll();
    EXPECT_TRUE(audio.isNull());
    EXPECT_TRUE(ringtone.isNull());
    EXPECT_TRUE(events.isNull());
    EXPECT_TRUE(MediaPlaybackCoordinator::currentAudioSource().isNull());
    EXPECT_FALSE(MediaPlaybackCoordinator::isAudioPlaying());

    // The spy needs the new events object, as one connected before the release would have gone
    // silent with the old one.
    QSignalSpy sources(MediaPlaybackCoordinator::events(), &MediaPlaybackEvents::currentAudioSourceChanged);
    runSync(MediaPlaybackCoordinator::playAudio(kFirst));
    EXPECT_TRUE(MediaPlaybackCoordinator::isAudioPlaying());
    // A successful load announces its source once; the failing one above has a second signal for
    // the clearing.
    EXPECT_EQ(sources.count(), 1);
}

} // namespace
} // namespace tolvic::test
