// The hot reads of the message screens on a generated user database of 10,000 and of 100,000
// messages (argument): a page of 50 messages of a conversation with their text, mention and
// attachment rows; the unread counts of every conversation; the read/delivered status of an own
// message. Each through the real path (posted to the database worker and awaited).
//
// The file: 40 conversations (10 groups of 25 members with 3 devices each, 30 one-to-one with
// two users of 3 devices); a fifth of the messages in groups; one text row per message, a mention
// in every tenth, an attachment row in every twentieth; recipient rows for every member device;
// every message of others but the last 20 of a conversation read by the signed-in user. Every
// conversation has its row and its member rows (the signed-in user admin of the groups), every
// user a row: the partners of one-to-one conversations are contacts, the other group members
// group contacts.

#include "support/run_task.h"

#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/database/contact_order.h"
#include "backend/repository/conversations/conversation_reads.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/conversations/unread_counts.h"
#include "backend/repository/session/user_repository.h"

#include "backend/logger.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace tolvic {
namespace {

using test::runSync;

constexpr int kGroups = 10;
constexpr int kDirect = 30;
constexpr int kGroupMembers = 25;
constexpr int kDevices = 3;
const QString kMe = QStringLiteral("me");

struct Conversation {
    QString id;
    std::vector<QString> users;
};

QString device(const QString &user, int d)
{
    return user + QStringLiteral("-d%1").arg(d);
}

struct Generated {
    QTemporaryDir dir;
    std::shared_ptr<Database> database;
    std::vector<Conversation> conversations;
    QString ownMessage; // a group message of the signed-in user
    QString busiest;    // the conversation of the page
};

void exec(sqlite3 *db, const char *sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        qFatal("%s: %s", sql, sqlite3_errmsg(db));
}

std::unique_ptr<Generated> generate(int messages)
{
    auto g = std::make_unique<Generated>();
    // Creates the file with the schema and the query indexes, as a sign-in does.
    {
        auto database = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("BENCH"), kMe, g->dir.path()));
        runSync(database->select(Query(QStringLiteral("SELECT 1"))));
        runSync(database->close());
    }
    for (int i = 0; i < kGroups; ++i) {
        Conversation c{QStringLiteral("group-%1").arg(i), {kMe}};
        for (int m = 1; m < kGroupMembers; ++m)
            c.users.push_back(QStringLiteral("u%1-%2").arg(i).arg(m));
        g->conversations.push_back(c);
    }
    for (int i = 0; i < kDirect; ++i)
        g->conversations.push_back(Conversation{QStringLiteral("direct-%1").arg(i), {kMe, QStringLiteral("p%1").arg(i)}});
    g->busiest = g->conversations.front().id;

    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(QDir(g->dir.path()).filePath(QStringLiteral("BENCH-USER-me.db"))).constData(), &db);
    // The contacts' index is in the order of this collation (ANALYZE reads it).
    ContactOrder::registerCollation(db);
    exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; BEGIN");
    sqlite3_stmt *message = nullptr;
    sqlite3_stmt *text = nullptr;
    sqlite3_stmt *mention = nullptr;
    sqlite3_stmt *attachment = nullptr;
    sqlite3_stmt *recipient = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO message (id, sender_id, sender_device_id, conversation_id, sent_read_receipt, created_at, updated_at, channel, type) "
        "VALUES (?, ?, ?, ?, 0, ?, ?, 1, 0)",
        -1, &message, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO text_message (message_id, text) VALUES (?, 'a line of ordinary chat text')", -1, &text, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO text_message_mention (text_message_id, user_id, start_index, length) VALUES (?, 'me', 0, 3)", -1,
                       &mention, nullptr);
    sqlite3_prepare_v2(
        db,
        "INSERT INTO attachment_message (message_id, filename, aes_key, hmac_key, mime_type, attachment_id, thumbnail_id, is_locked, "
        "is_upload, upload_status, download_status) VALUES (?, 'f.png', 'k', 'k', 'image/png', 'a', '', 1, 0, 0, 0)",
        -1, &attachment, nullptr);
    sqlite3_prepare_v2(
        db,
        "INSERT INTO message_recipient (id, message_id, user_id, device_id, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        -1, &recipient, nullptr);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> direct(kGroups, kGroups + kDirect - 1);
    std::uniform_int_distribution<int> group(0, kGroups - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::map<QString, int> perConversation;
    std::int64_t recipientId = 0;
    for (int i = 0; i < messages; ++i) {
        const Conversation &c = g->conversations[std::size_t(percent(rng) < 20 ? group(rng) : direct(rng))];
        const QString &sender = c.users[std::size_t(percent(rng)) % c.users.size()];
        const QByteArray id = QStringLiteral("m%1").arg(i).toUtf8();
        const QByteArray at = Timestamp::fromMillisecondsSinceEpoch(1'700'000'000'000 + std::int64_t(i) * 1000).toSql().toUtf8();
        const QByteArray senderBytes = sender.toUtf8();
        const QByteArray senderDevice = device(sender, 0).toUtf8();
        const QByteArray conversation = c.id.toUtf8();
        sqlite3_bind_text(message, 1, id.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 2, senderBytes.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 3, senderDevice.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 4, conversation.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 5, at.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 6, at.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_step(message);
        sqlite3_reset(message);
        sqlite3_bind_text(text, 1, id.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_step(text);
        sqlite3_reset(text);
        const std::int64_t textId = sqlite3_last_insert_rowid(db);
        if (i % 10 == 0) {
            sqlite3_bind_int64(mention, 1, textId);
            sqlite3_step(mention);
            sqlite3_reset(mention);
        }
        if (i % 20 == 0) {
            sqlite3_bind_text(attachment, 1, id.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_step(attachment);
            sqlite3_reset(attachment);
        }
        if (sender == kMe && g->ownMessage.isEmpty() && c.users.size() > 2)
            g->ownMessage = QString::fromUtf8(id);
        ++perConversation[c.id];
        for (const QString &user : c.users) {
            for (int d = 0; d < kDevices; ++d) {
                if (user == sender && d == 0)
                    continue;
                const QByteArray rid = QByteArray::number(++recipientId);
                const QByteArray userBytes = user.toUtf8();
                const QByteArray deviceBytes = device(user, d).toUtf8();
                // Status is decided below for the signed-in user's rows; others read half the time.
                const int status = user == kMe ? 1 : (percent(rng) < 50 ? 0 : 1);
                sqlite3_bind_text(recipient, 1, rid.constData(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(recipient, 2, id.constData(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(recipient, 3, userBytes.constData(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(recipient, 4, deviceBytes.constData(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(recipient, 5, status);
                sqlite3_bind_text(recipient, 6, at.constData(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(recipient, 7, at.constData(), -1, SQLITE_TRANSIENT);
                sqlite3_step(recipient);
                sqlite3_reset(recipient);
            }
        }
    }
    // Everything of others is read by the signed-in user's first device, but the last 20 of each conversation.
    exec(db, "UPDATE message_recipient SET status = 0 WHERE user_id = 'me' AND device_id = 'me-d0' AND message_id IN "
             "(SELECT id FROM (SELECT id, row_number() OVER (PARTITION BY conversation_id ORDER BY created_at DESC) AS position "
             "FROM message WHERE sender_id <> 'me') WHERE position > 20)");
    // The conversations with their members and users, each conversation last updated by its last message.
    exec(db, "INSERT INTO conversation (id, type, title, created_at, updated_at) "
             "SELECT conversation_id, CASE WHEN conversation_id LIKE 'group-%' THEN 1 ELSE 0 END, "
             "CASE WHEN conversation_id LIKE 'group-%' THEN 'Group ' || conversation_id END, min(created_at), max(created_at) "
             "FROM message GROUP BY conversation_id");
    sqlite3_stmt *member = nullptr;
    sqlite3_stmt *user = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO conversation_member (id, user_id, conversation_id, status, created_at, updated_at) "
                       "VALUES (?1 || '_' || ?2, ?2, ?1, ?3, '2023-01-01T00:00:00.000Z', '2023-01-01T00:00:00.000Z')",
                       -1, &member, nullptr);
    sqlite3_prepare_v2(
        db,
        "INSERT OR IGNORE INTO user (id, first_name, last_name, email, contact_status_id, created_at, updated_at) "
        "VALUES (?1, 'First ' || ?1, 'Last', ?1 || '@bench.test', ?2, '2023-01-01T00:00:00.000Z', '2023-01-01T00:00:00.000Z')",
        -1, &user, nullptr);
    for (const Conversation &c : g->conversations) {
        const bool isGroup = c.users.size() > 2;
        const QByteArray conversation = c.id.toUtf8();
        for (const QString &u : c.users) {
            const QByteArray userBytes = u.toUtf8();
            sqlite3_bind_text(member, 1, conversation.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(member, 2, userBytes.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(member, 3, isGroup && u == kMe ? 1 : 0);
            sqlite3_step(member);
            sqlite3_reset(member);
            sqlite3_bind_text(user, 1, userBytes.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(user, 2, isGroup ? 4 : 3);
            sqlite3_step(user);
            sqlite3_reset(user);
        }
    }
    for (sqlite3_stmt *statement : {message, text, mention, attachment, recipient, member, user})
        sqlite3_finalize(statement);
    exec(db, "COMMIT; ANALYZE");
    sqlite3_close(db);
    g->database = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("BENCH"), kMe, g->dir.path()));
    return g;
}

Generated &world(int messages)
{
    static std::map<int, std::unique_ptr<Generated>> worlds;
    auto &slot = worlds[messages];
    if (!slot)
        slot = generate(messages);
    return *slot;
}

QString marks(int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QStringLiteral("?");
    return list.join(QLatin1Char(','));
}

// The page the message list shows, with the typed rows of its messages.
void BM_PageOfFiftyWithTheirRows(benchmark::State &state)
{
    Generated &g = world(int(state.range(0)));
    std::size_t rows = 0;
    for (auto _ : state) {
        const std::vector<Message> page = runSync(g.database->get<Message>(
            Query(QStringLiteral("SELECT * FROM message WHERE conversation_id = ? ORDER BY created_at DESC LIMIT 50"), g.busiest)));
        std::vector<SqlValue> ids;
        for (const Message &m : page)
            ids.emplace_back(m.id);
        const Query texts(QStringLiteral("SELECT * FROM text_message WHERE message_id IN (") + marks(int(ids.size())) + QLatin1Char(')'),
                          ids);
        const std::vector<TextMessage> textRows = runSync(g.database->get<TextMessage>(texts));
        std::vector<SqlValue> textIds;
        for (const TextMessage &t : textRows)
            textIds.emplace_back(t.id);
        const std::vector<TextMessageMention> mentions = runSync(g.database->get<TextMessageMention>(Query(
            QStringLiteral("SELECT * FROM text_message_mention WHERE text_message_id IN (") + marks(int(textIds.size())) + QLatin1Char(')'),
            textIds)));
        const std::vector<AttachmentMessage> attachments = runSync(g.database->get<AttachmentMessage>(Query(
            QStringLiteral("SELECT * FROM attachment_message WHERE message_id IN (") + marks(int(ids.size())) + QLatin1Char(')'), ids)));
        rows = page.size() + textRows.size() + mentions.size() + attachments.size();
    }
    state.counters["rows"] = double(rows);
}

// The unread count of one conversation: messages of others for which the signed-in user has no
// read recipient row. Form 0 as the words say it (NOT IN a sub-select, which SQLite builds anew
// from every read row of the user for each count); form 1 the same set with NOT EXISTS, one index
// probe per message of the conversation (the recipient index on user, status and message).
Query unreadQuery(int form, const QString &conversationId)
{
    if (form == 0)
        return Query(QStringLiteral("SELECT count(id) AS unread FROM message WHERE conversation_id = ? AND sender_id <> ? AND id NOT IN "
                                    "(SELECT message_id FROM message_recipient WHERE user_id = ? AND status = 0)"),
                     conversationId, kMe, kMe);
    return Query(QStringLiteral("SELECT count(id) AS unread FROM message m WHERE conversation_id = ? AND sender_id <> ? AND NOT EXISTS "
                                "(SELECT 1 FROM message_recipient r WHERE r.user_id = ? AND r.status = 0 AND r.message_id = m.id)"),
                 conversationId, kMe, kMe);
}

// Every conversation's unread count, as each tile asks for its own. Arguments: messages, form
// (0 and 1 as above; 2 the counts the database keeps, one read per conversation; 3 the same, all
// conversations in one read).
void BM_UnreadCountsOfEveryConversation(benchmark::State &state)
{
    Generated &g = world(int(state.range(0)));
    const int form = int(state.range(1));
    std::int64_t total = 0;
    for (auto _ : state) {
        total = 0;
        if (form == 3) {
            for (const unread_counts::UnreadCount &count : runSync(unread_counts::fetch(g.database)))
                total += count.unread;
            continue;
        }
        for (const Conversation &c : g.conversations) {
            const auto rows = runSync(g.database->select(form == 2 ? unread_counts::ofConversation(c.id) : unreadQuery(form, c.id)));
            total += rows.front().toInt(QStringLiteral("unread"));
        }
    }
    state.counters["unread"] = double(total);
    if (form >= 2) {
        std::int64_t plain = 0;
        for (const Conversation &c : g.conversations)
            plain += runSync(g.database->select(unreadQuery(1, c.id))).front().toInt(QStringLiteral("unread"));
        if (plain != total)
            state.SkipWithError("the kept counts differ from the plain query");
    }
}

// What keeping the counts costs a write: one received group message (a message row, 75 recipient
// rows, its text row) stored in one transaction, into the file of 10,000 messages. Argument 1 with
// the counting triggers, 0 after they were dropped (run last: the file is not counted afterwards).
void BM_StoreOneGroupMessage(benchmark::State &state)
{
    Generated &g = world(10'000);
    if (state.range(0) == 0) {
        for (const char *trigger :
             {"message_unread_insert", "message_unread_delete", "message_unread_update", "message_recipient_unread_insert",
              "message_recipient_unread_delete", "message_recipient_unread_update"})
            runSync(g.database->execute(Query(QStringLiteral("DROP TRIGGER IF EXISTS ") + QString::fromLatin1(trigger))));
    }
    const Conversation &group = g.conversations.front();
    static int counter = 0;
    for (auto _ : state) {
        const QString id = QStringLiteral("new-%1").arg(++counter);
        const QString sender = group.users[1];
        const std::vector<QString> users = group.users;
        runSync(g.database->transaction([id, sender, users, conversation = group.id](SqlExecutor &ex) {
            MessagesCompanion m =
                MessagesCompanion::insert(id, sender, device(sender, 0), conversation, false, MessageChannel::tolvicOff, MessageType::text);
            ex.insert(m, InsertMode::insertOrIgnore);
            for (const QString &user : users) {
                for (int d = 0; d < kDevices; ++d) {
                    if (user == sender && d == 0)
                        continue;
                    ex.insert(MessageRecipientsCompanion::insert(id + QStringLiteral("-%1-%2").arg(user).arg(d), id, user, device(user, d),
                                                                 MessageRecipientStatus::delivered),
                              InsertMode::insertOrIgnore);
                }
            }
            ex.insert(TextMessagesCompanion::insert(id, QStringLiteral("hello")), InsertMode::insertOrReplace);
        }));
    }
}

// The sent status of an own group message (78 recipient rows) and whether it was read.
void BM_StatusOfAnOwnMessage(benchmark::State &state)
{
    Generated &g = world(int(state.range(0)));
    ManualClock clock;
    UserSession session;
    session.userId = kMe;
    session.deviceId = device(kMe, 0);
    session.database = g.database;
    session.scope = std::make_shared<TaskScope>(QStringLiteral("bench"));
    auto messages = std::make_shared<MessageRepositoryImpl>(session, clock);
    for (auto _ : state) {
        const std::vector<MessageRecipient> recipients = runSync(
            g.database->get<MessageRecipient>(Query(QStringLiteral("SELECT * FROM message_recipient WHERE message_id = ?"), g.ownMessage)));
        benchmark::DoNotOptimize(MessageRepositoryImpl::_mapRecipientsToSentStatus(recipients));
        benchmark::DoNotOptimize(runSync(messages->isMessageRead(g.ownMessage)));
    }
    runSync(session.scope->close());
}

// The conversation, member and contact screens' reads through their repositories.
struct Repositories {
    explicit Repositories(Generated &g)
    {
        session.userId = kMe;
        session.deviceId = device(kMe, 0);
        session.database = g.database;
        session.scope = std::make_shared<TaskScope>(QStringLiteral("bench"));
        conversations = std::make_unique<ConversationRepositoryImpl>(session, nullptr, clock);
        users = std::make_unique<UserRepositoryImpl>(session, clock);
    }
    ~Repositories() { runSync(session.scope->close()); }

    ManualClock clock;
    UserSession session;
    std::unique_ptr<ConversationRepositoryImpl> conversations;
    std::unique_ptr<UserRepositoryImpl> users;
};

// The conversation list: groups and conversations with a message, newest first.
void BM_ConversationList(benchmark::State &state)
{
    Generated &g = world(int(state.range(0)));
    Repositories r(g);
    std::size_t rows = 0;
    for (auto _ : state)
        rows = runSync(r.conversations->fetchConversations().get()).size();
    state.counters["rows"] = double(rows);
}

// The sidebar's one live read: the newest 60 conversations of the list (all 40 here) with what
// their tiles show, as ConversationReads gives it.
void BM_ConversationListAsShown(benchmark::State &state)
{
    Generated &g = world(int(state.range(0)));
    Repositories r(g);
    const ConversationReads reads(g.database);
    const auto conversations = r.conversations->fetchConversations();
    std::size_t rows = 0;
    for (auto _ : state)
        rows = runSync(reads.namedConversations(conversations, kMe, 60).get()).size();
    state.counters["rows"] = double(rows);
}

// The read a tile made of its newest message before the list read it for every tile: zero or one
// row, with whether the message was read.
MappedSelectQuery<bool> newestMessageAsATileReadIt(std::shared_ptr<Database> database, const QString &conversationId)
{
    Query query(QStringLiteral("SELECT m.\"sender_id\" = ? AS last_is_mine, m.\"created_at\" AS last_created_at, EXISTS (SELECT 1 FROM "
                               "message_recipient r WHERE r.\"message_id\" = m.\"id\" AND r.\"status\" = ?) AS last_is_read "
                               "FROM message m WHERE m.\"conversation_id\" = ? ORDER BY m.\"created_at\" DESC LIMIT 1"),
                kMe, code(MessageRecipientStatus::read), conversationId);
    return MappedSelectQuery<bool>(std::move(database), std::move(query),
                                   [](const QueryRow &row) { return row.toInt(QStringLiteral("last_is_read")) != 0; });
}

// A tile's own reads for every conversation: its unread count and its newest message with
// whether it was read, one conversation after the other (what the tiles read again after a
// write to the tables those reads watch).
void BM_TileReadsOfEveryConversation(benchmark::State &state)
{
    Generated &g = world(int(state.range(0)));
    Repositories r(g);
    std::int64_t unread = 0;
    for (auto _ : state) {
        unread = 0;
        for (const Conversation &c : g.conversations) {
            unread += runSync(r.conversations->fetchUnreadMessages(c.id).getSingle());
            benchmark::DoNotOptimize(runSync(newestMessageAsATileReadIt(g.database, c.id).get()));
        }
    }
    state.counters["unread"] = double(unread);
}

// A group's members with their users (25).
void BM_GroupMembers(benchmark::State &state)
{
    Generated &g = world(int(state.range(0)));
    Repositories r(g);
    std::size_t rows = 0;
    for (auto _ : state)
        rows = runSync(r.conversations->fetchConversationMembers(g.busiest).get()).size();
    state.counters["rows"] = double(rows);
}

// The contact list: added users by first name.
void BM_ContactList(benchmark::State &state)
{
    Generated &g = world(int(state.range(0)));
    Repositories r(g);
    std::size_t rows = 0;
    for (auto _ : state)
        rows = runSync(r.users->getAllUsers().get()).size();
    state.counters["rows"] = double(rows);
}

} // namespace
} // namespace tolvic

BENCHMARK(tolvic::BM_ConversationList)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(tolvic::BM_ConversationListAsShown)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(tolvic::BM_TileReadsOfEveryConversation)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(tolvic::BM_GroupMembers)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(tolvic::BM_ContactList)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(tolvic::BM_PageOfFiftyWithTheirRows)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(tolvic::BM_UnreadCountsOfEveryConversation)
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->Args({10'000, 2})
    ->Args({100'000, 2})
    ->Args({10'000, 3})
    ->Args({100'000, 3})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(tolvic::BM_StatusOfAnOwnMessage)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(tolvic::BM_StoreOneGroupMessage)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // As in a release run: no log lines on the measured road.
    tolvic::Logger::setLevel(tolvic::LogLevel::off);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
