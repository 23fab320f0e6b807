// Which path a file takes into a plain connection: the rule by where the peer
// is, and the forced choice of the benchmarks.
#include "FileSendPath.h"

#include <gtest/gtest.h>

namespace {

TEST(FileSendPath, ACopyToThisMachineSendfileElsewhereUnlessForced)
{
    constexpr auto Kernel = TFileSendPath::Kernel;
    constexpr auto Copy = TFileSendPath::Copy;
    struct Case {
        const char16_t* local;
        const char16_t* peer;
        const char16_t* forced;
        TFileSendPath path;
    };
    const Case cases[] = {
        {u"127.0.0.1", u"127.0.0.1", u"", Copy},
        {u"127.0.0.1", u"127.0.0.2", u"", Copy},            // all of 127/8 is loopback
        {u"::1", u"::1", u"", Copy},
        {u"::ffff:127.0.0.1", u"::ffff:127.0.0.1", u"", Copy}, // a dual-stack socket's view
        {u"192.0.2.2", u"192.0.2.2", u"", Copy},            // this machine's own address
        {u"10.200.0.2", u"10.200.0.1", u"", Kernel},
        {u"2001:db8::2", u"2001:db8::1", u"", Kernel},
        {u"128.0.0.1", u"126.255.255.255", u"", Kernel},    // just outside 127/8
        {u"", u"", u"", Kernel},                          // no connection known: as before
        {u"127.0.0.1", u"127.0.0.1", u"sendfile", Kernel},
        {u"10.200.0.2", u"10.200.0.1", u"copy", Copy},
        {u"10.200.0.2", u"10.200.0.1", u"COPY", Kernel},    // only the exact words force
        {u"127.0.0.1", u"127.0.0.1", u"auto", Copy},
    };
    for (const Case& c : cases) {
        const TSocketAddress Local = TSocketAddress::Parse(c.local, 1024);
        const TSocketAddress Peer = TSocketAddress::Parse(c.peer, 21);
        EXPECT_EQ(ChooseFileSendPath(Local, Peer, c.forced), c.path)
            << QString::fromUtf16(c.local).toStdString() << " -> " << QString::fromUtf16(c.peer).toStdString()
            << " forced '" << QString::fromUtf16(c.forced).toStdString() << "'";
    }
}

} // namespace
