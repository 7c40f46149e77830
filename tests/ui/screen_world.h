#pragma once

#include "backend/async/clock.h"
#include "backend/database/database.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/repository/session/user_session.h"
#include "ui_fakes.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

namespace tolvic::test {

// The message repository the screens see in tests: reads, burning and opening act on the real
// database; what would reach the server (read receipts, deletion commands, save requests) is
// recorded, and deletion and read receipts are written locally as the real ones would.
class RecordingMessageRepository : public MessageRepository {
public:
    RecordingMessageRepository(UserSession session, Clock &clock);

    // One send operation as it was called.
    struct Sent {
        QString kind; // "text", "attachment" or "giphy"
        QString conversationId;
        std::optional<TextPayload> text;
        std::optional<FileAttachment> attachment;
        std::optional<GiphyPayload> giphy;
        std::optional<BurnDuration> burnDuration;
        MessageChannel channel = MessageChannel::tolvicOff;
        std::optional<PayloadGeofence> geofence;
        std::optional<QString> quote;
    };
    // Every send, recorded when it is called; it then waits at `sendGate` and fails when
    // `failSend` says so.
    std::vector<Sent> sent;
    Gate sendGate;
    std::function<bool(const Sent &)> failSend;

    QStringList markedRead;
    QStringList deleted;
    QStringList opened;
    std::vector<std::pair<QString, RequestPayload>> requests;
    // Read receipts fail (as when the server cannot be reached) while set.
    bool failReadReceipts = false;

    QCoro::Task<> sendTextMessage(QString, TextPayload, std::optional<BurnDuration>, MessageChannel, std::optional<PayloadGeofence>,
                                  std::optional<QString>) override;
    QCoro::Task<> sendAttachmentMessage(QString, FileAttachment, std::optional<BurnDuration>, MessageChannel,
                                        std::optional<PayloadGeofence>, std::optional<QString>) override;
    QCoro::Task<> sendGiphyMessage(QString, GiphyPayload, std::optional<BurnDuration>, MessageChannel, std::optional<PayloadGeofence>,
                                   std::optional<QString>) override;
    QCoro::Task<> sendCallHistoryMessage(QString, CallHistoryPayload) override;
    QCoro::Task<> sendSystemMessage(QString, SystemPayload) override;
    QCoro::Task<> sendCommandMessage(QString, CommandPayload, QStringList) override;
    QCoro::Task<> sendRequestMessage(QString conversationId, RequestPayload payload, std::optional<QStringList>,
                                     std::optional<QString>) override;
    void startWorker() override {}
    void stopWorker() override {}
    QCoro::Task<> processPendingMessages() override;
    SelectQuery<Message> getMessagesForConversation(QString conversationId) override;
    SelectQuery<Message> getMessageById(QString messageId) override;
    QCoro::Task<bool> isMessageRead(QString messageId) override;
    LiveQuery watchSentMessageStatus(QString messageId, std::function<void(SentMessageStatus)> onData,
                                     Database::ErrorHandler onError = {}) override;
    QCoro::Task<> markAsRead(QString messageId) override;
    QCoro::Task<> openBurnMessage(QString messageId) override;
    QCoro::Task<bool> burnMessage(QString messageId) override;
    QCoro::Task<> deleteMessage(QString messageId) override;
    QCoro::Task<> burnOpenedReadOnceBarMessages(std::optional<QString> conversationId) override;

    std::shared_ptr<MessageRepositoryImpl> real;
    QStringList burnedConversations;

private:
    QCoro::Task<> finishSend(Sent sent);
};

// One signed-in user ("me", "Mia Meyer") as the screens find it: a real database in a temporary
// directory, preferences naming the user, the repositories (conversations and users real, messages
// recording) and a manual clock in the service registry. Helpers write users, conversations and
// messages the way the engine stores them.
class ScreenWorld {
public:
    static const QString kMe;

    struct SeededMessage {
        QString id;
        QString conversationId;
        QString senderId;
        QDateTime createdAt;
        MessageType type = MessageType::text;
        QString text;
        MessageChannel channel = MessageChannel::tolvicOff;
        std::optional<std::int64_t> burnDuration;
        std::optional<QDateTime> burnAt;
        std::optional<QDateTime> deletedAt;
        std::optional<QDateTime> timedOutAt;
        bool sentReadReceipt = false;
        bool withGeofence = false;
        // (user id, start, length)
        std::vector<std::tuple<QString, int, int>> mentions;
        // Recipient rows of my message: (user, status).
        std::vector<std::pair<QString, MessageRecipientStatus>> recipients;
        // An attachment row (attachment messages): locked or not.
        std::optional<bool> attachmentLocked;
        // An attachment whose file is here, as the engine leaves it once my upload or the download
        // is done: the file (and its thumbnail, when given) written to the support directory and
        // named in the row. Used instead of `attachmentLocked`.
        struct StoredAttachment {
            QString filename;
            QString mimeType;
            bool locked = false;
            QByteArray file;
            QByteArray thumbnail;
        };
        std::optional<StoredAttachment> storedAttachment;
        // The message it answers (the quoted message's id).
        std::optional<QString> quoteUuid;
    };

    ScreenWorld();
    ~ScreenWorld();
    ScreenWorld(const ScreenWorld &) = delete;
    ScreenWorld &operator=(const ScreenWorld &) = delete;

    void addUser(const QString &id, const QString &firstName, const QString &lastName);
    void addConversation(const QString &id, ConversationType type, const std::optional<QString> &title, const QStringList &memberIds,
                         const QDateTime &updatedAt);
    void setConversationUpdatedAt(const QString &id, const QDateTime &updatedAt);
    void deleteConversation(const QString &id);
    // Stores the message (and its text, mentions, recipients, attachment) in one transaction and
    // moves the conversation's update time to its creation time, as a received message does.
    void addMessage(const SeededMessage &message) { addMessages({message}); }
    // Many messages in one transaction.
    void addMessages(const std::vector<SeededMessage> &seededMessages);
    void setMessageColumn(const QString &messageId, const QString &column, const SqlValue &value);
    // My read receipt of another user's message, as the engine stores it.
    void markReadByMe(const QString &messageId);
    std::vector<QueryRow> rows(const Query &query) const;

    QTemporaryDir dir;
    ManualClock clock;
    UserSession session;
    std::shared_ptr<RecordingMessageRepository> messages;
};

// The local time of a day and hour, as an instant.
QDateTime localTime(int year, int month, int day, int hour, int minute, int second = 0);

} // namespace tolvic::test
