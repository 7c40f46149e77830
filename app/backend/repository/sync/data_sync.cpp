/*
 * Copies the server's contacts, conversations with their members, and participants' devices into
 * the session's database. Contacts and conversations arrive in pages; a page is filtered for
 * usable ids and written in one transaction, so a later failure leaves the earlier pages stored.
 * Devices come last in a conversation run, because a device is stored only for a user already in
 * the database. The coroutines share no state but the session and clock handed to them, and check
 * after network answers that the sign-in is still open. Rewrite decides whether rows that already
 * match are written again.
 */
#include "backend/repository/sync/data_sync.h"

#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/graphql/generated/contacts_graphql.h"
#include "backend/graphql/generated/conversations_graphql.h"
#include "backend/graphql/generated/user_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/logger.h"
#include "backend/prefs.h"
#include "backend/repository/sync/sync_rows.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"

#include <QSet>

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <vector>

namespace tolvic {

namespace {

using Contact = Query$GroupContactsQuery$groupContacts;
using ServerConversation = Query$ConversationsQuery$conversations;
using ParticipantDevices = Query$AllParticipantsDevicesQuery$allParticipantsDevices;

using sync_rows::findConversation;
using sync_rows::findDevice;
using sync_rows::findUser;
using sync_rows::ifGiven;
using sync_rows::ifGivenNullable;
using sync_rows::isUsableId;

const QString kEmpty;

// How a run writes the rows the server lists: all of them, with the times of this run (the full
// sync), or only those that differ from what is stored (a look-up made to decide an event: one that
// learns nothing new changes nothing stored, times included).
enum class Rewrite { all, changes };

// A run may outlive the sign-in it belongs to only until its next resume.
void throwIfSignedOut(const UserSession &session)
{
    // A session without a scope, such as the one DataSync::create() builds, has nothing to check
    // and passes.
    if (session.scope)
        session.scope->throwIfClosed();
}

QString pageLine(const char *what, qint64 skip)
{
    return QStringLiteral("Fetching %1: skip=%2, limit=%3").arg(QLatin1String(what)).arg(skip).arg(DataSync::kPageSize);
}

// Server errors leave through dataOrThrow as exceptions, not as an empty page. The difference
// matters: syncContactsIn takes an empty page as the end of the list and goes on to mark unlisted
// users deleted.
QCoro::Task<std::vector<Contact>> fetchContacts(std::shared_ptr<GraphQLClient> client, qint64 skip)
{
    Options$Query$GroupContactsQuery options(Variables$Query$GroupContactsQuery(skip, DataSync::kPageSize));
    QCoro::Task<QueryResult<Query$GroupContactsQuery>> asking = query$GroupContactsQuery(client, std::move(options));
    QueryResult<Query$GroupContactsQuery> result = co_await std::move(asking);
    const std::optional<Query$GroupContactsQuery> data = dataOrThrow(std::move(result));
    std::vector<Contact> page;
    if (data)
        page = data->groupContacts();
    co_return page;
}

// Pages work as for contacts. The client is taken by value, which keeps it alive while the request
// is pending.
QCoro::Task<std::vector<ServerConversation>> fetchConversations(std::shared_ptr<GraphQLClient> client, qint64 skip)
{
    Options$Query$ConversationsQuery options(Variables$Query$ConversationsQuery(skip, DataSync::kPageSize));
    QCoro::Task<QueryResult<Query$ConversationsQuery>> asking = query$ConversationsQuery(client, std::move(options));
    QueryResult<Query$ConversationsQuery> result = co_await std::move(asking);
    const std::optional<Query$ConversationsQuery> data = dataOrThrow(std::move(result));
    std::vector<ServerConversation> page;
    if (data)
        page = data->conversations();
    co_return page;
}

// The user row of a contact: names and address (empty when absent), the phone only when sent,
// the picture always, a live contact.
UsersCompanion contactRow(const Contact &contact, const Timestamp &now)
{
    // The id is dereferenced unchecked, so the caller must have tested it. The deletion mark is
    // set to null rather than left out: a contact that an earlier run marked deleted is live again
    // once the server lists it.
    return UsersCompanion{.id = *contact.id(),
                          .firstName = contact.firstName().value_or(kEmpty),
                          .lastName = contact.lastName().value_or(kEmpty),
                          .email = contact.email().value_or(kEmpty),
                          .phone = ifGivenNullable(contact.phone()),
                          .contactStatusId = ContactStatus::added,
                          .profilePicture = sync_rows::clears(contact.profilePicture()),
                          .createdAt = now,
                          .updatedAt = now,
                          .deletedAt = std::nullopt};
}

// A member's user row: made as a group contact when unknown; a known user keeps its contact
// status, picture and deletion mark.
void ensureParticipantUser(SqlExecutor &ex, const Shared$participants &participant, const Timestamp &now, Rewrite rewrite)
{
    const QString id = *participant.id();
    if (const std::optional<User> known = findUser(ex, id)) {
        // A phone that was not sent counts as equal, since the update would leave that column
        // alone too. Absent names and addresses are compared as empty text, the form in which they
        // are stored.
        const bool same =
            known->firstName == participant.firstName().value_or(kEmpty) && known->lastName == participant.lastName().value_or(kEmpty)
            && known->email == participant.email().value_or(kEmpty) && (!participant.phone() || known->phone == participant.phone());
        if (rewrite == Rewrite::changes && same)
            return;
        // The contact status is left out on purpose of the rule above: a user already stored as an
        // added contact must not turn into a group contact by being a member of some conversation.
        ex.update(UsersCompanion{.firstName = participant.firstName().value_or(kEmpty),
                                 .lastName = participant.lastName().value_or(kEmpty),
                                 .email = participant.email().value_or(kEmpty),
                                 .phone = ifGivenNullable(participant.phone()),
                                 .updatedAt = now},
                  byId(id));
        return;
    }
    ex.insert(UsersCompanion{.id = id,
                             .firstName = participant.firstName().value_or(kEmpty),
                             .lastName = participant.lastName().value_or(kEmpty),
                             .email = participant.email().value_or(kEmpty),
                             .phone = ifGivenNullable(participant.phone()),
                             .contactStatusId = ContactStatus::groupContact,
                             .createdAt = now,
                             .updatedAt = now});
}

// A conversation with its members. A conversation already here keeps its times and its
// deletion mark; a member row keeps its deletion mark.
void writeConversation(SqlExecutor &ex, const ServerConversation &conversation, const Timestamp &now, Rewrite rewrite)
{
    const QString id = *conversation.id();
    const ConversationType type = sync_rows::conversationTypeOf(conversation.conversationType());
    if (const std::optional<Conversation> known = findConversation(ex, id)) {
        // A name or image the server did not send cannot make a difference, because the update
        // below would not write it. With the same type and a new name, `same` is false and the row
        // is updated.
        const bool same = known->type == type && (!conversation.name() || known->title == conversation.name())
                          && (!conversation.image() || known->logo == conversation.image());
        if (rewrite == Rewrite::all || !same)
            ex.update(ConversationsCompanion{.type = type,
                                             .title = ifGivenNullable(conversation.name()),
                                             .logo = ifGivenNullable(conversation.image())},
                      byId(id));
    } else {
        ex.insert(ConversationsCompanion{.id = id,
                                         .type = type,
                                         .title = ifGivenNullable(conversation.name()),
                                         .logo = ifGivenNullable(conversation.image()),
                                         .createdAt = now,
                                         .updatedAt = now});
    }
    // Members are gone through even when the conversation row itself was unchanged, as a name or
    // an admin flag may have changed on its own. Rows are added or updated here; a member missing
    // from the answer keeps their row.
    for (const auto &participant : conversation.participants()) {
        if (!participant.id() || !isUsableId(*participant.id()))
            continue;
        // Comes before the member row, which refers to this user by id.
        ensureParticipantUser(ex, participant, now, rewrite);
        // Derived from the two ids, so the same membership leads to the same row in each run; the
        // look-up and the upsert below both rely on that.
        const QString memberId = sync_rows::memberId(id, *participant.id());
        const ConversationMemberStatus status = sync_rows::adminOrMember(participant.isAdmin().value_or(false));
        // Three outcomes: a known member with the same status is left alone, one with another
        // status gets just the status and a new update time, and an unknown one falls through to
        // the upsert. A full rewrite goes straight to the upsert.
        if (rewrite == Rewrite::changes) {
            const std::optional<ConversationMember> known = ex.selectSingleOrNull<ConversationMember>(
                Query(QStringLiteral("SELECT * FROM conversation_member WHERE id = ?"), memberId));
            if (known && known->status == status)
                continue;
            if (known) {
                ex.update(ConversationMembersCompanion{.status = status, .updatedAt = now}, byId(memberId));
                continue;
            }
        }
        ex.upsert(ConversationMembersCompanion{
            .id = memberId, .userId = *participant.id(), .conversationId = id, .status = status, .createdAt = now, .updatedAt = now});
    }
}

// The ids of every user but the signed-in one.
Query otherUsers(const QString &userId)
{
    return Query(QStringLiteral("SELECT \"id\" FROM \"user\" WHERE \"id\" <> ?"), {userId});
}

// `"id"` among the given ids, bound as one JSON array text whatever their number.
Query idIn(const QStringList &ids)
{
    nlohmann::json array = nlohmann::json::array();
    for (const QString &id : ids)
        array.push_back(id.toStdString());
    return Query(QStringLiteral("\"id\" IN (SELECT value FROM json_each(?))"), {QString::fromStdString(array.dump())});
}

// Works in three steps: note the users already stored, write the pages while collecting the listed
// ids, then mark those noted but not listed. An exception on the way skips the last step, so a
// listing that broke off marks nobody deleted.
QCoro::Task<> syncContactsIn(UserSession session, Clock *clock)
{
    logger().d(QStringLiteral("Starting contacts synchronization"));
    const std::shared_ptr<Database> database = session.database;
    std::exception_ptr failure;
    try {
        // Only users stored before the run can be marked deleted by it: a contact that an event
        // adds meanwhile is not on the pages already read.
        QStringList before;
        // Without a user id the signed-in user's row could not be told from the others, so
        // `before` stays empty and nobody is marked.
        if (!session.userId.isEmpty()) {
            QCoro::Task<std::vector<QueryRow>> reading = database->select(otherUsers(session.userId));
            const std::vector<QueryRow> rows = co_await std::move(reading);
            throwIfSignedOut(session);
            for (const QueryRow &row : rows)
                before.append(row.toText(QStringLiteral("id")));
        }

        QSet<QString> listed;
        qint64 skip = 0;
        bool more = true;
        while (more) {
            logger().d(pageLine("contacts", skip));
            QCoro::Task<std::vector<Contact>> fetching = fetchContacts(session.client, skip);
            const std::vector<Contact> page = co_await std::move(fetching);
            throwIfSignedOut(session);
            if (page.empty()) {
                logger().d(QStringLiteral("No more contacts to sync"));
                break;
            }
            logger().d(QStringLiteral("Processing %1 contacts").arg(page.size()));
            const Timestamp now = nowOf(*clock);
            std::vector<UsersCompanion> rows;
            for (const Contact &contact : page) {
                logger().d(QStringLiteral("Contact email: ") + contact.email().value_or(kEmpty));
                // Contacts left out here still count in the page size tested below.
                if (!contact.id())
                    continue;
                if (!isUsableId(*contact.id())) {
                    logger().w(QStringLiteral("A contact with an unusable id was skipped"));
                    continue;
                }
                rows.push_back(contactRow(contact, now));
                listed.insert(*contact.id());
            }
            // The lambda holds its own copy of the rows, so the write does not depend on this
            // loop's variables. The page's upserts share one transaction.
            std::function<void(SqlExecutor &)> write = [rows](SqlExecutor &ex) {
                for (const UsersCompanion &row : rows)
                    ex.upsert(row);
            };
            QCoro::Task<> writing = database->transaction(std::move(write));
            co_await std::move(writing);
            // Checked again before the next request, as the sign-in may have ended during the
            // write.
            throwIfSignedOut(session);
            // Judged by what the server sent, not by the rows kept: otherwise one skipped contact
            // would make a full page look like the last. If the list ends exactly on a page
            // boundary, one more request is made and its empty page ends the loop.
            more = static_cast<qint64>(page.size()) >= DataSync::kPageSize;
            skip += DataSync::kPageSize;
        }

        // Every page arrived: whoever the server did not list is no contact any more.
        QStringList unlisted;
        // With a, b and c stored before and a, c and d listed, just b ends up here; d is new and
        // was written with its page.
        for (const QString &id : before) {
            if (!listed.contains(id))
                unlisted.append(id);
        }
        if (!unlisted.isEmpty()) {
            const Timestamp now = nowOf(*clock);
            const Query which = idIn(unlisted);
            // The rows stay in the table and get nothing but a deletion time. That includes users
            // in the list who already had one, since `before` was not filtered by it.
            std::function<void(SqlExecutor &)> mark = [now, which](SqlExecutor &ex) { ex.update(UsersCompanion{.deletedAt = now}, which); };
            QCoro::Task<> marking = database->transaction(std::move(mark));
            co_await std::move(marking);
        }
        logger().d(QStringLiteral("Contacts synchronization completed"));
    } catch (...) {
        // The end of the sign-in arrives here too, because the scope checks are inside the try
        // block; it is logged and passed on like other failures.
        failure = std::current_exception();
    }
    if (failure) {
        logger().e(QStringLiteral("Error during contacts sync"), describeException(failure));
        std::rethrow_exception(failure);
    }
}

// Adds devices and revives them, but removes none: a stored device the server does not list is
// left as it is.
QCoro::Task<> syncUserDevicesIn(UserSession session, Clock *clock, Rewrite rewrite)
{
    logger().d(QStringLiteral("Starting user devices synchronization"));
    const std::shared_ptr<Database> database = session.database;
    // Server and transport failures count as an empty list.
    // Asked afresh every time: a cached list would hide the devices of members added since.
    Options$Query$AllParticipantsDevicesQuery options(FetchPolicy::networkOnly);
    QCoro::Task<QueryResult<Query$AllParticipantsDevicesQuery>> asking =
        query$AllParticipantsDevicesQuery(session.client, std::move(options));
    const QueryResult<Query$AllParticipantsDevicesQuery> result = co_await std::move(asking);
    throwIfSignedOut(session);
    std::vector<ParticipantDevices> items;
    // Reading parsedData directly, without dataOrThrow, is what lets a failed request pass as an
    // empty list. The transaction then has nothing to write, and stored devices are untouched.
    if (result.parsedData)
        items = result.parsedData->allParticipantsDevices();
    logger().d(QStringLiteral("Processing %1 user devices").arg(items.size()));

    const Timestamp now = nowOf(*clock);
    // Returns the users it passed over, so that they are logged after the transaction has
    // finished.
    std::function<QStringList(SqlExecutor &)> write = [items, now, rewrite](SqlExecutor &ex) {
        QStringList unknownUsers;
        for (const ParticipantDevices &item : items) {
            // A device needs a stored owner. The usability test comes first, so an unusable id is
            // not looked up.
            if (!isUsableId(item.userId()) || !findUser(ex, item.userId())) {
                unknownUsers.append(item.userId());
                continue;
            }
            for (const QString &deviceId : item.deviceIds()) {
                if (!isUsableId(deviceId))
                    continue;
                // A device the server lists is active, whatever this device marked it before.
                if (const std::optional<UserDevice> known = findDevice(ex, deviceId)) {
                    // In a look-up, a device is left alone just when its owner is the same and it
                    // has no deletion mark; a device marked deleted still gets the update.
                    if (rewrite == Rewrite::changes && known->userId == item.userId() && !known->deletedAt)
                        continue;
                    // The owner is written as well, so a device now listed under another user
                    // moves to that user.
                    ex.update(UserDevicesCompanion{.userId = item.userId(), .updatedAt = now, .deletedAt = std::nullopt}, byId(deviceId));
                } else {
                    ex.insert(UserDevicesCompanion{.id = deviceId, .userId = item.userId(), .createdAt = now, .updatedAt = now});
                }
            }
        }
        return unknownUsers;
    };
    std::exception_ptr failure;
    QStringList skipped;
    try {
        QCoro::Task<QStringList> writing = database->transaction(std::move(write));
        skipped = co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Called from syncConversationsIn, the same failure is caught and logged there once more.
    if (failure) {
        logger().e(QStringLiteral("Error during user devices sync"), describeException(failure));
        std::rethrow_exception(failure);
    }
    for (const QString &userId : skipped) {
        // The text of an unusable id is kept out of the log.
        if (isUsableId(userId))
            logger().d(QStringLiteral("User ") + userId + QStringLiteral(" not found, skipping their devices"));
        else
            logger().d(QStringLiteral("A user with an unusable id was skipped with their devices"));
    }
    logger().d(QStringLiteral("User devices synchronization completed"));
}

// Unlike the contacts run, this marks nothing deleted: a stored conversation missing from the
// pages stays. In a look-up, pages are still fetched in full and the saving is in the writes.
QCoro::Task<> syncConversationsIn(UserSession session, Clock *clock, Rewrite rewrite)
{
    logger().d(QStringLiteral("Starting conversations synchronization"));
    const std::shared_ptr<Database> database = session.database;
    std::exception_ptr failure;
    try {
        qint64 skip = 0;
        bool more = true;
        while (more) {
            logger().d(pageLine("conversations", skip));
            QCoro::Task<std::vector<ServerConversation>> fetching = fetchConversations(session.client, skip);
            const std::vector<ServerConversation> page = co_await std::move(fetching);
            throwIfSignedOut(session);
            if (page.empty()) {
                logger().d(QStringLiteral("No more conversations to sync"));
                break;
            }
            logger().d(QStringLiteral("Processing %1 conversations").arg(page.size()));
            const Timestamp now = nowOf(*clock);
            std::vector<ServerConversation> usable;
            for (const ServerConversation &conversation : page) {
                if (!conversation.id())
                    continue;
                if (!isUsableId(*conversation.id())) {
                    logger().w(QStringLiteral("A conversation with an unusable id was skipped"));
                    continue;
                }
                usable.push_back(conversation);
            }
            // The whole page is one transaction, so a conversation is stored together with its
            // members or not at all.
            std::function<void(SqlExecutor &)> write = [usable, now, rewrite](SqlExecutor &ex) {
                for (const ServerConversation &conversation : usable)
                    writeConversation(ex, conversation, now, rewrite);
            };
            QCoro::Task<> writing = database->transaction(std::move(write));
            co_await std::move(writing);
            throwIfSignedOut(session);
            // Counts the page as received, including conversations skipped for their id.
            more = static_cast<qint64>(page.size()) >= DataSync::kPageSize;
            skip += DataSync::kPageSize;
        }
        // Follows the last page because the members written there are the users the device step
        // looks up; run earlier, it would skip the devices of new members. Within the same try
        // block, a failed device write fails the conversation run too.
        QCoro::Task<> devices = syncUserDevicesIn(session, clock, rewrite);
        co_await std::move(devices);
        logger().d(QStringLiteral("Conversations synchronization completed"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger().e(QStringLiteral("Error during conversations sync"), describeException(failure));
        std::rethrow_exception(failure);
    }
}

// Contacts go first, so that a member who is also a contact is already stored as added when
// ensureParticipantUser meets them, and keeps that status. If contacts fail, the exception ends
// the run before conversations start.
QCoro::Task<> syncAllIn(UserSession session, Clock *clock)
{
    logger().d(QStringLiteral("syncing all..."));
    QCoro::Task<> contacts = syncContactsIn(session, clock);
    co_await std::move(contacts);
    // The contacts run does not check the scope after its last write, so this does before new
    // requests go out.
    throwIfSignedOut(session);
    QCoro::Task<> conversations = syncConversationsIn(session, clock, Rewrite::all);
    co_await std::move(conversations);
}

} // namespace

// Takes the signed-in user as of this call; a later sign-in does not change the object. Missing
// ids become empty strings, and with an empty user id a contacts run marks nobody deleted. No
// scope is set, so the sign-out checks pass.
DataSync DataSync::create()
{
    ServiceRegistry &registry = ServiceRegistry::instance();
    UserSession session;
    session.database = registry.find<Database>();
    session.client = registry.find<GraphQLClient>();
    session.userId = Prefs::loggedInUserId().value_or(QString());
    session.deviceId = Prefs::loggedInDeviceId().value_or(QString());
    return DataSync(std::move(session));
}

DataSync::DataSync(UserSession session)
    : DataSync(std::move(session), Clock::system())
{
}

// Just the address of the clock is kept, and running tasks use it, so the clock must outlive both
// this object and the tasks it started.
DataSync::DataSync(UserSession session, Clock &clock)
    : m_session(std::move(session))
    , m_clock(&clock)
{
}

// The session is copied into the coroutine and the task does not use this object, so the task may
// outlive it.
QCoro::Task<> DataSync::syncAll()
{
    return syncAllIn(m_session, m_clock);
}

QCoro::Task<> DataSync::syncContacts()
{
    return syncContactsIn(m_session, m_clock);
}

QCoro::Task<> DataSync::syncConversations()
{
    return syncConversationsIn(m_session, m_clock, Rewrite::all);
}

// Meant for deciding an event: if the server repeats what is stored, no row or time changes.
QCoro::Task<> DataSync::refreshConversations()
{
    return syncConversationsIn(m_session, m_clock, Rewrite::changes);
}

QCoro::Task<> DataSync::syncUserDevices()
{
    return syncUserDevicesIn(m_session, m_clock, Rewrite::all);
}

} // namespace tolvic
