/*
 * Checks the helpers that cut a listing line into columns, words and fields, and those that
 * replace text, find positions and read months and numbers. Most cutting tests are tables of Cut
 * rows, each giving a line, a position and the expected piece. A position outside the line gives
 * empty text. The helpers differ in where they start counting and in how they treat leading
 * blanks, so they cannot be swapped for one another.
 */
#include "ListingFields.h"

#include <QString>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

std::string S(const QString& text) { return text.toStdString(); }

// The base of n depends on the function under test: FieldOf counts from 1, while ColumnOf, WordOf
// and TextAfter count from 0.
struct Cut {
    const char* line;
    int n;
    const char* expected;
};

// Characters up to the blank go from both ends, while blanks inside stay. 0x7f lies above the
// blank and is kept.
TEST(ListingFields, TrimTextRemovesBlanksAndControlCharacters)
{
    EXPECT_EQ(S(TrimText(u"\t\x01 a  b \r\n")), "a  b");
    EXPECT_EQ(S(TrimText(u" \x1f ")), "");
    EXPECT_EQ(S(TrimText(u"\x7f")), "\x7f");
}

// The line is trimmed first and a run of blanks separates once, so column 0 is the first visible
// text. A tab inside the line does not separate.
TEST(ListingFields, ColumnOf)
{
    // The literal after \x01 is split because "a" is a hex digit and would otherwise become part
    // of the escape.
    const Cut rows[] = {
        {"  a  b   c ", 0, "a"},
        {"  a  b   c ", 1, "b"},
        {"  a  b   c ", 2, "c"},
        {"  a  b   c ", 3, ""},
        {"a\tb c", 0, "a\tb"},
        {"\x01" "a b\x02", 1, "b"},
        {"", 0, ""},
        {"a b", -1, ""},
    };
    for (const Cut& row : rows)
        EXPECT_EQ(S(ColumnOf(QString::fromUtf8(row.line), row.n)), row.expected) << row.line << " " << row.n;
}

// A leading blank leaves word 0 empty and moves the rest up by one, where ColumnOf would give "a"
// for 0.
TEST(ListingFields, WordOfDoesNotSkipLeadingBlanks)
{
    const Cut rows[] = {
        {" a b", 0, ""},
        {" a b", 1, "a"},
        {" a b", 2, "b"},
        {"a   b", 1, "b"},
        {"a b", 5, ""},
        {"a\tb c", 0, "a\tb"},
        {"Jan 12 10:30", 2, "10:30"},
    };
    for (const Cut& row : rows)
        EXPECT_EQ(S(WordOf(QString::fromUtf8(row.line), row.n)), row.expected) << row.line << " " << row.n;
}

// Returns what follows column n, with inner blanks kept. In the first row column 7 is the second
// "2019"; a search for that text would stop at the size in column 4 and return "Mar 5 2019
// notes.txt".
TEST(ListingFields, TextAfterFindsTheColumnByPosition)
{
    const Cut rows[] = {
        {"-rw 1 o g 2019 Mar 5 2019 notes.txt", 7, "notes.txt"},
        {"-rw 1 o g 10:30 Mar 5 10:30 10:30 notes.txt", 7, "10:30 notes.txt"},
        {"a b   my  file  ", 1, "my  file"},
        {"a b", 1, ""},
        {"a", 3, ""},
    };
    for (const Cut& row : rows)
        EXPECT_EQ(S(TextAfter(QString::fromUtf8(row.line), row.n)), row.expected) << row.line << " " << row.n;
}

// Empty fields count, so "a||c" has an empty field 2 and "c" as field 3.
TEST(ListingFields, FieldOf)
{
    const Cut rows[] = {
        {"a|b|c", 1, "a"},
        {"a|b|c", 3, "c"},
        {"a|b|c", 4, ""},
        {"a|b|c", 0, ""},
        {"a||c", 2, ""},
        {"a|b   ", 2, "b"},
        {"abc", 1, "abc"},
        {"", 1, ""},
        {"   ", 1, ""},
    };
    for (const Cut& row : rows)
        EXPECT_EQ(S(FieldOf(row.n, QString::fromUtf8(row.line), u'|')), row.expected) << row.line << " " << row.n;
}

// Matching ignores case, and text joined by a removal is looked at again: "aabb" loses its inner
// "ab", which leaves another "ab" to remove. An empty search text changes nothing.
TEST(ListingFields, ReplaceAllRepeatsUntilNoneIsLeft)
{
    EXPECT_EQ(S(ReplaceAll(u"a    b     c", u"  ", u" ")), "a b c");
    EXPECT_EQ(S(ReplaceAll(u"xAbAB", u"ab", u"")), "x");
    EXPECT_EQ(S(ReplaceAll(u"aabb", u"ab", u"")), "");
    EXPECT_EQ(S(ReplaceAll(u"abc", u"", u"x")), "abc");
    // A replacement that holds what it replaces is made once per occurrence.
    EXPECT_EQ(S(ReplaceAll(u"aXa", u"a", u"aa")), "aaXaa");
    EXPECT_EQ(ReplaceAll(QString(1 << 20, u' '), u"  ", u" "), QStringLiteral(" "));
}

// The result is the 1-based start of the last match, which leaves 0 free for "not found".
TEST(ListingFields, LastPosition)
{
    EXPECT_EQ(LastPosition(u" ", u"a b c"), 4);
    EXPECT_EQ(LastPosition(u"ab", u"abab"), 3);
    EXPECT_EQ(LastPosition(u"x", u"abc"), 0);
}

TEST(ListingFields, MonthNumber)
{
    const struct {
        const char* word;
        int number;
    } rows[] = {
        {"Jan", 1}, {"feb", 2}, {"MAY", 5}, {"Dec", 12}, {"January", -1}, {"Mrz", -1}, {"", -1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(MonthNumber(QString::fromUtf8(row.word)), row.number) << row.word;
}

// WordAsNumber reads 32 bits and reports failure as -1, so a word "-1" looks the same as a
// failure. DecimalNumber covers 64 bits and returns an optional, so each value stays distinct from
// a failure.
TEST(ListingFields, Numbers)
{
    EXPECT_EQ(WordAsNumber(u"a 12 b", 1), 12);
    EXPECT_EQ(WordAsNumber(u"a +7", 1), 7);
    EXPECT_EQ(WordAsNumber(u"a -5", 1), -5);
    EXPECT_EQ(WordAsNumber(u"a 12x", 1), -1);
    EXPECT_EQ(WordAsNumber(u"a 2147483648", 1), -1);
    EXPECT_EQ(WordAsNumber(u"a", 1), -1);

    EXPECT_EQ(DecimalNumber(u"9223372036854775807"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(DecimalNumber(u"-9223372036854775808"), std::numeric_limits<qint64>::min());
    EXPECT_EQ(DecimalNumber(u"9223372036854775808"), std::nullopt);
    EXPECT_EQ(DecimalNumber(u"5368709120"), 5368709120);
    EXPECT_EQ(DecimalNumber(u"-"), std::nullopt);
    EXPECT_EQ(DecimalNumber(u" 1"), std::nullopt);
    EXPECT_EQ(DecimalNumber(u"1,234"), std::nullopt);
    EXPECT_EQ(DecimalNumber(u""), std::nullopt);
}

} // namespace
