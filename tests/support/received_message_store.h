#pragma once

#include "backend/e2ee/e2ee_manager.h"
#include "backend/repository/session/user_session.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {
class SqlExecutor;
}

namespace tolvic::test {

// The points of the receive path where a test may look in (or stop the process), in order.
enum class ReceiveStep {
    decrypted,          // the plaintext is known, nothing is written
    messageRowsWritten, // inside the transaction: the message rows, not the encryption change
    changeWritten,      // inside the transaction: everything, not committed yet
    committed,          // the transaction is committed, the lock still held
    lockReleased,       // before the key replacement
    replaced,           // after the key replacement and its own commit
};
using ReceiveCheckpoint = std::function<void(ReceiveStep)>;

// A received text message as the messaging engine stores it.
struct ReceivedTextMessage {
    QString id;
    QString senderId;
    QString senderDeviceId;
    QString conversationId;
};

// Whether the message row with that id is stored.
QCoro::Task<bool> isMessageStored(std::shared_ptr<Database> database, QString messageId);

// The receive path of one text message: decrypt, then store the message row, its text row and the
// encryption change in one transaction of the user's database, release the state lock, replace
// the used one-time key. Answers the plaintext. `checkpoint` runs at each ReceiveStep (the ones
// inside the transaction on the database's worker).
QCoro::Task<QString> receiveAndStore(std::shared_ptr<E2eeManager> manager, UserSession session, ReceivedTextMessage message,
                                     EncryptionResult encrypted, ReceiveCheckpoint checkpoint = {});

} // namespace tolvic::test
