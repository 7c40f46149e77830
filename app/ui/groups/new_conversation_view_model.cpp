/*
 * Finds the one-to-one conversation with a contact and reports it to the dialog. openConversation
 * raises the loading flag and starts a detached task; the task awaits open, which catches and logs
 * errors, and passes the outcome to finishOpening, which shows a toast or emits
 * conversationOpened. Once the view model is closed, the setters and finishOpening change nothing.
 */
#include "ui/groups/new_conversation_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/service_registry.h"
#include "ui/components/toasts.h"

namespace tolvic {

namespace {

// conversationId is meaningful only while failed is false; after a failure it stays empty.
struct Opened {
    QString conversationId;
    bool failed = false;
};

// A failure is logged here, even when the dialog went meanwhile.
QCoro::Task<Opened> open(std::shared_ptr<ConversationRepository> conversations, QString userId)
{
    QString conversationId;
    std::exception_ptr failure;
    try {
        // A missing repository takes the same path as a failed request: logged, then reported as
        // failed.
        if (!conversations)
            throw TextException(QStringLiteral("Conversations are not available"));
        QCoro::Task<QString> fetching = conversations->fetchOneOnOneConversationId(userId);
        conversationId = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        logger().e(QStringLiteral("Unable to open new conversation"), describeException(failure));
    co_return Opened{conversationId, failure != nullptr};
}

} // namespace

NewConversationViewModel::NewConversationViewModel(QObject *parent)
    : NewConversationViewModel(ServiceRegistry::instance().tryFind<ConversationRepository>(), parent)
{
}

NewConversationViewModel::NewConversationViewModel(std::shared_ptr<ConversationRepository> conversations, QObject *parent)
    : ViewModel(parent)
    , m_conversations(std::move(conversations))
{
}

NewConversationViewModel::~NewConversationViewModel() = default;

void NewConversationViewModel::updateSearchText(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Compared after trimming: typing a space after "ann" emits nothing.
    if (isClosed() || trimmed == m_searchText)
        return;
    m_searchText = trimmed;
    emit searchTextChanged();
}

void NewConversationViewModel::setLoading(bool loading)
{
    if (isClosed() || loading == m_isLoading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged();
}

void NewConversationViewModel::openConversation(const QString &userId)
{
    if (isClosed() || m_isLoading)
        return;
    // Set before the task starts, so a second tap returns at the check above.
    setLoading(true);
    startDetached(
        this,
        [this, conversations = m_conversations, userId]() -> GuardedTask {
            const Opened opened = co_await open(conversations, userId);
            finishOpening(opened.conversationId, opened.failed);
        },
        QStringLiteral("Unable to open new conversation"));
}

void NewConversationViewModel::finishOpening(const QString &conversationId, bool failed)
{
    // The dialog was closed meanwhile: nothing is selected and nothing shown.
    if (isClosed())
        return;
    if (failed)
        showErrorToast(QStringLiteral("Unable to open chat."));
    // setLoading does nothing on a closed view model, so the flag is cleared before
    // conversationOpened, whose handler may close the dialog.
    setLoading(false);
    if (!failed)
        emit conversationOpened(conversationId);
}

} // namespace tolvic
