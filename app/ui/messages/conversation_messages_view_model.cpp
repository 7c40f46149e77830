/*
 * Follows one conversation's row through a live query and keeps the state that the message list
 * reads. Rows arrive in onConversation(), which updates the state and reports a deletion;
 * setQuotedMessage() changes the same state from the interface's side. Closing cancels the query.
 */
#include "ui/messages/conversation_messages_view_model.h"

#include "backend/logger.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/service_registry.h"

namespace tolvic {

ConversationMessagesViewModel::ConversationMessagesViewModel(std::function<void()> onConversationDeleted, QString conversationId,
                                                             QObject *parent)
    : ViewModel(parent)
    , m_onConversationDeleted(std::move(onConversationDeleted))
{
    m_state.conversationId = std::move(conversationId);
    const auto conversations = ServiceRegistry::instance().tryFind<ConversationRepository>();
    // Without a repository the id stays set and the type stays oneToOne, but no row is followed
    // and no deletion is reported.
    if (!conversations)
        return;
    m_conversation = conversations->fetchConversation(m_state.conversationId)
                         .watchSingleOrNull([this](std::optional<Conversation> row) { onConversation(std::move(row)); },
                                            [](std::exception_ptr error) {
                                                logger().e(QStringLiteral("Unable to load the conversation"), describeException(error));
                                            });
}

ConversationMessagesViewModel::~ConversationMessagesViewModel() = default;

void ConversationMessagesViewModel::onClose()
{
    m_conversation.cancel();
}

void ConversationMessagesViewModel::onConversation(std::optional<Conversation> conversation)
{
    // A missing row does not count as a deletion; that takes a row with deletedAt set.
    if (isClosed() || !conversation)
        return;
    ConversationMessagesState next = m_state;
    next.type = conversation->type;
    emitState(this, m_state, std::move(next), &ConversationMessagesViewModel::stateChanged);
    if (conversation->deletedAt && !m_deletedReported) {
        // Set before the callback runs, so later rows that still carry the deletion time do not
        // report it again.
        m_deletedReported = true;
        if (m_onConversationDeleted)
            m_onConversationDeleted();
    }
}

void ConversationMessagesViewModel::setQuotedMessage(std::optional<QString> quotedMessageId)
{
    ConversationMessagesState next = m_state;
    next.quotedMessageId = std::move(quotedMessageId);
    emitState(this, m_state, std::move(next), &ConversationMessagesViewModel::stateChanged);
}

} // namespace tolvic
