// The spool runner as a whole, with the real agent against pyftpdlib (and a
// stub agent where only the runner's side matters): names that a shell would
// read run as the jobs they are; two runners never run one job twice; a
// stopped runner keeps its interrupted jobs; failing, unreadable and
// half-written jobs are kept (an SFTP job as an FTP one); and a soak of
// restarts against a server that drops transfers ends with every job done
// and every file intact.

#include "../agent/AgentRun.h"

#include <RealFtpServer.h>
#include <RealSshServer.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kolbrex::test;

namespace {

// Starts the built runner as a child process over a spool folder of the test's own and judges it
// from outside: by its journal and exit code, by what is left in the spool and its running and
// failed folders, by the agent's log and by the server's files. A test writes job files that look
// old enough to run, starts one or more runners, waits with Finish() and then reads the results.
// RunSpool() does both steps for a run that is left alone; tests that stop the runner, or replace
// the agent with a stub script, call StartRunner() themselves.
const QString Runner = QStringLiteral(KOLBREX_BINARY_DIR "/src/spool/kolbrex-spool");

struct TSpoolRun
{
    // False when the runner had to be killed at the time limit. Tests assert this first, since the
    // other results say little about such a run.
    bool Ended = false;
    // Stays -1 for a runner that a signal ended, a value no normal exit gives.
    int ExitCode = -1;
    QStringList Lines; // standard error: the runner's journal
};

// The jobs connect passive: pyftpdlib stalls now and then on active data
// connections of several sessions at once, whoever the client.
class Spool : public testing::Test
{
protected:
    Spool() { EXPECT_TRUE(QDir().mkpath(spool_)); }

    QString SpoolPath(const QString& Name) const { return spool_ + u'/' + Name; }

    // A job file, changed long enough ago to run at once.
    static void WriteSettled(const QString& Path, const QByteArray& Text)
    {
        // The time has to be set after the write, which would make the file new again. The runner
        // leaves a file alone that changed within the last 2 seconds; 10 seconds back is well
        // clear of that.
        TAgentRun::WriteFile(Path, Text);
        const timespec past[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(Path).constData(), past, 0);
    }

    // An empty Password means the server's own, so only the failed login passes one. The port goes
    // in first and the three texts together, so a percent sign in a path is not taken for a mark.
    // The upload has no Dest1; tests look for it in the server's home under the source's file
    // name.
    QByteArray Upload(const RealFtpServer& Server, const QString& Source, const QString& Password = {}) const
    {
        return QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\nTimeOut=20000\nPassive=1\n"
                              "[Files]\nType=1\nNum=1\nFile1=%4\n")
            .arg(Server.port())
            .arg(Server.user(), Password.isEmpty() ? Server.password() : Password, Source)
            .toUtf8();
    }

    // Extra lands at the end of the [FTP] section, so it has to hold settings of that section,
    // each with its own line end, as in "Remove Source=1\n". The file arrives in the folder got.
    QByteArray Download(const RealFtpServer& Server, const QString& Remote, const QString& Extra = {}) const
    {
        return QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\nTimeOut=20000\nPassive=1\n%4"
                              "[Files]\nType=0\nNum=1\nFile1=%5\nDest1=%6\n")
            .arg(Server.port())
            .arg(Server.user(), Server.password(), Extra, Remote, agent_.Path("got"))
            .toUtf8();
    }

    // The runner over the spool, started; Prefix runs before it (setpriv).
    std::unique_ptr<QProcess> StartRunner(const QString& Agent, const QStringList& Environment = {},
                                          const QStringList& Prefix = {}) const
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Settings from the shell that runs the tests must not reach the runner: neither a display
        // nor a time limit may change what a test sees.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KOLBREX_SPOOL_MAXTIME"})
            env.remove(QString::fromLatin1(name));
        // Keeps the system's error texts in English, which the check for "Permission denied"
        // relies on.
        env.insert("LC_ALL", "C");
        env.insert("KOLBREX_AGENT", Agent);
        env.insert("STATE_DIRECTORY", agent_.Path("state"));
        // Applied last, so a test can replace any value set above. Each setting is cut at its
        // first equals sign: KOLBREX_SPOOL_JOBS=3 gives the name and 3, and further equals signs
        // stay in the value.
        for (const QString& setting : Environment)
            env.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(agent_.Folder());
        // With a prefix, its first word is the program to start and the runner becomes one of its
        // arguments.
        const QStringList command = Prefix + QStringList{Runner, spool_};
        process->start(command.first(), command.mid(1));
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    static TSpoolRun Finish(QProcess& Process, int LimitMs = 60000)
    {
        TSpoolRun run;
        // waitForFinished() also returns false for a process that has already ended, so the state
        // is asked as well.
        run.Ended = Process.waitForFinished(LimitMs) || Process.state() == QProcess::NotRunning;
        if (!run.Ended) {
            Process.kill();
            Process.waitForFinished(5000);
        }
        run.ExitCode = Process.exitStatus() == QProcess::NormalExit ? Process.exitCode() : -1;
        run.Lines = QString::fromUtf8(Process.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
        return run;
    }

    TSpoolRun RunSpool(const QStringList& Environment = {}, const QStringList& Prefix = {}) const
    {
        auto process = StartRunner(agent_.Binary(), Environment, Prefix);
        return Finish(*process);
    }

    // What the spool holds besides the runner's folders, and what they hold.
    QStringList SpoolEntries(const QString& Folder = {}) const
    {
        QStringList names = QDir(Folder.isEmpty() ? spool_ : Folder)
                                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        if (Folder.isEmpty())
            names.removeIf([](const QString& n) { return n == "running" || n == "failed"; });
        return names;
    }
    // The folders that failed jobs went to, each with its job's name and reason.
    QMap<QString, QByteArray> FailedJobs() const
    {
        QMap<QString, QByteArray> jobs;
        for (const QString& folder : QDir(spool_ + "/failed").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString path = spool_ + "/failed/" + folder;
            const QStringList names = QDir(path).entryList(QDir::Files | QDir::NoDotAndDotDot);
            EXPECT_EQ(names.size(), 1) << path.toStdString();
            if (!names.isEmpty())
                jobs[names.first()] = TAgentRun::ReadFile(path + "/.reason");
        }
        return jobs;
    }
    QByteArray FailedJob(const QString& Name) const
    {
        QDirIterator it(spool_ + "/failed", QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            if (it.next().endsWith(u'/' + Name))
                return TAgentRun::ReadFile(it.filePath());
        return {};
    }
    // A stub agent that adds its job to the file "ran" beside it, then ends done.
    QString RecordingStub() const
    {
        const QString stub = agent_.Path("stub");
        TAgentRun::WriteFile(stub, "#!/bin/sh\ncat \"$1\" >> \"$(dirname \"$0\")/ran\"\nrm -f \"$1\"\n");
        ::chmod(QFile::encodeName(stub).constData(), 0700);
        return stub;
    }
    static QString HostName()
    {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        return QString::fromLocal8Bit(host);
    }
    // The id of a process that has ended.
    static QString DeadProcess()
    {
        QProcess gone;
        gone.start("sleep", {"0"});
        EXPECT_TRUE(gone.waitForStarted());
        const QString pid = QString::number(gone.processId());
        EXPECT_TRUE(gone.waitForFinished());
        return pid;
    }

    // A file of Size random bytes.
    static QByteArray RandomBytes(qsizetype Size)
    {
        QByteArray bytes(Size, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), Size / 4);
        return bytes;
    }

    // Has to stay ahead of spool_, whose initialiser calls agent_.Path(): members are set up in
    // the order of their declaration.
    TAgentRun agent_;
    const QString spool_ = agent_.Path("spool");
};

TEST_F(Spool, NamesAShellWouldReadRunAsTheJobsTheyAreInNameOrder)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    // Read by a shell, several of these would leave a trace: a file X or Y, or a folder Z. Others
    // would be split at a blank, expand to other names or pass for options. Each job uploads a
    // file that contains the job's own name, so a mix-up between jobs shows in the content.
    const QStringList names{"a b.ini", "new\nline", "$(touch X)", "`touch Y`", "a$(mkdir Z)", "[x", "*", "-rf", "x;id"};
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString source = agent_.Path(QStringLiteral("src%1.txt").arg(i));
        TAgentRun::WriteFile(source, names[i].toUtf8());
        WriteSettled(SpoolPath(names[i]), Upload(server, source));
    }
    // None of these is a job, and none keeps the runner from ending.
    WriteSettled(SpoolPath(".half-written"), "[FTP]\n");
    ASSERT_TRUE(QDir().mkdir(SpoolPath("folder")));
    ASSERT_TRUE(QFile::link(agent_.Path("src0.txt"), SpoolPath("link")));
    ASSERT_TRUE(QFile::link(agent_.Path("nowhere"), SpoolPath("dangling")));

    const TSpoolRun run = RunSpool({"KOLBREX_SPOOL_JOBS=3"});
    ASSERT_TRUE(run.Ended);
    EXPECT_EQ(run.ExitCode, 0);
    const std::string journal = run.Lines.join(u'\n').toStdString();
    QStringList sorted = names;
    // Compares bytes, as the names are stored on disk. The order here begins with $(touch X), *,
    // -rf, [x and `touch Y`, and "a b.ini" comes before "a$(mkdir Z)" because a blank is 32 and a
    // dollar sign 36.
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    QStringList started;
    for (const QString& line : run.Lines)
        if (line.contains(": started (process "))
            started << line.section(QStringLiteral(": started (process "), 0, 0);
    // The journal writes a line break in a name as a backslash and an n, so that each job keeps to
    // one line.
    QStringList shown = sorted;
    shown.replaceInStrings("\n", "\\n");
    // Three jobs may run at once, but they still have to start in name order.
    EXPECT_EQ(started, shown) << journal;
    EXPECT_EQ(run.Lines.filter(": exit status 0").size(), names.size()) << journal;
    for (qsizetype i = 0; i < names.size(); ++i)
        EXPECT_EQ(TAgentRun::ReadFile(server.home() + QStringLiteral("/src%1.txt").arg(i)), names[i].toUtf8());
    EXPECT_EQ(SpoolEntries(), (QStringList{".half-written", "dangling", "folder", "link"}));
    EXPECT_TRUE(SpoolEntries(spool_ + "/running").isEmpty());
    EXPECT_TRUE(SpoolEntries(spool_ + "/failed").isEmpty());
    // Looks both in the runner's working folder and in the spool, as a command could have run in
    // either.
    for (const char* made : {"X", "Y", "Z"}) {
        EXPECT_FALSE(QFile::exists(agent_.Path(made)));
        EXPECT_FALSE(QFile::exists(SpoolPath(made)));
    }
    // Each run's log opens with a line naming its job file and process.
    QStringList headers = QString::fromUtf8(TAgentRun::ReadFile(agent_.LogPath())).split("\r\n");
    headers.removeIf([](const QString& line) { return !TAgentRun::IsJobHeader(line); });
    EXPECT_EQ(headers.size(), names.size());
    for (const QString& line : run.Lines.filter(": started (process ")) {
        // Cuts the number out of the journal line: "(process 4711)" gives 4711. Exactly one header
        // in the agent's log must name it, which ties each started line to an agent that really
        // ran.
        const QString pid = line.section(QStringLiteral("(process "), 1).chopped(1);
        EXPECT_EQ(headers.filter(QStringLiteral("/job (process %1)").arg(pid)).size(), 1) << line.toStdString();
    }
}

TEST_F(Spool, FailingUnreadableAndHalfWrittenJobsAreKept)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    TAgentRun::WriteFile(agent_.Path("good.txt"), "good");
    TAgentRun::WriteFile(agent_.Path("half.txt"), "half");
    const QByteArray badLogin = Upload(server, agent_.Path("good.txt"), "wrong");
    WriteSettled(SpoolPath("good.ini"), Upload(server, agent_.Path("good.txt")));
    WriteSettled(SpoolPath("bad-login.ini"), badLogin);
    WriteSettled(SpoolPath("locked.ini"), "[FTP]\nPassword=secret\n");
    // The runner runs as nobody: every job but locked.ini is handed to it.
    const QByteArray half = Upload(server, agent_.Path("half.txt"));
    const qsizetype cut = half.indexOf("[Files]");
    TAgentRun::WriteFile(SpoolPath("half.ini"), half.left(cut));
    for (const QString& name : {QString(), QStringLiteral("/good.ini"), QStringLiteral("/bad-login.ini"), QStringLiteral("/half.ini")})
        ASSERT_EQ(::chown(QFile::encodeName(spool_ + name).constData(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(SpoolPath("locked.ini")).constData(), 0600), 0);

    auto runner = StartRunner(agent_.Binary(), {},
                              {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    // The writer finishes the file in place a second later.
    QThread::msleep(1000);
    {
        QFile file(SpoolPath("half.ini"));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(half.mid(cut));
    }
    const TSpoolRun run = Finish(*runner);
    ASSERT_TRUE(run.Ended);
    EXPECT_EQ(run.ExitCode, 0);
    const std::string journal = run.Lines.join(u'\n').toStdString();
    EXPECT_EQ(run.Lines.filter("half.ini: waits: changed within the last 2 seconds").size(), 1) << journal;
    EXPECT_EQ(TAgentRun::ReadFile(server.home() + "/good.txt"), "good");
    EXPECT_EQ(TAgentRun::ReadFile(server.home() + "/half.txt"), "half") << journal;

    EXPECT_TRUE(SpoolEntries().isEmpty()) << SpoolEntries().join(", ").toStdString();
    const QMap<QString, QByteArray> failed = FailedJobs();
    EXPECT_EQ(failed.keys(), (QStringList{"bad-login.ini", "locked.ini"})) << journal;
    EXPECT_EQ(failed.value("locked.ini"), "cannot be read: Permission denied\n");
    EXPECT_EQ(FailedJob("locked.ini"), "[FTP]\nPassword=secret\n");
    EXPECT_TRUE(failed.value("bad-login.ini").startsWith("exit status 4; kolbrex: Connect error: 530 "))
        << failed.value("bad-login.ini").toStdString();
    EXPECT_EQ(FailedJob("bad-login.ini"), badLogin); // as it came, without the agent's Finished=0
    // Folders 0700, files 0600.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(spool_ + "/failed").constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    QDirIterator it(spool_ + "/failed", QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        ASSERT_EQ(::stat(QFile::encodeName(it.next()).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << it.filePath().toStdString();
    }
}

TEST_F(Spool, TwoRunnersOnOneSpoolRunEachJobOnce)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    QStringList names;
    for (int i = 0; i < 16; ++i) {
        const QString source = agent_.Path(QStringLiteral("src%1.txt").arg(i));
        TAgentRun::WriteFile(source, source.toUtf8());
        // Two digits with a leading zero make the text order the same as the number order:
        // job02.ini sorts before job10.ini. The comparison with the sorted list below needs this.
        names << QStringLiteral("job%1.ini").arg(i, 2, 10, QChar(u'0'));
        WriteSettled(SpoolPath(names.last()), Upload(server, source));
    }
    auto first = StartRunner(agent_.Binary(), {"KOLBREX_SPOOL_JOBS=2"});
    auto second = StartRunner(agent_.Binary(), {"KOLBREX_SPOOL_JOBS=2"});
    // Both runners are started before either is waited for, so they compete for the same sixteen
    // jobs.
    const TSpoolRun one = Finish(*first), two = Finish(*second);
    ASSERT_TRUE(one.Ended && two.Ended);
    EXPECT_EQ(one.ExitCode, 0);
    EXPECT_EQ(two.ExitCode, 0);
    QStringList started = (one.Lines + two.Lines).filter(": started (process ");
    for (QString& line : started)
        line = line.section(u':', 0, 0);
    started.sort();
    const std::string journal = (one.Lines + QStringList{"----"} + two.Lines).join(u'\n').toStdString();
    // Equal lists prove both halves at once: a job run twice would appear twice, and one that was
    // passed over would be missing.
    EXPECT_EQ(started, names) << journal;
    EXPECT_TRUE(SpoolEntries().isEmpty()) << journal;
    EXPECT_TRUE(FailedJobs().isEmpty()) << journal;
}

TEST_F(Spool, AStoppedRunnerKeepsTheInterruptedDownloadForTheNextRun)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib, {.downloadRate = 1 << 20});
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const QByteArray original = RandomBytes(4 << 20);
    TAgentRun::WriteFile(server.home() + "/big.bin", original);
    const QByteArray job = Download(server, "big.bin", "Remove Source=1\n");
    WriteSettled(SpoolPath("big.ini"), job);
    const QString local = agent_.Path("got/big.bin");

    auto runner = StartRunner(agent_.Binary());
    QElapsedTimer clock;
    clock.start();
    while (QFileInfo(local + ".kolbrex-part").size() < (1 << 20) && clock.elapsed() < 60000)
        QThread::msleep(20);
    ASSERT_GE(QFileInfo(local + ".kolbrex-part").size(), 1 << 20);
    // Whatever else comes, it waits for its agent.
    for (const int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1})
        ::kill(pid_t(runner->processId()), signal);
    const TSpoolRun stopped = Finish(*runner);
    ASSERT_TRUE(stopped.Ended);
    EXPECT_EQ(stopped.ExitCode, 0);
    const std::string journal = stopped.Lines.join(u'\n').toStdString();
    EXPECT_EQ(stopped.Lines.filter("big.ini: exit status 3").size(), 1) << journal;
    EXPECT_EQ(stopped.Lines.filter("big.ini: back in the spool").size(), 1) << journal;
    // The job waits with Finished=0; the part so far waits beside the file's
    // name, not under it.
    EXPECT_EQ(SpoolEntries(), QStringList{"big.ini"});
    const QByteArray kept = TAgentRun::ReadFile(SpoolPath("big.ini"));
    EXPECT_TRUE(kept.contains("Finished=0")) << kept.toStdString();
    EXPECT_FALSE(kept.contains("Finished=1"));
    EXPECT_FALSE(QFile::exists(local));
    const QByteArray part = TAgentRun::ReadFile(local + ".kolbrex-part");
    EXPECT_GE(part.size(), 1 << 20);
    EXPECT_TRUE(original.startsWith(part));
    EXPECT_TRUE(QFile::exists(server.home() + "/big.bin"));
    QStringList log = QString::fromUtf8(TAgentRun::ReadFile(agent_.LogPath())).split("\r\n");
    EXPECT_EQ(log.filter("Download [TRANSFER]: Interrupted, the part so far kept for the next run  " + local + ".kolbrex-part").size(), 1);
    EXPECT_EQ(log.filter(" [TRANSFER]: Interrupted; the job file stays for the next run").size(), 1);

    // The next run resumes from that part.
    const TSpoolRun again = RunSpool();
    ASSERT_TRUE(again.Ended);
    EXPECT_EQ(again.ExitCode, 0) << again.Lines.join(u'\n').toStdString();
    EXPECT_EQ(TAgentRun::ReadFile(local), original);
    EXPECT_FALSE(QFile::exists(local + ".kolbrex-part"));
    log = QString::fromUtf8(TAgentRun::ReadFile(agent_.LogPath())).split("\r\n");
    EXPECT_EQ(log.filter("Download [TRANSFER]: Resuming from the part an interrupted run kept  " + local).size(), 1);
    EXPECT_EQ(log.filter(" [TRANSFER]: REST ").size(), 1) << log.join(u'\n').toStdString();
    EXPECT_FALSE(QFile::exists(server.home() + "/big.bin"));
    EXPECT_TRUE(SpoolEntries().isEmpty());
    EXPECT_TRUE(FailedJobs().isEmpty());
}

// The same for a job over SFTP, against sshd: the job's own rate limit
// holds the transfer back, so that the stop comes while it is under way.
TEST_F(Spool, AStoppedRunnerKeepsAnInterruptedSftpDownloadForTheNextRun)
{
    RealSshServer server(RealSshServer::Kind::OpenSsh);
    if (!server.started() && server.error().endsWith("not installed"))
        GTEST_SKIP() << server.error().toStdString();
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const QByteArray original = RandomBytes(64 << 20);
    const QString remote = server.home() + "/big.bin";
    TAgentRun::WriteFile(remote, original);
    server.giveToUser(remote);
    const QString local = agent_.Path("got/big.bin");
    WriteSettled(SpoolPath("big.ini"),
                 QStringLiteral("[FTP]\nProtocol=SFTP\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\n"
                                "KnownHosts=%4\nTimeOut=20000\nRemove Source=1\nRateLimit=16M\n"
                                "[Files]\nType=0\nNum=1\nFile1=big.bin\nDest1=%5\n")
                     .arg(server.port())
                     .arg(server.user(), server.password(), server.knownHostsFile(), agent_.Path("got"))
                     .toUtf8());

    auto runner = StartRunner(agent_.Binary());
    QElapsedTimer clock;
    clock.start();
    while (QFileInfo(local + ".kolbrex-part").size() < (1 << 20) && clock.elapsed() < 60000)
        QThread::msleep(1);
    ::kill(pid_t(runner->processId()), SIGTERM);
    const TSpoolRun stopped = Finish(*runner);
    ASSERT_TRUE(stopped.Ended);
    const std::string journal = stopped.Lines.join(u'\n').toStdString();
    ASSERT_EQ(stopped.Lines.filter("big.ini: back in the spool").size(), 1) << journal;
    EXPECT_FALSE(QFile::exists(local));
    const QByteArray part = TAgentRun::ReadFile(local + ".kolbrex-part");
    EXPECT_GE(part.size(), 1 << 20);
    EXPECT_LT(part.size(), original.size());
    EXPECT_TRUE(original.startsWith(part));
    EXPECT_TRUE(QFile::exists(remote));

    const TSpoolRun again = RunSpool();
    ASSERT_TRUE(again.Ended);
    EXPECT_EQ(again.ExitCode, 0) << again.Lines.join(u'\n').toStdString();
    EXPECT_TRUE(TAgentRun::ReadFile(local) == original);
    EXPECT_FALSE(QFile::exists(local + ".kolbrex-part"));
    const QStringList log = QString::fromUtf8(TAgentRun::ReadFile(agent_.LogPath())).split("\r\n");
    EXPECT_EQ(log.filter("Download [TRANSFER]: Resuming from the part an interrupted run kept  " + local).size(), 1)
        << log.join(u'\n').toStdString();
    EXPECT_FALSE(QFile::exists(remote));
    EXPECT_TRUE(SpoolEntries().isEmpty());
    EXPECT_TRUE(FailedJobs().isEmpty());
}

TEST_F(Spool, AJobPastItsTimeIsInterruptedAndFails)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib, {.downloadRate = 1 << 20});
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    // Eight MiB from the slowed server take far longer than the 2 seconds allowed below.
    TAgentRun::WriteFile(server.home() + "/big.bin", RandomBytes(8 << 20));
    const QByteArray job = Download(server, "big.bin");
    WriteSettled(SpoolPath("slow.ini"), job);
    TAgentRun::WriteFile(agent_.Path("quick.txt"), "quick");
    // The name sorts after slow.ini, so this job comes second.
    WriteSettled(SpoolPath("t-quick.ini"), Upload(server, agent_.Path("quick.txt")));

    const TSpoolRun run = RunSpool({"KOLBREX_SPOOL_MAXTIME=2"});
    ASSERT_TRUE(run.Ended);
    EXPECT_EQ(run.ExitCode, 0);
    const std::string journal = run.Lines.join(u'\n').toStdString();
    EXPECT_EQ(run.Lines.filter("slow.ini: still running after KOLBREX_SPOOL_MAXTIME=2 seconds: interrupted").size(), 1)
        << journal;
    // The agent ends with status 3, just as when the runner is stopped, but here the job goes to
    // failed and not back to the spool, where it would run into the same limit again. The agent's
    // own last message is quoted in the reason as it stands.
    EXPECT_EQ(FailedJobs().value("slow.ini"),
              "exit status 3, interrupted after KOLBREX_SPOOL_MAXTIME=2 seconds; kolbrex: Interrupted; the job file "
              "stays for the next run; log: " + agent_.LogPath().toUtf8() + "\n");
    // The failed copy is the job as it was handed in, without the mark an interrupted agent adds.
    EXPECT_EQ(FailedJob("slow.ini"), job);
    EXPECT_EQ(TAgentRun::ReadFile(server.home() + "/quick.txt"), "quick"); // the slot went on to the next job
    EXPECT_TRUE(SpoolEntries().isEmpty());
}

// A stub agent that ends as its job file says, so each ending is seen
// through the runner alone.
TEST_F(Spool, EachEndingOfAnAgentSettlesItsJob)
{
    const QString stub = agent_.Path("stub");
    // The first line of the job file picks the ending. "done" and "fails" delete the job file as
    // they go, "interrupted" adds a line to it, and "killed" leaves it untouched and kills its own
    // shell.
    TAgentRun::WriteFile(stub, "#!/bin/sh\n"
                               "read -r how < \"$1\"\n"
                               "case $how in\n"
                               "done) rm -f \"$1\"; exit 0 ;;\n"
                               "fails) echo 'kolbrex: *** Failed  Reply Timed Out (a.bin); log: x' >&2; rm -f \"$1\"; exit 1 ;;\n"
                               "interrupted) echo 'Finished=0' >> \"$1\"; exit 3 ;;\n"
                               "killed) kill -9 $$ ;;\n"
                               "esac\n");
    ::chmod(QFile::encodeName(stub).constData(), 0700);
    const QStringList hows{"done", "fails", "interrupted", "killed"};
    for (const QString& how : hows)
        WriteSettled(SpoolPath(how), how.toUtf8() + "\n");

    // Not RunSpool(), which uses the real agent.
    auto runner = StartRunner(stub);
    const TSpoolRun run = Finish(*runner);
    ASSERT_TRUE(run.Ended);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(SpoolEntries(), QStringList{"interrupted"}) << run.Lines.join(u'\n').toStdString();
    // An interrupted job goes back with what the agent wrote into it, so the next run can see the
    // mark.
    EXPECT_EQ(TAgentRun::ReadFile(SpoolPath("interrupted")), "interrupted\nFinished=0\n");
    const QMap<QString, QByteArray> failed = FailedJobs();
    // The stub deleted the job file of "fails" before it ended, yet FailedJobs() expects one in
    // its folder, so the runner has to hold a copy from before the run.
    EXPECT_EQ(failed.keys(), (QStringList{"fails", "killed"}));
    EXPECT_EQ(failed.value("fails"), "exit status 1; kolbrex: *** Failed  Reply Timed Out (a.bin); log: x\n");
    EXPECT_EQ(failed.value("killed"), "killed by signal 9 (KILL)\n");
    EXPECT_EQ(FailedJob("killed"), "killed\n");
    EXPECT_TRUE(SpoolEntries(spool_ + "/running").isEmpty());
}

TEST_F(Spool, OnlyClaimsOfThisMachineWithRunnerAndAgentGoneGoBack)
{
    const QString stub = RecordingStub();
    const QString host = HostName();
    const QString dead = DeadProcess();
    const QString alive = QString::number(::getpid());
    struct Claim
    {
        QString Folder;
        QString Record;
        bool GoesBack;
    };
    const std::vector<Claim> claims{
        {"dead-runner", QStringLiteral("host %1\nrunner %2 0\n").arg(host, dead), true},
        {"dead-both", QStringLiteral("host %1\nrunner %2 0\nagent %2 0\n").arg(host, dead), true},
        {"live-runner", QStringLiteral("host %1\nrunner %2 0\n").arg(host, alive), false},
        {"live-agent", QStringLiteral("host %1\nrunner %2 0\nagent %3 0\n").arg(host, dead, alive), false},
        {"other-host", QStringLiteral("host elsewhere.example\nrunner %1 0\n").arg(dead), false},
        {"no-record", QString(), false},
    };
    for (const Claim& claim : claims) {
        const QString folder = spool_ + "/running/" + claim.Folder;
        ASSERT_TRUE(QDir().mkpath(folder));
        if (!claim.Record.isEmpty())
            TAgentRun::WriteFile(folder + "/.claim", claim.Record.toUtf8());
        TAgentRun::WriteFile(folder + "/.name", claim.Folder.toUtf8() + ".ini");
        WriteSettled(folder + "/job", claim.Folder.toUtf8() + "\n");
    }
    // Another host's claim of two hours ago: that host may be gone for good.
    const timespec past[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(spool_ + "/running/other-host/.claim").constData(), past, 0);
    const TSpoolRun run = Finish(*StartRunner(stub));
    ASSERT_TRUE(run.Ended);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Lines.filter(QRegularExpression("^other-host\\.ini: claimed by host elsewhere\\.example at .*/running/"
                                                  "other-host for 120 minutes: it stays there until a runner of that "
                                                  "host starts again")).size(),
              1)
        << run.Lines.join(u'\n').toStdString();
    QStringList ran = QString::fromUtf8(TAgentRun::ReadFile(agent_.Path("ran"))).split(u'\n', Qt::SkipEmptyParts);
    ran.sort();
    EXPECT_EQ(ran, (QStringList{"dead-both", "dead-runner"})) << run.Lines.join(u'\n').toStdString();
    for (const Claim& claim : claims)
        EXPECT_EQ(QFile::exists(spool_ + "/running/" + claim.Folder + "/job"), !claim.GoesBack) << claim.Folder.toStdString();
}

// Runners of one host that start together over the same stale claims put
// each back once: every job runs once, none goes to failed/ and no claim
// is said to stay.
TEST_F(Spool, RunnersStartingTogetherPutEachStaleClaimBackOnce)
{
    const QString stub = RecordingStub();
    const QString host = HostName();
    const QString dead = DeadProcess();
    QStringList want;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 12; ++i) {
            const QString name = QStringLiteral("r%1j%2").arg(round).arg(i, 2, 10, QChar(u'0'));
            const QString folder = spool_ + "/running/" + name;
            ASSERT_TRUE(QDir().mkpath(folder));
            TAgentRun::WriteFile(folder + "/.claim", QStringLiteral("host %1\nrunner %2 0\n").arg(host, dead).toUtf8());
            TAgentRun::WriteFile(folder + "/.name", name.toUtf8());
            WriteSettled(folder + "/job", name.toUtf8() + "\n");
            TAgentRun::WriteFile(folder + "/.copy", name.toUtf8() + "\n");
            want << name;
        }
        auto one = StartRunner(stub, {"KOLBREX_SPOOL_JOBS=3"});
        auto two = StartRunner(stub, {"KOLBREX_SPOOL_JOBS=3"});
        const TSpoolRun first = Finish(*one), second = Finish(*two);
        const std::string journal = (first.Lines + second.Lines).join(u'\n').toStdString();
        EXPECT_EQ(first.ExitCode, 0) << journal;
        EXPECT_EQ(second.ExitCode, 0) << journal;
        EXPECT_TRUE((first.Lines + second.Lines).filter(" stays at ").isEmpty()) << journal;
        EXPECT_TRUE(FailedJobs().isEmpty()) << journal;
    }
    QStringList ran = QString::fromUtf8(TAgentRun::ReadFile(agent_.Path("ran"))).split(u'\n', Qt::SkipEmptyParts);
    ran.sort();
    EXPECT_EQ(ran, want);
    EXPECT_TRUE(SpoolEntries(spool_ + "/running").isEmpty());
}

// Many download jobs with Remove Source against a server that cuts a third
// of its transfers short, the runner stopped every second or two and
// started again, until the spool is empty.
TEST_F(Spool, SoakOfRestartsAndDroppedTransfersLosesNothing)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib, {.downloadRate = 1 << 20, .dropShare = 0.3});
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    QMap<QString, QByteArray> originals;
    for (int i = 0; i < 24; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i, 2, 10, QChar(u'0'));
        originals[name] = RandomBytes(64 * 1024 + QRandomGenerator::global()->bounded(3 << 20));
        TAgentRun::WriteFile(server.home() + u'/' + name, originals[name]);
        WriteSettled(SpoolPath(name + ".ini"), Download(server, name, "Remove Source=1\nRetryDelay=200\n"));
    }
    // No server copy goes before its local copy is whole.
    const auto lossFree = [&] {
        for (auto it = originals.cbegin(); it != originals.cend(); ++it) {
            if (!QFile::exists(server.home() + u'/' + it.key())) {
                EXPECT_EQ(TAgentRun::ReadFile(agent_.Path("got/") + it.key()), it.value()) << it.key().toStdString();
            }
        }
    };

    // What has arrived so far, whole files and parts.
    const auto arrived = [&] {
        qint64 bytes = 0;
        for (const QFileInfo& file : QDir(agent_.Path("got")).entryInfoList(QDir::Files))
            bytes += file.size();
        return bytes;
    };

    // A bound for a busy machine; a quiet one drains the spool in seconds.
    constexpr qint64 limitMs = 240000;
    QElapsedTimer clock;
    clock.start();
    int runs = 0;
    QStringList journal;
    while (!SpoolEntries().isEmpty() && clock.elapsed() < limitMs) {
        const qint64 before = arrived();
        auto runner = StartRunner(agent_.Binary(), {"KOLBREX_SPOOL_JOBS=4"});
        ++runs;
        if (!runner->waitForFinished(1000 + QRandomGenerator::global()->bounded(1000))) {
            // A busy machine may start a run slower than that: each stop
            // comes once the run has moved some bytes, so the spool drains.
            while (arrived() == before && clock.elapsed() < limitMs && !runner->waitForFinished(50)) {
            }
            if (runner->state() != QProcess::NotRunning)
                ::kill(pid_t(runner->processId()), SIGTERM);
        }
        const TSpoolRun run = Finish(*runner);
        ASSERT_TRUE(run.Ended);
        journal += run.Lines;
        lossFree();
    }
    const std::string all = journal.join(u'\n').toStdString();
    EXPECT_GE(runs, 3) << all;
    EXPECT_GT(journal.filter(": back in the spool").size(), 0) << all;
    EXPECT_TRUE(SpoolEntries().isEmpty()) << all;
    EXPECT_TRUE(FailedJobs().isEmpty()) << all;
    EXPECT_TRUE(SpoolEntries(spool_ + "/running").isEmpty());
    // A removal cut short by the stop is said in the log and leaves the copy.
    const QStringList log = QString::fromUtf8(TAgentRun::ReadFile(agent_.LogPath())).split("\r\n");
    EXPECT_GT(log.filter("*** Failed  ").size(), 0);
    for (auto it = originals.cbegin(); it != originals.cend(); ++it) {
        EXPECT_EQ(TAgentRun::ReadFile(agent_.Path("got/") + it.key()), it.value()) << it.key().toStdString();
        EXPECT_TRUE(!QFile::exists(server.home() + u'/' + it.key())
                    || log.contains("Unable to remove file [TRANSFER]: " + it.key()))
            << it.key().toStdString();
    }
}

} // namespace
