/*
 * Builds the text forms of a conversation's state, options, input modes and events, and applies
 * partial updates to the state. The small helpers share one notation: absent values print as null
 * and lists as bracketed items. The state's text is built from them, and the event text uses the
 * helpers too and, for a state update, copyWith() and the state's own text. The functions here
 * read their arguments and return new values, so they can be called in any order.
 */
#include "ui/conversation/conversation_messages_state.h"

#include <QStringList>

namespace tolvic {

namespace {

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString optionalText(const std::optional<QString> &value)
{
    // An empty string that is present prints as nothing, which keeps it apart from null.
    return value ? *value : QStringLiteral("null");
}

// `text` turns one item into a string. Two items give "[a, b]" and an empty list gives "[]".
template<typename T, typename F>
QString listText(const QList<T> &items, F text)
{
    QStringList parts;
    for (const T &item : items)
        parts.append(text(item));
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString burnText(const std::optional<BurnDuration> &duration)
{
    if (!duration)
        return QStringLiteral("null");
    // Indexed by the enumerator's numeric value, so the order must match the declaration of
    // BurnDuration, and a new value needs its name at the same position. Value 0 gives
    // "BurnDuration.onceRead".
    static const char *const names[] = {"onceRead",      "fiveSeconds", "tenSeconds", "thirtySeconds", "oneMinute",   "fiveMinutes",
                                        "thirtyMinutes", "oneHour",     "fourHours",  "eightHours",    "twelveHours", "oneDay"};
    return QStringLiteral("BurnDuration.") + QLatin1String(names[int(*duration)]);
}

QString geofenceText(const std::optional<PayloadGeofence> &geofence)
{
    return geofence ? geofence->toString() : QStringLiteral("null");
}

QString attachmentsText(const QList<FileAttachment> &attachments)
{
    return listText(attachments, [](const FileAttachment &attachment) { return attachment.toString(); });
}

} // namespace

QString conversationOptionLabel(ConversationOption option)
{
    // There is no default case, so compilers that check enum switches can report a missing option.
    // A value outside the cases reaches the empty label below.
    switch (option) {
    case ConversationOption::leaveGroup:
        return QStringLiteral("Leave Group");
    case ConversationOption::groupInfo:
        return QStringLiteral("Group Info");
    case ConversationOption::userInfo:
        return QStringLiteral("User Info");
    case ConversationOption::deleteConversation:
        return QStringLiteral("Delete Conversation");
    case ConversationOption::deleteGroup:
        return QStringLiteral("Delete Group");
    case ConversationOption::clearConversation:
        return QStringLiteral("Clear Conversation");
    }
    return QString();
}

QString toString(ConversationOption option)
{
    // Position decides the name here as well, so reordering ConversationOption without this table
    // would print wrong names.
    static const char *const names[] = {"leaveGroup", "groupInfo", "userInfo", "deleteConversation", "deleteGroup", "clearConversation"};
    return QStringLiteral("ConversationOption.") + QLatin1String(names[int(option)]);
}

QString toString(MessagesInputMode mode)
{
    static const char *const names[] = {"normal", "audioRecord", "none"};
    return QStringLiteral("MessagesInputMode.") + QLatin1String(names[int(mode)]);
}

// Works on a copy, so the current state stays as it was. Each member of Changes is tested for
// being set and not for its content: isSending holding false is still applied, while an unset one
// keeps the old value. A new field needs its own step here, or its change is silently dropped.
ConversationMessagesState ConversationMessagesState::copyWith(const Changes &changes) const
{
    ConversationMessagesState next = *this;
    if (changes.conversationId)
        next.conversationId = *changes.conversationId;
    if (changes.title)
        next.title = *changes.title;
    if (changes.conversationOptions)
        next.conversationOptions = *changes.conversationOptions;
    if (changes.type)
        next.type = *changes.type;
    if (changes.otherUserId)
        next.otherUserId = *changes.otherUserId;
    if (changes.profilePicture)
        next.profilePicture = *changes.profilePicture;
    if (changes.inputMode)
        next.inputMode = *changes.inputMode;
    if (changes.isAdmin)
        next.isAdmin = *changes.isAdmin;
    // The given list replaces the old one and nothing is appended, so a caller that adds
    // attachments must pass the joined list.
    if (changes.attachments)
        next.attachments = *changes.attachments;
    if (changes.quotedMessageId)
        next.quotedMessageId = *changes.quotedMessageId;
    if (changes.burnDuration)
        next.burnDuration = *changes.burnDuration;
    if (changes.geofence)
        next.geofence = *changes.geofence;
    if (changes.channel)
        next.channel = *changes.channel;
    if (changes.isSending)
        next.isSending = *changes.isSending;
    return next;
}

QString ConversationMessagesState::toString() const
{
    // The two halves are filled separately and then joined, which is why the numbering starts
    // again at %1. Passing the strings to one arg() call fills the places in a single pass, so a
    // title that contains "%2" isn't itself replaced. toString is qualified with the namespace
    // because the member of the same name hides the free functions.
    return QStringLiteral("ConversationMessagesState(conversationId: %1, title: %2, conversationOptions: %3, type: %4, otherUserId: %5, "
                          "profilePicture: %6, inputMode: %7, isAdmin: %8, attachments: %9, ")
               .arg(conversationId, title,
                    listText(conversationOptions, [](ConversationOption option) { return tolvic::toString(option); }), enumText(type),
                    optionalText(otherUserId), optionalText(profilePicture), tolvic::toString(inputMode), boolText(isAdmin),
                    attachmentsText(attachments))
           + QStringLiteral("quotedMessageId: %1, burnDuration: %2, geofence: %3, channel: %4, isSending: %5)")
                 .arg(optionalText(quotedMessageId), burnText(burnDuration), geofenceText(geofence), enumText(channel),
                      boolText(isSending));
}

// Names the active alternative and its fields, as in
// "ConversationMessagesEvent.updateInputMode(mode: MessagesInputMode.none)".
QString toString(const ConversationMessagesEvent &event)
{
    namespace e = conversation_messages_event;
    const QString prefix = QStringLiteral("ConversationMessagesEvent.");
    return prefix
           + std::visit(
               [](const auto &value) -> QString {
                   using T = std::decay_t<decltype(value)>;
                   // The last branch has no type test and takes whatever is not named before it,
                   // so a new event needs its own branch: one with an attachment could otherwise
                   // print as removeAttachment. For a state update the changes are laid over a
                   // default state, so fields that weren't changed print their defaults and not
                   // the conversation's current values. A message text shows as its length in
                   // UTF-16 units: "hello" gives "<5 characters>".
                   if constexpr (std::is_same_v<T, e::loadConversation>)
                       return QStringLiteral("loadConversation(conversationId: %1)").arg(value.conversationId);
                   else if constexpr (std::is_same_v<T, e::updateInputMode>)
                       return QStringLiteral("updateInputMode(mode: %1)").arg(toString(value.mode));
                   else if constexpr (std::is_same_v<T, e::updateConversationState>)
                       return QStringLiteral("updateConversationState(state: %1)")
                           .arg(ConversationMessagesState().copyWith(value.changes).toString());
                   else if constexpr (std::is_same_v<T, e::addAttachments>)
                       return QStringLiteral("addAttachments(attachments: %1)").arg(attachmentsText(value.attachments));
                   else if constexpr (std::is_same_v<T, e::setQuotedMessage>)
                       return QStringLiteral("setQuotedMessage(quotedMessageId: %1)").arg(optionalText(value.quotedMessageId));
                   else if constexpr (std::is_same_v<T, e::sendAudioRecording>)
                       return QStringLiteral("sendAudioRecording(attachment: %1)").arg(value.attachment.toString());
                   else if constexpr (std::is_same_v<T, e::sendGiphy>)
                       return QStringLiteral("sendGiphy(payload: %1)").arg(value.payload.toString());
                   else if constexpr (std::is_same_v<T, e::sendMessage>)
                       // The message text stays out of every text form.
                       return QStringLiteral("sendMessage(text: %1, mentions: %2)")
                           .arg(value.text ? QStringLiteral("<%1 characters>").arg(value.text->size()) : QStringLiteral("null"),
                                listText(value.mentions, [](const UserMention &mention) { return mention.toString(); }));
                   else if constexpr (std::is_same_v<T, e::clearQuotedMessageIfCurrent>)
                       return QStringLiteral("clearQuotedMessageIfCurrent(quotedMessageId: %1, selectionVersion: %2)")
                           .arg(value.quotedMessageId)
                           .arg(value.selectionVersion);
                   else if constexpr (std::is_same_v<T, e::setBurnDuration>)
                       return QStringLiteral("setBurnDuration(duration: %1)").arg(burnText(value.duration));
                   else if constexpr (std::is_same_v<T, e::updateChannel>)
                       return QStringLiteral("updateChannel(channel: %1)").arg(enumText(value.channel));
                   else if constexpr (std::is_same_v<T, e::updateGeofence>)
                       return QStringLiteral("updateGeofence(geofence: %1)").arg(geofenceText(value.geofence));
                   else
                       return QStringLiteral("removeAttachment(attachment: %1)").arg(value.attachment.toString());
               },
               event);
}

} // namespace tolvic
