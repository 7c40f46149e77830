/*
 * Gives the application typed, awaitable access to one SQLite file and live queries over it. Each
 * read or write packs its arguments into a job, hands it to the connection's worker and resumes
 * the calling coroutine with the result. The live calls are layered: watchSingleOrNull() builds on
 * watch(), that on watchMapped(), and that on watchRows(), which registers the query so that it is
 * read again when its tables change. After close() no live query delivers anything more.
 */
#pragma once

#include "backend/database/database_connection.h"
#include "backend/database/live_query.h"
#include "backend/database/migrations.h"
#include "backend/database/tables.h"

#include <QObject>
#include <QSet>

#include <qcoro/qcorotask.h>

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace tolvic {

// The signed-in user's database: twenty tables at schema version 3 over one connection on a
// worker thread. It has no query methods for particular tables: callers compose their own
// statements over the table objects and run them through the generic calls below.
class Database : public QObject {
    Q_OBJECT

public:
    using ErrorHandler = std::function<void(std::exception_ptr)>;

    static constexpr int schemaVersion = Migrations::schemaVersion;

    // Installs the open hook and the change sink on the connection, replacing those set before, so
    // a connection serves one Database at a time. The file is not opened here but by the first job
    // that needs it, and a failure to open shows up in that job.
    explicit Database(std::shared_ptr<DatabaseConnection> connection, MigrationStrategy migration = Migrations::defaultStrategy());
    // Cancels the live queries but does not wait for their reads: a read in flight finishes on its
    // own shared state and then delivers nothing.
    ~Database() override;

    // The lazily opened connection for `<envName>-USER-<userId>.db` in `directory` (the
    // application-support directory when empty). Refuses a user id that cannot name a file.
    static std::shared_ptr<DatabaseConnection> _openDatabaseConnection(const QString &envName, const QString &userId,
                                                                       const QString &directory = {});

    MigrationStrategy migration() const { return m_migration; }
    static std::vector<SchemaEntity> allSchemaEntities() { return Migrations::allSchemaEntities(); }
    // Table objects, in creation order.
    const $UsersTable &users() const { return m_users; }
    const $UserDevicesTable &userDevices() const { return m_userDevices; }
    const $UserDeviceSessionsTable &userDeviceSessions() const { return m_userDeviceSessions; }
    const $AttachmentBlobsTable &attachmentBlobs() const { return m_attachmentBlobs; }
    const $AttachmentMessagesTable &attachmentMessages() const { return m_attachmentMessages; }
    const $CallHistoryMessagesTable &callHistoryMessages() const { return m_callHistoryMessages; }
    const $ConversationsTable &conversations() const { return m_conversations; }
    const $ConversationMembersTable &conversationMembers() const { return m_conversationMembers; }
    const $GiphyMessagesTable &giphyMessages() const { return m_giphyMessages; }
    const $MessagesTable &messages() const { return m_messages; }
    const $MessageRecipientsTable &messageRecipients() const { return m_messageRecipients; }
    const $MessageToDecryptsTable &messageToDecrypts() const { return m_messageToDecrypts; }
    const $MessageToEncryptsTable &messageToEncrypts() const { return m_messageToEncrypts; }
    const $MessageToSendsTable &messageToSends() const { return m_messageToSends; }
    const $MyLocationMessagesTable &myLocationMessages() const { return m_myLocationMessages; }
    const $ReadReceiptsToSendsTable &readReceiptsToSends() const { return m_readReceiptsToSends; }
    const $RequestMessagesTable &requestMessages() const { return m_requestMessages; }
    const $SystemMessagesTable &systemMessages() const { return m_systemMessages; }
    const $TextMessagesTable &textMessages() const { return m_textMessages; }
    const $TextMessageMentionsTable &textMessageMentions() const { return m_textMessageMentions; }

    // Closes the connection; live queries end. The database is not used again afterwards.
    QCoro::Task<void> close();

    // ---- reads ----

    QCoro::Task<std::vector<QueryRow>> select(Query query);

    // The pattern of the typed calls below: the job holds its own copy of the arguments, because
    // it runs on another thread while this coroutine is suspended. Rows become `Row` objects
    // inside the job, so the caller receives finished values. `Row` appears in no parameter and
    // has to be named, as in get<Row>(query).
    template<typename Row>
    QCoro::Task<std::vector<Row>> get(Query query)
    {
        std::function<std::vector<Row>(SqlExecutor &)> job = [query](SqlExecutor &ex) { return ex.selectRows<Row>(query); };
        auto awaiter = m_connection->run<std::vector<Row>>(std::move(job));
        std::vector<Row> result = co_await awaiter;
        co_return result;
    }
    template<typename Row>
    QCoro::Task<Row> getSingle(Query query)
    {
        // Picking out the single row is left to the executor and happens on the worker, as part of
        // the same job as the read.
        std::function<Row(SqlExecutor &)> job = [query](SqlExecutor &ex) { return ex.selectSingle<Row>(query); };
        auto awaiter = m_connection->run<Row>(std::move(job));
        Row result = co_await awaiter;
        co_return result;
    }
    template<typename Row>
    QCoro::Task<std::optional<Row>> getSingleOrNull(Query query)
    {
        std::function<std::optional<Row>(SqlExecutor &)> job = [query](SqlExecutor &ex) { return ex.selectSingleOrNull<Row>(query); };
        auto awaiter = m_connection->run<std::optional<Row>>(std::move(job));
        std::optional<Row> result = co_await awaiter;
        co_return result;
    }
    // Any result shape (joins, aggregates): each row through `mapper`, on the worker.
    template<typename T>
    QCoro::Task<std::vector<T>> getMapped(Query query, std::function<T(const QueryRow &)> mapper)
    {
        // The mapper moves into the job and is called on the worker thread, so it must not touch
        // objects that belong to the UI thread, and whatever it captures by reference must outlive
        // the job.
        std::function<std::vector<T>(SqlExecutor &)> job = [query = std::move(query), mapper = std::move(mapper)](SqlExecutor &ex) {
            const std::vector<QueryRow> rows = ex.select(query).rows;
            std::vector<T> out;
            // One result for each row, in the order of the query; an empty result gives an empty
            // vector without a call to the mapper.
            out.reserve(rows.size());
            for (const QueryRow &row : rows)
                out.push_back(mapper(row));
            return out;
        };
        auto awaiter = m_connection->run<std::vector<T>>(std::move(job));
        std::vector<T> result = co_await awaiter;
        co_return result;
    }

    // ---- writes ----

    // Raw SQL with bound values; answers the number of changed rows. Live queries of the tables
    // it changes re-run like after typed writes.
    QCoro::Task<std::int64_t> execute(Query query);

    template<typename Companion>
    QCoro::Task<std::int64_t> insert(Companion record, InsertMode mode = InsertMode::insert)
    {
        std::function<std::int64_t(SqlExecutor &)> job = [record, mode](SqlExecutor &ex) { return ex.insert(record, mode); };
        auto awaiter = m_connection->run<std::int64_t>(std::move(job));
        std::int64_t result = co_await awaiter;
        co_return result;
    }
    template<typename Companion>
    QCoro::Task<std::optional<typename Companion::Row>> insertReturning(Companion record, InsertMode mode = InsertMode::insert)
    {
        using Row = typename Companion::Row;
        // The row type follows from the companion, so callers need not name it, unlike in get().
        std::function<std::optional<Row>(SqlExecutor &)> job = [record, mode](SqlExecutor &ex) { return ex.insertReturning(record, mode); };
        auto awaiter = m_connection->run<std::optional<Row>>(std::move(job));
        std::optional<Row> result = co_await awaiter;
        co_return result;
    }
    template<typename Companion>
    QCoro::Task<std::int64_t> upsert(Companion record, std::optional<RawUpdate> onConflict = std::nullopt)
    {
        std::function<std::int64_t(SqlExecutor &)> job = [record, onConflict](SqlExecutor &ex) {
            // The executor takes a pointer, null for no custom update. It points into the job's
            // own copy of `onConflict`, which lives as long as the call; the caller's object may
            // be gone by then.
            return ex.upsert(record, onConflict ? &*onConflict : nullptr);
        };
        auto awaiter = m_connection->run<std::int64_t>(std::move(job));
        std::int64_t result = co_await awaiter;
        co_return result;
    }
    template<typename Companion>
    QCoro::Task<void> insertAll(std::vector<Companion> records, InsertMode mode = InsertMode::insert)
    {
        // The whole list travels in one job, so no other job on this connection runs between two
        // of its records. The 0 only gives the job a result to answer.
        std::function<int(SqlExecutor &)> job = [records, mode](SqlExecutor &ex) {
            ex.insertAll(records, mode);
            return 0;
        };
        auto awaiter = m_connection->run<int>(std::move(job));
        co_await awaiter;
    }
    template<typename Companion>
    QCoro::Task<void> upsertAll(std::vector<Companion> records, std::optional<RawUpdate> onConflict = std::nullopt)
    {
        // One job for the whole list, and the same `onConflict` applies to each of its records.
        std::function<int(SqlExecutor &)> job = [records, onConflict](SqlExecutor &ex) {
            ex.upsertAll(records, onConflict ? &*onConflict : nullptr);
            return 0;
        };
        auto awaiter = m_connection->run<int>(std::move(job));
        co_await awaiter;
    }
    // `record` carries the new values and `where` selects the rows they go to; both are copied
    // into the job.
    template<typename Companion>
    QCoro::Task<std::int64_t> update(Companion record, Query where)
    {
        std::function<std::int64_t(SqlExecutor &)> job = [record, where](SqlExecutor &ex) { return ex.update(record, where); };
        auto awaiter = m_connection->run<std::int64_t>(std::move(job));
        std::int64_t result = co_await awaiter;
        co_return result;
    }
    template<typename Row>
    QCoro::Task<std::int64_t> deleteWhere(Query where)
    {
        // The table is known only through `Row`, which cannot be deduced from the arguments: write
        // deleteWhere<Row>(where).
        std::function<std::int64_t(SqlExecutor &)> job = [where](SqlExecutor &ex) { return ex.deleteWhere<Row>(where); };
        auto awaiter = m_connection->run<std::int64_t>(std::move(job));
        std::int64_t result = co_await awaiter;
        co_return result;
    }

    // Runs the whole body on the worker between BEGIN IMMEDIATE and COMMIT; an exception rolls
    // everything back and reaches the caller. Live queries hear of it only after the commit.
    template<typename T>
    QCoro::Task<T> transaction(std::function<T(SqlExecutor &)> body)
    {
        // The body must work through the executor it is given. The worker runs one job at a time,
        // so a body that blocked on another call of this class would wait for a job that cannot
        // start before the body ends.
        std::function<T(SqlExecutor &)> job = [body = std::move(body)](SqlExecutor &ex) {
            return ex.transaction([&] { return body(ex); });
        };
        auto awaiter = m_connection->run<T>(std::move(job));
        T result = co_await awaiter;
        co_return result;
    }
    // Needed beside the template above, which stores the result in a `T`: a variable of type void
    // cannot be declared.
    QCoro::Task<void> transaction(std::function<void(SqlExecutor &)> body);
    // Any callable taking the executor; the task answers what it returns.
    template<typename F>
        requires std::invocable<F &, SqlExecutor &>
    auto transaction(F body) -> QCoro::Task<std::invoke_result_t<F &, SqlExecutor &>>
    {
        using T = std::invoke_result_t<F &, SqlExecutor &>;
        // A lambda that returns an int gives T = int and a Task<int>; one that returns nothing
        // takes the first branch. Wrapped in a std::function, that call picks the non-template
        // overload, which wins over a template that matches equally well, so this function does
        // not call itself.
        if constexpr (std::is_void_v<T>)
            return transaction(std::function<void(SqlExecutor &)>(std::move(body)));
        else
            return transaction<T>(std::function<T(SqlExecutor &)>(std::move(body)));
    }

    // ---- live queries ----

    LiveQuery watchRows(Query query, std::function<void(std::vector<QueryRow>)> onData, ErrorHandler onError = {});

    // Unlike in getMapped(), the mapper runs as part of the delivery, after the worker's job is
    // done, so a slow one holds up the thread that delivers.
    template<typename T>
    LiveQuery watchMapped(Query query, std::function<T(const QueryRow &)> mapper, std::function<void(std::vector<T>)> onData,
                          ErrorHandler onError = {})
    {
        return watchRows(
            std::move(query),
            [mapper, onData, onError](std::vector<QueryRow> rows) {
                std::vector<T> out;
                // Covers the mapper only. If it throws on one row the whole batch is dropped, and
                // onError, if set, hears of it; the query stays live and the next change to its
                // tables tries again. onData is called outside, so its own exceptions are not
                // reported as mapping errors.
                try {
                    out.reserve(rows.size());
                    for (const QueryRow &row : rows)
                        out.push_back(mapper(row));
                } catch (...) {
                    if (onError)
                        onError(std::current_exception());
                    return;
                }
                onData(std::move(out));
            },
            onError);
    }

    template<typename Row>
    LiveQuery watch(Query query, std::function<void(std::vector<Row>)> onData, ErrorHandler onError = {})
    {
        // `Row` is named because it cannot be deduced from a lambda passed where a std::function
        // is expected.
        return watchMapped<Row>(
            std::move(query), [](const QueryRow &row) { return Table<Row>::map(row); }, std::move(onData), std::move(onError));
    }

    // One row or none; more than one row is delivered as an error.
    template<typename Row>
    LiveQuery watchSingleOrNull(Query query, std::function<void(std::optional<Row>)> onData, ErrorHandler onError = {})
    {
        return watch<Row>(
            std::move(query),
            [onData, onError](std::vector<Row> rows) {
                // No rows deliver nullopt, one row delivers that row, and two or more go to
                // onError; without a handler they are dropped. The query stays live, so a later
                // change that leaves one row is delivered normally.
                if (rows.size() > 1) {
                    if (onError)
                        onError(std::make_exception_ptr(DatabaseStateException(QStringLiteral("Bad state: Too many elements"))));
                    return;
                }
                onData(rows.empty() ? std::nullopt : std::optional<Row>(std::move(rows.front())));
            },
            std::move(onError));
    }

signals:
    // The tables of a committed write, on the UI thread.
    void tablesChanged(const QSet<QString> &tables);

private:
    // Statements run only through the calls above.
    const std::shared_ptr<DatabaseConnection> &connection() const { return m_connection; }

    // Runs from the event queue of this object's thread, so m_live needs no lock.
    void onTablesChanged(const QSet<QString> &tables);
    // Static, like runLive(): both work on the shared state alone, so a read that outlasts this
    // object never touches it.
    static void schedule(const std::shared_ptr<LiveQueryState> &state);
    static QCoro::Task<void> runLive(std::shared_ptr<LiveQueryState> state);

    std::shared_ptr<DatabaseConnection> m_connection;
    MigrationStrategy m_migration;
    // Weak, so the list keeps no query alive. Entries of ended queries stay until the next
    // watchRows() or close() removes them, so each user of the list has to check for an expired or
    // cancelled state.
    std::vector<std::weak_ptr<LiveQueryState>> m_live;
    // Set by close() and never reset. Only the live queries look at it; the other calls still go
    // to the connection, which decides how they end.
    bool m_closed = false;

    $UsersTable m_users;
    $UserDevicesTable m_userDevices;
    $UserDeviceSessionsTable m_userDeviceSessions;
    $AttachmentBlobsTable m_attachmentBlobs;
    $AttachmentMessagesTable m_attachmentMessages;
    $CallHistoryMessagesTable m_callHistoryMessages;
    $ConversationsTable m_conversations;
    $ConversationMembersTable m_conversationMembers;
    $GiphyMessagesTable m_giphyMessages;
    $MessagesTable m_messages;
    $MessageRecipientsTable m_messageRecipients;
    $MessageToDecryptsTable m_messageToDecrypts;
    $MessageToEncryptsTable m_messageToEncrypts;
    $MessageToSendsTable m_messageToSends;
    $MyLocationMessagesTable m_myLocationMessages;
    $ReadReceiptsToSendsTable m_readReceiptsToSends;
    $RequestMessagesTable m_requestMessages;
    $SystemMessagesTable m_systemMessages;
    $TextMessagesTable m_textMessages;
    $TextMessageMentionsTable m_textMessageMentions;
};

} // namespace tolvic
