// The texts that carry data-connection addresses: EPSV and PASV replies as
// servers send them, and the EPRT argument.
#include "DataAddressText.h"

#include <gtest/gtest.h>

namespace {

// Feeds tables of reply lines to the parsers of EPSV and PASV replies and checks the port or
// address they give, or that they refuse the line. Each row holds one line and its expected
// result, and the line itself is printed when a check fails. The last test goes the other way,
// from a parsed socket address to the EPRT argument a client sends.
TEST(DataAddressText, EpsvReplies)
{
    struct Case {
        const char* line;
        int port; // 0: refused
    };
    const Case cases[] = {
        {"229 Entering Extended Passive Mode (|||6446|)\r\n", 6446},
        {"229 Entering Extended Passive Mode (!!!6446!)", 6446},   // any delimiter
        {"229 EPSV ok (###1#)", 1},
        {"229 (|||65535|)", 65535},
        {"229 Entering Extended Passive Mode |||21|", 21},         // no parentheses
        {"229 Entering Extended Passive Mode (|||0|)", 0},
        {"229 Entering Extended Passive Mode (|||65536|)", 0},
        {"229 Entering Extended Passive Mode (|||99999999999999999999|)", 0},
        {"229 Entering Extended Passive Mode (|||6446!)", 0},      // delimiters differ
        {"229 Entering Extended Passive Mode (||6446|)", 0},
        {"229 Entering Extended Passive Mode (|||)", 0},
        {"229 Entering Extended Passive Mode (111222|)", 0},       // digits are no delimiter
        {"229 Entering Extended Passive Mode", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        const std::optional<quint16> port = ParseEpsvReply(QString::fromLatin1(c.line));
        // A refused reply is an empty optional, which reads as 0 here and so equals the 0 in its
        // row.
        EXPECT_EQ(port.value_or(0), c.port) << c.line;
    }
}

TEST(DataAddressText, PasvReplies)
{
    struct Case {
        const char* line;
        const char* host; // nullptr: refused
        int port;
    };
    // The last two numbers are the high and low byte of the port: 4,1 gives 4 * 256 + 1 = 1025 and
    // 19,137 gives 5001.
    const Case cases[] = {
        {"227 Entering Passive Mode (127,0,0,1,4,1).\r\n", "127.0.0.1", 1025},
        {"227 Entering Passive Mode 127,0,0,1,19,137", "127.0.0.1", 5001},   // no parentheses
        {"227 =10,1,2,3,0,21", "10.1.2.3", 21},
        {"227 Entering Passive Mode (255,255,255,255,255,255)", "255.255.255.255", 65535},
        {"227 Entering Passive Mode (127,0,0,1,0,0)", nullptr, 0},
        {"227 Entering Passive Mode (127,0,0,1,256,1)", nullptr, 0},
        {"227 Entering Passive Mode (127,0,0,1,1,256)", nullptr, 0},
        {"227 Entering Passive Mode (127,0,0,300,4,1)", nullptr, 0},
        {"227 Entering Passive Mode (127,0,0,1,4)", nullptr, 0},
        {"227 Entering Passive Mode (127, 0,0,1,4,1)", nullptr, 0},
        {"227 Entering Passive Mode", nullptr, 0},
        {"227", nullptr, 0},
    };
    for (const Case& c : cases) {
        const std::optional<TSocketAddress> address = ParsePasvReply(QString::fromLatin1(c.line));
        ASSERT_EQ(address.has_value(), c.host != nullptr) << c.line;
        // A refused row has a null host and no address to look at, so the two checks below must be
        // skipped.
        if (!address)
            continue;
        EXPECT_EQ(address->Text(), QString::fromLatin1(c.host)) << c.line;
        EXPECT_EQ(address->Port(), c.port) << c.line;
    }
}

TEST(DataAddressText, EprtArguments)
{
    EXPECT_EQ(EprtArgument(TSocketAddress::Parse(u"::1", 5001)), "|2|::1|5001|");
    EXPECT_EQ(EprtArgument(TSocketAddress::Parse(u"127.0.0.1", 21)), "|1|127.0.0.1|21|");
    // An IPv4 address mapped into IPv6 is announced as plain IPv4, with family 1 and the dotted
    // form.
    EXPECT_EQ(EprtArgument(TSocketAddress::Parse(u"::ffff:127.0.0.1", 21)), "|1|127.0.0.1|21|");
}

} // namespace
