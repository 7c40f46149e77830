/*
 * Turns an event into one line: compact JSON escapes newlines inside texts, so the added one ends
 * it.
 */
#include "json_lines.h"

#include <QJsonDocument>

#include <cstdio>

namespace tolvic::console {

void emitEvent(const QJsonObject &event)
{
    const QByteArray line = QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace tolvic::console
