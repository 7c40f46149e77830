#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace tolvic {

// One media player of the media library: what the playback coordinator needs of it. Each
// operation completes when the player took it; a failure fails the operation.
class MediaPlayer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~MediaPlayer() override = default;

    // Opens a media address ("asset:///…" or a file path) without starting it.
    virtual QCoro::Task<> open(QString address) = 0;
    virtual QCoro::Task<> play() = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> stop() = 0;
    virtual QCoro::Task<> seek(std::chrono::milliseconds position) = 0;
    // Repeats the current file endlessly (not the playlist) while true.
    virtual QCoro::Task<> setLooping(bool looping) = 0;

    virtual bool isPlaying() const = 0;
    virtual bool isCompleted() const = 0;
    virtual std::chrono::milliseconds position() const = 0;
    virtual std::chrono::milliseconds duration() const = 0;

signals:
    void playingChanged(bool playing);
    void completedChanged(bool completed);
    void positionChanged(std::chrono::milliseconds position);
    void durationChanged(std::chrono::milliseconds duration);
};

// A video player that the coordinator pauses when other media starts.
class VideoController {
public:
    virtual ~VideoController() = default;
    virtual void pause() = 0;
};

} // namespace tolvic
