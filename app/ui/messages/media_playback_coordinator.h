#pragma once

#include "ui/messages/media_player.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace tolvic {

// The one place that plays sound in the application: the voice-note player, the ringtone player
// and the registered video players, kept from playing over each other. Static: its players are
// made on first use and live as long as the process. Everything runs on the UI event loop.
//
// The ringtone has a request counter of its own: a stop that comes while a ringtone is still
// being opened keeps that ringtone from starting (a call that ended at once never rings on).
class MediaPlaybackCoordinator {
public:
    using PlayerFactory = std::function<std::unique_ptr<MediaPlayer>()>;

    MediaPlaybackCoordinator() = delete;

    // Where players come from (libmpv by default). Drops the players made so far; for tests and
    // for the program's start.
    static void setPlayerFactory(PlayerFactory factory);

    // Pauses the voice-note player and keeps a play request still loading from starting.
    static QCoro::Task<> pauseAudio();

    static void registerVideoController(VideoController *controller);
    static void unregisterVideoController(VideoController *controller);

    // Plays "asset:///" + `assetPath` in a loop on the ringtone player after pausing videos and
    // voice audio; a failure is logged "Error while playing ringtone".
    static QCoro::Task<> playLoopingRingtoneAsset(QString assetPath);
    // A failure is logged "Error while stopping ringtone". Paused media stays paused.
    static QCoro::Task<> stopRingtone();

    // The ringtone player, once made (tests look at it).
    static MediaPlayer *ringtonePlayer();

private:
    static void _pauseVideos();
    static void _invalidatePendingAudioPlayback();
    static MediaPlayer &ensureRingtonePlayer();
};

} // namespace tolvic
