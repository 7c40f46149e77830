#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "ui/components/view_model.h"
#include "ui/conversation/conversation_messages_view_model.h"
#include "ui/conversation/message_item.h"
#include "ui/conversation/message_list_view_model.h"

#include <QPointer>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

namespace tolvic {

class MessageReads;
class MessageRepository;

// The entries of a message's options menu, in index order.
enum class MessageOption { reply, delete_, saveMedia, requestToSave, messageInfo };
QString messageOptionLabel(MessageOption option);

// One row of the message list: which view the message gets, the face-verification gate in front
// of it, the options menu, the read receipt it sends when shown, and the delivery status of the
// user's own message. Lives as long as its row.
class UserMessageViewModel : public tolvic::ViewModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(tolvic::MessageItem message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(tolvic::MessageListViewModel *listViewModel READ listViewModel WRITE setListViewModel NOTIFY listViewModelChanged)
    Q_PROPERTY(tolvic::ConversationMessagesViewModel *conversation READ conversation WRITE setConversation NOTIFY conversationChanged)
    Q_PROPERTY(bool isFaceVerified READ isFaceVerified WRITE setFaceVerified NOTIFY isFaceVerifiedChanged)
    Q_PROPERTY(bool isSent READ isSent NOTIFY messageChanged)
    Q_PROPERTY(bool requiresFaceVerification READ requiresFaceVerification NOTIFY messageChanged)
    Q_PROPERTY(bool isVisibleForUser READ isVisibleForUser NOTIFY gateChanged)
    Q_PROPERTY(bool hasContextMenu READ hasContextMenu NOTIFY messageChanged)
    Q_PROPERTY(bool isGroupConversation READ isGroupConversation NOTIFY groupChanged)
    Q_PROPERTY(int viewKind READ viewKindValue NOTIFY messageChanged)
    Q_PROPERTY(int sentStatus READ sentStatus NOTIFY sentStatusChanged)
    Q_PROPERTY(bool optionsVisible READ optionsVisible NOTIFY optionsVisibleChanged)
    // The message's indicators (buildMessageModifiers).
    Q_PROPERTY(QVariantList modifiers READ modifiers NOTIFY messageChanged)

public:
    // What the row shows.
    enum ViewKind {
        DeletedView,    /**< "Message deleted" */
        TimedOutView,   /**< "Message timed out" */
        TextView,       /**< the text bubble */
        BarCardView,    /**< the unopened burn-after-reading card */
        NoView,         /**< commands: nothing */
        RequestView,    /**< a save request or its answer */
        SystemView,     /**< a notice about the conversation */
        CallView,       /**< a call record */
        AttachmentView, /**< an image, video, document or audio file */
        GiphyView,      /**< a GIF */
        LocationView,   /**< a location on a map */
    };
    Q_ENUM(ViewKind)

    explicit UserMessageViewModel(QObject *parent = nullptr);
    ~UserMessageViewModel() override;

    void classBegin() override {}
    void componentComplete() override;

    MessageItem message() const { return m_message; }
    void setMessage(const MessageItem &message);
    MessageListViewModel *listViewModel() const { return m_list; }
    void setListViewModel(MessageListViewModel *list);
    ConversationMessagesViewModel *conversation() const { return m_conversation; }
    void setConversation(ConversationMessagesViewModel *conversation);
    bool isFaceVerified() const { return m_isFaceVerified; }
    void setFaceVerified(bool verified);

    bool isSent() const;
    bool requiresFaceVerification() const { return _requiresFaceVerification(m_message.row); }
    bool isVisibleForUser() const { return !requiresFaceVerification() || m_isFaceVerified; }
    bool hasContextMenu() const { return _hasContextMenu(m_message.row); }
    bool isGroupConversation() const;
    ViewKind viewKind() const { return viewKindFor(m_message.row, isSent()); }
    int viewKindValue() const { return int(viewKind()); }
    // The SentMessageStatus of the user's own message; -1 for others' messages.
    int sentStatus() const { return m_sentStatus; }
    bool optionsVisible() const { return m_optionsVisible; }
    QVariantList modifiers() const;

    // The pointer entered or left the row.
    Q_INVOKABLE void setPointerInside(bool inside);
    // Works out the menu's entries (reading the attachment row when needed), then emits
    // optionsReady unless the row is blurred, has no menu or is gone meanwhile.
    Q_INVOKABLE void requestOptions();
    Q_INVOKABLE void selectOption(int option);

    // ---- the rules, as functions of the row ----
    static bool _requiresFaceVerification(const Message &message);
    static bool _isOpenedBar(const Message &message);
    static bool _hasContextMenu(const Message &message);
    static ViewKind viewKindFor(const Message &message, bool isSentByMe);
    // Whether showing the row sends its read receipt.
    static bool shouldMarkAsRead(const Message &message, bool isSentByMe, bool isFaceVerified);
    // The menu's entries: `attachment` is the message's attachment row when one was read.
    static std::vector<MessageOption> _buildOptions(const Message &message, bool isSentByMe,
                                                    const std::optional<AttachmentMessage> &attachment);

signals:
    void messageChanged();
    void listViewModelChanged();
    void conversationChanged();
    void isFaceVerifiedChanged();
    void gateChanged();
    void groupChanged();
    void sentStatusChanged();
    void optionsVisibleChanged();
    // Entries as maps {option: int, label: text}, in menu order.
    void optionsReady(const QVariantList &options);
    // "Message Info" was chosen: the row opens the dialog for this message.
    void messageInfoRequested(const QString &messageId);

protected:
    void onClose() override;

private:
    void _tryMarkAsRead();
    void followSentStatus();

    MessageItem m_message;
    QPointer<MessageListViewModel> m_list;
    QPointer<ConversationMessagesViewModel> m_conversation;
    bool m_isFaceVerified = false;
    bool m_complete = false;
    bool m_optionsVisible = false;
    int m_sentStatus = -1;
    QString m_statusFor;
    QString m_markedId;
    std::shared_ptr<MessageRepository> m_repository;
    std::shared_ptr<MessageReads> m_reads;
    LiveQuery m_status;
    int m_optionsRequest = 0;
};

} // namespace tolvic
