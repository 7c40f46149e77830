#include "ui/call/page_message.h"

#include <QJsonDocument>
#include <QString>

#include <cstddef>
#include <cstdint>

// A message from the call page over the bridge: any text is either refused with a reason or read
// into one of the page's messages, and what is read keeps the shapes the call relies on.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const tolvic::PageMessageReading reading = tolvic::readPageMessage(text);
    if (reading.message.has_value() == !reading.refusal.isEmpty())
        __builtin_trap();
    if (!reading.message)
        return 0;
    if (text.size() > tolvic::kMaxPageMessageLength || !QJsonDocument::fromJson(text.toUtf8()).isObject())
        __builtin_trap();
    const tolvic::PageMessage &message = *reading.message;
    if (message.kind == tolvic::PageMessage::Kind::outboundSignal) {
        const QString type = message.signal.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("offer") || type == QLatin1String("answer")) {
            if (message.signal.size() != 2 || message.signal.value(QStringLiteral("sdp")).toString().isEmpty())
                __builtin_trap();
        } else if (type == QLatin1String("candidate")) {
            const QJsonObject candidate = message.signal.value(QStringLiteral("candidate")).toObject();
            if (message.signal.size() != 2 || candidate.size() != 3 || !candidate.value(QStringLiteral("candidate")).isString())
                __builtin_trap();
            const QJsonValue index = candidate.value(QStringLiteral("sdpMLineIndex"));
            if (!index.isNull() && (!index.isDouble() || index.toDouble() < 0 || index.toDouble() > 65535))
                __builtin_trap();
        } else {
            __builtin_trap();
        }
    }
    return 0;
}
