// The spool runner against pyftpdlib: every job file once, in name order, no
// more agents side by side than asked, a failing job that stops nothing, and
// a job file its agent left behind moved aside instead of run again.

#include "../agent/AgentRun.h"

#include <RealFtpServer.h>

#include <QDir>
#include <QProcess>

using namespace kolbrex::test;

namespace {

struct TSpoolRun
{
    bool Ended = false;
    int ExitCode = -1;
    QStringList Lines; // standard output
    QString Errors;
};

// Runs the runner over Spool with Agent as the agent program.
TSpoolRun RunSpool(const QString& Spool, const QString& Agent, const QString& State, int SideBySide)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("LC_ALL", "C");
    env.insert("KOLBREX_AGENT", Agent);
    env.insert("KOLBREX_SPOOL_JOBS", QString::number(SideBySide));
    env.insert("STATE_DIRECTORY", State);
    process.setProcessEnvironment(env);
    process.start("bash", {KOLBREX_BINARY_DIR "/dist/kolbrex-spool", Spool});
    TSpoolRun run;
    run.Ended = process.waitForFinished(120000);
    if (!run.Ended) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.ExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.Lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    run.Errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// The most agents that ran at once, as the runner reported their starts and ends.
int MostSideBySide(const QStringList& Lines)
{
    int now = 0, most = 0;
    for (const QString& line : Lines) {
        if (line.endsWith(": started"))
            most = std::max(most, ++now);
        else if (line.contains(": exit status "))
            --now;
    }
    return most;
}

TEST(Spool, RunsEveryJobOnceInNameOrderAndAFailureStopsNothing)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    for (const int sideBySide : {1, 2}) {
        SCOPED_TRACE(sideBySide);
        TAgentRun agent;
        const QString spool = agent.Path("spool");
        ASSERT_TRUE(QDir().mkpath(spool));
        // b.ini logs in with a wrong password; the others each upload a file.
        const QStringList names{"d.ini", "b.ini", "a.ini", "c.ini"};
        for (const QString& name : names) {
            const QString source = agent.Path(name + QString::number(sideBySide) + ".txt");
            TAgentRun::WriteFile(source, name.toUtf8());
            const QString password = name == "b.ini" ? "wrong" : server.password();
            TAgentRun::WriteFile(spool + "/" + name,
                                 QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\nTimeOut=5000\n"
                                                "[Files]\nType=1\nNum=1\nFile1=%4\n")
                                     .arg(server.port())
                                     .arg(server.user(), password, source)
                                     .toUtf8());
        }

        const TSpoolRun run = RunSpool(spool, agent.Binary(), agent.Path("state"), sideBySide);
        ASSERT_TRUE(run.Ended);
        EXPECT_EQ(run.ExitCode, 0) << run.Errors.toStdString();
        const QString all = run.Lines.join('\n');
        EXPECT_EQ(run.Lines.filter(": started"),
                  (QStringList{"a.ini: started", "b.ini: started", "c.ini: started", "d.ini: started"}))
            << all.toStdString();
        QStringList ends = run.Lines.filter(": exit status ");
        ends.sort();
        EXPECT_EQ(ends, (QStringList{"a.ini: exit status 0", "b.ini: exit status 1", "c.ini: exit status 0",
                                     "d.ini: exit status 0"}))
            << all.toStdString();
        if (sideBySide == 1) {
            EXPECT_EQ(run.Lines, (QStringList{"a.ini: started", "a.ini: exit status 0", "b.ini: started",
                                              "b.ini: exit status 1", "c.ini: started", "c.ini: exit status 0",
                                              "d.ini: started", "d.ini: exit status 0"}));
        }
        EXPECT_LE(MostSideBySide(run.Lines), sideBySide) << all.toStdString();
        for (const QString name : {"a.ini", "c.ini", "d.ini"})
            EXPECT_EQ(TAgentRun::ReadFile(server.home() + "/" + name + QString::number(sideBySide) + ".txt"),
                      name.toUtf8());
        EXPECT_FALSE(QFile::exists(server.home() + "/b.ini" + QString::number(sideBySide) + ".txt"));
        EXPECT_TRUE(QDir(spool).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        EXPECT_FALSE(QFile::exists(agent.Path("state/unfinished")));
    }
}

TEST(Spool, AJobFileLeftBehindMovesAsideAndDoesNotRunAgain)
{
    TAgentRun agent;
    const QString spool = agent.Path("spool");
    ASSERT_TRUE(QDir().mkpath(spool));
    TAgentRun::WriteFile(spool + "/job.ini", "[FTP]\n");
    // An agent that ends without deleting its job, as a killed one does.
    const QString stub = agent.Path("stub");
    TAgentRun::WriteFile(stub, "#!/bin/sh\nexit 1\n");
    QFile::setPermissions(stub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const TSpoolRun run = RunSpool(spool, stub, agent.Path("state"), 1);
    ASSERT_TRUE(run.Ended);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Lines, (QStringList{"job.ini: started", "job.ini: exit status 1",
                                      "job.ini: left behind by its agent, moved to " + agent.Path("state/unfinished")}));
    EXPECT_TRUE(QDir(spool).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_EQ(TAgentRun::ReadFile(agent.Path("state/unfinished/job.ini")), "[FTP]\n");
}

} // namespace
