// The address value type: literals, the IPv4-mapped form, ports and the
// kernel's own structures.
#include "SocketAddress.h"

#include <QHostAddress>
#include <gtest/gtest.h>

#include <netinet/in.h>

namespace {

TEST(SocketAddress, Literals)
{
    struct Case {
        const char* text;
        int family;   // AF_UNSPEC: not a literal
        const char* shown;
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"127.1", AF_INET, "127.0.0.1"},          // the classic parser's short form
        {"::1", AF_INET6, "::1"},
        {"[::1]", AF_INET6, "::1"},
        {"[0:0:0:0:0:0:0:1]", AF_INET6, "::1"},
        {"::ffff:127.0.0.2", AF_INET6, "127.0.0.2"}, // shown in its IPv4 form
        {"[127.0.0.1]", AF_UNSPEC, ""},            // brackets are for IPv6 only
        {"[::1", AF_UNSPEC, ""},
        {"::1]", AF_UNSPEC, ""},
        {"localhost", AF_UNSPEC, ""},
        {"255.255.255.255", AF_UNSPEC, ""},        // the parser's failure value: a lookup decides
        {"", AF_UNSPEC, ""},
        {"1:2:3", AF_UNSPEC, ""},
    };
    for (const Case& c : cases) {
        const TSocketAddress a = TSocketAddress::Parse(QString::fromLatin1(c.text), 21);
        EXPECT_EQ(a.Family(), c.family) << c.text;
        EXPECT_EQ(a.Text(), QString::fromLatin1(c.shown)) << c.text;
        EXPECT_EQ(a.Port(), c.family == AF_UNSPEC ? 0 : 21) << c.text;
    }
}

// A blank or control character anywhere in the text makes it unfit as a host: a space, tab,
// newline, U+007F and the no-break space U+00A0 are all refused, also at the very end.
TEST(SocketAddress, HostTextHoldsNoBlank)
{
    struct Case {
        const char16_t* text;
        bool host;
    };
    const Case cases[] = {
        {u"127.0.0.1", true}, {u"[::1]", true}, {u"ftp.example.com", true}, {u"", true}, // empty: the lookup decides
        {u"127.0.0.1 extra", false}, {u"127.0. 0.1", false}, {u"127.0.0.1\textra", false},
        {u"ftp.example.com\n", false}, {u"ftp\x7f.example.com", false}, {u"ftp\u00a0.example.com", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsHostText(c.text), c.host) << QString::fromUtf16(c.text).toStdString();
}

TEST(SocketAddress, TheMappedFormIsTheSameHost)
{
    const TSocketAddress v4 = TSocketAddress::Parse(u"127.0.0.1", 5001);
    const TSocketAddress mapped = TSocketAddress::Parse(u"::ffff:127.0.0.1", 5001);
    const TSocketAddress v6 = TSocketAddress::Parse(u"::1", 5001);
    EXPECT_TRUE(mapped.IsIPv4());
    EXPECT_FALSE(v6.IsIPv4());
    EXPECT_EQ(mapped, v4);
    EXPECT_EQ(mapped.Unmapped().Family(), AF_INET);
    EXPECT_EQ(mapped.IPv4(), v4.IPv4());
    EXPECT_NE(v6, v4);
    // SameHost ignores ports, so this difference comes from the addresses alone.
    EXPECT_FALSE(v6.SameHost(TSocketAddress::Parse(u"::2")));
    EXPECT_FALSE(v4.SameHost(TSocketAddress())) << "an empty address matches nothing real";
    EXPECT_TRUE(TSocketAddress().SameHost(TSocketAddress()));

    // Same host, other port: SameHost but not equal.
    EXPECT_TRUE(v4.SameHost(v4.WithPort(21)));
    EXPECT_NE(v4, v4.WithPort(21));
    EXPECT_EQ(v4.WithPort(21).Port(), 21);
}

// An address must survive the trip through the kernel's structure and through QHostAddress with
// its family, address bytes and port intact.
TEST(SocketAddress, NativeFormsAndQtAddresses)
{
    const TSocketAddress v6 = TSocketAddress::Parse(u"::1", 443);
    ASSERT_EQ(v6.NativeLength(), socklen_t(sizeof(sockaddr_in6)));
    const TSocketAddress copy(v6.Native(), v6.NativeLength());
    EXPECT_EQ(copy, v6);
    // The structure names AF_INET6, but the length given is that of the smaller sockaddr_in. The
    // result must be empty, because reading a whole sockaddr_in6 would go past the stated length.
    EXPECT_TRUE(TSocketAddress(v6.Native(), sizeof(sockaddr_in)).IsEmpty()) << "too short for its family";
    EXPECT_EQ(TSocketAddress().NativeLength(), 0u);

    EXPECT_EQ(TSocketAddress(QHostAddress(QStringLiteral("127.0.0.1")), 21), TSocketAddress::Parse(u"127.0.0.1", 21));
    // v6 was parsed with port 443, and equality includes the port, hence WithPort(21).
    EXPECT_EQ(TSocketAddress(QHostAddress(QStringLiteral("::1")), 21), v6.WithPort(21));
    EXPECT_EQ(TSocketAddress::Any(AF_INET6).Text(), "::");
    EXPECT_EQ(TSocketAddress::Any(AF_INET).Text(), "0.0.0.0");
}

} // namespace
