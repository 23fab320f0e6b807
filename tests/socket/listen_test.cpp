// Listening data sockets: listen on a port the system chooses, accept one
// connection before or after it arrives, the PORT texts, and who may connect.
#include "SocketFixture.h"

#include <QFile>
#include <QTemporaryDir>


namespace {

// Tests data connections that the component accepts instead of opening. StartListening lets the
// system pick a port and reads it back from the PORT text, a plain client connects to it, and
// Accept returns a handle that AdoptAcceptedSocket makes the component's own connection; only then
// can data be read or captured. Accept holds the test thread, so a client connects either
// beforehand or through soon while it waits. Cancels reach it the same way.
class ListenTest : public SocketTest {
protected:
    // Listens in lookup-message mode on a port the system chooses.
    quint16 StartListening(TAsyncSocket& Socket)
    {
        Socket.Port = 0;
        Socket.Listen(true);
        const QStringList Parts = Socket.PortNumberPart().split(u',');
        EXPECT_EQ(Parts.size(), 3);
        // The text starts with a comma, so splitting gives an empty first part and then the high
        // and low byte. For example ",195,80" gives 195 * 256 + 80 = 50000. A missing part counts
        // as 0, because value() returns an empty string when the index is out of range.
        return quint16(Parts.value(1).toInt() * 256 + Parts.value(2).toInt());
    }

    // Turns the outcome into text, so that an unexpected success shows up as "accepted" in the
    // comparison. Exceptions other than ESockError pass through.
    std::string AcceptError(TAsyncSocket& Socket)
    {
        try {
            Socket.Accept();
        } catch (const ESockError& E) {
            return E.Message().toStdString();
        }
        return "accepted";
    }
};

TEST_F(ListenTest, AcceptsAConnectionThatArrivedBeforeAccept)
{
    TAsyncSocket Data;
    Record(Data, 8);
    const quint16 Port = StartListening(Data);
    ASSERT_NE(Port, 0);
    EXPECT_TRUE(Statuses.contains("Listening"));

    // The system completes the connection for a listening socket by itself, so this succeeds
    // although Accept hasn't been called.
    PlainSocket Server = PlainSocket::connectTo("127.0.0.1", Port, 5s);
    ASSERT_TRUE(Server.valid());
    ASSERT_TRUE(pumpFor([&] { return Data.AsyncDone(); }));
    EXPECT_TRUE(Data.Connected());

    // Kept to show that Accept returns a new handle while the component goes on holding the
    // listening socket, until the handle is adopted.
    const int Listening = Data.Socket();
    const int Handle = Data.Accept();
    ASSERT_GE(Handle, 0);
    EXPECT_TRUE(Statuses.contains("Accepting"));
    EXPECT_EQ(Data.Socket(), Listening) << "Accept leaves the component as it was";
    EXPECT_EQ(Data.RemoteAddress().Text(), "127.0.0.1");
    EXPECT_NE(Data.RemoteAddress().Port(), 0);

    // Taken over, the accepted socket carries the data.
    Data.AdoptAcceptedSocket(Handle);
    EXPECT_EQ(Data.Socket(), Handle);
    ASSERT_EQ(Server.sendAll("150 data\r\n", 5s), PlainSocket::Result::Ok);
    QString Line;
    Data.ReadLn(Line);
    EXPECT_EQ(Line, "150 data\r\n");
    Server.close();
    EXPECT_TRUE(pumpFor([&] { return !Data.Connected(); }));
}

TEST_F(ListenTest, AcceptWaitsForTheConnectionAndCapturesItsData)
{
    QTemporaryDir Dir;
    TAsyncSocket Data;
    const quint16 Port = StartListening(Data);
    PlainSocket Server;
    // Runs while Accept waits on this thread. Server is declared outside the lambda so that the
    // connection outlives the callback.
    soon([&] { Server = PlainSocket::connectTo("127.0.0.1", Port, 5s); });
    Data.AdoptAcceptedSocket(Data.Accept());
    ASSERT_TRUE(Server.valid());

    const QString Name = Dir.filePath("listing.txt");
    ASSERT_EQ(Server.sendAll("-rw-r--r-- 1 ftp ftp 3 Jan 1 00:00 a\r\n", 5s), PlainSocket::Result::Ok);
    Server.close();
    Data.CaptureFile(Name);
    QFile File(Name);
    ASSERT_TRUE(File.open(QIODevice::ReadOnly));
    EXPECT_EQ(File.readAll(), "-rw-r--r-- 1 ftp ftp 3 Jan 1 00:00 a\r\n");
}

TEST_F(ListenTest, AcceptPeerThatClosedAtOnceStillEndsTheCapture)
{
    QTemporaryDir Dir;
    TAsyncSocket Data;
    const quint16 Port = StartListening(Data);
    {
        PlainSocket Server = PlainSocket::connectTo("127.0.0.1", Port, 5s);
        ASSERT_EQ(Server.sendAll("quick", 5s), PlainSocket::Result::Ok);
    } // closed before the client accepts
    // The client has already sent its five bytes and closed, but the connection and its data are
    // still queued for Accept.
    Data.AdoptAcceptedSocket(Data.Accept());
    Data.CaptureFile(Dir.filePath("quick"));
    EXPECT_EQ(Data.ReceivedCount(), 5);
}

TEST_F(ListenTest, CanceledAcceptRaisesAcceptingCanceled)
{
    // Waiting ends in the same way for a cancel of the component and for the end of the
    // application, so both go through the same checks.
    for (const bool Terminate : {false, true}) {
        TAsyncSocket Data;
        StartListening(Data);
        soon([&] { Terminate ? setApplicationTerminating() : Data.Cancel(); });
        EXPECT_EQ(AcceptError(Data), "Accepting Canceled");
        EXPECT_TRUE(Data.Canceled()) << "left set";
        // The terminating flag isn't tied to Data, so leaving it set would carry over into later
        // tests.
        setApplicationTerminating(false);
    }
}

TEST_F(ListenTest, SocketEventModeFiresOnAcceptAndAcceptDoesNotSeeIt)
{
    TAsyncSocket Data;
    int Accepts = 0;
    Data.OnAccept = [&](QObject*) { ++Accepts; };
    Data.Port = 0;
    // StartListening can't be used here, as it listens with true. With false the connection is
    // announced through OnAccept and AsyncDone stays false, so a later Accept keeps waiting until
    // it is canceled.
    Data.Listen(false);
    const QStringList Parts = Data.PortNumberPart().split(u',');
    PlainSocket Server = PlainSocket::connectTo("127.0.0.1", quint16(Parts[1].toInt() * 256 + Parts[2].toInt()), 5s);
    ASSERT_TRUE(pumpFor([&] { return Accepts == 1; }));
    EXPECT_TRUE(Data.Connected());
    EXPECT_FALSE(Data.AsyncDone());
    soon([&] { Data.Cancel(); });
    EXPECT_EQ(AcceptError(Data), "Accepting Canceled");
}

TEST_F(ListenTest, OnlyTheExpectedPeerIsAccepted)
{
    TAsyncSocket Data;
    Data.AcceptFrom = TSocketAddress::Parse(u"127.0.0.1");
    const quint16 Port = StartListening(Data);
    PlainSocket Stranger = PlainSocket::connectTo("127.0.0.1", Port, 5s, "127.0.0.2");
    // The connection succeeds at first even for a stranger, because the system completes it before
    // the component can check the address. The refusal shows only as a close later on.
    ASSERT_TRUE(Stranger.valid());
    PlainSocket Server;
    // The real server connects once the stranger's connection has been taken.
    Data.ReportLevel = 4;
    // The check of Server keeps a repeated status from replacing a connection that is already
    // made.
    Data.OnStatus = [&](QObject*, const QString& Status) {
        if (Status == "Accepting" && !Server.valid())
            soon([&] { Server = PlainSocket::connectTo("127.0.0.1", Port, 5s); });
    };
    const int Handle = Data.Accept();
    ASSERT_GE(Handle, 0);
    EXPECT_EQ(Data.RemoteAddress().Text(), "127.0.0.1");
    EXPECT_EQ(Stranger.waitPeerClosed(5s), PlainSocket::Result::Ok) << "the stranger was refused";
    EXPECT_TRUE(Server.valid());
    Data.AdoptAcceptedSocket(Handle);
}

TEST_F(ListenTest, PortTextsOfTheControlAndDataConnections)
{
    TAsyncSocket Control;
    ConnectPair(Control);
    EXPECT_EQ(Control.PortAddressPart(), "127,0,0,1");
    EXPECT_EQ(Control.PeerAddress().Text(), "127.0.0.1");

    TAsyncSocket Data;
    const quint16 Port = StartListening(Data);
    // Reverses the sum in StartListening and shows that the bytes are written without padding:
    // port 51205 gives ",200,5".
    EXPECT_EQ(Data.PortNumberPart(), QString::asprintf(",%d,%d", Port / 256, Port % 256));

    // Above 65535, the highest port number, so Listen must refuse it instead of cutting it down to
    // 16 bits.
    Data.Port = 70000;
    EXPECT_THROW(Data.Listen(true), ERangeError);
}

} // namespace
