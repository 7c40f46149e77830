/*
 * Checks how a database file is brought to version 3, what a failed upgrade or creation leaves
 * behind, and how files are named and protected. Most cases prepare a file, open it through
 * Database, and then read it directly with a RawFile to see what is really stored. Opening hands
 * back an object even for a file that cannot be used; the failure surfaces at the first statement,
 * so the tests run a trivial select to bring it out. Databases are closed before a raw reader
 * looks at their file.
 */
#include "backend/database/database.h"
#include "backend/database/database_file.h"
#include "database_fixture.h"
#include "support/file_modes.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <stdexcept>

using namespace tolvic;

namespace {

// Builds a file of an older version the way that version left it.
void writeOldFile(const QString &path, int version)
{
    // A scoped handle, gone before the caller opens the same path through Database.
    test::RawFile raw(path);
    // Both old versions get the tables of version 2; only the user_version stamp at the end
    // differs. The upgrade picks its steps from that stamp.
    for (const SchemaEntity &entity : Migrations::schema2())
        raw.exec(entity.createStatement);
    // The reason column does not exist yet, so the insert names its columns. The values, among
    // them a negative duration and both states of the flag, are there to be found unchanged after
    // the upgrade.
    raw.exec(QStringLiteral("INSERT INTO call_history_message (message_id, duration, is_video_call) VALUES ('m1', 0, 1), ('m2', -2, 0)"));
    raw.exec(
        QStringLiteral("INSERT INTO \"user\" (id, first_name, last_name, email, contact_status_id, created_at, updated_at) "
                       "VALUES ('u1', 'Ada', 'Lovelace', 'ada@example.com', 3, '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')"));
    raw.exec(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

// Reads the CREATE text that SQLite keeps for a table. Adding a column with ALTER TABLE edits that
// text, so it shows how a table came to look and not just which columns it has.
QString storedStatement(const QString &path, const QString &table)
{
    test::RawFile raw(path);
    return raw.text(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = '%1'").arg(table));
}

TEST(Migrations, OlderFilesReachVersionThreeWithTheirData)
{
    // From 1 both upgrade steps run, from 2 only the last.
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        test::DatabaseFixture fixture;
        writeOldFile(fixture.path(), version);
        auto db = fixture.open();
        const auto calls = test::runSync(db->get<CallHistoryMessage>(Query("SELECT * FROM call_history_message ORDER BY id")));
        ASSERT_EQ(calls.size(), 2u);
        // Rows that predate the column get its default. A null and an empty QString compare equal,
        // so either would pass.
        EXPECT_EQ(calls[0].reason, QString());
        EXPECT_EQ(calls[1].duration, -2);
        EXPECT_TRUE(calls[0].isVideoCall);
        const User user = test::runSync(db->getSingle<User>(Query("SELECT * FROM \"user\"")));
        EXPECT_EQ(user.firstName, QStringLiteral("Ada"));
        test::runSync(db->close());

        test::RawFile raw(fixture.path());
        EXPECT_EQ(raw.integer(QStringLiteral("PRAGMA user_version")), 3);
        // The upgraded table reads exactly like a new file's.
        test::DatabaseFixture fresh;
        auto newDb = fresh.open();
        // Running a statement makes sure the new file has been created in full before it is closed
        // and compared.
        test::runSync(newDb->select(Query("SELECT 1")));
        test::runSync(newDb->close());
        // This compares text, so a migration that adds the column with other spacing, quoting or
        // order than the create statement fails, even if the table behaves the same.
        EXPECT_EQ(storedStatement(fixture.path(), QStringLiteral("call_history_message")),
                  storedStatement(fresh.path(), QStringLiteral("call_history_message")));
    }
}

// Each step commits by itself: when the second fails, the first stays, and the next open goes on
// from there. The file goes from 1 to 2, fails on the way to 3, and is finished by the later open.
TEST(Migrations, FailureInAStepLeavesThePreviousVersionAndAFileThatOpens)
{
    test::DatabaseFixture fixture;
    writeOldFile(fixture.path(), 1);
    MigrationStrategy failing = Migrations::defaultStrategy();
    // The return type is written out because the body ends in a throw and would otherwise be
    // deduced as void, while a step returns an int. The real step runs first, so its changes exist
    // and have to be undone.
    failing.onUpgrade = Migrations::stepByStep(&Migrations::from1To2, [](SqlExecutor &executor) -> int {
        Migrations::from2To3(executor);
        throw std::runtime_error("power cut");
    });
    auto broken = fixture.open(QStringLiteral("u1"), failing);
    EXPECT_THROW(test::runSync(broken->select(Query("SELECT 1"))), std::runtime_error);
    // Every later statement fails too.
    EXPECT_THROW(test::runSync(broken->select(Query("SELECT 1"))), std::runtime_error);
    // Closing must work even on a database that never became usable.
    test::runSync(broken->close());
    broken.reset();

    {
        test::RawFile raw(fixture.path());
        EXPECT_EQ(raw.integer(QStringLiteral("PRAGMA user_version")), 2);
        EXPECT_EQ(raw.integer(QStringLiteral("SELECT count(*) FROM pragma_table_info('call_history_message') WHERE name = 'reason'")), 0);
        EXPECT_EQ(raw.integer(QStringLiteral("SELECT count(*) FROM call_history_message")), 2);
    }
    // Opened with the default strategy, which has only the step from 2 to 3 left to do.
    auto db = fixture.open();
    EXPECT_EQ(test::runSync(db->get<CallHistoryMessage>(Query("SELECT * FROM call_history_message"))).size(), 2u);
}

TEST(Migrations, FailureWhileCreatingLeavesAnEmptyFileThatOpens)
{
    test::DatabaseFixture fixture;
    MigrationStrategy failing = Migrations::defaultStrategy();
    failing.onCreate = [](SqlExecutor &executor) {
        // Creates one table before failing, so there is something to roll back; a callback that
        // only threw would prove less.
        executor.executeScript(Migrations::allSchemaEntities().front().createStatement);
        throw std::runtime_error("disk full");
    };
    auto broken = fixture.open(QStringLiteral("u1"), failing);
    EXPECT_THROW(test::runSync(broken->select(Query("SELECT 1"))), std::runtime_error);
    test::runSync(broken->close());
    {
        test::RawFile raw(fixture.path());
        // SQLite reports 0 for a file that was never stamped, so the next open treats it as new
        // and creates the whole schema.
        EXPECT_EQ(raw.integer(QStringLiteral("PRAGMA user_version")), 0);
        EXPECT_EQ(raw.integer(QStringLiteral("SELECT count(*) FROM sqlite_master")), 0);
    }
    // The count below leaves out names starting with sqlite_ because SQLite adds its own
    // sqlite_sequence table once a table uses AUTOINCREMENT.
    auto db = fixture.open();
    // The versioned tables (the unread counts' own two, the handled message ids and the delivery
    // sessions stand beside them).
    EXPECT_EQ(test::runSync(db->select(Query("SELECT count(*) AS n FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                             "AND name NOT LIKE 'conversation_unread_%' AND name NOT IN ('handled_message', "
                                             "'message_recipient_session', 'contact_order_rules')")))
                  .front()
                  .toInt(QStringLiteral("n")),
              20);
}

// A file whose delivery-session table was made before deliveries carried the server's time gets
// the column when it opens; its records keep their sessions, with no time.
TEST(Migrations, TheDeliverySessionTableOfAnOlderFileGainsTheServersTime)
{
    test::DatabaseFixture fixture;
    {
        auto db = fixture.open();
        // The file is already at version 3 when its table is swapped for the narrower one, so no
        // version step will run for it. The column has to come from a check made on opening,
        // whatever the version.
        test::runSync(db->execute(Query("DROP TABLE message_recipient_session")));
        test::runSync(db->execute(Query("CREATE TABLE message_recipient_session (message_id TEXT NOT NULL, device_id TEXT NOT NULL, "
                                        "session_id TEXT NOT NULL, PRIMARY KEY (message_id, device_id))")));
        // No column list is given, which fits only while the table has exactly these three
        // columns.
        test::runSync(db->execute(Query("INSERT INTO message_recipient_session VALUES ('m1', 'd1', 's1')")));
        test::runSync(db->close());
    }
    auto db = fixture.open();
    const auto rows = test::runSync(db->select(Query("SELECT session_id, taken_by FROM message_recipient_session")));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().toText(QStringLiteral("session_id")), QStringLiteral("s1"));
    // Old records are not given an invented time; NULL marks it as unknown.
    EXPECT_TRUE(rows.front().isNull(QStringLiteral("taken_by")));
}

TEST(Migrations, NewerFileIsRefused)
{
    test::DatabaseFixture fixture;
    {
        test::RawFile raw(fixture.path());
        raw.exec(QStringLiteral("PRAGMA user_version = 4"));
    }
    auto db = fixture.open();
    // The second round shows that the refusal lasts: a failed first statement must not leave the
    // connection usable for the next.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            test::runSync(db->select(Query("SELECT 1")));
            FAIL() << "statement ran";
        } catch (const DatabaseStateException &e) {
            EXPECT_TRUE(e.text().contains(QStringLiteral("version 4"))) << e.text().toStdString();
            // The text has to name both the version of the file, 4, and the one supported, 3.
            EXPECT_TRUE(e.text().contains(QStringLiteral("version 3"))) << e.text().toStdString();
        }
    }
    test::RawFile raw(fixture.path());
    // The stamp is unchanged, so a refused file is not marked down to 3.
    EXPECT_EQ(raw.integer(QStringLiteral("PRAGMA user_version")), 4);
}

TEST(Migrations, UnknownStepIsAnArgumentError)
{
    test::DatabaseFixture fixture;
    auto db = fixture.open();
    test::runSync(db->select(Query("SELECT 1")));
    try {
        // The upgrade function needs an executor, which a transaction on a healthy database
        // provides. There is no step that starts from 0, as a file at 0 is created and not
        // upgraded.
        test::runSync(db->transaction(
            std::function<void(SqlExecutor &)>([](SqlExecutor &executor) { Migrations::_schemaUpgrade()(executor, 0, 3); })));
        FAIL() << "ran";
    } catch (const DatabaseArgumentException &e) {
        // Only the ending is compared, which leaves room for a prefix in the exception text.
        EXPECT_TRUE(e.text().endsWith(QStringLiteral("Unknown migration from 0"))) << e.text().toStdString();
    }
}

TEST(DatabaseFileName, OnlySafeUserIdsNameAFile)
{
    EXPECT_EQ(DatabaseFile::fileName(QStringLiteral("prod"), QStringLiteral("a1_B-2")), QStringLiteral("prod-USER-a1_B-2.db"));
    // 64 characters is the longest id accepted; the list below has 65 as the first that is
    // refused.
    EXPECT_NO_THROW(DatabaseFile::fileName(QStringLiteral("prod"), QString(64, QLatin1Char('x'))));
    // One sample for each reason to refuse: empty, path separators, space, dot, too long, a letter
    // outside ASCII, and a line break. The id becomes part of a file name, so a separator could
    // lead out of the directory.
    for (const QString &bad : {QString(), QStringLiteral("../other"), QStringLiteral("a/b"), QStringLiteral("a b"), QStringLiteral("a.db"),
                               QString(65, QLatin1Char('x')), QStringLiteral("é"), QStringLiteral("a\nb")}) {
        EXPECT_THROW(DatabaseFile::fileName(QStringLiteral("prod"), bad), DatabaseArgumentException) << bad.toStdString();
        // Opening must refuse the same ids, not just the function that builds the name.
        EXPECT_THROW(Database::_openDatabaseConnection(QStringLiteral("prod"), bad, QDir::tempPath()), DatabaseArgumentException);
    }
}

TEST(DatabaseFileName, FileAndDirectoryAreForTheirOwnerAlone)
{
    // With this mask new directories would come out as 0755 and new files as 0644. The 0700 and
    // 0600 expected below therefore have to be set by the code under test and cannot come from a
    // strict mask on the test machine.
    test::ScopedUmask permissive(022);
    struct Case {
        const char *name;
        int directoryMode; // -1: the directory does not exist yet
        int fileMode;      // -1: no file yet
    };
    const Case cases[] = {
        {"new directory and file", -1, -1},
        {"directory of an earlier version open to all", 0755, -1},
        {"file and directory of an earlier version open to all", 0755, 0644},
        {"file open to the group", 0700, 0660},
    };
    QTemporaryDir root;
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = QDir(root.path()).filePath(QStringLiteral("case%1/support").arg(index++));
        // Must equal the name the connection builds from TEST and u7, or the modes checked would
        // be those of another file.
        const QString path = QDir(dir).filePath(QStringLiteral("TEST-USER-u7.db"));
        if (c.directoryMode >= 0) {
            ASSERT_TRUE(QDir().mkpath(dir));
            // Set explicitly after creation, since the mask affects what mkpath makes.
            ASSERT_TRUE(test::setMode(dir, c.directoryMode));
        }
        if (c.fileMode >= 0) {
            // An existing file is at version 2, so tightening its rights is tested together with
            // an upgrade.
            writeOldFile(path, 2);
            ASSERT_TRUE(test::setMode(path, c.fileMode));
        }
        auto db = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), QStringLiteral("u7"), dir));
        // A write gives SQLite cause to create its journal files, whose modes are checked next.
        test::runSync(db->execute(Query("INSERT INTO conversation (id, type, created_at, updated_at) VALUES ('c1', 1, 'x', 'x')")));
        EXPECT_EQ(test::modeOf(dir), 0700);
        EXPECT_EQ(test::modeOf(path), 0600);
        // SQLite gives the journal files it makes the rights of the database file.
        for (const char *suffix : {"-wal", "-shm", "-journal"}) {
            const int mode = test::modeOf(path + QLatin1String(suffix));
            // Which journal files exist depends on the journal mode, so a missing one, reported as
            // -1, is accepted; one that exists must be 0600.
            EXPECT_TRUE(mode == -1 || mode == 0600) << suffix << " " << mode;
        }
        test::runSync(db->close());
    }
}

// The user id selects the file: the second user starts with no conversations, and the first finds
// the one written earlier on coming back, even while the second user's database is still open.
TEST(DatabaseFileName, TwoUsersKeepTwoFiles)
{
    test::DatabaseFixture fixture;
    auto first = fixture.open(QStringLiteral("alice"));
    test::runSync(first->insert(ConversationsCompanion::insert(QStringLiteral("c1"), ConversationType::group)));
    test::runSync(first->close());
    auto second = fixture.open(QStringLiteral("bob"));
    EXPECT_TRUE(test::runSync(second->get<Conversation>(Query("SELECT * FROM conversation"))).empty());
    auto again = fixture.open(QStringLiteral("alice"));
    EXPECT_EQ(test::runSync(again->get<Conversation>(Query("SELECT * FROM conversation"))).size(), 1u);
}

} // namespace
