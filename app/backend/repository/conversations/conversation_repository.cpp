/*
 * Reads conversations, members and unread counts from the local database, and carries out changes
 * to them through the server. A change to a group, or the deletion of a conversation, is sent to
 * the server first and is stored or announced after the server reports success; clearing a
 * conversation deletes the local messages first and then sends a command. The coroutines hold the
 * shared Context and not the repository, so a change under way can outlive it. After server calls
 * they check that the sign-in's scope is still open before they write. Reads return query objects
 * which the caller runs once or watches.
 */
#include "backend/repository/conversations/conversation_repository.h"

#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/graphql/generated/attachments_graphql.h"
#include "backend/graphql/generated/conversations_graphql.h"
#include "backend/graphql/generated/user_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/graphql/server_address.h"
#include "backend/http/http_transfer.h"
#include "backend/logger.h"
#include "backend/models/payload_message.h"
#include "backend/repository/sync/data_sync.h"
#include "backend/repository/messages/message_cleanup.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/conversations/unread_counts.h"
#include "backend/server_exceptions.h"
#include "backend/server_result.h"
#include "backend/repository/row_helpers.h"

namespace tolvic {

// What the coroutines need after a wait. They keep it by shared pointer, so it stays valid until
// the last of them has ended, even if the repository is destroyed before.
struct ConversationRepositoryImpl::Context {
    UserSession session;
    std::shared_ptr<MessageRepository> messages;
    // Borrowed, not owned: the clock must outlive the repository and the coroutines still running
    // on this context.
    Clock *clock = nullptr;
    Options options;
};

namespace {

using Context = ConversationRepositoryImpl::Context;

// Used by requireAdmin both when nobody is signed in and when the user is not an admin, so the two
// cases look the same to the caller.
const QString kNotAdmin = QStringLiteral("Only group admins can update group details.");

// Derives the row id from the pair, so storing the same member twice meets the same row:
// conversation "c7" and user "u2" give "c7_u2". Rows written under another scheme would not be
// matched by id.
QString memberId(const QString &conversationId, const QString &userId)
{
    return conversationId + QLatin1Char('_') + userId;
}

// Statements and change records are built outside the coroutines: GCC 12 rejects braced lists in them.
Query oneToOneWith(const QString &userId)
{
    // Finds an undeleted one-to-one conversation that has a member row for the user. A
    // conversation that softDelete has marked is passed over, so fetchOneOnOneConversationId then
    // asks the server for one again.
    return Query(QStringLiteral("SELECT * FROM conversation WHERE \"type\" = ? AND \"deleted_at\" IS NULL AND EXISTS "
                                "(SELECT 1 FROM conversation_member WHERE conversation_member.\"conversation_id\" = conversation.\"id\" "
                                "AND conversation_member.\"user_id\" = ?) LIMIT 1"),
                 {std::int64_t(ConversationType::oneToOne), userId});
}

// Asks whether the user has a member row with one of the given statuses. `statuses` becomes part
// of the SQL text and is not bound, so it must stay a constant list such as "0, 1" and must not
// come from input. With `onlyActive` a row that carries a deletion mark does not count.
Query memberRow(const QString &conversationId, const QString &userId, const QString &statuses, bool onlyActive)
{
    return Query(
        QStringLiteral("SELECT 1 AS found FROM conversation_member WHERE \"conversation_id\" = ? AND \"user_id\" = ? AND \"status\" IN (")
            + statuses + QLatin1Char(')') + (onlyActive ? QStringLiteral(" AND \"deleted_at\" IS NULL") : QString())
            + QStringLiteral(" LIMIT 1"),
        {conversationId, userId});
}

// A bare condition for an update and not a whole statement; it picks the one member row of this
// user in this conversation.
Query memberOf(const QString &conversationId, const QString &userId)
{
    return Query(QStringLiteral("\"conversation_id\" = ? AND \"user_id\" = ?"), {conversationId, userId});
}

// The condition for all member rows of a conversation, whatever their status or deletion mark.
Query membersOf(const QString &conversationId)
{
    return Query(QStringLiteral("\"conversation_id\" = ?"), {conversationId});
}

// The user's devices that are not marked deleted, without the given one. clearConversationMine
// uses it to reach the other devices and leave out the one it runs on.
Query otherDevicesOf(const QString &userId, const QString &deviceId)
{
    return Query(QStringLiteral("SELECT \"id\" FROM user_device WHERE \"user_id\" = ? AND \"deleted_at\" IS NULL AND \"id\" != ?"),
                 {userId, deviceId});
}

// Builds the row with one time for both creation and update. The title is set when the caller has
// one; for a one-to-one conversation it stays unset, so storing the row over an existing one does
// not give it a title.
ConversationsCompanion newConversation(const QString &id, ConversationType type, const std::optional<QString> &title, const Timestamp &now)
{
    ConversationsCompanion row{.id = id, .type = type, .createdAt = now, .updatedAt = now};
    if (title)
        row.title = std::optional<QString>(*title);
    return row;
}

// The deletion mark is set to null explicitly, which differs from leaving the field unset: the row
// states that the member is not deleted.
ConversationMembersCompanion newMember(const QString &conversationId, const QString &userId, ConversationMemberStatus status)
{
    return ConversationMembersCompanion{.id = memberId(conversationId, userId),
                                        .userId = userId,
                                        .conversationId = conversationId,
                                        .status = status,
                                        .deletedAt = std::nullopt};
}

// Describes a change to one user's membership. The user and conversation are named, while the
// device is set to an empty text because no single device is concerned.
SystemPayload systemPayload(SystemPayloadType type, const QString &conversationId, const QString &userId)
{
    SystemPayload payload;
    payload.messageType = type;
    payload.subjectDevice = QString();
    payload.subjectUser = userId;
    payload.subjectConversation = conversationId;
    return payload;
}

// The conversation id travels as the command's uuid, so the receiver learns from the payload
// itself which conversation to clear.
CommandPayload clearCommand(CommandType type, const QString &conversationId)
{
    CommandPayload payload;
    payload.commandType = type;
    payload.commandUuid = conversationId;
    return payload;
}

ConversationsCompanion conversationDeletedAt(const Timestamp &now)
{
    return ConversationsCompanion{.deletedAt = now};
}

ConversationMembersCompanion memberDeletedAt(const Timestamp &now)
{
    return ConversationMembersCompanion{.deletedAt = now};
}

// Also moves the update time, by which fetchConversations sorts, so a conversation with a new
// picture rises in the list. titleChange does the same.
ConversationsCompanion logoChange(const QString &blobId, const Timestamp &now)
{
    return ConversationsCompanion{.logo = std::optional<QString>(blobId), .updatedAt = now};
}

ConversationsCompanion titleChange(const QString &title, const Timestamp &now)
{
    return ConversationsCompanion{.title = std::optional<QString>(title), .updatedAt = now};
}

// Takes the time from the caller because a removal is dated by the server's answer and not by the
// local clock.
ConversationMembersCompanion statusChange(ConversationMemberStatus status, const Timestamp &at)
{
    return ConversationMembersCompanion{.status = status, .updatedAt = at};
}

// Puts the first id before the rest, so "u1" with "u2" and "u3" gives "u1", "u2", "u3". Duplicates
// are kept: if the rest already holds the first id, it appears twice.
QStringList participantsOf(const QString &first, const QStringList &rest)
{
    QStringList all;
    all.append(first);
    all.append(rest);
    return all;
}

// The range header bounds the body to between 1 and 104857600 bytes, the upper end being 100 ×
// 1024 × 1024, so an empty picture falls outside it. The content type is the same for each
// picture, whatever its format.
HttpHeaders imageHeaders()
{
    return HttpHeaders{{QByteArrayLiteral("x-goog-content-length-range"), QByteArrayLiteral("1,104857600")},
                       {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/octet-stream")}};
}

// The conversation row and its members as the server answered, in one transaction: an existing
// conversation takes the given columns; an existing member row only loses its deletion mark.
void storeCreated(SqlExecutor &ex, const ConversationsCompanion &conversation, const std::vector<ConversationMembersCompanion> &members)
{
    ex.upsert(conversation);
    const RawUpdate undelete = ConversationMembersCompanion::custom();
    for (const ConversationMembersCompanion &member : members)
        ex.upsert(member, &undelete);
}

// Turns the participants of the server's answer into member rows. One without an id is skipped,
// since neither its row id nor its user column could be filled. With `adminsKept` false everybody
// becomes a plain member, as in a one-to-one conversation; with it true, a missing admin flag
// counts as not being an admin.
std::vector<ConversationMembersCompanion> membersOfAnswer(const QString &conversationId,
                                                          const std::vector<Shared$participants> &participants, bool adminsKept)
{
    std::vector<ConversationMembersCompanion> members;
    for (const Shared$participants &participant : participants) {
        if (!participant.id())
            continue;
        const bool admin = adminsKept && participant.isAdmin().value_or(false);
        members.push_back(
            newMember(conversationId, *participant.id(), admin ? ConversationMemberStatus::admin : ConversationMemberStatus::chatMember));
    }
    return members;
}

// Any row at all means true; the columns are not looked at. The query is taken by value so that it
// lives in the coroutine's frame while the read is under way.
QCoro::Task<bool> exists(std::shared_ptr<Database> database, Query query)
{
    QCoro::Task<std::vector<QueryRow>> reading = database->select(std::move(query));
    const std::vector<QueryRow> rows = co_await std::move(reading);
    co_return !rows.empty();
}

QCoro::Task<std::optional<QString>> storedOneToOne(std::shared_ptr<Database> database, QString userId)
{
    QCoro::Task<std::optional<Conversation>> reading = database->getSingleOrNull<Conversation>(oneToOneWith(userId));
    const std::optional<Conversation> found = co_await std::move(reading);
    std::optional<QString> id;
    if (found)
        id = found->id;
    co_return id;
}

QCoro::Task<bool> adminCheck(std::shared_ptr<Database> database, QString conversationId, QString userId)
{
    // Status 1 is the admin status. The answer comes from the stored member row, so it reflects
    // what this device knows and needs no server call.
    QCoro::Task<bool> asking = exists(std::move(database), memberRow(conversationId, userId, QStringLiteral("1"), false));
    const bool admin = co_await std::move(asking);
    co_return admin;
}

// Fails before any server call unless the signed-in user is an admin of the group.
QCoro::Task<> requireAdmin(std::shared_ptr<Context> c, QString conversationId)
{
    const QString me = c->session.userId;
    // Without a user id there is no member row to look for, so this fails at once instead of
    // running a query.
    if (me.isEmpty())
        throw GraphQLException(kNotAdmin);
    QCoro::Task<bool> asking = adminCheck(c->session.database, conversationId, me);
    const bool admin = co_await std::move(asking);
    if (!admin)
        throw GraphQLException(kNotAdmin);
}

// A system message that must not fail the change it announces.
QCoro::Task<> sendSystemMessageBestEffort(std::shared_ptr<Context> c, QString conversationId, SystemPayload payload)
{
    // Every failure ends here as a log entry. A caller that announces several users therefore goes
    // on to the next one, and a change the server has confirmed is not reported as failed because
    // its message could not be sent.
    try {
        QCoro::Task<> sending = c->messages->sendSystemMessage(conversationId, payload);
        co_await std::move(sending);
    } catch (...) {
        logger().e(QStringLiteral("Failed to send system message ") + toString(payload.messageType) + QStringLiteral(" for conversation ")
                       + conversationId,
                   describeException(std::current_exception()));
    }
}

QCoro::Task<> runSyncUserDevices(std::shared_ptr<Context> c)
{
    // A sync given in the options replaces the built-in one; without it the devices are fetched
    // through DataSync. A failure of either is passed on, so creating a conversation then fails
    // although its rows are already stored.
    if (c->options.syncUserDevices) {
        QCoro::Task<> syncing = c->options.syncUserDevices(c->session);
        co_await std::move(syncing);
    } else {
        QCoro::Task<> syncing = ConversationRepositoryImpl::_syncParticipantDevices(c->session, c->clock);
        co_await std::move(syncing);
    }
    // The sign-in may have ended during the sync, and callers go on to use the database after
    // this.
    c->session.scope->throwIfClosed();
}

// Marks the conversation and all its member rows deleted at one time.
QCoro::Task<> softDelete(std::shared_ptr<Context> c, QString conversationId)
{
    // The clock is read once, so the conversation and its member rows carry the same deletion
    // time.
    const Timestamp now = nowOf(*c->clock);
    const ConversationsCompanion conversation = conversationDeletedAt(now);
    const ConversationMembersCompanion members = memberDeletedAt(now);
    QCoro::Task<std::int64_t> marking = c->session.database->update(conversation, byId(conversationId));
    co_await std::move(marking);
    QCoro::Task<std::int64_t> markingMembers = c->session.database->update(members, membersOf(conversationId));
    co_await std::move(markingMembers);
}

// Awaits the server's answer to a change and fails with `failure` unless it reports success;
// nothing of the change is written before that. Answers the server's time of its answer, when it
// named one.
template<typename Data, typename Success>
QCoro::Task<std::optional<QDateTime>> requireConfirmed(std::shared_ptr<Context> c, QCoro::Task<QueryResult<Data>> asking, Success success,
                                                       QString failure)
{
    QueryResult<Data> result = co_await std::move(asking);
    c->session.scope->throwIfClosed();
    // Copied out first, because the next step moves the result away.
    const std::optional<QDateTime> answeredAt = result.answeredAt;
    const std::optional<Data> data = dataOrThrow(std::move(result));
    // There are two ways to fail here: an answer without data, and one that reports no success.
    // Errors raised by dataOrThrow keep their own text and do not turn into `failure`.
    if (!data || !success(*data))
        throw GraphQLException(failure);
    co_return answeredAt;
}

} // namespace

// ---- counts ----

CountQuery::CountQuery(std::shared_ptr<Database> database, Query query, QString column)
    : m_rows(std::move(database), std::move(query),
             [column](const QueryRow &row) { return row.isNull(column) ? std::int64_t(0) : row.toInt(column); })
{
}

QCoro::Task<std::int64_t> CountQuery::getSingle() const
{
    // A count is normally one row, but an empty result is answered as 0 so that callers need no
    // special case. A null in the counted column was already mapped to 0 by the constructor, since
    // an SQL aggregate such as SUM is null over no rows.
    QCoro::Task<std::vector<std::int64_t>> reading = m_rows.get();
    const std::vector<std::int64_t> rows = co_await std::move(reading);
    co_return rows.empty() ? std::int64_t(0) : rows.front();
}

LiveQuery CountQuery::watchSingle(std::function<void(std::int64_t)> onData, Database::ErrorHandler onError) const
{
    // Applies the same rule for an empty result as getSingle, so a listener receives one number at
    // each delivery.
    return m_rows.watch([onData = std::move(onData)](std::vector<std::int64_t> rows) { onData(rows.empty() ? 0 : rows.front()); },
                        std::move(onError));
}

// ---- the repository ----

ConversationRepositoryImpl::ConversationRepositoryImpl(UserSession session, std::shared_ptr<MessageRepository> messages, Clock &clock)
    : ConversationRepositoryImpl(std::move(session), std::move(messages), clock, Options())
{
}

ConversationRepositoryImpl::ConversationRepositoryImpl(UserSession session, std::shared_ptr<MessageRepository> messages, Clock &clock,
                                                       Options options)
    : m_context(std::make_shared<Context>())
{
    m_context->session = std::move(session);
    m_context->messages = std::move(messages);
    // Keeps the address of the caller's clock; the object is not copied.
    m_context->clock = &clock;
    m_context->options = std::move(options);
}

// The entry point of the changing methods: it throws once the sign-in's scope is closed, so no
// change begins after sign-out. The reading methods use m_context directly and skip this check.
std::shared_ptr<ConversationRepositoryImpl::Context> ConversationRepositoryImpl::context() const
{
    m_context->session.scope->throwIfClosed();
    return m_context;
}

SelectQuery<Conversation> ConversationRepositoryImpl::fetchConversations()
{
    // A group is listed even without messages, while another conversation appears once it has at
    // least one; a one-to-one conversation that was opened but not written in stays hidden. Equal
    // update times are ordered by creation time and then by id, so rows do not swap places between
    // reads.
    return SelectQuery<Conversation>(
        m_context->session.database,
        Query(QStringLiteral("SELECT * FROM conversation WHERE \"deleted_at\" IS NULL AND (\"type\" = ? OR EXISTS "
                             "(SELECT 1 FROM message WHERE message.\"conversation_id\" = conversation.\"id\")) "
                             "ORDER BY \"updated_at\" DESC, \"created_at\" DESC, \"id\" DESC"),
              {std::int64_t(ConversationType::group)}));
}

SelectQuery<Conversation> ConversationRepositoryImpl::fetchConversation(QString conversationId)
{
    // Has no condition on the deletion mark, so a deleted conversation is still found here
    // although the list leaves it out. An unknown id gives no row.
    return SelectQuery<Conversation>(m_context->session.database,
                                     Query(QStringLiteral("SELECT * FROM conversation WHERE \"id\" = ? LIMIT 1"), {conversationId}));
}

// Unread messages when nobody is signed in: compared against the reader "none", so every message
// counts. A signed-in user's counts are kept by the database (unread_counts).
Query unreadWithoutReader(const std::optional<QString> &conversationId)
{
    // The reader is bound twice, once against the sender and once against the recipient rows. With
    // a conversation id, that id comes first among the parameters, as its question mark comes
    // first in the text.
    const QString reader = QStringLiteral("none");
    const QString unread = QStringLiteral("m.\"sender_id\" != ? AND NOT EXISTS (SELECT 1 FROM message_recipient r WHERE r.\"user_id\" = ? "
                                          "AND r.\"status\" = 0 AND r.\"message_id\" = m.\"id\")");
    if (conversationId)
        return Query(QStringLiteral("SELECT count(m.\"id\") AS unread FROM message m WHERE m.\"conversation_id\" = ? AND ") + unread,
                     {*conversationId, reader, reader});
    return Query(QStringLiteral("SELECT count(m.\"id\") AS unread FROM message m WHERE ") + unread, {reader, reader});
}

CountQuery ConversationRepositoryImpl::fetchUnreadMessages(QString conversationId)
{
    // An empty user id means nobody is signed in. Whichever query is chosen must name its result
    // column `unread`, because CountQuery looks the value up by that name.
    Query query = m_context->session.userId.isEmpty() ? unreadWithoutReader(conversationId) : unread_counts::ofConversation(conversationId);
    return CountQuery(m_context->session.database, std::move(query), QStringLiteral("unread"));
}

CountQuery ConversationRepositoryImpl::fetchTotalUnreadMessages()
{
    // The same choice as for a single conversation, with the count taken over all of them.
    Query query = m_context->session.userId.isEmpty() ? unreadWithoutReader(std::nullopt) : unread_counts::total();
    return CountQuery(m_context->session.database, std::move(query), QStringLiteral("unread"));
}

MappedSelectQuery<ConversationMemberDetails> ConversationRepositoryImpl::fetchConversationMembers(QString conversationId)
{
    const auto &database = m_context->session.database;
    const QString userColumns = database->users().selectColumns();
    const QString memberColumns = database->conversationMembers().selectColumns();
    // The inner join leaves out a member whose user row is not stored yet; the member appears once
    // that row arrives. Rows with a deletion mark or a status other than 0 and 1 are left out too.
    const Query query(
        QStringLiteral("SELECT ") + memberColumns + QStringLiteral(", ") + userColumns
            + QStringLiteral(" FROM conversation_member INNER JOIN \"user\" ON \"user\".\"id\" = conversation_member.\"user_id\" "
                             "WHERE conversation_member.\"conversation_id\" = ? AND conversation_member.\"deleted_at\" IS NULL "
                             "AND conversation_member.\"status\" IN (0, 1)"),
        {conversationId});
    // Both tables have an `id` column, so each half of the row is mapped with its table's name as
    // prefix. Without the prefixes the ids of the user and the member could be confused.
    return MappedSelectQuery<ConversationMemberDetails>(database, query, [](const QueryRow &row) {
        return ConversationMemberDetails{Table<User>::map(row, QStringLiteral("user")),
                                         Table<ConversationMember>::map(row, QStringLiteral("conversation_member"))};
    });
}

QCoro::Task<bool> ConversationRepositoryImpl::isUserAdmin(QString conversationId, QString userId)
{
    return adminCheck(m_context->session.database, std::move(conversationId), std::move(userId));
}

QCoro::Task<bool> ConversationRepositoryImpl::isUserActiveMember(QString conversationId, QString userId)
{
    // Accepts plain members and admins, statuses 0 and 1, and unlike the admin check requires that
    // the row has no deletion mark.
    return exists(m_context->session.database, memberRow(conversationId, userId, QStringLiteral("0, 1"), true));
}

QCoro::Task<QString> ConversationRepositoryImpl::fetchOneOnOneConversationId(QString userId)
{
    const std::shared_ptr<Context> c = context();
    // A conversation known locally is answered without asking the server, so this also works
    // offline for an existing chat.
    QCoro::Task<std::optional<QString>> lookingUp = storedOneToOne(c->session.database, userId);
    const std::optional<QString> stored = co_await std::move(lookingUp);
    if (stored) {
        const QString id = *stored;
        co_return id;
    }

    // The signed-in user is named first, followed by the partner. A one-to-one conversation has no
    // title, so an empty text is sent in its place.
    const QStringList participants = participantsOf(c->session.userId, QStringList(userId));
    const auto options = Options$Mutation$CreateConversationMutation(
        Variables$Mutation$CreateConversationMutation(QString(), participants, Enum$ConversationTypes::COUPLED));
    QCoro::Task<QueryResult<Mutation$CreateConversationMutation>> asking = mutate$CreateConversationMutation(c->session.client, options);
    QueryResult<Mutation$CreateConversationMutation> result = co_await std::move(asking);
    c->session.scope->throwIfClosed();
    const std::optional<Mutation$CreateConversationMutation> data = dataOrThrow(std::move(result));
    if (!data || !data->createConversation().id())
        throw TextException(QStringLiteral("Data for create conversation is null!"));

    const QString conversationId = *data->createConversation().id();
    const ConversationsCompanion conversation = newConversation(conversationId, ConversationType::oneToOne, std::nullopt, nowOf(*c->clock));
    const std::vector<ConversationMembersCompanion> members =
        membersOfAnswer(conversationId, data->createConversation().participants(), false);
    std::function<void(SqlExecutor &)> storing = [conversation, members](SqlExecutor &ex) { storeCreated(ex, conversation, members); };
    // The rows belong together: a conversation stored without its member rows would not be found
    // by the partner's id, and the next call would ask the server to create it again.
    co_await c->session.database->transaction(std::move(storing));

    QCoro::Task<> syncing = runSyncUserDevices(c);
    co_await std::move(syncing);

    // The conversation is read back by the partner's id and not taken from the answer, which
    // proves that later lookups will find it. If the answer did not list the partner among its
    // participants, no member row matches and the call fails here.
    QCoro::Task<std::optional<QString>> again = storedOneToOne(c->session.database, userId);
    const std::optional<QString> created = co_await std::move(again);
    if (!created)
        throw TextException(QStringLiteral("Unable to create conversation!"));
    const QString id = *created;
    co_return id;
}

// Creates the group on the server with the signed-in user as first participant, stores it, then
// syncs the members' devices. Unlike the one-to-one case it does not look for an existing
// conversation, so calling it twice with the same title and users asks the server for two groups.
QCoro::Task<QString> ConversationRepositoryImpl::createGroupConversation(QString title, QStringList userIds)
{
    const std::shared_ptr<Context> c = context();
    const QStringList participants = participantsOf(c->session.userId, userIds);
    const auto options = Options$Mutation$CreateConversationMutation(
        Variables$Mutation$CreateConversationMutation(title, participants, Enum$ConversationTypes::GROUP));
    QCoro::Task<QueryResult<Mutation$CreateConversationMutation>> asking = mutate$CreateConversationMutation(c->session.client, options);
    QueryResult<Mutation$CreateConversationMutation> result = co_await std::move(asking);
    c->session.scope->throwIfClosed();
    const std::optional<Mutation$CreateConversationMutation> data = dataOrThrow(std::move(result));
    if (!data || !data->createConversation().id())
        throw TextException(QStringLiteral("Failed to create group conversation"));

    const QString conversationId = *data->createConversation().id();
    const ConversationsCompanion conversation = newConversation(conversationId, ConversationType::group, title, nowOf(*c->clock));
    // The admin flags of the answer are kept here, because requireAdmin later decides by the
    // stored status.
    const std::vector<ConversationMembersCompanion> members =
        membersOfAnswer(conversationId, data->createConversation().participants(), true);
    std::function<void(SqlExecutor &)> storing = [conversation, members](SqlExecutor &ex) { storeCreated(ex, conversation, members); };
    co_await c->session.database->transaction(std::move(storing));

    QCoro::Task<> syncing = runSyncUserDevices(c);
    co_await std::move(syncing);
    co_return conversationId;
}

namespace {

QCoro::Task<> uploadImage(std::shared_ptr<Context> c, QString conversationId, QByteArray bytes)
{
    // Uploading takes three steps: ask for a signed address and a blob id, put the bytes there,
    // then store the blob id as the logo. A failure in an earlier step leaves the old logo in
    // place.
    const auto options =
        Options$Mutation$BlobUploadUrlMutation(Variables$Mutation$BlobUploadUrlMutation(Enum$BlobType::CONVERSATION_image, conversationId));
    QCoro::Task<QueryResult<Mutation$BlobUploadUrlMutation>> asking = mutate$BlobUploadUrlMutation(c->session.client, options);
    QueryResult<Mutation$BlobUploadUrlMutation> result = co_await std::move(asking);
    c->session.scope->throwIfClosed();
    const std::optional<Mutation$BlobUploadUrlMutation> data = dataOrThrow(std::move(result));
    if (!data)
        throw TextException(QStringLiteral("Could not retrieve upload URL"));
    const QUrl url(data->blobUploadUrl().url());
    const QString blobId = data->blobUploadUrl().blobId();
    // The picture goes only to an address we may use (https, or http to this machine).
    if (!isAllowedServerAddress(url))
        throw TextException(QStringLiteral("Unable to upload group image"));

    QCoro::Task<HttpResponse> putting = httpPut(url, bytes, imageHeaders());
    const HttpResponse response = co_await std::move(putting);
    // The upload can take long. If the sign-in ended meanwhile, the logo is not written to its
    // database.
    c->session.scope->throwIfClosed();
    // Accepts 200 to 299, so 204 is a success, while a redirect such as 302 counts as a failure.
    if (response.status < 200 || response.status > 299)
        throw TextException(QStringLiteral("Unable to upload group image"));
    // The row is changed last, so it does not point to a blob whose upload failed.
    const ConversationsCompanion change = logoChange(blobId, nowOf(*c->clock));
    QCoro::Task<std::int64_t> storing = c->session.database->update(change, byId(conversationId));
    co_await std::move(storing);
}

} // namespace

QCoro::Task<> ConversationRepositoryImpl::uploadGroupImage(QString conversationId, QByteArray bytes)
{
    // An ordinary function and not a coroutine: context() runs in the call itself, so a closed
    // scope throws straight at the caller and not when the task is awaited. It does not ask
    // whether the user is an admin; updateGroupImage does.
    return uploadImage(context(), std::move(conversationId), std::move(bytes));
}

QCoro::Task<> ConversationRepositoryImpl::updateGroupImage(QString conversationId, QByteArray bytes)
{
    const std::shared_ptr<Context> c = context();
    // The stored member status is checked before an upload address is requested, so someone who is
    // not an admin causes no traffic.
    QCoro::Task<> checking = requireAdmin(c, conversationId);
    co_await std::move(checking);
    // requireAdmin waits for the database and does not look at the scope afterwards, so that is
    // done here before the server is called.
    c->session.scope->throwIfClosed();
    QCoro::Task<> uploading = uploadImage(c, conversationId, std::move(bytes));
    co_await std::move(uploading);
}

QCoro::Task<> ConversationRepositoryImpl::updateGroupName(QString conversationId, QString name)
{
    const std::shared_ptr<Context> c = context();
    QCoro::Task<> checking = requireAdmin(c, conversationId);
    co_await std::move(checking);
    c->session.scope->throwIfClosed();
    const auto options =
        Options$Mutation$UpdateGroupConversationMutation(Variables$Mutation$UpdateGroupConversationMutation(name, conversationId));
    // The new name is stored after this has returned. If the server refuses or the call fails, the
    // exception skips the update and the old title stays.
    QCoro::Task<std::optional<QDateTime>> confirming = requireConfirmed(
        c, mutate$UpdateGroupConversationMutation(c->session.client, options),
        [](const Mutation$UpdateGroupConversationMutation &answer) { return answer.updateGroupConversation().success(); },
        QStringLiteral("Unable to update group name."));
    co_await std::move(confirming);
    const ConversationsCompanion change = titleChange(name, nowOf(*c->clock));
    QCoro::Task<std::int64_t> storing = c->session.database->update(change, byId(conversationId));
    co_await std::move(storing);
}

QCoro::Task<> ConversationRepositoryImpl::addGroupParticipants(QString conversationId, QStringList userIds)
{
    // Asks the server to add the users and then announces each of them. No member rows are written
    // here, and there is no local admin check, so the server's answer alone decides whether the
    // change is allowed.
    const std::shared_ptr<Context> c = context();
    const auto options = Options$Mutation$AddGroupConversationParticipantsMutation(
        Variables$Mutation$AddGroupConversationParticipantsMutation(conversationId, userIds));
    QCoro::Task<std::optional<QDateTime>> confirming = requireConfirmed(
        c, mutate$AddGroupConversationParticipantsMutation(c->session.client, options),
        [](const Mutation$AddGroupConversationParticipantsMutation &answer) { return answer.addGroupConversationParticipants().success(); },
        QStringLiteral("Unable to add group participants."));
    co_await std::move(confirming);
    // One message per user, sent one after the other in the order of the list. A failed message is
    // logged and does not stop the rest.
    for (const QString &userId : userIds) {
        QCoro::Task<> announcing =
            sendSystemMessageBestEffort(c, conversationId, systemPayload(SystemPayloadType::adminAddedUser, conversationId, userId));
        co_await std::move(announcing);
    }
}

QCoro::Task<> ConversationRepositoryImpl::removeGroupParticipants(QString conversationId, QStringList userIds)
{
    // Serves both an admin removing others and a member leaving, which is why requireAdmin is not
    // called: it would stop a plain member from leaving.
    const std::shared_ptr<Context> c = context();
    const auto options = Options$Mutation$DeleteGroupConversationParticipantsMutation(
        Variables$Mutation$DeleteGroupConversationParticipantsMutation(conversationId, userIds));
    QCoro::Task<std::optional<QDateTime>> confirming = requireConfirmed(
        c, mutate$DeleteGroupConversationParticipantsMutation(c->session.client, options),
        [](const Mutation$DeleteGroupConversationParticipantsMutation &answer) {
            return answer.deleteGroupConversationParticipants().success();
        },
        QStringLiteral("Unable to remove group participants."));
    const std::optional<QDateTime> answeredAt = co_await std::move(confirming);
    const QString me = c->session.userId;
    for (const QString &userId : userIds) {
        // The signed-in user's own id means leaving, any other means being removed. With "u1"
        // signed in and the list "u1", "u2", the first is announced as having left and the second
        // as kicked.
        const SystemPayloadType type = userId == me ? SystemPayloadType::userExitedGroup : SystemPayloadType::adminKickedUser;
        QCoro::Task<> announcing = sendSystemMessageBestEffort(c, conversationId, systemPayload(type, conversationId, userId));
        co_await std::move(announcing);
    }
    // The member rows are dated by the server, never by this device's clock, which may be off: the
    // removal took effect before the server answered, within the second its answer names, so the
    // rows say the member was gone by the end of that second, and every message the server took
    // before the removal is older. The removal's own event brings its exact time later. An answer
    // that names no time leaves the rows to that event.
    if (!answeredAt) {
        logger().w(QStringLiteral("The server's answer to a removal from conversation %1 named no time; its event will change the members")
                       .arg(conversationId));
        co_return;
    }
    // An answer that names 12:00:05 may have been given as late as 12:00:05.999, so the rows are
    // dated 12:00:06.
    const Timestamp removedBy = Timestamp::fromDateTime(answeredAt->addSecs(1));
    for (const QString &userId : userIds) {
        // Makes the same distinction as the announcement above, so the stored status and the
        // message agree on whether the member left or was removed.
        const ConversationMembersCompanion change =
            statusChange(userId == me ? ConversationMemberStatus::left : ConversationMemberStatus::removedByAdmin, removedBy);
        QCoro::Task<std::int64_t> storing = c->session.database->update(change, memberOf(conversationId, userId));
        co_await std::move(storing);
    }
}

QCoro::Task<> ConversationRepositoryImpl::makeGroupAdmin(QString conversationId, QString userId)
{
    // The new status is announced after the server confirms it, but the stored member row is not
    // changed here. The variables take the user id before the conversation id, the reverse of this
    // method's parameters; both are texts, so the compiler would not notice a swap.
    const std::shared_ptr<Context> c = context();
    const auto options =
        Options$Mutation$MakeGroupConversationAdminMutation(Variables$Mutation$MakeGroupConversationAdminMutation(userId, conversationId));
    QCoro::Task<std::optional<QDateTime>> confirming = requireConfirmed(
        c, mutate$MakeGroupConversationAdminMutation(c->session.client, options),
        [](const Mutation$MakeGroupConversationAdminMutation &answer) { return answer.makeGroupConversationAdmin().success(); },
        QStringLiteral("Unable to update admin status."));
    co_await std::move(confirming);
    QCoro::Task<> announcing =
        sendSystemMessageBestEffort(c, conversationId, systemPayload(SystemPayloadType::userBecameAdmin, conversationId, userId));
    co_await std::move(announcing);
}

QCoro::Task<> ConversationRepositoryImpl::removeGroupAdmin(QString conversationId, QString userId)
{
    // Ends with the server's confirmation: nothing is announced and the stored member row stays as
    // it is. The variables again take the user id first.
    const std::shared_ptr<Context> c = context();
    const auto options = Options$Mutation$DeleteGroupConversationAdminMutation(
        Variables$Mutation$DeleteGroupConversationAdminMutation(userId, conversationId));
    QCoro::Task<std::optional<QDateTime>> confirming = requireConfirmed(
        c, mutate$DeleteGroupConversationAdminMutation(c->session.client, options),
        [](const Mutation$DeleteGroupConversationAdminMutation &answer) { return answer.deleteGroupConversationAdmin().success(); },
        QStringLiteral("Unable to update admin status."));
    co_await std::move(confirming);
}

QCoro::Task<> ConversationRepositoryImpl::deleteGroup(QString conversationId)
{
    // The group is marked deleted locally once the server has confirmed. A refusal throws before
    // softDelete, so the group stays in the list and the user can try again.
    const std::shared_ptr<Context> c = context();
    const auto options =
        Options$Mutation$DeleteGroupConversationMutation(Variables$Mutation$DeleteGroupConversationMutation(conversationId));
    QCoro::Task<std::optional<QDateTime>> confirming = requireConfirmed(
        c, mutate$DeleteGroupConversationMutation(c->session.client, options),
        [](const Mutation$DeleteGroupConversationMutation &answer) { return answer.deleteGroupConversation().success(); },
        QStringLiteral("Unable to delete group."));
    co_await std::move(confirming);
    QCoro::Task<> deleting = softDelete(c, conversationId);
    co_await std::move(deleting);
}

QCoro::Task<> ConversationRepositoryImpl::deleteConversation(QString conversationId)
{
    // The counterpart of deleteGroup for one-to-one conversations, with a mutation of its own. The
    // local rows are marked and not removed, so fetchConversation still finds the conversation.
    const std::shared_ptr<Context> c = context();
    const auto options =
        Options$Mutation$DeleteCoupledConversationMutation(Variables$Mutation$DeleteCoupledConversationMutation(conversationId));
    QCoro::Task<std::optional<QDateTime>> confirming = requireConfirmed(
        c, mutate$DeleteCoupledConversationMutation(c->session.client, options),
        [](const Mutation$DeleteCoupledConversationMutation &answer) { return answer.deleteCoupledConversation().success(); },
        QStringLiteral("Unable to delete conversation."));
    co_await std::move(confirming);
    QCoro::Task<> deleting = softDelete(c, conversationId);
    co_await std::move(deleting);
}

QCoro::Task<> ConversationRepositoryImpl::clearConversationMine(QString conversationId)
{
    // Clears the conversation for this user alone: first the messages on this device, then a
    // command to the user's other devices. The two steps are not undone together, so if sending
    // fails the caller gets the error while the local messages are already gone.
    const std::shared_ptr<Context> c = context();
    QCoro::Task<> deleting = deleteLocalMessagesForConversation(c->session.database, conversationId);
    co_await std::move(deleting);
    c->session.scope->throwIfClosed();
    std::function<QString(const QueryRow &)> id = [](const QueryRow &row) { return row.toText(QStringLiteral("id")); };
    QCoro::Task<std::vector<QString>> reading =
        c->session.database->getMapped<QString>(otherDevicesOf(c->session.userId, c->session.deviceId), id);
    const std::vector<QString> devices = co_await std::move(reading);
    // With a single device nobody else has to be told, so the local deletion completes the work.
    if (devices.empty())
        co_return;
    const QStringList recipients(devices.begin(), devices.end());
    QCoro::Task<> sending =
        c->messages->sendCommandMessage(conversationId, clearCommand(CommandType::clearConversationMine, conversationId), recipients);
    co_await std::move(sending);
}

QCoro::Task<> ConversationRepositoryImpl::clearConversationAll(QString conversationId)
{
    // Clears the messages here and sends the command without a recipient list, where
    // clearConversationMine names its own devices. Here too the deletion comes first and is kept
    // if sending fails.
    const std::shared_ptr<Context> c = context();
    QCoro::Task<> deleting = deleteLocalMessagesForConversation(c->session.database, conversationId);
    co_await std::move(deleting);
    c->session.scope->throwIfClosed();
    QCoro::Task<> sending =
        c->messages->sendCommandMessage(conversationId, clearCommand(CommandType::clearConversationAll, conversationId));
    co_await std::move(sending);
}

// ---- devices of conversation partners ----

QCoro::Task<> ConversationRepositoryImpl::_syncParticipantDevices(UserSession session, Clock *clock)
{
    // `sync` lives in this coroutine's frame, so the task it returns has to be awaited here.
    // Returning that task directly would destroy the object while its work is still under way.
    DataSync sync(session, *clock);
    QCoro::Task<> syncing = sync.syncUserDevices();
    co_await std::move(syncing);
}

} // namespace tolvic
