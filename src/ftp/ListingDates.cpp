/*
 * Reads the dates of listing lines and writes dates as text through strftime. The UNIX reader
 * starts from today's date and overwrites each part it can read, while the DOS reader scans the
 * text once from left to right, and one unreadable part makes the whole result now. Both build
 * their results with WallClock, so a parsed date and now can be compared without any zone
 * conversion.
 */
#include "ListingDates.h"

#include "ListingFields.h"

#include <ctime>

namespace {

QDateTime WallClock(QDate date, QTime time) { return QDateTime(date, time, Qt::UTC); }

// Drops the zone of the value and keeps the date and time it shows, which makes now comparable
// with a time read from a listing.
QDateTime WallClock(const QDateTime& when) { return WallClock(when.date(), when.time()); }

// QDate also accepts negative years and years beyond 9999, so the year is bounded here.
bool IsListingDate(int year, int month, int day)
{
    return year >= 1 && year <= 9999 && QDate::isValid(year, month, day);
}

// Reads the fixed DOS layout; blanks may stand around every separator.
class TDosDateScanner {
public:
    explicit TDosDateScanner(QStringView text) : Text(text) {}

    // Number and Separator move Pos, so they are called in text order first and tested together
    // afterwards. A failed scan is not rewound, which limits a scanner object to one scan.
    std::optional<QDateTime> Scan(int currentYear)
    {
        const auto month = Number();
        const bool dash = Separator(u'-');
        const auto day = Number();
        if (!month || !dash || !day)
            return std::nullopt;
        int year = currentYear;
        if (Separator(u'-')) {
            const auto written = Number();
            if (!written)
                return std::nullopt;
            // With 2024 as the current year, 99 gives 2000 + 99 = 2099 and 5 gives 2005.
            year = *written < 100 ? currentYear / 100 * 100 + *written : *written;
        }
        if (!IsListingDate(year, *month, *day))
            return std::nullopt;
        const QDate date(year, *month, *day);
        SkipBlanks();
        if (AtEnd())
            return WallClock(date, QTime(0, 0));
        const auto time = Time();
        SkipBlanks();
        if (!time || !AtEnd())
            return std::nullopt;
        return WallClock(date, *time);
    }

private:
    std::optional<QTime> Time()
    {
        int clockBase = Designator();
        SkipBlanks();
        auto hour = Number();
        const bool colon = Separator(u':');
        const auto minute = Number();
        if (!hour || !colon || !minute)
            return std::nullopt;
        int second = 0;
        if (Separator(u':')) {
            const auto written = Number();
            if (!written)
                return std::nullopt;
            second = *written;
        }
        // A designator is looked for here only when none stood in front; a second one stays unread
        // and makes Scan fail at its AtEnd test.
        if (clockBase < 0) {
            SkipBlanks();
            clockBase = Designator();
        }
        if (clockBase >= 0) {
            // A 12-hour clock runs 12, 1, ..., 11.
            if (*hour < 1 || *hour > 12)
                return std::nullopt;
            // 12 AM gives 12 % 12 + 0 = 0, and 3 PM gives 3 + 12 = 15.
            hour = *hour % 12 + clockBase;
        }
        if (!QTime::isValid(*hour, *minute, second))
            return std::nullopt;
        return QTime(*hour, *minute, second);
    }

    // 0 for AM, 12 for PM, -1 when neither stands here.
    int Designator()
    {
        if (Pos + 2 > Text.size())
            return -1;
        const QStringView word = Text.sliced(Pos, 2);
        for (int base : {0, 12}) {
            if (word.compare(base ? u"PM" : u"AM", Qt::CaseInsensitive) == 0) {
                Pos += 2;
                return base;
            }
        }
        return -1;
    }

    bool Separator(char16_t c)
    {
        SkipBlanks();
        if (AtEnd() || Text[Pos] != c)
            return false;
        ++Pos;
        SkipBlanks();
        return true;
    }

    // At most four digits, enough for a year and few enough not to overflow.
    std::optional<int> Number()
    {
        const qsizetype begin = Pos;
        // A fifth digit is taken so that a longer run is noticed and refused instead of being
        // split in two.
        while (!AtEnd() && Text[Pos] >= u'0' && Text[Pos] <= u'9' && Pos - begin < 5)
            ++Pos;
        if (Pos == begin || Pos - begin > 4)
            return std::nullopt;
        return int(*DecimalNumber(Text.sliced(begin, Pos - begin)));
    }

    void SkipBlanks()
    {
        while (!AtEnd() && Text[Pos] == u' ')
            ++Pos;
    }

    bool AtEnd() const { return Pos >= Text.size(); }

    QStringView Text;
    qsizetype Pos = 0;
};

QString Format(const char* format, QDate date, QTime time)
{
    std::tm fields{};
    fields.tm_year = date.year() - 1900;
    fields.tm_mon = date.month() - 1;
    fields.tm_mday = date.day();
    // Qt counts Monday as 1 to Sunday as 7, while tm wants Sunday as 0.
    fields.tm_wday = date.dayOfWeek() % 7;
    fields.tm_yday = date.dayOfYear() - 1;
    fields.tm_hour = time.hour();
    fields.tm_min = time.minute();
    fields.tm_sec = time.second();
    char buffer[256];
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &fields);
    return QString::fromLocal8Bit(buffer, qsizetype(length));
}

} // namespace

std::optional<QDateTime> ParseUnixDate(QStringView text, const QDateTime& now)
{
    const QDate today = now.date();
    int year = today.year();
    int month = today.month();
    int day = today.day();
    qint64 hour = 0;
    qint64 minute = 0;
    if (const int named = MonthNumber(WordOf(text, 0)); named != -1)
        month = named;
    if (const int written = WordAsNumber(text, 1); written != -1)
        day = written;
    const QString last = WordOf(text, 2);
    if (const qsizetype colon = last.indexOf(u':'); colon >= 0) {
        hour = DecimalNumber(QStringView(last).first(colon)).value_or(0);
        minute = DecimalNumber(QStringView(last).sliced(colon + 1)).value_or(0);
    } else if (const int written = WordAsNumber(text, 2); written != -1) {
        year = written;
    }
    // Checked as qint64, before narrowing to int could turn a huge number into a valid hour.
    const bool clock = hour >= 0 && hour < 24 && minute >= 0 && minute < 60;
    const QTime time = clock ? QTime(int(hour), int(minute)) : QTime(0, 0);

    const auto In = [&](int y) -> std::optional<QDateTime> {
        if (!IsListingDate(y, month, day))
            return std::nullopt;
        return WallClock(QDate(y, month, day), time);
    };
    auto result = In(year);
    // Read on 2024-01-05, "Dec 30 10:30" lies ahead and becomes 2023-12-30. The moved date is
    // checked again, so a Feb 29 moved into 2023 gives nothing.
    if (result && *result > WallClock(now).addDays(1))
        result = In(year - 1);
    return result;
}

QDateTime ParseDosDate(QStringView text, const QDateTime& now)
{
    return TDosDateScanner(text).Scan(now.date().year()).value_or(WallClock(now));
}

QString DateTimeText(const QDateTime& when)
{
    QString text = Format("%x", when.date(), when.time());
    // A date listed without a time carries midnight, so no time is shown that was never read.
    if (when.time() != QTime(0, 0))
        text += u' ' + Format("%X", when.date(), when.time());
    return text;
}

QString DateText(QDate date)
{
    return Format("%x", date, QTime(0, 0));
}
