/*
 * Connects a CallEngine to the user interface. The options are turned into engine options with
 * defaults filled in, the engine's signals come back as stateChanged and error toasts, and every
 * call action is handed on to the engine. Callers that can await get the engine's own task; the
 * overlay's buttons start a detached one instead.
 */
#include "ui/call/call_view_model.h"

#include "backend/async/detached.h"
#include "ui/call/web_view_call_client.h"
#include "ui/components/toasts.h"
#include "ui/media/media_playback_coordinator.h"

namespace tolvic {

namespace {

// The ringtones play on the media playback coordinator's ringtone player (libmpv).
class CoordinatorRingtone final : public CallRingtone {
public:
    QCoro::Task<> playLooping(QString asset) override { return MediaPlaybackCoordinator::playLoopingRingtoneAsset(std::move(asset)); }
    QCoro::Task<> stop() override { return MediaPlaybackCoordinator::stopRingtone(); }
};

std::shared_ptr<CallPeerClient> defaultCallPeerClientFactory(CallPeerClientArguments arguments)
{
    return std::make_shared<WebViewCallClient>(std::move(arguments));
}

std::shared_ptr<PreparedCallPage> defaultCallPagePreparer()
{
    return std::make_shared<WebViewPreparedPage>();
}

CallEngine::Options engineOptions(CallViewModelOptions options)
{
    CallEngine::Options engine;
    engine.clock = options.clock;
    // The default page belongs to the default client, so a custom peerClientFactory given alone
    // leaves preparePage empty. This must run before the next statement, which moves
    // peerClientFactory out of the options and would spoil the test.
    engine.preparePage =
        options.preparePage || options.peerClientFactory ? std::move(options.preparePage) : CallPagePreparer(defaultCallPagePreparer);
    engine.peerClientFactory =
        options.peerClientFactory ? std::move(options.peerClientFactory) : CallPeerClientFactory(defaultCallPeerClientFactory);
    engine.fetchConversations = std::move(options.fetchConversations);
    engine.refusesIncomingCalls = std::move(options.refusesIncomingCalls);
    engine.ringtone = std::make_shared<CoordinatorRingtone>();
    return engine;
}

} // namespace

CallViewModel::CallViewModel(Options options, QObject *parent)
    : ViewModel(parent)
    , m_engine(std::make_unique<CallEngine>(engineOptions(std::move(options))))
{
    // State changes the engine makes once this view model is closed are not passed on to QML.
    connect(m_engine.get(), &CallEngine::stateChanged, this, [this] {
        if (!isClosed())
            emit stateChanged();
    });
    connect(m_engine.get(), &CallEngine::errorForUser, this, [](const QString &message) { showErrorToast(message); });
}

CallViewModel::~CallViewModel() = default;

QCoro::Task<> CallViewModel::startOutgoingCall(CallMode callMode, QString conversationId, std::optional<QString> peerAvatarId,
                                               QStringList targetDeviceIds, std::optional<QString> peerName, QString peerUserId)
{
    return m_engine->startOutgoingCall(callMode, std::move(conversationId), std::move(peerAvatarId), std::move(targetDeviceIds),
                                       std::move(peerName), std::move(peerUserId));
}

QCoro::Task<> CallViewModel::onAcceptIncomingCall()
{
    return m_engine->onAcceptIncomingCall();
}

QCoro::Task<> CallViewModel::onDeclineIncomingCall()
{
    return m_engine->onDeclineIncomingCall();
}

void CallViewModel::onEndCall()
{
    m_engine->onEndCall();
}

void CallViewModel::acceptIncomingCall()
{
    // QML cannot await a task, so the work runs detached. The lambda captures the engine and not
    // this view model, so the coroutine uses nothing else of it.
    startDetached(
        m_engine.get(), [engine = m_engine.get()]() -> GuardedTask { co_await engine->onAcceptIncomingCall(); },
        QStringLiteral("Error while accepting the call"));
}

void CallViewModel::declineIncomingCall()
{
    startDetached(
        m_engine.get(), [engine = m_engine.get()]() -> GuardedTask { co_await engine->onDeclineIncomingCall(); },
        QStringLiteral("Error while declining the call"));
}

void CallViewModel::endCall()
{
    m_engine->onEndCall();
}

void CallViewModel::onClose()
{
    // The engine is closed but not destroyed, so state() and engine() stay usable until the
    // destructor runs.
    m_engine->close();
}

} // namespace tolvic
