// Which path a file takes into a plain connection: the rule by where the
// bytes go, the forced choice of the benchmarks, and the look at the
// interface that holds the local address.
#include "FileSendPath.h"

#include <gtest/gtest.h>

namespace {

TEST(FileSendPath, ACopyWhereTheBytesStayInThisKernelSendfileThroughADeviceUnlessForced)
{
    constexpr auto Kernel = TFileSendPath::Kernel;
    constexpr auto Copy = TFileSendPath::Copy;
    struct Case {
        const char16_t* local;
        const char16_t* peer;
        bool localOnDevice;
        const char16_t* forced;
        TFileSendPath path;
    };
    const Case cases[] = {
        {u"127.0.0.1", u"127.0.0.1", false, u"", Copy},
        {u"127.0.0.1", u"127.0.0.2", false, u"", Copy},              // all of 127/8 is loopback
        {u"::1", u"::1", false, u"", Copy},
        {u"::ffff:127.0.0.1", u"::ffff:127.0.0.1", false, u"", Copy}, // a dual-stack socket's view
        {u"192.0.2.2", u"192.0.2.2", true, u"", Copy},               // its own address, over loopback
        {u"10.200.0.2", u"10.200.0.1", false, u"", Copy},            // a veth or a bridge
        {u"192.0.2.2", u"192.0.2.1", true, u"", Kernel},             // out through a network device
        {u"2001:db8::2", u"2001:db8::1", true, u"", Kernel},
        {u"128.0.0.1", u"126.255.255.255", true, u"", Kernel},       // just outside 127/8
        {u"", u"", true, u"", Kernel},                              // no connection known: as before
        {u"127.0.0.1", u"127.0.0.1", false, u"sendfile", Kernel},
        {u"192.0.2.2", u"192.0.2.1", true, u"copy", Copy},
        {u"192.0.2.2", u"192.0.2.1", true, u"COPY", Kernel},         // only the exact words force
        {u"127.0.0.1", u"127.0.0.1", false, u"auto", Copy},
    };
    for (const Case& c : cases) {
        const TSocketAddress Local = TSocketAddress::Parse(c.local, 1024);
        const TSocketAddress Peer = TSocketAddress::Parse(c.peer, 21);
        EXPECT_EQ(ChooseFileSendPath(Local, Peer, c.localOnDevice, c.forced), c.path)
            << QString::fromUtf16(c.local).toStdString() << " -> " << QString::fromUtf16(c.peer).toStdString()
            << (c.localOnDevice ? " on a device" : "") << ", forced '" << QString::fromUtf16(c.forced).toStdString()
            << "'";
    }
}

TEST(FileSendPath, LoopbackHasNoDeviceAndAnUnknownAddressKeepsSendfile)
{
    EXPECT_FALSE(LocalOnNetworkDevice(TSocketAddress::Parse(u"127.0.0.1")));
    EXPECT_FALSE(LocalOnNetworkDevice(TSocketAddress::Parse(u"::1")));
    EXPECT_TRUE(LocalOnNetworkDevice(TSocketAddress::Parse(u"198.51.100.77"))) << "no interface holds it";
    EXPECT_TRUE(LocalOnNetworkDevice({}));
}

} // namespace
