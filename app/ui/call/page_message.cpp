/*
 * Turns the JSON text sent by the call page into a typed PageMessage or a reason for refusing it.
 * readPageMessage checks length, syntax, object shape and type in that order, then the fields that
 * type needs. Signals pass through checkedSignal, which rebuilds them from the keys it knows, so
 * extra keys are not carried along. No state is kept between messages.
 */
#include "ui/call/page_message.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

namespace tolvic {

namespace {

constexpr qsizetype kShownTypeLength = 40;

PageMessageReading refused(QString reason)
{
    // The reasons mention lengths and a shortened type name, never the message text itself.
    PageMessageReading reading;
    reading.refusal = std::move(reason);
    return reading;
}

PageMessageReading accepted(PageMessage message)
{
    PageMessageReading reading;
    reading.message = std::move(message);
    return reading;
}

PageMessage ofKind(PageMessage::Kind kind)
{
    PageMessage message;
    message.kind = kind;
    return message;
}

// A type name as the log may show it: printable ASCII only, cut short.
QString shownType(const QString &type)
{
    QString shown;
    for (const QChar c : type.left(kShownTypeLength)) {
        const char16_t unit = c.unicode();
        // Control characters become "?" too, so "a\nb" shows as "a?b" and cannot begin a new log
        // line. A character outside the basic plane is two units and gives two marks.
        shown.append(unit >= 0x20 && unit < 0x7f ? c : QLatin1Char('?'));
    }
    // A type of 45 characters shows its first 40 and the ellipsis; one of exactly 40 is shown
    // whole.
    if (type.size() > kShownTypeLength)
        shown.append(QStringLiteral("…"));
    return shown;
}

// The signal with only its known keys, when it has the shape of one.
std::optional<QJsonObject> checkedSignal(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject signal = value.toObject();
    const QJsonValue type = signal.value(QStringLiteral("type"));
    // Offer and answer have the same shape: a session description that must be a non-empty string.
    if (type == QJsonValue(QStringLiteral("offer")) || type == QJsonValue(QStringLiteral("answer"))) {
        const QJsonValue sdp = signal.value(QStringLiteral("sdp"));
        if (!sdp.isString() || sdp.toString().isEmpty())
            return std::nullopt;
        return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("sdp"), sdp}};
    }
    // The key occurs twice: the outer "candidate" is an object, and the "candidate" inside it is
    // the text line.
    if (type != QJsonValue(QStringLiteral("candidate")) || !signal.value(QStringLiteral("candidate")).isObject())
        return std::nullopt;
    const QJsonObject candidate = signal.value(QStringLiteral("candidate")).toObject();
    const QJsonValue line = candidate.value(QStringLiteral("candidate"));
    const QJsonValue mid = candidate.value(QStringLiteral("sdpMid"));
    const QJsonValue index = candidate.value(QStringLiteral("sdpMLineIndex"));
    // An empty line is accepted here, unlike an empty sdp, since WebRTC uses it to mark the end of
    // the candidates.
    if (!line.isString())
        return std::nullopt;
    if (!(mid.isString() || mid.isNull() || mid.isUndefined()))
        return std::nullopt;
    if (!(index.isNull() || index.isUndefined())) {
        // A media line's index: a small whole number.
        const double number = index.toDouble(-1);
        // Anything that is not a number reads as -1. So 0 and 2.0 pass, while 1.5, -1, 65536 and
        // "2" are refused.
        if (!index.isDouble() || number < 0 || number > 65535 || std::floor(number) != number)
            return std::nullopt;
    }
    // Missing values become explicit nulls, so a checked candidate has all three keys whatever the
    // page left out.
    QJsonObject checked{{QStringLiteral("candidate"), line},
                        {QStringLiteral("sdpMid"), mid.isString() ? mid : QJsonValue()},
                        {QStringLiteral("sdpMLineIndex"), index.isDouble() ? index : QJsonValue()}};
    return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("candidate"), checked}};
}

} // namespace

PageMessageReading readPageMessage(const QString &text)
{
    // Tested before parsing, so an oversized message costs no conversion or parse. The size counts
    // UTF-16 units, not bytes.
    if (text.size() > kMaxPageMessageLength)
        return refused(QStringLiteral("too long (%1 characters)").arg(text.size()));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return refused(QStringLiteral("not JSON (%1 characters)").arg(text.size()));
    if (!document.isObject())
        return refused(QStringLiteral("not a JSON object"));
    const QJsonObject object = document.object();
    const QJsonValue typeValue = object.value(QStringLiteral("type"));
    if (!typeValue.isString())
        return refused(QStringLiteral("no type"));
    const QString type = typeValue.toString();

    // For this type and the next three the type alone is the message; other keys are ignored.
    if (type == QLatin1String("ready"))
        return accepted(ofKind(PageMessage::Kind::ready));
    if (type == QLatin1String("connected"))
        return accepted(ofKind(PageMessage::Kind::connected));
    if (type == QLatin1String("closed"))
        return accepted(ofKind(PageMessage::Kind::closed));
    if (type == QLatin1String("end-call-pressed"))
        return accepted(ofKind(PageMessage::Kind::endCallPressed));
    if (type == QLatin1String("outbound-signal")) {
        std::optional<QJsonObject> signal = checkedSignal(object.value(QStringLiteral("signal")));
        if (!signal)
            return refused(QStringLiteral("outbound-signal without a well-formed signal"));
        PageMessage message = ofKind(PageMessage::Kind::outboundSignal);
        message.signal = std::move(*signal);
        return accepted(std::move(message));
    }
    if (type == QLatin1String("error")) {
        const QJsonValue reason = object.value(QStringLiteral("message"));
        PageMessage message = ofKind(PageMessage::Kind::error);
        // An error without readable text is still reported as an error, with a stock text, and not
        // refused.
        message.errorMessage = reason.isString() ? reason.toString() : QStringLiteral("unknown webview error");
        return accepted(std::move(message));
    }
    if (type == QLatin1String("local-media-state-changed")) {
        const QJsonValue stateValue = object.value(QStringLiteral("state"));
        if (!stateValue.isObject())
            return refused(QStringLiteral("local-media-state-changed without a state"));
        const QJsonObject state = stateValue.toObject();
        // Only a literal JSON true counts. A missing key, 1 or "true" reads as false and does not
        // cause a refusal.
        const auto flag = [&state](const char *key) { return state.value(QLatin1String(key)) == QJsonValue(true); };
        PageMessage message = ofKind(PageMessage::Kind::localMediaStateChanged);
        message.localMedia.hasAudio = flag("hasAudio");
        message.localMedia.hasVideo = flag("hasVideo");
        message.localMedia.isAudioEnabled = flag("isAudioEnabled");
        message.localMedia.isVideoEnabled = flag("isVideoEnabled");
        message.localMedia.isScreenSharing = flag("isScreenSharing");
        return accepted(std::move(message));
    }
    // The type comes from the page, so it goes through shownType before it becomes part of the
    // reason.
    return refused(QStringLiteral("unknown type: ") + shownType(type));
}

} // namespace tolvic
