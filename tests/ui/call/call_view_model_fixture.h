#pragma once

#include "call_fixture.h"

#include "ui/call/call_view_model.h"
#include "ui/components/toast_host.h"
#include "ui/media/media_player.h"

#include <QStringList>

#include <chrono>
#include <memory>

namespace tolvic::test {

// Records what the ringtone player is told ("open asset:///…", "loop", "play", "stop").
class FakePlayer final : public MediaPlayer {
public:
    explicit FakePlayer(std::shared_ptr<QStringList> log)
        : m_log(std::move(log))
    {
    }
    QCoro::Task<> open(QString address) override;
    QCoro::Task<> play() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> seek(std::chrono::milliseconds position) override;
    QCoro::Task<> setLooping(bool looping) override;
    bool isPlaying() const override { return m_playing; }
    bool isCompleted() const override { return false; }
    std::chrono::milliseconds position() const override { return {}; }
    std::chrono::milliseconds duration() const override { return {}; }

private:
    std::shared_ptr<QStringList> m_log;
    bool m_playing = false;
};

// The call engine's world (CallFixture) with the engine run by a CallViewModel, as the program
// runs it: its ringtones play on the media playback coordinator (a recording player) and what
// it tells the user shows as toasts.
class CallViewModelFixture : public CallFixture {
public:
    void SetUp() override;
    void TearDown() override;

    QStringList toasts() const;

    std::shared_ptr<CallViewModel> m_vm;
    std::unique_ptr<ToastHost> m_toasts;
    // What the ringtone player was told.
    std::shared_ptr<QStringList> m_player = std::make_shared<QStringList>();

protected:
    CallEngine *makeEngine(CallEngine::Options options) override;
    void dropEngine() override;
};

} // namespace tolvic::test
