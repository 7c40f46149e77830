#pragma once

#include "backend/database/sql_executor.h"

#include <QString>

#include <functional>
#include <vector>

namespace tolvic {

// One table of a schema: its name and the statement that creates it.
struct SchemaEntity {
    QString name;
    QString createStatement;
};

// What opening does: create a new file, or upgrade an older one.
struct MigrationStrategy {
    std::function<void(SqlExecutor &)> onCreate;
    std::function<void(SqlExecutor &, int from, int to)> onUpgrade;
};

// Schema snapshots and the steps between versions.
class Migrations {
public:
    using Step = std::function<int(SqlExecutor &)>;

    static constexpr int schemaVersion = 3;

    // The twenty tables in creation order, as they stand now (= version 3).
    static std::vector<SchemaEntity> allSchemaEntities();
    // The tables as they stood at version 2 ("call_history_message" without "reason").
    static std::vector<SchemaEntity> schema2();
    static std::vector<SchemaEntity> schema3() { return allSchemaEntities(); }

    // 1 -> 2: the version-2 tables are taken to exist already.
    static int from1To2(SqlExecutor &executor);
    // 2 -> 3: adds "reason" to "call_history_message".
    static int from2To3(SqlExecutor &executor);

    // Runs the steps from `from` up to `to`; each step and its user_version write commit together.
    static std::function<void(SqlExecutor &, int, int)> stepByStep(Step from1To2, Step from2To3);
    static std::function<void(SqlExecutor &, int, int)> _schemaUpgrade();

    // Creation of all tables, then upgrade by steps.
    static MigrationStrategy defaultStrategy();

    // At opening: a new file is created (tables and user_version in one transaction), an older
    // one upgraded, a newer one refused.
    static void open(SqlExecutor &executor, const MigrationStrategy &strategy);

    // Indexes for the hot queries and the table "handled_message" (received messages handled
    // without a message row), outside the versioned schema (no versioned table or user_version
    // change).
    static void createQueryIndexes(SqlExecutor &executor);

    // The unread messages of each conversation for `reader` (messages of others without a read
    // recipient row of the reader), kept in the table "conversation_unread_count" by triggers on
    // "message" and "message_recipient", so every write that changes them changes the counts in
    // its own transaction. Outside the versioned schema: made when missing, and rebuilt from the
    // rows when it is new, its triggers are missing or differ, or the file was counted for
    // another reader.
    static void maintainUnreadCounts(SqlExecutor &executor, const QString &reader);

    // How the file is written: write-ahead log, synced at every commit (see docs/database.md).
    static void configureStorage(SqlExecutor &executor);
};

} // namespace tolvic
