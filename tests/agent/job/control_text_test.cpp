// Control characters in text the agent shows are written out, so that a
// server's name can neither forge a log line nor drive a terminal.

#include "job/ControlText.h"

#include "QtPrint.h"

#include <gtest/gtest.h>

namespace {

TEST(ControlText, EachControlCharacterIsWrittenOutAndNothingElse)
{
    const struct {
        QString text, shown;
    } cases[] = {
        {"a.txt", "a.txt"},
        {"C:\\out\\a\\nb.txt", "C:\\out\\a\\nb.txt"}, // a backslash stays as it is
        {QString::fromUtf8("Þjónn ü"), QString::fromUtf8("Þjónn ü")},
        {"a\nb", "a\\nb"},
        {"a\r\nFAKE LINE", "a\\r\\nFAKE LINE"},
        {"tab\there", "tab\there"}, // white space, not a control
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {QString(QChar(0)) + "nul", "\\x00nul"},
        {"del\x7f", "del\\x7f"},
        {QString(QChar(0x9b)) + "2J", "\\x9b2J"},                    // C1, as UTF-8
        {QString(QChar(0xdc9b)) + "2J", "\\x9b2J"},                  // C1, a byte that is no UTF-8
        {QString(QChar(0xdca0)) + QString(QChar(0xdcff)), QString(QChar(0xdca0)) + QString(QChar(0xdcff))}, // other bytes stay
        {QString(QChar(0xa0)), QString(QChar(0xa0))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeControls(c.text), c.shown);
        EXPECT_EQ(HasControls(c.text), c.text != c.shown);
    }
}

} // namespace
