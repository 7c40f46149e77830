#include "backend/database/migrations.h"

#include "backend/database/tables.h"

#include <iterator>

namespace tolvic {

namespace {

template<typename... Rows>
std::vector<SchemaEntity> entitiesOf()
{
    std::vector<SchemaEntity> out;
    (out.push_back({Table<Rows>().entityName(), Table<Rows>::createTableStatement()}), ...);
    return out;
}

std::vector<const ColumnInfo *> callHistoryColumnsV2()
{
    std::vector<const ColumnInfo *> columns;
    for (const ColumnInfo *c : $CallHistoryMessagesTable::columns()) {
        if (c->name() != QLatin1String("reason"))
            columns.push_back(c);
    }
    return columns;
}

void createAll(SqlExecutor &executor)
{
    for (const SchemaEntity &entity : Migrations::allSchemaEntities())
        executor.executeScript(entity.createStatement);
}

} // namespace

std::vector<SchemaEntity> Migrations::allSchemaEntities()
{
    return entitiesOf<User, UserDevice, UserDeviceSession, AttachmentBlob, AttachmentMessage, CallHistoryMessage, Conversation,
                      ConversationMember, GiphyMessage, Message, MessageRecipient, MessageToDecrypt, MessageToEncrypt, MessageToSend,
                      MyLocationMessage, ReadReceiptsToSend, RequestMessage, SystemMessage, TextMessage, TextMessageMention>();
}

std::vector<SchemaEntity> Migrations::schema2()
{
    std::vector<SchemaEntity> entities = allSchemaEntities();
    for (SchemaEntity &entity : entities) {
        if (entity.name == QLatin1String("call_history_message"))
            entity.createStatement = $CallHistoryMessagesTable::createTableStatement(callHistoryColumnsV2());
    }
    return entities;
}

int Migrations::from1To2(SqlExecutor &)
{
    return 2;
}

int Migrations::from2To3(SqlExecutor &executor)
{
    const ColumnInfo *reason = $CallHistoryMessagesTable::column(QStringLiteral("reason"));
    executor.executeScript(QStringLiteral("ALTER TABLE \"call_history_message\" ADD COLUMN ") + reason->declaration() + QLatin1Char(';'));
    return 3;
}

std::function<void(SqlExecutor &, int, int)> Migrations::stepByStep(Step from1To2, Step from2To3)
{
    return [from1To2 = std::move(from1To2), from2To3 = std::move(from2To3)](SqlExecutor &executor, int from, int to) {
        int version = from;
        while (version < to) {
            executor.transaction([&] {
                int next = 0;
                switch (version) {
                case 1:
                    next = from1To2(executor);
                    break;
                case 2:
                    next = from2To3(executor);
                    break;
                default:
                    throw DatabaseArgumentException(QStringLiteral("Invalid argument(s): Unknown migration from %1").arg(version));
                }
                // Stored in the step's own transaction: a crash leaves the old version with the old tables.
                executor.setUserVersion(next);
                version = next;
            });
        }
    };
}

std::function<void(SqlExecutor &, int, int)> Migrations::_schemaUpgrade()
{
    return stepByStep(&Migrations::from1To2, &Migrations::from2To3);
}

MigrationStrategy Migrations::defaultStrategy()
{
    return MigrationStrategy{&createAll, _schemaUpgrade()};
}

void Migrations::open(SqlExecutor &executor, const MigrationStrategy &strategy)
{
    const int found = executor.userVersion();
    if (found == schemaVersion)
        return;
    if (found > schemaVersion) {
        throw DatabaseStateException(QStringLiteral("Bad state: the database file has schema version %1, newer than version %2 of this "
                                                    "application; it cannot be downgraded")
                                         .arg(found)
                                         .arg(schemaVersion));
    }
    if (found == 0) {
        executor.transaction([&] {
            strategy.onCreate(executor);
            executor.setUserVersion(schemaVersion);
        });
        return;
    }
    strategy.onUpgrade(executor, found, schemaVersion);
}

void Migrations::createQueryIndexes(SqlExecutor &executor)
{
    // Without them the conversation list scans every message per conversation (seconds on a
    // file with 50,000 messages) and unread counts scan all recipient rows.
    executor.executeScript(QStringLiteral(
        // A page of a conversation comes in (created_at, rowid) order straight from this index (the
        // rowid ends every index entry), with no sort of its messages: messages of the same time in
        // the order they were stored. It replaces the indexes of earlier files.
        "DROP INDEX IF EXISTS message_conversation_created;"
        "DROP INDEX IF EXISTS message_conversation_page;"
        "CREATE INDEX IF NOT EXISTS message_conversation_order ON message (conversation_id, created_at);"
        "CREATE INDEX IF NOT EXISTS message_recipient_message ON message_recipient (message_id);"
        "CREATE INDEX IF NOT EXISTS message_recipient_user_status ON message_recipient (user_id, status, message_id);"
        // A message's typed rows are read and cleared by their message id; a device's sessions by
        // its id; a conversation's member devices through the member and device rows.
        "CREATE INDEX IF NOT EXISTS text_message_message ON text_message (message_id);"
        "CREATE INDEX IF NOT EXISTS text_message_mention_text ON text_message_mention (text_message_id);"
        "CREATE INDEX IF NOT EXISTS attachment_message_message ON attachment_message (message_id);"
        "CREATE INDEX IF NOT EXISTS giphy_message_message ON giphy_message (message_id);"
        "CREATE INDEX IF NOT EXISTS my_location_message_message ON my_location_message (message_id);"
        "CREATE INDEX IF NOT EXISTS call_history_message_message ON call_history_message (message_id);"
        "CREATE INDEX IF NOT EXISTS system_message_message ON system_message (message_id);"
        "CREATE INDEX IF NOT EXISTS request_message_message ON request_message (message_id);"
        "CREATE INDEX IF NOT EXISTS request_message_referenced ON request_message (referenced_message_id);"
        "CREATE INDEX IF NOT EXISTS user_device_session_device ON user_device_session (device_id, session_id);"
        "CREATE INDEX IF NOT EXISTS user_device_user ON user_device (user_id);"
        "CREATE INDEX IF NOT EXISTS conversation_member_conversation ON conversation_member (conversation_id, status);"
        // A user's own member row in a conversation, status included: the outgoing worker looks
        // it up for every queued row (a large group's message queues one per device).
        "CREATE INDEX IF NOT EXISTS conversation_member_user ON conversation_member (conversation_id, user_id, status);"
        // The read-once messages not yet timed out, few in any conversation: opening one times
        // them out without visiting every message it holds.
        "CREATE INDEX IF NOT EXISTS message_read_once_pending ON message (conversation_id) "
        "WHERE burn_duration = 0 AND deleted_at IS NULL AND timed_out_at IS NULL;"
        // Received messages handled without a message row (commands, answers to requests), so that
        // their events offered again are not decrypted a second time.
        "CREATE TABLE IF NOT EXISTS handled_message (message_id TEXT NOT NULL PRIMARY KEY, handled_at TEXT NOT NULL);"
        // The session over which each own message went to each receiving device, so that a device
        // reporting it could not decrypt that session marks those messages not delivered to it;
        // `taken_by` is the server's time (microseconds since the epoch) by which it had taken the
        // delivery, null when its answer named none.
        "CREATE TABLE IF NOT EXISTS message_recipient_session (message_id TEXT NOT NULL, device_id TEXT NOT NULL, "
        "session_id TEXT NOT NULL, taken_by INTEGER, PRIMARY KEY (message_id, device_id));"
        "CREATE INDEX IF NOT EXISTS message_recipient_session_session ON message_recipient_session (device_id, session_id);"));
    // A file whose table was made before the deliveries carried the server's time.
    bool hasTakenBy = false;
    for (const QueryRow &column : executor.select(Query(QStringLiteral("PRAGMA table_info(message_recipient_session)"))).rows)
        hasTakenBy = hasTakenBy || column.toText(QStringLiteral("name")) == QLatin1String("taken_by");
    if (!hasTakenBy)
        executor.executeScript(QStringLiteral("ALTER TABLE message_recipient_session ADD COLUMN taken_by INTEGER;"));
}

namespace {

// Raise when the triggers below change: an existing file then has them made anew and its counts
// rebuilt.
constexpr int kUnreadCountsVersion = 1;

const char *const kUnreadTriggers[] = {"message_unread_insert",           "message_unread_delete",
                                       "message_unread_update",           "message_recipient_unread_insert",
                                       "message_recipient_unread_delete", "message_recipient_unread_update"};

QString sqlText(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The statements of the triggers. R is the reader. A message counts when its sender is not R and
// no recipient row of R marks it read (status 0), whichever of R's devices that row names. Each
// trigger compares the state after the row's change (what the trigger sees) with the state before
// it (the same, with this one row's change taken back), so statements that change many rows keep
// the counts exact row by row.
QString unreadTriggers(const QString &reader)
{
    QString sql = QStringLiteral(
        "CREATE TRIGGER message_unread_insert AFTER INSERT ON message "
        "WHEN NEW.sender_id <> @R AND NOT EXISTS (SELECT 1 FROM message_recipient r WHERE r.message_id = NEW.id AND r.user_id = @R AND "
        "r.status = 0) "
        "BEGIN "
        "INSERT INTO conversation_unread_count (conversation_id, unread) VALUES (NEW.conversation_id, 1) "
        "ON CONFLICT (conversation_id) DO UPDATE SET unread = unread + 1; "
        "END;"

        "CREATE TRIGGER message_unread_delete AFTER DELETE ON message "
        "WHEN OLD.sender_id <> @R AND NOT EXISTS (SELECT 1 FROM message_recipient r WHERE r.message_id = OLD.id AND r.user_id = @R AND "
        "r.status = 0) "
        "BEGIN "
        "UPDATE conversation_unread_count SET unread = unread - 1 WHERE conversation_id = OLD.conversation_id; "
        "END;"

        // The message's recipient rows did not change with it: the old row counted as it does now.
        "CREATE TRIGGER message_unread_update AFTER UPDATE OF id, sender_id, conversation_id ON message "
        "BEGIN "
        "UPDATE conversation_unread_count SET unread = unread - 1 WHERE conversation_id = OLD.conversation_id AND OLD.sender_id <> @R "
        "AND NOT EXISTS (SELECT 1 FROM message_recipient r WHERE r.message_id = OLD.id AND r.user_id = @R AND r.status = 0); "
        "INSERT INTO conversation_unread_count (conversation_id, unread) SELECT NEW.conversation_id, 1 WHERE NEW.sender_id <> @R "
        "AND NOT EXISTS (SELECT 1 FROM message_recipient r WHERE r.message_id = NEW.id AND r.user_id = @R AND r.status = 0) "
        "ON CONFLICT (conversation_id) DO UPDATE SET unread = unread + 1; "
        "END;"

        // The first read row of R makes the message read.
        "CREATE TRIGGER message_recipient_unread_insert AFTER INSERT ON message_recipient "
        "WHEN NEW.user_id = @R AND NEW.status = 0 "
        "AND NOT EXISTS (SELECT 1 FROM message_recipient r WHERE r.message_id = NEW.message_id AND r.user_id = @R AND r.status = 0 AND "
        "r.id <> NEW.id) "
        "BEGIN "
        "UPDATE conversation_unread_count SET unread = unread - 1 "
        "WHERE conversation_id = (SELECT m.conversation_id FROM message m WHERE m.id = NEW.message_id AND m.sender_id <> @R); "
        "END;"

        // The last read row of R gone makes the message unread again.
        "CREATE TRIGGER message_recipient_unread_delete AFTER DELETE ON message_recipient "
        "WHEN OLD.user_id = @R AND OLD.status = 0 "
        "AND NOT EXISTS (SELECT 1 FROM message_recipient r WHERE r.message_id = OLD.message_id AND r.user_id = @R AND r.status = 0) "
        "BEGIN "
        "INSERT INTO conversation_unread_count (conversation_id, unread) SELECT m.conversation_id, 1 FROM message m "
        "WHERE m.id = OLD.message_id AND m.sender_id <> @R "
        "ON CONFLICT (conversation_id) DO UPDATE SET unread = unread + 1; "
        "END;"

        // A row that stops being a read row of R for message a (OLD) and one that becomes a read row
        // of R for message b (NEW); both at once when the row moves between messages.
        "CREATE TRIGGER message_recipient_unread_update AFTER UPDATE OF message_id, user_id, status ON message_recipient "
        "WHEN (OLD.user_id = @R AND OLD.status = 0) OR (NEW.user_id = @R AND NEW.status = 0) "
        "BEGIN "
        "INSERT INTO conversation_unread_count (conversation_id, unread) SELECT m.conversation_id, 1 FROM message m "
        "WHERE m.id = OLD.message_id AND m.sender_id <> @R AND OLD.user_id = @R AND OLD.status = 0 "
        "AND NOT EXISTS (SELECT 1 FROM message_recipient r WHERE r.message_id = OLD.message_id AND r.user_id = @R AND r.status = 0) "
        "ON CONFLICT (conversation_id) DO UPDATE SET unread = unread + 1; "
        "UPDATE conversation_unread_count SET unread = unread - 1 "
        "WHERE conversation_id = (SELECT m.conversation_id FROM message m WHERE m.id = NEW.message_id AND m.sender_id <> @R) "
        "AND NEW.user_id = @R AND NEW.status = 0 AND NOT (OLD.user_id = @R AND OLD.status = 0 AND OLD.message_id = NEW.message_id) "
        "AND NOT EXISTS (SELECT 1 FROM message_recipient r WHERE r.message_id = NEW.message_id AND r.user_id = @R AND r.status = 0 AND "
        "r.id <> NEW.id); "
        "END;");
    sql.replace(QStringLiteral("@R"), sqlText(reader));
    return sql;
}

} // namespace

void Migrations::maintainUnreadCounts(SqlExecutor &executor, const QString &reader)
{
    // A row replaced by INSERT OR REPLACE runs the delete triggers too (per connection).
    executor.executeScript(QStringLiteral("PRAGMA recursive_triggers = ON;"));
    const SelectResult state = executor.select(Query(QStringLiteral(
        "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('conversation_unread_count', "
        "'conversation_unread_reader')) AS tables, "
        "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN ('message_unread_insert', 'message_unread_delete', "
        "'message_unread_update', 'message_recipient_unread_insert', 'message_recipient_unread_delete', "
        "'message_recipient_unread_update')) AS triggers")));
    const QueryRow &found = state.rows.front();
    if (found.toInt(QStringLiteral("tables")) == 2 && found.toInt(QStringLiteral("triggers")) == std::ssize(kUnreadTriggers)) {
        const SelectResult stored = executor.select(Query(QStringLiteral("SELECT reader, version FROM conversation_unread_reader")));
        if (stored.rows.size() == 1 && stored.rows.front().toText(QStringLiteral("reader")) == reader
            && stored.rows.front().toInt(QStringLiteral("version")) == kUnreadCountsVersion)
            return;
    }
    executor.transaction([&] {
        QString script;
        for (const char *name : kUnreadTriggers)
            script += QStringLiteral("DROP TRIGGER IF EXISTS %1;").arg(QLatin1String(name));
        script += QStringLiteral("CREATE TABLE IF NOT EXISTS conversation_unread_count (conversation_id TEXT NOT NULL PRIMARY KEY, unread "
                                 "INTEGER NOT NULL) WITHOUT ROWID;"
                                 "CREATE TABLE IF NOT EXISTS conversation_unread_reader (reader TEXT NOT NULL, version INTEGER NOT NULL);"
                                 "DELETE FROM conversation_unread_count;"
                                 "DELETE FROM conversation_unread_reader;");
        script += QStringLiteral(
                      "INSERT INTO conversation_unread_count (conversation_id, unread) SELECT m.conversation_id, count(*) FROM message m "
                      "WHERE m.sender_id <> @R AND NOT EXISTS (SELECT 1 FROM message_recipient r WHERE r.message_id = m.id "
                      "AND r.user_id = @R AND r.status = 0) GROUP BY m.conversation_id;"
                      "INSERT INTO conversation_unread_reader (reader, version) VALUES (@R, %1);")
                      .arg(kUnreadCountsVersion)
                      .replace(QStringLiteral("@R"), sqlText(reader));
        script += unreadTriggers(reader);
        executor.executeScript(script);
    });
}

void Migrations::configureStorage(SqlExecutor &executor)
{
    // A committed transaction survives a killed process and, synced at every commit, a power cut
    // too: a message is acknowledged to the server only after its commit, so a commit that a power
    // cut could take back would lose it for good. The log lets readers go on during a write.
    executor.executeScript(QStringLiteral("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"));
}

} // namespace tolvic
