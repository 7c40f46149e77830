#include "backend/database/migrations.h"

#include "backend/database/tables.h"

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
        "CREATE INDEX IF NOT EXISTS message_conversation_created ON message (conversation_id, created_at);"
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
        "CREATE INDEX IF NOT EXISTS conversation_member_conversation ON conversation_member (conversation_id, status);"));
}

void Migrations::configureStorage(SqlExecutor &executor)
{
    // A committed transaction survives a killed process and, synced at every commit, a power cut
    // too: a message is acknowledged to the server only after its commit, so a commit that a power
    // cut could take back would lose it for good. The log lets readers go on during a write.
    executor.executeScript(QStringLiteral("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"));
}

} // namespace tolvic
