#pragma once

#include "backend/call/call_peer_client.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace tolvic {

// One message the call page posted over the bridge, read and checked: the page runs in a browser,
// so nothing of its text is trusted until it has the shape of one of these.
struct PageMessage {
    enum class Kind { ready, outboundSignal, connected, closed, error, localMediaStateChanged, endCallPressed };

    Kind kind = Kind::ready;
    // outboundSignal: {"type": "offer"|"answer", "sdp"} or {"type": "candidate", "candidate":
    // {"candidate", "sdpMid", "sdpMLineIndex"}}, with only those keys.
    QJsonObject signal;
    // error: the page's text, or "unknown webview error" when it gave none.
    QString errorMessage;
    // localMediaStateChanged: each flag true exactly when the page sent the JSON value true.
    LocalMediaState localMedia;
};

// What became of a page message: the message, or why it was refused (for the log: the reason
// names what was wrong, never the message's content beyond a short type name).
struct PageMessageReading {
    std::optional<PageMessage> message;
    QString refusal;
};

// Longer page messages are refused unread (a session description is a few kilobytes; the server
// takes no signal over 64 KiB either).
inline constexpr qsizetype kMaxPageMessageLength = 64 * 1024;

PageMessageReading readPageMessage(const QString &text);

} // namespace tolvic
