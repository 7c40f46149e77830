#pragma once

#include <QString>

namespace tolvic {

// Which conversations a message list shows right now, so that an opened read-once message is
// burnt only once nobody looks at it any more. Each message list owns one token object and
// passes its address; owners are compared by identity. Used on the UI event loop only.
class ReadOnceBarMessageViewRegistry {
public:
    // The owner now shows `conversationId`; its earlier entry is replaced.
    static void registerOwner(const QString &conversationId, const void *owner);
    static void unregisterOwner(const void *owner);
    static bool isConversationOpen(const QString &conversationId);
};

} // namespace tolvic
