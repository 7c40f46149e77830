#pragma once

#include "backend/database/database.h"
#include "backend/models/burn_duration.h"
#include "backend/models/file_attachment.h"
#include "backend/models/payload_message.h"
#include "backend/repository/select_query.h"
#include "backend/repository/e2ee/user_e2ee_services.h"
#include "backend/repository/session/user_session.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class Clock;
class OutgoingMessageWorker;
class OlmSessionCache;

// The state of an own message shown beside it.
enum class SentMessageStatus { loading, failed, sent, read };

// Messages of the signed-in user: the send operations that turn one outgoing message into rows
// and queue it for every receiving device, the worker that encrypts and delivers the queues, and
// the reads, receipts, burning and deletion the message screens use.
class MessageRepository {
public:
    virtual ~MessageRepository() = default;

    // ---- sending: each completes once its one transaction has committed ----

    virtual QCoro::Task<> sendTextMessage(QString conversationId, TextPayload payload, std::optional<BurnDuration> burnDuration,
                                          MessageChannel channel, std::optional<PayloadGeofence> geofence = std::nullopt,
                                          std::optional<QString> quoteUuid = std::nullopt) = 0;
    // Fails with "Attachment file not found" when the file or its thumbnail is missing.
    virtual QCoro::Task<> sendAttachmentMessage(QString conversationId, FileAttachment attachment, std::optional<BurnDuration> burnDuration,
                                                MessageChannel channel, std::optional<PayloadGeofence> geofence = std::nullopt,
                                                std::optional<QString> quoteUuid = std::nullopt) = 0;
    virtual QCoro::Task<> sendGiphyMessage(QString conversationId, GiphyPayload payload, std::optional<BurnDuration> burnDuration,
                                           MessageChannel channel, std::optional<PayloadGeofence> geofence = std::nullopt,
                                           std::optional<QString> quoteUuid = std::nullopt) = 0;
    virtual QCoro::Task<> sendCallHistoryMessage(QString conversationId, CallHistoryPayload payload) = 0;
    virtual QCoro::Task<> sendSystemMessage(QString conversationId, SystemPayload payload) = 0;
    // Empty `recipientDeviceIds`: every receiving device.
    virtual QCoro::Task<> sendCommandMessage(QString conversationId, CommandPayload payload, QStringList recipientDeviceIds = {}) = 0;
    // A given `recipientDeviceIds`, even an empty one, is used as it is.
    virtual QCoro::Task<> sendRequestMessage(QString conversationId, RequestPayload payload,
                                             std::optional<QStringList> recipientDeviceIds = std::nullopt,
                                             std::optional<QString> requestMessageId = std::nullopt) = 0;

    // ---- the encrypt-and-send worker ----

    // Stops a running worker, then runs one processing run per change of either queue table.
    virtual void startWorker() = 0;
    // Ends the listening loops after the run they await; nothing on a stopped worker.
    virtual void stopWorker() = 0;
    // One processing run; an error of the run reaches the caller. It completes once the deliveries
    // it started have ended (deliveries of earlier runs are not waited for).
    virtual QCoro::Task<> processPendingMessages() = 0;
    // One more run of a started worker, without waiting for it; nothing on a stopped worker.
    virtual void wakeWorker() {}

    // ---- reading, receipts, burning, deleting ----

    // The conversation's messages, newest `created_at` first, deleted and burnt ones included.
    virtual SelectQuery<Message> getMessagesForConversation(QString conversationId) = 0;
    virtual SelectQuery<Message> getMessageById(QString messageId) = 0;
    // True when the message has recipient rows and one of them is read.
    virtual QCoro::Task<bool> isMessageRead(QString messageId) = 0;
    // The sent status again after every change of the message's recipient rows; a value equal to
    // the previous one is not repeated.
    virtual LiveQuery watchSentMessageStatus(QString messageId, std::function<void(SentMessageStatus)> onData,
                                             Database::ErrorHandler onError = {}) = 0;
    // Sends the read receipts (to the sender, then to the reader's own user) once per message.
    virtual QCoro::Task<> markAsRead(QString messageId) = 0;
    // The burn rules for opening a burn or read-once message.
    virtual QCoro::Task<> openBurnMessage(QString messageId) = 0;
    // Marks the message burnt now; false when no undeleted row has that id.
    virtual QCoro::Task<bool> burnMessage(QString messageId) = 0;
    // Marks the local copy deleted and asks every receiving device to delete its copy.
    virtual QCoro::Task<> deleteMessage(QString messageId) = 0;
    // Burns read-once messages opened here or read elsewhere (of one conversation when given).
    virtual QCoro::Task<> burnOpenedReadOnceBarMessages(std::optional<QString> conversationId = std::nullopt) = 0;
};

// Bound to one sign-in: writes that sign-in's database, talks through its client, and runs its
// worker in the sign-in's task scope. Once the scope is closed every operation fails with
// ScopeClosedException. Held as a shared pointer.
class MessageRepositoryImpl final : public MessageRepository, public std::enable_shared_from_this<MessageRepositoryImpl> {
public:
    struct Options {
        // The connectivity flag of the network listener; by default the registered
        // NetworkListenerRepository's (false while none is registered).
        std::function<bool()> isNetworkAvailable;
        // How encryption managers are made; a session cache is made for the sign-in when none is given.
        E2eeSetup e2ee;
        // Deliveries in flight at once, each device's own rows in order.
        int deliveriesInFlight = 4;
    };

    // `clock` gives the times written and must outlive the repository.
    MessageRepositoryImpl(UserSession session, Clock &clock);
    MessageRepositoryImpl(UserSession session, Clock &clock, Options options);
    ~MessageRepositoryImpl() override;

    QCoro::Task<> sendTextMessage(QString conversationId, TextPayload payload, std::optional<BurnDuration> burnDuration,
                                  MessageChannel channel, std::optional<PayloadGeofence> geofence = std::nullopt,
                                  std::optional<QString> quoteUuid = std::nullopt) override;
    QCoro::Task<> sendAttachmentMessage(QString conversationId, FileAttachment attachment, std::optional<BurnDuration> burnDuration,
                                        MessageChannel channel, std::optional<PayloadGeofence> geofence = std::nullopt,
                                        std::optional<QString> quoteUuid = std::nullopt) override;
    QCoro::Task<> sendGiphyMessage(QString conversationId, GiphyPayload payload, std::optional<BurnDuration> burnDuration,
                                   MessageChannel channel, std::optional<PayloadGeofence> geofence = std::nullopt,
                                   std::optional<QString> quoteUuid = std::nullopt) override;
    // A location message, as other clients send them (the screens never compose one; the peer
    // program sends them to the screens under test).
    QCoro::Task<> sendLocationMessage(QString conversationId, LocationPayload payload);
    QCoro::Task<> sendCallHistoryMessage(QString conversationId, CallHistoryPayload payload) override;
    QCoro::Task<> sendSystemMessage(QString conversationId, SystemPayload payload) override;
    QCoro::Task<> sendCommandMessage(QString conversationId, CommandPayload payload, QStringList recipientDeviceIds = {}) override;
    QCoro::Task<> sendRequestMessage(QString conversationId, RequestPayload payload,
                                     std::optional<QStringList> recipientDeviceIds = std::nullopt,
                                     std::optional<QString> requestMessageId = std::nullopt) override;

    void startWorker() override;
    void stopWorker() override;
    QCoro::Task<> processPendingMessages() override;
    void wakeWorker() override;
    // How long until the worker's next retry; none while no retry is due.
    std::optional<std::chrono::milliseconds> nextRetryIn() const;

    SelectQuery<Message> getMessagesForConversation(QString conversationId) override;
    SelectQuery<Message> getMessageById(QString messageId) override;
    QCoro::Task<bool> isMessageRead(QString messageId) override;
    LiveQuery watchSentMessageStatus(QString messageId, std::function<void(SentMessageStatus)> onData,
                                     Database::ErrorHandler onError = {}) override;
    QCoro::Task<> markAsRead(QString messageId) override;
    QCoro::Task<> openBurnMessage(QString messageId) override;
    QCoro::Task<bool> burnMessage(QString messageId) override;
    QCoro::Task<> deleteMessage(QString messageId) override;
    QCoro::Task<> burnOpenedReadOnceBarMessages(std::optional<QString> conversationId = std::nullopt) override;

    const UserSession &session() const { return m_session; }
    // How this sign-in's encryption managers are made (its session cache included); the incoming
    // side makes its managers the same way.
    const E2eeSetup &e2eeSetup() const { return m_e2ee; }

    // The sent status of one result set of recipient rows; `stillQueued`: rows of the message still
    // wait in the outgoing queues, so a device that failed does not make it failed yet (it is
    // failed only once nothing more will go out without the user asking).
    static SentMessageStatus _mapRecipientsToSentStatus(const std::vector<MessageRecipient> &recipients, bool stillQueued = false);
    // The storage name of an attachment file: hex SHA-256 of "<conversation>-<message>-<file id>"
    // followed by the extension (a dot put in front when missing).
    static QString _buildAttachmentStorageFilename(const QString &conversationId, const QString &messageId, const QString &fileId,
                                                   const QString &extension);
    static QString _inferAttachmentMimeType(FileAttachmentType type, const QString &filename);

    struct Envelope;

private:
    UserSession boundSession() const;
    QCoro::Task<> commonSend(Envelope envelope);

    UserSession m_session;
    Clock &m_clock;
    E2eeSetup m_e2ee;
    std::shared_ptr<OutgoingMessageWorker> m_worker;
};

} // namespace tolvic
