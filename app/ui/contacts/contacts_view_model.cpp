/*
 * Turns the contacts screen's events into state changes and background work. Events emit a new
 * ContactsState built from the current one, start a detached task, or do both. The refresh is tied
 * to the application and never touches the view model, while a "Message" action is tied to the
 * view model because it ends by clearing isLoading there. Failures end inside the tasks: one of
 * the refresh is only logged, one of the action becomes a toast.
 */
#include "ui/contacts/contacts_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/sync/data_sync.h"
#include "backend/server_exceptions.h"
#include "ui/components/screen_navigator.h"
#include "ui/components/toasts.h"

#include <QCoreApplication>

namespace tolvic {

namespace {

QCoro::Task<> defaultSyncAll()
{
    // Held in the coroutine frame, so it lives until the awaited sync is done.
    DataSync sync = DataSync::create();
    QCoro::Task<> running = sync.syncAll();
    co_await std::move(running);
}

QCoro::Task<> refresh(ContactsViewModel::SyncAll syncAll)
{
    try {
        QCoro::Task<> running = syncAll();
        co_await std::move(running);
    } catch (...) {
        // The list keeps showing what the database holds.
        logger().d(QStringLiteral("Contacts refresh failed: ") + describeException(std::current_exception()));
    }
}

// Runs to its end even when the screen goes: the conversation still opens.
QCoro::Task<> openConversation(std::shared_ptr<ConversationRepository> conversations, std::weak_ptr<ScreenNavigator> navigator,
                               QString userId)
{
    // Kept for after the handler: a failure ends here as a toast instead of an exception, so
    // actionSelected() still reaches finishAction().
    std::exception_ptr failure;
    try {
        if (!conversations)
            throw TextException(QStringLiteral("Conversations are not available"));
        QCoro::Task<QString> fetching = conversations->fetchOneOnOneConversationId(userId);
        const QString conversationId = co_await std::move(fetching);
        // Locked only after the fetch, so waiting for the server does not keep the navigator
        // alive; if it has gone, nothing is opened.
        if (const std::shared_ptr<ScreenNavigator> screens = navigator.lock())
            screens->replaceAll(QStringLiteral("/messages"), conversationId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        showErrorToast(ContactsViewModel::failureText(failure));
}

} // namespace

ContactsState ContactsState::copyWith(const Changes &changes) const
{
    ContactsState next = *this;
    // An unset optional keeps the old value, while an empty string is a real change: {.filter =
    // ""} clears the search.
    if (changes.filter)
        next.filter = *changes.filter;
    if (changes.isLoading)
        next.isLoading = *changes.isLoading;
    return next;
}

ContactsViewModel::ContactsViewModel(std::shared_ptr<ConversationRepository> conversations, std::shared_ptr<ScreenNavigator> navigator,
                                     SyncAll syncAll, QObject *parent)
    : ViewModel(parent)
    , m_conversations(std::move(conversations))
    , m_navigator(std::move(navigator))
    , m_syncAll(syncAll ? std::move(syncAll) : SyncAll(&defaultSyncAll))
{
}

ContactsViewModel::~ContactsViewModel() = default;

void ContactsViewModel::emitState(ContactsState next)
{
    // Qualified because the member of the same name hides the free function.
    tolvic::emitState(this, m_state, std::move(next), &ContactsViewModel::stateChanged);
}

void ContactsViewModel::userRefresh()
{
    if (isClosed())
        return;
    // Runs to its end even when the screen goes: the database keeps what it brought.
    startDetached(
        QCoreApplication::instance(), [syncAll = m_syncAll]() -> GuardedTask { co_await refresh(syncAll); },
        QStringLiteral("Contacts refresh"));
}

void ContactsViewModel::searchQueryUpdated(const QString &text)
{
    emitState(m_state.copyWith({.filter = text}));
}

void ContactsViewModel::actionSelected(const QString &userId, const QString &action)
{
    if (action != QStringLiteral("Message") || isClosed() || m_state.isLoading)
        return;
    // Set before the task starts, so a second press already stops at the check above.
    emitState(m_state.copyWith({.isLoading = true}));
    startDetached(
        this,
        [this, conversations = m_conversations, navigator = m_navigator, userId]() -> GuardedTask {
            co_await openConversation(conversations, navigator, userId);
            finishAction();
        },
        QStringLiteral("Unable to open the conversation"));
}

void ContactsViewModel::finishAction()
{
    emitState(m_state.copyWith({.isLoading = false}));
}

QString ContactsViewModel::failureText(const std::exception_ptr &error)
{
    try {
        // Needs a non-null error. Handlers are tried in order, so std::exception stays below the
        // specific types.
        std::rethrow_exception(error);
    } catch (const GraphQLException &e) {
        return e.message();
    } catch (const NetworkException &e) {
        return QString::fromStdString(e.what());
    } catch (const TextException &e) {
        return QStringLiteral("Exception: ") + e.text();
    } catch (const std::exception &e) {
        return QStringLiteral("Exception: ") + QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("Exception: Unknown error");
    }
}

} // namespace tolvic
