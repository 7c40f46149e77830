#include "backend/repository/messages/outgoing_message_worker.h"

#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/repository/table_watch_loop.h"
#include "backend/database/database.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/graphql/generated/messages_graphql.h"
#include "backend/logger.h"
#include "backend/repository/e2ee/apply_e2ee_state_change.h"
#include "backend/repository/messages/message_rows.h"
#include "backend/server_result.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace tolvic {

namespace {

const QString kNoPreKeys = QStringLiteral("No pre-keys available for that device");
const QString kLogoutMarker = QStringLiteral("#logout");
const QString kDeviceNotFound = QStringLiteral("Could not find that device.");
// The back-off of failures that concern no one device.
const QString kAnyDevice;

QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const GraphQLException &e) {
        return e.message();
    } catch (const NetworkException &e) {
        return e.message();
    } catch (const TextException &e) {
        return e.text();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return {};
    }
}

bool isServerRefusal(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const GraphQLException &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Whether the first server error of an answer carries the sign-out marker (message or reason).
template<typename T>
bool carriesLogout(const QueryResult<T> &result)
{
    if (!result.exception || result.exception->graphqlErrors.empty())
        return false;
    const GraphQLError &first = result.exception->graphqlErrors.front();
    if (first.message.toLower().contains(kLogoutMarker))
        return true;
    if (!first.extensions || !first.extensions->is_object())
        return false;
    for (const char *key : {"message", "reason"}) {
        const auto it = first.extensions->find(key);
        if (it != first.extensions->end() && it->is_string()
            && QString::fromStdString(it->get<std::string>()).toLower().contains(kLogoutMarker))
            return true;
    }
    return false;
}

// The key reservation's answer that makes a device no target: it has no one-time key left, or the
// server does not know it (deleted, or the user shares no conversation with its owner any more).
bool isNoTarget(const std::exception_ptr &error)
{
    const QString text = errorText(error);
    return text.contains(kNoPreKeys) || text.contains(kDeviceNotFound);
}

// Whether the signed-in user (bound once) has left the conversation of the queue row `alias`, or
// was removed from it: a member row of theirs, none of them active. One look-up in the index of
// member rows by conversation and user for each queued row.
QString leftConversationCondition(const QString &alias)
{
    return QStringLiteral("coalesce((SELECT max(m.status IN (0, 1)) FROM conversation_member m WHERE m.conversation_id = ") + alias
           + QStringLiteral(".conversation_id AND m.user_id = ?), 1) = 0");
}

struct QueuedEncryption {
    MessageToEncrypt row;
    bool live = false;
    bool gone = false;
};

class DeliveryRefusedException : public GraphQLException {
public:
    DeliveryRefusedException(QString message, bool keep)
        : GraphQLException(std::move(message))
        , m_keep(keep)
    {
    }
    // The refusal carried the sign-out marker: the row stays queued.
    bool keep() const { return m_keep; }

private:
    bool m_keep;
};

MessageToSendsCompanion sendRowOf(const MessageToEncrypt &row, const EncryptionResult &encrypted)
{
    const MessageKeyType keyType = encrypted.messageType == 0 ? MessageKeyType::preKey : MessageKeyType::message;
    MessageToSendsCompanion send =
        MessageToSendsCompanion::insert(message_rows::newId(), row.messageId, row.conversationId, row.receiverDeviceId, encrypted.sessionId,
                                        keyType, encrypted.ciphertext, row.plaintext, row.mentioned, row.notify);
    send.createdAt = row.createdAt;
    return send;
}

// Moves one encrypt row to the send queue; nothing when the row is gone meanwhile (cleared).
void moveToSendQueue(SqlExecutor &ex, const MessageToEncrypt &row, const EncryptionResult &encrypted)
{
    if (ex.execute(Query(QStringLiteral("DELETE FROM message_to_encrypt WHERE id = ?"), row.id)) == 0)
        return;
    ex.insert(sendRowOf(row, encrypted));
}

QString placeholders(std::size_t count, const QString &group)
{
    QStringList marks;
    for (std::size_t i = 0; i < count; ++i)
        marks << group;
    return marks.join(QLatin1Char(','));
}

// The move of a whole batch: the rows still queued (a cleared conversation takes its rows away
// meanwhile) leave the encrypt queue and their send rows go in, a bounded number of rows per
// insert. Each row leaves by its key through one prepared statement: a list of ids or a RETURNING
// clause would build temporary tables in every run, dearer than the 75 lookups of a large group.
void moveBatchToSendQueue(SqlExecutor &ex, const std::vector<std::pair<MessageToEncrypt, EncryptionResult>> &moved)
{
    constexpr std::size_t kRowsPerStatement = 50;
    const QString take = QStringLiteral("DELETE FROM message_to_encrypt WHERE id = ?");
    std::vector<bool> queued(moved.size());
    for (std::size_t i = 0; i < moved.size(); ++i)
        queued[i] = ex.execute(Query(take, moved[i].first.id)) != 0;
    for (std::size_t start = 0; start < moved.size(); start += kRowsPerStatement) {
        const std::size_t end = std::min(moved.size(), start + kRowsPerStatement);
        if (std::find(queued.begin() + std::ptrdiff_t(start), queued.begin() + std::ptrdiff_t(end), true)
            == queued.begin() + std::ptrdiff_t(end))
            continue;
        std::vector<SqlValue> values;
        std::size_t rows = 0;
        for (std::size_t i = start; i < end; ++i) {
            const auto &[row, encrypted] = moved[i];
            if (!queued[i])
                continue;
            ++rows;
            values.emplace_back(message_rows::newId());
            values.emplace_back(row.messageId);
            values.emplace_back(row.conversationId);
            values.emplace_back(row.receiverDeviceId);
            values.emplace_back(encrypted.sessionId);
            values.emplace_back(std::int64_t(encrypted.messageType == 0 ? 0 : 1));
            values.emplace_back(encrypted.ciphertext);
            values.emplace_back(row.plaintext);
            values.emplace_back(std::int64_t(row.mentioned ? 1 : 0));
            values.emplace_back(std::int64_t(row.notify ? 1 : 0));
            values.emplace_back(row.createdAt.toSql());
        }
        ex.execute(
            Query(QStringLiteral("INSERT INTO message_to_send (id, message_id, conversation_id, recipient_device_id, session_id, key_type, "
                                 "ciphertext, backup_plaintext, mentioned, notify, created_at) VALUES ")
                      + placeholders(rows, QStringLiteral("(?,?,?,?,?,?,?,?,?,?,?)")),
                  std::move(values)));
    }
}

// A row already marked further on (read by the time its send commits) keeps its status.
void markRecipient(SqlExecutor &ex, const QString &messageId, const QString &deviceId, MessageRecipientStatus status)
{
    message_rows::RecipientChange change;
    change.status = status;
    message_rows::advanceRecipients(ex, messageId, deviceId, change);
}

// Rows that go nowhere: for a device that has no one-time key left or that the server does not
// know (the device stays a device: the next message to it asks for a key again), or for a
// conversation the user has left. They are dropped and their recipient rows marked failed.
void dropAsFailed(SqlExecutor &ex, const std::vector<MessageToEncrypt> &rows)
{
    for (const MessageToEncrypt &row : rows) {
        ex.execute(Query(QStringLiteral("DELETE FROM message_to_encrypt WHERE id = ?"), row.id));
        markRecipient(ex, row.messageId, row.receiverDeviceId, MessageRecipientStatus::failed);
    }
}

EncryptionRequest requestOf(const MessageToEncrypt &row)
{
    EncryptionRequest request;
    request.deviceId = row.receiverDeviceId;
    request.plaintext = row.plaintext;
    return request;
}

void logEncryptFailure(const std::exception_ptr &error)
{
    logger().e(QStringLiteral("Error while processing message to encrypt!"), describeException(error));
}

Options$Mutation$AddMessageMutation deliveryOf(const MessageToSend &row)
{
    const qint64 keyType = row.keyType == MessageKeyType::preKey ? 0 : 1;
    return Options$Mutation$AddMessageMutation(
        Variables$Mutation$AddMessageMutation(row.ciphertext, row.conversationId, row.recipientDeviceId, row.messageId, keyType,
                                              row.mentioned, row.sessionId, row.notify, Input$BackupMessageInput(row.backupPlaintext)));
}

// Answers the server's time by which it had taken the delivery: the end of the second its answer
// names (none when it names none).
QCoro::Task<std::optional<Timestamp>> deliver(UserSession session, MessageToSend row)
{
    const Options$Mutation$AddMessageMutation options = deliveryOf(row);
    QCoro::Task<QueryResult<Mutation$AddMessageMutation>> sending = mutate$AddMessageMutation(session.client, options);
    QueryResult<Mutation$AddMessageMutation> result = co_await std::move(sending);
    session.scope->throwIfClosed();
    const std::optional<QDateTime> answeredAt = result.answeredAt;
    const bool keep = carriesLogout(result);
    // A request the server finds too large is refused again however often it is sent.
    if (const auto *tooLarge = failureAs<RequestTooLargeException>(linkFailureOf(result)))
        throw DeliveryRefusedException(tooLarge->text(), false);
    try {
        dataOrThrow(std::move(result));
    } catch (const GraphQLException &refused) {
        throw DeliveryRefusedException(refused.message(), keep);
    }
    co_return answeredAt ? std::optional<Timestamp>(Timestamp::fromDateTime(answeredAt->addSecs(1))) : std::nullopt;
}

} // namespace

// One send phase: the devices' queues, handed to a few lanes, and the queue moves to commit.
struct OutgoingMessageWorker::SendRun {
    struct Done {
        QString sendRowId;
        QString messageId;
        QString deviceId;
        QString sessionId;
        MessageRecipientStatus status;
        // The server's time by which it had taken a delivery.
        std::optional<Timestamp> takenBy;
    };
    std::vector<std::deque<MessageToSend>> queues;
    std::size_t next = 0;
    bool stop = false;
    std::exception_ptr fatal;
    std::vector<Done> done;
    bool committing = false;
    // Devices whose rows were kept after a failure that may pass: the run wants another after a
    // while (kAnyDevice: a commit failed).
    std::set<QString> kept;
};

OutgoingMessageWorker::OutgoingMessageWorker(UserSession session, MessageRepositoryImpl::Options options, Clock *clock)
    : m_session(std::move(session))
    , m_e2ee(std::move(options.e2ee))
    , m_isNetworkAvailable(std::move(options.isNetworkAvailable))
    , m_deliveriesInFlight(options.deliveriesInFlight < 1 ? 1 : options.deliveriesInFlight)
    , m_clock(clock ? clock : &Clock::system())
{
}

OutgoingMessageWorker::~OutgoingMessageWorker()
{
    stopWorker();
    m_retry.reset();
    if (m_manager)
        m_manager->dispose();
}

void OutgoingMessageWorker::startWorker()
{
    stopWorker();
    if (m_session.scope->isClosed())
        return;
    m_encryptLoop = startLoop(QStringLiteral("message_to_encrypt"));
    m_sendLoop = startLoop(QStringLiteral("message_to_send"));
}

void OutgoingMessageWorker::stopWorker()
{
    m_retry.reset();
    m_retryAt.reset();
    m_backoffs.clear();
    for (std::shared_ptr<TableWatchLoop> *loop : {&m_encryptLoop, &m_sendLoop}) {
        if (*loop)
            (*loop)->stop();
        loop->reset();
    }
}

void OutgoingMessageWorker::wake()
{
    if (m_sendLoop && !m_sendLoop->isStopped())
        m_sendLoop->wake();
}

std::chrono::milliseconds OutgoingMessageWorker::retryDelay(int failures)
{
    std::chrono::milliseconds delay = kFirstRetryDelay;
    for (int i = 1; i < failures && delay < kMaxRetryDelay; ++i)
        delay *= 2;
    return std::min(delay, kMaxRetryDelay);
}

std::optional<std::chrono::milliseconds> OutgoingMessageWorker::nextRetryIn() const
{
    if (!m_retryAt)
        return std::nullopt;
    return std::max(std::chrono::milliseconds(0), *m_retryAt - m_clock->monotonic());
}

void OutgoingMessageWorker::scheduleRetry()
{
    if (!m_sendLoop || m_sendLoop->isStopped() || m_session.scope->isClosed()) {
        m_backoffs.clear();
        m_retry.reset();
        m_retryAt.reset();
        return;
    }
    // A device whose rows no longer wait has its back-off ended.
    std::erase_if(m_backoffs, [this](const auto &entry) { return m_kept.count(entry.first) == 0; });
    const std::chrono::milliseconds now = m_clock->monotonic();
    for (const QString &device : m_kept) {
        Backoff &backoff = m_backoffs[device];
        // Runs that fail while the device's retry is due (queue changes and other devices' retries
        // start some) leave it as it is: its wait grows with its retries, not with the runs.
        if (backoff.due && *backoff.due > now)
            continue;
        backoff.due = now + retryDelay(++backoff.failures);
        logger().d(QStringLiteral("Queued messages are tried again in %1 ms").arg(retryDelay(backoff.failures).count()));
    }
    armRetryTimer();
}

void OutgoingMessageWorker::armRetryTimer()
{
    std::optional<std::chrono::milliseconds> next;
    for (const auto &[device, backoff] : m_backoffs) {
        if (backoff.due && (!next || *backoff.due < *next))
            next = backoff.due;
    }
    if (next == m_retryAt && (m_retry || !next))
        return;
    m_retry.reset();
    m_retryAt = next;
    if (!next)
        return;
    std::weak_ptr<OutgoingMessageWorker> weak = weak_from_this();
    const std::chrono::milliseconds delay = std::max(std::chrono::milliseconds(0), *next - m_clock->monotonic());
    m_retry = m_clock->startTimer(delay, false, [weak] {
        if (const std::shared_ptr<OutgoingMessageWorker> self = weak.lock())
            self->retryTimerFired();
    });
}

void OutgoingMessageWorker::retryTimerFired()
{
    const std::chrono::milliseconds now = m_clock->monotonic();
    for (auto &[device, backoff] : m_backoffs) {
        if (backoff.due && *backoff.due <= now)
            backoff.due.reset();
    }
    m_retry.reset();
    m_retryAt.reset();
    armRetryTimer();
    wake();
}

namespace {

QCoro::Task<> workerGone()
{
    throw OwnerGoneException();
    co_return;
}

} // namespace

std::shared_ptr<TableWatchLoop> OutgoingMessageWorker::startLoop(QString table)
{
    std::weak_ptr<OutgoingMessageWorker> weakSelf = weak_from_this();
    TableWatchLoop::Options options;
    // The table's content is not used: each change only asks for one more run.
    options.watched = Query(QStringLiteral("SELECT count(*) AS n FROM ") + table);
    options.wakes = TableWatchLoop::Wakes::eachCounted;
    options.pass = [weakSelf]() -> QCoro::Task<> {
        const std::shared_ptr<OutgoingMessageWorker> worker = weakSelf.lock();
        if (!worker)
            return workerGone();
        return worker->listenerRun();
    };
    options.watchError = QStringLiteral("Error while watching the outgoing queue");
    // Not reached for a failed run: listenerRun() keeps the loop listening.
    options.passError = QStringLiteral("Error while processing the outgoing queue; its listener stops");
    std::shared_ptr<TableWatchLoop> loop = TableWatchLoop::watch(m_session, std::move(options));
    m_session.scope->start([loop]() { return loop->run(); }, QStringLiteral("Outgoing message worker failed"));
    return loop;
}

QCoro::Task<> OutgoingMessageWorker::listenerRun()
{
    const std::shared_ptr<OutgoingMessageWorker> self = shared_from_this();
    std::exception_ptr failure;
    try {
        QCoro::Task<> running = processPendingMessages();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (isOwnerGone(failure))
        std::rethrow_exception(failure);
    // The run has its retry: the listener goes on, so that later changes of the queue start runs.
    logger().e(QStringLiteral("Error while processing the outgoing queue"), describeException(failure));
}

QCoro::Task<> OutgoingMessageWorker::processPendingMessages()
{
    const std::shared_ptr<OutgoingMessageWorker> self = shared_from_this();
    m_session.scope->throwIfClosed();
    AsyncMutex::Guard guard = co_await m_processingLock.lock();
    m_session.scope->throwIfClosed();
    if (!m_isNetworkAvailable())
        co_return;
    if (m_isProcessing)
        co_return;
    m_isProcessing = true;
    m_kept.clear();
    std::exception_ptr failure;
    try {
        QCoro::Task<> encrypting = encryptPhase();
        co_await std::move(encrypting);
        QCoro::Task<> sending = sendPhase();
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    m_isProcessing = false;
    // A run that failed as a whole kept every row: it is tried again like a kept row.
    if (failure && !isOwnerGone(failure))
        m_kept.insert(kAnyDevice);
    // Nothing else wakes the worker for a row kept after a lost answer: no queue change, and the
    // network flag may never have dropped (the server alone was away).
    scheduleRetry();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> OutgoingMessageWorker::encryptPhase()
{
    const UserSession session = m_session;
    // The queue in storage order, each row with whether its device is known and not deleted, and
    // whether the user has left its conversation.
    const Query all(QStringLiteral("SELECT e.*, d.id IS NOT NULL AS live, ") + leftConversationCondition(QStringLiteral("e"))
                        + QStringLiteral(" AS gone FROM message_to_encrypt e LEFT JOIN user_device d "
                                         "ON d.id = e.receiver_device_id AND d.deleted_at IS NULL ORDER BY e.rowid"),
                    session.userId);
    std::function<QueuedEncryption(const QueryRow &)> map = [](const QueryRow &row) {
        return QueuedEncryption{Table<MessageToEncrypt>::map(row), row.toInt(QStringLiteral("live")) != 0,
                                row.toInt(QStringLiteral("gone")) != 0};
    };
    std::vector<QueuedEncryption> rows = co_await session.database->getMapped(all, map);
    session.scope->throwIfClosed();
    // An empty queue needs no account: no manager is made.
    if (rows.empty())
        co_return;

    // Rows of unknown or deleted devices are dropped without a word; their recipient rows stay idle.
    // Rows of conversations the user has left are dropped too, their recipient rows failed.
    std::vector<MessageToEncrypt> dropped;
    std::vector<MessageToEncrypt> left;
    std::vector<MessageToEncrypt> pending;
    for (QueuedEncryption &queued : rows) {
        if (queued.gone)
            left.push_back(std::move(queued.row));
        else if (queued.live)
            pending.push_back(std::move(queued.row));
        else
            dropped.push_back(std::move(queued.row));
    }

    // One manager for the sign-in: its copy of the account follows the stored pickle before any
    // use, and encrypting over stored sessions does not touch it, so a run needs no read of it.
    if (!m_manager) {
        QCoro::Task<std::shared_ptr<E2eeManager>> making = makeSignedInE2eeManager(session, m_e2ee);
        std::shared_ptr<E2eeManager> made = co_await std::move(making);
        session.scope->throwIfClosed();
        if (!m_manager)
            m_manager = made;
        else
            made->dispose();
    }
    const std::shared_ptr<E2eeManager> manager = m_manager;
    std::exception_ptr failure;
    try {
        // Passes until every device either has a session or failed: the rows of devices with a
        // stored session move in one batch; a device without one gets a new session with its first
        // row, and its further rows go with the next pass.
        std::set<QString> failedDevices;
        bool firstPass = true;
        while (!pending.empty() || (firstPass && (!dropped.empty() || !left.empty()))) {
            if (!m_isNetworkAvailable())
                break;
            std::vector<EncryptionRequest> requests;
            requests.reserve(pending.size());
            for (const MessageToEncrypt &row : pending)
                requests.push_back(requestOf(row));
            QCoro::Task<E2eeOutcome<std::vector<StoredSessionEncryption>>> batching = manager->encryptWithStoredSessions(requests);
            E2eeOutcome<std::vector<StoredSessionEncryption>> batch = co_await std::move(batching);
            session.scope->throwIfClosed();

            std::vector<std::pair<MessageToEncrypt, EncryptionResult>> moved;
            std::vector<MessageToEncrypt> withoutSession;
            std::set<QString> loggedDevices;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                StoredSessionEncryption &answer = batch.value[i];
                if (answer.result) {
                    moved.emplace_back(std::move(pending[i]), std::move(*answer.result));
                } else if (answer.error) {
                    // The row stays queued; its device's later rows wait with it.
                    if (loggedDevices.insert(pending[i].receiverDeviceId).second)
                        logEncryptFailure(answer.error);
                    m_kept.insert(pending[i].receiverDeviceId);
                    failedDevices.insert(pending[i].receiverDeviceId);
                } else {
                    withoutSession.push_back(pending[i]);
                }
            }
            const QString userId = session.userId;
            E2eeStateChange change = std::move(batch.change);
            const std::vector<MessageToEncrypt> droppedNow = firstPass ? dropped : std::vector<MessageToEncrypt>();
            const std::vector<MessageToEncrypt> leftNow = firstPass ? left : std::vector<MessageToEncrypt>();
            const bool anyMoved = !moved.empty();
            const bool changeTouchesDatabase = change.touchesDatabase();
            std::function<void(SqlExecutor &)> commit = [userId, change = std::move(change), moved = std::move(moved), droppedNow,
                                                         leftNow](SqlExecutor &ex) {
                applyE2eeStateChange(ex, userId, change);
                moveBatchToSendQueue(ex, moved);
                for (const MessageToEncrypt &row : droppedNow)
                    ex.execute(Query(QStringLiteral("DELETE FROM message_to_encrypt WHERE id = ?"), row.id));
                dropAsFailed(ex, leftNow);
            };
            if (anyMoved || !droppedNow.empty() || !leftNow.empty() || changeTouchesDatabase) {
                std::exception_ptr commitFailure;
                try {
                    co_await session.database->transaction(std::move(commit));
                } catch (...) {
                    commitFailure = std::current_exception();
                }
                session.scope->throwIfClosed();
                if (commitFailure) {
                    // Nothing of the batch moved: its rows stay queued for a later run.
                    logEncryptFailure(commitFailure);
                    m_kept.insert(kAnyDevice);
                    break;
                }
            }
            batch.lock.release();
            firstPass = false;

            // One new session per device: its first row, alone.
            pending.clear();
            std::set<QString> opened;
            for (const MessageToEncrypt &row : withoutSession) {
                const QString deviceId = row.receiverDeviceId;
                if (failedDevices.count(deviceId) != 0)
                    continue;
                if (opened.count(deviceId) != 0) {
                    pending.push_back(row);
                    continue;
                }
                if (!m_isNetworkAvailable())
                    break;
                opened.insert(deviceId);
                std::exception_ptr error;
                try {
                    QCoro::Task<E2eeOutcome<EncryptionResult>> encrypting = manager->encrypt(deviceId, row.plaintext);
                    E2eeOutcome<EncryptionResult> single = co_await std::move(encrypting);
                    session.scope->throwIfClosed();
                    const E2eeStateChange singleChange = single.change;
                    const EncryptionResult encrypted = single.value;
                    std::function<void(SqlExecutor &)> commitOne = [userId, singleChange, row, encrypted](SqlExecutor &ex) {
                        applyE2eeStateChange(ex, userId, singleChange);
                        moveToSendQueue(ex, row, encrypted);
                    };
                    co_await session.database->transaction(commitOne);
                    session.scope->throwIfClosed();
                    single.lock.release();
                } catch (...) {
                    error = std::current_exception();
                }
                if (!error)
                    continue;
                if (isOwnerGone(error))
                    std::rethrow_exception(error);
                logEncryptFailure(error);
                failedDevices.insert(deviceId);
                if (!isNoTarget(error)) {
                    // No one-time key could be reserved (no answer, a passing refusal): later.
                    m_kept.insert(deviceId);
                    continue;
                }
                std::vector<MessageToEncrypt> ofDevice;
                for (const MessageToEncrypt &other : withoutSession) {
                    if (other.receiverDeviceId == deviceId)
                        ofDevice.push_back(other);
                }
                std::function<void(SqlExecutor &)> drop = [ofDevice](SqlExecutor &ex) { dropAsFailed(ex, ofDevice); };
                std::exception_ptr dropFailure;
                try {
                    co_await session.database->transaction(drop);
                } catch (...) {
                    dropFailure = std::current_exception();
                }
                session.scope->throwIfClosed();
                if (dropFailure)
                    logEncryptFailure(dropFailure);
            }
            // Rows of devices that failed stay queued for a later run.
            std::erase_if(pending, [&](const MessageToEncrypt &row) { return failedDevices.count(row.receiverDeviceId) != 0; });
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

namespace {

OutgoingMessageWorker::SendRun::Done doneOf(const MessageToSend &row, MessageRecipientStatus status,
                                            std::optional<Timestamp> takenBy = std::nullopt)
{
    OutgoingMessageWorker::SendRun::Done done;
    done.sendRowId = row.id;
    done.messageId = row.messageId;
    done.deviceId = row.recipientDeviceId;
    done.sessionId = row.sessionId;
    done.status = status;
    done.takenBy = takenBy;
    return done;
}

QCoro::Task<> commitDeliveries(std::shared_ptr<Database> database, std::vector<OutgoingMessageWorker::SendRun::Done> done)
{
    std::function<void(SqlExecutor &)> body = [done](SqlExecutor &ex) {
        for (const auto &entry : done) {
            ex.execute(Query(QStringLiteral("DELETE FROM message_to_send WHERE id = ?"), entry.sendRowId));
            markRecipient(ex, entry.messageId, entry.deviceId, entry.status);
            if (entry.status == MessageRecipientStatus::delivered)
                message_rows::rememberDeliverySession(ex, entry.messageId, entry.deviceId, entry.sessionId, entry.takenBy);
        }
    };
    co_await database->transaction(body);
}

// Commits what the lanes delivered or dropped, until nothing is left; one committer at a time.
QCoro::Task<> flushDeliveries(UserSession session, std::shared_ptr<OutgoingMessageWorker::SendRun> run)
{
    if (run->committing)
        co_return;
    run->committing = true;
    while (!run->done.empty()) {
        std::vector<OutgoingMessageWorker::SendRun::Done> batch = std::move(run->done);
        run->done.clear();
        std::exception_ptr failure;
        try {
            QCoro::Task<> committing = commitDeliveries(session.database, batch);
            co_await std::move(committing);
        } catch (...) {
            failure = std::current_exception();
        }
        // Rows whose move did not commit stay queued: delivered again later, where the receiver
        // skips a message id it already stored.
        if (failure) {
            logger().e(QStringLiteral("Error while processing message to send!"), describeException(failure));
            run->kept.insert(kAnyDevice);
        }
    }
    run->committing = false;
}

QCoro::Task<> deliveryLane(UserSession session, std::function<bool()> isNetworkAvailable,
                           std::shared_ptr<OutgoingMessageWorker::SendRun> run)
{
    while (!run->stop && run->next < run->queues.size()) {
        std::deque<MessageToSend> queue = std::move(run->queues[run->next]);
        ++run->next;
        while (!queue.empty() && !run->stop) {
            if (!isNetworkAvailable()) {
                run->stop = true;
                break;
            }
            const MessageToSend row = queue.front();
            queue.pop_front();
            std::exception_ptr error;
            std::optional<Timestamp> takenBy;
            try {
                QCoro::Task<std::optional<Timestamp>> delivering = deliver(session, row);
                takenBy = co_await std::move(delivering);
            } catch (...) {
                error = std::current_exception();
            }
            if (error && isOwnerGone(error)) {
                run->fatal = error;
                run->stop = true;
                break;
            }
            if (!error) {
                run->done.push_back(doneOf(row, MessageRecipientStatus::delivered, takenBy));
            } else {
                logger().e(QStringLiteral("Error while processing message to send!"), describeException(error));
                bool keep = !isServerRefusal(error);
                // A refusal that signs out is not tried again on a timer.
                bool retry = keep;
                try {
                    std::rethrow_exception(error);
                } catch (const DeliveryRefusedException &refused) {
                    keep = refused.keep();
                } catch (...) {
                }
                if (keep) {
                    // Kept for a later run; this device's later rows wait behind it.
                    if (retry)
                        run->kept.insert(row.recipientDeviceId);
                    break;
                }
                // Refused by the server for good: not delivered to that device.
                run->done.push_back(doneOf(row, MessageRecipientStatus::failed));
            }
            QCoro::Task<> flushing = flushDeliveries(session, run);
            co_await std::move(flushing);
        }
    }
}

} // namespace

QCoro::Task<> OutgoingMessageWorker::sendPhase()
{
    const UserSession session = m_session;
    const Query all(QStringLiteral("SELECT s.*, ") + leftConversationCondition(QStringLiteral("s"))
                        + QStringLiteral(" AS gone FROM message_to_send s ORDER BY s.rowid"),
                    session.userId);
    std::function<std::pair<MessageToSend, bool>(const QueryRow &)> map = [](const QueryRow &row) {
        return std::make_pair(Table<MessageToSend>::map(row), row.toInt(QStringLiteral("gone")) != 0);
    };
    std::vector<std::pair<MessageToSend, bool>> queued = co_await session.database->getMapped(all, map);
    session.scope->throwIfClosed();
    if (queued.empty())
        co_return;

    auto run = std::make_shared<SendRun>();
    // Rows of conversations the user has left are not sent: dropped, their recipients failed.
    std::vector<MessageToSend> rows;
    for (auto &[row, gone] : queued) {
        if (gone)
            run->done.push_back(doneOf(row, MessageRecipientStatus::failed));
        else
            rows.push_back(std::move(row));
    }
    std::map<QString, std::size_t> queueOfDevice;
    for (MessageToSend &row : rows) {
        const auto found = queueOfDevice.find(row.recipientDeviceId);
        if (found == queueOfDevice.end()) {
            queueOfDevice.emplace(row.recipientDeviceId, run->queues.size());
            run->queues.emplace_back();
            run->queues.back().push_back(std::move(row));
        } else {
            run->queues[found->second].push_back(std::move(row));
        }
    }
    const std::size_t laneCount = std::min<std::size_t>(std::size_t(m_deliveriesInFlight), run->queues.size());
    std::vector<QCoro::Task<>> lanes;
    lanes.reserve(laneCount);
    for (std::size_t i = 0; i < laneCount; ++i)
        lanes.push_back(deliveryLane(session, m_isNetworkAvailable, run));
    for (QCoro::Task<> &lane : lanes)
        co_await std::move(lane);
    QCoro::Task<> flushing = flushDeliveries(session, run);
    co_await std::move(flushing);
    m_kept.insert(run->kept.begin(), run->kept.end());
    if (run->fatal)
        std::rethrow_exception(run->fatal);
}

} // namespace tolvic
