/*
 * Ties a message list on screen to its view model, the registry of open conversations and the live
 * face check. A conversation id set before completion is only kept; completion registers the view,
 * makes the view model and, unless one was given, the face check. After that, news comes back
 * through signals: a new newest message may ask for a scroll, a found quote gives its index, and
 * the check's verdict lands in `setFaceVerified`. Leaving a conversation, by switching or by
 * destruction, starts the burn of its opened read-once messages unless another view still holds it
 * open.
 */
#include "ui/conversation/message_list_controller.h"

#include "backend/async/detached.h"
#include "backend/face/camera_service.h"
#include "backend/logger.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/messages/read_once_bar_message_view_registry.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"
#include "ui/components/screen_context.h"
#include "ui/components/toasts.h"
#include "ui/media/media_playback_coordinator.h"

#include <QCoreApplication>

namespace tolvic {

namespace {

// An unknown user gives no face data, while a missing repository throws. The id is taken by value
// because the coroutine needs it after the caller has moved on.
QCoro::Task<std::optional<QString>> readFaceData(QString userId)
{
    const auto users = ServiceRegistry::instance().tryFind<UserRepository>();
    if (!users)
        throw std::runtime_error("No user repository is registered");
    const std::optional<User> user = co_await users->getUser(userId).getSingleOrNull();
    std::optional<QString> faceData;
    if (user)
        faceData = user->faceData;
    co_return faceData;
}

// The check with the registry's face service and cameras, looked up when first needed.
std::unique_ptr<LiveFaceCheck> registeredFaceCheck()
{
    LiveFaceCheck::Dependencies deps;
    deps.face = FaceOperations::registered();
    deps.signedInUserId = [] { return signedInUserId(); };
    deps.readFaceData = &readFaceData;
    deps.cameras = [] { return ServiceRegistry::instance().tryFind<CameraService>(); };
    deps.pauseAudio = [] {
        startDetached(
            QCoreApplication::instance(), []() -> GuardedTask { co_await MediaPlaybackCoordinator::pauseAudio(); },
            QStringLiteral("Unable to pause audio"));
    };
    deps.showError = [](const QString &text) { showErrorToast(text); };
    return std::make_unique<LiveFaceCheck>(std::move(deps));
}

} // namespace

MessageListController::MessageListController(QObject *parent)
    : QObject(parent)
{
}

MessageListController::~MessageListController()
{
    // The registration and the view model are made in `componentComplete`, so without it there is
    // nothing to take back.
    if (!m_complete)
        return;
    if (m_faceCheck)
        m_faceCheck->dispose();
    // Must come before the burn, which does nothing while the conversation still counts as open.
    ReadOnceBarMessageViewRegistry::unregisterOwner(this);
    _burnReadOnceBarMessagesAfterClose(m_conversationId);
    if (m_viewModel) {
        // The view model has no parent, so it is released here, closed first to end its live
        // query.
        m_viewModel->close();
        m_viewModel->deleteLater();
    }
}

void MessageListController::componentComplete()
{
    m_complete = true;
    ReadOnceBarMessageViewRegistry::registerOwner(m_conversationId, this);
    m_viewModel = new MessageListViewModel(m_conversationId);
    connect(m_viewModel, &MessageListViewModel::stateChanged, this, &MessageListController::_maybeAutoScrollToLatest);
    connect(m_viewModel, &MessageListViewModel::messageReached, this, [this](const QString &messageId) {
        const int index = m_viewModel->indexOfMessage(messageId);
        if (index >= 0)
            emit scrollToIndexRequested(index, messageId);
    });
    emit viewModelChanged();
    // A check given before completion is kept.
    if (!m_faceCheck)
        setFaceCheck(registeredFaceCheck());
}

void MessageListController::setFaceCheck(std::unique_ptr<LiveFaceCheck> check)
{
    if (m_faceCheck)
        m_faceCheck->dispose();
    m_faceCheck = std::move(check);
    if (!m_faceCheck)
        return;
    connect(m_faceCheck.get(), &LiveFaceCheck::verificationChanged, this, &MessageListController::setFaceVerified);
    // The visibility setter passes on changes only, so a check that arrives later has to be told
    // the present value.
    m_faceCheck->setProtectedMessageVisible(m_protectedMessageVisible);
}

void MessageListController::setProtectedMessageVisible(bool visible)
{
    if (visible == m_protectedMessageVisible)
        return;
    m_protectedMessageVisible = visible;
    emit protectedMessageVisibleChanged();
    if (m_faceCheck)
        m_faceCheck->setProtectedMessageVisible(visible);
}

void MessageListController::setConversationId(const QString &id)
{
    if (id == m_conversationId)
        return;
    const QString old = m_conversationId;
    m_conversationId = id;
    emit conversationIdChanged();
    if (!m_complete)
        return;
    // Registering under the new id comes first, because the burn asks the registry whether the old
    // conversation is still open.
    ReadOnceBarMessageViewRegistry::registerOwner(m_conversationId, this);
    _burnReadOnceBarMessagesAfterClose(old);
    if (m_viewModel) {
        // With no previous id, the next newest message scrolls the list whoever sent it.
        m_latestMessageId.reset();
        m_viewModel->add(message_list::MessagesEvent::load(m_conversationId));
    }
}

void MessageListController::setFaceVerified(bool verified)
{
    if (verified == m_isFaceVerified)
        return;
    m_isFaceVerified = verified;
    emit faceVerificationChanged(verified);
}

void MessageListController::_onProtectedPreviewVisibilityChanged(bool visible)
{
    // A close without a matching open is dropped and not passed on: open, close, close counts 1,
    // 0, 0.
    if (!visible && m_protectedPreviewCount == 0)
        return;
    m_protectedPreviewCount += visible ? 1 : -1;
    emit protectedPreviewCountChanged();
    if (m_faceCheck)
        m_faceCheck->protectedPreviewVisibilityChanged(visible);
}

void MessageListController::setLatestVisible(bool visible)
{
    if (visible == m_isLatestVisible)
        return;
    m_isLatestVisible = visible;
    emit latestVisibleChanged();
}

void MessageListController::_maybeAutoScrollToLatest()
{
    if (!m_viewModel)
        return;
    const auto &sections = m_viewModel->state().sections;
    // Sections run from newest to oldest, so the first message entry is the newest; day entries
    // are passed over.
    const auto latest = std::find_if(sections.begin(), sections.end(), [](const message_list::MessageSection &s) {
        return s.kind == message_list::MessageSection::Kind::message;
    });
    const std::optional<QString> previous = m_latestMessageId;
    m_latestMessageId = latest == sections.end() ? std::nullopt : std::optional<QString>(latest->row.id);
    // An unchanged newest id means that only older or existing rows changed, which must not move
    // the list.
    if (latest == sections.end() || latest->row.id == previous)
        return;
    // A message from someone else does not pull a reader who has scrolled back.
    if (previous && !m_isLatestVisible && latest->row.senderId != signedInUserId())
        return;
    emit scrollToLatestRequested();
}

void MessageListController::navigateToQuote(const QString &messageId)
{
    if (m_viewModel)
        m_viewModel->reachMessage(messageId);
}

void MessageListController::_burnReadOnceBarMessagesAfterClose(const QString &conversationId)
{
    // Another view may still show this conversation. Each view that leaves asks again, so the last
    // one starts the burn.
    if (conversationId.isEmpty() || ReadOnceBarMessageViewRegistry::isConversationOpen(conversationId))
        return;
    const auto repository = ServiceRegistry::instance().tryFind<MessageRepository>();
    if (!repository)
        return;
    // Runs after the conversation closed: it belongs to the application.
    startDetached(
        QCoreApplication::instance(),
        [repository, conversationId]() -> GuardedTask { co_await repository->burnOpenedReadOnceBarMessages(conversationId); },
        QStringLiteral("Failed to burn opened read-once BAR messages"));
}

} // namespace tolvic
