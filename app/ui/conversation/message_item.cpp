/*
 * Formats a message's creation time for display, with an empty string for an item without a row.
 */
#include "ui/conversation/message_item.h"

#include "ui/conversation/message_format.h"

namespace tolvic {

QString MessageItem::timeText() const
{
    return valid ? message_format::bubbleTime(row.createdAt.toDateTime()) : QString();
}

} // namespace tolvic
