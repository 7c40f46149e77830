#pragma once

#include "backend/models/call_signals.h"

#include <QJsonObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

// The local tracks of the call page: whether each kind exists and whether it is switched on.
struct LocalMediaState {
    bool hasAudio = false;
    bool hasVideo = false;
    bool isAudioEnabled = false;
    bool isVideoEnabled = false;
    bool isScreenSharing = false;

    bool operator==(const LocalMediaState &) const = default;
};

// The media side of one call (the call page), as the call state machine sees it.
class CallPeerClient {
public:
    virtual ~CallPeerClient() = default;

    // Opens the page; completes once it was launched, not when it is ready.
    virtual QCoro::Task<> initialize() = 0;
    // A signal of the other side for the page: {"type": "offer"|"answer", "sdp"} or
    // {"type": "candidate", "candidate": {"candidate", "sdpMid", "sdpMLineIndex"}}.
    virtual QCoro::Task<> signal(QJsonObject signal) = 0;
    virtual QCoro::Task<> activateMedia(CallMode callMode) = 0;
    virtual QCoro::Task<> ensureRemoteVideoReceiving() = 0;
    // Only the values given are passed on.
    virtual QCoro::Task<> setRemoteMediaState(std::optional<bool> audioEnabled, std::optional<bool> videoEnabled) = 0;
    // Closes the page; a second call does nothing.
    virtual QCoro::Task<> dispose() = 0;
};

// A call page made ready ahead of its call, while it rings or dials: nothing shown, no device
// opened, nothing told to the page. The client of the call takes it over when the call is set up;
// dropping one that was not taken closes it.
class PreparedCallPage {
public:
    virtual ~PreparedCallPage() = default;
};

// Makes a call page ready for a call that rings or dials.
using CallPagePreparer = std::function<std::shared_ptr<PreparedCallPage>()>;

// What a peer client is made with.
struct CallPeerClientArguments {
    RTCData rtcData;
    bool isInitiator = false;
    CallMode initialCallMode = CallMode::audio;
    std::optional<QString> peerName;
    std::function<void(QJsonObject)> onSignal;
    std::function<void()> onConnected;
    std::function<void()> onClosed;
    std::function<void(QString)> onError;
    std::function<void(LocalMediaState)> onLocalMediaStateChanged;
    std::function<void()> onEndCallRequested;
    // The page prepared for this call, when there is one: the client opens it instead of a new one.
    std::shared_ptr<PreparedCallPage> preparedPage;
};

using CallPeerClientFactory = std::function<std::shared_ptr<CallPeerClient>(CallPeerClientArguments)>;

} // namespace tolvic
