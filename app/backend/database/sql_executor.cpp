/*
 * Runs SQL on one sqlite3 connection and reports changed tables once their transaction has
 * committed. select and execute get a statement through prepare, then run binds it, steps it and
 * collects rows if asked. During preparation the authorizer callback notes the tables read and
 * written; a successful write that changed rows adds its tables to m_pending, and flushIfCommitted
 * hands that set to the sink only outside a transaction. Scripts bypass the statement cache but
 * feed the same set. The three scope methods serve the transaction template, which calls them in
 * pairs.
 */
#include "backend/database/sql_executor.h"

#include <sqlite3.h>

namespace tolvic {

namespace {

constexpr std::size_t kStatementCacheSize = 96;

bool isInternalTable(const char *name)
{
    // SQLite passes no name for some actions, and schema statements write tables such as
    // sqlite_master; neither belongs in the change report.
    return !name || qstrncmp(name, "sqlite_", 7) == 0;
}

bool onlyWhitespace(const char *text)
{
    for (; text && *text; ++text) {
        if (!QChar::isSpace(static_cast<unsigned char>(*text)))
            return false;
    }
    return true;
}

} // namespace

struct SqlExecutor::Prepared {
    sqlite3_stmt *statement = nullptr;
    QSet<QString> reads;
    QSet<QString> writes;
    std::shared_ptr<const std::vector<QString>> names;
    // Finalizing a null statement does nothing, so a record whose preparation failed can be
    // destroyed as well.
    ~Prepared() { sqlite3_finalize(statement); }
};

SqlExecutor::SqlExecutor(sqlite3 *db)
    : m_db(db)
{
    // SQLite keeps this pointer for both callbacks, so the executor must stay at one address while
    // the connection is open.
    sqlite3_set_authorizer(m_db, &SqlExecutor::authorize, this);
    sqlite3_rollback_hook(m_db, &SqlExecutor::onRollback, this);
}

SqlExecutor::~SqlExecutor()
{
    // Members are destroyed only after this body, so the cache is emptied by hand:
    // sqlite3_close_v2 would otherwise keep the connection alive until its last statement is
    // finalized.
    m_cache.clear();
    sqlite3_finalize(m_begin);
    sqlite3_finalize(m_commit);
    sqlite3_close_v2(m_db);
}

int SqlExecutor::authorize(void *self, int action, const char *a, const char *, const char *, const char *)
{
    auto *executor = static_cast<SqlExecutor *>(self);
    if (isInternalTable(a))
        return SQLITE_OK;
    switch (action) {
    case SQLITE_READ:
        // The collectors are set only while prepare or executeScript is working; at other times
        // the callback just permits the action.
        if (executor->m_collectReads)
            executor->m_collectReads->insert(QString::fromUtf8(a));
        break;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        // SQLite also reports the writes of triggers the statement can fire, so their tables join
        // the set.
        if (executor->m_collectWrites)
            executor->m_collectWrites->insert(QString::fromUtf8(a));
        break;
    default:
        break;
    }
    return SQLITE_OK;
}

void SqlExecutor::onRollback(void *self)
{
    // A rolled-back transaction reports nothing.
    static_cast<SqlExecutor *>(self)->m_pending.clear();
}

void SqlExecutor::fail(int code) const
{
    throw SqliteException(code, QStringLiteral("SqliteException(%1): %2").arg(code).arg(QString::fromUtf8(sqlite3_errmsg(m_db))));
}

SqlExecutor::Prepared &SqlExecutor::prepare(const QString &sql)
{
    auto it = m_cache.find(sql);
    if (it != m_cache.end()) {
        sqlite3_reset(it->second->statement);
        sqlite3_clear_bindings(it->second->statement);
        return *it->second;
    }
    // The whole cache goes at once: with 96 statements held, the next new text empties it. A
    // reference returned earlier is then dangling.
    if (m_cache.size() >= kStatementCacheSize)
        m_cache.clear();
    auto prepared = std::make_unique<Prepared>();
    const QByteArray utf8 = sql.toUtf8();
    const char *tail = nullptr;
    m_collectReads = &prepared->reads;
    m_collectWrites = &prepared->writes;
    const int rc = sqlite3_prepare_v2(m_db, utf8.constData(), int(utf8.size()), &prepared->statement, &tail);
    // Cleared before any throw below, because the record they point into is destroyed when an
    // exception leaves this method.
    m_collectReads = nullptr;
    m_collectWrites = nullptr;
    if (rc != SQLITE_OK)
        fail(rc);
    // Blank text or a lone comment prepares without an error but yields no statement.
    if (!prepared->statement)
        throw DatabaseArgumentException(QStringLiteral("The statement is empty"));
    // The tail starts after the first semicolon: "SELECT 1; " passes, while "SELECT 1; SELECT 2"
    // is refused rather than half run.
    if (!onlyWhitespace(tail))
        throw DatabaseArgumentException(QStringLiteral("Only one statement can run at a time; use a transaction for several"));
    auto names = std::make_shared<std::vector<QString>>();
    const int count = sqlite3_column_count(prepared->statement);
    for (int i = 0; i < count; ++i)
        names->push_back(QString::fromUtf8(sqlite3_column_name(prepared->statement, i)));
    prepared->names = std::move(names);
    // Only a statement that passed every check is cached.
    return *m_cache.emplace(sql, std::move(prepared)).first->second;
}

void SqlExecutor::bind(Prepared &p, const Query &query)
{
    const int expected = sqlite3_bind_parameter_count(p.statement);
    if (expected != int(query.params.size())) {
        throw DatabaseArgumentException(
            QStringLiteral("The statement takes %1 values but %2 were given").arg(expected).arg(query.params.size()));
    }
    for (int i = 0; i < expected; ++i) {
        const SqlValue &value = query.params[std::size_t(i)];
        int rc = SQLITE_OK;
        if (const auto *n = std::get_if<std::int64_t>(&value)) {
            // SQLite numbers parameters from 1, the vector from 0.
            rc = sqlite3_bind_int64(p.statement, i + 1, *n);
        } else if (const auto *d = std::get_if<double>(&value)) {
            rc = sqlite3_bind_double(p.statement, i + 1, *d);
        } else if (const auto *s = std::get_if<QString>(&value)) {
            // Kept until the run ends, so SQLite reads it in place instead of copying it.
            m_boundText.push_back(s->toUtf8());
            // Growth of m_boundText moves the QByteArray objects but not their characters, so
            // pointers bound for earlier parameters stay valid.
            const QByteArray &utf8 = m_boundText.back();
            rc = sqlite3_bind_text(p.statement, i + 1, utf8.constData(), int(utf8.size()), SQLITE_STATIC);
        } else if (const auto *b = std::get_if<QByteArray>(&value)) {
            // The query outlives the run.
            rc = sqlite3_bind_blob(p.statement, i + 1, b->constData(), int(b->size()), SQLITE_STATIC);
        } else {
            rc = sqlite3_bind_null(p.statement, i + 1);
        }
        if (rc != SQLITE_OK)
            fail(rc);
    }
}

void SqlExecutor::run(Prepared &p, const Query &query, std::vector<QueryRow> *rows)
{
    // Whichever way the run ends, the statement lets go of the bound buffers before they go.
    struct Unbind {
        sqlite3_stmt *statement;
        std::vector<QByteArray> &buffers;
        ~Unbind()
        {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
            buffers.clear();
        }
    } unbind{p.statement, m_boundText};
    // Called after the guard exists, so a wrong value count or a failed bind also clears the
    // buffers.
    bind(p, query);
    const int columns = sqlite3_column_count(p.statement);
    for (;;) {
        const int rc = sqlite3_step(p.statement);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW) {
            sqlite3_reset(p.statement);
            afterStatement(p, false);
            fail(rc);
        }
        // Without a row list the loop still steps to the end, since the statement is complete only
        // at SQLITE_DONE.
        if (!rows)
            continue;
        std::vector<SqlValue> values;
        values.reserve(std::size_t(columns));
        for (int i = 0; i < columns; ++i) {
            switch (sqlite3_column_type(p.statement, i)) {
            case SQLITE_INTEGER:
                values.emplace_back(std::int64_t(sqlite3_column_int64(p.statement, i)));
                break;
            case SQLITE_FLOAT:
                values.emplace_back(sqlite3_column_double(p.statement, i));
                break;
            case SQLITE_TEXT: {
                // The text is fetched before its length, so that sqlite3_column_bytes counts the
                // UTF-8 form.
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(p.statement, i));
                values.emplace_back(QString::fromUtf8(text, sqlite3_column_bytes(p.statement, i)));
                break;
            }
            case SQLITE_BLOB: {
                // A zero-length blob comes back as a null pointer with size 0; it is stored as an
                // empty byte array and stays distinct from NULL.
                const auto *blob = static_cast<const char *>(sqlite3_column_blob(p.statement, i));
                values.emplace_back(QByteArray(blob, sqlite3_column_bytes(p.statement, i)));
                break;
            }
            default:
                values.emplace_back(std::monostate{});
            }
        }
        rows->emplace_back(p.names, std::move(values));
    }
    sqlite3_reset(p.statement);
    afterStatement(p, true);
}

void SqlExecutor::afterStatement(const Prepared &p, bool succeeded)
{
    // sqlite3_changes64 keeps the count of the last write, so a SELECT must be ruled out by its
    // empty write set. An UPDATE that matched no row reports nothing.
    if (succeeded && !p.writes.isEmpty() && sqlite3_changes64(m_db) > 0)
        m_pending.unite(p.writes);
    flushIfCommitted();
}

void SqlExecutor::flushIfCommitted()
{
    // With a transaction open the set keeps growing: two inserts into one table lead to a single
    // report after the commit.
    if (!sqlite3_get_autocommit(m_db) || m_pending.isEmpty())
        return;
    // Emptied before the sink runs, so statements the sink itself executes do not deliver the same
    // tables again.
    const QSet<QString> changed = std::exchange(m_pending, {});
    if (m_sink)
        m_sink(changed);
}

// Also carries INSERT ... RETURNING for insertReturning; run records its writes as for execute.
SelectResult SqlExecutor::select(const Query &query)
{
    Prepared &p = prepare(query.sql);
    SelectResult result;
    run(p, query, &result.rows);
    result.readTables = p.reads;
    return result;
}

std::int64_t SqlExecutor::execute(const Query &query)
{
    Prepared &p = prepare(query.sql);
    run(p, query, nullptr);
    // For a statement that writes no table, SQLite would still answer the previous write's count.
    return p.writes.isEmpty() ? 0 : sqlite3_changes64(m_db);
}

void SqlExecutor::executeScript(const QString &sql)
{
    char *error = nullptr;
    QSet<QString> writes;
    m_collectWrites = &writes;
    // The running total is compared because sqlite3_changes64 would cover only the script's last
    // write.
    const std::int64_t changesBefore = sqlite3_total_changes64(m_db);
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    m_collectWrites = nullptr;
    // A script that changed rows reports the tables it may have written.
    if (rc == SQLITE_OK && sqlite3_total_changes64(m_db) != changesBefore)
        m_pending.unite(writes);
    // sqlite3_exec stops at the first failing statement; earlier ones stay in effect unless a
    // surrounding transaction rolls them back. The message belongs to SQLite, so it is copied
    // before being freed.
    if (rc != SQLITE_OK) {
        const QString text = QString::fromUtf8(error ? error : sqlite3_errstr(rc));
        sqlite3_free(error);
        throw SqliteException(rc, QStringLiteral("SqliteException(%1): %2").arg(rc).arg(text));
    }
    flushIfCommitted();
}

// An insert that was ignored leaves this value at the rowid of an earlier insert.
std::int64_t SqlExecutor::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int SqlExecutor::userVersion()
{
    const SelectResult result = select(Query(QStringLiteral("PRAGMA user_version")));
    return result.rows.empty() ? 0 : int(result.rows.front().toInt(QStringLiteral("user_version")));
}

void SqlExecutor::setUserVersion(int version)
{
    executeScript(QStringLiteral("PRAGMA user_version = %1;").arg(version));
}

bool SqlExecutor::inTransaction() const
{
    return !sqlite3_get_autocommit(m_db);
}

QString SqlExecutor::whereClause(const Query &where, std::vector<SqlValue> &params)
{
    // A blank condition adds no clause, so an update or delete then covers the whole table.
    if (where.sql.trimmed().isEmpty())
        return {};
    // Appended after the SET values already in the list, matching the order of the "?" marks.
    params.insert(params.end(), where.params.begin(), where.params.end());
    return QStringLiteral(" WHERE ") + where.sql;
}

void SqlExecutor::beginScope(bool nested)
{
    if (nested) {
        // The depth names the savepoint: the first nested scope is s1, one inside it s2.
        ++m_savepointDepth;
        executeScript(QStringLiteral("SAVEPOINT s%1;").arg(m_savepointDepth));
    } else {
        // IMMEDIATE takes the write lock here, so a competing writer shows up at the start and not
        // midway through the body.
        stepHeld(m_begin, "BEGIN IMMEDIATE");
    }
}

void SqlExecutor::endScope(bool nested)
{
    if (nested) {
        // Released under the current depth, hence before the decrement. The outer transaction is
        // still open, so nothing is reported yet.
        executeScript(QStringLiteral("RELEASE SAVEPOINT s%1;").arg(m_savepointDepth));
        --m_savepointDepth;
    } else {
        stepHeld(m_commit, "COMMIT");
        // COMMIT does not pass through run, so the collected tables have to be flushed here.
        flushIfCommitted();
    }
}

void SqlExecutor::stepHeld(sqlite3_stmt *&statement, const char *sql)
{
    if (!statement) {
        const int rc = sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr);
        if (rc != SQLITE_OK)
            fail(rc);
    }
    const int rc = sqlite3_step(statement);
    // Reset before the result is checked, so the held statement can be stepped again after a
    // failure too.
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE)
        fail(rc);
}

void SqlExecutor::rollbackScope(bool nested, const QSet<QString> &pendingBefore)
{
    if (nested) {
        // Some errors make SQLite roll back the whole transaction by itself, and the savepoint is
        // then gone.
        if (inTransaction()) {
            // ROLLBACK TO undoes the changes but keeps the savepoint, so RELEASE must follow. The
            // direct call ignores errors, letting the caller rethrow the original exception.
            sqlite3_exec(m_db,
                         QStringLiteral("ROLLBACK TO SAVEPOINT s%1; RELEASE SAVEPOINT s%1;").arg(m_savepointDepth).toUtf8().constData(),
                         nullptr, nullptr, nullptr);
        }
        --m_savepointDepth;
        // If the outer scope had touched A and this one B, only A stays pending.
        m_pending = pendingBefore;
    } else {
        if (inTransaction())
            sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        m_savepointDepth = 0;
        m_pending.clear();
    }
}

} // namespace tolvic
