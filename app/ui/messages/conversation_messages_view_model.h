#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/view_model.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class ConversationRepository;

// The open conversation's state as far as the message list needs it: the kind of conversation
// (group rows name their senders), the message the next message quotes, and the end of the
// conversation when its row shows a deletion time.
struct ConversationMessagesState {
    QString conversationId;
    ConversationType type = ConversationType::oneToOne;
    std::optional<QString> quotedMessageId;
    bool operator==(const ConversationMessagesState &) const = default;
};

// The view model of the open conversation. `onConversationDeleted` is called once the
// conversation's row shows a deletion time.
class ConversationMessagesViewModel : public ViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the messages screen")
    Q_PROPERTY(QString conversationId READ conversationId CONSTANT)
    Q_PROPERTY(bool isGroupConversation READ isGroupConversation NOTIFY stateChanged)
    Q_PROPERTY(QString quotedMessageId READ quotedMessageIdText NOTIFY stateChanged)

public:
    ConversationMessagesViewModel(std::function<void()> onConversationDeleted, QString conversationId, QObject *parent = nullptr);
    ~ConversationMessagesViewModel() override;

    const ConversationMessagesState &state() const { return m_state; }
    QString conversationId() const { return m_state.conversationId; }
    bool isGroupConversation() const { return m_state.type == ConversationType::group; }
    QString quotedMessageIdText() const { return m_state.quotedMessageId.value_or(QString()); }

    // The message the next message quotes; none clears it.
    void setQuotedMessage(std::optional<QString> quotedMessageId);
    Q_INVOKABLE void setQuotedMessageId(const QString &messageId) { setQuotedMessage(messageId); }

signals:
    void stateChanged();

protected:
    void onClose() override;

private:
    void onConversation(std::optional<Conversation> conversation);

    ConversationMessagesState m_state;
    std::function<void()> m_onConversationDeleted;
    bool m_deletedReported = false;
    LiveQuery m_conversation;
};

} // namespace tolvic
