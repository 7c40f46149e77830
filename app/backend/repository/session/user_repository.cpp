/*
 * Reads users and devices from the session's local database and changes the signed-in user's own
 * row. Most reads are handed back as queries for the caller to run or watch. Writes run in
 * coroutines that hold a copy of the session, so they do not depend on the repository still
 * existing. A picture goes to the server first and its blob id into the row afterwards; face data
 * is written to the local row alone.
 */
#include "backend/repository/session/user_repository.h"

#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/database/contact_order.h"
#include "backend/graphql/generated/attachments_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/graphql/server_address.h"
#include "backend/http/http_transfer.h"
#include "backend/repository/row_helpers.h"
#include "backend/server_result.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

namespace tolvic {

namespace {

const QString kNoUser = QStringLiteral("No logged in user found.");
const QString kUploadFailed = QStringLiteral("Unable to upload profile picture");

// A closed scope counts as signed out even though this session copy still has its user id, because
// a sign-out closes the scope before the database.
bool signedIn(const UserSession &session)
{
    return !session.userId.isEmpty() && session.scope && !session.scope->isClosed();
}

// A bare condition for update(), not a whole statement.
Query userWithId(const QString &userId)
{
    return Query(QStringLiteral("\"id\" = ?"), {userId});
}

// Statements and change records are built outside the coroutines: GCC 12 rejects braced lists in them.
Query activeDevicesOf(const QString &userId)
{
    return Query(QStringLiteral("SELECT \"id\" FROM user_device WHERE \"user_id\" = ? AND \"deleted_at\" IS NULL "
                                "ORDER BY \"updated_at\" DESC"),
                 {userId});
}

// Names the picture column alone and leaves `updatedAt` out, unlike faceDataChange.
UsersCompanion pictureChange(const QString &blobId)
{
    return UsersCompanion{.profilePicture = std::optional<QString>(blobId)};
}

// Serves both setting and clearing: the clearing call passes no value for `faceData`.
UsersCompanion faceDataChange(const Timestamp &now, const std::optional<QString> &faceData)
{
    return UsersCompanion{.updatedAt = now, .faceData = faceData};
}

// The range header bounds the upload at 1 to 104857600 bytes (100 × 1024 × 1024), so an empty
// picture falls outside it.
HttpHeaders pictureHeaders()
{
    return HttpHeaders{{QByteArrayLiteral("x-goog-content-length-range"), QByteArrayLiteral("1,104857600")},
                       {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/octet-stream")}};
}

QCoro::Task<QStringList> activeDeviceIds(std::shared_ptr<Database> database, QString userId)
{
    // `query` and `id` are named locals so that they live in this frame until the read has
    // finished.
    const Query query = activeDevicesOf(userId);
    std::function<QString(const QueryRow &)> id = [](const QueryRow &row) { return row.toText(QStringLiteral("id")); };
    QCoro::Task<std::vector<QString>> reading = database->getMapped<QString>(query, id);
    const std::vector<QString> ids = co_await std::move(reading);
    QStringList result(ids.begin(), ids.end());
    co_return result;
}

// Three steps that each depend on the one before: ask the server for an upload address and blob
// id, put the bytes there, then store the id. A failure on the way leaves the old picture in the
// row.
QCoro::Task<> uploadProfilePicture(UserSession session, QByteArray bytes)
{
    const auto options =
        Options$Mutation$BlobUploadUrlMutation(Variables$Mutation$BlobUploadUrlMutation(Enum$BlobType::USER_profilePicture));
    QCoro::Task<QueryResult<Mutation$BlobUploadUrlMutation>> asking = mutate$BlobUploadUrlMutation(session.client, options);
    QueryResult<Mutation$BlobUploadUrlMutation> result = co_await std::move(asking);
    // A sign-out may have closed the scope during the await; this stops before the bytes are sent.
    session.scope->throwIfClosed();
    const std::optional<Mutation$BlobUploadUrlMutation> data = dataOrThrow(std::move(result));
    if (!data)
        throw TextException(QStringLiteral("Could not retrieve upload URL!"));
    const QUrl url(data->blobUploadUrl().url());
    const QString blobId = data->blobUploadUrl().blobId();
    // The picture goes only to a signed address we may use (https, or http to this machine).
    if (!isAllowedServerAddress(url))
        throw TextException(kUploadFailed);

    QCoro::Task<HttpResponse> putting = httpPut(url, bytes, pictureHeaders());
    const HttpResponse response = co_await std::move(putting);
    // Checked again after the transfer, since teardown closes the database soon after the scope
    // and the update below needs it open.
    session.scope->throwIfClosed();
    if (response.status < 200 || response.status > 299)
        throw TextException(kUploadFailed);
    if (session.userId.isEmpty())
        co_return;
    // The blob id is the picture's only reference; no other column changes.
    QCoro::Task<std::int64_t> storing = session.database->update(pictureChange(blobId), userWithId(session.userId));
    co_await std::move(storing);
}

} // namespace

UserRepositoryImpl::UserRepositoryImpl(UserSession session)
    : UserRepositoryImpl(std::move(session), Clock::system())
{
}

UserRepositoryImpl::UserRepositoryImpl(UserSession session, Clock &clock)
    : m_session(std::move(session))
    , m_clock(&clock)
{
}

bool UserRepositoryImpl::isSignedIn() const
{
    return signedIn(m_session);
}

// Does not filter on "deleted_at", so a deleted user is still found by id, unlike in the list
// queries below.
SelectQuery<User> UserRepositoryImpl::getUser(QString userId)
{
    return SelectQuery<User>(m_session.database, Query(QStringLiteral("SELECT * FROM \"user\" WHERE \"id\" = ?"), {userId}));
}

SelectQuery<User> UserRepositoryImpl::getAllUsers()
{
    return SelectQuery<User>(m_session.database,
                             Query(QStringLiteral("SELECT * FROM \"user\" WHERE \"deleted_at\" IS NULL AND \"contact_status_id\" = ? "
                                                  "ORDER BY \"first_name\" ASC"),
                                   {std::int64_t(3)}));
}

// The 3 is written into the text, not bound as in getAllUsers, to keep the clause the same as the
// index's. Ordering by "id" last settles equal names. A negative limit is raised to 0, so -5 gives
// no rows, where SQLite would take a negative LIMIT as no limit.
SelectQuery<User> UserRepositoryImpl::getFirstUsers(int limit)
{
    // The WHERE clause and the order are those of the index "user_contact_order".
    return SelectQuery<User>(m_session.database,
                             Query(QStringLiteral("SELECT * FROM \"user\" WHERE \"deleted_at\" IS NULL AND \"contact_status_id\" = 3 "
                                                  "ORDER BY %1 COLLATE %2, \"id\" LIMIT ?")
                                       .arg(ContactOrder::fullNameSql(), QLatin1String(ContactOrder::collationName)),
                                   {std::int64_t(std::max(0, limit))}));
}

// With several other members, which one is answered is not fixed, as LIMIT 1 has no ORDER BY.
// Without a user id, "unknown" fills the comparison, so the query still runs.
SelectQuery<User> UserRepositoryImpl::getOtherUserInConversation(QString conversationId)
{
    const QString me = m_session.userId.isEmpty() ? QStringLiteral("unknown") : m_session.userId;
    return SelectQuery<User>(m_session.database,
                             Query(QStringLiteral("SELECT * FROM \"user\" WHERE \"id\" != ? AND EXISTS (SELECT 1 FROM conversation_member "
                                                  "WHERE conversation_member.\"conversation_id\" = ? "
                                                  "AND conversation_member.\"user_id\" = \"user\".\"id\") LIMIT 1"),
                                   {me, conversationId}));
}

QCoro::Task<QStringList> UserRepositoryImpl::getActiveDeviceIdsForUser(QString userId)
{
    return activeDeviceIds(m_session.database, std::move(userId));
}

// Whether someone is signed in is decided once, at this call; a handle made while signed out gets
// its single empty result and does not switch to a later user.
LiveQuery UserRepositoryImpl::watchCurrentUser(std::function<void(std::optional<User>)> onData, Database::ErrorHandler onError)
{
    if (isSignedIn())
        return getUser(m_session.userId).watchSingleOrNull(std::move(onData), std::move(onError));
    // Signed out: one none, delivered like a live query's first result, unless the handle is dropped first.
    auto state = std::make_shared<LiveQueryState>();
    // Queued, so `onData` runs after this function has returned and the caller already has the
    // handle with which to cancel it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [state, onData = std::move(onData)] {
            if (state->cancelled)
                return;
            // Marked as over before the callback runs, so the state is already final if `onData`
            // looks at it or drops the handle.
            state->cancelled = true;
            ++state->runs;
            onData(std::nullopt);
        },
        Qt::QueuedConnection);
    return LiveQuery(state);
}

QCoro::Task<> UserRepositoryImpl::updateUserProfilePicture(QByteArray bytes)
{
    return uploadProfilePicture(m_session, std::move(bytes));
}

QCoro::Task<> UserRepositoryImpl::updateCurrentUserFaceData(QString faceData)
{
    return setFaceData(m_session, m_clock, std::optional<QString>(std::move(faceData)));
}

QCoro::Task<> UserRepositoryImpl::clearCurrentUserFaceRegistrationData()
{
    return setFaceData(m_session, m_clock, std::nullopt);
}

// Checks the sign-in before touching the database; the exception travels in the task and reaches
// whoever awaits it. The clock is a plain pointer, so it must still exist when this runs.
QCoro::Task<> UserRepositoryImpl::setFaceData(UserSession session, Clock *clock, std::optional<QString> faceData)
{
    if (!signedIn(session))
        throw TextException(kNoUser);
    const Timestamp now = nowOf(*clock);
    QCoro::Task<std::int64_t> storing = session.database->update(faceDataChange(now, faceData), userWithId(session.userId));
    co_await std::move(storing);
}

} // namespace tolvic
