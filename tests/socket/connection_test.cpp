// Resolving, connecting (time-out, cancel, refusal, invalid hosts), closing
// and the close-event drain, on real loopback sockets.
#include "SocketFixture.h"


namespace {

using ConnectionTest = SocketTest;

// A name that fails at once, without asking any name server.
const QString Unresolvable = QStringLiteral("bad name!");

// Turns the outcome of Connect() into text that a test can compare in one line: the message of an
// ESockError, or "connected". Other exception types pass through and fail the test.
std::string ConnectError(TAsyncSocket& Socket)
{
    try {
        Socket.Connect();
    } catch (const ESockError& E) {
        return E.Message().toStdString();
    }
    return "connected";
}

// A loopback listener whose queue (backlog 0) is already full, so a further
// connect stays pending.
struct FullListener {
    // Listener must stay declared before Filler: members are initialised in that order, and Filler
    // needs the port. Filler keeps its place in the queue until a test accepts it.
    PlainSocket Listener = PlainSocket::listenOn("127.0.0.1", 0, 0);
    PlainSocket Filler = PlainSocket::connectTo("127.0.0.1", Listener.localPort(), 5s);
};

TEST_F(ConnectionTest, DottedAddressConnectsWithoutLookup)
{
    TAsyncSocket Socket;
    // Recording starts before the connect, at level 8, so that the "Timer On" of the connect is in
    // the list.
    Record(Socket, 8);
    int Resolved = 0, Connects = 0;
    Socket.OnHostResolved = [&](QObject*) { ++Resolved; };
    Socket.OnConnect = [&](QObject*) { ++Connects; };
    ConnectPair(Socket);
    EXPECT_EQ(Resolved, 0);
    EXPECT_EQ(Connects, 1);
    EXPECT_EQ(Statuses.count("Timer On"), 1) << "only the connect is timed, there is no lookup";
    EXPECT_EQ(Socket.RemoteAddress(), TSocketAddress::Parse(u"127.0.0.1", quint16(Socket.Port)));

    // A second Connect() raises but must leave the existing connection alone.
    EXPECT_EQ(ConnectError(Socket), "Already connected");
    EXPECT_TRUE(Socket.Connected());
}

TEST_F(ConnectionTest, NamesAreLookedUpAndTheProxyReplacesTheHost)
{
    Listener = PlainSocket::listenOn();
    TAsyncSocket Socket;
    int Resolved = 0;
    Socket.OnHostResolved = [&](QObject* Sender) {
        EXPECT_EQ(Sender, &Socket);
        ++Resolved;
    };
    Socket.Host = QStringLiteral("localhost");
    Socket.Port = Listener.localPort();
    Socket.Timeout = 5000;
    Socket.Connect();
    EXPECT_TRUE(Socket.Connected());
    EXPECT_EQ(Resolved, 1);
    // Connect() raises on a connected socket, so the connection has to go before the proxy is
    // tried.
    Socket.Disconnect();

    // With a proxy, Host is not even looked up and ProxyPort is used.
    Socket.Host = Unresolvable;
    // Nothing of Host and Port leads to the listener now, so a connection proves that Proxy and
    // ProxyPort were used. The proxy's own name is looked up, which raises Resolved from 1 to 2.
    Socket.Port = 1;
    Socket.Proxy = QStringLiteral("localhost");
    Socket.ProxyPort = Listener.localPort();
    Socket.Connect();
    EXPECT_TRUE(Socket.Connected());
    EXPECT_EQ(Resolved, 2);
}

TEST_F(ConnectionTest, UnresolvableNameGivesNullRemoteAddressUnlessOnInvalidHostMendsIt)
{
    Listener = PlainSocket::listenOn();
    TAsyncSocket Socket;
    Socket.Port = Listener.localPort();
    for (const QString& Name : {Unresolvable, QString(), QStringLiteral("0.0.0.0"), QStringLiteral("[::]")}) {
        Socket.Host = Name;
        EXPECT_EQ(ConnectError(Socket), "Null Remote Address") << Name.toStdString();
        EXPECT_THROW(Socket.Connect(), EHostNotFound) << Name.toStdString();
    }

    int Calls = 0;
    Socket.Host = Unresolvable;
    Socket.OnInvalidHost = [&](bool& Handled) {
        ++Calls;
        Handled = true; // but the name stays unresolvable
    };
    EXPECT_EQ(ConnectError(Socket), "Null Remote Address");
    EXPECT_EQ(Calls, 1) << "a second failure raises without asking again";

    Calls = 0;
    Socket.OnInvalidHost = [&](bool& Handled) {
        ++Calls;
        Socket.Host = QStringLiteral("localhost");
        Handled = true;
    };
    EXPECT_EQ(ConnectError(Socket), "connected");
    EXPECT_EQ(Calls, 1);

    Socket.Disconnect();
    Socket.Host = Unresolvable;
    Socket.OnInvalidHost = [](bool& Handled) { Handled = false; };
    EXPECT_EQ(ConnectError(Socket), "Null Remote Address");
}

TEST_F(ConnectionTest, RefusedConnectFailsAndFiresOnConnectionFailed)
{
    TAsyncSocket Socket;
    int Failed = 0;
    Socket.OnConnectionFailed = [&](QObject*) { ++Failed; };
    Socket.Host = QStringLiteral("127.0.0.1");
    // Nothing listens on this port yet, so the kernel refuses at once. The port is kept in
    // Socket.Port, and the listener further down is opened on the same one.
    Socket.Port = PlainSocket::freePort();
    EXPECT_EQ(ConnectError(Socket), "Connection Failed");
    EXPECT_EQ(Failed, 1);
    EXPECT_FALSE(Socket.Connected());
    EXPECT_FALSE(Socket.LastResultOK());

    // The same socket connects once something listens.
    Listener = PlainSocket::listenOn("127.0.0.1", quint16(Socket.Port));
    ASSERT_TRUE(Listener.valid());
    EXPECT_EQ(ConnectError(Socket), "connected");
}

TEST_F(ConnectionTest, IPv6LiteralsConnectWhateverIPVersionSays)
{
    PlainSocket V6 = PlainSocket::listenOn("::1");
    ASSERT_TRUE(V6.valid());
    TAsyncSocket Socket;
    Socket.IPVersion = 4; // names only: a literal is taken as it is
    // Both spellings must reach the same IPv6 listener, and the local end has to be IPv6 as well,
    // although IPVersion is 4.
    for (const QString& Host : {QStringLiteral("::1"), QStringLiteral("[::1]")}) {
        Socket.Host = Host;
        Socket.Port = V6.localPort();
        EXPECT_EQ(ConnectError(Socket), "connected") << Host.toStdString();
        EXPECT_EQ(Socket.PeerAddress(), TSocketAddress::Parse(u"::1", V6.localPort()));
        EXPECT_EQ(Socket.LocalAddress().Family(), AF_INET6);
        Socket.Disconnect();
    }

    // The fresh socket after a close is IPv4 again, and so is a proxy's target.
    Socket.Proxy = QStringLiteral("127.0.0.1");
    Listener = PlainSocket::listenOn();
    Socket.ProxyPort = Listener.localPort();
    EXPECT_EQ(ConnectError(Socket), "connected");
    EXPECT_EQ(Socket.PeerAddress().Text(), "127.0.0.1");
}

TEST_F(ConnectionTest, ConnectToTriesEachAddressInTurn)
{
    // Probe only finds a port on ::1. It ends with the block, so a later connect to that port is
    // refused.
    quint16 ClosedV6 = 0;
    {
        PlainSocket Probe = PlainSocket::listenOn("::1");
        ClosedV6 = Probe.localPort();
    }
    Listener = PlainSocket::listenOn();
    const TSocketAddress Refusing = TSocketAddress::Parse(u"::1", ClosedV6);
    const TSocketAddress Listening = TSocketAddress::Parse(u"127.0.0.1", Listener.localPort());

    TAsyncSocket Socket;
    Record(Socket, 1);
    Socket.Timeout = 5000;
    // The first address is refused and the second accepts. One status text names the address tried
    // next and the reason the last one failed; no exception reaches the caller.
    Socket.ConnectTo({Refusing, Listening});
    EXPECT_TRUE(Socket.Connected());
    EXPECT_EQ(Socket.PeerAddress(), Listening);
    EXPECT_EQ(Statuses.join('|').toStdString(), "Trying next address 127.0.0.1 after: Connection refused");
    Socket.Disconnect();

    Statuses.clear();
    int Failed = 0;
    Socket.OnConnectionFailed = [&](QObject*) { ++Failed; };
    // Two addresses give one "Trying next address" text, between them and not after the last. The
    // exception and OnConnectionFailed come once, when the list is used up.
    EXPECT_THROW(Socket.ConnectTo({Refusing, Refusing}), ESockError);
    EXPECT_EQ(Statuses.filter("Trying next address").size(), 1);
    EXPECT_EQ(Failed, 1) << "one failure for the whole attempt";
}

TEST_F(ConnectionTest, TimeOutRaisesAndALateConnectStillCounts)
{
    FullListener Full;
    ASSERT_TRUE(Full.Filler.valid());
    TAsyncSocket Socket;
    int Failed = 0, Connects = 0;
    Socket.OnConnectionFailed = [&](QObject*) { ++Failed; };
    Socket.OnConnect = [&](QObject*) { ++Connects; };
    Socket.Host = QStringLiteral("127.0.0.1");
    Socket.Port = Full.Listener.localPort();
    // The full queue keeps the connect pending, so these 100 ms run out without a refusal.
    Socket.Timeout = 100;
    EXPECT_EQ(ConnectError(Socket), "Connection Timed Out");
    EXPECT_TRUE(Socket.TimedOut());
    EXPECT_EQ(Failed, 1);
    EXPECT_FALSE(Socket.Connected());

    // Room in the queue: the pending connect completes after all.
    PlainSocket Accepted;
    // Accepting Filler frees its place, but the pending connect gets through only when the kernel
    // repeats its request, which can take a second or more. That is why the wait below has 10
    // seconds instead of the usual 5.
    ASSERT_EQ(Full.Listener.accept(Accepted, 5s), PlainSocket::Result::Ok);
    EXPECT_TRUE(pumpFor([&] { return Socket.Connected(); }, 10000));
    EXPECT_EQ(Connects, 1);
}

TEST_F(ConnectionTest, CancelOrTerminationEndsAPendingConnect)
{
    for (const bool Terminate : {false, true}) {
        FullListener Full;
        ASSERT_TRUE(Full.Filler.valid());
        TAsyncSocket Socket;
        int Failed = 0;
        Socket.OnConnectionFailed = [&](QObject*) { ++Failed; };
        Socket.Host = QStringLiteral("127.0.0.1");
        Socket.Port = Full.Listener.localPort();
        // The action is queued before Connect() starts and runs once its wait pumps events, so it
        // hits a connect that is already pending.
        soon([&] { Terminate ? setApplicationTerminating() : Socket.Cancel(); });
        EXPECT_EQ(ConnectError(Socket), "Connection Canceled") << "terminate " << Terminate;
        EXPECT_TRUE(Socket.Canceled()) << "left set for the caller";
        EXPECT_EQ(Failed, 1);
        // TearDown takes a set flag for a hanging wait and fails the test, so it is cleared here.
        setApplicationTerminating(false);
    }
}

TEST_F(ConnectionTest, CancelDuringTheLookupIsHostLookupCanceled)
{
    TAsyncSocket Socket;
    Socket.Host = QStringLiteral("localhost");
    Socket.Port = 1;
    // The cancel runs while the lookup is being waited for. Port 1 is never tried, and
    // RemoteAddress() stays empty because no address was taken over.
    soon([&] { Socket.Cancel(); });
    EXPECT_EQ(ConnectError(Socket), "Host Lookup Canceled");
    EXPECT_TRUE(Socket.Canceled());
    EXPECT_TRUE(Socket.RemoteAddress().IsEmpty());
}

TEST_F(ConnectionTest, CancelBetweenLookupAndConnectDisconnectsFirst)
{
    TAsyncSocket Socket;
    Record(Socket, 8);
    Socket.Host = QStringLiteral("localhost");
    Socket.Port = 1;
    // The cancel falls after a successful lookup and before the connect. The error is therefore
    // the one of a canceled connection and not of a canceled lookup.
    Socket.OnHostResolved = [&](QObject*) { Socket.Cancel(); };
    EXPECT_EQ(ConnectError(Socket), "Connection Canceled");
    EXPECT_TRUE(Statuses.contains("Disconnecting"));
    EXPECT_EQ(Statuses.count("Timer On"), 1) << "the lookup was timed, no connect was tried";
}

TEST_F(ConnectionTest, ExceptionsOfEventHandlersStayInTheDispatch)
{
    TAsyncSocket Socket;
    // The handler runs inside event dispatch, and Qt does not support exceptions that pass through
    // its event loop. The throw must end there and leave the connection usable.
    Socket.OnConnect = [](QObject*) { throw Exception(QStringLiteral("handler failed")); };
    ConnectPair(Socket);
    EXPECT_TRUE(Socket.Connected());
}

TEST_F(ConnectionTest, PeerCloseDrainsTheSocketThenReopens)
{
    TAsyncSocket Socket;
    ConnectPair(Socket);
    int Disconnects = 0;
    Socket.OnDisconnect = [&](QObject*) { ++Disconnects; };
    // Recording starts only after the connect, at level 1, so the list holds nothing but the text
    // of the close.
    Record(Socket, 1);

    // The peer closes right after sending, so data may still be unread when the close is noticed.
    // All 29 bytes, 13 for the line and 16 for the rest, must be taken over before the descriptor
    // is replaced.
    PeerSends("221 Goodbye\r\nrest without end");
    Peer.close();
    EXPECT_TRUE(pumpFor([&] { return !Socket.Connected(); }));
    EXPECT_EQ(Disconnects, 1);
    EXPECT_EQ(Statuses, QStringList{"Request Close Socket"});
    EXPECT_GE(Socket.Socket(), 0) << "a fresh socket replaces the closed one";
    EXPECT_EQ(Socket.ReceiveBufferSize(), qint64(std::string("221 Goodbye\r\nrest without end").size()))
        << "bytes that arrived with the close are kept";

    // What was kept is read in order: the full line with its CR LF, then the rest through Read(0).
    // Once nothing is left on a closed connection, ReadLn supplies the line "421 Disconnected" and
    // does not wait.
    QString Line;
    Socket.ReadLn(Line);
    EXPECT_EQ(Line, "221 Goodbye\r\n");
    EXPECT_EQ(Socket.Read(0), "rest without end");
    Socket.ReadLn(Line);
    EXPECT_EQ(Line, "421 Disconnected");
}

TEST_F(ConnectionTest, DisconnectClosesTheConnectionAndFiresOnDisconnect)
{
    TAsyncSocket Socket;
    ConnectPair(Socket);
    int Disconnects = 0;
    Socket.OnDisconnect = [&](QObject*) { ++Disconnects; };
    Socket.Disconnect();
    EXPECT_FALSE(Socket.Connected());
    EXPECT_EQ(Disconnects, 1);
    EXPECT_EQ(Peer.waitPeerClosed(5s), PlainSocket::Result::Ok);

    // Connecting again works on the fresh socket.
    Peer.close();
    // Host, Port and Listener are still those of ConnectPair. The kernel completes the connect
    // from the listener's queue, so no accept is needed.
    Socket.Connect();
    EXPECT_TRUE(Socket.Connected());
}

} // namespace
