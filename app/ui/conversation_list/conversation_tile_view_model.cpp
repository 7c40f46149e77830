/*
 * Turns one row of the conversation list into the state a tile displays. A row handed in is kept
 * in m_row, and start, called when QML completes the component, raises the load event, which sets
 * the loading state and then publishes that row. Every row accepted after that goes through
 * publish and add as an updated event and becomes the loaded state. Row and start may come in
 * either order, because publish does nothing until both have happened. It also stays quiet in the
 * error state, which a new load event ends.
 */
#include "ui/conversation_list/conversation_tile_view_model.h"

#include "ui/components/bottom_navigation_model.h"
#include "ui/conversation_list/conversation_list_view_model.h"

namespace tolvic {

namespace {

QString optionalText(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("null");
}

QString optionalBool(const std::optional<bool> &value)
{
    return value ? (*value ? QStringLiteral("true") : QStringLiteral("false")) : QStringLiteral("null");
}

} // namespace

QString ConversationTileData::toString() const
{
    // All values go into a single arg call, which replaces the markers in one pass, so a title
    // that itself contains "%3" is printed as it is.
    return QStringLiteral("ConversationTileData(conversationId: %1, title: %2, unreadCount: %3, conversationType: %4, logoId: %5, "
                          "otherUserId: %6, lastMessageIsSent: %7, lastMessageIsRead: %8, lastMessageTime: %9)")
        .arg(conversationId, title, QString::number(unreadCount), enumText(conversationType), optionalText(logoId),
             optionalText(otherUserId), optionalBool(lastMessageIsSent), optionalBool(lastMessageIsRead),
             lastMessageTime ? lastMessageTime->toString() : QStringLiteral("null"));
}

QString ConversationTileEvent::toString() const
{
    switch (kind) {
    case load:
        return QStringLiteral("ConversationTileEvent.load(conversationId: %1)").arg(conversationId);
    case updated:
        return QStringLiteral("ConversationTileEvent.updated(data: %1)").arg(data.toString());
    case errorOccurred:
        return QStringLiteral("ConversationTileEvent.errorOccurred(error: %1)").arg(error);
    }
    return QString();
}

QString ConversationTileState::toString() const
{
    switch (kind) {
    case initial:
        return QStringLiteral("ConversationTileState.initial()");
    case loading:
        return QStringLiteral("ConversationTileState.loading()");
    case loaded:
        return QStringLiteral("ConversationTileState.loaded(data: %1)").arg(data.toString());
    case error:
        return QStringLiteral("ConversationTileState.error(message: %1)").arg(message);
    }
    return QString();
}

ConversationTileViewModel::ConversationTileViewModel(QObject *parent)
    : ViewModel(parent)
{
}

ConversationTileViewModel::~ConversationTileViewModel() = default;

void ConversationTileViewModel::setConversationId(const QString &id)
{
    // The id is frozen once the tile has started; a later write is dropped without a signal.
    if (m_started || id == m_conversationId)
        return;
    m_conversationId = id;
    emit conversationIdChanged();
}

ConversationTileData ConversationTileViewModel::dataOf(const ConversationEntry &entry)
{
    ConversationTileData data;
    data.conversationId = entry.conversation.id;
    data.title = entry.name;
    data.conversationType = entry.conversation.type;
    // A group shows its own logo, any other conversation the picture of the other user. Without
    // another user both ids stay empty and the tile has no logo.
    if (entry.conversation.type == ConversationType::group) {
        data.logoId = entry.conversation.logo;
    } else if (entry.otherUserId) {
        data.otherUserId = entry.otherUserId;
        data.logoId = entry.otherUserPicture;
    }
    data.unreadCount = entry.unreadCount;
    if (entry.newestMessage) {
        data.lastMessageIsSent = entry.newestMessage->isMine;
        // The read flag is kept for own messages only. A received message gives sent = false and
        // read = none, which statusFor turns into no icon, even if the entry says it was read.
        data.lastMessageIsRead = entry.newestMessage->isMine ? std::optional<bool>(entry.newestMessage->isRead) : std::nullopt;
        data.lastMessageTime = entry.newestMessage->createdAt;
    }
    return data;
}

void ConversationTileViewModel::setRow(const QVariant &row)
{
    // An empty QVariant does not convert either, so clearing the property leaves the former row in
    // place.
    if (row.canConvert<ConversationTileData>())
        setRowData(row.value<ConversationTileData>());
}

void ConversationTileViewModel::setRowData(const ConversationTileData &row)
{
    if (isClosed() || (m_row && *m_row == row))
        return;
    // With an id set, a row of another conversation is refused. While the id is still empty any
    // row is taken, and start then adopts the id of that row.
    if (!m_conversationId.isEmpty() && row.conversationId != m_conversationId)
        return;
    m_row = row;
    emit rowChanged();
    publish();
}

void ConversationTileViewModel::componentComplete()
{
    start();
}

void ConversationTileViewModel::start()
{
    if (m_started || isClosed())
        return;
    // Set before the event is added: add runs onLoad at once, and its publish would skip a waiting
    // row if the tile did not yet count as started.
    m_started = true;
    add(ConversationTileEvent::loadEvent(m_conversationId.isEmpty() && m_row ? m_row->conversationId : m_conversationId));
}

void ConversationTileViewModel::add(const ConversationTileEvent &event)
{
    if (isClosed())
        return;
    switch (event.kind) {
    case ConversationTileEvent::load:
        onLoad(event.conversationId);
        break;
    case ConversationTileEvent::updated:
        emitState(ConversationTileState{ConversationTileState::loaded, event.data, {}});
        break;
    case ConversationTileEvent::errorOccurred:
        emitState(ConversationTileState{ConversationTileState::error, {}, event.error});
        break;
    }
}

void ConversationTileViewModel::emitState(ConversationTileState next)
{
    // The qualified name reaches the shared free function; unqualified, this member would be found
    // instead.
    tolvic::emitState(this, m_state, std::move(next), &ConversationTileViewModel::stateChanged);
}

void ConversationTileViewModel::onLoad(const QString &conversationId)
{
    m_conversationId = conversationId;
    // Loading comes first because publish refuses to run in the error state. With a row at hand
    // the loaded state follows within the same call.
    emitState(ConversationTileState{ConversationTileState::loading, {}, {}});
    publish();
}

void ConversationTileViewModel::publish()
{
    if (m_started && m_row && m_state.kind != ConversationTileState::error)
        add(ConversationTileEvent::updatedEvent(*m_row));
}

QString ConversationTileViewModel::badgeText() const
{
    // The 64-bit count is capped before it is narrowed to int: 5000000000 unread messages become
    // 1000 instead of an overflowed number.
    return BottomNavigationModel::badgeTextFor(int(std::min<std::int64_t>(m_state.data.unreadCount, 1000)));
}

MessageStatus ConversationTileViewModel::statusFor(const std::optional<bool> &lastMessageIsSent,
                                                   const std::optional<bool> &lastMessageIsRead)
{
    // Read is tested before sent, since a read message is also a sent one. Sent and read give
    // read, sent with an unknown read flag gives sent, and an unknown sent flag gives none.
    if (lastMessageIsSent.value_or(false) && lastMessageIsRead.value_or(false))
        return MessageStatus::read;
    if (lastMessageIsSent.value_or(false))
        return MessageStatus::sent;
    return MessageStatus::none;
}

MessageStatus ConversationTileViewModel::messageStatus() const
{
    return statusFor(m_state.data.lastMessageIsSent, m_state.data.lastMessageIsRead);
}

} // namespace tolvic
