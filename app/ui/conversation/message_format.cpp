/*
 * Turns times, countdown seconds and dates into the fixed English texts shown around messages. The
 * functions keep no state, and invalid input gives an empty text from `bubbleTime` and
 * `dayHeader`.
 */
#include "ui/conversation/message_format.h"

#include <array>

namespace tolvic::message_format {

namespace {

QString twoDigits(std::int64_t value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

QString bubbleTime(const QDateTime &instant)
{
    if (!instant.isValid())
        return QString();
    const QTime time = instant.toLocalTime().time();
    const int hour = time.hour();
    // Hours 0 and 12 both leave remainder 0 and must read 12; 13 becomes 1.
    const int twelve = hour % 12 == 0 ? 12 : hour % 12;
    return twoDigits(twelve) + QLatin1Char(':') + twoDigits(time.minute()) + (hour < 12 ? QStringLiteral(" AM") : QStringLiteral(" PM"));
}

QString burnRemaining(std::int64_t seconds)
{
    if (seconds <= 0)
        return QString();
    const std::int64_t minutes = (seconds / 60) % 60;
    const std::int64_t rest = seconds % 60;
    // Below 3600 the minutes cannot pass 59: 3599 gives "59:59". From there on hours lead
    // unpadded, so 3661 gives "1:01:01".
    if (seconds < 3600)
        return twoDigits(seconds / 60) + QLatin1Char(':') + twoDigits(rest);
    return QString::number(seconds / 3600) + QLatin1Char(':') + twoDigits(minutes) + QLatin1Char(':') + twoDigits(rest);
}

QString dayHeader(const QDate &day)
{
    static const std::array<const char *, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                         "July",    "August",   "September", "October", "November", "December"};
    // Must precede the table lookup: an invalid date has month 0, which would index before the
    // first name.
    if (!day.isValid())
        return QString();
    return twoDigits(day.day()) + QLatin1Char(' ') + QString::fromLatin1(kMonths[std::size_t(day.month() - 1)]) + QLatin1Char(' ')
           + QStringLiteral("%1").arg(day.year(), 4, 10, QLatin1Char('0'));
}

QDate localDay(const QDateTime &instant)
{
    return instant.toLocalTime().date();
}

} // namespace tolvic::message_format
