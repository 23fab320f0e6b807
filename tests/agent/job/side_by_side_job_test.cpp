// Whole jobs with Connections above 1, headless: several sessions take the
// transfer list's entries in turn against real servers (in clear text and
// over TLS), every file moves once and byte for byte, a session whose
// connection drops resumes on its own, and a file that fails for good ends
// alone while the other sessions go on.

#include "AgentRun.h"

#include <RealFtpServer.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <csignal>

using namespace kolbrex::test;

namespace {

struct TServer
{
    RealFtpServer::Kind kind;
    bool tls = false;
};

void PrintTo(const TServer& Server, std::ostream* Out)
{
    *Out << RealFtpServer::name(Server.kind) << (Server.tls ? " over TLS" : "");
}

// Each session's lines start with its number.
QRegularExpression SessionLine(int Number, const QString& Rest)
{
    return QRegularExpression(QStringLiteral("^#%1 ").arg(Number) + Rest);
}

class SideBySide : public testing::Test
{
protected:
    SideBySide(RealFtpServer::Kind Kind = RealFtpServer::Kind::Pyftpdlib, RealFtpOptions Options = {})
        : server_(Kind, Options)
    {
    }
    void SetUp() override { ASSERT_TRUE(server_.started()) << server_.error().toStdString(); }

    QString Job(int Type, const QString& File, const QString& Dest, const QString& Extra) const
    {
        // pyftpdlib leaves an active data connection it made unanswered now
        // and then when several sessions (or several agents) use it at once.
        const QString passive = server_.kind() == RealFtpServer::Kind::Pyftpdlib ? "Passive=1\n" : "";
        return QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\nTimeOut=30000\nRetryDelay=200\n")
                   .arg(server_.port())
                   .arg(server_.user(), server_.password())
            + passive + Extra + QStringLiteral("[Files]\nType=%1\nNum=1\nFile1=%2\nDest1=%3\n").arg(Type).arg(File, Dest);
    }
    QString Remote(const QString& Name) const { return QDir(server_.home()).filePath(Name); }
    void MakeRemoteFolder(const QString& Name) const
    {
        QDir().mkpath(Remote(Name));
        server_.giveToUser(Remote(Name));
    }
    // Count files of Size bytes and one more each, named f1.bin ...
    static std::vector<QByteArray> Contents(int Count, qint64 Size)
    {
        std::vector<QByteArray> files;
        for (int n = 1; n <= Count; ++n)
            files.push_back(randomBytes(Size + n, quint32(n)));
        return files;
    }
    static QString Name(std::size_t I) { return QStringLiteral("f%1.bin").arg(I + 1); }
    static void WriteAll(const QString& Folder, const std::vector<QByteArray>& Files)
    {
        QDir().mkpath(Folder);
        for (std::size_t i = 0; i < Files.size(); ++i)
            TAgentRun::WriteFile(Folder + "/" + Name(i), Files[i]);
    }
    static void ExpectAll(const QString& Folder, const std::vector<QByteArray>& Files)
    {
        for (std::size_t i = 0; i < Files.size(); ++i)
            EXPECT_TRUE(TAgentRun::ReadFile(Folder + "/" + Name(i)) == Files[i]) << Name(i).toStdString();
    }
    // Each file's header once, whichever session wrote it; each session logged in once.
    static void ExpectEachOnce(const QStringList& Log, const QString& Kind, std::size_t Count, int Sessions)
    {
        for (std::size_t i = 0; i < Count; ++i)
            EXPECT_EQ(Log.filter(QRegularExpression("^#\\d+ " + Kind + " \\[TRANSFER\\]: .*" + Name(i) + " .*bytes\\)$"))
                          .size(),
                      1)
                << Name(i).toStdString();
        for (int number = 1; number <= Sessions; ++number)
            EXPECT_EQ(Log.filter(SessionLine(number, ".* \\[TRANSFER\\]: 230")).size(), number == 1 ? 0 : 1)
                << "session " << number << "\n" << Log.join('\n').toStdString();
        EXPECT_TRUE(Log.filter(SessionLine(Sessions + 1, "")).isEmpty());
    }

    RealFtpServer server_;
    TAgentRun agent_;
};

class EveryServer : public SideBySide, public testing::WithParamInterface<TServer>
{
protected:
    EveryServer()
        : SideBySide(GetParam().kind, {.tls = GetParam().tls ? RealFtpServer::Tls::Explicit : RealFtpServer::Tls::None})
    {
    }
    QString Security() const
    {
        return GetParam().tls ? "Security=1\nFingerprint=" + RealFtpServer::certificateFingerprint() + "\n" : QString();
    }
};

// Up in active mode (but with pyftpdlib), down in passive mode, four
// sessions each way; the
// first session's login comes before the sessions are tagged, the others'
// are theirs.
TEST_P(EveryServer, EveryFileOnceAndByteForByte)
{
    const std::vector<QByteArray> files = Contents(24, 20000);
    WriteAll(agent_.Path("out"), files);
    MakeRemoteFolder("incoming");
    agent_.WriteJob(Job(1, agent_.Path("out") + "/*.bin", "incoming", "Connections=4\n" + Security()));
    const TAgentResult up = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(up.Ended);
    EXPECT_EQ(up.ExitCode, 0) << agent_.Log().join('\n').toStdString();
    ExpectAll(Remote("incoming"), files);
    ExpectEachOnce(agent_.Log(), "Upload", files.size(), 4);

    TAgentRun down;
    down.WriteJob(Job(0, "incoming/*.bin", down.Path("in"), "Connections=4\nPassive=1\n" + Security()));
    const TAgentResult result = down.Run({"--report", down.Path("report.json"), down.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0) << down.Log().join('\n').toStdString();
    ExpectAll(down.Path("in"), files);
    ExpectEachOnce(down.Log(), "Download", files.size(), 4);
    const QJsonArray entries =
        QJsonDocument::fromJson(TAgentRun::ReadFile(down.Path("report.json"))).object().value("entries").toArray();
    ASSERT_EQ(entries.size(), qsizetype(files.size()));
    for (const QJsonValue& entry : entries)
        EXPECT_EQ(entry.toObject().value("status").toString(), "done");
}

INSTANTIATE_TEST_SUITE_P(Servers, EveryServer,
                         testing::Values(TServer{RealFtpServer::Kind::Pyftpdlib}, TServer{RealFtpServer::Kind::Vsftpd},
                                         TServer{RealFtpServer::Kind::PureFtpd}, TServer{RealFtpServer::Kind::Proftpd},
                                         TServer{RealFtpServer::Kind::Vsftpd, true},
                                         TServer{RealFtpServer::Kind::Proftpd, true}));

// No more sessions than files; one file's failure for good leaves the rest
// to go through. A folder where the upload's file should go refuses it.
TEST_F(SideBySide, FailureOfOneFileEndsOnlyThatFile)
{
    const std::vector<QByteArray> files = Contents(3, 5000);
    WriteAll(agent_.Path("out"), files);
    QDir().mkpath(Remote("incoming/f2.bin"));
    agent_.WriteJob(Job(1, agent_.Path("out") + "/*.bin", "incoming", "Connections=8\nMaxRetries=1\n"));
    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(TAgentRun::ReadFile(Remote("incoming/f1.bin")), files[0]);
    EXPECT_EQ(TAgentRun::ReadFile(Remote("incoming/f3.bin")), files[2]);
    const QStringList log = agent_.Log();
    EXPECT_EQ(log.filter(QRegularExpression("^#\\d Upload \\[TRANSFER\\]: \\*\\*\\* Failed, no more tries  f2.bin$")).size(), 1)
        << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter(SessionLine(4, "")).isEmpty()) << "three files, three sessions";
    EXPECT_FALSE(log.filter(SessionLine(3, "")).isEmpty());
    EXPECT_EQ(agent_.Summary().section(';', 0, 0), "2 files done, 1 failed, 0 skipped, 1 retry");
}

// Downloads whose data connections, and with them their sessions, drop part
// way at random: each session logs in again and resumes from what arrived.
class DroppedSessions : public SideBySide
{
protected:
    DroppedSessions() : SideBySide(RealFtpServer::Kind::Pyftpdlib, {.dropShare = 0.5, .dropSession = true}) {}
};

TEST_F(DroppedSessions, EachSessionResumesOnItsOwn)
{
    const std::vector<QByteArray> files = Contents(12, 400000);
    WriteAll(Remote("pub"), files);
    agent_.WriteJob(Job(0, "pub/*.bin", agent_.Path("in"), "Connections=3\n"));
    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, {}, 300000);
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0) << agent_.Log().join('\n').toStdString();
    ExpectAll(agent_.Path("in"), files);
    const QStringList log = agent_.Log();
    const QStringList dropped = log.filter(QRegularExpression("^#\\d .* \\[TRANSFER\\]: Disconnected by peer !$"));
    const QStringList resumed = log.filter(QRegularExpression("^#\\d .* \\[TRANSFER\\]: 350 Restarting at position [1-9]"));
    EXPECT_FALSE(dropped.isEmpty()) << log.join('\n').toStdString();
    EXPECT_FALSE(resumed.isEmpty()) << log.join('\n').toStdString();
    // Every drop was followed by a fresh login of the session that dropped.
    for (int number = 1; number <= 3; ++number)
        EXPECT_GE(log.filter(SessionLine(number, ".* \\[TRANSFER\\]: 230")).size(),
                  log.filter(SessionLine(number, ".* \\[TRANSFER\\]: Disconnected by peer !$")).size() - 1)
            << number;
}

// With the window: what the other sessions show reaches its widgets on the
// window's thread, and Qt has nothing to say about threads.
TEST_F(SideBySide, WindowShowsTheJobFromItsOwnThread)
{
    const std::vector<QByteArray> files = Contents(9, 30000);
    WriteAll(agent_.Path("out"), files);
    MakeRemoteFolder("incoming");
    agent_.UseWindow();
    agent_.WriteJob(Job(1, agent_.Path("out") + "/*.bin", "incoming", "Connections=3\n"));
    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0) << agent_.Log().join('\n').toStdString();
    ExpectAll(Remote("incoming"), files);
    EXPECT_FALSE(result.Errors.contains("thread", Qt::CaseInsensitive)) << result.Errors.toStdString();
}

// SIGTERM ends every session's wait at once: here each session pauses before
// a retry that would come ten minutes later.
TEST_F(SideBySide, TerminationEndsEverySessionsPause)
{
    const std::vector<QByteArray> files = Contents(4, 1000);
    WriteAll(agent_.Path("out"), files);
    for (std::size_t i = 0; i < files.size(); ++i)
        QDir().mkpath(Remote("incoming/" + Name(i)));
    agent_.WriteJob(Job(1, agent_.Path("out") + "/*.bin", "incoming", "Connections=4\n")
                        .replace("RetryDelay=200", "RetryDelay=600000"));
    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) {
        for (int i = 0; i < 2000 && agent_.Log().filter("*** Failed").size() < 4; ++i)
            QThread::msleep(10);
        ::kill(pid_t(Pid), SIGTERM);
    });
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 3);
    const QStringList log = agent_.Log();
    EXPECT_EQ(log.filter("*** Failed").size(), 4) << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter("Try nr.").isEmpty());
}

// Downloads that take a while, to be interrupted.
class SlowDownloads : public SideBySide
{
protected:
    SlowDownloads() : SideBySide(RealFtpServer::Kind::Pyftpdlib, {.downloadRate = 64 * 1024}) {}
};

// SIGTERM interrupts the job, and each file in transfer keeps its part aside
// for the next run.
TEST_F(SlowDownloads, TerminationKeepsEachSessionsPart)
{
    const std::vector<QByteArray> files = Contents(4, 1 << 20);
    WriteAll(Remote("pub"), files);
    agent_.WriteJob(Job(0, "pub/*.bin", agent_.Path("in"), "Connections=4\n").replace("TimeOut=30000", "TimeOut=0"));
    const auto part = [&](std::size_t I) { return agent_.Path("in/" + Name(I) + ".kolbrex-part"); };
    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) {
        const auto allArriving = [&] {
            for (std::size_t i = 0; i < files.size(); ++i)
                if (QFileInfo(part(i)).size() == 0)
                    return false;
            return true;
        };
        for (int i = 0; i < 6000 && !allArriving(); ++i)
            QThread::msleep(10);
        ::kill(pid_t(Pid), SIGTERM);
    });
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 3) << agent_.Log().join('\n').toStdString();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const QByteArray kept = TAgentRun::ReadFile(part(i));
        EXPECT_FALSE(kept.isEmpty()) << Name(i).toStdString();
        EXPECT_TRUE(files[i].startsWith(kept)) << Name(i).toStdString();
        EXPECT_FALSE(QFileInfo::exists(agent_.Path("in/" + Name(i)))) << Name(i).toStdString();
    }
}

} // namespace
