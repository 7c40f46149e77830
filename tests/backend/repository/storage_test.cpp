#include "message_fixture.h"

#include "support/run_task.h"

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using test::MessageWorld;

// Puts EXPLAIN QUERY PLAN before a copy of the query, so SQLite reports its strategy without
// running the statement. The UPDATE in the table below therefore changes nothing, and the bound
// ids need not match a row.
QString plan(const MessageWorld &world, const Query &query)
{
    Query explain = query;
    explain.sql = QStringLiteral("EXPLAIN QUERY PLAN ") + query.sql;
    QStringList steps;
    // SQLite gives one row per plan step, with readable text in `detail`, such as "SEARCH t USING
    // INDEX i (c=?)".
    for (const QueryRow &row : world.rows(explain))
        steps << row.toText(QStringLiteral("detail"));
    return steps.join(QStringLiteral(" | "));
}

TEST(Storage, TheUserDatabaseIsWrittenThroughAWriteAheadLogSyncedAtEveryCommit)
{
    MessageWorld world;
    // The mode is a property of the open database: an in-memory one would answer "memory", so this
    // also needs a database on disk.
    EXPECT_EQ(world.rows(QStringLiteral("PRAGMA journal_mode")).front().at(0), SqlValue(QStringLiteral("wal")));
    // 2 is FULL. In WAL mode it syncs the log at each commit, whereas 1 (NORMAL) could lose the
    // latest commits on a power cut.
    EXPECT_EQ(world.rows(QStringLiteral("PRAGMA synchronous")).front().at(0), SqlValue(std::int64_t(2)));
}

// The reads of the message road find their rows through an index, never by scanning a table that
// grows with the history.
TEST(Storage, HotQueriesUseAnIndex)
{
    MessageWorld world;
    struct Case {
        const char *name;
        Query query;
        // Must match the name in the schema, so renaming an index means changing it here too.
        const char *index;
    };
    const Case cases[] = {
        {"text of a message", Query(QStringLiteral("SELECT * FROM text_message WHERE message_id = ?"), QStringLiteral("m")),
         "text_message_message"},
        {"mentions of a text", Query(QStringLiteral("SELECT * FROM text_message_mention WHERE text_message_id = ?"), 1),
         "text_message_mention_text"},
        {"attachment of a message", Query(QStringLiteral("SELECT * FROM attachment_message WHERE message_id = ?"), QStringLiteral("m")),
         "attachment_message_message"},
        {"sessions of a device",
         Query(QStringLiteral("SELECT * FROM user_device_session WHERE device_id = ? AND invalid = 0"), QStringLiteral("d")),
         "user_device_session_device"},
        {"a session by id",
         Query(QStringLiteral("SELECT * FROM user_device_session WHERE device_id = ? AND session_id = ?"), QStringLiteral("d"),
               QStringLiteral("s")),
         "user_device_session_device"},
        {"recipients of a message",
         Query(QStringLiteral("SELECT * FROM message_recipient WHERE message_id = ? AND device_id = ?"), QStringLiteral("m"),
               QStringLiteral("d")),
         "message_recipient_message"},
        {"a page of a conversation",
         Query(QStringLiteral("SELECT * FROM message WHERE conversation_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 50"),
               QStringLiteral("c")),
         "message_conversation_order"},
        {"read-once messages of a conversation to time out",
         Query(QStringLiteral("UPDATE message SET timed_out_at = ? WHERE burn_duration = 0 AND burn_at IS NOT NULL AND deleted_at IS NULL "
                              "AND timed_out_at IS NULL AND conversation_id = ?"),
               QStringLiteral("t"), QStringLiteral("c")),
         "message_read_once_pending"},
        {"devices of a user", Query(QStringLiteral("SELECT * FROM user_device WHERE user_id = ?"), QStringLiteral("u")),
         "user_device_user"},
        {"members of a conversation",
         Query(QStringLiteral("SELECT * FROM conversation_member WHERE conversation_id = ? AND status IN (0, 1)"), QStringLiteral("c")),
         "conversation_member_conversation"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(plan(world, c.query).contains(QString::fromLatin1(c.index))) << c.name << ": " << plan(world, c.query).toStdString();
        // Nothing sorts the rows it found: a page is read in the index's order and stops at its end.
        EXPECT_FALSE(plan(world, c.query).contains(QStringLiteral("TEMP B-TREE"))) << c.name << ": " << plan(world, c.query).toStdString();
    }
}

} // namespace
} // namespace tolvic
