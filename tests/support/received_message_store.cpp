/*
 * Takes one received text message from ciphertext to stored rows, calling a hook between the
 * stages so that a test can look in or stop there. receiveAndStore() decrypts, runs the closure
 * built by storing() as one transaction, releases the lock that came with the decryption result
 * and then has the manager replace the used key. isMessageStored() looks up the message row by
 * itself.
 */
#include "support/received_message_store.h"

#include "backend/async/task_scope.h"
#include "backend/database/database.h"
#include "backend/repository/e2ee/apply_e2ee_state_change.h"

namespace tolvic::test {

namespace {

void reach(const ReceiveCheckpoint &checkpoint, ReceiveStep step)
{
    // The hook is optional, and calling an empty std::function would throw.
    if (checkpoint)
        checkpoint(step);
}

std::function<void(SqlExecutor &)> storing(QString userId, ReceivedTextMessage message, QString plaintext, E2eeStateChange change,
                                           ReceiveCheckpoint checkpoint)
{
    // Captures copies: the parameters of storing() are gone by the time the transaction runs this
    // closure.
    return [userId, message, plaintext, change, checkpoint](SqlExecutor &ex) {
        ex.insert(MessagesCompanion::insert(message.id, message.senderId, message.senderDeviceId, message.conversationId, false,
                                            MessageChannel::tolvicOn, MessageType::text));
        ex.insert(TextMessagesCompanion::insert(message.id, plaintext));
        reach(checkpoint, ReceiveStep::messageRowsWritten);
        applyE2eeStateChange(ex, userId, change);
        reach(checkpoint, ReceiveStep::changeWritten);
    };
}

Query messageById(const QString &id)
{
    std::vector<SqlValue> params;
    params.emplace_back(id);
    return Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), std::move(params));
}

} // namespace

QCoro::Task<bool> isMessageStored(std::shared_ptr<Database> database, QString messageId)
{
    Query query = messageById(messageId);
    std::optional<Message> row = co_await database->getSingleOrNull<Message>(query);
    co_return row.has_value();
}

QCoro::Task<QString> receiveAndStore(std::shared_ptr<E2eeManager> manager, UserSession session, ReceivedTextMessage message,
                                     EncryptionResult encrypted, ReceiveCheckpoint checkpoint)
{
    E2eeOutcome<QString> decrypted =
        co_await manager->decrypt(message.senderDeviceId, encrypted.sessionId, encrypted.ciphertext, encrypted.messageType);
    reach(checkpoint, ReceiveStep::decrypted);
    std::function<void(SqlExecutor &)> body = storing(session.userId, message, decrypted.value, decrypted.change, checkpoint);
    co_await session.database->transaction(body);
    session.scope->throwIfClosed();
    reach(checkpoint, ReceiveStep::committed);
    // Reached only when neither the transaction nor the scope check threw, so the encryption
    // change is committed before the lock is let go.
    decrypted.lock.release();
    reach(checkpoint, ReceiveStep::lockReleased);
    std::optional<OneTimeKeyReplacement> replacement = decrypted.change.keyReplacement;
    co_await manager->replaceUsedKey(replacement);
    reach(checkpoint, ReceiveStep::replaced);
    QString plaintext = decrypted.value;
    co_return plaintext;
}

} // namespace tolvic::test
