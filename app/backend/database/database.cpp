/*
 * Turns queries into jobs for the connection's worker thread and keeps live queries up to date.
 * The constructor installs the hook that prepares the file once it is opened and the sink that
 * queues reported changes back to this object's thread. There onTablesChanged() picks the live
 * queries that read a changed table, and schedule() and runLive() read them again and deliver the
 * rows. A live query's state is shared, so a read under way can finish after this object is gone.
 */
#include "backend/database/database.h"

#include "backend/async/detached.h"
#include "backend/database/contact_order.h"
#include "backend/database/database_file.h"

#include <QDir>
#include <QPointer>
#include <QStandardPaths>

namespace tolvic {

Database::Database(std::shared_ptr<DatabaseConnection> connection, MigrationStrategy migration)
    : m_connection(std::move(connection))
    , m_migration(std::move(migration))
{
    // Unread messages are counted for the user the file belongs to ("none" when unknown).
    const QString reader = m_connection->owner().isEmpty() ? QStringLiteral("none") : m_connection->owner();
    // Runs on the worker, within the first job that needs the file, so it captures copies and not
    // `this`. The contact index is built on "user", so it has to come after Migrations::open().
    m_connection->setOpenHook([strategy = m_migration, reader](SqlExecutor &executor) {
        Migrations::configureStorage(executor);
        Migrations::open(executor, strategy);
        Migrations::createQueryIndexes(executor);
        ContactOrder::createIndex(executor);
        Migrations::maintainUnreadCounts(executor, reader);
    });
    // Called on the worker; the sink is cleared in the destructor before `this` goes away, and
    // an event still queued for a destroyed object is dropped by Qt.
    m_connection->setChangeSink([this](const QSet<QString> &tables) {
        QMetaObject::invokeMethod(
            this, [this, tables] { onTablesChanged(tables); }, Qt::QueuedConnection);
    });
}

Database::~Database()
{
    // Takes the mutex the worker holds while it calls the sink: this waits for a call under way,
    // and no later one can reach `this`.
    m_connection->setChangeSink({});
    for (const auto &weak : m_live) {
        if (auto state = weak.lock())
            state->cancelled = true;
    }
}

std::shared_ptr<DatabaseConnection> Database::_openDatabaseConnection(const QString &envName, const QString &userId,
                                                                      const QString &directory)
{
    const QString name = DatabaseFile::fileName(envName, userId);
    const QString dir = directory.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) : directory;
    return DatabaseConnection::create(QDir(dir).filePath(name), userId);
}

QCoro::Task<void> Database::close()
{
    // Set before the wait, so that changes still queued are ignored and watchRows() starts nothing
    // new meanwhile.
    m_closed = true;
    for (const auto &weak : m_live) {
        if (auto state = weak.lock())
            state->cancelled = true;
    }
    m_live.clear();
    auto closing = m_connection->close();
    co_await closing;
}

QCoro::Task<std::vector<QueryRow>> Database::select(Query query)
{
    std::function<std::vector<QueryRow>(SqlExecutor &)> job = [query](SqlExecutor &ex) { return ex.select(query).rows; };
    auto awaiter = m_connection->run<std::vector<QueryRow>>(std::move(job));
    std::vector<QueryRow> result = co_await awaiter;
    co_return result;
}

QCoro::Task<std::int64_t> Database::execute(Query query)
{
    std::function<std::int64_t(SqlExecutor &)> job = [query](SqlExecutor &ex) { return ex.execute(query); };
    auto awaiter = m_connection->run<std::int64_t>(std::move(job));
    std::int64_t result = co_await awaiter;
    co_return result;
}

QCoro::Task<void> Database::transaction(std::function<void(SqlExecutor &)> body)
{
    // The body yields no value, so the job answers a 0 that is dropped.
    std::function<int(SqlExecutor &)> job = [body = std::move(body)](SqlExecutor &ex) {
        ex.transaction([&] { body(ex); });
        return 0;
    };
    auto awaiter = m_connection->run<int>(std::move(job));
    co_await awaiter;
}

LiveQuery Database::watchRows(Query query, std::function<void(std::vector<QueryRow>)> onData, ErrorHandler onError)
{
    auto state = std::make_shared<LiveQueryState>();
    state->query = std::move(query);
    state->deliver = std::move(onData);
    state->onError = std::move(onError);
    state->connection = m_connection;
    // After close() the caller still gets a handle, but an already cancelled one: neither callback
    // is called.
    if (m_closed) {
        state->cancelled = true;
        return LiveQuery(state);
    }
    std::erase_if(m_live, [](const std::weak_ptr<LiveQueryState> &w) {
        const auto s = w.lock();
        return !s || s->cancelled;
    });
    m_live.push_back(state);
    schedule(state);
    return LiveQuery(state);
}

void Database::onTablesChanged(const QSet<QString> &tables)
{
    if (m_closed)
        return;
    for (const auto &weak : m_live) {
        const auto state = weak.lock();
        if (!state || state->cancelled)
            continue;
        // Before its first read a query's tables are unknown: it reads again to be safe.
        if (!state->readsKnown || state->readTables.intersects(tables))
            schedule(state);
    }
    emit tablesChanged(tables);
}

void Database::schedule(const std::shared_ptr<LiveQueryState> &state)
{
    // One read at a time for each query. Changes during a read collapse into one flag: three of
    // them cause one more read, not three.
    if (state->running) {
        state->pending = true;
        return;
    }
    state->running = true;
    startDetached(runLive(state), QStringLiteral("Live query failed"));
}

QCoro::Task<void> Database::runLive(std::shared_ptr<LiveQueryState> state)
{
    // The state refers to the connection weakly; this lock keeps it alive until the read is over.
    std::shared_ptr<DatabaseConnection> connection = state->connection.lock();
    if (!connection || state->cancelled) {
        state->running = false;
        co_return;
    }
    Query query = state->query;
    SelectResult result;
    std::exception_ptr error;
    try {
        std::function<SelectResult(SqlExecutor &)> job = [query](SqlExecutor &ex) { return ex.select(query); };
        auto awaiter = connection->run<SelectResult>(std::move(job));
        result = co_await awaiter;
    } catch (...) {
        error = std::current_exception();
    }
    state->running = false;
    // Checked again after the wait: a query cancelled during its read delivers neither rows nor an
    // error.
    if (state->cancelled)
        co_return;
    ++state->runs;
    if (error) {
        if (state->onError)
            state->onError(error);
    } else {
        // Replaced by each successful read. After a failed one the earlier set stays in force or,
        // if there is none yet, a change to any table causes another try.
        state->readTables = result.readTables;
        state->readsKnown = true;
        state->deliver(std::move(result.rows));
    }
    // Looked at after the callbacks, so a callback that cancels the query also drops the read
    // still owed.
    if (state->pending && !state->cancelled) {
        state->pending = false;
        schedule(state);
    }
}

} // namespace tolvic
