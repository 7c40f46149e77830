/*
 * Ties a conversation's view model to the life of a QML element: the id is taken while the element
 * is being built, componentComplete() creates the view model from it, and the destructor closes it
 * and leaves its deletion to the event loop.
 */
#include "ui/messages/conversation_detail_provider.h"

#include "ui/conversation/conversation_messages_view_model.h"
#include "ui/messages/conversations_view_model.h"

namespace tolvic {

ConversationDetailProvider::ConversationDetailProvider(QObject *parent)
    : QObject(parent)
{
}

ConversationDetailProvider::~ConversationDetailProvider()
{
    if (m_viewModel) {
        m_viewModel->close();
        m_viewModel->deleteLater();
    }
}

void ConversationDetailProvider::setConversationId(const QString &id)
{
    if (m_complete || id == m_conversationId)
        return;
    m_conversationId = id;
    emit conversationIdChanged();
}

void ConversationDetailProvider::setScreen(ConversationsViewModel *screen)
{
    if (screen == m_screen)
        return;
    m_screen = screen;
    emit screenChanged();
}

void ConversationDetailProvider::componentComplete()
{
    m_complete = true;
    // A callback the view model keeps: it may outlive this provider.
    QPointer<ConversationDetailProvider> self(this);
    // No parent is passed, so the destructor has to dispose of it. The callback reads m_screen
    // when it runs, so a screen set later counts too.
    m_viewModel = new ConversationMessagesViewModel(
        [self] {
            if (self && self->m_screen && !self->m_screen->isClosed())
                self->m_screen->unselectConversation();
        },
        m_conversationId);
    emit viewModelChanged();
}

} // namespace tolvic
