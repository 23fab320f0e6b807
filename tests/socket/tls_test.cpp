// The encrypted read path against a peer that ends its stream in every way:
// only close_notify completes a capture, and a forged or cut record ends it
// at once instead of leaving the reader waiting. What a server must prove:
// pins written by hand, and the names its certificate holds.
#include "SocketFixture.h"

#include "RealFtpServer.h"
#include "TlsStream.h"
#include "TokenBucket.h"

#include <QCryptographicHash>

#include <QProcess>
#include <QTemporaryDir>

#include <openssl/obj_mac.h>
#include <sys/socket.h>
#include <unistd.h>

using kolbrex::test::RealFtpServer;

namespace {

QByteArray Payload()
{
    QByteArray Bytes(300000, Qt::Uninitialized);
    for (int I = 0; I < Bytes.size(); ++I)
        Bytes[I] = char(I % 251);
    return Bytes;
}

// A line of the peer's output, waited for as long as a busy machine needs
// (it may come in pieces).
QByteArray PeerLine(QProcess& Peer)
{
    while (!Peer.canReadLine() && Peer.waitForReadyRead(30000)) {
    }
    return Peer.readLine().trimmed();
}

// Whether the peer has ended, or ends within a busy machine's bound; one
// that has ended already counts (waitForFinished says false then).
bool PeerEnds(QProcess& Peer)
{
    return Peer.state() == QProcess::NotRunning || Peer.waitForFinished(30000);
}

// Starts the peer with a certificate and a mode, and connects Socket to it.
void ConnectToPeer(QProcess& Peer, TAsyncSocket& Socket, const QString& Cert, const QString& Key, const QString& Mode,
                   const QStringList& Extra = {})
{
    Peer.start("/usr/bin/python3", QStringList{KOLBREX_SOURCE_DIR "/tests/support/tls_peer.py", Cert, Key, Mode} + Extra);
    Socket.Host = "127.0.0.1";
    Socket.Port = PeerLine(Peer).toInt();
    ASSERT_NE(Socket.Port, 0) << Peer.readAllStandardError().toStdString();
    Socket.Timeout = 30000;
    Socket.Connect();
}

} // namespace

class TlsReadTest : public SocketTest {};

TEST_F(TlsReadTest, OnlyCloseNotifyCompletesACapture)
{
    struct Case {
        const char* mode;
        QString error; // the start of it; empty: the capture succeeds
    };
    const Case Cases[] = {
        {"notify", ""},
        {"cut", "Transfer incomplete: the TLS stream ended without close_notify ("},
        {"truncate", "Transfer incomplete: the TLS stream ended without close_notify ("},
        {"garbage", "Transfer incomplete: the TLS stream ended without close_notify ("},
    };
    QTemporaryDir Dir;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.mode);
        QProcess Peer;
        TAsyncSocket Socket;
        ASSERT_NO_FATAL_FAILURE(
            ConnectToPeer(Peer, Socket, RealFtpServer::certificateFile(), RealFtpServer::certificateKeyFile(), C.mode));
        const QString Description = Socket.StartTls(std::make_shared<TTlsContext>(
            TTlsTrust{"127.0.0.1", {}, {RealFtpServer::certificateFingerprint().remove(':')}}));
        EXPECT_TRUE(Description.endsWith("trusted by fingerprint")) << Description.toStdString();

        const QString File = Dir.filePath(C.mode);
        QString Error;
        try {
            Socket.CaptureFile(File);
        } catch (const ESockError& E) {
            Error = E.Message();
        }
        if (C.error.isEmpty()) {
            EXPECT_EQ(Error, QString());
            EXPECT_TRUE(Socket.TlsCloseNotifyReceived());
        } else {
            EXPECT_TRUE(Error.startsWith(C.error)) << Error.toStdString();
        }
        QFile Captured(File);
        ASSERT_TRUE(Captured.open(QIODevice::ReadOnly));
        EXPECT_TRUE(Captured.readAll() == Payload());
        EXPECT_EQ(Socket.ReceivedCount(), Payload().size());
        Socket.RequestCloseSocket();
        EXPECT_TRUE(PeerEnds(Peer));
    }
}

// A record that has half arrived waits for the socket: the reader does not
// go round the event loop while OpenSSL holds the first half.
TEST_F(TlsReadTest, AHalfArrivedRecordWaitsForTheSocket)
{
    QProcess Peer;
    TAsyncSocket Socket;
    ASSERT_NO_FATAL_FAILURE(
        ConnectToPeer(Peer, Socket, RealFtpServer::certificateFile(), RealFtpServer::certificateKeyFile(), "pause"));
    Socket.StartTls(std::make_shared<TTlsContext>(
        TTlsTrust{"127.0.0.1", {}, {RealFtpServer::certificateFingerprint().remove(':')}}));
    int Reads = 0;
    Socket.ReportLevel = 8;
    Socket.OnStatus = [&](QObject*, const QString& Status) { Reads += Status == "ReadToStream"; };
    QTemporaryDir Dir;
    Socket.CaptureFile(Dir.filePath("paused"));
    QFile Captured(Dir.filePath("paused"));
    ASSERT_TRUE(Captured.open(QIODevice::ReadOnly));
    EXPECT_TRUE(Captured.readAll() == Payload() + "a record that arrives in two halves");
    // A few reads for the payload and the two halves; a reader that went
    // round for the half record would count thousands over the pause.
    EXPECT_LT(Reads, 200);
    Socket.RequestCloseSocket();
    EXPECT_TRUE(PeerEnds(Peer));
}

// The group of the first key share in the ClientHello that Context's next
// connection sends (as TLS names groups: 0x0017 P-256, 0x001d X25519).
int FirstKeyShareGroup(const std::shared_ptr<TTlsContext>& Context)
{
    int Ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, Ends) != 0)
        return -1;
    QByteArray Hello(16384, '\0');
    {
        TTlsStream Stream(Context, Ends[0]);
        Stream.Handshake();
        Hello.resize(::read(Ends[1], Hello.data(), Hello.size()));
    }
    ::close(Ends[0]);
    ::close(Ends[1]);
    const auto U8 = [&](qsizetype At) { return At < Hello.size() ? int(uchar(Hello[At])) : 0; };
    const auto U16 = [&](qsizetype At) { return (U8(At) << 8) | U8(At + 1); };
    // Record (5) and handshake (4) headers, version (2), random (32), then
    // the session id, cipher suites and compressions with their lengths.
    qsizetype At = 5 + 4 + 2 + 32;
    At += 1 + U8(At);
    At += 2 + U16(At);
    At += 1 + U8(At);
    const qsizetype End = At + 2 + U16(At);
    for (At += 2; At + 4 <= End && At + 4 <= Hello.size(); At += 4 + U16(At + 2))
        if (U16(At) == 0x0033) // key_share: the list's length, then group and key of each
            return U16(At + 6);
    return -1;
}

// vsftpd takes P-256 alone and answers any other key share with a
// HelloRetryRequest: the connections after the first offer the group the
// first one settled on, and save that round trip.
TEST_F(TlsReadTest, LaterConnectionsOfferTheKeyShareTheFirstSettledOn)
{
    const auto Context = std::make_shared<TTlsContext>(
        TTlsTrust{"127.0.0.1", {}, {RealFtpServer::certificateFingerprint().remove(':')}});
    // Which group goes first otherwise is the system's choice.
    const int FirstOfTheSystem = FirstKeyShareGroup(Context);
    if (FirstOfTheSystem == 0x0017)
        GTEST_SKIP() << "this system offers P-256 first anyway";

    QProcess Peer;
    TAsyncSocket Socket;
    ASSERT_NO_FATAL_FAILURE(ConnectToPeer(Peer, Socket, RealFtpServer::certificateFile(),
                                          RealFtpServer::certificateKeyFile(), "notify", {"prime256v1"}));
    Socket.StartTls(Context);
    EXPECT_EQ(Context->KeyShareGroup, NID_X9_62_prime256v1);
    QTemporaryDir Dir;
    Socket.CaptureFile(Dir.filePath("p256"));
    Socket.RequestCloseSocket();
    EXPECT_TRUE(PeerEnds(Peer));

    EXPECT_EQ(FirstKeyShareGroup(Context), 0x0017);
}

// The floor, as Mozilla's intermediate profile sets it: TLS 1.3, or TLS 1.2
// with a key exchange that keeps past sessions secret (ECDHE, DHE) and an
// AEAD cipher. A server with nothing better is refused, saying so.
TEST_F(TlsReadTest, SuitesBelowTheFloorAreRefused)
{
    const struct {
        const char* suites;
        bool taken;
    } cases[] = {
        {"AES128-SHA", false},                   // static RSA, CBC, SHA-1
        {"AES128-GCM-SHA256", false},            // static RSA
        {"ECDHE-RSA-AES128-SHA", false},         // CBC, SHA-1
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suites);
        const auto Context = std::make_shared<TTlsContext>(
            TTlsTrust{"127.0.0.1", {}, {RealFtpServer::certificateFingerprint().remove(':')}});
        QProcess Peer;
        TAsyncSocket Socket;
        ASSERT_NO_FATAL_FAILURE(ConnectToPeer(Peer, Socket, RealFtpServer::certificateFile(),
                                              RealFtpServer::certificateKeyFile(), "notify", {"-", c.suites}));
        QString refusal;
        try {
            Socket.StartTls(Context);
            QTemporaryDir Dir;
            Socket.CaptureFile(Dir.filePath("got"));
        } catch (const ESockError& E) {
            refusal = E.Message();
        }
        EXPECT_EQ(refusal.isEmpty(), c.taken) << refusal.toStdString();
        if (!c.taken) {
            EXPECT_TRUE(refusal.contains("no cipher suite of the floor")) << refusal.toStdString();
        }
        Socket.RequestCloseSocket();
        EXPECT_TRUE(PeerEnds(Peer));
    }
}

// A rate limit holds the decrypted bytes, both ways: all of them arrive, in
// pieces no larger than a burst.
TEST_F(TlsReadTest, ALimitedTransferMovesEveryByteBothWays)
{
    QTemporaryDir Dir;
    const QString File = Dir.filePath("payload");
    {
        QFile Out(File);
        ASSERT_TRUE(Out.open(QIODevice::WriteOnly));
        Out.write(Payload());
    }
    for (const QString Mode : {"sink", "notify"}) {
        SCOPED_TRACE(Mode.toStdString());
        QProcess Peer;
        TAsyncSocket Socket;
        // 1 MB/s, bursts of 200000 bytes: the payload waits for the budget.
        const auto Budget = std::make_shared<TTokenBucket>(1000000, TTokenBucket::TClock::now());
        Socket.SetRateLimit(Budget);
        qint64 Largest = 0, Counted = 0;
        const auto Piece = [&](qint64 Count) {
            Largest = qMax(Largest, Count - Counted);
            Counted = Count;
        };
        Socket.OnPacketSent = [&](QObject*) { Piece(Socket.SentCount()); };
        Socket.OnPacketRecvd = [&](QObject*) { Piece(Socket.ReceivedCount()); };
        ASSERT_NO_FATAL_FAILURE(
            ConnectToPeer(Peer, Socket, RealFtpServer::certificateFile(), RealFtpServer::certificateKeyFile(), Mode));
        Socket.StartTls(std::make_shared<TTlsContext>(
            TTlsTrust{"127.0.0.1", {}, {RealFtpServer::certificateFingerprint().remove(':')}}));
        if (Mode == "sink") {
            Socket.SendFile(File);
            Socket.FinishSending();
            EXPECT_EQ(PeerLine(Peer), "sni -");
            const QByteArray Sha = QCryptographicHash::hash(Payload(), QCryptographicHash::Sha256).toHex();
            EXPECT_EQ(PeerLine(Peer), "received " + QByteArray::number(Payload().size()) + " " + Sha);
        } else {
            Socket.CaptureFile(File);
            QFile Captured(File);
            ASSERT_TRUE(Captured.open(QIODevice::ReadOnly));
            EXPECT_TRUE(Captured.readAll() == Payload());
        }
        EXPECT_LE(Largest, Budget->Burst());
        Socket.RequestCloseSocket();
        EXPECT_TRUE(PeerEnds(Peer));
    }
}

TEST(TlsFingerprints, WrittenByHandOrRefused)
{
    const QString Sha = QStringLiteral("AB").repeated(32);
    const QString WithColons = QStringList(32, QStringLiteral("ab")).join(u':');
    struct Case {
        const char* name;
        QString text;
        QStringList pins; // empty with an error expected: refused
        bool refused;
    };
    const Case Cases[] = {
        {"none", "", {}, false},
        {"blanks only", "  ", {}, false},
        {"colons and lower case", WithColons, {Sha}, false},
        {"two, blanks around", " " + Sha + " , " + WithColons + " ", {Sha, Sha}, false},
        {"empty entries only", ",,", {}, true},
        {"an empty entry", Sha + ",", {}, true},
        {"too short", "00:11:22", {}, true},
        {"one digit too many", Sha + "0", {}, true},
        {"not hex", QString(Sha).replace(0, 1, u'G'), {}, true},
        {"a blank inside", QString(Sha).insert(2, u' '), {}, true},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.name);
        try {
            EXPECT_EQ(ParseFingerprints(C.text), C.pins);
            EXPECT_FALSE(C.refused);
        } catch (const ESockError& E) {
            EXPECT_TRUE(C.refused) << E.Message().toStdString();
            EXPECT_TRUE(E.Message().endsWith("is not a SHA-256 fingerprint (64 hex digits)")) << E.Message().toStdString();
        }
    }
}

// Which names a certificate proves, and the server name sent: a peer per
// certificate, trusted through the certificate itself as CA file.
class TlsNameTest : public SocketTest {};

TEST_F(TlsNameTest, TheCertificateProvesTheHostAndTheServerNameIsSentForNamesOnly)
{
    const QString All = QStringLiteral("DNS:localhost,IP:127.0.0.1,IP:::1");
    struct Case {
        const char* name;
        QString altNames; // empty: none
        QString host;
        QString outcome;  // "trusted by CAFile", or the error
        QString sni;      // what the server saw, "-" for none
    };
    const Case Cases[] = {
        {"an IPv6 address in brackets", All, "[::1]", "trusted by CAFile", "-"},
        {"an IPv6 address", All, "::1", "trusted by CAFile", "-"},
        {"an IPv4 address", All, "127.0.0.1", "trusted by CAFile", "-"},
        {"a name", All, "localhost", "trusted by CAFile", "localhost"},
        {"the common name beside other names", "IP:127.0.0.1", "localhost",
         "Certificate is for 127.0.0.1, not localhost", "localhost"},
        {"the common name alone", "", "localhost", "trusted by CAFile", "localhost"},
        {"a partial wildcard", "DNS:f*.example.com", "files.example.com",
         "Certificate is for f*.example.com, not files.example.com",
         "files.example.com"},
        {"a whole wildcard", "DNS:*.example.com", "files.example.com", "trusted by CAFile", "files.example.com"},
    };
    QTemporaryDir Dir;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.name);
        Watchdog.start(20000);
        const QString Cert = Dir.filePath("cert.pem"), Key = Dir.filePath("key.pem");
        QStringList Request{"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", Key, "-out", Cert, "-days", "2", "-subj", "/CN=localhost"};
        if (!C.altNames.isEmpty())
            Request << "-addext" << "subjectAltName=" + C.altNames;
        QProcess OpenSsl;
        OpenSsl.start("/usr/bin/openssl", Request);
        ASSERT_TRUE(OpenSsl.waitForFinished(30000) && OpenSsl.exitCode() == 0) << OpenSsl.readAllStandardError().toStdString();

        QProcess Peer;
        TAsyncSocket Socket;
        ASSERT_NO_FATAL_FAILURE(ConnectToPeer(Peer, Socket, Cert, Key, "notify"));
        QString Outcome;
        try {
            Outcome = Socket.StartTls(std::make_shared<TTlsContext>(TTlsTrust{C.host, Cert, {}}));
        } catch (const ESockError& E) {
            Outcome = E.Message();
        }
        if (C.outcome.startsWith("trusted by"))
            EXPECT_TRUE(Outcome.endsWith(C.outcome)) << Outcome.toStdString();
        else
            EXPECT_EQ(Outcome.toStdString(), C.outcome.toStdString());
        EXPECT_EQ(PeerLine(Peer).toStdString(), ("sni " + C.sni).toStdString());
        Socket.RequestCloseSocket();
        // A refused peer may have ended already, cut off in its handshake.
        EXPECT_TRUE(PeerEnds(Peer));
    }
}
