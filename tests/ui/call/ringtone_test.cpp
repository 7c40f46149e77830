// The ringtone side of the media playback coordinator, with recording players and with libmpv.
#include "ui/media/media_playback_coordinator.h"
#include "ui/media/mpv_media_player.h"

#include "backend/async/detached.h"
#include "backend/service_registry.h"
#include "backend/text_exception.h"

#include "support/gate.h"
#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

// Drives the ringtone functions of MediaPlaybackCoordinator with a player that writes down its
// calls, and MpvMediaPlayer with a real asset. The fixture's use() registers a factory in
// ServiceRegistry that makes RecordingPlayer objects; they share the fixture's list of calls, so a
// test can read the order of open, loop and play after the coordinator has run. A Gate can hold an
// open half-way, which lets a test stop the ringtone in that moment. Each fixture test calls use()
// before it touches the coordinator.
const QString kIncoming = QStringLiteral("packages/tolvic_core/assets/ringtones/incoming.mp3");

// Records what it is told; opening waits at `gate` when there is one, and fails when told to.
class RecordingPlayer final : public MediaPlayer {
public:
    RecordingPlayer(std::shared_ptr<QStringList> log, std::shared_ptr<Gate> gate, bool failOpen)
        : m_log(std::move(log))
        , m_gate(std::move(gate))
        , m_failOpen(failOpen)
    {
    }
    QCoro::Task<> open(QString address) override
    {
        // Logged before the wait, so a test can see that opening has begun while the gate still
        // holds it.
        m_log->append(QStringLiteral("open ") + address);
        if (m_gate)
            co_await m_gate->wait();
        if (m_failOpen)
            throw TextException(QStringLiteral("no such file"));
    }
    QCoro::Task<> play() override
    {
        m_playing = true;
        m_log->append(QStringLiteral("play"));
        co_return;
    }
    QCoro::Task<> pause() override
    {
        m_playing = false;
        m_log->append(QStringLiteral("pause"));
        co_return;
    }
    QCoro::Task<> stop() override
    {
        m_playing = false;
        m_log->append(QStringLiteral("stop"));
        co_return;
    }
    QCoro::Task<> seek(std::chrono::milliseconds) override { co_return; }
    QCoro::Task<> setLooping(bool looping) override
    {
        m_log->append(looping ? QStringLiteral("loop") : QStringLiteral("once"));
        co_return;
    }
    bool isPlaying() const override { return m_playing; }
    bool isCompleted() const override { return false; }
    std::chrono::milliseconds position() const override { return {}; }
    std::chrono::milliseconds duration() const override { return {}; }

private:
    std::shared_ptr<QStringList> m_log;
    std::shared_ptr<Gate> m_gate;
    bool m_failOpen;
    bool m_playing = false;
};

// Runs `task` without waiting; `finished` becomes true when it ends.
void startDetachedForTest(QCoro::Task<> task, bool &finished)
{
    // The lambda has parameters and no captures: a coroutine keeps its parameters in its own
    // frame, while captures would die with the lambda object at the end of this statement. Of
    // `finished` just the address is kept, so the flag must outlive the task; a task that throws
    // leaves it false.
    startDetached(
        [](QCoro::Task<> running, bool *done) -> QCoro::Task<> {
            co_await std::move(running);
            *done = true;
        }(std::move(task), &finished),
        QStringLiteral("ringtone under test"));
}

class PausedVideo final : public VideoController {
public:
    void pause() override { ++pauses; }
    int pauses = 0;
};

class RingtoneTest : public ::testing::Test {
protected:
    void use(std::shared_ptr<Gate> gate = {}, bool failOpen = false)
    {
        auto log = m_log;
        // The factory copies the shared pointers rather than `this`, so a player made from it
        // keeps its log and gate alive on its own.
        ServiceRegistry::instance().put(std::make_shared<MediaPlaybackCoordinator::PlayerFactory>(
                                            [log, gate, failOpen] { return std::make_unique<RecordingPlayer>(log, gate, failOpen); }),
                                        true);
        // Done after the registration, because a player kept from an earlier test would write to
        // that test's list and not to this one.
        MediaPlaybackCoordinator::releaseAll();
    }
    void TearDown() override
    {
        ServiceRegistry::instance().remove<MediaPlaybackCoordinator::PlayerFactory>();
        MediaPlaybackCoordinator::releaseAll();
    }

    std::shared_ptr<QStringList> m_log = std::make_shared<QStringList>();
};

TEST_F(RingtoneTest, PlaysTheAssetInALoopAfterPausingVideos)
{
    use();
    PausedVideo first;
    PausedVideo second;
    MediaPlaybackCoordinator::registerVideoController(&first);
    MediaPlaybackCoordinator::registerVideoController(&second);
    // Registered twice yet paused once, and the unregistered one not at all: the counts below are
    // 1 and 0.
    MediaPlaybackCoordinator::registerVideoController(&first);
    MediaPlaybackCoordinator::unregisterVideoController(&second);
    runSync(MediaPlaybackCoordinator::playLoopingRingtoneAsset(kIncoming));
    EXPECT_EQ(first.pauses, 1);
    EXPECT_EQ(second.pauses, 0);
    EXPECT_EQ(*m_log, (QStringList{QStringLiteral("open asset:///") + kIncoming, QStringLiteral("loop"), QStringLiteral("play")}));
    EXPECT_TRUE(MediaPlaybackCoordinator::ringtonePlayer()->isPlaying());
    runSync(MediaPlaybackCoordinator::stopRingtone());
    EXPECT_FALSE(MediaPlaybackCoordinator::ringtonePlayer()->isPlaying());
    // The coordinator was given the address of a local, so it is taken back before the local goes.
    MediaPlaybackCoordinator::unregisterVideoController(&first);
}

TEST_F(RingtoneTest, AStopWhileTheRingtoneOpensKeepsItSilent)
{
    auto gate = std::make_shared<Gate>();
    use(gate);
    bool finished = false;
    startDetachedForTest(MediaPlaybackCoordinator::playLoopingRingtoneAsset(kIncoming), finished);
    // Waits for the `open` entry, so the stop below falls between the start of opening and its
    // end.
    EXPECT_TRUE(processEventsUntil([this] { return !m_log->isEmpty(); }));
    runSync(MediaPlaybackCoordinator::stopRingtone());
    gate->open();
    EXPECT_TRUE(processEventsUntil([&finished] { return finished; }));
    EXPECT_FALSE(m_log->contains(QStringLiteral("play")));
    EXPECT_FALSE(MediaPlaybackCoordinator::ringtonePlayer()->isPlaying());
}

TEST_F(RingtoneTest, AFileThatCannotBeOpenedIsLogged)
{
    use({}, true);
    LogCapture log;
    // runSync returns normally: the coordinator turns the failed open into a log entry instead of
    // throwing it at its caller.
    runSync(MediaPlaybackCoordinator::playLoopingRingtoneAsset(kIncoming));
    EXPECT_TRUE(log.contains(QStringLiteral("Error while playing ringtone")));
    EXPECT_FALSE(m_log->contains(QStringLiteral("play")));
}

TEST(MpvMediaPlayerTest, PlaysAShippedRingtoneInALoopAndOnlyShippedAssets)
{
    EXPECT_EQ(MpvMediaPlayer::assetResourcePath(QStringLiteral("asset:///") + kIncoming),
              QStringLiteral(":/assets/ringtones/incoming.mp3"));
    // An address maps to a resource only below the packaged assets folder: a `..` step, an empty
    // path segment, another root or another scheme gives an empty path.
    for (const QString &address :
         {QStringLiteral("asset:///packages/tolvic_core/assets/../env/prod.json"), QStringLiteral("asset:///etc/passwd"),
          QStringLiteral("asset:///packages/tolvic_core/assets//x"), QStringLiteral("file:///etc/passwd")})
        EXPECT_TRUE(MpvMediaPlayer::assetResourcePath(address).isEmpty()) << qPrintable(address);

    MpvMediaPlayer player;
    runSync(player.open(QStringLiteral("asset:///") + kIncoming));
    runSync(player.setLooping(true));
    runSync(player.play());
    // A position past 200 ms shows real progress and not just a started state; it is polled for up
    // to 10 seconds.
    EXPECT_TRUE(processEventsUntil([&player] { return player.isPlaying() && player.position() > std::chrono::milliseconds(200); }, 10000));
    EXPECT_GT(player.duration(), std::chrono::milliseconds(3500));
    runSync(player.stop());
    EXPECT_TRUE(processEventsUntil([&player] { return !player.isPlaying(); }, 5000));

    MpvMediaPlayer other;
    // This address is well formed but names no shipped file, so open itself has to throw.
    EXPECT_THROW(runSync(other.open(QStringLiteral("asset:///packages/tolvic_core/assets/ringtones/missing.mp3"))), std::exception);
}

} // namespace
} // namespace tolvic::test
