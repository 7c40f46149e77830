#pragma once

#include "peer.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

namespace tolvic {
class CallViewModel;
}

namespace tolvic::peer {

// The call commands of the peer, played the way the conversation's call buttons and the
// incoming-call overlay use the call view model (the call page runs in the call-window helper
// beside the peer):
//   call <conversationId> audio|video      the conversation's call button
//   accept   decline   end                 the overlay's (and the call page's) buttons
//   call-signal <conversationId> <deviceIds> <signal JSON>: one raw signal through the server's
//                                           NotifySignalToDevices, as any client could send it
// Every change of the call is reported as {"event": "call", "phase": …, "callId": …,
// "peerName": …, "isVideoCall": …, "connectedSeconds": …} (phase "" when idle).
class PeerCalls : public QObject {
public:
    explicit PeerCalls(Peer &peer, QObject *parent = nullptr);

    // Follows the registered call view model (made when none is registered yet).
    void watch();

private:
    QCoro::Task<> call(QStringList arguments);
    QCoro::Task<> accept(QStringList arguments);
    QCoro::Task<> decline(QStringList arguments);
    QCoro::Task<> end(QStringList arguments);
    QCoro::Task<> callSignal(QStringList arguments);
    void report();

    QPointer<CallViewModel> m_watched;
    QJsonObject m_last;
};

} // namespace tolvic::peer
