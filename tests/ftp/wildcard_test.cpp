#include "Wildcard.h"

#include <QString>
#include <gtest/gtest.h>

namespace {

TEST(Wildcard, MatchesWholeNamesWithCase)
{
    const struct {
        QString name;
        QString pattern;
        bool matches;
    } rows[] = {
        {"report.txt", "*.txt", true},
        {"REPORT.TXT", "*.txt", false},
        {"report.txt.bak", "*.txt", false},
        {"docs -> /data/docs", "d*", true},
        {"docs -> /data/docs", "*docs", true},
        {"report.txt", "report.txt", true},
        {"report.txt", "report.tx", false},
        {"report.tx", "report.txt", false},
        {"a", "?", true},
        {"", "?", false},
        {"ab", "?", false},
        {"abc", "a?c", true},
        {"abc", "a*c", true},
        {"abc", "a*b", false},
        {"abc", "*b*", true},
        {"aXbXc", "a*b*c", true},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ppx", false},
        {"", "", true},
        {"a", "", false},
        {"", "*", true},
        // A run of stars may stand for nothing, at the end as anywhere.
        {"", "**", true},
        {"abc", "abc**", true},
        {"abc", "a**c", true},
        {"abc", "abc*?", false},
        // "?" is one character, also beyond the basic plane.
        {QString::fromUtf8("\xF0\x9F\x98\x80.txt"), "?.txt", true},
        {QString::fromUtf8("\xC3\xA9t\xC3\xA9.txt"), "?t?.txt", true},
        // Long names are matched whole.
        {QString(300, u'a') + ".txt", "*.txt", true},
        {QString(300, u'a') + ".txt", "a*.bin", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(MatchesPattern(row.name, row.pattern), row.matches)
            << row.name.left(40).toStdString() << " ~ " << row.pattern.toStdString();
}

// A matcher that tries every way of spreading the name over the stars would
// not finish this one.
TEST(Wildcard, ManyStarsAgainstALongNameFinish)
{
    const QString name(4000, u'a');
    EXPECT_FALSE(MatchesPattern(name, QString("*a").repeated(40) + "b"));
    EXPECT_TRUE(MatchesPattern(name, QString("*a").repeated(40) + "*"));
}

TEST(Wildcard, HasWildcardSeesStarsAndQuestionMarks)
{
    for (const auto& [text, has] : std::initializer_list<std::pair<const char*, bool>>{
             {"*.txt", true}, {"a?c", true}, {"pub/data/*", true}, {"report.txt", false}, {"", false}, {"[a]", false}})
        EXPECT_EQ(HasWildcard(QString::fromUtf8(text)), has) << text;
}

} // namespace
