/*
 * Keeps the ringtone, the voice audio and the videos from sounding together, with the state in one
 * Players object that the static methods share. A ringtone request pauses the videos, then the
 * voice audio, then opens, sets looping and plays, awaiting each player step in turn. Other calls
 * can run during those waits, so a request takes a number from ringtoneGeneration and gives up
 * once the number has moved on. Video controllers are held as plain pointers and must be
 * unregistered before they are destroyed.
 */
#include "ui/messages/media_playback_coordinator.h"

#include "backend/logger.h"
#include "ui/messages/mpv_media_player.h"

#include <vector>

namespace tolvic {

namespace {

struct Players {
    MediaPlaybackCoordinator::PlayerFactory factory;
    std::unique_ptr<MediaPlayer> audioPlayer;
    std::unique_ptr<MediaPlayer> ringtonePlayer;
    // Insertion-ordered, each once.
    std::vector<VideoController *> videoControllers;
    std::uint64_t playbackGeneration = 0;
    std::uint64_t ringtoneGeneration = 0;
};

Players &players()
{
    static Players state;
    return state;
}

std::unique_ptr<MediaPlayer> makePlayer()
{
    Players &state = players();
    if (state.factory)
        return state.factory();
    return std::make_unique<MpvMediaPlayer>();
}

} // namespace

void MediaPlaybackCoordinator::setPlayerFactory(PlayerFactory factory)
{
    Players &state = players();
    state.factory = std::move(factory);
    state.audioPlayer.reset();
    state.ringtonePlayer.reset();
    // Counts as a newer request: a ringtone still waiting in one of its steps finds another number
    // and returns instead of starting on a new player.
    ++state.ringtoneGeneration;
    ++state.playbackGeneration;
}

MediaPlayer *MediaPlaybackCoordinator::ringtonePlayer()
{
    return players().ringtonePlayer.get();
}

MediaPlayer &MediaPlaybackCoordinator::ensureRingtonePlayer()
{
    Players &state = players();
    if (!state.ringtonePlayer)
        state.ringtonePlayer = makePlayer();
    return *state.ringtonePlayer;
}

void MediaPlaybackCoordinator::_invalidatePendingAudioPlayback()
{
    ++players().playbackGeneration;
}

QCoro::Task<> MediaPlaybackCoordinator::pauseAudio()
{
    _invalidatePendingAudioPlayback();
    MediaPlayer *player = players().audioPlayer.get();
    if (player && player->isPlaying()) {
        QCoro::Task<> pausing = player->pause();
        co_await std::move(pausing);
    }
}

void MediaPlaybackCoordinator::registerVideoController(VideoController *controller)
{
    auto &controllers = players().videoControllers;
    if (std::find(controllers.begin(), controllers.end(), controller) == controllers.end())
        controllers.push_back(controller);
}

void MediaPlaybackCoordinator::unregisterVideoController(VideoController *controller)
{
    std::erase(players().videoControllers, controller);
}

void MediaPlaybackCoordinator::_pauseVideos()
{
    // Walks a copy, because a controller that registers or unregisters while it pauses would
    // change the shared vector under the loop.
    const std::vector<VideoController *> controllers = players().videoControllers;
    for (VideoController *controller : controllers)
        controller->pause();
}

QCoro::Task<> MediaPlaybackCoordinator::playLoopingRingtoneAsset(QString assetPath)
{
    // With the counter at 4 this request takes 5. A stopRingtone() during the opening makes it 6,
    // so the check after the wait returns before play() is reached.
    const std::uint64_t generation = ++players().ringtoneGeneration;
    const auto superseded = [generation] { return players().ringtoneGeneration != generation; };
    _pauseVideos();
    QCoro::Task<> pausing = pauseAudio();
    co_await std::move(pausing);
    if (superseded())
        co_return;
    try {
        MediaPlayer &player = ensureRingtonePlayer();
        QCoro::Task<> opening = player.open(QStringLiteral("asset:///") + assetPath);
        co_await std::move(opening);
        if (superseded())
            co_return;
        // The player may have been replaced while opening (a new factory): use the current one.
        QCoro::Task<> looping = ensureRingtonePlayer().setLooping(true);
        co_await std::move(looping);
        if (superseded())
            co_return;
        QCoro::Task<> playing = ensureRingtonePlayer().play();
        co_await std::move(playing);
    } catch (...) {
        logger().e(QStringLiteral("Error while playing ringtone"), describeException(std::current_exception()));
    }
}

QCoro::Task<> MediaPlaybackCoordinator::stopRingtone()
{
    // Raised before the null check: a request may still be waiting in pauseAudio() with no
    // ringtone player made yet, and it has to be called off too.
    ++players().ringtoneGeneration;
    MediaPlayer *player = players().ringtonePlayer.get();
    if (!player)
        co_return;
    try {
        QCoro::Task<> stopping = player->stop();
        co_await std::move(stopping);
    } catch (...) {
        logger().e(QStringLiteral("Error while stopping ringtone"), describeException(std::current_exception()));
    }
}

} // namespace tolvic
