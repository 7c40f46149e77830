#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

#include <cstdint>

namespace tolvic {

// The texts of message times, burn countdowns and day headers.
namespace message_format {

// The local time of `instant` on the 12-hour clock: "09:05 PM" for 21:05, "12:30 AM" for 00:30.
QString bubbleTime(const QDateTime &instant);
// The remaining time of a burn countdown: "" at 0 (or below), "MM:SS" below an hour, "H:MM:SS"
// from an hour on ("1:00:00", "25:01:01").
QString burnRemaining(std::int64_t seconds);
// A day header: two-digit day, the English month name and the four-digit year ("05 January 2026").
QString dayHeader(const QDate &day);
// The local calendar day of `instant`.
QDate localDay(const QDateTime &instant);

} // namespace message_format

} // namespace tolvic
