/*
 * Holds one audio player, one ringtone player and the list of video controllers for the whole
 * process, and pauses what should give way when another of them starts. The state sits in a single
 * Players object. A request to play goes from toggleAudio through playAudio and _ensureAudioSource
 * to the player, whose signals are passed on by the events object. Playing audio or a ringtone
 * takes a number from a generation counter before waiting and compares it afterwards, so a request
 * overtaken by a newer one gives up.
 */
#include "ui/media/media_playback_coordinator.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/service_registry.h"
#include "ui/media/mpv_media_player.h"

#include <QCoreApplication>

#include <exception>
#include <vector>

namespace tolvic {

namespace {

struct Players {
    std::unique_ptr<MediaPlayer> audioPlayer;
    // Created on first use and null until then, like the ringtone player.
    std::unique_ptr<MediaPlayer> ringtonePlayer;
    // Insertion-ordered, each once.
    std::vector<VideoController *> videoControllers;
    // Null when no file is chosen. It is set before the file is opened, so it names the file asked
    // for, not necessarily one that is loaded.
    QString currentAudioSource;
    // Raised by every play, pause, release and stop of the current source. A playAudio that finds
    // another value after a wait does not start its file.
    std::uint64_t playbackGeneration = 0;
    std::uint64_t ringtoneGeneration = 0;
    std::unique_ptr<MediaPlaybackEvents> events;
};

Players &players()
{
    static Players state;
    return state;
}

std::unique_ptr<MediaPlayer> makePlayer()
{
    const auto factory = ServiceRegistry::instance().tryFind<MediaPlaybackCoordinator::PlayerFactory>();
    // An empty factory counts as none. The registry is asked for each new player, so a factory
    // registered later applies from the next player on.
    if (factory && *factory)
        return (*factory)();
    return std::make_unique<MpvMediaPlayer>();
}

} // namespace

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

MediaPlayer *MediaPlaybackCoordinator::audioPlayer()
{
    return players().audioPlayer.get();
}

// Made on demand, so listeners can connect before there is an audio player. After releaseAll the
// next call makes a new object, to which they have to connect again.
MediaPlaybackEvents *MediaPlaybackCoordinator::events()
{
    Players &state = players();
    if (!state.events)
        state.events = std::make_unique<MediaPlaybackEvents>();
    return state.events.get();
}

void MediaPlaybackCoordinator::releaseAll()
{
    Players &state = players();
    // Loads and ringtones still under way do not start on a later player.
    ++state.playbackGeneration;
    ++state.ringtoneGeneration;
    // The players go before the events object their signals are passed to. The source is cleared
    // without a signal, as that object is dropped right after.
    state.audioPlayer.reset();
    state.ringtonePlayer.reset();
    state.currentAudioSource = QString();
    state.events.reset();
}

MediaPlayer &MediaPlaybackCoordinator::ensureAudioPlayer()
{
    Players &state = players();
    if (!state.audioPlayer) {
        state.audioPlayer = makePlayer();
        // Connected once for each player. releaseAll drops the player and the events object
        // together, so a player is not left forwarding to an old one.
        MediaPlaybackEvents *target = events();
        MediaPlayer *player = state.audioPlayer.get();
        QObject::connect(player, &MediaPlayer::playingChanged, target, &MediaPlaybackEvents::audioPlayingChanged);
        QObject::connect(player, &MediaPlayer::completedChanged, target, &MediaPlaybackEvents::audioCompletedChanged);
        QObject::connect(player, &MediaPlayer::positionChanged, target, &MediaPlaybackEvents::audioPositionChanged);
        QObject::connect(player, &MediaPlayer::durationChanged, target, &MediaPlaybackEvents::audioDurationChanged);
    }
    return *state.audioPlayer;
}

QString MediaPlaybackCoordinator::currentAudioSource()
{
    return players().currentAudioSource;
}

// Like the three queries below, this does not create a player: without one the answer is false or
// zero.
bool MediaPlaybackCoordinator::isAudioPlaying()
{
    const MediaPlayer *player = audioPlayer();
    return player && player->isPlaying();
}

bool MediaPlaybackCoordinator::isAudioCompleted()
{
    const MediaPlayer *player = audioPlayer();
    return player && player->isCompleted();
}

std::chrono::milliseconds MediaPlaybackCoordinator::audioPosition()
{
    const MediaPlayer *player = audioPlayer();
    return player ? player->position() : std::chrono::milliseconds(0);
}

std::chrono::milliseconds MediaPlaybackCoordinator::audioDuration()
{
    const MediaPlayer *player = audioPlayer();
    return player ? player->duration() : std::chrono::milliseconds(0);
}

void MediaPlaybackCoordinator::setCurrentAudioSource(QString source)
{
    Players &state = players();
    // QString treats null and empty as equal, so nullness is compared as well: going from null to
    // "" still counts as a change.
    if (state.currentAudioSource == source && state.currentAudioSource.isNull() == source.isNull())
        return;
    // Stored before the signal, so a listener that asks for the current source gets the new one.
    state.currentAudioSource = source;
    emit events()->currentAudioSourceChanged(source);
}

QCoro::Task<> MediaPlaybackCoordinator::toggleAudio(QString source)
{
    const Players &state = players();
    // A file that has played to its end goes on to playAudio, which rewinds it, even if the player
    // still reports playing.
    if (!source.isNull() && state.currentAudioSource == source && isAudioPlaying() && !isAudioCompleted()) {
        QCoro::Task<> pausing = pauseAudio();
        co_await std::move(pausing);
        co_return;
    }
    QCoro::Task<> playing = playAudio(source);
    co_await std::move(playing);
}

QCoro::Task<bool> MediaPlaybackCoordinator::_ensureAudioSource(QString source)
{
    // The file already held is not opened again, so playing after a pause goes on from the same
    // position.
    if (!source.isNull() && players().currentAudioSource == source)
        co_return true;
    setCurrentAudioSource(source);
    try {
        QCoro::Task<> opening = ensureAudioPlayer().open(source);
        co_await std::move(opening);
        co_return true;
    } catch (...) {
        // The failure is logged and becomes false. Clearing the source afterwards matters for the
        // next attempt, which would otherwise take the file as already held and not open it.
        logger().e(QStringLiteral("Error while loading audio file: ") + source, describeException(std::current_exception()));
    }
    // Only when no other file was chosen meanwhile.
    if (players().currentAudioSource == source)
        setCurrentAudioSource(QString());
    co_return false;
}

QCoro::Task<> MediaPlaybackCoordinator::playAudio(QString source)
{
    // If A takes number 1 and B is chosen while A opens, B takes 2; A then finds 2 and returns
    // without playing.
    const std::uint64_t generation = ++players().playbackGeneration;
    QCoro::Task<bool> ensuring = _ensureAudioSource(source);
    const bool ok = co_await std::move(ensuring);
    if (!ok || players().playbackGeneration != generation)
        co_return;
    // Fetched again after the wait, since releaseAll may have dropped the player.
    MediaPlayer *player = audioPlayer();
    if (!player)
        co_return;
    // A finished file goes back to the start before it plays. The rewind is another wait, so the
    // player and the number are checked once more.
    if (player->isCompleted()) {
        QCoro::Task<> rewinding = player->seek(std::chrono::milliseconds(0));
        co_await std::move(rewinding);
        player = audioPlayer();
        if (!player || players().playbackGeneration != generation)
            co_return;
    }
    // Videos are paused only now, so a file that fails to open or is overtaken leaves them
    // playing. The caller does not wait for play() itself, which runs detached.
    _pauseVideos();
    // The coordinator's players live as long as the application: so does its work.
    startDetached(
        QCoreApplication::instance(), [player]() -> GuardedTask { co_await player->play(); }, QStringLiteral("Error while playing audio"));
}

QCoro::Task<> MediaPlaybackCoordinator::stopAudioIfCurrent(QString source)
{
    // A row that goes away can call this without stopping a file that belongs to another row.
    if (source.isNull() || players().currentAudioSource != source)
        co_return;
    // Raised before the stop, so a playAudio still waiting for this file does not start it
    // afterwards.
    _invalidatePendingAudioPlayback();
    MediaPlayer *player = audioPlayer();
    // The error is held back until the source is cleared and only then thrown on, so a failed stop
    // does not leave the file marked as current.
    std::exception_ptr failure;
    if (player) {
        try {
            QCoro::Task<> stopping = player->stop();
            co_await std::move(stopping);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // A newer source may have been chosen while stopping: leave that one alone.
    if (players().currentAudioSource == source)
        setCurrentAudioSource(QString());
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> MediaPlaybackCoordinator::seekAudio(std::chrono::milliseconds position)
{
    MediaPlayer *player = audioPlayer();
    if (!player)
        co_return;
    QCoro::Task<> seeking = player->seek(position);
    co_await std::move(seeking);
}

void MediaPlaybackCoordinator::notifyVideoPlaying(VideoController *controller)
{
    startDetached(
        QCoreApplication::instance(), []() -> GuardedTask { co_await pauseAudio(); }, QStringLiteral("Error while pausing audio"));
    // A copy is walked, because a pause() that registers or unregisters a controller would change
    // the list under the loop.
    const std::vector<VideoController *> controllers = players().videoControllers;
    for (VideoController *other : controllers) {
        if (other != controller)
            other->pause();
    }
}

void MediaPlaybackCoordinator::_invalidatePendingAudioPlayback()
{
    ++players().playbackGeneration;
}

QCoro::Task<> MediaPlaybackCoordinator::pauseAudio()
{
    // Done even when nothing is playing, so a file still being opened does not start after the
    // pause.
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
    // Registering twice keeps one entry; unregistering a controller that is not in the list does
    // nothing.
    if (std::find(controllers.begin(), controllers.end(), controller) == controllers.end())
        controllers.push_back(controller);
}

void MediaPlaybackCoordinator::unregisterVideoController(VideoController *controller)
{
    std::erase(players().videoControllers, controller);
}

void MediaPlaybackCoordinator::_pauseVideos()
{
    const std::vector<VideoController *> controllers = players().videoControllers;
    for (VideoController *controller : controllers)
        controller->pause();
}

QCoro::Task<> MediaPlaybackCoordinator::playLoopingRingtoneAsset(QString assetPath)
{
    const std::uint64_t generation = ++players().ringtoneGeneration;
    // Checked after the waits before play(): a stop, a release or a newer ringtone in the meantime
    // ends this one.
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
        // Failures end here in the log, so the caller does not see them as an exception.
        logger().e(QStringLiteral("Error while playing ringtone"), describeException(std::current_exception()));
    }
}

QCoro::Task<> MediaPlaybackCoordinator::stopRingtone()
{
    // Raised before the player is looked up: a ringtone still waiting for the audio to pause may
    // have no player yet, and must be called off too.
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
