#include "ui/conversation_list/conversation_tile_view_model.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/conversations/conversation_reads.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/session/user_repository.h"
#include "backend/service_registry.h"
#include "ui/components/bottom_navigation_model.h"
#include "ui/components/conversation_naming.h"
#include "ui/components/screen_context.h"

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

bool isOwnerGoneNow()
{
    return isOwnerGone(std::current_exception());
}

} // namespace

QString ConversationTileData::toString() const
{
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
    auto &registry = ServiceRegistry::instance();
    m_conversations = registry.tryFind<ConversationRepository>();
    m_users = registry.tryFind<UserRepository>();
    m_reads = ConversationReads::ofSignedInUser();
}

ConversationTileViewModel::~ConversationTileViewModel() = default;

void ConversationTileViewModel::setConversationId(const QString &id)
{
    if (m_started || id == m_conversationId)
        return;
    m_conversationId = id;
    emit conversationIdChanged();
}

void ConversationTileViewModel::componentComplete()
{
    start();
}

void ConversationTileViewModel::start()
{
    if (m_started || isClosed())
        return;
    m_started = true;
    add(ConversationTileEvent::loadEvent(m_conversationId));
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
    tolvic::emitState(this, m_state, std::move(next), &ConversationTileViewModel::stateChanged);
}

void ConversationTileViewModel::onLoad(const QString &conversationId)
{
    m_conversationId = conversationId;
    emitState(ConversationTileState{ConversationTileState::loading, {}, {}});
    // Subscribing waits for the current event to end, as a microtask would.
    QMetaObject::invokeMethod(
        this, [this] { subscribe(); }, Qt::QueuedConnection);
}

void ConversationTileViewModel::subscribe()
{
    if (isClosed())
        return;
    try {
        if (!m_conversations || !m_reads)
            throw std::runtime_error("Nobody is signed in");
        m_conversationRow = m_conversations->fetchConversation(m_conversationId).watchSingleOrNull([this](std::optional<Conversation> row) {
            if (row)
                refresh(std::move(*row));
        });
        m_unread = m_conversations->fetchUnreadMessages(m_conversationId).watchSingle([this](std::int64_t count) {
            if (m_state.kind != ConversationTileState::loaded)
                return;
            ConversationTileData data = m_state.data;
            data.unreadCount = count;
            add(ConversationTileEvent::updatedEvent(std::move(data)));
        });
        m_messages = m_reads->newestMessage(m_conversationId, signedInUserId()).watch([this](std::vector<NewestMessageSummary> rows) {
            onNewest(rows.empty() ? std::nullopt : std::optional<NewestMessageSummary>(rows.front()));
        });
    } catch (...) {
        const QString error = describeException(std::current_exception());
        logger().e(QStringLiteral("Convo sync error!"), error);
        add(ConversationTileEvent::errorEvent(error));
    }
}

void ConversationTileViewModel::onNewest(const std::optional<NewestMessageSummary> &newest)
{
    if (!newest || m_state.kind != ConversationTileState::loaded)
        return;
    ConversationTileData data = m_state.data;
    data.lastMessageIsSent = newest->isMine;
    data.lastMessageIsRead = newest->isMine && newest->isRead;
    add(ConversationTileEvent::updatedEvent(std::move(data)));
}

void ConversationTileViewModel::refresh(Conversation conversation)
{
    const int generation = ++m_refreshes;
    startDetached(
        this,
        [this, conversation, generation]() -> GuardedTask {
            ConversationTileData data;
            data.conversationId = conversation.id;
            data.conversationType = conversation.type;
            try {
                if (conversation.type == ConversationType::oneToOne) {
                    if (!m_users)
                        throw std::runtime_error("Nobody is signed in");
                    QCoro::Task<std::optional<User>> finding = m_users->getOtherUserInConversation(conversation.id).getSingleOrNull();
                    const std::optional<User> other = co_await std::move(finding);
                    data.title = conversationDisplayName(conversation, other ? std::optional<QString>(fullName(*other)) : std::nullopt);
                    if (other) {
                        data.otherUserId = other->id;
                        data.logoId = other->profilePicture;
                    }
                } else {
                    data.title = conversationDisplayName(conversation, std::nullopt);
                    data.logoId = conversation.logo;
                }
                const QString me = signedInUserId();
                QCoro::Task<std::vector<NewestMessageSummary>> reading = m_reads->newestMessage(conversation.id, me).get();
                const std::vector<NewestMessageSummary> newest = co_await std::move(reading);
                if (!newest.empty()) {
                    const bool mine = newest.front().isMine;
                    data.lastMessageIsSent = mine;
                    data.lastMessageIsRead = mine ? std::optional<bool>(newest.front().isRead) : std::nullopt;
                    data.lastMessageTime = newest.front().createdAt;
                }
                if (!me.isEmpty()) {
                    QCoro::Task<std::int64_t> counting = m_conversations->fetchUnreadMessages(conversation.id).getSingle();
                    data.unreadCount = co_await std::move(counting);
                }
            } catch (...) {
                if (isOwnerGoneNow())
                    throw;
                if (generation == m_refreshes)
                    add(ConversationTileEvent::errorEvent(QStringLiteral("Failed to load conversation data: ")
                                                          + describeException(std::current_exception())));
                co_return;
            }
            // A newer refresh started meanwhile: its result is the one to show.
            if (generation == m_refreshes)
                add(ConversationTileEvent::updatedEvent(std::move(data)));
        },
        QStringLiteral("Failed to load conversation data"));
}

void ConversationTileViewModel::onClose()
{
    m_conversationRow.cancel();
    m_unread.cancel();
    m_messages.cancel();
}

QString ConversationTileViewModel::badgeText() const
{
    return BottomNavigationModel::badgeTextFor(int(std::min<std::int64_t>(m_state.data.unreadCount, 1000)));
}

MessageStatus ConversationTileViewModel::statusFor(const std::optional<bool> &lastMessageIsSent,
                                                   const std::optional<bool> &lastMessageIsRead)
{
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
