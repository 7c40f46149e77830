#pragma once

#include "peer.h"

#include "backend/database/stored_enums.h"
#include "backend/models/file_attachment.h"
#include "backend/notifications/local_notification_service.h"

#include <QString>

#include <memory>

namespace tolvic {

class ManualClock;

namespace peer {

// Announces every notification an incoming message raises as a JSON line.
class PeerNotifications final : public LocalNotificationService {
public:
    QCoro::Task<> init() override;
    QCoro::Task<> showIncomingMessageNotification(QString body, QString conversationId, QString title) override;
    void processPendingNavigation() override {}
};

// The message commands of the peer, played the way the message screens use the repository:
//   send <conversationId> <json>      text with "text", and optional "mentions" [{userId,
//                                     startIndex, length}], "quote" (message id), "burn" (ms, 0 is
//                                     read-once), "channel" ("on"/"off"); answers the message id
//   show <messageId>                  the message with its text, mentions and recipient rows
//   messages <conversationId>         every message of the conversation, oldest first
//   receive <conversationId> <count> <timeoutMs>    waits until the conversation holds `count`
//                                     messages, then lists them as "messages" does
//   wait-message <conversationId> <text> <timeoutMs>   until a text message of that text is
//                                     stored in the conversation; answers its "messageId" and
//                                     "storedAtMs", when the row was first seen stored (the machine's
//                                     monotonic clock in milliseconds, CLOCK_MONOTONIC; the time the
//                                     wait began, "waitedFromMs", for a message stored before);
//                                     "wait-message-started" tells first that the wait is live
//   wait-column <messageId> <column> <timeoutMs>    until the message's column is set
//   wait-recipient <messageId> <deviceId> <status> <timeoutMs>
//   wait-idle <timeoutMs>             until both outgoing queues are empty ("left": rows still queued)
//   read <messageId>   open <messageId>   burn <messageId>   delete <messageId>
//   view <conversationId>             a message list shows the conversation ("-": it closes, and
//                                     the read-once messages it showed are burnt)
//   sweep                             the start-up sweep of opened read-once messages
//   advance <ms>                      moves the peer's clock (with --manual-clock)
//   watch-socket <timeoutMs>          answers at once, then for that long tells each change of the
//                                     realtime socket's connection as {"event":"socket",
//                                     "connected", "atMs"} (the monotonic clock, as storedAtMs)
//   retry-due                         how long until the outgoing worker tries kept rows again
//                                     ("inMs", null while no retry is due)
//   forget-sessions <deviceId>        deletes this device's stored sessions with that device
//   sessions <deviceId>               this device's stored sessions with that device (no pickles)
//   send-file <conversationId> <path>, send-file-thumb <conversationId> <path> <thumbPath>
//                                     sends the file (a document) as an attachment;
//                                     answers the message id (the thumbnail file is moved)
//   send-file-on <conversationId> <path>   the same on the face-verified channel
//   send-file-named <conversationId> <path> <filename>   the same under any name the sender
//                                     gives ("../../x", "x.desktop"): peers' names are not to be
//                                     trusted
//   attachments <count> <timeoutMs>   waits until `count` attachments are settled (sent ones
//                                     uploaded or failed, received ones stored or failed), then
//                                     lists every attachment: ids, statuses, the full paths of its
//                                     files (no keys), whether it is locked, its MIME type and,
//                                     for audio, its duration ("durationMs")
//   call-history <conversationId> <durationMs> <video 0|1> <reason>   sends a call record
//   send-giphy <conversationId> <giphyId>        a GIF message; answers the message id
//   send-location <conversationId> <lat> <lon>   a location message; answers the message id
//   request-save <conversationId> <messageId>   asks the owner of the attachment to let it be
//                                     saved; answers the request's message id
//   send-command <conversationId> <type> <uuid>   a command (deleteMessage, markMessageRead,
//                                     clearConversationMine, clearConversationAll) naming any
//                                     message or conversation, to every device of the
//                                     conversation: what a device that writes its own commands
//                                     could send
// Failures are reported as {"event": <command>, "ok": false, ...} lines.
class PeerMessages : public QObject {
public:
    PeerMessages(Peer &peer, ManualClock *clock, QObject *parent = nullptr);

private:
    QCoro::Task<> send(QStringList arguments);
    QCoro::Task<> show(QStringList arguments);
    QCoro::Task<> messages(QStringList arguments);
    QCoro::Task<> receive(QStringList arguments);
    QCoro::Task<> waitMessage(QStringList arguments);
    QCoro::Task<> waitColumn(QStringList arguments);
    QCoro::Task<> waitRecipient(QStringList arguments);
    QCoro::Task<> waitIdle(QStringList arguments);
    QCoro::Task<> read(QStringList arguments);
    QCoro::Task<> open(QStringList arguments);
    QCoro::Task<> burn(QStringList arguments);
    QCoro::Task<> remove(QStringList arguments);
    QCoro::Task<> view(QStringList arguments);
    QCoro::Task<> sweep(QStringList arguments);
    QCoro::Task<> advance(QStringList arguments);
    QCoro::Task<> retryDue(QStringList arguments);
    QCoro::Task<> watchSocket(QStringList arguments);
    QCoro::Task<> forgetSessions(QStringList arguments);
    QCoro::Task<> sessions(QStringList arguments);
    QCoro::Task<> sendFile(QStringList arguments);
    QCoro::Task<> sendProtectedFile(QStringList arguments);
    QCoro::Task<> sendAttachment(QString conversationId, FileAttachment file, MessageChannel channel, QString event);
    QCoro::Task<> sendFileNamed(QStringList arguments);
    QCoro::Task<> attachments(QStringList arguments);
    QCoro::Task<> callHistory(QStringList arguments);
    QCoro::Task<> requestSave(QStringList arguments);
    QCoro::Task<> sendCommand(QStringList arguments);
    QCoro::Task<> sendGiphy(QStringList arguments);
    QCoro::Task<> sendLocation(QStringList arguments);

    ManualClock *m_clock;
    // The one message list of the peer: its registry token and the conversation it shows.
    std::unique_ptr<int> m_viewOwner = std::make_unique<int>(0);
    QString m_shownConversation;
};

} // namespace peer
} // namespace tolvic
