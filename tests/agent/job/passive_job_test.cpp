// Whole jobs in passive mode and over IPv6: vsftpd that refuses active mode,
// vsftpd and pyftpdlib listening on ::1, and a passive download that resumes
// after its connection dropped.

#include "AgentRun.h"

#include <RealFtpServer.h>
#include <ScriptedFtpServer.h>

#include <QDir>
#include <QFileInfo>

using namespace kolbrex::test;
using namespace std::chrono_literals;

namespace {

QString Job(const QString& Host, quint16 Port, const QString& User, const QString& Password, const QString& Extra,
            int Type, const QString& File, const QString& Dest)
{
    return QStringLiteral("[FTP]\nHost=%1\nPort=%2\nUserID=%3\nPassword=%4\nTimeOut=5000\n%5\n"
                          "[Files]\nType=%6\nNum=1\nFile1=%7\nDest1=%8\n")
        .arg(Host)
        .arg(Port)
        .arg(User, Password, Extra)
        .arg(Type)
        .arg(File, Dest);
}

void MakeFile(const QString& Path, const QByteArray& Bytes)
{
    QDir().mkpath(QFileInfo(Path).path());
    TAgentRun::WriteFile(Path, Bytes);
}

void RunToSuccess(const TAgentRun& Agent)
{
    const TAgentResult result = Agent.Run({Agent.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0) << Agent.Log().join('\n').toStdString();
}

// An upload of a masked folder, then a download of what arrived, as one job each.
void UploadAndDownloadBack(const RealFtpServer& Server, const QString& Host, const QString& Extra,
                           QStringList& Logs)
{
    const QByteArray content(200000, 'p');
    TAgentRun up;
    MakeFile(up.Path("out/a.bin"), content);
    QDir().mkpath(QDir(Server.home()).filePath("incoming"));
    Server.giveToUser(QDir(Server.home()).filePath("incoming"));
    up.WriteJob(Job(Host, Server.port(), Server.user(), Server.password(), Extra, 1, up.Path("out/*.bin"), "incoming"));
    ASSERT_NO_FATAL_FAILURE(RunToSuccess(up));
    EXPECT_EQ(TAgentRun::ReadFile(QDir(Server.home()).filePath("incoming/a.bin")), content);

    TAgentRun down;
    QDir().mkpath(down.Path("in"));
    down.WriteJob(Job(Host, Server.port(), Server.user(), Server.password(), Extra, 0, "incoming/*.bin", down.Path("in")));
    ASSERT_NO_FATAL_FAILURE(RunToSuccess(down));
    EXPECT_EQ(TAgentRun::ReadFile(down.Path("in/a.bin")), content);
    Logs = up.Log() + down.Log();
}

qsizetype Count(const QStringList& Log, const QString& Pattern)
{
    return Log.filter(QRegularExpression(" \\[TRANSFER\\]: " + Pattern)).size();
}

// The data connections of a log: one per LIST, RETR or STOR sent.
qsizetype DataCommands(const QStringList& Log)
{
    return Count(Log, "(LIST|RETR|STOR)( |$)");
}

} // namespace

// vsftpd with port_enable=NO: "Passive=1" goes passive from the start,
// "Passive=2" after the first refusal, once per run.
TEST(PassiveJob, ServerThatRefusesActiveMode)
{
    RealFtpServer server(RealFtpServer::Kind::Vsftpd, {.active = false});
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    for (const int passive : {1, 2}) {
        SCOPED_TRACE(passive);
        QStringList log;
        ASSERT_NO_FATAL_FAILURE(UploadAndDownloadBack(server, "127.0.0.1", QStringLiteral("Passive=%1").arg(passive), log));
        // Refused once per job (a run), and never asked again.
        EXPECT_EQ(Count(log, "PORT "), passive == 1 ? 0 : 2);
        EXPECT_EQ(Count(log, "Active mode refused \\(550 Permission denied.\\), passive from now on$"),
                  passive == 1 ? 0 : 2);
        EXPECT_EQ(Count(log, "EPSV$"), DataCommands(log));
        EXPECT_EQ(Count(log, "EPSV refused"), 0);
    }
}

class IPv6Job : public testing::TestWithParam<std::tuple<RealFtpServer::Kind, int>> {};

// Active mode over IPv6 sends EPRT with the control connection's address;
// passive mode connects to ::1 whatever the server announces.
TEST_P(IPv6Job, UploadAndDownloadOverIPv6)
{
    const auto [kind, passive] = GetParam();
    RealFtpServer server(kind, {.address = "::1"});
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    QStringList log;
    // IPVersion=4 on purpose: a literal is taken whatever it says.
    ASSERT_NO_FATAL_FAILURE(UploadAndDownloadBack(server, passive ? "[::1]" : "::1",
                                                  QStringLiteral("Passive=%1\nIPVersion=4").arg(passive), log));
    const qsizetype transfers = DataCommands(log);
    EXPECT_GE(transfers, 3);
    EXPECT_EQ(Count(log, "EPRT \\|2\\|::1\\|\\d+\\|$"), passive ? 0 : transfers) << log.join('\n').toStdString();
    EXPECT_EQ(Count(log, "EPSV$"), passive ? transfers : 0);
    EXPECT_EQ(Count(log, "(PORT|PASV)"), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, IPv6Job,
                         testing::Combine(testing::Values(RealFtpServer::Kind::Vsftpd, RealFtpServer::Kind::Pyftpdlib),
                                          testing::Values(0, 1)),
                         [](const auto& info) {
                             return std::string(RealFtpServer::name(std::get<0>(info.param)))
                                 + (std::get<1>(info.param) ? "_passive" : "_active");
                         });

// The scripted server drops the control connection in the middle of a
// passive download; the retry reconnects and resumes through EPSV and REST.
TEST(PassiveJob, DownloadResumesAfterADrop)
{
    const qint64 size = 10000;
    const std::string epsv = "229 Entering Extended Passive Mode (|||{port}|)";
    const std::string listing = "-rw-r--r--   1 owner group 10000 Jan 01 10:00 a.bin\r\n";
    FtpScript script;
    script.timeout(30s)
        .greet()
        .login("bob", "secret")
        .expect("CWD pub", "250 OK")
        .expectPassive("EPSV", epsv)
        .expectTransfer("LIST a.bin", {.content = listing})
        .expect("TYPE I", "200 Type set")
        .expectPassive("EPSV", epsv)
        .expectTransfer("RETR a.bin", {.patternSize = size, .final = std::nullopt, .dropAfter = 4000})
        .delay(300ms)
        .drop()
        .loginAgain("bob", "secret")
        .expect("CWD pub", "250 OK")
        .expect("TYPE I", "200 Type set")
        .expectPassive("EPSV", epsv)
        .expectRest()
        .expectTransfer("RETR a.bin", {.patternSize = size})
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    ScriptedFtpServer server(std::move(script));
    TAgentRun agent;
    QDir().mkpath(agent.Path("in"));
    agent.WriteJob(Job("127.0.0.1", server.port(), "bob", "secret", "Passive=1\nRetryDelay=300", 0, "pub/a.bin", agent.Path("in")));

    ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent));
    EXPECT_TRUE(server.waitDone());
    EXPECT_EQ(server.failures(), std::vector<std::string>());
    EXPECT_EQ(server.restOffsets(), std::vector<qint64>{4000});
    EXPECT_EQ(TAgentRun::ReadFile(agent.Path("in/a.bin")).toStdString(), patternBytes(0, size));
}
