#pragma once

#include <QJsonObject>

namespace tolvic::console {

// Writes one event as a line of compact JSON on standard output, flushed at once.
void emitEvent(const QJsonObject &event);

} // namespace tolvic::console
