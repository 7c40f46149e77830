#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace tolvic {

// An instant with microseconds, either in UTC or as a local time with its offset from UTC.
// Stored times are texts: UTC ones end in "Z", local ones in " +HH:MM".
class Timestamp {
public:
    Timestamp() = default;

    static Timestamp fromMicrosecondsSinceEpoch(std::int64_t micros);
    static Timestamp fromMillisecondsSinceEpoch(std::int64_t millis);
    // A local time with the given offset (seconds east of UTC).
    static Timestamp withOffset(std::int64_t micros, int offsetSeconds);
    static Timestamp fromDateTime(const QDateTime &dateTime);
    static Timestamp now();
    static Timestamp nowLocal();

    // Reads a stored text; an ending offset gives a local time, anything else is UTC.
    // Throws MappingException for a text that is no time.
    static Timestamp fromSql(const QString &text);

    // The stored text. Throws DatabaseArgumentException for a local time whose offset has seconds.
    QString toSql() const;

    // "YYYY-MM-DD HH:MM:SS.mmm[uuu][Z]", the form used in row texts.
    QString toString() const;

    std::int64_t microsecondsSinceEpoch() const { return m_micros; }
    // Whole milliseconds, rounded towards minus infinity.
    std::int64_t millisecondsSinceEpoch() const;
    bool isUtc() const { return !m_offsetSeconds.has_value(); }
    int offsetSeconds() const { return m_offsetSeconds.value_or(0); }

    Timestamp toUtc() const;
    // The same instant in this machine's time zone.
    Timestamp toLocal() const;
    Timestamp addMicroseconds(std::int64_t micros) const;
    Timestamp addMilliseconds(std::int64_t millis) const { return addMicroseconds(millis * 1000); }

    QDateTime toDateTime() const;
    // Screens and helpers that work on QDateTime take a Timestamp as it stands.
    operator QDateTime() const { return toDateTime(); } // NOLINT(google-explicit-constructor)

    bool isBefore(const Timestamp &other) const { return m_micros < other.m_micros; }
    bool isAfter(const Timestamp &other) const { return m_micros > other.m_micros; }

    // Equal when the instant and the UTC-ness agree.
    friend bool operator==(const Timestamp &a, const Timestamp &b) { return a.m_micros == b.m_micros && a.isUtc() == b.isUtc(); }

private:
    std::int64_t m_micros = 0;
    std::optional<int> m_offsetSeconds;
};

std::size_t qHash(const Timestamp &t, std::size_t seed = 0);

} // namespace tolvic
