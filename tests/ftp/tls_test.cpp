// FTP over TLS: files, listings and resumes against real servers that demand
// encryption (vsftpd also the reuse of the control session on every data
// connection), who is trusted and who is not, and what a server that breaks
// the protocol around AUTH TLS gets.
#include "ClientFixture.h"
#include "RealFtpServer.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <tuple>

using namespace kolbrex::test;

namespace {

// The server, its TLS, and whether the client connects passive.
using Variant = std::tuple<RealFtpServer::Kind, RealFtpServer::Tls, bool>;

} // namespace

class TlsServerTest : public ClientTest, public ::testing::WithParamInterface<Variant> {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        Real = std::make_unique<RealFtpServer>(std::get<0>(GetParam()), RealFtpOptions{.tls = std::get<1>(GetParam())});
        ASSERT_TRUE(Real->started()) << Real->error().toStdString();
    }

    void TearDown() override
    {
        ClientTest::TearDown();
        Real.reset();
    }

    // A client for the server that trusts its certificate through Fingerprint.
    TFtpClient& SecureClient()
    {
        TFtpClient& Ftp = MakeClient(Real->port());
        Ftp.Host = QStringLiteral("localhost");
        Ftp.UserID = Real->user();
        Ftp.Password = Real->password();
        Ftp.Security = std::get<1>(GetParam()) == RealFtpServer::Tls::Implicit ? securityImplicit : securityExplicit;
        Ftp.Fingerprint = RealFtpServer::certificateFingerprint();
        Ftp.Passive = std::get<2>(GetParam()) ? passiveOn : passiveOff;
        Ftp.Timeout = 10000;
        Ftp.ReportLevel = 4; // shows the handshake of each data connection
        return Ftp;
    }

    QString Local(const QString& Name) const { return Dir.filePath(Name); }
    QString Remote(const QString& Name) const { return Real->home() + "/" + Name; }

    std::unique_ptr<RealFtpServer> Real;
    QTemporaryDir Dir;
};

TEST_P(TlsServerTest, FilesListingsAndResumesTravelEncrypted)
{
    TFtpClient& Ftp = SecureClient();
    Ftp.Connect();
    ASSERT_TRUE(Ftp.Connected());
    Ftp.SetTransferMode(2);

    const QString TlsLine = Statuses.filter("trusted by fingerprint").value(0);
    EXPECT_TRUE(TlsLine.startsWith("TLS TLSv1.")) << TlsLine.toStdString();
    EXPECT_TRUE(TlsLine.contains("certificate CN=localhost")) << TlsLine.toStdString();
    EXPECT_TRUE(TlsLine.contains("SHA-256 " + RealFtpServer::certificateFingerprint())) << TlsLine.toStdString();
    if (std::get<1>(GetParam()) == RealFtpServer::Tls::Explicit) {
        EXPECT_LT(Statuses.indexOf("AUTH TLS"), Statuses.indexOf(QRegularExpression("^USER .*")));
    }
    EXPECT_GE(Statuses.indexOf("PROT P"), 0);

    // More than a few files, each on a data connection that must reuse the
    // control connection's session (the tickets of TLS 1.3 come late and may
    // each be good for one use).
    const QByteArray Big = randomBytes(3 << 20, 1);
    WriteFile(Local("big.bin"), Big);
    Ftp.Upload(Local("big.bin"), "big.bin");
    Real->giveToUser(Remote("big.bin"));
    for (int I = 0; I < 10; ++I) {
        const QString Name = QStringLiteral("file%1.txt").arg(I);
        WriteFile(Local(Name), randomBytes(1000 + I * 7919, I + 2));
        Ftp.Upload(Local(Name), Name);
        Ftp.Download(Name, Local(Name + ".back"));
        ASSERT_EQ(ReadFile(Local(Name + ".back")), ReadFile(Local(Name))) << I;
    }
    EXPECT_EQ(ReadFile(Remote("big.bin")), Big);

    Ftp.Download("big.bin", Local("back.bin"));
    EXPECT_EQ(ReadFile(Local("back.bin")), Big);
    EXPECT_EQ(Ftp.TransferSize(), Big.size());

    // What a dropped attempt left behind is completed in both directions.
    WriteFile(Local("partial.bin"), Big.left(100000));
    Ftp.ResumeDownload("big.bin", Local("partial.bin"));
    EXPECT_EQ(ReadFile(Local("partial.bin")), Big);
    WriteFile(Local("head.bin"), Big.left(1 << 20));
    Ftp.Upload(Local("head.bin"), "resumed.bin");
    Real->giveToUser(Remote("resumed.bin"));
    Ftp.ResumeUpload(Local("big.bin"), "resumed.bin", 1 << 20);
    EXPECT_EQ(ReadFile(Remote("resumed.bin")), Big);

    Ftp.ListDirectory("file*.txt", QString());
    EXPECT_EQ(Ftp.FileNames().size(), 10);
    EXPECT_EQ(Ftp.FileSizes()[Ftp.FileNames().indexOf("file3.txt")], QString::number(1000 + 3 * 7919));

    // Every data connection joined the control connection's session.
    const qsizetype DataConnections = Statuses.filter("trusted by the control connection").size();
    EXPECT_GE(DataConnections, 25);
    EXPECT_EQ(Statuses.filter("trusted by the control connection, session reused").size(), DataConnections);

    Ftp.Disconnect();
    EXPECT_FALSE(Statuses.join('\n').contains(Real->password()));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TlsServerTest,
    ::testing::Values(Variant{RealFtpServer::Kind::Vsftpd, RealFtpServer::Tls::Explicit, false},
                      Variant{RealFtpServer::Kind::Vsftpd, RealFtpServer::Tls::Explicit, true},
                      Variant{RealFtpServer::Kind::Vsftpd, RealFtpServer::Tls::Implicit, false},
                      Variant{RealFtpServer::Kind::Pyftpdlib, RealFtpServer::Tls::Explicit, false},
                      Variant{RealFtpServer::Kind::Pyftpdlib, RealFtpServer::Tls::Explicit, true}),
    [](const auto& Info) {
        return std::string(RealFtpServer::name(std::get<0>(Info.param)))
            + (std::get<1>(Info.param) == RealFtpServer::Tls::Implicit ? "_implicit" : "_explicit")
            + (std::get<2>(Info.param) ? "_passive" : "_active");
    });

// Who is trusted: one vsftpd, a fresh client per case. A refused server
// never sees the login.
class TlsTrustTest : public ClientTest {};

TEST_F(TlsTrustTest, OnlyTheRightCertificateForTheRightNameIsTrusted)
{
    RealFtpServer Real(RealFtpServer::Kind::Vsftpd, {.tls = RealFtpServer::Tls::Explicit});
    ASSERT_TRUE(Real.started()) << Real.error().toStdString();
    const QString Fingerprint = RealFtpServer::certificateFingerprint();
    const QString Shown = " (SHA-256 " + Fingerprint + ")";
    struct Case {
        const char* name;
        QString host, caFile, fingerprint;
        QString outcome; // the error, or what trusted the server
    };
    const Case Cases[] = {
        {"system CAs do not know it", "localhost", "", "", "Certificate not trusted: self-signed certificate" + Shown},
        {"another CA file", "localhost", RealFtpServer::otherCertificateFile(), "",
         "Certificate not trusted: self-signed certificate" + Shown},
        {"its own CA file", "localhost", RealFtpServer::certificateFile(), "", "trusted by CAFile"},
        {"a name it is not for", "127.0.0.1", RealFtpServer::certificateFile(), "",
         "Certificate is for localhost, ::1, not 127.0.0.1"},
        {"a wrong fingerprint", "localhost", "", QString(Fingerprint).replace(0, 2, Fingerprint.startsWith("AA") ? "BB" : "AA"),
         "Certificate not trusted: the fingerprint is not the one expected" + Shown},
        // The renewal's fingerprint beside the current one, in lower case.
        {"one of two fingerprints", "127.0.0.1", "", QString(64, u'0') + ", " + Fingerprint.toLower(), "trusted by fingerprint"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.name);
        Statuses.clear();
        TFtpClient& Ftp = MakeClient(Real.port());
        Ftp.Host = C.host;
        Ftp.UserID = Real.user();
        Ftp.Password = Real.password();
        Ftp.Security = securityExplicit;
        Ftp.CAFile = C.caFile;
        Ftp.Fingerprint = C.fingerprint;
        Ftp.Timeout = 10000;
        // Not trusted is a failure of its own kind, which no retry mends.
        const QString Error = MessageOf<ETlsTrustError>([&] { Ftp.Connect(); });
        if (C.outcome.startsWith("trusted by")) {
            EXPECT_EQ(Error, QString());
            EXPECT_EQ(Statuses.filter(C.outcome).size(), 1) << Statuses.join('\n').toStdString();
            EXPECT_TRUE(Ftp.Connected());
            Ftp.Disconnect();
        } else {
            EXPECT_EQ(Error, C.outcome);
            EXPECT_FALSE(Ftp.Connected());
            EXPECT_TRUE(Statuses.filter(QRegularExpression("^(USER|PASS).*")).isEmpty()) << Statuses.join('\n').toStdString();
        }
    }
}

TEST_F(TlsTrustTest, AnUnreadableCaFileFailsBeforeConnecting)
{
    TFtpClient& Ftp = MakeClient(1);
    Ftp.Security = securityExplicit;
    Ftp.CAFile = "/nonexistent/ca.pem";
    EXPECT_TRUE(MessageOf<ESockError>([&] { Ftp.Connect(); }).startsWith("Cannot read the CA file /nonexistent/ca.pem: "));
}

// Servers that break the protocol around AUTH TLS, played by the scripted
// server: the password never leaves in clear text.
TEST_F(TlsTrustTest, NoClearTextLoginWhateverTheServerDoes)
{
    struct Case {
        const char* name;
        FtpScript script;
        QString error;
    };
    Case Cases[] = {
        {"AUTH TLS refused", FtpScript().greet().expect("AUTH TLS", "530 Please login with USER and PASS.").answerDefaults(),
         "AUTH TLS refused: 530 Please login with USER and PASS."},
        // A man in the middle appends a reply of his own to the 234.
        {"clear text after 234",
         FtpScript().greet().expect("AUTH TLS").send("234 Proceed with negotiation.\r\n230 Logged in.\r\n"),
         "TLS handshake failed: clear text followed the 234 reply"},
        {"no TLS after 234", FtpScript().greet().expect("AUTH TLS", "234 Proceed with negotiation.").send("220 Just kidding\r\n"),
         "TLS handshake failed: "},
        {"gone after 234", FtpScript().greet().expect("AUTH TLS", "234 Proceed with negotiation.").drop(),
         "TLS handshake failed: "},
    };
    for (Case& C : Cases) {
        SCOPED_TRACE(C.name);
        ScriptedFtpServer& Scripted = Serve(std::move(C.script));
        TFtpClient& Ftp = MakeClient(Scripted.port());
        Ftp.Security = securityExplicit;
        Ftp.Timeout = 5000;
        const QString Error = MessageOf([&] { Ftp.Connect(); });
        EXPECT_TRUE(Error.startsWith(C.error)) << Error.toStdString();
        EXPECT_FALSE(Ftp.Connected());
        Client.reset();
        for (const std::string& Line : Scripted.transcript())
            EXPECT_FALSE(Line.starts_with("USER") || Line.starts_with("PASS")) << Line;
    }
}

TEST_F(TlsTrustTest, NoTlsThroughAProxy)
{
    TFtpClient& Ftp = MakeClient(1);
    Ftp.Security = securityImplicit;
    Ftp.Proxy = "127.0.0.1";
    EXPECT_EQ(MessageOf([&] { Ftp.Connect(); }),
              "TLS cannot go through an FTP proxy: the encryption would end at the proxy");
}
