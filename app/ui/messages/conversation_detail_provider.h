#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ui/conversation/conversation_messages_view_model.h"
#include "ui/messages/conversations_view_model.h"

namespace tolvic {

// Holds the open conversation's view model for as long as the detail view of that conversation
// exists: made when the view is complete, closed with it. When the conversation is deleted while
// the screen is still there, the screen closes the conversation.
class ConversationDetailProvider : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY conversationIdChanged)
    Q_PROPERTY(tolvic::ConversationsViewModel *screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(tolvic::ConversationMessagesViewModel *viewModel READ viewModel NOTIFY viewModelChanged)

public:
    explicit ConversationDetailProvider(QObject *parent = nullptr);
    ~ConversationDetailProvider() override;

    void classBegin() override {}
    void componentComplete() override;

    QString conversationId() const { return m_conversationId; }
    // Taken until the view is complete; the view belongs to one conversation.
    void setConversationId(const QString &id);
    ConversationsViewModel *screen() const { return m_screen; }
    void setScreen(ConversationsViewModel *screen);
    ConversationMessagesViewModel *viewModel() const { return m_viewModel; }

signals:
    void conversationIdChanged();
    void screenChanged();
    void viewModelChanged();

private:
    QString m_conversationId;
    QPointer<ConversationsViewModel> m_screen;
    QPointer<ConversationMessagesViewModel> m_viewModel;
    bool m_complete = false;
};

} // namespace tolvic
