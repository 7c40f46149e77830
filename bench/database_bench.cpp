// Times the database on a realistic file: 50,000 messages and about 1,000,000 recipient rows.
// Run: build/dev/bench/database_bench [--benchmark_min_time=1]
#include "support/run_task.h"
#include "backend/database/database.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>
#include <random>

using namespace tolvic;

namespace {

constexpr int kGroupMembers = 25;
constexpr int kDevicesPerUser = 3;
constexpr int kGroupMessages = 10'134;      // x 75 recipient rows
constexpr int kDirectMessages = 39'866;     // x 6 recipient rows (two users, three devices each)
constexpr int kDirectConversations = 300;
constexpr int kOtherGroups = 40;            // groups without messages

const QString kMe = QStringLiteral("me");

QString user(int i) { return i == 0 ? kMe : QStringLiteral("u%1").arg(i); }
QString device(const QString &userId, int d) { return userId + QStringLiteral("-d%1").arg(d); }

void recipients(SqlExecutor &ex, const QString &messageId, const std::vector<QString> &users, const QString &sender, std::mt19937 &rng,
                std::int64_t &rowId)
{
    std::uniform_int_distribution<int> pct(0, 99);
    for (const QString &u : users) {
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

void generate(SqlExecutor &ex)
{
    std::mt19937 rng(42);
    std::int64_t rowId = 0;
    const Timestamp base = Timestamp::fromMicrosecondsSinceEpoch(1'690'000'000'000'000);
    std::vector<QString> groupUsers;
    for (int i = 0; i < kGroupMembers; ++i)
        groupUsers.push_back(user(i));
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
    for (int g = 1; g <= kOtherGroups; ++g)
        conversation(QStringLiteral("g%1").arg(g), ConversationType::group, groupUsers);
    for (int c = 0; c < kDirectConversations; ++c)
        conversation(QStringLiteral("d%1").arg(c), ConversationType::oneToOne, {kMe, user(kGroupMembers + c)});

    auto addMessage = [&](const QString &id, const QString &conversationId, const QString &sender, std::int64_t offsetMicros) {
        auto m = MessagesCompanion::insert(id, sender, device(sender, 0), conversationId, false, MessageChannel::tolvicOff, MessageType::text);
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

struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<Database> plain;
    std::shared_ptr<Database> indexed;

    Fixture()
    {
        QElapsedTimer timer;
        timer.start();
        auto base = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("BENCH"), QStringLiteral("plain"), dir.path()));
        // Opening adds the query indexes; the data goes in without them, which is faster.
        dropIndexes(*base);
        test::runSync(base->transaction(std::function<void(SqlExecutor &)>(&generate)));
        const auto counts = test::runSync(base->select(Query("SELECT (SELECT count(*) FROM message) AS m, (SELECT count(*) FROM message_recipient) AS r")));
        std::fprintf(stderr, "generated %lld messages, %lld recipient rows in %.1f s\n", (long long)counts.front().toInt(QStringLiteral("m")),
                     (long long)counts.front().toInt(QStringLiteral("r")), double(timer.elapsed()) / 1000.0);
        test::runSync(base->close());
        base.reset();
        QFile::copy(QDir(dir.path()).filePath(QStringLiteral("BENCH-USER-plain.db")), QDir(dir.path()).filePath(QStringLiteral("BENCH-USER-indexed.db")));
        // The copy gets the indexes as every opened file does; the original has them dropped again.
        indexed = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("BENCH"), QStringLiteral("indexed"), dir.path()));
        test::runSync(indexed->execute(Query("ANALYZE")));
        plain = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("BENCH"), QStringLiteral("plain"), dir.path()));
        dropIndexes(*plain);
        test::runSync(plain->execute(Query("ANALYZE")));
        std::fprintf(stderr, "ready after %.1f s\n", double(timer.elapsed()) / 1000.0);
    }

    static void dropIndexes(Database &db)
    {
        test::runSync(db.execute(Query("DROP INDEX IF EXISTS message_conversation_created")));
        test::runSync(db.execute(Query("DROP INDEX IF EXISTS message_recipient_message")));
        test::runSync(db.execute(Query("DROP INDEX IF EXISTS message_recipient_user_status")));
    }

    Database &db(std::int64_t withIndexes) { return withIndexes ? *indexed : *plain; }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

const char *kConversationList = R"sql(
SELECT c.*, lm.id AS last_id, lm.created_at AS last_created_at, lm.sender_id AS last_sender_id,
       (lm.sender_id = ?1 AND EXISTS (SELECT 1 FROM message_recipient r WHERE r.message_id = lm.id AND r.status = 0)) AS last_read
FROM conversation c
LEFT JOIN message lm ON lm.id = (SELECT m.id FROM message m WHERE m.conversation_id = c.id ORDER BY m.created_at DESC LIMIT 1)
WHERE c.deleted_at IS NULL AND (c.type = 1 OR EXISTS (SELECT 1 FROM message m2 WHERE m2.conversation_id = c.id))
ORDER BY c.updated_at DESC, c.created_at DESC, c.id DESC)sql";

const char *kUnreadCounts = R"sql(
SELECT conversation_id, count(*) AS unread FROM message
WHERE sender_id != ?1 AND id NOT IN (SELECT message_id FROM message_recipient WHERE user_id = ?1 AND status = 0)
GROUP BY conversation_id)sql";

void BM_InsertIncomingMessage(benchmark::State &state)
{
    Database &db = fixture().db(state.range(0));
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
                    ex.insert(MessageRecipientsCompanion::insert(id + QStringLiteral("-%1-%2").arg(u).arg(d), id, user(u), device(user(u), d),
                                                                 MessageRecipientStatus::delivered),
                              InsertMode::insertOrIgnore);
            }
            ex.insert(TextMessagesCompanion::insert(id, QStringLiteral("hello")), InsertMode::insertOrReplace);
            ConversationsCompanion touched;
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
    state.counters["rows"] = double(rows);
}
BENCHMARK(BM_ConversationList)->ArgName("indexes")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnreadCounts(benchmark::State &state)
{
    Database &db = fixture().db(state.range(0));
    std::int64_t unread = 0;
    for (auto _ : state) {
        unread = 0;
        for (const QueryRow &row : test::runSync(db.select(Query(QString::fromLatin1(kUnreadCounts), {kMe}))))
            unread += row.toInt(QStringLiteral("unread"));
    }
    state.counters["unread"] = double(unread);
}
BENCHMARK(BM_UnreadCounts)->ArgName("indexes")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Last, so that the reads above see the same data in both files.
BENCHMARK(BM_InsertIncomingMessage)->ArgName("indexes")->Arg(0)->Arg(1)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
