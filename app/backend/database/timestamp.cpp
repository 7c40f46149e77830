/*
 * Converts between instants, counted in microseconds since 1970-01-01 UTC, and the date texts kept
 * in the database. A Timestamp holds the UTC count in m_micros whether it is UTC or local;
 * m_offsetSeconds, when set, marks it as local and says how far the shown wall clock is shifted.
 * Writing goes through wallClock, which splits the count into days and time of day and gets the
 * date from civilFromDays. Reading in fromSql tries canonicalUtcMicros first and falls back to
 * regular expressions; both paths turn the date into days with daysFromCivil and apply the same
 * field limits.
 */
#include "backend/database/timestamp.h"

#include "backend/database/database_exceptions.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <chrono>
#include <optional>

namespace tolvic {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Integer division in C++ rounds towards zero; this rounds down, so times before 1970 fall into
// the right unit. floorDiv(-1, 1000) has quotient 0 and remainder -1 with differing signs, so the
// result is -1. The divisor must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Days since 1970-01-01 for a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // January and February count to the year before, so a year starts in March and a leap day is
    // its last day. 1970-01-01 becomes year 1969 with doy 306 and doe 135080 in era 4, and 4 *
    // 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Subtracting 399 from a negative year makes the division round down, which keeps yoe within 0
    // to 399 for the unsigned cast. Year -1 gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of daysFromCivil, using the same March-based year. Day -1 gives doy 305 of year 1969,
// then mp 9 and d 31, which is 1969-12-31.
Civil civilFromDays(std::int64_t z)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take the leap days out before dividing by 365, so the last day of a leap
    // year stays in its year. For the last day of an era, doe 146096, the sum is 145999 and yoe
    // 399; without the final term it would be 146000 and yoe 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

int localOffsetAt(std::int64_t micros)
{
    // The offset is looked up for this very instant, because daylight saving can give one zone
    // different offsets over the year.
    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(floorDiv(micros, 1000), Qt::UTC);
    return utc.toLocalTime().offsetFromUtc();
}

// Wall-clock text of `micros` (already shifted by any offset): date, separator, time.
QString wallClock(std::int64_t micros, QChar separator)
{
    const std::int64_t days = floorDiv(micros, kMicrosPerDay);
    // Because days was rounded down, rest is never negative and stays below one day. For micros
    // -1, days is -1 and rest 86399999999, which reads 23:59:59.999999 on 1969-12-31.
    std::int64_t rest = micros - days * kMicrosPerDay;
    const Civil c = civilFromDays(days);
    const int hours = static_cast<int>(rest / (3600 * kMicrosPerSecond));
    rest %= 3600 * kMicrosPerSecond;
    const int minutes = static_cast<int>(rest / (60 * kMicrosPerSecond));
    rest %= 60 * kMicrosPerSecond;
    const int seconds = static_cast<int>(rest / kMicrosPerSecond);
    const int fraction = static_cast<int>(rest % kMicrosPerSecond);
    const int millis = fraction / 1000;
    const int micros3 = fraction % 1000;
    if (c.year >= 0 && c.year <= 9999) {
        // The common case, written without formatting calls (every stored time goes through here).
        char text[26];
        int at = 0;
        // Fills a field from its right end with leading zeros, then moves on. The value must not
        // be negative and must fit the width, since higher digits would be dropped.
        const auto put = [&](std::int64_t value, int width) {
            for (int i = width - 1; i >= 0; --i) {
                text[at + i] = char('0' + value % 10);
                value /= 10;
            }
            at += width;
        };
        put(c.year, 4);
        text[at++] = '-';
        put(c.month, 2);
        text[at++] = '-';
        put(c.day, 2);
        text[at++] = separator.toLatin1();
        put(hours, 2);
        text[at++] = ':';
        put(minutes, 2);
        text[at++] = ':';
        put(seconds, 2);
        text[at++] = '.';
        put(millis, 3);
        if (micros3 != 0)
            put(micros3, 3);
        return QString::fromLatin1(text, at);
    }
    // Other years get a sign and six digits, a form the pattern in fromSql accepts: 12000 becomes
    // +012000 and -1 becomes -000001.
    QString year;
    if (c.year >= 0 && c.year <= 9999)
        year = QStringLiteral("%1").arg(c.year, 4, 10, QLatin1Char('0'));
    else
        year =
            (c.year < 0 ? QStringLiteral("-") : QStringLiteral("+")) + QStringLiteral("%1").arg(std::abs(c.year), 6, 10, QLatin1Char('0'));
    QString text = QStringLiteral("%1-%2-%3%4%5:%6:%7.%8")
                       .arg(year)
                       .arg(c.month, 2, 10, QLatin1Char('0'))
                       .arg(c.day, 2, 10, QLatin1Char('0'))
                       .arg(separator)
                       .arg(hours, 2, 10, QLatin1Char('0'))
                       .arg(minutes, 2, 10, QLatin1Char('0'))
                       .arg(seconds, 2, 10, QLatin1Char('0'))
                       .arg(millis, 3, 10, QLatin1Char('0'));
    if (micros3 != 0)
        text += QStringLiteral("%1").arg(micros3, 3, 10, QLatin1Char('0'));
    return text;
}

// The UTC form this class writes ("2026-04-01T08:00:00.000Z", any number of fraction digits, "T" or
// " "), read without patterns; none for any other text, which the general reader takes.
std::optional<std::int64_t> canonicalUtcMicros(const QString &text)
{
    const qsizetype size = text.size();
    // The shortest form has 20 characters, so this check must come before the fixed positions
    // below are read.
    if (size < 20 || text[size - 1] != QLatin1Char('Z'))
        return std::nullopt;
    const auto number = [&](qsizetype at, int width, int &out) {
        out = 0;
        for (qsizetype i = at; i < at + width; ++i) {
            const char16_t c = text[i].unicode();
            if (c < u'0' || c > u'9')
                return false;
            out = out * 10 + int(c - u'0');
        }
        return true;
    };
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!number(0, 4, year) || text[4] != QLatin1Char('-') || !number(5, 2, month) || text[7] != QLatin1Char('-') || !number(8, 2, day)
        || (text[10] != QLatin1Char('T') && text[10] != QLatin1Char(' ')) || !number(11, 2, hour) || text[13] != QLatin1Char(':')
        || !number(14, 2, minute) || text[16] != QLatin1Char(':') || !number(17, 2, second))
        return std::nullopt;
    std::int64_t fraction = 0;
    // With more than 20 characters a fraction must follow the seconds. A size of 21 would be a
    // separator without digits.
    if (size > 20) {
        if ((text[19] != QLatin1Char('.') && text[19] != QLatin1Char(',')) || size == 21)
            return std::nullopt;
        int taken = 0;
        for (qsizetype i = 20; i < size - 1; ++i) {
            const char16_t c = text[i].unicode();
            if (c < u'0' || c > u'9')
                return std::nullopt;
            // Digits after the sixth are checked but dropped, not rounded. The loop below pads
            // shorter fractions, so ".5" becomes 500000 microseconds.
            if (taken < 6) {
                fraction = fraction * 10 + int(c - u'0');
                ++taken;
            }
        }
        for (; taken < 6; ++taken)
            fraction *= 10;
    }
    // Keep these limits equal to those in fromSql, which gets the text next and throws for it.
    // Hour 24 passes and carries over: 24:00:00 on 1 April is 00:00:00 on 2 April.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 59)
        return std::nullopt;
    return daysFromCivil(year, unsigned(month), unsigned(day)) * kMicrosPerDay
           + ((std::int64_t(hour) * 60 + minute) * 60 + second) * kMicrosPerSecond + fraction;
}

[[noreturn]] void badText(const QString &text)
{
    throw MappingException(QStringLiteral("Invalid date format: ") + text);
}

} // namespace

Timestamp Timestamp::fromMicrosecondsSinceEpoch(std::int64_t micros)
{
    Timestamp t;
    t.m_micros = micros;
    return t;
}

Timestamp Timestamp::fromMillisecondsSinceEpoch(std::int64_t millis)
{
    return fromMicrosecondsSinceEpoch(millis * 1000);
}

Timestamp Timestamp::withOffset(std::int64_t micros, int offsetSeconds)
{
    Timestamp t;
    t.m_micros = micros;
    // An offset of 0 still sets the optional, so the result counts as local and is not equal to
    // the UTC Timestamp of the same instant.
    t.m_offsetSeconds = offsetSeconds;
    return t;
}

Timestamp Timestamp::fromDateTime(const QDateTime &dateTime)
{
    const std::int64_t micros = dateTime.toMSecsSinceEpoch() * 1000;
    // Only the Qt::UTC spec gives a UTC Timestamp. Others keep the offset valid at that moment,
    // even when it is zero.
    if (dateTime.timeSpec() == Qt::UTC)
        return fromMicrosecondsSinceEpoch(micros);
    return withOffset(micros, dateTime.offsetFromUtc());
}

Timestamp Timestamp::now()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return fromMicrosecondsSinceEpoch(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

Timestamp Timestamp::nowLocal()
{
    return now().toLocal();
}

Timestamp Timestamp::toUtc() const
{
    return fromMicrosecondsSinceEpoch(m_micros);
}

Timestamp Timestamp::toLocal() const
{
    return withOffset(m_micros, localOffsetAt(m_micros));
}

Timestamp Timestamp::addMicroseconds(std::int64_t micros) const
{
    Timestamp t = *this;
    t.m_micros += micros;
    // An offset that matched this machine's zone before the step follows the zone afterwards, so
    // crossing a daylight saving change turns +01:00 into +02:00. A different offset is kept, and
    // a UTC time stays UTC.
    if (t.m_offsetSeconds && *t.m_offsetSeconds == localOffsetAt(m_micros))
        t.m_offsetSeconds = localOffsetAt(t.m_micros);
    return t;
}

std::int64_t Timestamp::millisecondsSinceEpoch() const
{
    return floorDiv(m_micros, 1000);
}

QDateTime Timestamp::toDateTime() const
{
    // QDateTime counts in milliseconds, so the last three microsecond digits are lost on a round
    // trip through it.
    const std::int64_t millis = millisecondsSinceEpoch();
    if (isUtc())
        return QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC);
    return QDateTime::fromMSecsSinceEpoch(millis, Qt::OffsetFromUTC, *m_offsetSeconds);
}

QString Timestamp::toSql() const
{
    if (isUtc())
        return wallClock(m_micros, QLatin1Char('T')) + QLatin1Char('Z');
    const int offset = *m_offsetSeconds;
    // The sign is written separately because whole hours can lose it: -1800 / 3600 is 0, yet the
    // text must be "-00:30".
    const int magnitude = std::abs(offset);
    // The stored form has only hours and minutes, so an offset such as 3630 is refused; writing it
    // as +01:00 would shift the instant when read back.
    if (magnitude % 60 != 0) {
        const QString text = QStringLiteral("%1%2:%3:%4")
                                 .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                                 .arg(magnitude / 3600, 2, 10, QLatin1Char('0'))
                                 .arg((magnitude / 60) % 60, 2, 10, QLatin1Char('0'))
                                 .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
        throw DatabaseArgumentException(QStringLiteral("Cannot be mapped to SQL: Invalid UTC offset ") + text);
    }
    // The text shows local time, so the offset is added here and subtracted again in fromSql:
    // 06:00 UTC with offset 7200 is written as 08:00 and " +02:00".
    return wallClock(m_micros + std::int64_t(offset) * kMicrosPerSecond, QLatin1Char('T'))
           + QStringLiteral(" %1%2:%3")
                 .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                 .arg(magnitude / 3600, 2, 10, QLatin1Char('0'))
                 .arg((magnitude / 60) % 60, 2, 10, QLatin1Char('0'));
}

QString Timestamp::toString() const
{
    if (isUtc())
        return wallClock(m_micros, QLatin1Char(' ')) + QLatin1Char('Z');
    // No offset is appended, so fromSql would take this wall clock for UTC.
    return wallClock(m_micros + std::int64_t(*m_offsetSeconds) * kMicrosPerSecond, QLatin1Char(' '));
}

Timestamp Timestamp::fromSql(const QString &input)
{
    if (const std::optional<std::int64_t> micros = canonicalUtcMicros(input))
        return fromMicrosecondsSinceEpoch(*micros);
    // One compiled pattern per thread: readers run on the UI thread and on the database worker.
    thread_local const QRegularExpression offsetPattern(QStringLiteral(" ?([-+])(\\d\\d)(?::?(\\d\\d))?$"));
    // Dashes and colons are optional and each smaller time unit needs the larger one before it.
    // "20260401T0800" is accepted, and missing parts count as zero.
    thread_local const QRegularExpression timePattern(
        QStringLiteral("^([+-]?\\d{4,6})-?(\\d\\d)-?(\\d\\d)(?:[T ](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?)?$"));
    QString text = input.trimmed();
    std::optional<int> offset;
    // The date's own "-" separators never match: the pattern needs two digits right before the end.
    const auto offsetMatch = offsetPattern.match(text);
    // A bare date like "2026-04-01" does match the offset pattern, with "-01" at index 7.
    // Requiring a start of at least 10 keeps that day from being read as an offset.
    if (offsetMatch.hasMatch() && offsetMatch.capturedStart(0) >= 10) {
        const int sign = offsetMatch.captured(1) == QLatin1String("-") ? -1 : 1;
        const int hours = offsetMatch.captured(2).toInt();
        const int minutes = offsetMatch.capturedLength(3) > 0 ? offsetMatch.captured(3).toInt() : 0;
        offset = sign * (hours * 3600 + minutes * 60);
        text.chop(offsetMatch.capturedLength(0));
    } else if (text.endsWith(QLatin1Char('Z')) || text.endsWith(QLatin1Char('z'))) {
        text.chop(1);
    }
    const auto m = timePattern.match(text);
    if (!m.hasMatch())
        badText(input);
    const std::int64_t year = m.captured(1).toLongLong();
    const unsigned month = m.captured(2).toUInt();
    const unsigned day = m.captured(3).toUInt();
    const int hour = m.capturedLength(4) ? m.captured(4).toInt() : 0;
    const int minute = m.capturedLength(5) ? m.captured(5).toInt() : 0;
    const int second = m.capturedLength(6) ? m.captured(6).toInt() : 0;
    std::int64_t fraction = 0;
    if (m.capturedLength(7)) {
        QString digits = m.captured(7).left(6);
        while (digits.size() < 6)
            digits += QLatin1Char('0');
        fraction = digits.toLongLong();
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 59)
        badText(input);
    std::int64_t micros =
        daysFromCivil(year, month, day) * kMicrosPerDay + ((std::int64_t(hour) * 60 + minute) * 60 + second) * kMicrosPerSecond + fraction;
    if (offset) {
        // The text's offset only serves to find the instant. The result then carries this
        // machine's offset, which may differ from the one in the text.
        micros -= std::int64_t(*offset) * kMicrosPerSecond;
        return fromMicrosecondsSinceEpoch(micros).toLocal();
    }
    return fromMicrosecondsSinceEpoch(micros);
}

std::size_t qHash(const Timestamp &t, std::size_t seed)
{
    // Must agree with operator==, which compares the instant and UTC-ness. The offset itself stays
    // out, as local times of one instant are equal whatever their offsets and need the same hash.
    return ::qHash(t.microsecondsSinceEpoch(), seed) ^ (t.isUtc() ? 0x9e3779b9u : 0u);
}

} // namespace tolvic
