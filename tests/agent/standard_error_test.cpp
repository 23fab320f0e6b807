// What the program says on standard error and in its closing summary: why a
// job was not done, the usage when there was none, the summary on a terminal,
// and the headless run it falls back to when the display cannot be opened.

#include "AgentRun.h"
#include "QtPrint.h"

#include <PlainSocket.h>
#include <RealFtpServer.h>
#include <ScriptedFtpServer.h>

#include <QFile>
#include <QRegularExpression>

using namespace kolbrex::test;

namespace {

const QString Usage = QStringLiteral("Usage: kolbrex [--headless] [--quiet | --progress] [--report FILE] JOBFILE [LANGUAGE]\n"
                                     "       kolbrex -h | --help | --version\n");

QString ClosedPortJob(quint16& Port)
{
    Port = PlainSocket::freePort();
    return QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nMaxRetries=0\n").arg(Port);
}

// Each way a run can fail, and the one line that says why, naming the host,
// file or key it concerns.
TEST(StandardError, SaysWhyTheJobWasNotDone)
{
    RealFtpServer pyftpd(RealFtpServer::Kind::Pyftpdlib);
    ASSERT_TRUE(pyftpd.started()) << pyftpd.error().toStdString();
    const QString pyftpdJob = QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\nTimeOut=30000\n")
                                  .arg(pyftpd.port())
                                  .arg(pyftpd.user());
    struct TCase
    {
        const char* Name;
        QString Job;           // run with its path; empty: no job file written
        QStringList Arguments; // the arguments when there is no job file
        int Status;
        QString Reason;
    };
    const quint16 closed = PlainSocket::freePort();
    const QString closedJob = QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nMaxRetries=0\n").arg(closed);
    const TCase cases[] = {
        {"wrong password", pyftpdJob.arg("wrong"), {}, 4,
         QStringLiteral("Connect error: 530 Authentication failed. (127.0.0.1 port %1)").arg(pyftpd.port())},
        {"refused connection", closedJob, {}, 4,
         QStringLiteral("Connect error: Connection Failed (127.0.0.1 port %1)").arg(closed)},
        {"unknown host", "[FTP]\nHost=nowhere.invalid\nTimeOut=30000\n", {}, 4,
         "Connect error: Null Remote Address (nowhere.invalid port 21)"},
        {"missing remote file", pyftpdJob.arg(pyftpd.password()) + "[Files]\nType=0\nNum=1\nFile1=gone.bin\nDest1=.\n",
         {}, 1, "gone.bin: not found on the server"},
        {"invalid key", closedJob + "Security=TLS\n", {}, 5,
         "Connect error: Invalid job file: Security=TLS is not 0, 1 or 2"},
        {"no argument", {}, {}, 2, "no job file given"},
        {"missing job file", {}, {"missing.ini"}, 2, "no job file at missing.ini"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TAgentRun agent;
        if (!c.Job.isEmpty())
            agent.WriteJob(c.Job);
        const TAgentResult result = agent.Run(c.Job.isEmpty() ? c.Arguments : QStringList{agent.JobPath()});
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, c.Status);
        EXPECT_EQ(result.Errors, "kolbrex: " + c.Reason + "; log: " + agent.LogPath() + "\n"
                                     + (c.Status == 2 ? Usage : QString()));
        EXPECT_TRUE(result.Output.isEmpty());
        // Not a terminal: the summary is in the log only, for a run that had a job.
        EXPECT_EQ(agent.Summary().isEmpty(), c.Status == 2);
    }
}

// Every run that had a job ends its log with a summary: files done, failed
// (tried) and skipped (never tried), bytes, seconds and rate.
TEST(StandardError, SummaryClosesTheLog)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    TAgentRun::WriteFile(server.home() + "/a.bin", QByteArray(1000, 'a'));
    TAgentRun::WriteFile(server.home() + "/b.bin", QByteArray(24, 'b'));
    TAgentRun agent;
    agent.WriteJob(QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\nTimeOut=5000\n"
                                  "[Files]\nType=0\nNum=3\nFile1=a.bin\nDest1=%4\nFile2=gone.bin\nDest2=%4\n"
                                  "File3=b.bin\nDest3=%4\n")
                       .arg(server.port())
                       .arg(server.user(), server.password(), agent.Folder()));
    const TAgentResult result = agent.Run({agent.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 1);
    const QRegularExpression summary(
        R"(^2 files done, 0 failed, 1 skipped; 1024 bytes in \d+\.\d s \(\d+(\.\d)? (B|KiB|MiB)/s\)$)");
    EXPECT_TRUE(summary.match(agent.Summary()).hasMatch()) << agent.Summary().toStdString();
    EXPECT_FALSE(result.Errors.contains("files done")) << result.Errors.toStdString();
}

// A key the agent does not read is named, with the key it resembles, on
// standard error and in the log; the job runs as it would without it.
TEST(StandardError, AnUnknownKeyIsNamedAndTheJobRuns)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    TAgentRun::WriteFile(server.home() + "/a.bin", QByteArray(1000, 'a'));
    TAgentRun agent;
    agent.WriteJob(QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\nPasive=1\n"
                                  "[Files]\nType=0\nNum=1\nFile1=a.bin\nDest1=%4\nTransTyp1=1\n")
                       .arg(server.port())
                       .arg(server.user(), server.password(), agent.Path("in")));
    const TAgentResult result = agent.Run({agent.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0) << result.Errors.toStdString();
    EXPECT_EQ(TAgentRun::ReadFile(agent.Path("in/a.bin")), QByteArray(1000, 'a'));
    EXPECT_EQ(result.Errors,
              "kolbrex: Pasive: not a key of [FTP]; Passive?\nkolbrex: TransTyp1: not a key of [Files]; TransType1?\n");
    EXPECT_EQ(agent.Log().filter("not a key of"),
              (QStringList{"Pasive: not a key of [FTP]; Passive?", "TransTyp1: not a key of [Files]; TransType1?"}));
}

// On a terminal the summary comes on standard error too, before the reason.
TEST(StandardError, SummaryOnATerminal)
{
    TAgentRun agent;
    quint16 port = 0;
    agent.WriteJob(ClosedPortJob(port));
    agent.UseTerminal();
    const TAgentResult result = agent.Run({agent.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 4);
    const QRegularExpression said(
        QStringLiteral(R"(^kolbrex: 0 files done, 0 failed, 0 skipped; 0 bytes in \d+\.\d s \(0 B/s\)\r\n)"
                       "kolbrex: Connect error: Connection Failed \\(127.0.0.1 port %1\\); log: %2\r\n$")
            .arg(port)
            .arg(QRegularExpression::escape(agent.LogPath())));
    EXPECT_TRUE(said.match(result.Output).hasMatch()) << result.Output.toStdString();
}

// A display that cannot be opened: the job runs headless, its exit status
// as the job dictates, after one line that says so. --headless never tries.
TEST(StandardError, DisplayThatCannotBeOpened)
{
    int number = 900;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
        ++number;
    const QString display = QStringLiteral(":%1").arg(number);
    const QString fallBack =
        QStringLiteral("kolbrex: no display could be opened (DISPLAY=%1); running without the window\n").arg(display);

    FtpScript script;
    script.greet().login("bob", "secret").expect("QUIT", "221 Goodbye").waitForClose();
    ScriptedFtpServer server(std::move(script));
    TAgentRun done;
    done.UseWindow(display);
    done.WriteJob(QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=bob\nPassword=secret\n").arg(server.port()));
    const TAgentResult doneResult = done.Run({done.JobPath()});
    ASSERT_TRUE(doneResult.Ended);
    EXPECT_EQ(doneResult.ExitCode, 0);
    EXPECT_EQ(doneResult.Errors, fallBack);
    EXPECT_TRUE(server.waitDone());
    EXPECT_FALSE(done.Summary().isEmpty());

    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "--headless" : "fallen back");
        TAgentRun failed;
        failed.UseWindow(display);
        quint16 port = 0;
        failed.WriteJob(ClosedPortJob(port));
        const TAgentResult result =
            failed.Run(forced ? QStringList{"--headless", failed.JobPath()} : QStringList{failed.JobPath()});
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 4);
        EXPECT_EQ(result.Errors, (forced ? QString() : fallBack)
                                     + QStringLiteral("kolbrex: Connect error: Connection Failed (127.0.0.1 port "
                                                      "%1); log: %2\n")
                                           .arg(port)
                                           .arg(failed.LogPath()));
        EXPECT_FALSE(QFile::exists(failed.JobPath()));
    }
}

} // namespace
