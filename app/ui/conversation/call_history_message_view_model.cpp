/*
 * Turns a stored call record into the title and status line a bubble shows. The stored reason is
 * first mapped to a display reason, and the label functions and the failure test compare against
 * that spelling, so they expect a mapped reason and not the raw one. The view model holds the
 * current row and the sender flag and derives its texts from them on each read. Changes to either
 * go out through the one signal displayChanged.
 */
#include "ui/conversation/call_history_message_view_model.h"

#include "backend/logger.h"
#include "backend/repository/messages/message_reads.h"

#include <QRegularExpression>

namespace tolvic {

QString callHistoryReasonForDisplay(const QString &reason, std::int64_t duration)
{
    static const QRegularExpression kOther(QStringLiteral("[^a-z0-9]"));
    // Lower-casing comes first because the pattern keeps only a-z and 0-9: "No Answer" and
    // "NO_ANSWER" both become "noanswer".
    QString normalised = reason.trimmed().toLower();
    normalised.remove(kOther);
    // A reason of punctuation alone, such as "--", also ends up empty and falls back to the
    // duration.
    if (normalised.isEmpty()) {
        switch (duration) {
        case 0:
            return QStringLiteral("noAnswer");
        case -1:
            return QStringLiteral("busy");
        case -2:
            return QStringLiteral("rejected");
        case -3:
            return QStringLiteral("cancelled");
        default:
            return QStringLiteral("completed");
        }
    }
    static const std::pair<const char *, const char *> kReasons[] = {
        {"initiated", "initiated"}, {"answered", "answered"},  {"completed", "completed"}, {"noanswer", "noAnswer"},
        {"missed", "missed"},       {"missedcall", "missed"},  {"declined", "declined"},   {"rejected", "rejected"},
        {"cancelled", "cancelled"}, {"canceled", "cancelled"}, {"busy", "busy"},           {"userbusy", "busy"},
        {"failed", "failed"},
    };
    for (const auto &[stored, shown] : kReasons) {
        if (normalised == QLatin1String(stored))
            return QString::fromLatin1(shown);
    }
    // For this empty result the status line is empty too, while the title stays the plain one.
    return QString();
}

QString callHistoryStatusLabel(const QString &reason, bool sentByMe)
{
    if (reason == QStringLiteral("initiated"))
        return sentByMe ? QStringLiteral("You started the call") : QStringLiteral("Call started");
    if (reason == QStringLiteral("answered"))
        return sentByMe ? QStringLiteral("You answered the call") : QStringLiteral("Call answered");
    if (reason == QStringLiteral("busy"))
        return QStringLiteral("User is busy");
    // Declined and rejected mirror each other: for a call sent by me, declined reads as my own
    // refusal and rejected as the other side's.
    if (reason == QStringLiteral("declined"))
        return sentByMe ? QStringLiteral("You rejected the call") : QStringLiteral("User rejected the call");
    if (reason == QStringLiteral("rejected"))
        return sentByMe ? QStringLiteral("User rejected the call") : QStringLiteral("You rejected the call");
    if (reason == QStringLiteral("cancelled"))
        return QStringLiteral("Call was cancelled");
    if (reason == QStringLiteral("missed"))
        return QStringLiteral("Missed call");
    if (reason == QStringLiteral("noAnswer"))
        return sentByMe ? QStringLiteral("No answer") : QStringLiteral("Missed call");
    if (reason == QStringLiteral("failed"))
        return QStringLiteral("Tap to try again");
    return QString();
}

QString callHistoryTitleLabel(const QString &reason, bool isVideoCall)
{
    if (reason == QStringLiteral("failed"))
        return isVideoCall ? QStringLiteral("Video call failed") : QStringLiteral("Voice call failed");
    return isVideoCall ? QStringLiteral("Video call") : QStringLiteral("Voice call");
}

QString formatCallDuration(std::int64_t milliseconds)
{
    // 3723000 ms is 3723 s: 3723 / 3600 = 1 hour, 62 % 60 = 2 minutes and 3723 % 60 = 3 seconds.
    // Part seconds are dropped, so 1999 ms shows 1s.
    const std::int64_t totalSeconds = std::max<std::int64_t>(0, milliseconds) / 1000;
    const std::int64_t hours = totalSeconds / 3600;
    const std::int64_t minutes = (totalSeconds / 60) % 60;
    const std::int64_t seconds = totalSeconds % 60;
    if (hours >= 1)
        return QStringLiteral("%1h %2m %3s").arg(hours).arg(minutes).arg(seconds);
    if (minutes >= 1)
        return QStringLiteral("%1m %2s").arg(minutes).arg(seconds);
    return QStringLiteral("%1s").arg(seconds);
}

bool isCallFailureReason(const QString &reason)
{
    // Of the display reasons, initiated, answered and completed are the ones left out.
    static const QStringList kFailures{QStringLiteral("busy"),      QStringLiteral("declined"), QStringLiteral("rejected"),
                                       QStringLiteral("cancelled"), QStringLiteral("missed"),   QStringLiteral("noAnswer"),
                                       QStringLiteral("failed")};
    return kFailures.contains(reason);
}

CallHistoryMessageViewModel::CallHistoryMessageViewModel(QObject *parent)
    : MessageRowViewModel(parent)
{
}

CallHistoryMessageViewModel::~CallHistoryMessageViewModel() = default;

void CallHistoryMessageViewModel::setSentByMe(bool sentByMe)
{
    if (sentByMe == m_sentByMe)
        return;
    m_sentByMe = sentByMe;
    emit displayChanged();
}

LiveQuery CallHistoryMessageViewModel::watch(MessageReads &reads)
{
    return reads.callHistoryOf(messageId())
        .watchSingleOrNull(
            [this](std::optional<CallHistoryMessage> row) {
                // An equal row is dropped, so bindings are evaluated again only on a real change.
                // An empty result is stored as well and clears the texts.
                if (isClosed() || row == m_row)
                    return;
                m_row = std::move(row);
                emit displayChanged();
            },
            [](std::exception_ptr error) {
                // The last row stays in place after an error, because only the data callback
                // writes m_row.
                logger().e(QStringLiteral("Error while loading call history message"), describeException(error));
            });
}

QString CallHistoryMessageViewModel::reason() const
{
    return m_row ? callHistoryReasonForDisplay(m_row->reason, m_row->duration) : QString();
}

QString CallHistoryMessageViewModel::title() const
{
    return m_row ? callHistoryTitleLabel(reason(), m_row->isVideoCall) : QString();
}

QString CallHistoryMessageViewModel::statusText() const
{
    if (!m_row)
        return QString();
    // Only a completed call uses the duration as a length in milliseconds. With an empty reason,
    // 65000 counts as completed and shows 1m 5s, while -1 means busy and goes to the label.
    if (isCompleted())
        return formatCallDuration(m_row->duration);
    return callHistoryStatusLabel(reason(), m_sentByMe);
}

} // namespace tolvic
