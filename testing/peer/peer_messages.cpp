/*
 * Drives the message engine of a signed-in peer by command and shows what it stored. A typical
 * command calls the message repository, awaits it, reads the affected rows straight from the local
 * database and emits them as one JSON event. Sends return no id, so a shared helper looks up the
 * newest own row once the send has finished. The waiting commands poll or watch the database up to
 * a deadline and report a timeout in "ok". Between commands the object remembers the conversation
 * it shows, which decides what is burned on the next change of view.
 */
#include "peer_messages.h"

#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/database/database.h"
#include "backend/native/media_duration.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/messages/read_once_bar_message_view_registry.h"
#include "backend/repository/sync/ws_repository.h"
#include "backend/service_registry.h"
#include "backend/prefs.h"
#include "backend/util/attachment_storage.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <qcoro/qcorotimer.h>

#include <atomic>
#include <chrono>
#include <ctime>

namespace tolvic::peer {

namespace {

// A value that is not an integer, a real or a text, SQL NULL above all, comes out as JSON null.
// Integers are kept as integers and do not pass through double, so large ids and times stay exact.
QJsonValue jsonOf(const SqlValue &value)
{
    if (const auto *integer = std::get_if<std::int64_t>(&value))
        return QJsonValue(static_cast<qint64>(*integer));
    if (const auto *real = std::get_if<double>(&value))
        return QJsonValue(*real);
    if (const auto *text = std::get_if<QString>(&value))
        return QJsonValue(*text);
    return QJsonValue(QJsonValue::Null);
}

// The keys are the column names of the result, so an alias in the SQL becomes the key in the
// event. Two columns of the same name would leave just the later one.
QJsonObject objectOf(const QueryRow &row)
{
    QJsonObject object;
    for (std::size_t i = 0; i < row.size(); ++i)
        object.insert(row.nameAt(i), jsonOf(row.at(i)));
    return object;
}

// One message as the test reads it: its row, its text and mentions, its call record, its group
// notice, its save request, its recipient rows.
QJsonObject describeMessage(SqlExecutor &ex, const QueryRow &messageRow)
{
    // The further selects run on the same executor as the caller's, so inside a transaction the
    // message and its dependent rows belong to one state of the database.
    QJsonObject message = objectOf(messageRow);
    const QString id = messageRow.toText(QStringLiteral("id"));
    const auto texts = ex.select(Query(QStringLiteral("SELECT id, text FROM text_message WHERE message_id = ?"), id)).rows;
    // The parts "text", "call", "system" and "request" are added when their table has a row for
    // this message. A reader can therefore tell the kind of message by which key is present.
    if (!texts.empty()) {
        message.insert(QStringLiteral("text"), texts.front().toText(QStringLiteral("text")));
        QJsonArray mentions;
        for (const QueryRow &row : ex.select(Query(QStringLiteral("SELECT user_id, start_index, length FROM text_message_mention WHERE "
                                                                  "text_message_id = ? ORDER BY start_index"),
                                                   texts.front().toInt(QStringLiteral("id"))))
                                       .rows)
            mentions.append(objectOf(row));
        // A text message without mentions gets an empty array here; a message that has no text row
        // has no "mentions" key at all.
        message.insert(QStringLiteral("mentions"), mentions);
    }
    const auto calls =
        ex.select(Query(QStringLiteral("SELECT duration, is_video_call, reason FROM call_history_message WHERE message_id = ?"), id)).rows;
    if (!calls.empty())
        message.insert(QStringLiteral("call"), objectOf(calls.front()));
    const auto notices = ex.select(Query(QStringLiteral("SELECT type, subject_user_id FROM system_message WHERE message_id = ?"), id)).rows;
    if (!notices.empty())
        message.insert(QStringLiteral("system"), objectOf(notices.front()));
    const auto requests =
        ex.select(Query(QStringLiteral("SELECT type, referenced_message_id FROM request_message WHERE message_id = ?"), id)).rows;
    if (!requests.empty())
        message.insert(QStringLiteral("request"), objectOf(requests.front()));
    QJsonArray recipients;
    for (const QueryRow &row :
         ex.select(Query(QStringLiteral("SELECT device_id, user_id, status, delivered_at, read_at FROM message_recipient "
                                        "WHERE message_id = ? ORDER BY device_id"),
                         id))
             .rows)
        recipients.append(objectOf(row));
    // Inserted even when empty, so "recipients" can be read without first checking for the key.
    message.insert(QStringLiteral("recipients"), recipients);
    return message;
}

// The machine's monotonic clock (CLOCK_MONOTONIC) in milliseconds, as the screen driver tells
// its times: the same clock in every process of the machine.
double monotonicMs()
{
    // Seconds and nanoseconds are both brought to milliseconds: 12 s and 345000000 ns give 12000 +
    // 345 = 12345.0. Double keeps the fraction below one millisecond.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

QJsonObject ok(const QString &event)
{
    return QJsonObject{{"event", event}, {"ok", true}};
}

// For outcomes a command expects and reports itself, such as a timeout or a bad argument. A
// missing sign-in is thrown instead.
QJsonObject failed(const QString &event, const QString &message)
{
    return QJsonObject{{"event", event}, {"ok", false}, {"error", message}};
}

std::shared_ptr<Database> signedInDatabase()
{
    std::shared_ptr<Database> database = ServiceRegistry::instance().tryFind<Database>();
    if (!database)
        throw TextException(QStringLiteral("Nobody is signed in"));
    return database;
}

std::shared_ptr<MessageRepository> signedInMessages()
{
    std::shared_ptr<MessageRepository> messages = ServiceRegistry::instance().tryFind<MessageRepository>();
    if (!messages)
        throw TextException(QStringLiteral("Nobody is signed in"));
    return messages;
}

// Runs in a transaction because one message is put together from several selects; separate reads
// could mix the state before and after a write. An unknown id gives an empty object, which
// messageEvent turns into "ok": false.
QCoro::Task<QJsonObject> readMessage(std::shared_ptr<Database> database, QString messageId)
{
    std::function<QJsonObject(SqlExecutor &)> body = [messageId](SqlExecutor &ex) {
        const auto rows = ex.select(Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), messageId)).rows;
        if (rows.empty())
            return QJsonObject();
        return describeMessage(ex, rows.front());
    };
    QJsonObject message = co_await database->transaction(body);
    co_return message;
}

// Lists the messages by rowid, thus by their place in the local table and not by a time column. A
// single transaction covers the whole list, so no message appears half updated beside the others.
QCoro::Task<QJsonArray> readConversation(std::shared_ptr<Database> database, QString conversationId)
{
    std::function<QJsonArray(SqlExecutor &)> body = [conversationId](SqlExecutor &ex) {
        QJsonArray out;
        for (const QueryRow &row :
             ex.select(Query(QStringLiteral("SELECT * FROM message WHERE conversation_id = ? ORDER BY rowid"), conversationId)).rows)
            out.append(describeMessage(ex, row));
        return out;
    };
    QJsonArray messages = co_await database->transaction(body);
    co_return messages;
}

// The query has to name its count "n". The database and the query are taken by value, so the
// coroutine frame keeps both alive while the select is pending.
QCoro::Task<std::int64_t> countOf(std::shared_ptr<Database> database, Query query)
{
    std::vector<QueryRow> rows = co_await database->select(query);
    const std::int64_t n = rows.empty() ? 0 : rows.front().toInt(QStringLiteral("n"));
    co_return n;
}

// Polls `query` (a count as "n") until it reaches `wanted` or the time runs out.
QCoro::Task<bool> waitForCount(Query query, std::int64_t wanted, int timeoutMs)
{
    // The count is read before the clock is tested, so even a timeout of 0 gets one look at the
    // database. Reaching more than the wanted number counts as success: waiting for 3 while the
    // count jumps from 2 to 5 returns true.
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // Looked up in each round, so a sign-out in the middle of the wait surfaces as the
        // lookup's error and not as a plain timeout.
        std::shared_ptr<Database> database = signedInDatabase();
        const std::int64_t n = co_await countOf(database, query);
        if (n >= wanted)
            co_return true;
        if (timer.elapsed() > timeoutMs)
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    }
}

// A missing "text" becomes an empty string. Mentions are assigned only when the key is there, so
// leaving the key out and giving an empty array can produce different payloads.
TextPayload textOf(const QJsonObject &options)
{
    TextPayload text;
    text.text = options.value(QStringLiteral("text")).toString();
    if (options.contains(QStringLiteral("mentions"))) {
        QList<UserMention> mentions;
        for (const QJsonValue &value : options.value(QStringLiteral("mentions")).toArray()) {
            const QJsonObject m = value.toObject();
            mentions.append(UserMention{m.value(QStringLiteral("userId")).toString(), m.value(QStringLiteral("startIndex")).toInt(),
                                        m.value(QStringLiteral("length")).toInt()});
        }
        text.mentions = mentions;
    }
    return text;
}

// No "burn" key means no burn duration. A given number must equal one of the supported durations
// in milliseconds; it is not rounded to the nearest, and an unsupported one throws.
std::optional<BurnDuration> burnOf(const QJsonObject &options)
{
    if (!options.contains(QStringLiteral("burn")))
        return std::nullopt;
    const std::int64_t ms = options.value(QStringLiteral("burn")).toInteger();
    for (BurnDuration duration : kBurnDurations) {
        if (value(duration) == ms)
            return duration;
    }
    throw TextException(QStringLiteral("No burn duration of %1 ms").arg(ms));
}

QJsonObject sentEvent(const QString &messageId)
{
    return QJsonObject{{"event", "send"}, {"ok", true}, {"messageId", messageId}};
}

// An empty object is readMessage's sign for "not found", so "ok" tells whether the row exists. The
// waiting commands overwrite it with the outcome of the wait.
QJsonObject messageEvent(const QString &event, const QJsonObject &message)
{
    return QJsonObject{{"event", event}, {"ok", !message.isEmpty()}, {"message", message}};
}

QJsonObject messagesEvent(const QString &event, const QString &conversationId, const QJsonArray &messages)
{
    return QJsonObject{{"event", event}, {"ok", true}, {"conversationId", conversationId}, {"messages", messages}};
}

QJsonObject notificationEvent(const QString &body, const QString &conversationId, const QString &title)
{
    return QJsonObject{{"event", "notification"}, {"body", body}, {"conversationId", conversationId}, {"title", title}};
}

// The session is reachable through the concrete implementation only, hence the cast; with another
// implementation the id is empty.
QString ownDeviceId(const std::shared_ptr<MessageRepository> &messages)
{
    const auto impl = std::dynamic_pointer_cast<MessageRepositoryImpl>(messages);
    return impl ? impl->session().deviceId : QString();
}

// The sends answer nothing: the newest own message of the conversation is the one just sent. Reports
// it as the send event of that name.
QCoro::Task<> reportSent(QString conversationId, std::shared_ptr<MessageRepository> messages, QString eventName)
{
    // Filtering by the own device keeps a message that arrives right after the send from being
    // taken for the one just sent. It still names the newest own row, so two sends to one
    // conversation must not overlap.
    const Query newest(
        QStringLiteral("SELECT id FROM message WHERE conversation_id = ? AND sender_device_id = ? ORDER BY rowid DESC LIMIT 1"),
        conversationId, ownDeviceId(messages));
    std::shared_ptr<Database> database = signedInDatabase();
    std::vector<QueryRow> rows = co_await database->select(newest);
    // When no row matches, the event still goes out as "ok" with an empty messageId, so a caller
    // has to look at the id as well.
    QJsonObject event = sentEvent(rows.empty() ? QString() : rows.front().toText(QStringLiteral("id")));
    // sentEvent puts in "send"; the name of the actual command replaces it so that the answers to
    // different sends can be told apart.
    event.insert(QStringLiteral("event"), eventName);
    emitEvent(event);
}

} // namespace

QCoro::Task<> PeerNotifications::init()
{
    co_return;
}

// Turns a notification into an event line, so a test can read what would have been shown. It has
// no "ok" key, since it answers no command and can come between a command and its answer.
QCoro::Task<> PeerNotifications::showIncomingMessageNotification(QString body, QString conversationId, QString title)
{
    emitEvent(notificationEvent(body, conversationId, title));
    co_return;
}

// The clock may be null, in which case "advance" is refused. The closures below hold a plain
// "this", so this object must outlive the table's use of them.
PeerMessages::PeerMessages(Peer &peer, ManualClock *clock, QObject *parent)
    : QObject(parent)
    , m_clock(clock)
{
    auto &commands = peer.commands();
    const auto add = [&](const char *name, int count, QCoro::Task<> (PeerMessages::*method)(QStringList)) {
        commands[QString::fromLatin1(name)] = {count,
                                               [this, method](QStringList arguments) { return (this->*method)(std::move(arguments)); }};
    };
    add("send", 2, &PeerMessages::send);
    add("show", 1, &PeerMessages::show);
    add("messages", 1, &PeerMessages::messages);
    add("receive", 3, &PeerMessages::receive);
    add("wait-message", 3, &PeerMessages::waitMessage);
    add("wait-column", 3, &PeerMessages::waitColumn);
    add("wait-recipient", 4, &PeerMessages::waitRecipient);
    add("wait-idle", 1, &PeerMessages::waitIdle);
    add("read", 1, &PeerMessages::read);
    add("open", 1, &PeerMessages::open);
    add("burn", 1, &PeerMessages::burn);
    // The method is called remove because delete is a reserved word in C++.
    add("delete", 1, &PeerMessages::remove);
    add("view", 1, &PeerMessages::view);
    add("sweep", 0, &PeerMessages::sweep);
    add("advance", 1, &PeerMessages::advance);
    add("retry-due", 0, &PeerMessages::retryDue);
    add("watch-socket", 1, &PeerMessages::watchSocket);
    add("forget-sessions", 1, &PeerMessages::forgetSessions);
    add("sessions", 1, &PeerMessages::sessions);
    add("send-file", 2, &PeerMessages::sendFile);
    add("send-file-on", 2, &PeerMessages::sendProtectedFile);
    // Shares its method with "send-file"; the method tells the two apart by the number of
    // arguments.
    add("send-file-thumb", 3, &PeerMessages::sendFile);
    add("send-file-named", 3, &PeerMessages::sendFileNamed);
    add("attachments", 2, &PeerMessages::attachments);
    add("call-history", 4, &PeerMessages::callHistory);
    add("request-save", 2, &PeerMessages::requestSave);
    add("send-giphy", 2, &PeerMessages::sendGiphy);
    add("send-location", 3, &PeerMessages::sendLocation);
    add("send-command", 3, &PeerMessages::sendCommand);
}

// The second argument is a JSON object of options. Text that does not parse gives an empty object,
// which means an empty text, no burn duration, no quote and the tolvicOff channel, and not an
// error.
QCoro::Task<> PeerMessages::send(QStringList arguments)
{
    const QString conversationId = arguments.at(0);
    const QJsonObject options = QJsonDocument::fromJson(arguments.at(1).toUtf8()).object();
    std::shared_ptr<MessageRepository> messages = signedInMessages();
    const MessageChannel channel =
        options.value(QStringLiteral("channel")).toString() == QLatin1String("on") ? MessageChannel::tolvicOn : MessageChannel::tolvicOff;
    std::optional<QString> quote;
    if (options.contains(QStringLiteral("quote")))
        quote = options.value(QStringLiteral("quote")).toString();
    // textOf and burnOf are evaluated before the repository is entered, so an unsupported burn
    // duration throws while nothing has been sent yet.
    QCoro::Task<> sending = messages->sendTextMessage(conversationId, textOf(options), burnOf(options), channel, std::nullopt, quote);
    co_await std::move(sending);
    // This must follow the finished send: the lookup takes the newest own row and would otherwise
    // report the message before it.
    QCoro::Task<> reporting = reportSent(conversationId, messages, QStringLiteral("send"));
    co_await std::move(reporting);
}

QCoro::Task<> PeerMessages::show(QStringList arguments)
{
    std::shared_ptr<Database> database = signedInDatabase();
    const QJsonObject message = co_await readMessage(database, arguments.at(0));
    emitEvent(messageEvent(QStringLiteral("show"), message));
}

QCoro::Task<> PeerMessages::messages(QStringList arguments)
{
    std::shared_ptr<Database> database = signedInDatabase();
    const QJsonArray messages = co_await readConversation(database, arguments.at(0));
    emitEvent(messagesEvent(QStringLiteral("messages"), arguments.at(0), messages));
}

// Waits for a total and not for new arrivals: with two messages already stored, waiting for one
// more takes the number 3. After a timeout the event still lists what is there, with "ok" set to
// false.
QCoro::Task<> PeerMessages::receive(QStringList arguments)
{
    const QString conversationId = arguments.at(0);
    const Query query(QStringLiteral("SELECT count(*) AS n FROM message WHERE conversation_id = ?"), conversationId);
    const bool reached = co_await waitForCount(query, arguments.at(1).toLongLong(), arguments.at(2).toInt());
    std::shared_ptr<Database> database = signedInDatabase();
    const QJsonArray messages = co_await readConversation(database, conversationId);
    QJsonObject event = messagesEvent(QStringLiteral("receive"), conversationId, messages);
    event.insert(QStringLiteral("ok"), reached);
    emitEvent(event);
}

QCoro::Task<> PeerMessages::waitMessage(QStringList arguments)
{
    // A live query: it runs again as soon as a write to its tables is committed, so the time it
    // sees the row first is the time the row was stored (no polling interval in between).
    struct Seen {
        QString messageId;
        // Negative until the row is first seen. The monotonic clock gives no negative time, so -1
        // cannot be mistaken for a real one.
        double atMs = -1;
    };
    // Shared between this coroutine and the query's callback, which runs while the coroutine
    // sleeps. The callback holds its own reference, so a late call would still write to valid
    // memory.
    const auto seen = std::make_shared<Seen>();
    // Taken before the query is set up, so the time needed for the setup is part of the measured
    // wait.
    const double waitedFromMs = monotonicMs();
    std::shared_ptr<Database> database = signedInDatabase();
    // The oldest message with this exact text wins. A message stored before the command with the
    // same text therefore ends the wait at once, so a test should use a text of its own for each
    // wait.
    const LiveQuery watch =
        database->watchRows(Query(QStringLiteral("SELECT m.id AS id FROM message m JOIN text_message t ON t.message_id = m.id "
                                                 "WHERE m.conversation_id = ? AND t.text = ? ORDER BY m.rowid LIMIT 1"),
                                  arguments.at(0), arguments.at(1)),
                            [seen](std::vector<QueryRow> rows) {
                                // The query can fire again for later writes; the check on atMs
                                // keeps the time and id of the first sighting.
                                if (seen->atMs < 0 && !rows.empty()) {
                                    seen->atMs = monotonicMs();
                                    seen->messageId = rows.front().toText(QStringLiteral("id"));
                                }
                            });
    // From here any row stored is seen: a caller that must send only once the wait is live waits
    // for this line.
    QJsonObject started = ok(QStringLiteral("wait-message-started"));
    started.insert(QStringLiteral("waitedFromMs"), waitedFromMs);
    emitEvent(started);
    QElapsedTimer timer;
    timer.start();
    // The sleep hands control back to the event loop, which the callback needs in order to run.
    // Its 5 ms delay the answer at most and leave storedAtMs as it is, since the callback sets
    // that.
    while (seen->atMs < 0 && timer.elapsed() <= arguments.at(2).toInt())
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    if (seen->atMs < 0) {
        emitEvent(failed(QStringLiteral("wait-message"), QStringLiteral("No such message")));
        co_return;
    }
    QJsonObject event = ok(QStringLiteral("wait-message"));
    event.insert(QStringLiteral("messageId"), seen->messageId);
    event.insert(QStringLiteral("waitedFromMs"), waitedFromMs);
    // Both times come from the same clock, so their difference is the latency: 1000.0 and 1012.5
    // mean that the row was seen 12.5 ms after the wait began.
    event.insert(QStringLiteral("storedAtMs"), seen->atMs);
    emitEvent(event);
}

QCoro::Task<> PeerMessages::waitColumn(QStringList arguments)
{
    // The column name is checked against the table's own columns before it goes into the text.
    const QString column = arguments.at(1);
    if (!Table<Message>::column(column)) {
        emitEvent(failed(QStringLiteral("wait-column"), QStringLiteral("No such column")));
        co_return;
    }
    // SQL cannot bind an identifier to a placeholder, so the column name has to be joined into the
    // text; the id, being a value, is bound.
    const Query query(QStringLiteral("SELECT count(*) AS n FROM message WHERE id = ? AND \"") + column + QStringLiteral("\" IS NOT NULL"),
                      arguments.at(0));
    const bool reached = co_await waitForCount(query, 1, arguments.at(2).toInt());
    std::shared_ptr<Database> database = signedInDatabase();
    const QJsonObject message = co_await readMessage(database, arguments.at(0));
    QJsonObject event = messageEvent(QStringLiteral("wait-column"), message);
    // messageEvent has set "ok" by whether the row exists. A message that exists but whose column
    // is still null must count as a failed wait, so the result of the wait replaces it.
    event.insert(QStringLiteral("ok"), reached);
    emitEvent(event);
}

// The status has to be equal, not merely reached: a recipient that has already moved on to another
// status does not match, and a status held for less than the 50 ms between two polls can be
// missed.
QCoro::Task<> PeerMessages::waitRecipient(QStringList arguments)
{
    const Query query(QStringLiteral("SELECT count(*) AS n FROM message_recipient WHERE message_id = ? AND device_id = ? AND status = ?"),
                      arguments.at(0), arguments.at(1), arguments.at(2).toLongLong());
    const bool reached = co_await waitForCount(query, 1, arguments.at(3).toInt());
    std::shared_ptr<Database> database = signedInDatabase();
    const QJsonObject message = co_await readMessage(database, arguments.at(0));
    QJsonObject event = messageEvent(QStringLiteral("wait-recipient"), message);
    event.insert(QStringLiteral("ok"), reached);
    emitEvent(event);
}

QCoro::Task<> PeerMessages::waitIdle(QStringList arguments)
{
    // Both queues are counted in one statement and thus in one state of the database. Counted one
    // after the other, a row that moves from encrypting to sending in between could be missed, and
    // the peer would look idle too early.
    const Query query(QStringLiteral("SELECT (SELECT count(*) FROM message_to_encrypt) + (SELECT count(*) FROM message_to_send) AS n"));
    QElapsedTimer timer;
    timer.start();
    bool idle = false;
    std::int64_t left = 0;
    // "left" keeps the count of the last read. With one row to encrypt and three to send it is 4,
    // and the wait goes on until it is 0 or the time is up.
    while (timer.elapsed() <= arguments.at(0).toInt()) {
        std::shared_ptr<Database> database = signedInDatabase();
        left = co_await countOf(database, query);
        if (left == 0) {
            idle = true;
            break;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    }
    QJsonObject event = ok(QStringLiteral("wait-idle"));
    event.insert(QStringLiteral("ok"), idle);
    // What was still queued when the wait ended: the rows to encrypt and the rows to send.
    event.insert(QStringLiteral("left"), qint64(left));
    emitEvent(event);
}

QCoro::Task<> PeerMessages::read(QStringList arguments)
{
    std::shared_ptr<MessageRepository> messages = signedInMessages();
    QCoro::Task<> reading = messages->markAsRead(arguments.at(0));
    co_await std::move(reading);
    emitEvent(ok(QStringLiteral("read")));
}

// The row is read back after the opening has finished, so the event shows the state that opening
// left behind and not the one before.
QCoro::Task<> PeerMessages::open(QStringList arguments)
{
    std::shared_ptr<MessageRepository> messages = signedInMessages();
    QCoro::Task<> opening = messages->openBurnMessage(arguments.at(0));
    co_await std::move(opening);
    std::shared_ptr<Database> database = signedInDatabase();
    const QJsonObject message = co_await readMessage(database, arguments.at(0));
    emitEvent(messageEvent(QStringLiteral("open"), message));
}

// Two answers in one event: "changed" is the repository's own result, while "ok" says whether a
// row with this id can still be read afterwards.
QCoro::Task<> PeerMessages::burn(QStringList arguments)
{
    std::shared_ptr<MessageRepository> messages = signedInMessages();
    QCoro::Task<bool> burning = messages->burnMessage(arguments.at(0));
    const bool changed = co_await std::move(burning);
    std::shared_ptr<Database> database = signedInDatabase();
    const QJsonObject message = co_await readMessage(database, arguments.at(0));
    QJsonObject event = messageEvent(QStringLiteral("burn"), message);
    event.insert(QStringLiteral("changed"), changed);
    emitEvent(event);
}

QCoro::Task<> PeerMessages::remove(QStringList arguments)
{
    std::shared_ptr<MessageRepository> messages = signedInMessages();
    QCoro::Task<> deleting = messages->deleteMessage(arguments.at(0));
    co_await std::move(deleting);
    emitEvent(ok(QStringLiteral("delete")));
}

QCoro::Task<> PeerMessages::view(QStringList arguments)
{
    // As the message list does: register the new conversation, then burn the read-once messages
    // of the one it showed unless another list still shows it.
    const QString previous = m_shownConversation;
    // "-" stands for leaving the message list without opening another conversation.
    const QString next = arguments.at(0) == QLatin1String("-") ? QString() : arguments.at(0);
    // The owner's address serves as the identity of this peer's list in the registry, so leaving
    // has to pass the same pointer that entering did.
    if (next.isEmpty())
        ReadOnceBarMessageViewRegistry::unregisterOwner(m_viewOwner.get());
    else
        ReadOnceBarMessageViewRegistry::registerOwner(next, m_viewOwner.get());
    // Updated before the first co_await, so a view command that starts while the burning below is
    // still pending already finds the new conversation as its previous one.
    m_shownConversation = next;
    // Going from A to B burns the opened read-once messages of A, provided no list still has A
    // open. Viewing B again does nothing, as previous and next are equal, and the first view of
    // all has no previous one.
    if (!previous.isEmpty() && previous != next && !ReadOnceBarMessageViewRegistry::isConversationOpen(previous)) {
        std::shared_ptr<MessageRepository> messages = signedInMessages();
        QCoro::Task<> sweeping = messages->burnOpenedReadOnceBarMessages(previous);
        co_await std::move(sweeping);
    }
    emitEvent(ok(QStringLiteral("view")));
}

// Calls the burning without a conversation id, in contrast to the change of view, which passes the
// one being left.
QCoro::Task<> PeerMessages::sweep(QStringList)
{
    std::shared_ptr<MessageRepository> messages = signedInMessages();
    QCoro::Task<> sweeping = messages->burnOpenedReadOnceBarMessages();
    co_await std::move(sweeping);
    emitEvent(ok(QStringLiteral("sweep")));
}

QCoro::Task<> PeerMessages::advance(QStringList arguments)
{
    // Real time cannot be moved, so a peer without a manual clock reports a failure and leaves
    // everything as it was.
    if (!m_clock) {
        emitEvent(failed(QStringLiteral("advance"), QStringLiteral("The peer runs on the real clock")));
        co_return;
    }
    m_clock->advance(std::chrono::milliseconds(arguments.at(0).toLongLong()));
    QJsonObject event = ok(QStringLiteral("advance"));
    // Read back from the clock after the step, so a test can reckon with the peer's new time and
    // need not add up the steps itself.
    event.insert(QStringLiteral("now"), m_clock->nowUtc().toString(Qt::ISODateWithMs));
    emitEvent(event);
}

QCoro::Task<> PeerMessages::retryDue(QStringList)
{
    // nextRetryIn is called on the concrete implementation, hence the cast; any other repository
    // is turned down with an error of its own.
    const auto messages = std::dynamic_pointer_cast<MessageRepositoryImpl>(signedInMessages());
    if (!messages)
        throw TextException(QStringLiteral("The messages are not the engine's own"));
    QJsonObject event = ok(QStringLiteral("retry-due"));
    const std::optional<std::chrono::milliseconds> due = messages->nextRetryIn();
    // A default QJsonValue is null, so "inMs": null means that no retry is planned, while 0 would
    // mean one that is due now.
    event.insert(QStringLiteral("inMs"), due ? QJsonValue(qint64(due->count())) : QJsonValue());
    emitEvent(event);
    // Nothing is awaited here, but without a co_ keyword the function would not be a coroutine and
    // would have to build and return a Task itself.
    co_return;
}

namespace {

// Polls the socket's state every few milliseconds for `forMs`, telling each change.
QCoro::Task<> watchConnection(std::weak_ptr<WsRepositoryImpl> weak, qint64 forMs)
{
    QElapsedTimer timer;
    timer.start();
    // Starts out empty, and an empty optional differs from both true and false, so the first look
    // is told even if the state does not change afterwards.
    std::optional<bool> last;
    while (timer.elapsed() <= forMs) {
        // The strong reference lasts for one round. Once the others have let go of the repository,
        // this watch holds it for no longer than the current sleep and then ends quietly.
        const std::shared_ptr<WsRepositoryImpl> ws = weak.lock();
        if (!ws)
            co_return;
        const bool connected = ws->isConnected();
        if (last != connected) {
            last = connected;
            QJsonObject event{{"event", "socket"}, {"connected", connected}};
            // The time is when the change was noticed, normally within a few milliseconds of it. A
            // drop and reconnect between two looks leaves no event.
            event.insert(QStringLiteral("atMs"), monotonicMs());
            emitEvent(event);
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
}

} // namespace

QCoro::Task<> PeerMessages::watchSocket(QStringList arguments)
{
    const auto ws = std::dynamic_pointer_cast<WsRepositoryImpl>(ServiceRegistry::instance().tryFind<WsRepository>());
    if (!ws)
        throw TextException(QStringLiteral("No realtime socket"));
    // Detached, so the command answers now while the watch goes on and its "socket" events mix
    // with those of later commands. QCoro tasks start running when called, so the first state is
    // told even before the "watch-socket" answer.
    startDetached(watchConnection(ws, arguments.at(0).toLongLong()), QStringLiteral("Watching the socket failed"));
    emitEvent(ok(QStringLiteral("watch-socket")));
    co_return;
}

// Works on the local table only and tells no other device. An unknown device id removes 0 rows and
// still counts as "ok", so a test that needs a session to be gone should look at "removed".
QCoro::Task<> PeerMessages::forgetSessions(QStringList arguments)
{
    const Query forget(QStringLiteral("DELETE FROM user_device_session WHERE device_id = ?"), arguments.at(0));
    std::shared_ptr<Database> database = signedInDatabase();
    const std::int64_t removed = co_await database->execute(forget);
    QJsonObject event = ok(QStringLiteral("forget-sessions"));
    event.insert(QStringLiteral("removed"), qint64(removed));
    emitEvent(event);
}

QCoro::Task<> PeerMessages::sessions(QStringList arguments)
{
    // Never the pickles: ids and state only.
    const Query query(
        QStringLiteral("SELECT id, device_id, session_id, invalid FROM user_device_session WHERE device_id = ? ORDER BY rowid"),
        arguments.at(0));
    std::shared_ptr<Database> database = signedInDatabase();
    std::vector<QueryRow> rows = co_await database->select(query);
    QJsonArray out;
    for (const QueryRow &row : rows)
        out.append(objectOf(row));
    QJsonObject event = ok(QStringLiteral("sessions"));
    event.insert(QStringLiteral("sessions"), out);
    emitEvent(event);
}

// The common path of the file commands, which differ in how they fill in the file, in the channel
// and in the event name. The name is passed along because the report must match the command that
// was given.
QCoro::Task<> PeerMessages::sendAttachment(QString conversationId, FileAttachment file, MessageChannel channel, QString event)
{
    std::shared_ptr<MessageRepository> messages = signedInMessages();
    QCoro::Task<> sending = messages->sendAttachmentMessage(conversationId, file, std::nullopt, channel);
    co_await std::move(sending);
    QCoro::Task<> reporting = reportSent(conversationId, messages, event);
    co_await std::move(reporting);
}

// Serves both "send-file" and "send-file-thumb", so the answer is named "send-file" for either
// one.
QCoro::Task<> PeerMessages::sendFile(QStringList arguments)
{
    FileAttachment file;
    file.path = arguments.at(1);
    // The name sent along is the last part of the path: "/tmp/a/photo.png" gives "photo.png".
    file.filename = QFileInfo(file.path).fileName();
    if (arguments.size() > 2)
        file.thumbPath = arguments.at(2);
    QCoro::Task<> sending = sendAttachment(arguments.at(0), file, MessageChannel::tolvicOff, QStringLiteral("send-file"));
    co_await std::move(sending);
}

// Differs from sendFile in the channel and the event name, and it takes no thumbnail.
QCoro::Task<> PeerMessages::sendProtectedFile(QStringList arguments)
{
    FileAttachment file;
    file.path = arguments.at(1);
    file.filename = QFileInfo(file.path).fileName();
    QCoro::Task<> sending = sendAttachment(arguments.at(0), file, MessageChannel::tolvicOn, QStringLiteral("send-file-on"));
    co_await std::move(sending);
}

QCoro::Task<> PeerMessages::sendFileNamed(QStringList arguments)
{
    FileAttachment file;
    file.path = arguments.at(1);
    // The name comes from the caller and need not match the file on disk, so names the local file
    // system could not hold can be sent too.
    file.filename = arguments.at(2);
    QCoro::Task<> sending = sendAttachment(arguments.at(0), file, MessageChannel::tolvicOff, QStringLiteral("send-file-named"));
    co_await std::move(sending);
}

QCoro::Task<> PeerMessages::attachments(QStringList arguments)
{
    // A row is judged by one status column only, the upload's or the download's, depending on
    // is_upload. The count spans the whole table, so the wanted number is a total over all
    // conversations and includes attachments settled before this command.
    const Query settled(QStringLiteral("SELECT count(*) AS n FROM attachment_message WHERE (is_upload = 1 AND upload_status IN (1, 2)) "
                                       "OR (is_upload = 0 AND download_status IN (1, 2))"));
    const bool reached = co_await waitForCount(settled, arguments.at(0).toLongLong(), arguments.at(1).toInt());
    std::shared_ptr<Database> database = signedInDatabase();
    // Lists every attachment row, also those the count above left out, so after a timeout the
    // event shows which ones are still on their way.
    const std::vector<AttachmentMessage> rows =
        co_await database->get<AttachmentMessage>(Query(QStringLiteral("SELECT * FROM attachment_message ORDER BY id")));
    const QString userId = Prefs::loggedInUserId().value_or(QString());
    QJsonArray list;
    for (const AttachmentMessage &row : rows) {
        QJsonObject item;
        item.insert(QStringLiteral("messageId"), row.messageId);
        item.insert(QStringLiteral("filename"), row.filename);
        item.insert(QStringLiteral("attachmentId"), row.attachmentId);
        item.insert(QStringLiteral("thumbnailId"), row.thumbnailId);
        item.insert(QStringLiteral("isUpload"), row.isUpload);
        item.insert(QStringLiteral("uploadStatus"), static_cast<int>(row.uploadStatus));
        item.insert(QStringLiteral("downloadStatus"), static_cast<int>(row.downloadStatus));
        item.insert(QStringLiteral("isLocked"), row.isLocked);
        // A row without a stored path gets no "file" key. Stored paths are resolved for the
        // signed-in user, so the event carries a path the test can open.
        if (row.path)
            item.insert(QStringLiteral("file"), resolveStoredAttachmentPath(userId, *row.path));
        if (row.thumbPath)
            item.insert(QStringLiteral("thumbFile"), resolveStoredAttachmentPath(userId, *row.thumbPath));
        item.insert(QStringLiteral("mimeType"), row.mimeType);
        // A stored recording's length, as the audio row reads it.
        if (row.path && row.mimeType.startsWith(QLatin1String("audio/")))
            item.insert(QStringLiteral("durationMs"),
                        static_cast<qint64>(getMediaDuration(resolveStoredAttachmentPath(userId, *row.path)).count()));
        list.append(item);
    }
    QJsonObject event;
    event.insert(QStringLiteral("event"), QStringLiteral("attachments"));
    event.insert(QStringLiteral("ok"), reached);
    event.insert(QStringLiteral("attachments"), list);
    emitEvent(event);
}

QCoro::Task<> PeerMessages::callHistory(QStringList arguments)
{
    const QString conversationId = arguments.at(0);
    CallHistoryPayload call;
    call.duration = arguments.at(1).toLongLong();
    // Exactly "1" means a video call; "true" or anything else counts as audio.
    call.isVideoCall = arguments.at(2) == QLatin1String("1");
    call.reason = arguments.at(3);
    std::shared_ptr<MessageRepository> messages = signedInMessages();
    QCoro::Task<> sending = messages->sendCallHistoryMessage(conversationId, call);
    co_await std::move(sending);
    QCoro::Task<> reporting = reportSent(conversationId, messages, QStringLiteral("call-history"));
    co_await std::move(reporting);
}

QCoro::Task<> PeerMessages::sendGiphy(QStringList arguments)
{
    const QString conversationId = arguments.at(0);
    GiphyPayload giphy;
    giphy.giphy = arguments.at(1);
    std::shared_ptr<MessageRepository> messages = signedInMessages();
    QCoro::Task<> sending = messages->sendGiphyMessage(conversationId, giphy, std::nullopt, MessageChannel::tolvicOff);
    co_await std::move(sending);
    QCoro::Task<> reporting = reportSent(conversationId, messages, QStringLiteral("send-giphy"));
    co_await std::move(reporting);
}

QCoro::Task<> PeerMessages::sendLocation(QStringList arguments)
{
    const QString conversationId = arguments.at(0);
    LocationPayload location;
    location.lat = arguments.at(1).toDouble();
    location.lon = arguments.at(2).toDouble();
    std::shared_ptr<MessageRepository> messages = signedInMessages();
    // The call goes through the concrete class, so the cast decides whether this peer can send a
    // location at all. The shared pointer "messages" is still needed for the report.
    const auto impl = std::dynamic_pointer_cast<MessageRepositoryImpl>(messages);
    if (!impl)
        throw TextException(QStringLiteral("This peer cannot send location messages"));
    QCoro::Task<> sending = impl->sendLocationMessage(conversationId, location);
    co_await std::move(sending);
    QCoro::Task<> reporting = reportSent(conversationId, messages, QStringLiteral("send-location"));
    co_await std::move(reporting);
}

QCoro::Task<> PeerMessages::requestSave(QStringList arguments)
{
    const QString conversationId = arguments.at(0);
    RequestPayload request;
    request.requestType = RequestPayloadType::requestToSave;
    // Holds the id of the message the request is about. The request becomes a message of its own,
    // and the id reported afterwards is that of the new message.
    request.messageId = arguments.at(1);
    std::shared_ptr<MessageRepository> messages = signedInMessages();
    QCoro::Task<> sending = messages->sendRequestMessage(conversationId, request);
    co_await std::move(sending);
    QCoro::Task<> reporting = reportSent(conversationId, messages, QStringLiteral("request-save"));
    co_await std::move(reporting);
}

QCoro::Task<> PeerMessages::sendCommand(QStringList arguments)
{
    CommandPayload command;
    // This list is the set of commands that can be sent. The argument is the bare name:
    // "deleteMessage" is compared as "CommandType.deleteMessage" with toString(), so a new type
    // has to be added here before the command accepts it.
    for (const CommandType type : {CommandType::deleteMessage, CommandType::markMessageRead, CommandType::clearConversationMine,
                                   CommandType::clearConversationAll}) {
        if (toString(type) == QStringLiteral("CommandType.") + arguments.at(1))
            command.commandType = type;
    }
    // Without a match commandType keeps its initial value, so this check relies on a fresh payload
    // starting out as unknown. It stands before the send, so a misspelled type sends nothing.
    if (command.commandType == CommandType::unknown) {
        emitEvent(failed(QStringLiteral("send-command"), QStringLiteral("No such command type")));
        co_return;
    }
    command.commandUuid = arguments.at(2);
    std::shared_ptr<MessageRepository> messages = signedInMessages();
    QCoro::Task<> sending = messages->sendCommandMessage(arguments.at(0), command);
    co_await std::move(sending);
    // Answers with a plain "ok" and no message id, unlike the other sends, which go through
    // reportSent.
    emitEvent(ok(QStringLiteral("send-command")));
}

} // namespace tolvic::peer
