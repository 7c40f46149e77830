#pragma once

#include "ui/media/media_playback_coordinator.h"

#include "backend/service_registry.h"
#include "backend/text_exception.h"

#include "support/gate.h"

#include <QStringList>

#include <memory>

namespace tolvic::test {

// What the fake players were told, shared by every player a factory made.
struct PlayerLog {
    QStringList calls;
    // Opening waits here while set.
    std::shared_ptr<Gate> gate;
    // Opening these addresses fails.
    QStringList unreadable;
};

// A media player that acts at once and reports like a real one: playing, completed, position and
// duration change with the calls and with `finish()` (the track reached its end).
class FakeMediaPlayer final : public MediaPlayer {
public:
    explicit FakeMediaPlayer(std::shared_ptr<PlayerLog> log)
        : m_log(std::move(log))
    {
    }

    QCoro::Task<> open(QString address) override
    {
        m_log->calls.append(QStringLiteral("open ") + address);
        setPlaying(false);
        setCompleted(false);
        setPosition(std::chrono::milliseconds(0));
        if (const std::shared_ptr<Gate> gate = m_log->gate)
            co_await gate->wait();
        if (m_log->unreadable.contains(address))
            throw TextException(QStringLiteral("no such file"));
        setDuration(std::chrono::milliseconds(61000));
    }
    QCoro::Task<> play() override
    {
        m_log->calls.append(QStringLiteral("play"));
        setPlaying(true);
        co_return;
    }
    QCoro::Task<> pause() override
    {
        m_log->calls.append(QStringLiteral("pause"));
        setPlaying(false);
        co_return;
    }
    QCoro::Task<> stop() override
    {
        m_log->calls.append(QStringLiteral("stop"));
        setPlaying(false);
        setPosition(std::chrono::milliseconds(0));
        co_return;
    }
    QCoro::Task<> seek(std::chrono::milliseconds position) override
    {
        m_log->calls.append(QStringLiteral("seek %1").arg(position.count()));
        setCompleted(false);
        setPosition(position);
        co_return;
    }
    QCoro::Task<> setLooping(bool looping) override
    {
        m_log->calls.append(looping ? QStringLiteral("loop") : QStringLiteral("once"));
        co_return;
    }

    bool isPlaying() const override { return m_playing; }
    bool isCompleted() const override { return m_completed; }
    std::chrono::milliseconds position() const override { return m_position; }
    std::chrono::milliseconds duration() const override { return m_duration; }

    // Moves on while playing, as time passes.
    void advance(std::chrono::milliseconds by) { setPosition(m_position + by); }
    // The track reached its end: libmpv keeps the file open, paused at the end.
    void finish()
    {
        setPosition(m_duration);
        setCompleted(true);
        setPlaying(false);
    }

private:
    void setPlaying(bool playing)
    {
        if (playing != m_playing) {
            m_playing = playing;
            emit playingChanged(playing);
        }
    }
    void setCompleted(bool completed)
    {
        if (completed != m_completed) {
            m_completed = completed;
            emit completedChanged(completed);
        }
    }
    void setPosition(std::chrono::milliseconds position)
    {
        if (position != m_position) {
            m_position = position;
            emit positionChanged(position);
        }
    }
    void setDuration(std::chrono::milliseconds duration)
    {
        if (duration != m_duration) {
            m_duration = duration;
            emit durationChanged(duration);
        }
    }

    std::shared_ptr<PlayerLog> m_log;
    bool m_playing = false;
    bool m_completed = false;
    std::chrono::milliseconds m_position{0};
    std::chrono::milliseconds m_duration{0};
};

// Installs fake players for one test and the default players again afterwards.
class FakePlayers {
public:
    FakePlayers()
    {
        auto log = m_log;
        ServiceRegistry::instance().put(
            std::make_shared<MediaPlaybackCoordinator::PlayerFactory>([log] { return std::make_unique<FakeMediaPlayer>(log); }), true);
        MediaPlaybackCoordinator::releaseAll();
    }
    ~FakePlayers()
    {
        ServiceRegistry::instance().remove<MediaPlaybackCoordinator::PlayerFactory>();
        MediaPlaybackCoordinator::releaseAll();
    }

    PlayerLog &log() { return *m_log; }
    FakeMediaPlayer *audio() const { return static_cast<FakeMediaPlayer *>(MediaPlaybackCoordinator::audioPlayer()); }

private:
    std::shared_ptr<PlayerLog> m_log = std::make_shared<PlayerLog>();
};

class CountingVideo final : public VideoController {
public:
    void pause() override { ++pauses; }
    int pauses = 0;
};

} // namespace tolvic::test
