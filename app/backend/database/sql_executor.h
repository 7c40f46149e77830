#pragma once

#include "backend/database/query.h"
#include "backend/database/table.h"

#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvic {

enum class InsertMode { insert, insertOrReplace, insertOrIgnore };

// Runs statements on one open sqlite3 connection. Lives on the database's worker thread and is
// used only there: every method is synchronous. Tracks which tables each committed write touched
// (typed or raw SQL alike) and hands them to the change sink after the commit.
class SqlExecutor {
public:
    using ChangeSink = std::function<void(const QSet<QString> &)>;

    // Takes over an open handle (closed with the executor).
    explicit SqlExecutor(sqlite3 *db);
    ~SqlExecutor();
    SqlExecutor(const SqlExecutor &) = delete;
    SqlExecutor &operator=(const SqlExecutor &) = delete;

    void setChangeSink(ChangeSink sink) { m_sink = std::move(sink); }

    // A read: rows plus the tables the statement reads.
    SelectResult select(const Query &query);
    // A write or any other single statement; answers the number of rows it changed.
    std::int64_t execute(const Query &query);
    // Several statements of our own, without values (schema scripts).
    void executeScript(const QString &sql);

    std::int64_t lastInsertRowId() const;
    int userVersion();
    void setUserVersion(int version);
    bool inTransaction() const;

    // Runs `body` between BEGIN IMMEDIATE and COMMIT; any exception rolls back and is rethrown.
    // Nested calls run in a savepoint.
    template<typename F>
    auto transaction(F &&body) -> decltype(body())
    {
        const bool nested = inTransaction();
        const QSet<QString> pendingBefore = m_pending;
        beginScope(nested);
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                endScope(nested);
            } else {
                auto result = body();
                endScope(nested);
                return result;
            }
        } catch (...) {
            rollbackScope(nested, pendingBefore);
            throw;
        }
    }

    // ---- typed writes ----

    // Inserts a change record (integrity check first; absent client-default columns get now).
    // Answers the new row's rowid.
    template<typename Companion>
    std::int64_t insert(const Companion &record, InsertMode mode = InsertMode::insert)
    {
        execute(insertQuery(record, mode, false, nullptr, false));
        return lastInsertRowId();
    }

    // As insert, answering the stored row (none when INSERT OR IGNORE ignored it).
    template<typename Companion>
    std::optional<typename Companion::Row> insertReturning(const Companion &record, InsertMode mode = InsertMode::insert)
    {
        using Row = typename Companion::Row;
        const SelectResult result = select(insertQuery(record, mode, false, nullptr, true));
        if (result.rows.empty())
            return std::nullopt;
        return Table<Row>::map(result.rows.front());
    }

    // Insert, or on a key conflict overwrite exactly the record's columns (or apply `onConflict`).
    template<typename Companion>
    std::int64_t upsert(const Companion &record, const RawUpdate *onConflict = nullptr)
    {
        return execute(insertQuery(record, InsertMode::insert, true, onConflict, false));
    }

    template<typename Companion>
    void insertAll(const std::vector<Companion> &records, InsertMode mode = InsertMode::insert)
    {
        transaction([&] {
            for (const Companion &record : records)
                execute(insertQuery(record, mode, false, nullptr, false));
        });
    }

    template<typename Companion>
    void upsertAll(const std::vector<Companion> &records, const RawUpdate *onConflict = nullptr)
    {
        transaction([&] {
            for (const Companion &record : records)
                execute(insertQuery(record, InsertMode::insert, true, onConflict, false));
        });
    }

    // Writes the record's present columns into the rows `where` selects; answers the count.
    template<typename Companion>
    std::int64_t update(const Companion &record, const Query &where)
    {
        using Row = typename Companion::Row;
        const auto assignments = companionAssignments(record);
        Table<Row>::validateIntegrity(assignments, false, [&] { return record.toString(); });
        if (assignments.empty())
            return 0;
        Query q;
        QStringList sets;
        for (const ColumnAssignment &a : assignments) {
            sets << a.column->quotedName() + QStringLiteral(" = ?");
            q.params.push_back(std::get<SqlValue>(a.value));
        }
        q.sql = QStringLiteral("UPDATE \"") + Table<Row>().entityName() + QStringLiteral("\" SET ") + sets.join(QStringLiteral(", "))
                + whereClause(where, q.params);
        return execute(q);
    }

    template<typename Row>
    std::int64_t deleteWhere(const Query &where)
    {
        Query q;
        q.sql = QStringLiteral("DELETE FROM \"") + Table<Row>().entityName() + QLatin1Char('"') + whereClause(where, q.params);
        return execute(q);
    }

    // ---- typed reads ----

    template<typename Row>
    std::vector<Row> selectRows(const Query &query)
    {
        const SelectResult result = select(query);
        std::vector<Row> rows;
        rows.reserve(result.rows.size());
        for (const QueryRow &r : result.rows)
            rows.push_back(Table<Row>::map(r));
        return rows;
    }

    template<typename Row>
    std::optional<Row> selectSingleOrNull(const Query &query)
    {
        auto rows = selectRows<Row>(query);
        if (rows.size() > 1)
            throw DatabaseStateException(QStringLiteral("Bad state: Too many elements"));
        if (rows.empty())
            return std::nullopt;
        return std::move(rows.front());
    }

    template<typename Row>
    Row selectSingle(const Query &query)
    {
        auto row = selectSingleOrNull<Row>(query);
        if (!row)
            throw DatabaseStateException(QStringLiteral("Bad state: No element"));
        return std::move(*row);
    }

    // The SQL of an insert (exposed for tests of the statement text).
    template<typename Companion>
    static Query insertQuery(const Companion &record, InsertMode mode, bool upsert, const RawUpdate *onConflict, bool returning)
    {
        using Row = typename Companion::Row;
        const auto given = companionAssignments(record);
        Table<Row>::validateIntegrity(given, true, [&] { return record.toString(); });
        if (onConflict)
            validateRawUpdate<Row>(*onConflict);
        Query q;
        QStringList names;
        QStringList marks;
        for (const ColumnInfo *c : Table<Row>::columns()) {
            const ColumnAssignment *found = nullptr;
            for (const ColumnAssignment &a : given) {
                if (a.column == c)
                    found = &a;
            }
            if (found) {
                names << c->quotedName();
                marks << QStringLiteral("?");
                q.params.push_back(std::get<SqlValue>(found->value));
            } else if (c->hasClientDefault()) {
                // Read from the clock per column, in column order.
                names << c->quotedName();
                marks << QStringLiteral("?");
                q.params.push_back(Timestamp::now().toSql());
            }
        }
        QString verb;
        switch (mode) {
        case InsertMode::insert:
            verb = QStringLiteral("INSERT");
            break;
        case InsertMode::insertOrReplace:
            verb = QStringLiteral("INSERT OR REPLACE");
            break;
        case InsertMode::insertOrIgnore:
            verb = QStringLiteral("INSERT OR IGNORE");
            break;
        }
        const QString table = QLatin1Char('"') + Table<Row>().entityName() + QLatin1Char('"');
        if (names.isEmpty())
            q.sql = verb + QStringLiteral(" INTO ") + table + QStringLiteral(" DEFAULT VALUES");
        else
            q.sql = verb + QStringLiteral(" INTO ") + table + QStringLiteral(" (") + names.join(QStringLiteral(", "))
                    + QStringLiteral(") VALUES (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
        if (upsert) {
            QStringList sets;
            if (onConflict) {
                for (const auto &[column, expression] : onConflict->columns) {
                    sets << QLatin1Char('"') + column + QStringLiteral("\" = ") + expression.sql;
                    q.params.insert(q.params.end(), expression.params.begin(), expression.params.end());
                }
            } else {
                for (const ColumnAssignment &a : given) {
                    sets << a.column->quotedName() + QStringLiteral(" = ?");
                    q.params.push_back(std::get<SqlValue>(a.value));
                }
            }
            q.sql += QStringLiteral(" ON CONFLICT(\"id\") DO UPDATE SET ") + sets.join(QStringLiteral(", "));
        }
        if (returning)
            q.sql += QStringLiteral(" RETURNING *");
        return q;
    }

private:
    struct Prepared;

    template<typename Row>
    static void validateRawUpdate(const RawUpdate &update)
    {
        for (const auto &entry : update.columns) {
            if (!Table<Row>::column(entry.first))
                throw DatabaseArgumentException(QStringLiteral("No column ") + entry.first + QStringLiteral(" in ")
                                                + Table<Row>().entityName());
        }
        // Expressions are never bound values, so the not-null rule does not apply to them.
    }

    static QString whereClause(const Query &where, std::vector<SqlValue> &params);

    Prepared &prepare(const QString &sql);
    void bind(Prepared &statement, const Query &query);
    // Steps to the end; collects rows when `rows` is given.
    void run(Prepared &statement, const Query &query, std::vector<QueryRow> *rows);
    void afterStatement(const Prepared &statement, bool succeeded);
    void flushIfCommitted();
    [[noreturn]] void fail(int code) const;

    void beginScope(bool nested);
    void endScope(bool nested);
    // Runs BEGIN IMMEDIATE or COMMIT through a statement prepared once for the connection.
    void stepHeld(sqlite3_stmt *&statement, const char *sql);
    void rollbackScope(bool nested, const QSet<QString> &pendingBefore);

    static int authorize(void *self, int action, const char *a, const char *b, const char *dbName, const char *trigger);
    static void onRollback(void *self);

    sqlite3 *m_db;
    std::map<QString, std::unique_ptr<Prepared>> m_cache;
    // Filled by the authorizer while a statement is prepared.
    QSet<QString> *m_collectReads = nullptr;
    QSet<QString> *m_collectWrites = nullptr;
    QSet<QString> m_pending;
    // The UTF-8 form of the text values bound to the running statement: bound without a copy, and
    // the bindings are cleared before these go (at the end of every run).
    std::vector<QByteArray> m_boundText;
    ChangeSink m_sink;
    int m_savepointDepth = 0;
    // Every write transaction begins and commits: parsed once, not on each.
    sqlite3_stmt *m_begin = nullptr;
    sqlite3_stmt *m_commit = nullptr;
};

} // namespace tolvic
