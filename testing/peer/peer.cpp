/*
 * Runs queued commands against the auth repository and the session controller and prints their
 * outcomes as events. A sign-in typed as a command, resumed from storage or adopted from the
 * program's start ends in signedInAs, which reports it, moves to the home route and then opens the
 * live queries on the registered database. Leaving is tied to the navigator: a change to the login
 * route drops those queries through onRouteChanged, while quit drops them itself. Commands that
 * catch a failure keep it in an exception_ptr and report it after the catch block.
 */
#include "peer.h"

#include "backend/async/detached.h"
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/logger.h"
#include "backend/prefs.h"
#include "backend/repository/session/auth_repository.h"
#include "backend/repository/sync/data_sync.h"
#include "backend/repository/session/session_controller.h"
#include "backend/server_exceptions.h"
#include "backend/server_result.h"
#include "backend/service_registry.h"

#include <QJsonArray>

namespace tolvic::peer {

namespace {

const QString kLoginRoute = QStringLiteral("/login");
const QString kHomeRoute = QStringLiteral("/");

// What the peer shows of each table: every column but the secret ones (account pickle, face data).
struct WatchedTable {
    const char *name;
    const char *sql;
};
// The columns are listed by name, so a new column stays out of the output until it is added here.
// ORDER BY id keeps the row order steady between two events for the same table.
const WatchedTable kWatchedTables[] = {
    {"user", "SELECT id, first_name, last_name, email, phone, country, contact_status_id, profile_picture, created_at, "
             "updated_at, deleted_at FROM \"user\" ORDER BY id"},
    {"user_device", "SELECT id, user_id, name, type, identity_key, created_at, updated_at, deleted_at FROM user_device ORDER BY id"},
    {"conversation", "SELECT id, type, title, logo, created_at, updated_at, deleted_at FROM conversation ORDER BY id"},
    {"conversation_member",
     "SELECT id, user_id, conversation_id, status, created_at, updated_at, deleted_at FROM conversation_member ORDER BY id"},
};

// Bytes become base64 text and so look like any other string to the reader of the event.
QJsonValue jsonOf(const SqlValue &value)
{
    // The cast matters: std::int64_t may be long while qint64 is long long, and QJsonValue has no
    // constructor for long, which would leave the overload ambiguous.
    if (const auto *integer = std::get_if<std::int64_t>(&value))
        return QJsonValue(static_cast<qint64>(*integer));
    if (const auto *real = std::get_if<double>(&value))
        return QJsonValue(*real);
    if (const auto *text = std::get_if<QString>(&value))
        return QJsonValue(*text);
    if (const auto *bytes = std::get_if<QByteArray>(&value))
        return QJsonValue(QString::fromLatin1(bytes->toBase64()));
    // What is left becomes JSON null, so the column keeps its key in the row instead of vanishing.
    return QJsonValue(QJsonValue::Null);
}

QJsonArray rowsOf(const std::vector<QueryRow> &rows)
{
    QJsonArray out;
    for (const QueryRow &row : rows) {
        QJsonObject object;
        // Column names are the keys, so a query added to the table above needs distinct column
        // names; a repeated one would overwrite the earlier value.
        for (std::size_t i = 0; i < row.size(); ++i)
            object.insert(row.nameAt(i), jsonOf(row.at(i)));
        out.append(object);
    }
    return out;
}

// The failure's own text (never a secret), beside the one the screens would show.
QString detailOf(const std::exception_ptr &failure)
{
    // Rethrowing lets the handlers pick the text by type. The failure must not be null, and the
    // std::exception handler has to stay below the specific ones, or it would take those that
    // derive from it.
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkException &error) {
        return error.message();
    } catch (const GraphQLException &error) {
        return error.message();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// Events are built outside the coroutines: GCC refuses braced lists inside them.
QJsonObject failureEvent(const QString &event, const std::exception_ptr &failure)
{
    return QJsonObject{{"event", event}, {"ok", false}, {"error", friendlyErrorMessage(failure)}, {"detail", detailOf(failure)}};
}

QJsonObject commandError(const QString &command, const QString &message)
{
    return QJsonObject{{"event", "error"}, {"command", command}, {"message", message}};
}

QJsonObject plainEvent(const QString &event)
{
    return QJsonObject{{"event", event}};
}

QJsonObject okEvent(const QString &event)
{
    return QJsonObject{{"event", event}, {"ok", true}};
}

} // namespace

void PeerNavigator::replaceAll(const QString &route, const QVariant &argument)
{
    // Set before the event and the callback, so that currentRoute() already answers the new route
    // inside them.
    m_route = route;
    QJsonObject event{{"event", "route"}, {"route", route}};
    // An argument of another type is left out of the event; the route itself is still reported.
    if (argument.typeId() == QMetaType::QString)
        event.insert(QStringLiteral("argument"), argument.toString());
    emitEvent(event);
    if (onRouteChanged)
        onRouteChanged(route);
}

// The queue's failure handler prints a failure event under the name it is given. Commands without
// a catch of their own, such as signOut, depend on it.
Peer::Peer(std::shared_ptr<AuthRepository> auth, std::shared_ptr<SessionController> sessions, std::shared_ptr<PeerNavigator> navigator,
           QObject *parent)
    : QObject(parent)
    , m_auth(std::move(auth))
    , m_sessions(std::move(sessions))
    , m_navigator(std::move(navigator))
    , m_queue([](const QString &name, std::exception_ptr failure) { emitEvent(failureEvent(name, failure)); })
{
    // The number is the argument count the command takes; signIn reads arguments 0 and 1 and so
    // needs 2.
    commands()[QStringLiteral("sign-in")] = {2, [this](QStringList arguments) { return signIn(std::move(arguments)); }};
    commands()[QStringLiteral("sign-out")] = {0, [this](QStringList arguments) { return signOut(std::move(arguments)); }};
    commands()[QStringLiteral("quit")] = {0, [this](QStringList arguments) { return quit(std::move(arguments)); }};
    commands()[QStringLiteral("sync-all")] = {0, [this](QStringList arguments) { return syncAll(std::move(arguments)); }};
    // The signed-in rows go with the sign-in: a sign-out, asked for here or by the server, ends them.
    m_navigator->onRouteChanged = [this](const QString &route) {
        if (route == kLoginRoute)
            stopWatching();
    };
}

Peer::~Peer()
{
    // The navigator is shared and may outlive this object, and its callback holds a raw pointer to
    // it.
    m_navigator->onRouteChanged = {};
}

void Peer::enqueue(const QString &line)
{
    m_queue.enqueue(line);
}

void Peer::enqueueWords(const QStringList &words)
{
    m_queue.enqueueWords(words);
}

void Peer::endOfInput()
{
    m_queue.endOfInput();
}

QCoro::Task<> Peer::signIn(QStringList arguments)
{
    std::exception_ptr failure;
    try {
        QCoro::Task<> signingIn = m_auth->login(arguments.at(0), arguments.at(1));
        co_await std::move(signingIn);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        emitEvent(failureEvent(QStringLiteral("signIn"), failure));
        co_return;
    }
    signedInAs(QStringLiteral("signIn"));
}

QCoro::Task<> Peer::signOut(QStringList)
{
    // Nothing is caught here: if logout throws, the ok event is skipped.
    QCoro::Task<> signingOut = m_auth->logout();
    co_await std::move(signingOut);
    emitEvent(okEvent(QStringLiteral("signOut")));
}

QCoro::Task<> Peer::quit(QStringList)
{
    // The queue stops first, then the live queries, then the session, so that no rows are reported
    // while the session's services shut down.
    m_queue.stop();
    stopWatching();
    // The sign-in stays stored, as when the application closes: only its services stop.
    QCoro::Task<> stopping = m_sessions->stop();
    co_await std::move(stopping);
    emitEvent(plainEvent(QStringLiteral("quit")));
    // Comes last because main answers it by leaving the event loop, after which nothing awaited
    // here could resume.
    emit finished(0);
}

QCoro::Task<> Peer::syncAll(QStringList)
{
    // Held as a copy, so it stays usable across the await even if the current session changes
    // meanwhile.
    const std::optional<UserSession> session = m_sessions->current();
    if (!session) {
        // This is an "error" event naming the command, unlike a sync that ran and failed, which
        // gives "syncAll" with ok false.
        emitEvent(commandError(QStringLiteral("sync-all"), QStringLiteral("Nobody is signed in")));
        co_return;
    }
    std::exception_ptr failure;
    try {
        DataSync dataSync(*session);
        QCoro::Task<> syncing = dataSync.syncAll();
        co_await std::move(syncing);
    } catch (...) {
        failure = std::current_exception();
    }
    emitEvent(failure ? failureEvent(QStringLiteral("syncAll"), failure) : okEvent(QStringLiteral("syncAll")));
}

QCoro::Task<> Peer::resumeStoredSignIn()
{
    const std::optional<QString> userId = Prefs::loggedInUserId();
    const std::optional<QString> deviceId = Prefs::loggedInDeviceId();
    // Both ids are needed. With either missing this ends quietly, without a resume event.
    if (!userId || !deviceId)
        co_return;
    // Opened here and handed to start. If start fails, this method has to close it again.
    const std::shared_ptr<Database> database = SessionController::openUserDatabase(*userId);
    std::exception_ptr failure;
    try {
        QCoro::Task<UserSession> starting =
            m_sessions->start(*userId, *deviceId, database, std::make_shared<TaskScope>(QStringLiteral("Sign-in of ") + *userId));
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Closing waits until after the catch block because co_await is not allowed inside a
        // handler.
        QCoro::Task<> closing = database->close();
        co_await std::move(closing);
        emitEvent(failureEvent(QStringLiteral("resume"), failure));
        co_return;
    }
    signedInAs(QStringLiteral("resume"));
}

void PeerNavigator::showAndFocusWindow()
{
    emitEvent(QJsonObject{{"event", "window"}, {"shown", true}});
}

void Peer::adoptRunningSignIn()
{
    // Starts no services: the session is already running. The event has the same name as in
    // resumeStoredSignIn, so both kinds of start read alike; without a session nothing is printed.
    if (m_sessions->current())
        signedInAs(QStringLiteral("resume"));
}

// Needs the session to be current already, since the ids come from there. `how` becomes the
// event's name.
void Peer::signedInAs(const QString &how)
{
    const std::optional<UserSession> session = m_sessions->current();
    QJsonObject event{{"event", how}, {"ok", true}};
    if (session) {
        event.insert(QStringLiteral("userId"), session->userId);
        event.insert(QStringLiteral("deviceId"), session->deviceId);
    }
    emitEvent(event);
    // The route changes before the queries open, so the route event precedes the first rows.
    m_navigator->replaceAll(kHomeRoute);
    watchSignedInDatabase();
}

void Peer::watchSignedInDatabase()
{
    // Ends the queries of an earlier sign-in first; otherwise a second call would report the
    // tables twice.
    stopWatching();
    const std::shared_ptr<Database> database = ServiceRegistry::instance().tryFind<Database>();
    if (!database)
        return;
    for (const WatchedTable &table : kWatchedTables) {
        // Copied into both callbacks, which run long after this loop has ended.
        const QString name = QString::fromLatin1(table.name);
        m_watches.push_back(database->watchRows(
            Query(QString::fromLatin1(table.sql)),
            [name](std::vector<QueryRow> rows) {
                emitEvent(QJsonObject{{"event", "rows"}, {"table", name}, {"rows", rowsOf(rows)}});
            },
            [name](std::exception_ptr failure) {
                // Told apart from a command's error by having "table" where that has "command".
                emitEvent(QJsonObject{{"event", "error"}, {"table", name}, {"message", detailOf(failure)}});
            }));
    }
}

void Peer::stopWatching()
{
    // Destroying the handles ends the queries; with none open this does nothing.
    m_watches.clear();
}

} // namespace tolvic::peer
