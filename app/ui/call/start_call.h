#pragma once

#include "backend/database/stored_enums.h"
#include "backend/models/call_signals.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tolvic {

// What an open conversation knows when one of its call buttons is pressed.
struct CallTarget {
    ConversationType type = ConversationType::oneToOne;
    QString conversationId;
    // The other user of a one-to-one conversation.
    std::optional<QString> otherUserId;
    // The other user's picture and name, as the conversation shows them.
    std::optional<QString> profilePicture;
    QString title;
};

// The conversation's call buttons: refuses with a toast when there is no network, no other user or
// no active device of that user, and hands everything else to the registered CallViewModel.
// Nothing happens for a group. Completes when the call was handed over or refused.
QCoro::Task<> startCall(CallMode mode, CallTarget target);

} // namespace tolvic
