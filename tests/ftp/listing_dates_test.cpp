/*
 * Runs tables of date texts through ParseUnixDate and ParseDosDate, then checks the display text
 * of DateTimeText and DateText. Both parsers receive the current moment as an argument, so the
 * results do not depend on the day of the run. Expected and actual moments are both turned into
 * text by Show, so a missing date compares like any other and a failed row is readable.
 */
#include "ListingDates.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

// UTC has no daylight-saving gaps, so each clock time in the tables exists. Leaving out the time
// means midnight.
QDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
}

std::string Show(const std::optional<QDateTime>& when)
{
    return when ? when->toString(u"yyyy-MM-dd HH:mm:ss").toStdString() : "(none)";
}

// The limit is exactly 24 hours: from Jan 2 10:00, "Jan 3 10:00" keeps the year, and from 09:59 it
// loses one. Only one year is taken off, so 2030 read in 2025 becomes 2029, still in the future. A
// date missing from the resulting year gives none: Feb 29 read in March 2025 is not moved back to
// 2024.
TEST(ListingDates, UnixDateAroundTheTurnOfTheYear)
{
    const struct {
        QDateTime now;
        const char* text;
        std::optional<QDateTime> date;
    } rows[] = {
        {At(2025, 1, 2, 0, 30), "Dec 31 23:00", At(2024, 12, 31, 23, 0)},
        // Less than a day ahead stays in this year, more moves to the last.
        {At(2025, 1, 2, 12, 0), "Jan 3 10:00", At(2025, 1, 3, 10, 0)},
        {At(2025, 1, 1, 12, 0), "Jan 3 10:00", At(2024, 1, 3, 10, 0)},
        {At(2025, 1, 2, 10, 0), "Jan 3 10:00", At(2025, 1, 3, 10, 0)},
        {At(2025, 1, 2, 9, 59), "Jan 3 10:00", At(2024, 1, 3, 10, 0)},
        // The rule holds for a year the text gives, too.
        {At(2025, 6, 15, 12, 0), "Jan 12 2030", At(2029, 1, 12)},
        {At(2025, 6, 15, 12, 0), "Jan 12 2023", At(2023, 1, 12)},
        // A leap day ahead has no day in the year before.
        {At(2024, 2, 27, 12, 0), "Feb 29 10:00", std::nullopt},
        {At(2024, 3, 1, 12, 0), "Feb 29 10:00", At(2024, 2, 29, 10, 0)},
        {At(2025, 3, 1, 12, 0), "Feb 29 10:00", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto date = ParseUnixDate(QString::fromUtf8(row.text), row.now);
        EXPECT_EQ(Show(date), Show(row.date)) << row.text << " at " << Show(row.now);
    }
}

// An unreadable month or day keeps today's, an unreadable minute becomes 0, and an hour out of
// range gives midnight. A day or year that is a number but out of range gives no date at all.
TEST(ListingDates, UnixDateKeepsTodayForPartsItCannotRead)
{
    // Noon, so the rows that expect 00:00 prove that the time of day is not taken from here.
    const QDateTime now = At(2025, 6, 15, 12, 0);
    const struct {
        const char* text;
        std::optional<QDateTime> date;
    } rows[] = {
        {"jan 12 10:30", At(2025, 1, 12, 10, 30)},
        {"Mrz 3 10:00", At(2025, 6, 3, 10, 0)},
        {"Jan xx 10:00", At(2025, 1, 15, 10, 0)},
        {"Jan 12 25:00", At(2025, 1, 12)},
        {"Jan 12 10:61", At(2025, 1, 12)},
        {"Jan 12 10:xx", At(2025, 1, 12, 10, 0)},
        {"Jan 12 10:30:15", At(2025, 1, 12, 10, 0)},
        {"Jan 12 -1:30", At(2025, 1, 12)},
        {"Jan 12", At(2025, 1, 12)},
        {"", At(2025, 6, 15)},
        {"Jan 32 10:00", std::nullopt},
        {"Jan 0 10:00", std::nullopt},
        {"Jan 12 99999", std::nullopt},
        {"Jan 12 0", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Show(ParseUnixDate(QString::fromUtf8(row.text), now)), Show(row.date)) << row.text;
}

// The order is month, day, year. Two-digit years count from 2000, so 99 is 2099, and a missing
// year is this year's. With AM or PM the hour must be 1 to 12: 12AM is 0, 12PM is 12, 03PM is 15.
TEST(ListingDates, DosDate)
{
    const QDateTime now = At(2025, 6, 15, 12, 0);
    const struct {
        const char* text;
        // Not optional, unlike the UNIX rows: a text that fails gives the whole of now, not a mix
        // of parts.
        QDateTime date;
    } rows[] = {
        {"01-12-2009 10:30AM", At(2009, 1, 12, 10, 30)},
        {"01-12-2009 03:45PM", At(2009, 1, 12, 15, 45)},
        {"01-12-2009 03:45pm", At(2009, 1, 12, 15, 45)},
        {"02-10-99 03:45PM", At(2099, 2, 10, 15, 45)},
        {"12-31-09 12:00AM", At(2009, 12, 31, 0, 0)},
        {"12-31-09 12:30PM", At(2009, 12, 31, 12, 30)},
        {"06-01-2024 23:59", At(2024, 6, 1, 23, 59)},
        {"06-01-2024 10:30:15", At(2024, 6, 1, 10, 30, 15)},
        {"06-01-2024 PM 03:45", At(2024, 6, 1, 15, 45)},
        {"06 - 01 - 2024 10 : 30 AM", At(2024, 6, 1, 10, 30)},
        {"03-04 10:00", At(2025, 3, 4, 10, 0)},
        {"06-01-2024", At(2024, 6, 1)},
        // Not a date and time of this layout: the moment of reading.
        {"13-01-2024 10:00", now},
        {"02-30-2024 10:00", now},
        {"06-01-2024 13:00PM", now},
        {"06-01-2024 00:30AM", now},
        {"06-01-2024 24:00", now},
        {"06-01-2024 10:60", now},
        {"06-01-2024 10", now},
        {"06-01-2024 AM 10:00 PM", now},
        {"06-01-2024 10:00XM", now},
        {"06/01/2024 10:00", now},
        {"06-01-12345 10:00", now},
        {"<DIR> 10:00", now},
        {"", now},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Show(ParseDosDate(QString::fromUtf8(row.text), now)), Show(row.date)) << row.text;
}

TEST(ListingDates, TextFollowsTheLocaleAndDropsMidnight)
{
    // Copied into a string because a later setlocale call may overwrite the returned buffer. The
    // locale belongs to the whole process, so it is put back at the end; the EXPECT checks do not
    // return early and skip that.
    const std::string saved = std::setlocale(LC_TIME, nullptr);
    std::setlocale(LC_TIME, "C");
    EXPECT_EQ(DateTimeText(At(2023, 1, 12, 10, 30)).toStdString(), "01/12/23 10:30:00");
    EXPECT_EQ(DateTimeText(At(2023, 1, 12, 0, 0, 1)).toStdString(), "01/12/23 00:00:01");
    EXPECT_EQ(DateTimeText(At(2023, 1, 12)).toStdString(), "01/12/23");
    EXPECT_EQ(DateText(QDate(2001, 3, 15)).toStdString(), "03/15/01");
    std::setlocale(LC_TIME, saved.c_str());
}

} // namespace
