// Times the database on a realistic file: 50,000 messages and about 1,000,000 recipient rows.
// Run: build/release/bench/database_bench --benchmark_min_time=0.5 (bench/README.md gives the rounds).
#include "support/run_task.h"
#include "backend/database/database.h"
#include "backend/database/database_file.h"
#include "backend/repository/conversations/unread_counts.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>

using namespace tolvic;

namespace {

constexpr int kGroupMembers = 25;
constexpr int kDevicesPerUser = 3;
// Together 10,134 + 39,866 = 50,000 messages, and 10,134 x 75 + 39,866 x 6 = 760,050 + 239,196 =
// 999,246 recipient rows. Changing the group size or the devices per user shifts that total.
constexpr int kGroupMessages = 10'134;  // x 75 recipient rows
constexpr int kDirectMessages = 39'866; // x 6 recipient rows (two users, three devices each)
// 39,866 messages dealt out over 300 conversations leave 133 in each of the first 266 and 132 in
// the others.
constexpr int kDirectConversations = 300;
constexpr int kOtherGroups = 40; // groups without messages

const QString kMe = QStringLiteral("me");

// Maps an index to a user id: 0 is the signed-in user, 1 to 24 the other group members, 25 to 324
// the partners of the direct conversations.
QString user(int i)
{
    return i == 0 ? kMe : QStringLiteral("u%1").arg(i);
}
// Device ids are derived rather than stored, so the device rows, the senders and the recipient
// rows agree without a lookup: user 3's first device is "u3-d0".
QString device(const QString &userId, int d)
{
    return userId + QStringLiteral("-d%1").arg(d);
}

// Writes one recipient row per device of each user in `users`, the sender's own devices included.
// `rowId` runs on across calls, because the row ids must stay unique: insertOrIgnore would
// silently drop a repeated one.
void recipients(SqlExecutor &ex, const QString &messageId, const std::vector<QString> &users, const QString &sender, std::mt19937 &rng,
                std::int64_t &rowId)
{
    std::uniform_int_distribution<int> pct(0, 99);
    for (const QString &u : users) {
        // Each device draws its status independently. For a message from someone else, the chance
        // that none of the signed-in user's three devices draws "read" is 0.1 x 0.1 x 0.1, about
        // one in a thousand, which keeps the unread messages few.
        for (int d = 0; d < kDevicesPerUser; ++d) {
            // Most messages of others have been read by the signed-in user.
            const bool read = u == kMe ? (sender != kMe && pct(rng) < 90) : pct(rng) < 60;
            auto row = MessageRecipientsCompanion::insert(QStringLiteral("r%1").arg(++rowId), messageId, u, device(u, d),
                                                          read ? MessageRecipientStatus::read : MessageRecipientStatus::delivered);
            row.createdAt = Timestamp::fromMicrosecondsSinceEpoch(1'700'000'000'000'000);
            row.updatedAt = row.createdAt;
            ex.insert(row, InsertMode::insertOrIgnore);
        }
    }
}

// Fills an empty database inside the caller's transaction. Parents go in before the rows that name
// them: users before their devices, conversations before members, a message before its text and
// recipient rows.
void generate(SqlExecutor &ex)
{
    // The fixed seed makes the data the same from run to run with the same standard library, so
    // timings of different runs can be compared.
    std::mt19937 rng(42);
    std::int64_t rowId = 0;
    // Message times count up from here. The last direct message lies 39,865 x 61 s, about 28 days,
    // later, still before the fixed time that the recipient rows carry.
    const Timestamp base = Timestamp::fromMicrosecondsSinceEpoch(1'690'000'000'000'000);
    std::vector<QString> groupUsers;
    for (int i = 0; i < kGroupMembers; ++i)
        groupUsers.push_back(user(i));
    // Covers the group members and the direct partners in one go, 325 users, since the partners'
    // indexes follow on from the members'.
    for (int i = 0; i < kGroupMembers + kDirectConversations; ++i) {
        auto u = UsersCompanion::insert(user(i), QStringLiteral("First%1").arg(i), QStringLiteral("Last%1").arg(i),
                                        QStringLiteral("u%1@example.com").arg(i), ContactStatus::added);
        ex.insert(u);
        for (int d = 0; d < kDevicesPerUser; ++d)
            ex.insert(UserDevicesCompanion::insert(device(user(i), d), user(i)));
    }
    auto conversation = [&](const QString &id, ConversationType type, const std::vector<QString> &members) {
        ex.insert(ConversationsCompanion::insert(id, type));
        for (const QString &m : members)
            ex.insert(ConversationMembersCompanion::insert(id + QLatin1Char('_') + m, m, id, ConversationMemberStatus::chatMember));
    };
    conversation(QStringLiteral("g0"), ConversationType::group, groupUsers);
    // These groups have the same 25 members as g0 but get no messages, so the list query also
    // meets conversations whose last message is missing.
    for (int g = 1; g <= kOtherGroups; ++g)
        conversation(QStringLiteral("g%1").arg(g), ConversationType::group, groupUsers);
    // Partners start after the group members: d0 pairs the signed-in user with u25, d299 with
    // u324.
    for (int c = 0; c < kDirectConversations; ++c)
        conversation(QStringLiteral("d%1").arg(c), ConversationType::oneToOne, {kMe, user(kGroupMembers + c)});

    // Adds a message and its text, sent from the sender's first device. The caller adds the
    // recipient rows, as only it knows who takes part.
    auto addMessage = [&](const QString &id, const QString &conversationId, const QString &sender, std::int64_t offsetMicros) {
        auto m =
            MessagesCompanion::insert(id, sender, device(sender, 0), conversationId, false, MessageChannel::tolvicOff, MessageType::text);
        m.createdAt = base.addMicroseconds(offsetMicros);
        m.updatedAt = m.createdAt;
        ex.insert(m);
        ex.insert(TextMessagesCompanion::insert(id, QStringLiteral("hello")));
    };
    std::uniform_int_distribution<int> member(0, kGroupMembers - 1);
    std::uniform_int_distribution<int> coin(0, 1);
    for (int i = 0; i < kGroupMessages; ++i) {
        const QString id = QStringLiteral("gm%1").arg(i);
        const QString sender = user(member(rng));
        addMessage(id, QStringLiteral("g0"), sender, std::int64_t(i) * 60'000'000);
        recipients(ex, id, groupUsers, sender, rng, rowId);
    }
    // Deals the messages out in turn, so neighbouring rows of the table belong to different
    // conversations. Within one conversation they are 300 x 61 s, a little over five hours, apart,
    // and no two share a time, so its newest message is unambiguous.
    for (int i = 0; i < kDirectMessages; ++i) {
        const int c = i % kDirectConversations;
        const QString id = QStringLiteral("dm%1").arg(i);
        const QString other = user(kGroupMembers + c);
        const QString sender = coin(rng) ? kMe : other;
        addMessage(id, QStringLiteral("d%1").arg(c), sender, std::int64_t(i) * 61'000'000);
        std::vector<QString> pair{kMe, other};
        recipients(ex, id, pair, sender, rng, rowId);
    }
}

// Unread counts counted from the rows (opening a file without kept counts runs a query like it once).
const char *kUnreadCounts = R"sql(
SELECT conversation_id, count(*) AS unread FROM message
WHERE sender_id != ?1 AND id NOT IN (SELECT message_id FROM message_recipient WHERE user_id = ?1 AND status = 0)
GROUP BY conversation_id)sql";

// Holds two files with the same rows, one with the query indexes and one without them. `dir` is
// declared first so that it is destroyed last, after both databases have been released and their
// files are no longer needed.
struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<Database> plain;
    std::shared_ptr<Database> indexed;

    // Both files belong to the signed-in user, so the unread counts are kept for "me" as in the
    // program; each lies in a folder of its own (the file name is the user's).
    QString folder(const char *name) const { return QDir(dir.path()).filePath(QString::fromLatin1(name)); }
    std::shared_ptr<Database> open(const char *name) const
    {
        return std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("BENCH"), kMe, folder(name)));
    }

    // Generates the rows once in the plain file, copies that file, then reopens both. Copying
    // saves a second generation and guarantees equal rows.
    Fixture()
    {
        QElapsedTimer timer;
        timer.start();
        QDir(dir.path()).mkpath(QStringLiteral("plain"));
        // The folder must exist before the copy, as QFile::copy creates none. It also refuses to
        // overwrite, so the indexed database may be opened only after the copy.
        QDir(dir.path()).mkpath(QStringLiteral("indexed"));
        auto base = open("plain");
        // The rows go in without the indexes and the unread-count triggers, which is much faster:
        // the next opening makes both again and counts the unread messages once from the rows.
        dropEvery(*base, "index");
        dropEvery(*base, "trigger");
        // One transaction for all rows: in SQLite, inserts outside one would each commit on their
        // own.
        test::runSync(base->transaction(std::function<void(SqlExecutor &)>(&generate)));
        // A recipient count below 999,246 would show that insertOrIgnore dropped rows.
        const auto counts =
            test::runSync(base->select(Query("SELECT (SELECT count(*) FROM message) AS m, (SELECT count(*) FROM message_recipient) AS r")));
        std::fprintf(stderr, "generated %lld messages, %lld recipient rows in %.1f s\n",
                     (long long)counts.front().toInt(QStringLiteral("m")), (long long)counts.front().toInt(QStringLiteral("r")),
                     double(timer.elapsed()) / 1000.0);
        // Closed and released before the copy, which takes only the main database file: changes
        // still waiting in a journal beside it would be missing from the copy.
        test::runSync(base->close());
        base.reset();
        const QString fileName = DatabaseFile::fileName(QStringLiteral("BENCH"), kMe);
        QFile::copy(QDir(folder("plain")).filePath(fileName), QDir(folder("indexed")).filePath(fileName));
        // Opening makes the indexes and the triggers of every opened file; the plain file then has
        // the query indexes dropped again (the triggers stay: the program's files always have them).
        indexed = open("indexed");
        // ANALYZE gathers the statistics SQLite's planner chooses indexes by. It runs once a file
        // has its final set of indexes, hence after the drop for the plain one.
        test::runSync(indexed->execute(Query("ANALYZE")));
        plain = open("plain");
        dropQueryIndexes(*plain);
        test::runSync(plain->execute(Query("ANALYZE")));
        checkKeptCounts(*indexed);
        std::fprintf(stderr, "ready after %.1f s\n", double(timer.elapsed()) / 1000.0);
    }

    // The counts the opening made from the rows must be those of the rows.
    static void checkKeptCounts(Database &db)
    {
        // The maps are compared whole. GROUP BY yields no row for a conversation without unread
        // messages, so a kept row with a count of 0 would already make them differ.
        std::map<QString, std::int64_t> counted;
        for (const QueryRow &row : test::runSync(db.select(Query(QString::fromLatin1(kUnreadCounts), {kMe}))))
            counted[row.toText(QStringLiteral("conversation_id"))] = row.toInt(QStringLiteral("unread"));
        std::map<QString, std::int64_t> kept;
        for (const QueryRow &row : test::runSync(db.select(unread_counts::allConversations()))) {
            const auto count = unread_counts::map(row);
            kept[count.conversationId] = count.unread;
        }
        std::int64_t total = 0;
        for (const auto &[conversation, unread] : counted)
            total += unread;
        std::fprintf(stderr, "unread messages: %lld in %zu conversations\n", (long long)total, counted.size());
        if (kept != counted) {
            std::fprintf(stderr, "the kept unread counts differ from the rows' (%zu conversations kept)\n", kept.size());
            // Ends the program before a benchmark has run, since main builds the fixture first:
            // timings of wrong counts would mean nothing.
            std::exit(1);
        }
    }

    // The indexes the conversation list and the counting of unread messages use: the decision
    // is about these.
    static void dropQueryIndexes(Database &db)
    {
        // The statement has no IF EXISTS, so these names must match indexes that opening the file
        // makes.
        for (const char *name : {"message_conversation_order", "message_recipient_message", "message_recipient_user_status"})
            test::runSync(db.execute(Query(QStringLiteral("DROP INDEX %1").arg(QLatin1String(name)))));
    }

    // Every index or trigger made by opening the file (SQLite's own indexes have no SQL text).
    static void dropEvery(Database &db, const char *type)
    {
        // The names are collected before the first DROP, so the schema does not change under a
        // running read of sqlite_master. The type can be bound as a value here, but must be pasted
        // into the DROP, where SQLite takes no parameters: "index" becomes DROP INDEX "name".
        const auto rows = test::runSync(db.select(
            Query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = ? AND sql IS NOT NULL"), {QString::fromLatin1(type)})));
        for (const QueryRow &row : rows)
            test::runSync(db.execute(
                Query(QStringLiteral("DROP %1 \"%2\"").arg(QString::fromLatin1(type).toUpper(), row.toText(QStringLiteral("name"))))));
    }

    // Takes a benchmark's argument directly: 0 selects the plain file, 1 the indexed one.
    Database &db(std::int64_t withIndexes) { return withIndexes ? *indexed : *plain; }
};

// Built on the first call and shared by all benchmarks, so rows that one of them adds stay visible
// to those that run later.
Fixture &fixture()
{
    static Fixture f;
    return f;
}

// Finds each conversation's newest message with a correlated subquery, the part that gains most
// from an index by conversation and time. Without a message the LEFT JOIN leaves the last_ columns
// null, except last_read: its EXISTS finds nothing, and NULL AND 0 is 0 in SQL.
const char *kConversationList = R"sql(
SELECT c.*, lm.id AS last_id, lm.created_at AS last_created_at, lm.sender_id AS last_sender_id,
       (lm.sender_id = ?1 AND EXISTS (SELECT 1 FROM message_recipient r WHERE r.message_id = lm.id AND r.status = 0)) AS last_read
FROM conversation c
LEFT JOIN message lm ON lm.id = (SELECT m.id FROM message m WHERE m.conversation_id = c.id ORDER BY m.created_at DESC LIMIT 1)
WHERE c.deleted_at IS NULL AND (c.type = 1 OR EXISTS (SELECT 1 FROM message m2 WHERE m2.conversation_id = c.id))
ORDER BY c.updated_at DESC, c.created_at DESC, c.id DESC)sql";

// Times the whole transaction for one group message: the message, 75 recipient rows, its text and
// the update of the conversation. The rows stay, so 500 iterations leave 500 messages and 37,500
// recipient rows in the file.
void BM_InsertIncomingMessage(benchmark::State &state)
{
    Database &db = fixture().db(state.range(0));
    // Static, because the library may call this function several times: a counter starting over
    // would repeat ids, and insertOrIgnore would then skip the rows whose insertion is to be
    // timed.
    static int counter = 0;
    for (auto _ : state) {
        const QString id = QStringLiteral("new%1-%2").arg(state.range(0)).arg(++counter);
        test::runSync(db.transaction(std::function<void(SqlExecutor &)>([id](SqlExecutor &ex) {
            auto m = MessagesCompanion::insert(id, user(3), device(user(3), 0), QStringLiteral("g0"), false, MessageChannel::tolvicOff,
                                               MessageType::text);
            m.seenMessage = false;
            ex.insert(m, InsertMode::insertOrIgnore);
            for (int u = 0; u < kGroupMembers; ++u) {
                for (int d = 0; d < kDevicesPerUser; ++d)
                    ex.insert(MessageRecipientsCompanion::insert(id + QStringLiteral("-%1-%2").arg(u).arg(d), id, user(u),
                                                                 device(user(u), d), MessageRecipientStatus::delivered),
                              InsertMode::insertOrIgnore);
            }
            ex.insert(TextMessagesCompanion::insert(id, QStringLiteral("hello")), InsertMode::insertOrReplace);
            ConversationsCompanion touched;
            // A new time moves g0 up in the conversation list, which sorts by updated_at first.
            touched.updatedAt = Timestamp::now();
            ex.update(touched, Query(QStringLiteral("\"id\" = ?"), {QStringLiteral("g0")}));
        })));
    }
}

void BM_ConversationList(benchmark::State &state)
{
    Database &db = fixture().db(state.range(0));
    std::size_t rows = 0;
    for (auto _ : state)
        rows = test::runSync(db.select(Query(QString::fromLatin1(kConversationList), {kMe}))).size();
    // Should be equal for both arguments, as the indexes may change the speed but not the result.
    state.counters["rows"] = double(rows);
}
// UseRealTime goes by the wall clock instead of this thread's CPU time, so waiting for the disk
// counts too.
BENCHMARK(BM_ConversationList)->ArgName("indexes")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnreadCounts(benchmark::State &state)
{
    Database &db = fixture().db(state.range(0));
    std::int64_t unread = 0;
    for (auto _ : state) {
        // Reset in each iteration, so the counter reports one pass's total rather than a sum that
        // grows with the number of iterations.
        unread = 0;
        for (const QueryRow &row : test::runSync(db.select(Query(QString::fromLatin1(kUnreadCounts), {kMe}))))
            unread += row.toInt(QStringLiteral("unread"));
    }
    state.counters["unread"] = double(unread);
}
BENCHMARK(BM_UnreadCounts)->ArgName("indexes")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The counts as the program reads them: kept by the database's triggers at every write.
void BM_KeptUnreadCounts(benchmark::State &state)
{
    Database &db = fixture().db(state.range(0));
    std::int64_t unread = 0;
    for (auto _ : state) {
        unread = 0;
        for (const QueryRow &row : test::runSync(db.select(unread_counts::allConversations())))
            unread += unread_counts::map(row).unread;
    }
    // On the same data this equals the counter of BM_UnreadCounts, which gives a quick check that
    // the triggers kept up.
    state.counters["unread"] = double(unread);
}
BENCHMARK(BM_KeptUnreadCounts)->ArgName("indexes")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Last, so that the reads above see the same data in both files (rounds in random order: run the
// inserts apart, --benchmark_filter=Insert).
BENCHMARK(BM_InsertIncomingMessage)->ArgName("indexes")->Arg(0)->Arg(1)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Builds the files before the benchmarks start; otherwise the first one to run would set them
    // up within its own call.
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
