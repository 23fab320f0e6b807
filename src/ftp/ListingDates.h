// Dates as FTP servers show them in listings. They are wall-clock times of the
// server in no particular zone, so they travel as QDateTime in UTC, where no
// daylight-saving rule can move or reject a time. "now" is passed in, read by
// its own wall clock, so that the rules that depend on it can be pinned.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <optional>

// "Jan 12 10:30" or "Jan 12 2023": month abbreviation, day, and a time or a
// year. A part that cannot be read keeps today's value (and a bad time the
// date alone); a date that is no calendar date fails. A result more than one
// day ahead of now is moved to the year before, as ls shows no year for the
// recent half year.
std::optional<QDateTime> ParseUnixDate(QStringView text, const QDateTime& now);

// "02-10-99 03:45PM": month-day-year with "-", a time with ":" and optional
// seconds, an optional AM or PM before or after it. A two-digit year lies in
// the current century, a date without a year in the current year. Anything
// that does not read as a valid date and time gives now.
QDateTime ParseDosDate(QStringView text, const QDateTime& now);

// The date in the user's short date format, a blank and the time in the long
// time format; the time is left out at exactly midnight.
QString DateTimeText(const QDateTime& when);

// The date alone in the user's short date format.
QString DateText(QDate date);
