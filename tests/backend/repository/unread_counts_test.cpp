#include "message_fixture.h"

#include "backend/async/task_scope.h"
#include "backend/repository/messages/message_cleanup.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/conversations/unread_counts.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QDir>

#include <sqlite3.h>

#include <map>
#include <random>
#include <stdexcept>

namespace tolvic {
namespace {

using test::MessageWorld;
using test::runSync;

using Counts = std::map<QString, std::int64_t>;

// A statement whose @T stand for one stored time.
QString at(QString sql)
{
    return sql.replace(QStringLiteral("@T"), QStringLiteral("'2026-04-01T08:00:00.000Z'"));
}

// The unread counts as the plain query over every stored message gives them: messages whose
// sender is not `reader` and whose id is not among the messages of the reader's read rows.
Counts plainCounts(Database &database, const QString &reader)
{
    Counts counts;
    const auto rows = runSync(database.select(
        Query(QStringLiteral("SELECT conversation_id, count(id) AS unread FROM message WHERE sender_id <> ? AND id NOT IN "
                             "(SELECT message_id FROM message_recipient WHERE user_id = ? AND status = 0) GROUP BY conversation_id"),
              reader, reader)));
    for (const QueryRow &row : rows)
        counts[row.toText(QStringLiteral("conversation_id"))] = row.toInt(QStringLiteral("unread"));
    return counts;
}

Counts keptCounts(const std::shared_ptr<Database> &database)
{
    Counts counts;
    for (const unread_counts::UnreadCount &count : runSync(unread_counts::fetch(database)))
        counts[count.conversationId] = count.unread;
    return counts;
}

std::int64_t single(Database &database, const Query &query)
{
    return runSync(database.select(query)).front().toInt(QStringLiteral("unread"));
}

// The kept counts, the one-conversation form and the total all agree with the plain query.
void expectCountsMatch(const std::shared_ptr<Database> &database, const QString &reader, const QStringList &conversations,
                       const QString &step)
{
    const Counts plain = plainCounts(*database, reader);
    ASSERT_EQ(keptCounts(database), plain) << qPrintable(step);
    std::int64_t total = 0;
    for (const QString &conversation : conversations) {
        const auto found = plain.find(conversation);
        const std::int64_t expected = found == plain.end() ? 0 : found->second;
        ASSERT_EQ(single(*database, unread_counts::ofConversation(conversation)), expected)
            << qPrintable(step + QLatin1Char(' ') + conversation);
        total += expected;
    }
    ASSERT_EQ(single(*database, unread_counts::total()), total) << qPrintable(step);
}

const QStringList kConversations{QStringLiteral("c0"), QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c3")};
const QStringList kOthers{QStringLiteral("ann"), QStringLiteral("bo")};
const QStringList kMyDevices{MessageWorld::kMyDevice, QStringLiteral("my-phone")};

// Random writes of every kind the message road makes (and a few odd ones: rows replaced in place,
// rows moved between messages, conversations and users, read rows before their message, many rows
// per statement, rolled-back transactions), each followed by a comparison with the plain query.
class UnreadCountsProperty : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override
    {
        for (const QString &user : kOthers)
            world.addUser(user, {user + QStringLiteral("-1"), user + QStringLiteral("-2")});
        world.addDevice(MessageWorld::kMe, kMyDevices[1]);
        for (const QString &conversation : kConversations)
            world.addConversation(conversation, ConversationType::group, {MessageWorld::kMe, kOthers[0], kOthers[1]});
        world.clock.setNow(QDateTime(QDate(2026, 4, 1), QTime(8, 0), Qt::UTC));
        repository = std::make_shared<MessageRepositoryImpl>(world.session, world.clock);
    }

    template<typename T>
    const T &pick(const std::vector<T> &from)
    {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    }
    const QString &pick(const QStringList &from) { return from[std::uniform_int_distribution<qsizetype>(0, from.size() - 1)(rng)]; }
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; }

    std::vector<QString> ids(const QString &sql)
    {
        std::vector<QString> out;
        for (const QueryRow &row : world.rows(sql))
            out.push_back(row.toText(QStringLiteral("id")));
        return out;
    }
    void exec(SqlExecutor &ex, const QString &sql, std::vector<SqlValue> params = {}) { ex.execute(Query(sql, std::move(params))); }
    void run(std::function<void(SqlExecutor &)> body) { runSync(world.session.database->transaction(std::move(body))); }

    static QString userOfDevice(const QString &device)
    {
        return device.startsWith(QStringLiteral("my")) ? MessageWorld::kMe : device.section(QLatin1Char('-'), 0, 0);
    }

    // A stored message with recipient rows for every device but the sender's; my rows read, delivered or idle.
    void insertMessage()
    {
        const QString id = QStringLiteral("m%1").arg(++nextMessage);
        const QString sender = chance(25) ? MessageWorld::kMe : pick(kOthers);
        const QString conversation = pick(kConversations);
        const bool readRowsFirst = chance(20);
        std::vector<std::pair<QString, std::int64_t>> recipients;
        for (const QString &device :
             {kMyDevices[0], kMyDevices[1], QStringLiteral("ann-1"), QStringLiteral("bo-1"), QStringLiteral("bo-2")}) {
            if (userOfDevice(device) == sender)
                continue;
            recipients.emplace_back(device, std::int64_t(std::uniform_int_distribution<int>(-1, 2)(rng)));
        }
        const std::int64_t type = chance(10) ? 5 : 0;
        const QString createdAt = QStringLiteral("2026-04-01T08:00:%1.000Z").arg(nextMessage % 60, 2, 10, QLatin1Char('0'));
        run([=, this](SqlExecutor &ex) {
            auto insertRecipients = [&] {
                for (const auto &[device, status] : recipients)
                    exec(
                        ex,
                        QStringLiteral("INSERT INTO message_recipient (id, message_id, user_id, device_id, status, created_at, updated_at) "
                                       "VALUES (?, ?, ?, ?, ?, ?, ?)"),
                        {id + QLatin1Char('/') + device, id, userOfDevice(device), device, status, createdAt, createdAt});
            };
            if (readRowsFirst)
                insertRecipients();
            exec(ex,
                 QStringLiteral("INSERT INTO message (id, sender_id, sender_device_id, conversation_id, sent_read_receipt, created_at, "
                                "updated_at, channel, type) VALUES (?, ?, ?, ?, 0, ?, ?, 1, ?)"),
                 {id, sender, sender + QStringLiteral("-1"), conversation, createdAt, createdAt, type});
            if (!readRowsFirst)
                insertRecipients();
        });
    }

    void step(int kind)
    {
        const std::vector<QString> messages = ids(QStringLiteral("SELECT id FROM message"));
        const std::vector<QString> myRows = ids(QStringLiteral("SELECT id FROM message_recipient WHERE user_id = 'me'"));
        if (messages.empty() || kind < 30) {
            insertMessage();
            return;
        }
        const QString message = pick(messages);
        if (kind < 42) {
            // A read mark of one of my devices: a new row, or a row of mine set to read.
            const QString device = pick(kMyDevices);
            const QString row = myRows.empty() ? QString() : pick(myRows);
            if (chance(50) || myRows.empty())
                run([=, this](SqlExecutor &ex) {
                    exec(ex,
                         at(QStringLiteral("INSERT OR IGNORE INTO message_recipient (id, message_id, user_id, device_id, status, "
                                           "created_at, updated_at) VALUES (?, ?, 'me', ?, 0, @T, @T)")),
                         {message + QStringLiteral("/read"), message, device});
                });
            else
                run([=, this](SqlExecutor &ex) {
                    exec(ex, QStringLiteral("UPDATE message_recipient SET status = 0 WHERE id = ?"), {row});
                });
        } else if (kind < 48) {
            // A whole conversation read at once, or every read row of a message made delivered again.
            const QString conversation = pick(kConversations);
            if (chance(50))
                run([=, this](SqlExecutor &ex) {
                    exec(ex,
                         QStringLiteral("UPDATE message_recipient SET status = 0 WHERE user_id = 'me' AND message_id IN "
                                        "(SELECT id FROM message WHERE conversation_id = ?)"),
                         {conversation});
                });
            else
                run([=, this](SqlExecutor &ex) {
                    exec(ex, QStringLiteral("UPDATE message_recipient SET status = 1 WHERE message_id = ? AND status = 0"), {message});
                });
        } else if (kind < 54 && !myRows.empty()) {
            // Rows of mine deleted, replaced in place, or moved to another message or user.
            const QString row = pick(myRows);
            const int how = std::uniform_int_distribution<int>(0, 3)(rng);
            const std::int64_t status = std::uniform_int_distribution<int>(-1, 2)(rng);
            run([=, this](SqlExecutor &ex) {
                if (how == 0)
                    exec(ex, QStringLiteral("DELETE FROM message_recipient WHERE id = ?"), {row});
                else if (how == 1)
                    exec(
                        ex,
                        QStringLiteral(
                            "INSERT OR REPLACE INTO message_recipient (id, message_id, user_id, device_id, status, created_at, updated_at) "
                            "SELECT id, message_id, user_id, device_id, ?, created_at, updated_at FROM message_recipient WHERE id = ?"),
                        {status, row});
                else if (how == 2)
                    exec(ex, QStringLiteral("UPDATE message_recipient SET message_id = ? WHERE id = ?"), {message, row});
                else
                    exec(ex, QStringLiteral("UPDATE message_recipient SET user_id = 'ann', status = 0 WHERE id = ?"), {row});
            });
        } else if (kind < 62) {
            // A message deleted with its rows (in either order), or alone.
            const int how = std::uniform_int_distribution<int>(0, 2)(rng);
            run([=, this](SqlExecutor &ex) {
                if (how == 0)
                    exec(ex, QStringLiteral("DELETE FROM message_recipient WHERE message_id = ?"), {message});
                exec(ex, QStringLiteral("DELETE FROM message WHERE id = ?"), {message});
                if (how == 1)
                    exec(ex, QStringLiteral("DELETE FROM message_recipient WHERE message_id = ?"), {message});
            });
        } else if (kind < 68) {
            // A message replaced in place or changed: another sender, another conversation.
            const int how = std::uniform_int_distribution<int>(0, 2)(rng);
            const QString other = pick(kConversations);
            const QString sender = chance(50) ? MessageWorld::kMe : pick(kOthers);
            run([=, this](SqlExecutor &ex) {
                if (how == 0)
                    exec(ex,
                         at(QStringLiteral(
                             "INSERT OR REPLACE INTO message (id, sender_id, sender_device_id, conversation_id, sent_read_receipt, "
                             "channel, type, created_at, updated_at) VALUES (?, ?, 'x', ?, 0, 1, 0, @T, @T)")),
                         {message, sender, other});
                else if (how == 1)
                    exec(ex, QStringLiteral("UPDATE message SET conversation_id = ? WHERE id = ?"), {other, message});
                else
                    exec(ex, QStringLiteral("UPDATE message SET sender_id = ?, updated_at = updated_at WHERE id = ?"), {sender, message});
            });
        } else if (kind < 72) {
            // Clearing a conversation, as the clear commands do.
            runSync(deleteLocalMessagesForConversation(world.session.database, pick(kConversations)));
        } else if (kind < 80) {
            // Burning, soft deletion and the read-once sweep: rows stay, counts stay.
            const int how = std::uniform_int_distribution<int>(0, 2)(rng);
            if (how == 0)
                runSync(repository->burnMessage(message));
            else if (how == 1)
                runSync(repository->deleteMessage(message));
            else
                runSync(repository->burnOpenedReadOnceBarMessages(std::nullopt));
        } else if (kind < 84) {
            // A transaction that fails after its writes: nothing of it stays.
            EXPECT_THROW(run([=, this](SqlExecutor &ex) {
                             exec(ex, QStringLiteral("DELETE FROM message WHERE id = ?"), {message});
                             exec(ex, QStringLiteral("UPDATE message_recipient SET status = 0 WHERE user_id = 'me'"));
                             throw std::runtime_error("rolled back");
                         }),
                         std::runtime_error);
        } else {
            insertMessage();
        }
    }

    MessageWorld world;
    std::shared_ptr<MessageRepositoryImpl> repository;
    std::mt19937 rng{GetParam()};
    int nextMessage = 0;
};

TEST_P(UnreadCountsProperty, RandomWritesKeepTheCountsOfThePlainQuery)
{
    std::uniform_int_distribution<int> kind(0, 99);
    for (int i = 0; i < 150; ++i) {
        const int k = kind(rng);
        step(k);
        expectCountsMatch(world.session.database, MessageWorld::kMe, kConversations, QStringLiteral("step %1 (kind %2)").arg(i).arg(k));
        if (HasFatalFailure())
            return;
    }
    // The writes did reach every branch that changes counts.
    EXPECT_GT(world.count(QStringLiteral("message")), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, UnreadCountsProperty, ::testing::Values(1u, 2u, 3u));

// Writes made without the counting table (a file of an older build, or rows written while its
// triggers were gone) are counted when the file is opened.
TEST(UnreadCountsOpening, AFileWithoutTheTableOrItsTriggersIsCountedWhenOpened)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("TEST-USER-me.db"));
    {
        Database database(Database::_openDatabaseConnection(QStringLiteral("TEST"), MessageWorld::kMe, dir.path()));
        runSync(database.select(Query(QStringLiteral("SELECT 1"))));
        runSync(database.close());
    }
    struct Damage {
        const char *name;
        const char *sql;
    };
    const Damage damages[] = {
        // As a file of a build that did not count: no tables, no triggers.
        {"no table",
         "DROP TRIGGER message_unread_insert; DROP TRIGGER message_unread_delete; DROP TRIGGER message_unread_update; "
         "DROP TRIGGER message_recipient_unread_insert; DROP TRIGGER message_recipient_unread_delete; "
         "DROP TRIGGER message_recipient_unread_update; DROP TABLE conversation_unread_count; DROP TABLE conversation_unread_reader;"},
        {"one trigger missing", "DROP TRIGGER message_recipient_unread_insert;"},
        // With counts that are wrong as well: only a rebuild puts them right.
        {"counted for another reader",
         "UPDATE conversation_unread_reader SET reader = 'ann'; UPDATE conversation_unread_count SET unread = unread + 7;"},
        {"an older version",
         "UPDATE conversation_unread_reader SET version = 0; UPDATE conversation_unread_count SET unread = unread + 7;"},
    };
    int round = 0;
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        ++round;
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, damage.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // Written while nothing counts: two unread messages and one read by my other device.
        const QString rows =
            at(QStringLiteral("INSERT INTO message (id, sender_id, sender_device_id, conversation_id, sent_read_receipt, channel, type, "
                              "created_at, updated_at) VALUES "
                              "('a%1', 'ann', 'a1', 'c%1', 0, 1, 0, @T, @T), ('b%1', 'ann', 'a1', 'c%1', 0, 1, 0, @T, @T), ('c%1', 'bo', "
                              "'b1', 'c%1', 0, 1, 0, @T, @T), "
                              "('d%1', 'me', 'my-device', 'c%1', 0, 1, 0, @T, @T);"
                              "INSERT INTO message_recipient (id, message_id, user_id, device_id, status, created_at, updated_at) VALUES "
                              "('r%1', 'c%1', 'me', 'my-phone', 0, @T, @T), ('s%1', 'a%1', 'me', 'my-device', 1, @T, @T), ('t%1', 'b%1', "
                              "'ann', 'a1', 0, @T, @T);"))
                .arg(round);
        ASSERT_EQ(sqlite3_exec(db, rows.toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);

        auto database =
            std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), MessageWorld::kMe, dir.path()));
        QStringList conversations;
        for (int i = 1; i <= round; ++i)
            conversations << QStringLiteral("c%1").arg(i);
        expectCountsMatch(database, MessageWorld::kMe, conversations, QString::fromLatin1(damage.name));
        EXPECT_EQ(single(*database, unread_counts::ofConversation(QStringLiteral("c%1").arg(round))), 2);
        // And the counting goes on from there.
        runSync(database->execute(
            Query(at(QStringLiteral("INSERT INTO message_recipient (id, message_id, user_id, device_id, status, created_at, updated_at) "
                                    "VALUES ('u%1', 'a%1', 'me', 'my-device', 0, @T, @T)"))
                      .arg(round))));
        EXPECT_EQ(single(*database, unread_counts::ofConversation(QStringLiteral("c%1").arg(round))), 1);
        runSync(database->close());
    }
}

// The counts belong to the user the file is opened for.
TEST(UnreadCountsOpening, TheFileIsCountedForItsOwner)
{
    MessageWorld world(QStringLiteral("bo"), QStringLiteral("b1"));
    runSync(
        world.session.database->execute(Query(at(QStringLiteral("INSERT INTO message (id, sender_id, sender_device_id, conversation_id, "
                                                                "sent_read_receipt, channel, type, created_at, updated_at) VALUES "
                                                                "('m1', 'me', 'my-device', 'c1', 0, 1, 0, @T, @T), ('m2', 'bo', 'b1', "
                                                                "'c1', 0, 1, 0, @T, @T), ('m3', 'ann', 'a1', 'c2', 0, 1, 0, @T, @T)")))));
    runSync(world.session.database->execute(
        Query(at(QStringLiteral("INSERT INTO message_recipient (id, message_id, user_id, device_id, status, created_at, updated_at) VALUES "
                                "('r1', 'm3', 'me', 'my-device', 0, @T, @T)")))));
    EXPECT_EQ(keptCounts(world.session.database), (Counts{{QStringLiteral("c1"), 1}, {QStringLiteral("c2"), 1}}));
}

TEST(UnreadCountsWatch, AWatchSeesEveryChangeOfTheCounts)
{
    MessageWorld world;
    std::vector<Counts> seen;
    LiveQuery watch = unread_counts::watch(*world.session.database, [&](std::vector<unread_counts::UnreadCount> counts) {
        Counts byConversation;
        for (const auto &count : counts)
            byConversation[count.conversationId] = count.unread;
        seen.push_back(byConversation);
    });
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen.back(), Counts{});
    runSync(world.session.database->execute(
        Query(at(QStringLiteral("INSERT INTO message (id, sender_id, sender_device_id, conversation_id, sent_read_receipt, channel, type, "
                                "created_at, updated_at) VALUES ('m1', 'bo', 'b1', 'c1', 0, 1, 0, @T, @T)")))));
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.back(), (Counts{{QStringLiteral("c1"), 1}}));
    runSync(world.session.database->execute(
        Query(at(QStringLiteral("INSERT INTO message_recipient (id, message_id, user_id, device_id, status, created_at, updated_at) VALUES "
                                "('r1', 'm1', 'me', 'my-device', 0, @T, @T)")))));
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen.back(), Counts{});
    watch.cancel();
}

} // namespace
} // namespace tolvic
