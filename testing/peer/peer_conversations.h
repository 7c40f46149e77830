#pragma once

#include "peer.h"

#include <QObject>
#include <QStringList>

namespace tolvic::peer {

// The conversation commands of the peer, played the way the conversation screens use the
// repository (lists of user ids are comma-separated):
//   one-to-one <userId>                     answers the conversation id
//   create-group <title> <userIds>          answers the new group's id
//   rename <conversationId> <name>          group-picture <conversationId> <bytes as text>
//   new-group-picture <conversationId> <bytes as text>: the upload as the group-creation dialog
//                                           runs it, without this side's admin check
//   download-blob <blobId>                  the blob through its download address, as text, in
//                                           base64 and as its SHA-256, with the HTTP status
//   add-members <conversationId> <userIds>  remove-members <conversationId> <userIds>
//   leave <conversationId>                  admin <conversationId> <userId> on|off
//   delete-group <conversationId>           delete-conversation <conversationId>
//   clear <conversationId> mine|all        wait-empty <conversationId> <timeoutMs>: until the
//                                           conversation holds no message
//   conversation <conversationId>           its row, all its member rows, the active members'
//                                           user ids, its unread count, whether it is listed
//   conversations                           the listed conversations' ids and the unread total
// Failures are reported as {"event": <command>, "ok": false, "error": ...} lines.
class PeerConversations : public QObject {
public:
    explicit PeerConversations(Peer &peer, QObject *parent = nullptr);

private:
    QCoro::Task<> oneToOne(QStringList arguments);
    QCoro::Task<> createGroup(QStringList arguments);
    QCoro::Task<> rename(QStringList arguments);
    QCoro::Task<> groupPicture(QStringList arguments);
    QCoro::Task<> newGroupPicture(QStringList arguments);
    QCoro::Task<> downloadBlob(QStringList arguments);
    QCoro::Task<> addMembers(QStringList arguments);
    QCoro::Task<> removeMembers(QStringList arguments);
    QCoro::Task<> leave(QStringList arguments);
    QCoro::Task<> admin(QStringList arguments);
    QCoro::Task<> deleteGroup(QStringList arguments);
    QCoro::Task<> deleteConversation(QStringList arguments);
    QCoro::Task<> clear(QStringList arguments);
    QCoro::Task<> waitEmpty(QStringList arguments);
    QCoro::Task<> conversation(QStringList arguments);
    QCoro::Task<> conversations(QStringList arguments);
};

} // namespace tolvic::peer
