#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tolvic {

class MessageReads;
class MessageRepository;

// Asks the user where to save a file, suggesting `suggestedName`; none when they cancelled.
using SaveLocationChooser = std::function<QCoro::Task<std::optional<QString>>(QString suggestedName)>;

// The name a save dialog suggests for a file someone else named: its last path component without
// control characters or leading dots ("../../x" gives "x"); "attachment" when nothing is left.
QString cleanSuggestedFileName(const QString &filename);

// "Save Media" of one message (`_onSaveMediaMessage`): the toasts "Media saved successfully",
// "Save media is only available for media messages", "Unable to find message" and "Failed to save
// media". Deleted and timed-out messages and someone else's locked attachment are refused. The
// stored path resolves only inside the application-support directory of `userId`. A GIF is fetched
// again from the configured GIF media address (at most GifView::kMaxBytes) and suggested as
// "giphy-<id>.gif".
QCoro::Task<> saveMediaMessage(std::shared_ptr<MessageRepository> messages, std::shared_ptr<MessageReads> reads, QString userId,
                               QString messageId, SaveLocationChooser chooser);

} // namespace tolvic
