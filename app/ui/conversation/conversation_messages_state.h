#pragma once

#include "backend/database/stored_enums.h"
#include "backend/models/burn_duration.h"
#include "backend/models/file_attachment.h"
#include "backend/models/payload_message.h"

#include <QList>
#include <QString>

#include <optional>
#include <variant>

namespace tolvic {

// The entries of a conversation's options menu, in index order; a menu lists them in the order of
// the state's list.
enum class ConversationOption { leaveGroup, groupInfo, userInfo, deleteConversation, deleteGroup, clearConversation };
// "Leave Group", "Group Info", …
QString conversationOptionLabel(ConversationOption option);
QString toString(ConversationOption option);

// What the composer row shows: the text input, the voice recorder, or nothing (read-only).
enum class MessagesInputMode { normal, audioRecord, none };
QString toString(MessagesInputMode mode);

// One open conversation: the header, the options menu, the composer's mode and what the user has
// prepared for the next messages. `isSending` is set while a send runs; the send controls are
// disabled meanwhile and a second send is not taken.
struct ConversationMessagesState {
    QString conversationId;
    QString title;
    QList<ConversationOption> conversationOptions;
    ConversationType type = ConversationType::oneToOne;
    std::optional<QString> otherUserId;
    std::optional<QString> profilePicture;
    MessagesInputMode inputMode = MessagesInputMode::none;
    bool isAdmin = false;
    QList<FileAttachment> attachments;
    std::optional<QString> quotedMessageId;
    std::optional<BurnDuration> burnDuration;
    std::optional<PayloadGeofence> geofence;
    MessageChannel channel = MessageChannel::tolvicOff;
    bool isSending = false;

    // Fields not given keep their value; the nullable ones take an explicit none.
    struct Changes {
        std::optional<QString> conversationId{};
        std::optional<QString> title{};
        std::optional<QList<ConversationOption>> conversationOptions{};
        std::optional<ConversationType> type{};
        std::optional<std::optional<QString>> otherUserId{};
        std::optional<std::optional<QString>> profilePicture{};
        std::optional<MessagesInputMode> inputMode{};
        std::optional<bool> isAdmin{};
        std::optional<QList<FileAttachment>> attachments{};
        std::optional<std::optional<QString>> quotedMessageId{};
        std::optional<std::optional<BurnDuration>> burnDuration{};
        std::optional<std::optional<PayloadGeofence>> geofence{};
        std::optional<MessageChannel> channel{};
        std::optional<bool> isSending{};
        bool operator==(const Changes &) const = default;
    };
    ConversationMessagesState copyWith(const Changes &changes) const;
    bool operator==(const ConversationMessagesState &) const = default;
    // "ConversationMessagesState(conversationId: …, title: …, …)"
    QString toString() const;
};

// The events of the conversation view model, each handled by its own handler.
namespace conversation_messages_event {

struct loadConversation {
    QString conversationId;
    bool operator==(const loadConversation &) const = default;
};
struct updateInputMode {
    MessagesInputMode mode = MessagesInputMode::normal;
    bool operator==(const updateInputMode &) const = default;
};
// Writes the given fields into the current state; every other field keeps its current value.
struct updateConversationState {
    ConversationMessagesState::Changes changes;
    bool operator==(const updateConversationState &) const = default;
};
struct addAttachments {
    QList<FileAttachment> attachments;
    bool operator==(const addAttachments &) const = default;
};
struct setQuotedMessage {
    std::optional<QString> quotedMessageId;
    bool operator==(const setQuotedMessage &) const = default;
};
struct sendAudioRecording {
    FileAttachment attachment;
    bool operator==(const sendAudioRecording &) const = default;
};
struct sendGiphy {
    GiphyPayload payload;
    bool operator==(const sendGiphy &) const = default;
};
struct sendMessage {
    std::optional<QString> text;
    QList<UserMention> mentions;
    bool operator==(const sendMessage &) const = default;
};
struct clearQuotedMessageIfCurrent {
    QString quotedMessageId;
    int selectionVersion = 0;
    bool operator==(const clearQuotedMessageIfCurrent &) const = default;
};
struct setBurnDuration {
    std::optional<BurnDuration> duration;
    bool operator==(const setBurnDuration &) const = default;
};
struct updateChannel {
    MessageChannel channel = MessageChannel::tolvicOff;
    bool operator==(const updateChannel &) const = default;
};
struct updateGeofence {
    std::optional<PayloadGeofence> geofence;
    bool operator==(const updateGeofence &) const = default;
};
// The pane's tray: drops the first pending attachment equal to this one.
struct removeAttachment {
    FileAttachment attachment;
    bool operator==(const removeAttachment &) const = default;
};

} // namespace conversation_messages_event

using ConversationMessagesEvent =
    std::variant<conversation_messages_event::loadConversation, conversation_messages_event::updateInputMode,
                 conversation_messages_event::updateConversationState, conversation_messages_event::addAttachments,
                 conversation_messages_event::setQuotedMessage, conversation_messages_event::sendAudioRecording,
                 conversation_messages_event::sendGiphy, conversation_messages_event::sendMessage,
                 conversation_messages_event::clearQuotedMessageIfCurrent, conversation_messages_event::setBurnDuration,
                 conversation_messages_event::updateChannel, conversation_messages_event::updateGeofence,
                 conversation_messages_event::removeAttachment>;

// "ConversationMessagesEvent.loadConversation(conversationId: …)"; message texts are never part of it.
QString toString(const ConversationMessagesEvent &event);

} // namespace tolvic
