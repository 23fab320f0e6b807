#include "ListingParser.h"

#include "ListingDates.h"
#include "ListingFields.h"

#include <algorithm>

namespace {

bool IsDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// The date field of the UNIX and bracket styles: a date the text does not give
// is shown as now.
QString UnixDateText(QStringView text, const QDateTime& now)
{
    return DateTimeText(ParseUnixDate(text, now).value_or(now));
}

// Each style's parser fills in the name and the directory flag, and with a
// now (the present, for dates that depend on it) the size, date and
// attributes too.

// -rw-r--r--   1 owner group   1024 Jan 12 10:30 report.txt
std::optional<TListingEntry> ParseUnixLine(QStringView text, const QDateTime* now)
{
    QString line = text.toString();
    if (line.size() >= 15 && QStringView(line).sliced(10, 5) == u"     ")
        line[13] = u'1'; // a missing link count
    if (line.size() <= 10)
        return std::nullopt;
    // Parts a server appends to the rights (an ACL mark "+") must not stick to them.
    line[10] = u' ';

    TListingEntry entry;
    switch (line[0].unicode()) {
    case u'-':
    case u'f':
        break;
    case u'd':
    case u'l':
        entry.directory = true;
        break;
    default:
        return std::nullopt; // "total 12", devices, pipes, sockets
    }

    // Where the date words, the size and the name stand.
    int dateWord = 4;
    int sizeColumn = 3;
    int nameAfter = 6;
    const QString group = ColumnOf(line, 4);
    if (ColumnOf(line, 1).startsWith(u'[')) {
        dateWord = 5;
    } else if (!group.isEmpty() && (group[0] == u'-' || IsDigit(group[0]))) {
        dateWord = 5;
        sizeColumn = 4;
        nameAfter = 7;
    }
    entry.name = TextAfter(line, nameAfter);
    if (now) {
        entry.attributes = ColumnOf(line, 0);
        entry.date = UnixDateText(
            QStringList{WordOf(line, dateWord), WordOf(line, dateWord + 1), WordOf(line, dateWord + 2)}.join(u' '),
            *now);
        entry.size = ColumnOf(line, sizeColumn);
    }
    return entry;
}

// d [RWCEAFMS] owner        512 Jan 01 12:00 archive
std::optional<TListingEntry> ParseBracketLine(QStringView text, const QDateTime* now)
{
    if (text.size() <= 20)
        return std::nullopt;
    const QString line = ReplaceAll(text, u"  ", u" ").replace(u' ', u'|');
    TListingEntry entry;
    if (line[0] == u'd')
        entry.directory = true;
    else if (line[0] != u'-')
        return std::nullopt;
    const auto Field = [&](int n) { return TrimText(FieldOf(n, line, u'|')); };
    entry.name = Field(8); // blanks separate fields here, so a name keeps its first word
    if (now) {
        entry.attributes = Field(2);
        entry.size = Field(4);
        entry.date = UnixDateText(QStringList{Field(5), Field(6), Field(7)}.join(u' '), *now);
    }
    return entry;
}

// Where the third run of non-blanks (the size or <DIR> after date and time) ends.
qsizetype EndOfThirdWord(QStringView line)
{
    qsizetype at = 0;
    for (int word = 0; word < 3; ++word) {
        while (at < line.size() && line[at] == u' ')
            ++at;
        while (at < line.size() && line[at] != u' ')
            ++at;
    }
    return at;
}

// 02-10-99  03:45PM                 1234 notes.txt
// The size or <DIR> ends in column 38 and the name starts in column 40, unless
// a long size or a four-digit year pushes it right or the line is shorter.
std::optional<TListingEntry> ParseDosLine(QStringView line, const QDateTime* now)
{
    // 0-based; never inside the size column, where a one-digit size of a
    // line with a four-digit year would stand right after it.
    const qsizetype nameBlank = std::max<qsizetype>(38, EndOfThirdWord(line));
    TListingEntry entry;
    entry.directory = line.contains(u"<dir>", Qt::CaseInsensitive);

    qsizetype blank = line.size() > nameBlank ? line.indexOf(u' ', nameBlank) : -1;
    if (blank < 0 || blank >= line.size() - 1)
        blank = LastPosition(u" ", line) - 1;
    if (blank < 0)
        return std::nullopt;
    entry.name = line.sliced(blank + 1).toString();
    if (now) {
        entry.date = DateTimeText(ParseDosDate(QStringList{WordOf(line, 0), WordOf(line, 1)}.join(u' '), *now));
        const QString before = TrimText(line.first(blank));
        entry.size =
            QString::number(DecimalNumber(QStringView(before).sliced(before.lastIndexOf(u' ') + 1)).value_or(0));
    }
    return entry;
}

// WRK001 3390   2001/03/15  1   15  FB      80  6160  PO  PROJ.CNTL
std::optional<TListingEntry> ParseDatasetLine(QStringView line, const QDateTime* now)
{
    if (line.startsWith(u"volume", Qt::CaseInsensitive) || line.startsWith(u"migrated", Qt::CaseInsensitive))
        return std::nullopt;
    TListingEntry entry;
    entry.name = ColumnOf(line, 9);

    const QString written = TrimText(ColumnOf(line, 2)); // YYYY/MM/DD
    const auto Part = [&](qsizetype from, qsizetype length) {
        return DecimalNumber(QStringView(written).mid(from, length));
    };
    const auto year = Part(0, 4);
    const auto month = Part(5, 2);
    const auto day = Part(8, 2);
    // A date the record gives must be one, whatever is asked of the entry.
    std::optional<QDate> date;
    if (year && month && day) {
        date = QDate(int(*year), int(*month), int(*day));
        if (*year < 1 || !date->isValid())
            return std::nullopt;
    }
    if (now) {
        entry.size = ColumnOf(line, 1);
        entry.date = DateText(date.value_or(now->date()));
        entry.attributes = QStringLiteral("----------");
    }
    return entry;
}

} // namespace

std::optional<QByteArrayView> TListingLines::Next()
{
    if (Begin >= Text.size())
        return std::nullopt;
    for (qsizetype i = Begin; i < Text.size(); ++i) {
        if (Text[i] != '\r' && Text[i] != '\n')
            continue;
        const QByteArrayView line = Text.sliced(Begin, i - Begin);
        Begin = i + (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n' ? 2 : 1);
        return line;
    }
    const QByteArrayView line = Text.sliced(Begin);
    Begin = Text.size();
    return line;
}

TListingStyle DetectListingStyle(const QStringList& lines)
{
    for (const QString& line : lines) {
        if (TrimText(line).isEmpty())
            continue;
        if (line.startsWith(u"- [", Qt::CaseInsensitive) || line.startsWith(u"d [", Qt::CaseInsensitive))
            return styleBracket;
        if (line.startsWith(u"volume", Qt::CaseInsensitive))
            return styleDataset;
        if (IsDigit(line[0]))
            return styleDos;
        return styleUnix;
    }
    return styleUnix;
}

namespace {

std::optional<TListingEntry> ParseLine(TListingStyle style, QStringView line, const QDateTime* now)
{
    std::optional<TListingEntry> entry;
    switch (style) {
    case styleUnix:
        entry = ParseUnixLine(line, now);
        break;
    case styleBracket:
        entry = ParseBracketLine(line, now);
        break;
    case styleDos:
        entry = ParseDosLine(line, now);
        break;
    case styleDataset:
        entry = ParseDatasetLine(line, now);
        break;
    case styleUndetected:
        break;
    }
    if (entry && TrimText(entry->name).isEmpty())
        return std::nullopt;
    return entry;
}

} // namespace

std::optional<TListingEntry> ParseListingLine(TListingStyle style, QStringView line, const QDateTime& now)
{
    return ParseLine(style, line, &now);
}

std::optional<TListingEntry> ParseListingName(TListingStyle style, QStringView line)
{
    return ParseLine(style, line, nullptr);
}

bool TOwnFolder::Takes(QStringView line, bool entry)
{
    Ended = Ended || (EntrySeen && !entry && line.endsWith(u':'));
    EntrySeen = EntrySeen || entry;
    return !Ended;
}
