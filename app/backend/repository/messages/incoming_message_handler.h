#pragma once

#include "backend/repository/sync/incoming_event_handler.h"
#include "backend/repository/e2ee/user_e2ee_services.h"

#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace tolvic {

class Clock;
class LocalNotificationService;
class MessageRepository;

// The message events of one sign-in: MESSAGE_added (decrypt, store, announce), MESSAGE_delivered
// and MESSAGE_read (receipts and the burn they start), MESSAGE_attachmentUploaded, and the
// commands that arrive inside messages.
//
// A decrypted message commits in one transaction with everything it causes: the session (and, for
// a pre-key message, the account) pickle the decryption produced, the message, its recipient and
// typed rows, and the effects of a command. A database failure rolls all of it back and fails the
// event, which then stays on the server; only a message that cannot be decrypted or read is
// answered with a `decryptionError` command (at most one a minute per device and session) and
// acknowledged.
//
// The sender of a message is the user its sending device belongs to (decryption proves the
// device, not the user the event names): an event naming another user is refused and logged
// before decryption. For a device not recorded here, or marked deleted, the server's list of
// devices is asked first (once per device and sign-in; the event stays on the server until it
// answers, and a look-up that fails, or whose answer cannot be read or stored, is no attempt of the event): the owner it
// lists is recorded, and an event from a device it does not list for the named user is refused and
// logged. A text, attachment, GIF or location is stored only from a member of the conversation the
// event names: an active one, or one whose removal the member row dates after the event's time;
// where the member rows here would refuse the sender (none held, or one saying the sender had gone
// before the message: a member added back whose addition has not arrived), the conversations are
// fetched once for the batch before anything is decided (a failed fetch leaves the event on the
// server, as a failed look-up does). A refused message is logged by id, remembered as handled and acknowledged. Commands
// are obeyed only from whoever may give them: `deleteMessage` and answers to a save request only
// from the author of the message they name or from the user's own devices; the clear and
// mark-read commands only for the event's own conversation and from an active member of it
// (`clearConversationMine` from the user's own devices only); a refused command is logged with its
// type and sender device and changes nothing. A message handled without a message row (a command,
// an answer to a request) is remembered in the same transaction (`handled_message`), so that its
// event offered again is acknowledged without a second decryption.
class IncomingMessageHandler final : public IncomingEventHandler {
public:
    static constexpr std::chrono::milliseconds kDecryptionErrorInterval{60000};

    struct Options {
        // How managers are made (the sign-in's session cache included).
        E2eeSetup e2ee;
        // The desktop notifications; the registered LocalNotificationService when none is given.
        std::shared_ptr<LocalNotificationService> notifications;
    };

    // Bound to one sign-in: `messages` is that sign-in's MessageRepository (it queues the
    // `decryptionError` replies); `clock` gives the times written and must outlive the handler.
    IncomingMessageHandler(UserSession session, std::shared_ptr<MessageRepository> messages, Clock &clock);
    IncomingMessageHandler(UserSession session, std::shared_ptr<MessageRepository> messages, Clock &clock, Options options);

    // Fails for an event of another sign-in.
    QCoro::Task<> handle(UserSession session, Query$SyncEventsQuery$syncEvents event) override;
    // A run of MESSAGE_added events is decrypted under one hold of the encryption state lock and
    // stored in one transaction (each message with its ratchet step, every one after the first in
    // a savepoint of its own), then each is finished (key replacement, burn, notification) in order. An event that cannot
    // be decrypted or read is answered as alone, without holding back the others; a message whose
    // rows fail is rolled back alone and the events after it are left unanswered, as are all of
    // them when the commit fails. Other runs go through handle() one by one.
    QCoro::Task<std::vector<std::exception_ptr>> handleBatch(UserSession session,
                                                             std::vector<Query$SyncEventsQuery$syncEvents> events) override;

    struct Context;
    struct Effects;
    struct Item;
    struct Batch;

private:
    // A run of MESSAGE_added events, step by step: checkMessages, confirmOwners, checkMembership,
    // decryptMessages, storeMessages, finishMessages. Each step hands the batch on with the events
    // it settled answered; an event it leaves on the server ends the batch there.
    QCoro::Task<std::vector<std::exception_ptr>> handleMessagesAdded(std::vector<Query$SyncEventsQuery$syncEvents> events);
    // Decodes the events and reads in one query what decides whether each is looked at.
    QCoro::Task<Batch> checkMessages(std::vector<Query$SyncEventsQuery$syncEvents> events);
    // Refuses an event whose sending device belongs to another user than it names, asking the
    // server about devices not recorded here.
    QCoro::Task<Batch> confirmOwners(Batch batch);
    // Fetches the conversations once when a sender's member row does not decide the event.
    QCoro::Task<Batch> checkMembership(Batch batch);
    // Decrypts the batch and reads each plaintext; the batch then holds the encryption state lock.
    QCoro::Task<Batch> decryptMessages(Batch batch, std::shared_ptr<E2eeManager> manager);
    // Stores the readable messages with their ratchet steps in one transaction.
    QCoro::Task<Batch> storeMessages(Batch batch);
    // Answers the unreadable ones, and finishes each stored one (key replacement, burn,
    // notification); answers the batch's results.
    QCoro::Task<std::vector<std::exception_ptr>> finishMessages(Batch batch, std::shared_ptr<E2eeManager> manager);
    QCoro::Task<> handleMessageDelivered(Query$SyncEventsQuery$syncEvents event);
    QCoro::Task<> handleMessageRead(Query$SyncEventsQuery$syncEvents event);
    QCoro::Task<> handleMessageAttachmentUploaded(Query$SyncEventsQuery$syncEvents event);
    // The owner of each device as the server lists it (empty for a device it does not list); the
    // listed ones are recorded. Fails, writing nothing, when the server cannot be asked.
    QCoro::Task<std::map<QString, QString>> learnDeviceOwners(std::set<QString> deviceIds);
    QCoro::Task<> replyDecryptionError(QString conversationId, QString messageId, QString senderDeviceId, std::optional<QString> sessionId);
    QCoro::Task<> notify(QString conversationId, QString senderId);

    UserSession m_session;
    std::shared_ptr<MessageRepository> m_messages;
    Clock &m_clock;
    Options m_options;
    // When a decryptionError last went to (device, session id), on the monotonic clock.
    std::map<std::pair<QString, QString>, std::chrono::milliseconds> m_lastDecryptionError;
    // Devices the server was asked about in this sign-in and did not list: their events are
    // refused without asking again.
    std::set<QString> m_unlistedDevices;
};

} // namespace tolvic
