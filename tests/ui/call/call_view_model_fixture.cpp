/*
 * Runs call tests with the engine inside a real view model, and records what reaches the ringtone
 * player and the toast host. SetUp puts a player factory in the service registry, and every player
 * it makes appends its commands to one shared list that the tests read. makeEngine passes the
 * engine's options on to a new view model and hands out that view model's engine, so the returned
 * pointer is good only as long as m_vm keeps that view model.
 */
#include "call_view_model_fixture.h"

#include "backend/service_registry.h"
#include "ui/media/media_playback_coordinator.h"

namespace tolvic::test {

QCoro::Task<> FakePlayer::open(QString address)
{
    m_log->append(QStringLiteral("open ") + address);
    co_return;
}

QCoro::Task<> FakePlayer::play()
{
    m_playing = true;
    m_log->append(QStringLiteral("play"));
    co_return;
}

QCoro::Task<> FakePlayer::pause()
{
    m_playing = false;
    m_log->append(QStringLiteral("pause"));
    co_return;
}

QCoro::Task<> FakePlayer::stop()
{
    m_playing = false;
    m_log->append(QStringLiteral("stop"));
    co_return;
}

QCoro::Task<> FakePlayer::seek(std::chrono::milliseconds)
{
    co_return;
}

QCoro::Task<> FakePlayer::setLooping(bool looping)
{
    m_log->append(looping ? QStringLiteral("loop") : QStringLiteral("no loop"));
    co_return;
}

void CallViewModelFixture::SetUp()
{
    m_player->clear();
    m_toasts = std::make_unique<ToastHost>();
    m_toasts->makeActive();
    CallFixture::SetUp();
    // After the fixture's fresh registry: the ringtone's player is made at its first play.
    auto player = m_player;
    // The factory keeps its own share of the list, so a player that outlives the fixture still has
    // a valid log to write to.
    ServiceRegistry::instance().put(
        std::make_shared<MediaPlaybackCoordinator::PlayerFactory>([player] { return std::make_unique<FakePlayer>(player); }), true);
    MediaPlaybackCoordinator::releaseAll();
}

void CallViewModelFixture::TearDown()
{
    CallFixture::TearDown();
    m_toasts.reset();
    ServiceRegistry::instance().remove<MediaPlaybackCoordinator::PlayerFactory>();
    MediaPlaybackCoordinator::releaseAll();
}

CallEngine *CallViewModelFixture::makeEngine(CallEngine::Options options)
{
    CallViewModel::Options viewModel;
    viewModel.clock = options.clock;
    viewModel.peerClientFactory = std::move(options.peerClientFactory);
    viewModel.preparePage = std::move(options.preparePage);
    viewModel.fetchConversations = std::move(options.fetchConversations);
    viewModel.refusesIncomingCalls = std::move(options.refusesIncomingCalls);
    // Others may still share the old view model, so letting go of the pointer alone might not end
    // its engine's work; close() does.
    if (m_vm)
        m_vm->close();
    m_vm = std::make_shared<CallViewModel>(std::move(viewModel));
    return &m_vm->engine();
}

void CallViewModelFixture::dropEngine()
{
    if (m_vm)
        m_vm->close();
    m_vm.reset();
}

QStringList CallViewModelFixture::toasts() const
{
    QStringList shown;
    for (int i = 0; i < m_toasts->rowCount(); ++i)
        shown.append(m_toasts->messageAt(i));
    return shown;
}

} // namespace tolvic::test
