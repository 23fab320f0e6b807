// The report a run leaves for its caller, read back by another language's
// JSON reader (python3) and held against the files on the server: its
// entries, where it goes (--report, or Report= beside the job file), the
// window program writing it too, and a report that cannot be written.

#include "AgentRun.h"
#include "QtPrint.h"

#include <PlainSocket.h>
#include <RealFtpServer.h>
#include <ScriptedFtpServer.h>

#include <QDir>
#include <QFileInfo>

#include <functional>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kolbrex::test;

namespace {

// The report as python3 reads it: a line for the job, then one per entry,
// fields joined by "|" (null as None). The times must carry an offset and
// not run backwards; the seconds must be a number.
const char* const Reader = R"(
import datetime, json, sys
r = json.load(open(sys.argv[1]))
started = datetime.datetime.fromisoformat(r["started"])
ended = datetime.datetime.fromisoformat(r["ended"])
assert started.utcoffset() is not None and started <= ended, (r["started"], r["ended"])
print(r["schema"], r["job"], r["host"], r["port"], r["exit_status"], sep="|")
for e in r["entries"]:
    assert isinstance(e["seconds"], (int, float)) and e["seconds"] >= 0, e
    print(e["direction"], e["remote"], e["local"], e["status"], e["size"], e["bytes"], e["attempts"],
          e["verified"], e["failure"], sep="|")
)";

QStringList ReadReport(const QString& Path)
{
    QProcess python;
    python.start("python3", {"-c", Reader, Path});
    if (!python.waitForFinished(20000) || python.exitCode() != 0)
        return {"python3 failed: " + QString::fromUtf8(python.readAllStandardError())};
    return QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

unsigned ModeOf(const QString& Path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(Path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

void MakeFile(const QString& Path, const QByteArray& Bytes)
{
    QDir().mkpath(QFileInfo(Path).path());
    TAgentRun::WriteFile(Path, Bytes);
}

QString Size(const QString& Path)
{
    return QString::number(QFileInfo(Path).size());
}

// One job of each way and one that never connects; each entry's sizes are
// what the server holds. A download's size is compared with the listing,
// an upload's (with Remove Source) with the server's SIZE.
TEST(Report, EntriesAgainstWhatTheServerHolds)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const QDir home(server.home());
    MakeFile(home.filePath("a.bin"), QByteArray(3000, 'a'));
    QDir().mkpath(home.filePath("incoming/b.bin")); // a folder: the server refuses to store b.bin
    const quint16 closed = PlainSocket::freePort();
    const QString login = QStringLiteral("[FTP]\nName=Report job\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\n"
                                         "TimeOut=5000\nRetryDelay=300\nMaxRetries=1\n")
                              .arg(server.port())
                              .arg(server.user(), server.password());
    struct Case
    {
        const char* Name;
        QString Job; // %1: the agent's folder
        quint16 Port;
        std::function<QStringList(const QString&)> Entries; // the entries' lines, given the agent's folder
    };
    const Case cases[] = {
        {"download: done and not found",
         login + "[Files]\nType=0\nNum=2\nFile1=a.bin\nDest1=%1/in\nFile2=gone.bin\nDest2=%1/in\n", server.port(),
         [&](const QString& Folder) {
             const QString held = Size(home.filePath("a.bin"));
             return QStringList{"download|a.bin|" + Folder + "/in/a.bin|done|" + held + "|" + held + "|1|size|None",
                                "download|gone.bin|" + Folder
                                    + "/in/gone.bin|not found|None|0|0|None|gone.bin: not found on the server"};
         }},
        {"upload: done and failed",
         login + "Remove Source=1\n[Files]\nType=1\nNum=2\nFile1=%1/out/a.bin\nDest1=incoming\nFile2=%1/out/b.bin\n",
         server.port(),
         [&](const QString& Folder) {
             const QString held = Size(home.filePath("incoming/a.bin"));
             return QStringList{"upload|incoming/a.bin|" + Folder + "/out/a.bin|done|3000|" + held + "|1|size|None",
                                "upload|incoming/b.bin|" + Folder
                                    + "/out/b.bin|failed|20|0|2|None|550 Is a directory."};
         }},
        {"no connection",
         QStringLiteral("[FTP]\nName=Report job\nHost=127.0.0.1\nPort=%1\nMaxRetries=0\n").arg(closed)
             + "[Files]\nType=0\nNum=1\nFile1=a.bin\nDest1=%1\n",
         closed, [](const QString&) { return QStringList{}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TAgentRun agent;
        MakeFile(agent.Path("out/a.bin"), QByteArray(3000, 'u'));
        MakeFile(agent.Path("out/b.bin"), QByteArray(20, 'b'));
        agent.WriteJob(QString(c.Job).replace("%1", agent.Folder()));
        const TAgentResult result = agent.Run({"--report", "report.json", agent.JobPath()});
        ASSERT_TRUE(result.Ended);
        const int status = c.Port == closed ? 4 : 1; // no connection, or not every entry done
        EXPECT_EQ(result.ExitCode, status);
        EXPECT_EQ(ReadReport(agent.Path("report.json")),
                  QStringList{QStringLiteral("1|Report job|127.0.0.1|%1|%2").arg(c.Port).arg(status)} + c.Entries(agent.Folder()))
            << agent.Log().join('\n').toStdString();
        EXPECT_EQ(ModeOf(agent.Path("report.json")), 0600u);
        // Neither the password nor a temporary file is left about.
        EXPECT_FALSE(TAgentRun::ReadFile(agent.Path("report.json")).contains(server.password().toUtf8()));
        EXPECT_EQ(QDir(agent.Folder()).entryList({"report*"}, QDir::Files | QDir::Hidden), QStringList{"report.json"});
    }
}

// A run that did not complete says where it stopped and why; every run
// names its protocol, its totals and the port it used, an invalid job's too.
TEST(Report, WhereARunStoppedAndItsTotals)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    MakeFile(QDir(server.home()).filePath("a.bin"), QByteArray(3000, 'a'));
    const quint16 closed = PlainSocket::freePort();
    const QString at = QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\nMaxRetries=0\n");
    const struct
    {
        const char* Name;
        QString Job;
        QString Line; // protocol|exit status|port|failure class|totals
    } cases[] = {
        {"done", at.arg(server.port()).arg(server.user(), server.password()) + "[Files]\nType=0\nNum=2\nFile1=a.bin\nDest1=%1\nFile2=gone.bin\nDest2=%1\n",
         QStringLiteral("ftp|1|%1|transfer|1 0 1 3000").arg(server.port())},
        {"no connection", at.arg(closed).arg("bob", "secret"), QStringLiteral("ftp|4|%1|connect|0 0 0 0").arg(closed)},
        {"login refused", at.arg(server.port()).arg(server.user(), "wrong"),
         QStringLiteral("ftp|4|%1|login|0 0 0 0").arg(server.port())},
        {"invalid job", at.arg(2121).arg("bob", "secret") + "Security=TLS\n", "ftp|5|2121|job|0 0 0 0"},
    };
    const char* const reader = R"(
import json, sys
r = json.load(open(sys.argv[1]))
t = r["totals"]
f = r["failure"]
assert (f is None) == (r["exit_status"] == 0) and (f is None or f["message"]), f
print(r["protocol"], r["exit_status"], r["port"], f["class"] if f else None,
      " ".join(str(t[k]) for k in ("done", "failed", "skipped", "bytes")), sep="|")
)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TAgentRun agent;
        agent.WriteJob(QString(c.Job).replace("%1", agent.Folder()));
        const TAgentResult result = agent.Run({"--report", "report.json", agent.JobPath()});
        ASSERT_TRUE(result.Ended);
        QProcess python;
        python.start("python3", {"-c", reader, agent.Path("report.json")});
        ASSERT_TRUE(python.waitForFinished(20000));
        EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()).trimmed(), c.Line)
            << python.readAllStandardError().toStdString() << agent.Log().join('\n').toStdString();
    }
}

// Report= names a path beside the job file when relative; --report (relative
// to where the agent was started) wins over it; the window program writes
// it just the same.
TEST(Report, WhereItGoes)
{
    const quint16 closed = PlainSocket::freePort();
    struct Case
    {
        const char* Name;
        QString Key;           // Report= in the job
        QStringList Options;   // before the job file
        bool Window;
        QString Written;       // relative to the agent's folder
        QString NotWritten;
    };
    const Case cases[] = {
        {"key, relative", "from-key.json", {}, false, "jobs/from-key.json", "from-key.json"},
        {"key, absolute", "%1/abs.json", {}, false, "abs.json", "jobs/abs.json"},
        {"option wins", "from-key.json", {"--report=cli.json"}, false, "cli.json", "jobs/from-key.json"},
        {"option with the window", "from-key.json", {"--report", "cli.json"}, true, "cli.json", "jobs/from-key.json"},
        {"key with the window", "from-key.json", {}, true, "jobs/from-key.json", "from-key.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TAgentRun agent;
        if (c.Window)
            agent.UseWindow();
        const QString job = agent.Path("jobs/job.ini");
        MakeFile(job, QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nMaxRetries=0\nReport=%2\n")
                          .arg(closed)
                          .arg(QString(c.Key).replace("%1", agent.Folder()))
                          .toUtf8());
        const TAgentResult result = agent.Run(c.Options + QStringList{job});
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 4);
        const QStringList report = ReadReport(agent.Path(c.Written));
        EXPECT_EQ(report.value(0), QStringLiteral("1||127.0.0.1|%1|4").arg(closed)) << report.join('\n').toStdString();
        EXPECT_FALSE(QFile::exists(agent.Path(c.NotWritten)));
    }
}

// A report that cannot be written is said in the log and on standard error,
// and the job's result stands.
TEST(Report, ThatCannotBeWritten)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as nobody";
    FtpScript script;
    script.greet().login("bob", "secret").expect("QUIT", "221 Goodbye").waitForClose();
    ScriptedFtpServer server(std::move(script));
    TAgentRun agent;
    agent.WriteJob(QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=bob\nPassword=secret\n").arg(server.port()));
    QFile::setPermissions(agent.JobPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther);
    QDir().mkpath(agent.Path("closed")); // root's, and nobody may not write in it
    const QString report = agent.Path("closed/report.json");

    const TAgentResult result = agent.Run({"--report", report, agent.JobPath()}, true);
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_TRUE(server.waitDone());
    const QString said = "Report not written: Permission denied: " + report;
    EXPECT_EQ(result.Errors, "kolbrex: " + said + "\n");
    EXPECT_EQ(agent.Log().filter(" [TRANSFER]: " + said).size(), 1) << agent.Log().join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(report));
}

// A link planted where the report goes (a shared folder, say) is replaced
// by the report; the file it points to is never written.
TEST(Report, NeverThroughALink)
{
    FtpScript script;
    script.greet().login("bob", "secret").expect("QUIT", "221 Goodbye").waitForClose();
    ScriptedFtpServer server(std::move(script));
    TAgentRun agent;
    agent.WriteJob(QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=bob\nPassword=secret\nReport=report.json\n")
                       .arg(server.port()));
    const QString target = agent.Path("precious.conf");
    MakeFile(target, "keep me\n");
    ASSERT_TRUE(QFile::link(target, agent.Path("report.json")));

    const TAgentResult result = agent.Run({agent.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_TRUE(server.waitDone());
    EXPECT_EQ(TAgentRun::ReadFile(target), "keep me\n");
    EXPECT_FALSE(QFileInfo(agent.Path("report.json")).isSymLink());
    EXPECT_EQ(ReadReport(agent.Path("report.json")).value(0), QStringLiteral("1||127.0.0.1|%1|0").arg(server.port()));
    EXPECT_EQ(ModeOf(agent.Path("report.json")), 0600u);
    EXPECT_EQ(result.Errors, QString());
}

// On a disk that is full the report before this run's stays as it was, and
// the run says that this one is not written. The disk is a small tmpfs,
// filled up, in a mount namespace of the test's own.
TEST(Report, OnAFullDiskTheLastOneStays)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a file system";
    TAgentRun agent;
    const QString full = agent.Path("full");
    ASSERT_TRUE(QDir().mkpath(full));
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(full).constData(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    const QString report = full + "/report.json";
    MakeFile(report, "{\"the run before\": 1}\n");
    {
        QFile filler(full + "/filler");
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        while (filler.write(QByteArray(4096, 'f')) > 0) {
        }
    }
    FtpScript script;
    script.greet().login("bob", "secret").expect("QUIT", "221 Goodbye").waitForClose();
    ScriptedFtpServer server(std::move(script));
    agent.WriteJob(QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=bob\nPassword=secret\n").arg(server.port()));

    const TAgentResult result = agent.Run({"--report", report, agent.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0);
    const QString said = "Report not written: No space left on device: " + report;
    EXPECT_EQ(result.Errors, "kolbrex: " + said + "\n");
    EXPECT_EQ(agent.Log().filter(" [TRANSFER]: " + said).size(), 1) << agent.Log().join('\n').toStdString();
    EXPECT_EQ(TAgentRun::ReadFile(report), "{\"the run before\": 1}\n");
    EXPECT_EQ(QDir(full).entryList(QDir::Files | QDir::Hidden), QStringList({"filler", "report.json"}));
    ::umount2(QFile::encodeName(full).constData(), MNT_DETACH);
}

} // namespace
