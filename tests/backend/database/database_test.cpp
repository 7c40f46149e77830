/*
 * Checks Database against a real SQLite file: what insert, upsert and update write, how
 * transactions roll back, how values are bound and how rows are mapped back to typed records. The
 * calls return tasks, which runSync waits for, so a test reads as a plain sequence and failures
 * arrive as exceptions. Tests usually write through companion records and then read the rows back
 * through a query. The last ones deal with a second connection to the same file and with a closed
 * database.
 */
#include "backend/database/database.h"
#include "backend/message_modifier.h"
#include "backend/utils/string_ext.h"
#include "database_fixture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace tolvic;

namespace {

UsersCompanion ada()
{
    return UsersCompanion::insert(QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("Lovelace"),
                                  QStringLiteral("ada@example.com"), ContactStatus::added);
}

// Only the id and the conversation vary. The tests store it without adding a user "u2" or a device
// "d2" first.
MessagesCompanion message(const QString &id, const QString &conversation = QStringLiteral("c1"))
{
    return MessagesCompanion::insert(id, QStringLiteral("u2"), QStringLiteral("d2"), conversation, false, MessageChannel::tolvicOff,
                                     MessageType::text);
}

// Each test gets its own object and so its own directory and file. The fixture is declared before
// db because members are destroyed in reverse order: the database handle is let go before the
// directory is removed.
class DatabaseTest : public ::testing::Test {
protected:
    test::DatabaseFixture fixture;
    std::shared_ptr<Database> db = fixture.open();
};

TEST_F(DatabaseTest, InsertFillsClientDefaultsInUtc)
{
    test::runSync(db->insert(ada()));
    const auto rows = test::runSync(db->select(Query("SELECT created_at, updated_at FROM \"user\"")));
    const QString created = rows.front().toText(QStringLiteral("created_at"));
    const QString updated = rows.front().toText(QStringLiteral("updated_at"));
    EXPECT_TRUE(created.endsWith(QLatin1Char('Z')));
    EXPECT_TRUE(updated.endsWith(QLatin1Char('Z')));
    // Not earlier, rather than equal, so the test also holds if the two defaults are taken at
    // slightly different moments.
    EXPECT_FALSE(Timestamp::fromSql(updated).isBefore(Timestamp::fromSql(created)));
}

TEST_F(DatabaseTest, UpsertOverwritesOnlyTheRecordsColumns)
{
    UsersCompanion full = ada();
    full.faceData = QStringLiteral("face");
    full.phone = QStringLiteral("+1");
    // Fixed dates in the past: if the upsert below put fresh default times into the stored row,
    // the comparisons at the end would fail.
    full.createdAt = Timestamp::fromSql(QStringLiteral("2020-01-01T00:00:00.000Z"));
    full.updatedAt = Timestamp::fromSql(QStringLiteral("2020-01-02T00:00:00.000Z"));
    test::runSync(db->insert(full));

    // Face data, phone and both times are left unset here, and these are the columns that must
    // keep their stored values. The names, the status and the pickle are set and must win.
    UsersCompanion again = UsersCompanion::insert(QStringLiteral("u1"), QStringLiteral("Augusta"), QStringLiteral("King"),
                                                  QStringLiteral("ada@example.com"), ContactStatus::unknown);
    again.accountPickle = QStringLiteral("pickle");
    test::runSync(db->upsert(again));

    const auto users = test::runSync(db->get<User>(Query("SELECT * FROM \"user\"")));
    ASSERT_EQ(users.size(), 1u);
    const User &u = users.front();
    EXPECT_EQ(u.firstName, QStringLiteral("Augusta"));
    EXPECT_EQ(u.contactStatusId, ContactStatus::unknown);
    EXPECT_EQ(u.accountPickle, QStringLiteral("pickle"));
    EXPECT_EQ(u.faceData, QStringLiteral("face"));
    EXPECT_EQ(u.phone, QStringLiteral("+1"));
    EXPECT_EQ(u.createdAt, full.createdAt.value());
    EXPECT_EQ(u.updatedAt, full.updatedAt.value());
}

TEST_F(DatabaseTest, UpsertWithRawUpdateKeepsTheStoredStatus)
{
    auto member = ConversationMembersCompanion::insert(QStringLiteral("c1_u1"), QStringLiteral("u1"), QStringLiteral("c1"),
                                                       ConversationMemberStatus::admin);
    // The row starts out as deleted, so the null read back after the upsert shows that the upsert
    // cleared the column.
    member.deletedAt = Timestamp::now();
    test::runSync(db->insert(member));

    auto again = ConversationMembersCompanion::insert(QStringLiteral("c1_u1"), QStringLiteral("u1"), QStringLiteral("c1"),
                                                      ConversationMemberStatus::chatMember);
    const Timestamp handled = Timestamp::fromSql(QStringLiteral("2030-01-01T00:00:00.000Z"));
    // The first expression names the column itself, so on a conflict the status is set to what is
    // already stored: admin stays although the new record says chatMember. The second carries its
    // own bound value, which has to be matched up with the record's values in the same statement.
    const RawUpdate keepStatus = ConversationMembersCompanion::custom(SqlExpression{QStringLiteral("\"status\""), {}},
                                                                      SqlExpression{QStringLiteral("?"), {handled.toSql()}});
    test::runSync(db->upsert(again, keepStatus));
    const auto row = test::runSync(db->getSingle<ConversationMember>(Query("SELECT * FROM conversation_member")));
    EXPECT_EQ(row.status, ConversationMemberStatus::admin);
    EXPECT_EQ(row.updatedAt, handled);
    EXPECT_EQ(row.deletedAt, std::nullopt);

    // Without the raw part the record's own status wins.
    test::runSync(db->upsert(again));
    EXPECT_EQ(test::runSync(db->getSingle<ConversationMember>(Query("SELECT * FROM conversation_member"))).status,
              ConversationMemberStatus::chatMember);
}

// The row with the highest id is deleted before the next insert. With ids 1 and 2, a plain SQLite
// integer key would hand out 2 again, as it takes the highest present id plus one. An
// AUTOINCREMENT key goes on to 3.
TEST_F(DatabaseTest, AutoincrementKeysAreNeverReused)
{
    const auto first = test::runSync(db->insert(TextMessagesCompanion::insert(QStringLiteral("m1"), QStringLiteral("one"))));
    const auto second = test::runSync(db->insert(TextMessagesCompanion::insert(QStringLiteral("m2"), QStringLiteral("two"))));
    EXPECT_LT(first, second);
    EXPECT_EQ(test::runSync(db->deleteWhere<TextMessage>(Query(QStringLiteral("\"id\" = ?"), {second}))), 1);
    const auto third = test::runSync(db->insertReturning(TextMessagesCompanion::insert(QStringLiteral("m3"), QStringLiteral("three"))));
    ASSERT_TRUE(third.has_value());
    EXPECT_GT(third->id, second);
    EXPECT_EQ(third->text_, QStringLiteral("three"));
}

TEST_F(DatabaseTest, InsertModes)
{
    test::runSync(db->insert(message(QStringLiteral("m1"))));
    EXPECT_THROW(test::runSync(db->insert(message(QStringLiteral("m1")))), SqliteException);
    auto changed = message(QStringLiteral("m1"));
    changed.quoteUuid = QStringLiteral("q");
    // An ignored insert wrote no row, so there is none to return. The read after it confirms that
    // the stored row has not taken the new quote.
    EXPECT_FALSE(test::runSync(db->insertReturning(changed, InsertMode::insertOrIgnore)).has_value());
    EXPECT_EQ(test::runSync(db->getSingle<Message>(Query("SELECT * FROM message"))).quoteUuid, std::nullopt);
    // The same record in replace mode takes the place of the old row, so the quote is now stored
    // and the table still holds one message.
    const auto replaced = test::runSync(db->insertReturning(changed, InsertMode::insertOrReplace));
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->quoteUuid, QStringLiteral("q"));
    EXPECT_EQ(test::runSync(db->get<Message>(Query("SELECT * FROM message"))).size(), 1u);
}

TEST_F(DatabaseTest, UpdateWritesOnlyPresentColumnsAndCounts)
{
    test::runSync(db->insert(message(QStringLiteral("m1"))));
    test::runSync(db->insert(message(QStringLiteral("m2"))));
    const Message before =
        test::runSync(db->getSingle<Message>(Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), {QStringLiteral("m1")})));
    MessagesCompanion deleted;
    deleted.deletedAt = Timestamp::now();
    EXPECT_EQ(test::runSync(db->update(deleted, Query(QStringLiteral("\"id\" = ?"), {QStringLiteral("m1")}))), 1);
    const Message after =
        test::runSync(db->getSingle<Message>(Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), {QStringLiteral("m1")})));
    EXPECT_EQ(after.deletedAt, deleted.deletedAt.value());
    // In this record deletedAt is present with a null value, which is not the same as being left
    // out: copyWith resets the field. What remains must equal the row as it was, so a change to
    // another column would show up here.
    EXPECT_EQ(after.copyWith(MessagesCompanion{.deletedAt = std::nullopt}), before);
    // A condition that matches nothing is no error; the count is simply 0.
    EXPECT_EQ(test::runSync(db->update(deleted, Query(QStringLiteral("\"id\" = ?"), {QStringLiteral("none")}))), 0);
}

TEST_F(DatabaseTest, TransactionRollsBackOnAnyException)
{
    try {
        test::runSync(db->transaction(std::function<void(SqlExecutor &)>([](SqlExecutor &ex) {
            ex.insert(message(QStringLiteral("m1")));
            ex.insert(MessageRecipientsCompanion::insert(QStringLiteral("r1"), QStringLiteral("m1"), QStringLiteral("u1"),
                                                         QStringLiteral("d1"), MessageRecipientStatus::delivered));
            // Thrown after two inserts into different tables, so both have to be undone. The
            // exception isn't a database one, and it must reach the caller with its type and text
            // intact.
            throw std::runtime_error("network gone");
        })));
        // Without this the test would pass if the exception were swallowed on the way.
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "network gone");
    }
    EXPECT_TRUE(test::runSync(db->get<Message>(Query("SELECT * FROM message"))).empty());
    EXPECT_TRUE(test::runSync(db->get<MessageRecipient>(Query("SELECT * FROM message_recipient"))).empty());

    // The same ids are inserted again, which would clash if anything had stayed behind from the
    // failed transaction. The count is taken inside, before the commit, so it also shows that a
    // transaction reads its own writes.
    const int count = test::runSync(db->transaction(std::function<int(SqlExecutor &)>([](SqlExecutor &ex) {
        ex.insert(message(QStringLiteral("m1")));
        ex.insertAll(std::vector<MessageRecipientsCompanion>(
            1, MessageRecipientsCompanion::insert(QStringLiteral("r1"), QStringLiteral("m1"), QStringLiteral("u1"), QStringLiteral("d1"),
                                                  MessageRecipientStatus::delivered)));
        return int(ex.selectRows<MessageRecipient>(Query("SELECT * FROM message_recipient")).size());
    })));
    EXPECT_EQ(count, 1);
}

TEST_F(DatabaseTest, NestedTransactionRollsBackOnlyItsOwnPart)
{
    test::runSync(db->transaction(std::function<void(SqlExecutor &)>([](SqlExecutor &ex) {
        ex.insert(message(QStringLiteral("m1")));
        try {
            // The exception is caught within the outer lambda. If it got out of there, the outer
            // transaction would be rolled back as well and m1 would be lost too.
            ex.transaction([&] {
                ex.insert(message(QStringLiteral("m2")));
                throw std::runtime_error("inner");
            });
        } catch (const std::runtime_error &) {
        }
        // The outer transaction must still be usable after the inner one has failed, hence m3 in
        // the expected ids.
        ex.insert(message(QStringLiteral("m3")));
    })));
    const auto ids = test::runSync(db->getMapped<QString>(Query("SELECT id FROM message ORDER BY id"),
                                                          [](const QueryRow &row) { return row.toText(QStringLiteral("id")); }));
    EXPECT_EQ(ids, (std::vector<QString>{QStringLiteral("m1"), QStringLiteral("m3")}));
}

TEST_F(DatabaseTest, ValuesAreBoundNeverSpliced)
{
    // Pasted into the SQL text, this would close the string and the bracket and go on with a
    // statement of its own. Bound, it is only a name, stored and found again character for
    // character.
    const QString hostile = QStringLiteral("x'); DROP TABLE \"user\"; --");
    auto record = ada();
    record.firstName = hostile;
    test::runSync(db->insert(record));
    const auto users = test::runSync(db->get<User>(Query(QStringLiteral("SELECT * FROM \"user\" WHERE first_name = ?"), {hostile})));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users.front().firstName, hostile);
}

// Bound texts and blobs are read in place during a run: each run of a cached statement must see its
// own values, also after a run of the same statement failed.
TEST_F(DatabaseTest, ACachedStatementSeesEachRunsOwnValues)
{
    const QString texts[] = {QString(), QStringLiteral("plain"), QStringLiteral("Ünïcødé \u00e9 \U0001F600"),
                             QString(70000, QLatin1Char('p'))};
    for (const QString &text : texts) {
        // The zero bytes show that the value is bound as a blob with its full length. For "plain"
        // the expected length is 5 + 3 = 8, where SQLite's length() of a text would stop at the
        // first zero and give 5.
        const QByteArray blob = text.toUtf8() + QByteArray(3, '\0');
        // The SQL is the same on each pass and only the values differ, in length as well as
        // content, so remains of an earlier run would be noticed.
        const auto rows = test::runSync(db->select(Query(QStringLiteral("SELECT ? AS t, length(?) AS n"), text, blob)));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.front().toText(QStringLiteral("t")), text);
        EXPECT_EQ(rows.front().toInt(QStringLiteral("n")), blob.size());
    }
    // A temporary table can be seen only by the connection that made it, so the statements below
    // rely on db staying on one connection.
    test::runSync(db->execute(Query(QStringLiteral("CREATE TEMP TABLE kept (k TEXT PRIMARY KEY, v TEXT NOT NULL)"))));
    const QString insert = QStringLiteral("INSERT INTO kept (k, v) VALUES (?, ?)");
    test::runSync(db->execute(Query(insert, QStringLiteral("a"), QStringLiteral("first"))));
    // The same statement: a key clash, then a run with other values.
    EXPECT_THROW(test::runSync(db->execute(Query(insert, QStringLiteral("a"), QStringLiteral("clash")))), SqliteException);
    // SQLite refuses to bind new values to a statement that has been stepped and not reset, so the
    // failed run must have been cleaned up before this one.
    test::runSync(db->execute(Query(insert, QStringLiteral("b"), texts[2])));
    const auto kept = test::runSync(db->select(Query(QStringLiteral("SELECT k, v FROM kept ORDER BY k"))));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].toText(QStringLiteral("v")), QStringLiteral("first"));
    EXPECT_EQ(kept[1].toText(QStringLiteral("k")), QStringLiteral("b"));
    EXPECT_EQ(kept[1].toText(QStringLiteral("v")), texts[2]);
}

TEST_F(DatabaseTest, MalformedStatementsAreRefused)
{
    // SQLite compiles only the first statement of a text and hands back the rest. The call has to
    // refuse such a text, or the second DELETE would be dropped without notice.
    EXPECT_THROW(test::runSync(db->execute(Query("DELETE FROM message; DELETE FROM \"user\""))), DatabaseArgumentException);
    // SQLite treats a parameter without a value as NULL, which here would quietly match no row.
    // The count is therefore checked and reported as an argument error.
    EXPECT_THROW(test::runSync(db->select(Query(QStringLiteral("SELECT * FROM message WHERE id = ?")))), DatabaseArgumentException);
    EXPECT_THROW(test::runSync(db->select(Query("SELEC nothing"))), SqliteException);
    // A boolean column refuses anything but 0 and 1.
    test::runSync(db->insert(AttachmentMessagesCompanion::insert(
        QStringLiteral("m1"), QStringLiteral("a.pdf"), QStringLiteral("k"), QStringLiteral("k"), QStringLiteral("application/pdf"),
        QStringLiteral("a1"), QString(), true, true, AttachmentMessageStatus::none, AttachmentMessageStatus::success)));
    // The row inserted above is needed: a column check runs only for rows that are written, so on
    // an empty table this update would succeed.
    EXPECT_THROW(test::runSync(db->execute(Query("UPDATE attachment_message SET is_locked = 2"))), SqliteException);
}

TEST_F(DatabaseTest, SingleRowReads)
{
    // With no row, getSingleOrNull gives nullopt and getSingle throws.
    EXPECT_EQ(test::runSync(db->getSingleOrNull<Message>(Query("SELECT * FROM message"))), std::nullopt);
    EXPECT_THROW(test::runSync(db->getSingle<Message>(Query("SELECT * FROM message"))), DatabaseStateException);
    test::runSync(db->insert(message(QStringLiteral("m1"))));
    test::runSync(db->insert(message(QStringLiteral("m2"))));
    // Two rows are an error even for the form that allows none; it doesn't just take the first.
    EXPECT_THROW(test::runSync(db->getSingleOrNull<Message>(Query("SELECT * FROM message"))), DatabaseStateException);
}

TEST_F(DatabaseTest, JoinsReadEachTableUnderItsPrefix)
{
    const auto textId = test::runSync(db->insert(TextMessagesCompanion::insert(QStringLiteral("m1"), QStringLiteral("hi @Bo @Al"))));
    // Stored with the later mention first, so that the order read back must come from the query's
    // ORDER BY. In "hi @Bo @Al" the mentions start at 3 and 7 and are 3 characters long.
    test::runSync(db->insertAll(
        std::vector<TextMessageMentionsCompanion>{
            TextMessageMentionsCompanion::insert(textId, QStringLiteral("u3"), 7, 3),
            TextMessageMentionsCompanion::insert(textId, QStringLiteral("u2"), 3, 3),
        },
        InsertMode::insertOrReplace));
    test::runSync(db->insert(TextMessagesCompanion::insert(QStringLiteral("m2"), QStringLiteral("plain"))));
    const $TextMessagesTable text = db->textMessages();
    const $TextMessageMentionsTable mention = db->textMessageMentions();
    // The placeholders %1 to %8 take only column and table names from the table objects; the
    // message id remains a bound value.
    const QString sql = QStringLiteral("SELECT %1, %2 FROM %3 LEFT OUTER JOIN %4 ON %5 = %6 WHERE %7 = ? ORDER BY %8 ASC")
                            .arg(text.selectColumns(), mention.selectColumns(), text.fromClause(), mention.fromClause(),
                                 mention.col("text_message_id"), text.col("id"), text.col("message_id"), mention.col("start_index"));
    using Pair = std::pair<TextMessage, std::optional<TextMessageMention>>;
    // The columns of both tables arrive in one row, and the prefix tells the mapper which of them
    // belong to which record.
    const std::function<Pair(const QueryRow &)> mapper = [](const QueryRow &row) {
        return Pair($TextMessagesTable::map(row, QStringLiteral("text_message")),
                    $TextMessageMentionsTable::mapOrNull(row, QStringLiteral("text_message_mention")));
    };
    const auto withMentions = test::runSync(db->getMapped<Pair>(Query(sql, {QStringLiteral("m1")}), mapper));
    ASSERT_EQ(withMentions.size(), 2u);
    EXPECT_EQ(withMentions[0].first.text_, QStringLiteral("hi @Bo @Al"));
    EXPECT_EQ(withMentions[0].second->userId, QStringLiteral("u2"));
    EXPECT_EQ(withMentions[1].second->startIndex, 7);
    EXPECT_EQ(withMentions[1].second->textMessageId, textId);
    const auto plain = test::runSync(db->getMapped<Pair>(Query(sql, {QStringLiteral("m2")}), mapper));
    ASSERT_EQ(plain.size(), 1u);
    // The outer join still returns a row for a text without mentions, with the mention's columns
    // null. mapOrNull turns that into nullopt, not into a record of empty fields.
    EXPECT_FALSE(plain[0].second.has_value());
}

TEST_F(DatabaseTest, RowsServeTheSharedHelpers)
{
    auto record = message(QStringLiteral("m1"));
    // Zero is a value here, not a missing one: the latitude is read back below as 0.0 and not as
    // null.
    record.burnDuration = 0;
    record.burnAt = Timestamp::fromMillisecondsSinceEpoch(1'700'000'000'000);
    record.geofenceLat = 0.0;
    record.geofenceLon = 0.0;
    record.channel = MessageChannel::tolvicOn;
    test::runSync(db->insert(record));
    const Message stored = test::runSync(db->getSingle<Message>(Query("SELECT * FROM message")));
    EXPECT_EQ(stored.geofenceLat, 0.0);
    const auto modifiers = buildMessageModifiers(stored);
    ASSERT_EQ(modifiers.size(), 3u);
    // The time has to come through storage to the millisecond for this comparison to hold.
    EXPECT_EQ(modifiers[0], MessageModifier(BarModifier{QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC), true}));

    test::runSync(db->insert(ada()));
    EXPECT_EQ(fullName(test::runSync(db->getSingle<User>(Query("SELECT * FROM \"user\"")))), QStringLiteral("Ada Lovelace"));
}

TEST_F(DatabaseTest, AWriteWaitsForAnotherConnectionsTransactionInsteadOfFailing)
{
    // Two connections to one file, as when a sign-in replaces another of the same user.
    std::shared_ptr<Database> other = fixture.open();
    // Opening is lazy, so this first query makes the second connection open its file now. The
    // insert further down then has nothing but the lock to wait for.
    test::runSync(other->select(Query("SELECT 1")));
    std::atomic<bool> holding = false;
    QCoro::Task<> held = db->transaction(std::function<void(SqlExecutor &)>([&holding](SqlExecutor &ex) {
        ex.insert(ada());
        // Set only after the insert, when the transaction already holds SQLite's write lock. The
        // sleep keeps that lock for 300 ms, long enough for the other connection to run into it.
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }));
    // This thread doesn't run an event loop while it spins, so the transaction has to make
    // progress on another thread for the flag to be set.
    while (!holding)
        std::this_thread::yield();
    EXPECT_NO_THROW(test::runSync(other->insert(message(QStringLiteral("m1")))));
    // Waits for the first transaction to finish, and would rethrow its exception if it had failed.
    // The two rows are read only after that.
    test::runSync(std::move(held));
    EXPECT_EQ(test::runSync(db->select(Query("SELECT id FROM \"user\""))).size(), 1u);
    EXPECT_EQ(test::runSync(db->select(Query("SELECT id FROM message"))).size(), 1u);
}

TEST_F(DatabaseTest, ClosedDatabaseRefusesStatements)
{
    // Makes sure the connection has really been opened before it is closed. The later query must
    // then be refused and not open the file again.
    test::runSync(db->select(Query("SELECT 1")));
    test::runSync(db->close());
    EXPECT_THROW(test::runSync(db->select(Query("SELECT 1"))), DatabaseStateException);
}

} // namespace
