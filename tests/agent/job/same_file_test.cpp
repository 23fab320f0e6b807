// Which entries write a file an earlier entry writes.

#include "job/SameFile.h"

#include <gtest/gtest.h>

namespace {

TEST(SameFile, EachEntryNamesTheFirstEarlierWriterOfItsFile)
{
    using Writers = std::vector<std::optional<qsizetype>>;
    const struct {
        QStringList targets;
        Writers earlier;
    } cases[] = {
        {{}, {}},
        {{"/in/a.txt", "/in/b.txt"}, {std::nullopt, std::nullopt}},
        {{"/in/a.txt", "/in/b.txt", "/in/a.txt", "/in/a.txt"}, {std::nullopt, std::nullopt, 0, 0}},
        {{"/in/a.txt", "/in/./a.txt", "/in//a.txt", "/in/x/../a.txt"}, {std::nullopt, 0, 0, 0}},
        {{"a.txt", "A.txt"}, {std::nullopt, std::nullopt}}, // names differ by case: two files here
        {{"in/a.txt", "/in/a.txt"}, {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EarlierWriters(c.targets), c.earlier) << c.targets.join(u' ').toStdString();
}

} // namespace
