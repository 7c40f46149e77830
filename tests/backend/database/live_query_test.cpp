/*
 * Exercises queries that stay registered with the database and deliver their rows again after
 * commits that touch a table they read. A test registers a query, waits for its first delivery,
 * writes, lets the event loop settle and then counts deliveries. That order matters: a write made
 * before the first delivery could be folded into it and shift the counts. Results arrive through
 * callbacks into local variables, so nothing is seen until events are processed. The cases cover
 * rollback, raw SQL, bursts, joins, errors, cancelling and closing.
 */
#include "backend/database/database.h"
#include "database_fixture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <stdexcept>

using namespace tolvic;

namespace {

// Builds a message row in conversation c1 unless told otherwise, which is also the default of
// watchConversation, so a plain message(id) is a row the watched query returns. The id is the
// table's primary key, so each live row in a test needs its own.
MessagesCompanion message(const QString &id, const QString &conversation = QStringLiteral("c1"))
{
    return MessagesCompanion::insert(id, QStringLiteral("u2"), QStringLiteral("d2"), conversation, false, MessageChannel::tolvicOff,
                                     MessageType::text);
}

// Collects what a live query delivers.
struct Deliveries {
    // One entry per delivery, each holding the full result and not the difference: after one row
    // and then a second, the sizes are 1 and 2.
    std::vector<std::vector<Message>> results;
    std::vector<QString> errors;
};

// The query under test and the writes share one Database, opened anew for each test because gtest
// builds a new fixture object every time.
class LiveQueryTest : public ::testing::Test {
protected:
    // The callbacks keep a reference to out, so it must outlive the query. The tests declare their
    // Deliveries before the LiveQuery, and locals are destroyed in reverse order.
    LiveQuery watchConversation(Deliveries &out, const QString &conversation = QStringLiteral("c1"))
    {
        return db->watch<Message>(
            Query(QStringLiteral("SELECT * FROM message WHERE conversation_id = ? ORDER BY created_at DESC"), {conversation}),
            [&out](std::vector<Message> rows) { out.results.push_back(std::move(rows)); },
            [&out](std::exception_ptr e) {
                // An exception_ptr can only be looked into by throwing it again. Anything not
                // derived from std::exception would leave the callback uncaught.
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception &x) {
                    out.errors.push_back(QString::fromUtf8(x.what()));
                }
            });
    }

    // Lets every queued notification and re-run finish.
    void settle()
    {
        // The comma operator runs these strictly left to right. The select waits on a statement
        // issued after the test's write, and the drain then handles notifications already queued.
        // A re-run started by that drain needs the second round to finish and deliver. A single
        // round could end too early and make a check for "no further delivery" pass for the wrong
        // reason.
        test::runSync(db->select(Query("SELECT 1"))), test::drainEvents(20), test::runSync(db->select(Query("SELECT 1"))),
            test::drainEvents(20);
    }

    // Must be declared before db, whose initializer calls fixture.open(); members are built in
    // order of declaration and destroyed in reverse.
    test::DatabaseFixture fixture;
    std::shared_ptr<Database> db = fixture.open();
};

TEST_F(LiveQueryTest, DeliversAtOnceThenOncePerCommittedWriteToItsTables)
{
    // Written before the query exists, so the first delivery must show existing rows and not wait
    // for a change.
    test::runSync(db->insert(message(QStringLiteral("m0"))));
    Deliveries seen;
    LiveQuery live = watchConversation(seen);
    ASSERT_TRUE(test::processEventsUntil([&] { return !seen.results.empty(); }));
    EXPECT_EQ(seen.results.front().size(), 1u);
    // The set names message alone, which is why the later writes to conversation and text_message
    // leave the count at two.
    EXPECT_EQ(live.readTables(), QSet<QString>{QStringLiteral("message")});

    test::runSync(db->insert(message(QStringLiteral("m1"))));
    settle();
    ASSERT_EQ(seen.results.size(), 2u);
    EXPECT_EQ(seen.results.back().size(), 2u);

    // Writes to other tables do not re-run it.
    test::runSync(db->insert(ConversationsCompanion::insert(QStringLiteral("c1"), ConversationType::group)));
    test::runSync(db->insert(TextMessagesCompanion::insert(QStringLiteral("m1"), QStringLiteral("hi"))));
    settle();
    EXPECT_EQ(seen.results.size(), 2u);

    // A write to the table that changes no row is no change.
    MessagesCompanion none;
    // Gives the UPDATE a column to set; the id "missing" then matches no row, so the statement
    // runs but changes nothing.
    none.quoteUuid = QStringLiteral("q");
    test::runSync(db->update(none, Query(QStringLiteral("id = ?"), {QStringLiteral("missing")})));
    settle();
    EXPECT_EQ(seen.results.size(), 2u);
    EXPECT_TRUE(seen.errors.empty());
}

TEST_F(LiveQueryTest, RolledBackTransactionReportsNothing)
{
    Deliveries seen;
    LiveQuery live = watchConversation(seen);
    ASSERT_TRUE(test::processEventsUntil([&] { return !seen.results.empty(); }));
    // Attached after the first delivery, so it records only signals from the transactions below.
    QSignalSpy changes(db.get(), &Database::tablesChanged);
    EXPECT_THROW(test::runSync(db->transaction(std::function<void(SqlExecutor &)>([](SqlExecutor &ex) {
                     ex.insert(message(QStringLiteral("m1")));
                     // Thrown after the insert, so there is a real change to undo. The exception
                     // must also come out of the awaited task with its type kept.
                     throw std::runtime_error("abort");
                 }))),
                 std::runtime_error);
    settle();
    EXPECT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(changes.count(), 0);

    // A committed transaction with several writes is one change.
    test::runSync(db->transaction(std::function<void(SqlExecutor &)>([](SqlExecutor &ex) {
        // The id m1 can be used again only because the first transaction was undone; otherwise the
        // primary key would reject it.
        ex.insert(message(QStringLiteral("m1")));
        ex.insert(message(QStringLiteral("m2")));
        ex.insert(MessageRecipientsCompanion::insert(QStringLiteral("r1"), QStringLiteral("m1"), QStringLiteral("u1"), QStringLiteral("d1"),
                                                     MessageRecipientStatus::idle));
    })));
    settle();
    // Two message rows arrive in one delivery: the count goes from 1 to 2, not to 3. A query run
    // between the two inserts would show up here as an extra result.
    ASSERT_EQ(seen.results.size(), 2u);
    EXPECT_EQ(seen.results.back().size(), 2u);
    // An ASSERT and not an EXPECT, because front() on an empty spy would be invalid.
    ASSERT_EQ(changes.count(), 1);
    // With the unread counts the message rows' triggers keep.
    EXPECT_EQ(changes.front().front().value<QSet<QString>>(),
              (QSet<QString>{QStringLiteral("message"), QStringLiteral("message_recipient"), QStringLiteral("conversation_unread_count")}));
}

// Expected deliveries are one at the start, one after the DELETE of c1, one after m3 is inserted
// and one after the table is emptied, four in all.
TEST_F(LiveQueryTest, RawSqlWritesNotifyLikeTypedOnes)
{
    test::runSync(db->insert(message(QStringLiteral("m1"))));
    test::runSync(db->insert(message(QStringLiteral("m2"), QStringLiteral("c2"))));
    Deliveries seen;
    LiveQuery live = watchConversation(seen);
    ASSERT_TRUE(test::processEventsUntil([&] { return !seen.results.empty(); }));

    // The result of execute is the number of rows changed: only m1 is in c1, while m2 in c2 stays.
    EXPECT_EQ(test::runSync(db->execute(Query(QStringLiteral("DELETE FROM message WHERE conversation_id = ?"), {QStringLiteral("c1")}))),
              1);
    settle();
    ASSERT_EQ(seen.results.size(), 2u);
    EXPECT_TRUE(seen.results.back().empty());

    // Deleting every row (SQLite's truncate path) is a change too.
    test::runSync(db->insert(message(QStringLiteral("m3"))));
    settle();
    ASSERT_EQ(seen.results.size(), 3u);
    // Two rows go, m2 left over from the start and m3. SQLite does not call its update hook for
    // rows removed by the truncate path, so change tracking that relied on that hook alone would
    // miss this statement.
    EXPECT_EQ(test::runSync(db->execute(Query("DELETE FROM message"))), 2);
    settle();
    ASSERT_EQ(seen.results.size(), 4u);
    EXPECT_TRUE(seen.results.back().empty());
}

TEST_F(LiveQueryTest, BurstOfWritesCoalesces)
{
    Deliveries seen;
    LiveQuery live = watchConversation(seen);
    ASSERT_TRUE(test::processEventsUntil([&] { return !seen.results.empty(); }));
    constexpr int kWrites = 1000;
    // The tasks are kept so that all 1000 inserts are issued before the first is awaited. Awaiting
    // each in turn would leave room for a re-run between writes and would not make a burst.
    std::vector<QCoro::Task<std::int64_t>> writes;
    writes.reserve(kWrites);
    for (int i = 0; i < kWrites; ++i)
        writes.push_back(db->insert(message(QStringLiteral("m%1").arg(i))));
    // A task can be moved but not copied, hence the non-const reference and the move.
    for (auto &w : writes)
        test::runSync(std::move(w));
    settle();
    ASSERT_FALSE(seen.results.empty());
    // Merging re-runs may skip states in between but not the last one: the final delivery must
    // hold all 1000 rows.
    EXPECT_EQ(seen.results.back().size(), std::size_t(kWrites));
    EXPECT_LE(live.runs(), 20) << "re-runs do not coalesce";
    // The table was empty at the first run, so at least one more is needed to see the rows.
    EXPECT_GE(live.runs(), 2);
}

// A query over several tables must re-run when any of them changes, including one reached only
// through a LEFT JOIN.
TEST_F(LiveQueryTest, JoinWatchesEveryTableItReads)
{
    int runs = 0;
    LiveQuery live = db->watchRows(
        Query(QStringLiteral(
            "SELECT m.id, count(r.id) AS n FROM message m LEFT JOIN message_recipient r ON r.message_id = m.id GROUP BY m.id")),
        [&runs](std::vector<QueryRow>) { ++runs; });
    ASSERT_TRUE(test::processEventsUntil([&] { return runs == 1; }));
    EXPECT_EQ(live.readTables(), (QSet<QString>{QStringLiteral("message"), QStringLiteral("message_recipient")}));
    // No message m1 exists and the schema has no foreign key to demand one, so the joined result
    // is empty before and after. The second run shows that a write to a table that was read is
    // enough; results are not compared to decide on a delivery.
    test::runSync(db->insert(MessageRecipientsCompanion::insert(QStringLiteral("r1"), QStringLiteral("m1"), QStringLiteral("u1"),
                                                                QStringLiteral("d1"), MessageRecipientStatus::idle)));
    settle();
    EXPECT_EQ(runs, 2);
    // count(*) reads a table without naming a column.
    int counts = 0;
    LiveQuery counting = db->watchRows(Query("SELECT count(*) FROM conversation"), [&counts](std::vector<QueryRow>) { ++counts; });
    ASSERT_TRUE(test::processEventsUntil([&] { return counts == 1; }));
    test::runSync(db->insert(ConversationsCompanion::insert(QStringLiteral("c1"), ConversationType::oneToOne)));
    settle();
    EXPECT_EQ(counts, 2);
}

// The single-row form delivers an empty optional while no row matches, then the row once it is
// there. A failing query reports through its error callback.
TEST_F(LiveQueryTest, SingleRowFormAndErrors)
{
    std::vector<std::optional<Message>> single;
    int errors = 0;
    LiveQuery one = db->watchSingleOrNull<Message>(
        Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), {QStringLiteral("m1")}),
        [&single](std::optional<Message> row) { single.push_back(std::move(row)); }, [&errors](std::exception_ptr) { ++errors; });
    ASSERT_TRUE(test::processEventsUntil([&] { return single.size() == 1; }));
    EXPECT_FALSE(single.front().has_value());
    test::runSync(db->insert(message(QStringLiteral("m1"))));
    settle();
    ASSERT_EQ(single.size(), 2u);
    EXPECT_EQ(single.back()->id, QStringLiteral("m1"));

    // watchRows itself returns normally for a table that does not exist; the failure comes later,
    // while events are processed.
    LiveQuery broken = db->watchRows(
        Query("SELECT * FROM no_such_table"), [](std::vector<QueryRow>) {}, [&errors](std::exception_ptr) { ++errors; });
    ASSERT_TRUE(test::processEventsUntil([&] { return errors == 1; }));
}

TEST_F(LiveQueryTest, CancelAndCloseStopDeliveries)
{
    Deliveries seen;
    LiveQuery live = watchConversation(seen);
    ASSERT_TRUE(test::processEventsUntil([&] { return !seen.results.empty(); }));
    // The query object lives on after cancel. The insert below would match it, so a count still at
    // 1 shows that the registration is gone.
    live.cancel();
    test::runSync(db->insert(message(QStringLiteral("m1"))));
    settle();
    EXPECT_EQ(seen.results.size(), 1u);

    Deliveries other;
    LiveQuery second = watchConversation(other);
    ASSERT_TRUE(test::processEventsUntil([&] { return !other.results.empty(); }));
    test::runSync(db->close());
    // Only drains events and does not call settle(), because settle() runs selects and the
    // database is closed by now.
    test::drainEvents(20);
    EXPECT_FALSE(second.active());
    EXPECT_EQ(other.results.size(), 1u);
}

} // namespace
