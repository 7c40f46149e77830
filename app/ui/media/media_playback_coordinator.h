#pragma once

#include "ui/media/media_player.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tolvic {

// What the voice-note player does, for the audio rows: the source it holds and its four values.
// One object for the process, kept while players are replaced, until the coordinator's releaseAll.
class MediaPlaybackEvents : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    // The path loaded in the voice-note player; null when none is.
    void currentAudioSourceChanged(QString source);
    void audioPlayingChanged(bool playing);
    void audioCompletedChanged(bool completed);
    void audioPositionChanged(std::chrono::milliseconds position);
    void audioDurationChanged(std::chrono::milliseconds duration);
};

// The one place that plays sound in the application: the voice-note player, the ringtone player
// and the registered video players, kept from playing over each other. Static: its players are
// made on first use and live until releaseAll (the end of the event loop). Everything runs on the
// UI event loop.
//
// Every play, pause and stop of the voice-note player advances a generation: a play request whose
// file is still loading starts only when no newer request came meanwhile.
//
// The ringtone has a request counter of its own: a stop that comes while a ringtone is still
// being opened keeps that ringtone from starting (a call that ended at once never rings on).
class MediaPlaybackCoordinator {
public:
    // Where players come from: the PlayerFactory registered in the service registry when there
    // is one (tests register theirs, then releaseAll drops the players made before), libmpv's
    // otherwise.
    using PlayerFactory = std::function<std::unique_ptr<MediaPlayer>()>;

    MediaPlaybackCoordinator() = delete;

    // Pauses `source` when the voice-note player plays it and has not completed; plays it otherwise.
    static QCoro::Task<> toggleAudio(QString source);
    // Loads `source` unless it is current (then it resumes where it paused), rewinds a completed
    // track, pauses videos and starts playing; "Error while playing audio" is logged on failure.
    static QCoro::Task<> playAudio(QString source);
    // Pauses the voice-note player and keeps a play request still loading from starting.
    static QCoro::Task<> pauseAudio();
    // Stops the voice-note player only when it holds `source`; the source is forgotten even when
    // stopping fails (the failure goes on to the caller).
    static QCoro::Task<> stopAudioIfCurrent(QString source);
    static QCoro::Task<> seekAudio(std::chrono::milliseconds position);

    // The voice-note player's current source (null when none) and values.
    static QString currentAudioSource();
    static bool isAudioPlaying();
    static bool isAudioCompleted();
    static std::chrono::milliseconds audioPosition();
    static std::chrono::milliseconds audioDuration();
    // The signals of the voice-note player (its streams) and of `currentAudioSource`.
    static MediaPlaybackEvents *events();

    static void registerVideoController(VideoController *controller);
    static void unregisterVideoController(VideoController *controller);
    // `controller` started: voice audio and every other registered video pause, without waiting.
    static void notifyVideoPlaying(VideoController *controller);

    // Plays "asset:///" + `assetPath` in a loop on the ringtone player after pausing videos and
    // voice audio; a failure is logged "Error while playing ringtone".
    static QCoro::Task<> playLoopingRingtoneAsset(QString assetPath);
    // A failure is logged "Error while stopping ringtone". Paused media stays paused.
    static QCoro::Task<> stopRingtone();

    // Ends the players and the events object and forgets the current audio source, while the
    // application object still stands (the program does so at the end of its event loop, after
    // its windows went); a later use makes them afresh.
    static void releaseAll();

    // The players, once made (tests look at them).
    static MediaPlayer *ringtonePlayer();
    static MediaPlayer *audioPlayer();

private:
    static QCoro::Task<bool> _ensureAudioSource(QString source);
    static void _pauseVideos();
    static void _invalidatePendingAudioPlayback();
    static void setCurrentAudioSource(QString source);
    static MediaPlayer &ensureRingtonePlayer();
    static MediaPlayer &ensureAudioPlayer();
};

} // namespace tolvic
