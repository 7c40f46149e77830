#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "backend/models/call_signals.h"
#include "ui/components/view_model.h"
#include "ui/conversation/conversation_messages_state.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class ConversationRepository;
class MessageRepository;
class UserRepository;

// The view model of one open conversation. It derives the header, the options menu and the
// composer's mode from live queries on the conversation, its members and the other user; it holds
// what the user prepared for the next messages (attachments, quote, burn timer, geofence,
// channel) and sends them. `onConversationDeleted` is called for every change of the conversation
// row that carries a deletion time.
//
// Derivations write only their own fields into the state current when they end, and a derivation
// overtaken by a newer change of the row is dropped. Sends are exclusive (`isSending`): the
// pending attachments leave the state when a send starts and only those that failed come back.
class ConversationMessagesViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the messages screen")
    Q_PROPERTY(QString conversationId READ conversationId CONSTANT)
    Q_PROPERTY(QString title READ title NOTIFY stateChanged)
    Q_PROPERTY(bool isGroupConversation READ isGroupConversation NOTIFY stateChanged)
    Q_PROPERTY(QString otherUserId READ otherUserIdText NOTIFY stateChanged)
    Q_PROPERTY(QString profilePicture READ profilePictureText NOTIFY stateChanged)
    Q_PROPERTY(bool hasProfilePicture READ hasProfilePicture NOTIFY stateChanged)
    // MessagesInputMode as its index: 0 normal, 1 audioRecord, 2 none.
    Q_PROPERTY(int inputMode READ inputModeValue NOTIFY stateChanged)
    Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY stateChanged)
    // The options menu: maps {option: ConversationOption index, label: text}, in menu order.
    // Its own signal: the options menu's entries are made again only when the options change.
    Q_PROPERTY(QVariantList conversationOptions READ conversationOptionEntries NOTIFY conversationOptionsChanged)
    // The pending attachments: maps {filename, path, thumbPath, type}.
    Q_PROPERTY(QVariantList attachments READ attachmentEntries NOTIFY stateChanged)
    Q_PROPERTY(int attachmentCount READ attachmentCount NOTIFY stateChanged)
    Q_PROPERTY(QString quotedMessageId READ quotedMessageIdText NOTIFY stateChanged)
    Q_PROPERTY(bool hasBurnDuration READ hasBurnDuration NOTIFY stateChanged)
    Q_PROPERTY(QString burnDurationLabel READ burnDurationLabel NOTIFY stateChanged)
    Q_PROPERTY(bool hasGeofence READ hasGeofence NOTIFY stateChanged)
    // The next messages go on the face-verified channel.
    Q_PROPERTY(bool isFaceVerifiedChannel READ isFaceVerifiedChannel NOTIFY stateChanged)
    Q_PROPERTY(bool isSending READ isSending NOTIFY stateChanged)
    // The labels of the burn timers, in BurnDuration order.
    Q_PROPERTY(QStringList burnDurationLabels READ burnDurationLabels CONSTANT)

public:
    enum InputMode { NormalInput = 0, AudioRecordInput = 1, NoInput = 2 };
    Q_ENUM(InputMode)

    ConversationMessagesViewModel(std::function<void()> onConversationDeleted, QString conversationId, QObject *parent = nullptr);
    ~ConversationMessagesViewModel() override;

    const ConversationMessagesState &state() const { return m_state; }
    // Handles one event; events are handled as they arrive, also while earlier ones still wait.
    void add(ConversationMessagesEvent event);
    int quoteSelectionVersion() const { return m_quoteSelectionVersion; }

    QString conversationId() const { return m_state.conversationId; }
    QString title() const { return m_state.title; }
    bool isGroupConversation() const { return m_state.type == ConversationType::group; }
    QString otherUserIdText() const { return m_state.otherUserId.value_or(QString()); }
    QString profilePictureText() const { return m_state.profilePicture.value_or(QString()); }
    bool hasProfilePicture() const { return m_state.profilePicture.has_value(); }
    int inputModeValue() const { return int(m_state.inputMode); }
    bool isAdmin() const { return m_state.isAdmin; }
    QVariantList conversationOptionEntries() const;
    QVariantList attachmentEntries() const;
    int attachmentCount() const { return int(m_state.attachments.size()); }
    QString quotedMessageIdText() const { return m_state.quotedMessageId.value_or(QString()); }
    bool hasBurnDuration() const { return m_state.burnDuration.has_value(); }
    QString burnDurationLabel() const;
    bool hasGeofence() const { return m_state.geofence.has_value(); }
    bool isFaceVerifiedChannel() const { return m_state.channel == MessageChannel::tolvicOn; }
    bool isSending() const { return m_state.isSending; }

    // ---- what the pane and the rows call ----

    // The reply option of a row (an id) and the reply strip's close button (empty: no quote).
    Q_INVOKABLE void setQuotedMessageId(const QString &messageId);
    // The composer's submit: `text` null (an undefined or null value) when the trimmed text was
    // empty. Without text, pending attachments are sent alone, and without those the voice
    // recorder opens. `mentions`: maps {userId, startIndex, length}.
    Q_INVOKABLE void submitComposer(const QVariant &text, const QVariantList &mentions);
    Q_INVOKABLE void updateInputMode(int mode);
    // The voice recorder's send: the recording at `path`, sent under its file name.
    Q_INVOKABLE void sendAudioRecordingFile(const QString &path);
    // The burn timer chosen in the dialog (a BurnDuration index), or -1 to switch it off.
    Q_INVOKABLE void setBurnDurationIndex(int index);
    // The face-verification button: switches between the two channels.
    Q_INVOKABLE void toggleChannel();
    // The geofence button while a geofence is set.
    Q_INVOKABLE void clearGeofence();
    // The geofence dialog's choice {lat, lon, radius, name, address}: the geofence of the next messages.
    Q_INVOKABLE void setGeofence(const QVariantMap &geofence);
    // The GIF picker's choice: sent at once.
    Q_INVOKABLE void sendGiphy(const QString &giphyId);
    // The tray's remove button: the attachment at `index` of the shown list.
    Q_INVOKABLE void removeAttachmentAt(int index);
    // The call buttons of a one-to-one conversation: hands the conversation's other user, picture
    // and title to the registered CallStarter, which refuses with a toast or starts the call.
    QCoro::Task<> startCall(CallMode mode);
    // `mode` 0 audio, 1 video; not awaited.
    Q_INVOKABLE void startCallWith(int mode);

    static QStringList burnDurationLabels();

    // A message of this conversation that may be quoted now: it exists, is neither deleted nor
    // timed out, and has no burn time or one that is still ahead.
    static bool isQuotable(const std::optional<Message> &message, const QString &conversationId, const QDateTime &nowUtc);

signals:
    void stateChanged();
    void conversationOptionsChanged();
    // After each handled sendMessage: whether its text (when it had one) was stored. The
    // composer clears its draft on true and keeps it otherwise.
    void sendMessageFinished(bool textSent);

protected:
    void onClose() override;

private:
    void handle(conversation_messages_event::loadConversation event);
    void handle(conversation_messages_event::updateInputMode event);
    void handle(conversation_messages_event::updateConversationState event);
    void handle(conversation_messages_event::addAttachments event);
    void handle(conversation_messages_event::setQuotedMessage event);
    void handle(conversation_messages_event::sendAudioRecording event);
    void handle(conversation_messages_event::sendGiphy event);
    void handle(conversation_messages_event::sendMessage event);
    void handle(conversation_messages_event::clearQuotedMessageIfCurrent event);
    void handle(conversation_messages_event::setBurnDuration event);
    void handle(conversation_messages_event::updateChannel event);
    void handle(conversation_messages_event::updateGeofence event);
    void handle(conversation_messages_event::removeAttachment event);

    void apply(const ConversationMessagesState::Changes &changes);
    void onConversation(std::optional<Conversation> conversation);
    void deriveOneToOne(const QString &conversationId);
    void deriveGroup(const QString &conversationId, int generation);
    // Follows the group's members (once per conversation): each change derives the group again.
    void watchMembers(const QString &conversationId);
    // The input mode a derivation leads to: a shown recorder stays while the conversation may be written to.
    MessagesInputMode derivedInputMode(bool writable) const;
    // Starts a send (false when none may start now): marks the state busy.
    bool beginSend(const ConversationMessagesState::Changes &extra = {});
    // The quote to send with; drops a quote that can no longer be quoted.
    QCoro::Task<std::optional<QString>> quoteCheck();
    void watchQuotedMessage(const QString &messageId, int version);
    // Clears the quote after a send when it is still the one that was sent.
    ConversationMessagesState::Changes clearSentQuote(const std::optional<QString> &sentQuote);
    // Whether a message sent on its own leaves the recorder for the text input.
    enum class AfterSend { keepInputMode, backToText };
    // Sends one message that goes out on its own (a voice recording, a GIF): marks the state busy,
    // checks the quote, asks `makeSend` for the send with the quote, then clears the quote it sent
    // or shows the failure toast; `what` names the work in the log. `finished` hears whether the
    // message went out (also when the send was refused at once).
    void sendOnItsOwn(std::function<QCoro::Task<>(const std::optional<QString> &quote)> makeSend, AfterSend after, const QString &what,
                      std::function<void(bool sent)> finished = {});

    ConversationMessagesState m_state;
    std::function<void()> m_onConversationDeleted;
    std::shared_ptr<ConversationRepository> m_conversations;
    std::shared_ptr<UserRepository> m_users;
    std::shared_ptr<MessageRepository> m_messages;
    LiveQuery m_conversation;
    LiveQuery m_otherUser;
    // A group's active members: a change of roles or membership derives the options again (it
    // changes no conversation row).
    LiveQuery m_members;
    QString m_membersOf;
    bool m_membersAnswered = false;
    LiveQuery m_quotedMessage;
    // Voice recordings whose send failed: still in the temporary directory, removed when the pane
    // closes (the recorder's Cancel removes its own).
    QStringList m_unsentRecordings;
    int m_quoteSelectionVersion = 0;
    // Counts changes of the conversation row and of a group's members; a derivation of an older
    // one is dropped.
    int m_derivation = 0;
};

} // namespace tolvic
