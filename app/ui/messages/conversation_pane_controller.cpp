/*
 * Carries out the actions of the open conversation's pane: clearing, deleting, leaving a group,
 * and tracking drag and face verification. The actions that change data copy what they need, start
 * a detached coroutine on the repository and tell the outcome with a toast. Clearing and leaving
 * are bound to this controller, while the two deletions are bound to the application object
 * because they outlast the pane. Without a view model or a repository these actions return
 * silently.
 */
#include "ui/messages/conversation_pane_controller.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/service_registry.h"
#include "ui/components/screen_context.h"
#include "ui/components/toasts.h"
#include "ui/conversation/conversation_messages_view_model.h"
#include "ui/messages/conversations_view_model.h"

#include <QCoreApplication>

namespace tolvic {

namespace {

// Closes the pane through the screen, as Escape does.
void unselectConversation()
{
    if (const auto screen = ServiceRegistry::instance().tryFind<ConversationsViewModel>())
        screen->add(ConversationUnselectedEvent{});
}

} // namespace

ConversationPaneController::ConversationPaneController(QObject *parent)
    : QObject(parent)
    , m_repository(ServiceRegistry::instance().tryFind<ConversationRepository>())
{
}

ConversationPaneController::~ConversationPaneController() = default;

void ConversationPaneController::setViewModel(ConversationMessagesViewModel *viewModel)
{
    if (viewModel == m_viewModel)
        return;
    m_viewModel = viewModel;
    emit viewModelChanged();
}

void ConversationPaneController::_setDragActive(bool active)
{
    if (active == m_isDragActive)
        return;
    m_isDragActive = active;
    emit isDragActiveChanged();
}

void ConversationPaneController::_handleFaceVerificationChanged(bool verified)
{
    if (verified == m_isFaceVerified)
        return;
    m_isFaceVerified = verified;
    emit isFaceVerifiedChanged();
}

void ConversationPaneController::dragEntered()
{
    // Dragging is shown in the normal input mode alone; in other modes the flag keeps its value.
    if (m_viewModel && m_viewModel->state().inputMode == MessagesInputMode::normal)
        _setDragActive(true);
}

void ConversationPaneController::optionSelected(int option)
{
    // The number is checked before it becomes an enum value, with clearConversation as the highest
    // one accepted. The choice is then just logged.
    if (option < 0 || option > int(ConversationOption::clearConversation))
        return;
    logger().d(QStringLiteral("Selected conversation action: ") + toString(ConversationOption(option)));
}

bool ConversationPaneController::canClearForEveryone() const
{
    // In a group this needs an admin; in a one-to-one conversation either side may do it. Without
    // a view model the answer is no.
    return m_viewModel && (m_viewModel->state().isAdmin || m_viewModel->state().type == ConversationType::oneToOne);
}

bool ConversationPaneController::canShowUserInfo() const
{
    // A negative answer also shows a toast, so ask this on a user's action and not from a binding
    // that is evaluated repeatedly.
    if (m_viewModel && m_viewModel->state().otherUserId)
        return true;
    showErrorToast(QStringLiteral("Unable to load user info."));
    return false;
}

void ConversationPaneController::clearConversation(bool forEveryone)
{
    if (!m_viewModel || !m_repository)
        return;
    // Copied before the coroutine starts, so the clearing keeps to this conversation even if the
    // pane is given another view model while it waits.
    const QString conversationId = m_viewModel->conversationId();
    std::shared_ptr<ConversationRepository> repository = m_repository;
    startDetached(
        this,
        [repository, conversationId, forEveryone]() -> GuardedTask {
            try {
                if (forEveryone)
                    co_await repository->clearConversationAll(conversationId);
                else
                    co_await repository->clearConversationMine(conversationId);
            } catch (...) {
                // The end of the owner is not a failed clearing: it is passed on, without a log
                // entry or a failure toast.
                if (isOwnerGone(std::current_exception()))
                    throw;
                logger().e(QStringLiteral("Unable to clear the conversation"), describeException(std::current_exception()));
                showErrorToast(QStringLiteral("Failed to clear conversation."));
                co_return;
            }
            showSuccessToast(forEveryone ? QStringLiteral("Conversation cleared for everyone.")
                                         : QStringLiteral("Conversation cleared for you."));
        },
        QStringLiteral("Unable to clear the conversation"));
}

void ConversationPaneController::deleteConversation()
{
    removeOpenConversation(&ConversationRepository::deleteConversation, QStringLiteral("Unable to delete the conversation"),
                           QStringLiteral("Failed to delete conversation."), QStringLiteral("Conversation deleted."));
}

void ConversationPaneController::deleteGroup()
{
    removeOpenConversation(&ConversationRepository::deleteGroup, QStringLiteral("Unable to delete the group"),
                           QStringLiteral("Failed to delete group."), QStringLiteral("Group deleted."));
}

// Shared course of both deletions; the member pointer picks the repository call. A failure is
// logged and shown, and leaves the selection alone; a success unselects the conversation before
// its toast.
void ConversationPaneController::removeOpenConversation(RemoveOperation remove, QString failureLog, QString failureToast,
                                                        QString successToast)
{
    if (!m_viewModel || !m_repository)
        return;
    // Not bound to the pane: the removal marks the conversation deleted, which closes the pane
    // (and ends this controller) before the outcome is known; the toast still follows.
    auto run = [](std::shared_ptr<ConversationRepository> repository, QString conversationId, RemoveOperation remove, QString failureLog,
                  QString failureToast, QString successToast) -> QCoro::Task<> {
        try {
            co_await ((*repository).*remove)(conversationId);
        } catch (...) {
            logger().e(failureLog, describeException(std::current_exception()));
            showErrorToast(failureToast);
            co_return;
        }
        // Finds the screen through the service registry and not through this controller, which may
        // be gone by now.
        unselectConversation();
        showSuccessToast(successToast);
    };
    // The lambda `run` captures nothing and takes its arguments by value, so the coroutine's frame
    // holds its own copies, including the shared pointer that keeps the repository alive.
    startDetached(
        QCoreApplication::instance(),
        [run, repository = m_repository, conversationId = m_viewModel->conversationId(), remove, failureLog, failureToast,
         successToast]() -> GuardedTask { co_await run(repository, conversationId, remove, failureLog, failureToast, successToast); },
        failureLog);
}

void ConversationPaneController::leaveGroup(bool clearMessages)
{
    if (!m_viewModel || !m_repository)
        return;
    const QString me = signedInUserId();
    // Without a signed-in user there is no participant to remove, so nothing is started, not even
    // the clearing.
    if (me.isEmpty()) {
        showErrorToast(QStringLiteral("Unable to leave group."));
        return;
    }
    // Kept to compare after the waiting: if the pane shows another conversation by then, the state
    // change below is skipped, while the success toast still appears.
    const QString conversationId = m_viewModel->conversationId();
    std::shared_ptr<ConversationRepository> repository = m_repository;
    startDetached(
        this,
        [this, repository, conversationId, me, clearMessages]() -> GuardedTask {
            try {
                // Clearing comes first; if it throws, the removal is not tried and the user stays
                // in the group.
                if (clearMessages)
                    co_await repository->clearConversationMine(conversationId);
                QStringList leaving;
                leaving.append(me);
                co_await repository->removeGroupParticipants(conversationId, leaving);
            } catch (...) {
                if (isOwnerGone(std::current_exception()))
                    throw;
                logger().e(QStringLiteral("Unable to leave the group"), describeException(std::current_exception()));
                showErrorToast(QStringLiteral("Failed to leave group."));
                co_return;
            }
            // The composer goes at once, before the change of the member rows arrives; the rest
            // of the state stays as it is now.
            if (m_viewModel && m_viewModel->conversationId() == conversationId) {
                // Built field by field: GCC mishandles braced lists inside coroutines.
                ConversationMessagesState::Changes left;
                // An empty list is put in first, since append() through the arrow needs a list to
                // work on. Clearing and group info are the two options left to a former member.
                left.conversationOptions = QList<ConversationOption>();
                left.conversationOptions->append(ConversationOption::clearConversation);
                left.conversationOptions->append(ConversationOption::groupInfo);
                // Once applied, this mode also keeps dragEntered() from showing a drop target.
                left.inputMode = MessagesInputMode::none;
                // With this, canClearForEveryone() answers no for the group that was left.
                left.isAdmin = false;
                conversation_messages_event::updateConversationState change;
                change.changes = std::move(left);
                m_viewModel->add(std::move(change));
            }
            showSuccessToast(QStringLiteral("You left the group."));
        },
        QStringLiteral("Unable to leave the group"));
}

} // namespace tolvic
