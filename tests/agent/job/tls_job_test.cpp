// Jobs that ask for TLS: the program moves files through a server that
// demands it, logs how the server was trusted and never the password, and
// refuses what would weaken the protection before connecting.
#include "AgentRun.h"

#include <RealFtpServer.h>

#include <QDir>

using namespace kolbrex::test;

namespace {

QString Job(const RealFtpServer& Server, const QString& Security, const QString& Files)
{
    return QStringLiteral("[FTP]\nHideForm=1\nHost=localhost\nPort=%1\nUserID=%2\nPassword=%3\nTimeOut=10000\n")
               .arg(Server.port())
               .arg(Server.user(), Server.password())
        + Security + Files;
}

} // namespace

TEST(TlsJob, FilesGoBothWaysOverTlsAndThePasswordStaysOutOfTheLog)
{
    RealFtpServer Server(RealFtpServer::Kind::Vsftpd, {.tls = RealFtpServer::Tls::Explicit});
    ASSERT_TRUE(Server.started()) << Server.error().toStdString();
    const QString Security = "Security=1\nFingerprint=" + RealFtpServer::certificateFingerprint() + "\n";
    const QByteArray Bytes = randomBytes(2 * 1024 * 1024 + 3);
    TAgentRun Up;
    QDir().mkpath(Up.Path("out"));
    TAgentRun::WriteFile(Up.Path("out/a.dat"), Bytes);
    TAgentRun::WriteFile(Up.Path("out/b.dat"), "bee");
    Up.WriteJob(Job(Server, Security, "[Files]\nType=1\nNum=1\nFile1=" + Up.Path("out") + "/*.dat\n"));
    const TAgentResult Sent = Up.Run({Up.JobPath()});
    ASSERT_TRUE(Sent.Ended);
    EXPECT_EQ(Sent.ExitCode, 0) << Up.Log().join('\n').toStdString();
    EXPECT_EQ(TAgentRun::ReadFile(Server.home() + "/a.dat"), Bytes);
    EXPECT_EQ(TAgentRun::ReadFile(Server.home() + "/b.dat"), "bee");

    const QStringList Log = Up.Log();
    const QStringList TlsLines = Log.filter(QRegularExpression(" \\[TRANSFER\\]: TLS TLSv1\\.[23] .*, certificate "
                                                               "CN=localhost, SHA-256 [0-9A-F:]{95}, trusted by fingerprint$"));
    EXPECT_EQ(TlsLines.size(), 1) << Log.join('\n').toStdString();
    EXPECT_GE(Log.indexOf(QRegularExpression(".* \\[TRANSFER\\]: AUTH TLS$")), 0);
    EXPECT_FALSE(Log.join('\n').contains(Server.password()));

    Server.giveToUser(Server.home() + "/a.dat");
    TAgentRun Down;
    Down.WriteJob(Job(Server, Security, "[Files]\nType=0\nNum=1\nFile1=a.dat\nDest1=" + Down.Path("in") + "\n"));
    QDir().mkpath(Down.Path("in"));
    const TAgentResult Received = Down.Run({Down.JobPath()});
    ASSERT_TRUE(Received.Ended);
    EXPECT_EQ(Received.ExitCode, 0) << Down.Log().join('\n').toStdString();
    EXPECT_EQ(TAgentRun::ReadFile(Down.Path("in/a.dat")), Bytes);
}

// The encryption would end at the proxy. (Settings that are none of their
// values are checked with the rest of the job file.)
TEST(TlsJob, TlsThroughAProxyIsRefusedBeforeConnecting)
{
    const QString Refused = "Connect error: TLS cannot go through an FTP proxy: the encryption would end at the proxy";
    TAgentRun Agent;
    Agent.WriteJob("[FTP]\nHideForm=1\nHost=127.0.0.1\nPort=1\nUserID=u\nPassword=p\nSecurity=1\nProxy=127.0.0.1\nProxyPort=1\n");
    const TAgentResult Result = Agent.Run({Agent.JobPath()});
    ASSERT_TRUE(Result.Ended);
    EXPECT_EQ(Result.ExitCode, 4);
    // A failed connect is logged where it fails and again by the run.
    EXPECT_GE(Agent.Log().filter(" [TRANSFER]: " + Refused).size(), 1) << Agent.Log().join('\n').toStdString();
    EXPECT_TRUE(Agent.Log().filter("Connect error").size() == Agent.Log().filter(Refused).size());
}

TEST(TlsJob, ImplicitTlsDefaultsToPort990)
{
    TAgentRun Agent;
    // Nothing listens there on this machine; the port shows in the log first.
    Agent.WriteJob("[FTP]\nHideForm=1\nHost=127.0.0.1\nSecurity=2\nTimeOut=2000\nMaxRetries=0\n");
    const TAgentResult Result = Agent.Run({Agent.JobPath()});
    ASSERT_TRUE(Result.Ended);
    EXPECT_EQ(Result.ExitCode, 4);
    EXPECT_EQ(Agent.Log().filter(QRegularExpression("^Debug: 990$")).size(), 1) << Agent.Log().join('\n').toStdString();
}

// An IPv6 address in brackets is the address the certificate names.
TEST(TlsJob, AnIPv6AddressInBracketsIsProvedByTheCertificate)
{
    RealFtpServer Server(RealFtpServer::Kind::Vsftpd, {.address = "::1", .tls = RealFtpServer::Tls::Explicit});
    ASSERT_TRUE(Server.started()) << Server.error().toStdString();
    for (const QString Host : {"[::1]", "::1"}) {
        SCOPED_TRACE(Host.toStdString());
        TAgentRun Agent;
        Agent.WriteJob(QStringLiteral("[FTP]\nHideForm=1\nHost=%1\nPort=%2\nUserID=%3\nPassword=%4\nTimeOut=10000\n"
                                      "Security=1\nCAFile=%5\n")
                           .arg(Host)
                           .arg(Server.port())
                           .arg(Server.user(), Server.password(), RealFtpServer::certificateFile()));
        const TAgentResult Result = Agent.Run({Agent.JobPath()});
        ASSERT_TRUE(Result.Ended);
        EXPECT_EQ(Result.ExitCode, 0) << Agent.Log().join('\n').toStdString();
        EXPECT_EQ(Agent.Log().filter(QRegularExpression(" \\[TRANSFER\\]: TLS .*, trusted by CAFile$")).size(), 1)
            << Agent.Log().join('\n').toStdString();
    }
}
