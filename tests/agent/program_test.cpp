// The kolbrex program run headless: start-up, connect and disconnect, the
// job file's lifecycle, the transfer log and the exit status.

#include "AgentRun.h"

#include <PlainSocket.h>
#include <ScriptedFtpServer.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tuple>

using namespace kolbrex::test;
using namespace std::chrono_literals;

namespace {

// Bounds a loaded machine keeps within; a failed connect ends the run at
// once, where a retry would wait its pause first.
QString Job(quint16 Port, const QString& Extra = {})
{
    return QStringLiteral("[FTP]\r\nName=Spine\r\nHost=127.0.0.1\r\nPort=%1\r\nUserID=bob\r\nPassword=secret\r\n"
                          "TimeOut=30000\r\nMaxRetries=0\r\n")
               .arg(Port)
        + Extra;
}

QStringList Header(quint16 Port, const QString& User = QStringLiteral("bob"))
{
    return {QStringLiteral("Debug: 127.0.0.1"), QStringLiteral("Debug: ") + User,
            QStringLiteral("Debug: ") + QString::number(Port)};
}

// The lines of a login as bob, as the scripted server answers it.
QStringList Login(const QString& Greeting = QStringLiteral("220 Scripted FTP server ready"))
{
    return {Reply(Greeting),        Status("USER bob"), Reply("331 Password required"),
            Status("PASS "),        Reply("230 Logged in"), Status("Connected to 127.0.0.1")};
}

// The agent's own disconnect, then the release of its client at close.
const QStringList Closing{Status("QUIT"),
                          Reply("221 Goodbye"),
                          Status("Request Close Socket"),
                          Status("Disconnected by peer !"),
                          Status("Request Close Socket"),
                          Status("Disconnected !")};

// A port on which nothing listens (a job connecting there says
// MaxRetries=0, or the connect would be tried again without end).
quint16 ClosedPort()
{
    return PlainSocket::freePort();
}

// Waits (30 s at the most) until the server has received a command starting with Prefix.
bool AwaitCommand(const ScriptedFtpServer& Server, const std::string& Prefix)
{
    for (int i = 0; i < 3000; ++i) {
        for (const std::string& line : Server.transcript())
            if (line.rfind(Prefix, 0) == 0)
                return true;
        QThread::msleep(10);
    }
    return false;
}

// Runs a job without files against a server that plays Script and then
// answers the agent's QUIT; the log must read the header, then Lines.
void ExpectSessionLog(FtpScript Script, const QStringList& Lines)
{
    Script.expect("QUIT", "221 Goodbye").waitForClose();
    ScriptedFtpServer server(std::move(Script));
    TAgentRun agent;
    agent.WriteJob(Job(server.port()));
    ASSERT_TRUE(agent.Run({agent.JobPath()}).Ended);
    EXPECT_TRUE(server.waitDone());
    ExpectLog(agent.Log(), Header(server.port()) + Lines);
}

TEST(Program, WithoutArgumentsWritesOneLineAndEndsWithStatus2)
{
    TAgentRun agent;
    const TAgentResult result = agent.Run({});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 2);
    ExpectLog(agent.Log(), {Status("Disconnected by peer !")});
}

// --help (-h) and --version answer on standard output and touch no file; an
// option that names no file is refused, with the usage, and so is --report
// without a file; a job file whose name starts with "-" is still a job file.
TEST(Program, CommandLineOptions)
{
    const QString usage = "Usage: kolbrex [--headless] [--quiet | --progress] [--report FILE] JOBFILE [LANGUAGE]\n"
                          "       kolbrex -h | --help | --version\n";
    TAgentRun agent;
    const TAgentResult help = agent.Run({"--help", "1"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_TRUE(help.Output.startsWith(usage)) << help.Output.toStdString();
    const TAgentResult h = agent.Run({"-h"});
    EXPECT_EQ(h.ExitCode, 0);
    EXPECT_EQ(h.Output, help.Output);
    EXPECT_TRUE(help.Output.contains("\n  " + agent.Folder() + "\n  (beside the program"))
        << help.Output.toStdString();

    const TAgentResult version = agent.Run({"--version"});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_EQ(version.Output, "kolbrex " KOLBREX_VERSION "\n");

    const TAgentResult unknown = agent.Run({"--frobnicate", "job.ini"});
    EXPECT_EQ(unknown.ExitCode, 2);
    EXPECT_TRUE(unknown.Output.isEmpty());
    EXPECT_EQ(unknown.Errors,
              "kolbrex: unknown option \"--frobnicate\" and no job file of that name (see kolbrex --help)\n" + usage);
    // After the run's options, the job file's place is where an unknown one is found.
    const TAgentResult afterOptions = agent.Run({"--headless", "--quiet", "--frobnicate", "job.ini"});
    EXPECT_EQ(afterOptions.ExitCode, 2);
    EXPECT_EQ(afterOptions.Errors, unknown.Errors);
    for (const QStringList& arguments : {QStringList{"--report"}, QStringList{"--quiet", "--report="}}) {
        const TAgentResult noReportFile = agent.Run(arguments);
        EXPECT_EQ(noReportFile.ExitCode, 2);
        EXPECT_EQ(noReportFile.Errors, "kolbrex: --report needs a file name (see kolbrex --help)\n" + usage);
    }
    EXPECT_TRUE(help.Errors.isEmpty() && h.Errors.isEmpty() && version.Errors.isEmpty());
    EXPECT_EQ(QDir(agent.Folder()).entryList(QDir::Files | QDir::Hidden), QStringList{"kolbrex"});

    // Run from its own folder, "-job.ini" names the job file there.
    TAgentRun::WriteFile(agent.Path("-job.ini"),
                         QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nMaxRetries=0\n").arg(ClosedPort()).toUtf8());
    const TAgentResult dashed = agent.Run({"-job.ini"});
    EXPECT_EQ(dashed.ExitCode, 4);
    EXPECT_TRUE(agent.Log().join('\n').contains("Connect error")) << agent.Log().join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(agent.Path("-job.ini")));
}

TEST(Program, MissingJobFileIsNoJob)
{
    TAgentRun agent;
    const TAgentResult result = agent.Run({agent.Path("nothing.ini")});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 2);
    ExpectLog(agent.Log(), {Status("Disconnected by peer !")});
}

TEST(Program, UnreachableHostLogsTheConnectErrorTwice)
{
    TAgentRun agent;
    const quint16 port = ClosedPort();
    agent.WriteJob(QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nMaxRetries=0\n").arg(port));
    const TAgentResult result = agent.Run({agent.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 4);
    ExpectLog(agent.Log(), Header(port, {}) + QStringList{Status("Connect error: Connection Failed"),
                                                          Status("Connect error: Connection Failed"),
                                                          Status("Request Close Socket"),
                                                          Status("Disconnected by peer !")});
    EXPECT_FALSE(QFile::exists(agent.JobPath()));
}

// The classic address parser stops at a blank and would connect to what
// stands before it: a host with blanks in it is no host at all.
TEST(Program, HostWithBlanksIsAnInvalidHost)
{
    PlainSocket listener = PlainSocket::listenOn();
    for (const QString host : {"127.0.0.1 extra", "127.0. 0.1", "127.0.0.1\textra"}) {
        SCOPED_TRACE(host.toStdString());
        TAgentRun agent;
        agent.WriteJob(QStringLiteral("[FTP]\nHost=%1\nPort=%2\nUserID=bob\nPassword=secret\nTimeOut=3000\n")
                           .arg(host)
                           .arg(listener.localPort()));
        const TAgentResult result = agent.Run({agent.JobPath()});
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 4);
        ExpectLog(agent.Log(), {"Debug: " + host, "Debug: bob", "Debug: " + QString::number(listener.localPort()),
                                Status("Invalid Host!"), Status("Connect error: Null Remote Address"),
                                Status("Connect error: Null Remote Address"), Status("Request Close Socket"),
                                Status("Disconnected by peer !")});
        PlainSocket accepted;
        EXPECT_EQ(listener.accept(accepted, 0ms), PlainSocket::Result::TimedOut);
    }
}

TEST(Program, ConnectAndDisconnect)
{
    FtpScript script;
    script.greet().login("bob", "secret").expect("QUIT", "221 Goodbye").waitForClose();
    ScriptedFtpServer server(std::move(script));
    TAgentRun agent;
    agent.WriteJob(Job(server.port()));

    const TAgentResult result = agent.Run({agent.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(server.failures().empty());
    EXPECT_EQ(result.ExitCode, 0); // an empty list is a job done
    ExpectLog(agent.Log(), Header(server.port()) + Login() + Closing);
    EXPECT_FALSE(QFile::exists(agent.JobPath()));
    // The first run stores the design position.
    const QString placement = QString::fromUtf8(TAgentRun::ReadFile(agent.PlacementPath()));
    EXPECT_TRUE(placement.contains("[Agent]") && placement.contains("Left=208") && placement.contains("Top=196"))
        << placement.toStdString();
}

// Headless, the agent runs the job itself; with a screen, the window program
// beside it does, and the log is the same.
TEST(Program, WithAScreenTheWindowProgramRunsTheJob)
{
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window);
        FtpScript script;
        script.greet().login("bob", "secret").expect("QUIT").delay(1s).reply("221 Goodbye").waitForClose();
        ScriptedFtpServer server(std::move(script));
        TAgentRun agent;
        if (window)
            agent.UseWindow();
        agent.WriteJob(Job(server.port()));
        QString program;
        const TAgentResult result = agent.Run({agent.JobPath()}, false, [&](qint64 Pid) {
            if (AwaitCommand(server, "QUIT"))
                program = QFileInfo(QStringLiteral("/proc/%1/exe").arg(Pid)).symLinkTarget();
        });
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 0);
        EXPECT_EQ(QFileInfo(program).fileName(), window ? "kolbrex-window" : "kolbrex");
        ExpectLog(agent.Log(), Header(server.port()) + Login() + Closing);
    }
}

// Finished, as the job file holds it while the agent waits for the QUIT reply.
TEST(Program, FinishedMarksTheEndOfTheTransferRoutine)
{
    for (const auto& [type, finished, exitCode] : std::initializer_list<std::tuple<const char*, const char*, int>>{
             {"1", "Finished=1", 0}, {"256", "Finished=0", 1}}) {
        SCOPED_TRACE(type);
        FtpScript script;
        script.greet().login("bob", "secret").expect("QUIT").delay(1s).reply("221 Goodbye").waitForClose();
        ScriptedFtpServer server(std::move(script));
        TAgentRun agent;
        agent.WriteJob(Job(server.port(), QStringLiteral("[Files]\r\nType=%1\r\nNum=0\r\n").arg(type)));
        QByteArray during;
        const TAgentResult result = agent.Run({agent.JobPath()}, false, [&](qint64) {
            if (AwaitCommand(server, "QUIT"))
                during = TAgentRun::ReadFile(agent.JobPath());
        });
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, exitCode);
        EXPECT_TRUE(during.contains(finished)) << during.toStdString();
        EXPECT_FALSE(QFile::exists(agent.JobPath()));
        if (exitCode == 1)
            ExpectLog(agent.Log(), Header(server.port()) + Login()
                                       + QStringList{Status("Transfer error: Range check error")} + Closing);
    }
}

// A termination while the server has not answered USER: nobody logged in, so
// the log must not say "Connected to"; the job is interrupted, not done, and
// its file stays unfinished for the next run.
TEST(Program, TerminationDuringTheLoginIsNoConnection)
{
    FtpScript script;
    script.greet().expect("USER bob").waitForClose();
    ScriptedFtpServer server(std::move(script));
    TAgentRun agent;
    agent.WriteJob(Job(server.port(), QStringLiteral("[Files]\r\nType=0\r\nNum=0\r\n")));
    const TAgentResult result = agent.Run({agent.JobPath()}, false, [&](qint64 Pid) {
        if (AwaitCommand(server, "USER"))
            ::kill(pid_t(Pid), SIGTERM);
    });
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 3);
    const QStringList log = agent.Log();
    EXPECT_TRUE(log.filter("Connected to").isEmpty()) << log.join('\n').toStdString();
    EXPECT_FALSE(log.filter("Connect error: ").isEmpty()) << log.join('\n').toStdString();
    EXPECT_EQ(log.filter(QRegularExpression(" \\[TRANSFER\\]: Interrupted; the job file stays for the next run$")).size(), 1)
        << log.join('\n').toStdString();
    EXPECT_TRUE(TAgentRun::ReadFile(agent.JobPath()).contains("Finished=0"));
    EXPECT_EQ(result.Errors, "kolbrex: Interrupted; the job file stays for the next run; log: " + agent.LogPath() + "\n");
}

// The caption before the job loads is the window's own, with nothing added
// by the window system. A job file that is a pipe holds the program in its
// first read of it: the window exists then, and no job has been loaded.
TEST(Program, CaptionBeforeTheJobLoads)
{
    QProcess xvfb;
    xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    ASSERT_TRUE(xvfb.waitForStarted(10000));
    QByteArray number;
    while (!number.contains('\n') && xvfb.waitForReadyRead(10000))
        number += xvfb.readAllStandardOutput();
    ASSERT_TRUE(number.contains('\n')) << "Xvfb gave no display";
    const QString display = ":" + QString::fromLatin1(number.trimmed());

    TAgentRun agent;
    agent.UseWindow(display);
    ASSERT_EQ(::mkfifo(QFile::encodeName(agent.JobPath()).constData(), 0600), 0);
    QString caption;
    const TAgentResult result = agent.Run({agent.JobPath()}, false, [&](qint64) {
        // Bounded in time, not in tries: each look starts a process, slow on a busy machine.
        QElapsedTimer looking;
        looking.start();
        while (caption.isEmpty() && looking.elapsed() < 20000) {
            QProcess tree;
            tree.start("xwininfo", {"-display", display, "-root", "-tree"});
            tree.waitForFinished(10000);
            for (const QString& line : QString::fromUtf8(tree.readAllStandardOutput()).split('\n'))
                if (line.contains("FTP Transfer"))
                    caption = line.section('"', 1, 1);
            if (caption.isEmpty())
                QThread::msleep(50);
        }
        // Once the program waits in its read, a writer that comes and goes
        // lets the read end, empty.
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::open(QFile::encodeName(agent.JobPath()).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            QThread::msleep(10);
        }
    });
    xvfb.terminate();
    xvfb.waitForFinished(10000);
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 2); // a pipe is no job file
    EXPECT_EQ(caption, "FTP Transfer agent...");
}

// A port may be written in hexadecimal; one that is no number at all is a
// job error, never the default port, where whatever listens would get the login.
TEST(Program, PortTakesHexadecimalAndRefusesWhatIsNoNumber)
{
    for (const auto& [text, number] : {std::pair{"0x15", true}, {"$15", true}, {"0x", false}, {"abc", false}}) {
        SCOPED_TRACE(text);
        TAgentRun agent;
        agent.WriteJob(QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nTimeOut=2000\nMaxRetries=0\n").arg(text));
        ASSERT_TRUE(agent.Run({agent.JobPath()}).Ended);
        const QStringList log = agent.Log();
        ASSERT_GE(log.size(), 3);
        if (number)
            EXPECT_EQ(log[2], "Debug: 21") << log.join('\n').toStdString();
        else
            EXPECT_FALSE(log.filter(QStringLiteral("Invalid job file: Port=%1 is not a port (1..65535)").arg(text)).isEmpty())
                << log.join('\n').toStdString();
    }
}

// The stored position is left alone, file and time, when the window keeps it
// (and a hidden job's off-screen one is never stored).
TEST(Program, UnchangedOrHiddenPositionIsNotWritten)
{
    for (const char* hide : {"1", "0"}) {
        SCOPED_TRACE(hide);
        TAgentRun agent;
        const QByteArray placement = "[Agent]\nLeft=10\nTop=20\n";
        TAgentRun::WriteFile(agent.PlacementPath(), placement);
        const QDateTime written = QDateTime::currentDateTimeUtc().addDays(-1);
        {
            QFile file(agent.PlacementPath());
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.setFileTime(written, QFileDevice::FileModificationTime));
        }
        agent.WriteJob(QStringLiteral("[FTP]\nHideForm=%1\nHost=127.0.0.1\nPort=%2\nMaxRetries=0\n").arg(hide).arg(ClosedPort()));
        const TAgentResult result = agent.Run({agent.JobPath()});
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 4);
        EXPECT_EQ(TAgentRun::ReadFile(agent.PlacementPath()), placement);
        EXPECT_EQ(QFileInfo(agent.PlacementPath()).lastModified().toUTC(), written);
        EXPECT_FALSE(QFile::exists(agent.JobPath()));
    }
}

TEST(Program, LanguageArgument)
{
    const QString refusal = QStringLiteral("Value must not be higher than\nnumber of available languages.");
    for (const auto& [argument, refused] : std::initializer_list<std::pair<const char*, bool>>{
             {"2", true}, {"9", true}, {"1", false}, {"0", false}, {"x", false}, {"1x", false}, {"300", false}}) {
        SCOPED_TRACE(argument);
        TAgentRun agent;
        const TAgentResult result = agent.Run({agent.Path("nothing.ini"), argument});
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 2);
        EXPECT_EQ(result.Errors.contains(refusal), refused) << result.Errors.toStdString();
    }
}

TEST(Program, Code421AndReplyCode400AreReported)
{
    FtpScript script;
    script.greet("421 Too busy, come back later").expect("USER bob", "400 Odd but passing");
    const QString terminated = QStringLiteral("FTP-connection was terminated (Code: 421)!");
    // ReplyCode takes the 400 after its line has been reported.
    ExpectSessionLog(std::move(script), QStringList{Reply("421 Too busy, come back later"), terminated,
                                                    Status("USER bob"), Reply("400 Odd but passing"),
                                                    Status("Connected to 127.0.0.1"), Status("QUIT"), terminated}
                                            + Closing.mid(1));
}

TEST(Program, TheGreetingOfVespinIsNoted)
{
    FtpScript script;
    script.greet("220-Quorvante's Vespin ready\r\n 220 quorvante's vespin ready\r\n220 quorvante's vespin READY")
        .login("bob", "secret");
    const QStringList login = Login("220 quorvante's vespin READY");
    ExpectSessionLog(std::move(script),
                     QStringList{Reply("220-Quorvante's Vespin ready"), Reply(" 220 quorvante's vespin ready"),
                                 login[0],
                                 DT + QStringLiteral("  [Quorvante's \"Vespin\" is the remote FTP Server!]")}
                         + login.mid(1) + Closing);
}

TEST(Program, ReadOnlyJobFileIsAConnectError)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as nobody";
    TAgentRun agent;
    // The job lies in a folder that nobody may read but not write.
    ASSERT_TRUE(QDir(agent.Folder()).mkdir("jobs"));
    const QString job = agent.Path("jobs/job.ini");
    TAgentRun::WriteFile(job, QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nMaxRetries=0\n").arg(ClosedPort()).toUtf8());
    QFile::setPermissions(agent.Path("jobs"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                  | QFile::ReadOther | QFile::ExeOther);
    const TAgentResult result = agent.Run({job}, true);
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 1);
    // Refused before any connection: logged once, by the caller.
    const QStringList log = agent.Log();
    ASSERT_EQ(log.size(), 5) << log.join('\n').toStdString();
    ExpectLog(log.mid(3), {Status("Connect error: Unable to write to ") + job, Status("Disconnected by peer !")});
}

TEST(Program, EndsWhenTheLogCannotBeWritten)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as nobody";
    TAgentRun agent;
    FtpScript script;
    script.greet().answerDefaults();
    ScriptedFtpServer server(std::move(script));
    // The job is somewhere nobody may write; the program's folder is not.
    QTemporaryDir jobs;
    QFile::setPermissions(jobs.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                           | QFile::WriteOther | QFile::ExeOther);
    const QString job = jobs.filePath("job.ini");
    TAgentRun::WriteFile(job, Job(server.port()).toUtf8());
    QFile::setPermissions(job, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther);
    QFile::setPermissions(agent.Folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                              | QFile::ExeOther);
    // Nor is the state folder it then turns to.
    agent.SetEnv("STATE_DIRECTORY", agent.Path("state"));
    const TAgentResult result = agent.Run({job}, true);
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_FALSE(QFile::exists(agent.LogPath()));
    EXPECT_FALSE(QFile::exists(agent.Path("state/transfer.log")));
    EXPECT_FALSE(QFile::exists(job));
    // Nobody would learn why otherwise: one line says it.
    const QRegularExpression said("^Unable to write to /\\S*/transfer\\.log: \\S.*$", QRegularExpression::MultilineOption);
    EXPECT_TRUE(said.match(result.Errors).hasMatch()) << result.Errors.toStdString();
    EXPECT_EQ(result.Errors.count("Unable to write to "), 1);
}

// A copy in a folder its user may not write keeps the log, the listing and the
// window position in the state folder: the service's, else the user's.
int ModeOf(const QString& Path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(Path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

TEST(Program, KeepsItsFilesInTheStateFolderWhenItsOwnIsClosed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as nobody";
    for (const bool service : {true, false}) {
        SCOPED_TRACE(service ? "STATE_DIRECTORY" : "HOME");
        FtpScript script;
        script.greet().login("bob", "secret").expectPort().expectTransfer("LIST *.bin", {.content = ""});
        script.expect("QUIT", "221 Goodbye").waitForClose();
        ScriptedFtpServer server(std::move(script));
        TAgentRun agent;
        QTemporaryDir home;
        QFile::setPermissions(home.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                               | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
        QTemporaryDir jobs;
        QFile::setPermissions(jobs.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                               | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
        const QString job = jobs.filePath("job.ini");
        TAgentRun::WriteFile(job, (Job(server.port()) + "[Files]\nType=0\nNum=1\nFile1=*.bin\nDest1=" + jobs.path())
                                      .toUtf8());
        QFile::setPermissions(job, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther);
        QFile::setPermissions(agent.Folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                  | QFile::ReadOther | QFile::ExeOther);
        agent.SetEnv("HOME", home.path());
        agent.SetEnv("XDG_STATE_HOME", "");
        agent.SetEnv("STATE_DIRECTORY", service ? home.filePath("service") : "");
        const QString state = service ? home.filePath("service") : home.filePath(".local/state/kolbrex");

        // The usual umask: the agent's files are private all the same.
        const mode_t umask = ::umask(022);
        const TAgentResult result = agent.Run({job}, true);
        ::umask(umask);
        ASSERT_TRUE(result.Ended);
        EXPECT_TRUE(server.waitDone());
        EXPECT_EQ(result.ExitCode, 0);
        EXPECT_EQ(ModeOf(state), 0700);
        for (const char* name : {"transfer.log", "Remote.dir", "FTPtfag.ini"}) {
            EXPECT_EQ(ModeOf(state + "/" + name), 0600) << name;
            EXPECT_FALSE(QFile::exists(agent.Path(name))) << name;
        }
        const QByteArray log = TAgentRun::ReadFile(state + "/transfer.log");
        EXPECT_TRUE(log.contains("Connected to 127.0.0.1")) << log.toStdString();
    }
}

} // namespace
