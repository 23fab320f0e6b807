// The temporary names of uploads: which patterns name one, and what they make of a name.

#include "job/TempName.h"

#include <gtest/gtest.h>

namespace {

TEST(TempName, APatternHoldsOneStarAndNoFolder)
{
    const struct {
        const char* pattern;
        bool valid;
    } cases[] = {
        {"*.part", true}, {".in.*", true}, {"~*~", true}, {"tmp *", true},
        {"part", false},  {"**", false},   {"*.*", false}, {"a/*", false},
        {"*/x", false},   {"*", false},    {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsTempNamePattern(c.pattern), c.valid) << c.pattern;
}

TEST(TempName, TheStarStandsForTheName)
{
    const struct {
        const char* pattern;
        const char* name;
        const char* temporary;
    } cases[] = {
        {"*.part", "a.txt", "a.txt.part"},
        {".in.*", "a.txt", ".in.a.txt"},
        {"~*~", "file one.bin", "~file one.bin~"},
        // A name with a star of its own keeps it.
        {"*.part", "x*y", "x*y.part"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TempNameOf(c.pattern, c.name), QString(c.temporary)) << c.pattern << " " << c.name;
}

} // namespace
