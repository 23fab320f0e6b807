#include "ListingDates.h"
#include "ListingFields.h"
#include "ListingNames.h"
#include "ListingParser.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string S(const QString& text) { return text.toStdString(); }

QDateTime At(int year, int month, int day, int hour = 0, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC);
}

// Every table is read at this moment, so the year a UNIX line without a year
// gets is fixed.
const QDateTime kNow = At(2025, 6, 15, 12, 0);

// One line and the entry it must give. The name of a link still holds its " -> target" part, which
// StripLinkTarget removes separately.
struct Entry {
    const char* line;
    bool directory;
    const char* name;
    // Text, not a number. UNIX and bracket rows expect the digits as listed, DOS rows expect "0"
    // for a folder or an unreadable size, and dataset rows expect the second column.
    const char* size;
    // Empty for DOS rows and ten dashes for dataset rows. Bracket rows keep the brackets.
    const char* attributes;
    QDateTime date; // compared as its date text
};

void ExpectEntries(TListingStyle style, const std::vector<Entry>& rows)
{
    for (const Entry& row : rows) {
        SCOPED_TRACE(row.line);
        const auto entry = ParseListingLine(style, QString::fromUtf8(row.line), kNow);
        ASSERT_TRUE(entry.has_value());
        const auto named = ParseListingName(style, QString::fromUtf8(row.line));
        ASSERT_TRUE(named.has_value());
        EXPECT_EQ(named->name, entry->name);
        EXPECT_EQ(named->directory, entry->directory);
        EXPECT_EQ(entry->directory, row.directory);
        EXPECT_EQ(S(entry->name), row.name);
        EXPECT_EQ(S(entry->size), row.size);
        EXPECT_EQ(S(entry->attributes), row.attributes);
        EXPECT_EQ(entry->date, style == styleDataset ? DateText(row.date.date()) : DateTimeText(row.date));
    }
}

void ExpectNothing(TListingStyle style, const std::vector<const char*>& lines)
{
    for (const char* line : lines) {
        EXPECT_FALSE(ParseListingLine(style, QString::fromUtf8(line), kNow).has_value()) << line;
        EXPECT_FALSE(ParseListingName(style, QString::fromUtf8(line)).has_value()) << line;
    }
}

// The full layout is rights, links, owner, group, size, three date words and name, counted as
// columns 0 to 8. Without a year in the line, the date must not lie more than a day after kNow:
// "Jan 12 10:30" is in 2025, while "Dec 31 23:59" falls back to 2024. Links count as folders, and
// type "f" counts as a plain file like "-".
TEST(ListingParser, UnixLines)
{
    ExpectEntries(styleUnix, {
        {"drwxr-xr-x   2 owner group    512 Jan 12  2023 src", true, "src", "512", "drwxr-xr-x", At(2023, 1, 12)},
        {"-rw-r--r--   1 owner group   1024 Jan 12 10:30 report.txt", false, "report.txt", "1024", "-rw-r--r--",
         At(2025, 1, 12, 10, 30)},
        // No group column: the size is column 3 and the date words 4 to 6.
        {"-rw-r--r-- 1 owner 2048 Mar 3 09:15 a.txt", false, "a.txt", "2048", "-rw-r--r--", At(2025, 3, 3, 9, 15)},
        // A blank link count is filled in.
        {"-rw-r--r--          owner group 10 Jan 1 10:00 x.txt", false, "x.txt", "10", "-rw-r--r--",
         At(2025, 1, 1, 10, 0)},
        {"lrwxrwxrwx   1 u g 9 Jan 12 10:30 docs -> /data/docs", true, "docs -> /data/docs", "9", "lrwxrwxrwx",
         At(2025, 1, 12, 10, 30)},
        {"-rw-r--r--   1 owner group      0 Jun 14 08:00 my file.txt", false, "my file.txt", "0", "-rw-r--r--",
         At(2025, 6, 14, 8, 0)},
        {"drwxr-xr-x   2 owner group   4096 Jun 15 12:00 .", true, ".", "4096", "drwxr-xr-x", At(2025, 6, 15, 12, 0)},
        {"drwxr-xr-x  14 owner group   4096 Jun 15 12:00 ..", true, "..", "4096", "drwxr-xr-x",
         At(2025, 6, 15, 12, 0)},
        // An ACL mark after the rights is cut off them.
        {"-rw-r--r--+  1 owner group    100 Jun  1 09:00 acl.txt", false, "acl.txt", "100", "-rw-r--r--",
         At(2025, 6, 1, 9, 0)},
        {"frw-r--r--   1 owner group      7 Jun  1 09:00 plain", false, "plain", "7", "frw-r--r--",
         At(2025, 6, 1, 9, 0)},
        // Numeric owners and a size beyond 32 bits, kept as the server wrote it.
        {"-rw-r--r--   1 1000     1000     5368709120 Dec 31 23:59 big.iso", false, "big.iso", "5368709120",
         "-rw-r--r--", At(2024, 12, 31, 23, 59)},
        // A size that reads like the year must not be taken for the date column.
        {"-rw-r--r--   1 owner group   2019 Mar  5  2019 notes.txt", false, "notes.txt", "2019", "-rw-r--r--",
         At(2019, 3, 5)},
        // A month the table does not know keeps today's month; a day that is no
        // number keeps today's day.
        {"-rw-r--r--   1 owner group     10 Mrz  3 10:00 m.txt", false, "m.txt", "10", "-rw-r--r--",
         At(2025, 6, 3, 10, 0)},
        {"-rw-r--r--   1 owner group     10 Jan xx 10:00 d.txt", false, "d.txt", "10", "-rw-r--r--",
         At(2025, 1, 15, 10, 0)},
        // A day that no month has: the date shows the moment of reading.
        {"-rw-r--r--   1 owner group     10 Feb 31 10:00 bad.txt", false, "bad.txt", "10", "-rw-r--r--", kNow},
    });
    // No entry comes from the total line, from devices, pipes and sockets, or from a line that
    // ends before the name. A name made only of control characters counts as missing too.
    ExpectNothing(styleUnix, {
        "total 12",
        "crw-rw----   1 root     tty        4,   0 Jun  1 10:00 tty0",
        "brw-rw----   1 root     disk       8,   0 Jun  1 10:00 sda",
        "prw-r--r--   1 owner    group         0 Jun  1 10:00 fifo",
        "srwxrwxrwx   1 owner    group         0 Jun  1 10:00 socket",
        "-rw-r--r--",
        "-",
        "",
        "drwxr-xr-x   2 owner group    512 Jan 12  2023",
        "-rw-r--r--   1 owner group     10 Jan 12 10:00 \x01\x02",
    });
}

// The columns are type, rights, owner, size, three date words and name. "Jun 16 09:00" is 21 hours
// after kNow and so stays in 2025.
TEST(ListingParser, BracketLines)
{
    ExpectEntries(styleBracket, {
        // Blanks separate the fields, so a name keeps its first word only.
        {"- [RWCEAFMS] owner 1234 Jan 01 1999 my file.txt", false, "my", "1234", "[RWCEAFMS]", At(1999, 1, 1)},
        {"d [RWCEAFMS] owner        512 Jan 01 12:00 archive", true, "archive", "512", "[RWCEAFMS]",
         At(2025, 1, 1, 12, 0)},
        // Less than a day ahead stays in this year.
        {"d [R----F--] supervisor   512 Jun 16 09:00 public", true, "public", "512", "[R----F--]",
         At(2025, 6, 16, 9, 0)},
    });
    // The first two lines end before the name column, and the third has a type that is neither "-"
    // nor "d".
    ExpectNothing(styleBracket, {
        "- [RWCEAFMS] a 1 b c",
        "- [RWCEAFMS] owner 1234 Jan 01 1999",
        "x [RWCEAFMS] owner 1234 Jan 01 1999 f",
        "total 12",
    });
}

// With a two-digit year, date and time take 17 characters, so the name after "<DIR>" starts in
// column 40 (17 + 7 + 5 + 10 = 39 characters before it). With a four-digit year that column holds
// the last digit of the size, so the name cannot simply be cut at a fixed place. Names keep their
// blanks, a size with a comma becomes "0", and an unreadable date becomes kNow.
TEST(ListingParser, DosLines)
{
    ExpectEntries(styleDos, {
        {"01-12-2009  10:30AM               1234 notes.txt", false, "notes.txt", "1234", "", At(2009, 1, 12, 10, 30)},
        {"01-12-2009  03:45PM               1234 notes.txt", false, "notes.txt", "1234", "", At(2009, 1, 12, 15, 45)},
        // Servers with four-digit years end the size in column 40: a size of
        // one digit must not be taken for the start of the name.
        {"01-12-2009  10:30AM                    0 empty.txt", false, "empty.txt", "0", "", At(2009, 1, 12, 10, 30)},
        {"01-12-2009  10:30AM                    7 a b.txt", false, "a b.txt", "7", "", At(2009, 1, 12, 10, 30)},
        {"01-12-2009  10:30AM                   42 two.txt", false, "two.txt", "42", "", At(2009, 1, 12, 10, 30)},
        {"01-12-09  10:30AM       <DIR>          src", true, "src", "0", "", At(2009, 1, 12, 10, 30)},
        {"01-12-09  10:30AM       <dir>          lower", true, "lower", "0", "", At(2009, 1, 12, 10, 30)},
        {"06-01-24  09:00PM                 1234 my notes.txt", false, "my notes.txt", "1234", "", At(2024, 6, 1, 21, 0)},
        // A long size pushes the name right.
        {"01-12-09  10:30AM         1234567890123456 big.iso", false, "big.iso", "1234567890123456", "",
         At(2009, 1, 12, 10, 30)},
        // A short line: the name follows the last blank.
        {"01-12-09  10:30AM 12 a.txt", false, "a.txt", "12", "", At(2009, 1, 12, 10, 30)},
        {"06-01-24  09:00PM                1,234 comma.txt", false, "comma.txt", "0", "", At(2024, 6, 1, 21, 0)},
        {"xx-01-24  09:00PM                   77 nodate.txt", false, "nodate.txt", "77", "", kNow},
    });
    // A date and size with no name after them give nothing, even when a blank follows the size.
    ExpectNothing(styleDos, {
        "01-12-09",
        "01-12-09  10:30AM                 1234 ",
        "x",
        "",
    });
}

// The name is the tenth column and the date the third. Even the "PO" row is expected as a file,
// not as a folder.
TEST(ListingParser, DatasetLines)
{
    ExpectEntries(styleDataset, {
        {"WRK001 3390   2001/03/15  1   15  FB      80  6160  PO  PROJ.CNTL", false, "PROJ.CNTL", "3390",
         "----------", At(2001, 3, 15)},
        // An unreadable date is today's.
        {"WRK002 3390   **NONE**    1   15  FB      80  6160  PS  NO.DATE", false, "NO.DATE", "3390", "----------",
         kNow},
    });
    // The heading has ten columns like a data line, and an unreadable date is accepted, so neither
    // rule would keep it out; its first word must, in either case. A text shaped like a date that
    // names no real day, such as 2001/02/29, rejects the line, unlike "**NONE**".
    ExpectNothing(styleDataset, {
        "Volume Unit    Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname",
        "VOLUME Unit    Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname",
        "Migrated                                                OLD.DATA",
        "WRK001 3390   2001/13/15  1   15  FB      80  6160  PO  BAD.MONTH",
        "WRK001 3390   2001/02/29  1   15  FB      80  6160  PO  NOT.LEAP",
        "WRK001 3390   2001/03/15  1   15  FB      80  6160  PO",
    });
}

// There is no fallback to the UNIX layout here, so a style must be detected before lines are
// parsed, or even a well-formed line gives nothing.
TEST(ListingParser, UndetectedStyleParsesNothing)
{
    ExpectNothing(styleUndetected, {"-rw-r--r--   1 owner group   1024 Jan 12 10:30 report.txt"});
}

// The first line that is not blank decides alone: "total 12" makes the listing UNIX although a DOS
// line follows. A DOS date must start at the first character, since one blank before it gives
// UNIX. UNIX is also the answer for no lines, blank lines and text that fits no other style.
TEST(ListingParser, DetectsStyleByFirstNonBlankLine)
{
    const struct {
        QStringList lines;
        TListingStyle style;
    } rows[] = {
        {{"total 12", "01-12-09  10:30AM       <DIR>          src"}, styleUnix},
        {{"drwxr-xr-x   2 owner group    512 Jan 12  2023 src"}, styleUnix},
        {{"Directory PUB:"}, styleUnix},
        {{"Volume in drive C is DATA"}, styleDataset},
        {{"VOLUME Unit    Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname"}, styleDataset},
        {{"", "  ", "\t", "01-12-09  10:30AM       <DIR>          src"}, styleDos},
        {{"- [RWCEAFMS] owner 1234 Jan 01 1999 f.txt"}, styleBracket},
        {{"D [RWCEAFMS] owner 512 Jan 01 1999 dir"}, styleBracket},
        {{" 01-12-09  10:30AM 12 a.txt"}, styleUnix},
        {{}, styleUnix},
        {{"", " "}, styleUnix},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DetectListingStyle(row.lines), row.style) << S(row.lines.join(u'|'));
}

TEST(ListingParser, OwnFolderLinesEndAtTheFirstSubfolderHeader)
{
    // "LIST *" as "ls -l *" prints it.
    const QStringList listStar = {
        "-rw-r--r--    1 1000       1000                5 Dec 16 13:50 a.txt",
        "drwxr-xr-x    2 1000       1000             4096 Dec 16 13:50 sub",
        "",
        "sub:",
        "-rw-r--r--    1 1000       1000                9 Dec 16 13:50 inner.bin",
        "",
        "two words:",
        "-rw-r--r--    1 1000       1000                1 Dec 16 13:50 deeper.bin",
    };
    // Remote.dir after "LIST *" on pure-ftpd (blank lines are not kept).
    const QStringList pureFtpd = {
        "-rw-r--r--    1 0          0                   6 Dec 16 15:07 a.txt",
        "sub:",
        "-rw-r--r--    1 0          0                   6 Dec 16 15:07 inner.bin",
    };
    const QString file = "-rw-r--r--    1 1000       1000                5 Dec 16 13:50 ";
    const struct {
        TListingStyle style;
        QStringList lines;
        qsizetype kept;
    } rows[] = {
        {styleUnix, listStar, 3},
        {styleUnix, pureFtpd, 1},
        {styleUnix, {"total 2", file + "b:", file + "c"}, 3},        // a name ending in ":" is an entry
        {styleUnix, {"sub:", file + "inner.bin"}, 2},                 // only subfolders: nothing to tell
        {styleBracket, {"Directory PUB:", "- [RWCEAFMS] owner 1234 Jan 01 1999 f.txt"}, 2},
        {styleDos, {"01-12-09  10:30AM       <DIR>          src", "src:", "01-12-09  10:30AM 12 a.txt"}, 1},
        {styleUnix, {}, 0},
    };
    for (const auto& row : rows) {
        TOwnFolder own;
        qsizetype kept = 0;
        while (kept < row.lines.size() && own.Takes(row.lines[kept], ParseListingName(row.style, row.lines[kept]).has_value()))
            ++kept;
        EXPECT_EQ(kept, row.kept) << S(row.lines.join(u'|'));
    }
}

TEST(ListingParser, SplitsLinesAtEveryKindOfTerminator)
{
    const struct {
        const char* text;
        QStringList lines;
    } rows[] = {
        {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
        {"a\r\n", {"a"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"last line without terminator", {"last line without terminator"}},
        {"\n", {""}},
        {"", {}},
    };
    for (const auto& row : rows) {
        QStringList lines;
        for (TListingLines cut(row.text); const auto line = cut.Next();)
            lines << QString::fromUtf8(*line);
        EXPECT_EQ(lines, row.lines) << row.text;
    }
}

// The cut is made at the first "->", with or without blanks around it, and the rest is trimmed.
// The result can be empty, as for "-> target", so a caller cannot rely on getting a name.
TEST(ListingNames, StripLinkTarget)
{
    const QString longTarget = QStringLiteral("x -> /") + QString(5000, u'a');
    const struct {
        QString name;
        const char* stripped;
    } rows[] = {
        {"docs -> /data/docs", "docs"},
        {"plain name.txt", "plain name.txt"},
        {"\t x \x01", "x"},
        {"a->b->c", "a"},
        {"-> target", ""},
        // However long the target, none of it stays.
        {longTarget, "x"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(S(StripLinkTarget(row.name)), row.stripped) << S(row.name.left(40));
}

// Removes the path up to the last slash of the name, but slashes in a link target do not count:
// "pub/docs -> /data/docs" loses only "pub/". A name ending in a slash becomes empty.
TEST(ListingNames, WithoutListedFolder)
{
    const struct {
        QString name;
        const char* bare;
    } rows[] = {
        {"dir/big.bin", "big.bin"},         // a path-qualified line for LIST big.bin
        {"/home/ftp/pub/a b.txt", "a b.txt"},
        {"big.bin", "big.bin"},
        {"docs -> /data/docs", "docs -> /data/docs"},
        {"pub/docs -> /data/docs", "docs -> /data/docs"},
        {"dir/", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(S(WithoutListedFolder(row.name)), row.bare) << S(row.name);
}

// Host, user, folder and mask are joined by "_". Dots, slashes, backslashes and blanks turn into
// "_", so "../etc" becomes "___etc" and cannot lead to another folder. The mask characters "*" and
// "?", and also ":", turn into "!". Other characters, such as "é" and \x01, pass unchanged.
TEST(ListingNames, CacheFileNameStaysInsideTheCacheFolder)
{
    EXPECT_EQ(S(CacheFileName(u"10.1.2.3", u"guest", u"pub", u"*.txt")), "10_1_2_3_guest_pub_!_txt");
    EXPECT_EQ(S(CacheFileName(u"ftp.example.org", u"a b", u"../etc", u"x?y:z")), "ftp_example_org_a_b____etc_x!y!z");
    EXPECT_EQ(S(CacheFileName(u"h", u"u", u"&<>\\^|", u"é\x01")), "h_u________é\x01");
}

// Whatever a server sends, a line gives an entry with a name or nothing.
TEST(ListingParser, SurvivesHostileLines)
{
    // Lengths of 65536 and 1048576 characters make work that grows with the square of the line
    // length show up as a very slow test. Other lines hold numbers too large for 64 bits, negative
    // date parts, or only control characters.
    const QString huge(1 << 20, u' ');
    const QStringList lines = {
        huge,
        QStringLiteral("-rw-r--r--") + huge + QStringLiteral("x"),
        QStringLiteral("- [") + huge + QStringLiteral("]"),
        QStringLiteral("-rw-r--r-- 1 o g 1 Jan 1 10:00 ") + QString(1 << 20, u'n'),
        QString(1 << 16, u'|'),
        QString(1 << 16, u'-'),
        QStringLiteral("01-12-09  10:30AM ") + QString(1 << 16, u'9') + QStringLiteral(" n"),
        QStringLiteral("-rw-r--r-- 1 o g 99999999999999999999999 Jan 99999999999 99999:99999 n"),
        QStringLiteral("WRK001 3390 -001/-1/-1 1 15 FB 80 6160 PO N"),
        QStringLiteral("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"),
        QStringLiteral("d"),
        QStringLiteral("0"),
    };
    // Each line is tried in each style, not just in the one it resembles. styleUndetected is left
    // out because it parses nothing.
    for (TListingStyle style : {styleUnix, styleDataset, styleDos, styleBracket}) {
        for (const QString& line : lines) {
            const auto entry = ParseListingLine(style, line, kNow);
            if (entry) {
                // Trimmed before the check, so a name of blanks or control characters counts as no
                // name. The message shows only 40 characters because the lines can be a million
                // long.
                EXPECT_FALSE(TrimText(entry->name).isEmpty()) << int(style) << " " << S(line.left(40));
            }
        }
    }
}

} // namespace
