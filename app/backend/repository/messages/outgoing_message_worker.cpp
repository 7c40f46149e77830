#include "backend/repository/messages/outgoing_message_worker.h"

#include "backend/async/clock.h"
#include "backend/async/task_scope.h"
#include "backend/async/wake_signal.h"
#include "backend/repository/table_watch_loop.h"
#include "backend/database/database.h"
#include "backend/e2ee/e2ee_manager.h"
#include "backend/graphql/generated/messages_graphql.h"
#include "backend/logger.h"
#include "backend/repository/e2ee/apply_e2ee_state_change.h"
#include "backend/repository/messages/message_rows.h"
#include "backend/server_result.h"

#include <algorithm>
#include <cstdint>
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
// Why a device waits for a retry when its encrypt phase kept rows (a lane's reason is its
// conversation id, never empty).
const QString kEncryptReason;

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

// One send phase: the lanes it read from the queue, started a few at a time.
struct OutgoingMessageWorker::SendRun {
    struct Lane {
        LaneKey key;
        std::deque<MessageToSend> rows;
    };
    std::vector<Lane> lanes;
    // The count of lane ends when the run read the queue.
    std::uint64_t readAt = 0;
    // Lanes started and not ended; of them, those holding one of the run's places.
    int running = 0;
    int holding = 0;
    // Wakes the dispatcher when a lane ends or gives its place up.
    WakeSignal changed;
    bool stop = false;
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
    m_waiting.clear();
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

bool OutgoingMessageWorker::retriesStopped()
{
    if (m_sendLoop && !m_sendLoop->isStopped() && !m_session.scope->isClosed())
        return false;
    m_waiting.clear();
    m_backoffs.clear();
    m_retry.reset();
    m_retryAt.reset();
    return true;
}

void OutgoingMessageWorker::failedFor(const QString &device, const QString &reason)
{
    if (retriesStopped())
        return;
    m_waiting[device].insert(reason);
    Backoff &backoff = m_backoffs[device];
    // Failures while the device's retry is still due (queue changes, other lanes' ends and other
    // devices' retries start runs) leave it as it is: its wait grows with its retries, not with
    // the runs.
    const std::chrono::milliseconds now = m_clock->monotonic();
    if (!backoff.due || *backoff.due <= now) {
        backoff.due = now + retryDelay(++backoff.failures);
        logger().d(QStringLiteral("Queued messages are tried again in %1 ms").arg(retryDelay(backoff.failures).count()));
    }
    armRetryTimer();
}

void OutgoingMessageWorker::clearedFor(const QString &device, const QString &reason)
{
    if (retriesStopped())
        return;
    const auto found = m_waiting.find(device);
    if (found == m_waiting.end())
        return;
    found->second.erase(reason);
    if (!found->second.empty())
        return;
    // Nothing of the device waits any more: its back-off ends.
    m_waiting.erase(found);
    m_backoffs.erase(device);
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
        QCoro::Task<> running = run(false);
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
    QCoro::Task<> running = run(true);
    co_await std::move(running);
}

QCoro::Task<> OutgoingMessageWorker::run(bool awaitLanes)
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
    } catch (...) {
        failure = std::current_exception();
    }
    m_isProcessing = false;
    // What this run's encrypt phase kept: later runs may start before its lanes end.
    std::set<QString> kept = std::move(m_kept);
    m_kept.clear();
    guard.release();
    // The send phase reads the queue under the queue lock and starts its lanes; a later run
    // does not wait for them.
    if (!failure) {
        try {
            QCoro::Task<> sending = sendPhase(awaitLanes);
            co_await std::move(sending);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // A run that failed as a whole kept every row: it is tried again like a kept row. Nothing
    // else wakes the worker for a row kept after a lost answer: no queue change, and the network
    // flag may never have dropped (the server alone was away).
    if (failure && !isOwnerGone(failure))
        kept.insert(kAnyDevice);
    std::set<QString> cleared;
    for (const auto &[device, reasons] : m_waiting) {
        if (reasons.count(kEncryptReason) != 0 && kept.count(device) == 0)
            cleared.insert(device);
    }
    for (const QString &device : cleared)
        clearedFor(device, kEncryptReason);
    for (const QString &device : kept)
        failedFor(device, kEncryptReason);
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

// Moves one delivered or refused row out of the send queue with its recipient row, in one
// transaction; a row gone meanwhile (a cleared conversation) leaves the recipient row as it is.
QCoro::Task<> commitDelivery(std::shared_ptr<Database> database, MessageToSend row, MessageRecipientStatus status,
                             std::optional<Timestamp> takenBy)
{
    std::function<void(SqlExecutor &)> body = [row, status, takenBy](SqlExecutor &ex) {
        ex.execute(Query(QStringLiteral("DELETE FROM message_to_send WHERE id = ?"), row.id));
        markRecipient(ex, row.messageId, row.recipientDeviceId, status);
        if (status == MessageRecipientStatus::delivered)
            message_rows::rememberDeliverySession(ex, row.messageId, row.recipientDeviceId, row.sessionId, takenBy);
    };
    co_await database->transaction(body);
}

// How a delivery that failed leaves its row.
enum class Kept { no, retried, untilSignOut };

Kept keptAfter(const std::exception_ptr &error)
{
    // A refusal that signs out stays queued but is not tried again on a timer; any other refusal
    // is for good; a failure that is no refusal (no answer, a lost connection) may pass.
    if (!isServerRefusal(error))
        return Kept::retried;
    try {
        std::rethrow_exception(error);
    } catch (const DeliveryRefusedException &refused) {
        return refused.keep() ? Kept::untilSignOut : Kept::no;
    } catch (...) {
    }
    return Kept::no;
}

} // namespace

// One lane: the rows of one conversation for one device, in order. Each queue move commits under
// the queue lock; the lane's end too, so that a run that reads the queue after it sees its moves.
QCoro::Task<> OutgoingMessageWorker::deliverLane(std::shared_ptr<SendRun> run, LaneKey key, std::deque<MessageToSend> rows)
{
    const std::shared_ptr<OutgoingMessageWorker> self = shared_from_this();
    const UserSession session = m_session;
    // The lane's place among the run's lanes at once, given up when a delivery goes unanswered
    // for kSlotHold.
    bool holding = true;
    const auto giveUpPlace = [run, &holding] {
        if (!holding)
            return;
        holding = false;
        --run->holding;
        run->changed.wake();
    };
    Kept kept = Kept::no;
    std::exception_ptr fatal;
    while (!rows.empty() && !run->stop) {
        if (!m_isNetworkAvailable()) {
            run->stop = true;
            break;
        }
        const MessageToSend row = rows.front();
        rows.pop_front();
        // A row that left the queue since the run read it (its conversation cleared, or encrypted
        // again for a new session after a decryption error) is not sent: a lane may wait long.
        std::exception_ptr error;
        std::optional<Timestamp> takenBy;
        try {
            const std::vector<QueryRow> still =
                co_await session.database->select(Query(QStringLiteral("SELECT 1 FROM message_to_send WHERE id = ?"), row.id));
            if (still.empty())
                continue;
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            const std::shared_ptr<std::function<void()>> onHold = std::make_shared<std::function<void()>>(giveUpPlace);
            const std::weak_ptr<std::function<void()>> weakHold = onHold;
            const std::unique_ptr<TimerHandle> slot = Clock::system().startTimer(kSlotHold, false, [weakHold] {
                if (const auto call = weakHold.lock())
                    (*call)();
            });
            try {
                QCoro::Task<std::optional<Timestamp>> delivering = deliver(session, row);
                takenBy = co_await std::move(delivering);
            } catch (...) {
                error = std::current_exception();
            }
        }
        if (error && isOwnerGone(error)) {
            fatal = error;
            run->stop = true;
            break;
        }
        MessageRecipientStatus status = MessageRecipientStatus::delivered;
        if (error) {
            logger().e(QStringLiteral("Error while processing message to send!"), describeException(error));
            kept = keptAfter(error);
            // Kept for later: this lane's later rows wait behind it.
            if (kept != Kept::no)
                break;
            // Refused by the server for good: not delivered to that device.
            status = MessageRecipientStatus::failed;
        }
        std::exception_ptr commitFailure;
        try {
            AsyncMutex::Guard guard = co_await m_queueLock.lock();
            QCoro::Task<> committing = commitDelivery(session.database, row, status, takenBy);
            co_await std::move(committing);
        } catch (...) {
            commitFailure = std::current_exception();
        }
        if (commitFailure && isOwnerGone(commitFailure)) {
            fatal = commitFailure;
            break;
        }
        // A row whose move did not commit stays queued: delivered again later, where the receiver
        // skips a message id it already stored.
        if (commitFailure) {
            logger().e(QStringLiteral("Error while processing message to send!"), describeException(commitFailure));
            kept = Kept::retried;
            break;
        }
    }
    // The lane ends under the queue lock: a run reading the queue now sees every move it made.
    bool again = false;
    {
        AsyncMutex::Guard guard = co_await m_queueLock.lock();
        const auto found = m_lanes.find(key);
        again = found != m_lanes.end() && found->second.again;
        m_lanes.erase(key);
        m_laneEnded[key] = ++m_laneEnds;
    }
    if (!fatal && !session.scope->isClosed()) {
        if (kept == Kept::retried)
            failedFor(key.first, key.second);
        else if (!run->stop || kept == Kept::untilSignOut)
            clearedFor(key.first, key.second);
        // Rows queued for this lane while it ran were left to it: another run takes them.
        if (again && kept == Kept::no && !run->stop)
            wake();
    }
    giveUpPlace();
    --run->running;
    run->changed.wake();
    if (fatal)
        std::rethrow_exception(fatal);
}

QCoro::Task<> OutgoingMessageWorker::dispatch(std::shared_ptr<SendRun> run)
{
    const std::shared_ptr<OutgoingMessageWorker> self = shared_from_this();
    const UserSession session = m_session;
    const int places = m_deliveriesInFlight;
    for (SendRun::Lane &lane : run->lanes) {
        while (run->holding >= places && !run->stop) {
            if (!co_await run->changed.next())
                break;
        }
        if (run->stop || session.scope->isClosed())
            break;
        {
            // Claimed now, under the queue lock: a lane another run is delivering keeps its rows
            // (its end starts another run); one that ended since this run read the queue may have
            // moved them, so a fresh run reads them again.
            AsyncMutex::Guard guard = co_await m_queueLock.lock();
            const auto busy = m_lanes.find(lane.key);
            if (busy != m_lanes.end()) {
                busy->second.again = true;
                continue;
            }
            const auto ended = m_laneEnded.find(lane.key);
            if (ended != m_laneEnded.end() && ended->second > run->readAt) {
                wake();
                continue;
            }
            m_lanes.emplace(lane.key, LaneState{});
        }
        ++run->running;
        ++run->holding;
        std::weak_ptr<OutgoingMessageWorker> weak = weak_from_this();
        std::function<QCoro::Task<>()> start = [weak, run, key = lane.key, rows = std::move(lane.rows)]() -> QCoro::Task<> {
            const std::shared_ptr<OutgoingMessageWorker> worker = weak.lock();
            if (!worker)
                return workerGone();
            return worker->deliverLane(run, key, rows);
        };
        if (!session.scope->start(std::move(start), QStringLiteral("Error while processing message to send!"))) {
            // The sign-in ended: nothing more is delivered.
            --run->running;
            --run->holding;
            m_lanes.erase(lane.key);
            run->stop = true;
        }
    }
    run->lanes.clear();
    while (run->running > 0) {
        if (!co_await run->changed.next())
            break;
    }
    if (--m_dispatching == 0)
        m_laneEnded.clear();
    session.scope->throwIfClosed();
}

QCoro::Task<> OutgoingMessageWorker::sendPhase(bool awaitLanes)
{
    const std::shared_ptr<OutgoingMessageWorker> self = shared_from_this();
    const UserSession session = m_session;
    const Query all(QStringLiteral("SELECT s.*, ") + leftConversationCondition(QStringLiteral("s"))
                        + QStringLiteral(" AS gone FROM message_to_send s ORDER BY s.rowid"),
                    session.userId);
    std::function<std::pair<MessageToSend, bool>(const QueryRow &)> map = [](const QueryRow &row) {
        return std::make_pair(Table<MessageToSend>::map(row), row.toInt(QStringLiteral("gone")) != 0);
    };
    auto run = std::make_shared<SendRun>();
    {
        AsyncMutex::Guard guard = co_await m_queueLock.lock();
        session.scope->throwIfClosed();
        std::vector<std::pair<MessageToSend, bool>> queued = co_await session.database->getMapped(all, map);
        session.scope->throwIfClosed();
        if (queued.empty())
            co_return;
        // Rows of conversations the user has left are not sent: dropped, their recipients failed,
        // unless a lane is delivering them (it ends them by its own answer).
        std::vector<MessageToSend> gone;
        std::map<LaneKey, std::size_t> laneOf;
        for (auto &[row, left] : queued) {
            LaneKey key(row.recipientDeviceId, row.conversationId);
            if (m_lanes.count(key) != 0) {
                m_lanes[key].again = true;
                continue;
            }
            if (left) {
                gone.push_back(std::move(row));
                continue;
            }
            const auto found = laneOf.find(key);
            if (found == laneOf.end()) {
                laneOf.emplace(key, run->lanes.size());
                run->lanes.push_back(SendRun::Lane{std::move(key), {}});
                run->lanes.back().rows.push_back(std::move(row));
            } else {
                run->lanes[found->second].rows.push_back(std::move(row));
            }
        }
        if (!gone.empty()) {
            std::function<void(SqlExecutor &)> drop = [gone](SqlExecutor &ex) {
                for (const MessageToSend &row : gone) {
                    ex.execute(Query(QStringLiteral("DELETE FROM message_to_send WHERE id = ?"), row.id));
                    markRecipient(ex, row.messageId, row.recipientDeviceId, MessageRecipientStatus::failed);
                }
            };
            co_await session.database->transaction(drop);
            session.scope->throwIfClosed();
        }
        run->readAt = m_laneEnds;
        ++m_dispatching;
    }
    if (run->lanes.empty()) {
        if (--m_dispatching == 0)
            m_laneEnded.clear();
        co_return;
    }
    if (awaitLanes) {
        QCoro::Task<> dispatching = dispatch(run);
        co_await std::move(dispatching);
        co_return;
    }
    std::weak_ptr<OutgoingMessageWorker> weak = weak_from_this();
    std::function<QCoro::Task<>()> start = [weak, run]() -> QCoro::Task<> {
        const std::shared_ptr<OutgoingMessageWorker> worker = weak.lock();
        if (!worker)
            return workerGone();
        return worker->dispatch(run);
    };
    if (!session.scope->start(std::move(start), QStringLiteral("Error while processing message to send!"))) {
        if (--m_dispatching == 0)
            m_laneEnded.clear();
    }
}

} // namespace tolvic
