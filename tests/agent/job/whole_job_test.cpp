// Whole jobs run by the kolbrex program, headless: against pyftpdlib for the
// list building, removal and failures, and against the scripted server for
// dropped connections, resumed transfers and re-dialling (each of those
// waits out a short pause between the attempts).

#include "AgentRun.h"
#include "QtPrint.h"

#include <RealFtpServer.h>
#include <PlainSocket.h>
#include <ScriptedFtpServer.h>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTimeZone>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace kolbrex::test;
using namespace std::chrono_literals;

namespace {

// A pause between attempts that keeps the retrying jobs quick.
const QString QuickRetry = QStringLiteral("RetryDelay=300\n");

QString Login(quint16 Port, const QString& User, const QString& Password, const QString& Retry = QuickRetry)
{
    return QStringLiteral("[FTP]\nName=Whole job\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\nTimeOut=5000\n")
               .arg(Port)
               .arg(User, Password)
        + Retry;
}

QString Files(int Type, const QStringList& Entries)
{
    QString text = QStringLiteral("[Files]\nType=%1\nNum=%2\n").arg(Type).arg(Entries.size());
    for (qsizetype n = 0; n < Entries.size(); ++n) {
        const QStringList fileAndDest = Entries[n].split(u'|');
        text += QStringLiteral("File%1=%2\nDest%1=%3\n").arg(n + 1).arg(fileAndDest[0], fileAndDest.value(1));
    }
    return text;
}

void MakeFile(const QString& Path, const QByteArray& Bytes)
{
    QDir().mkpath(QFileInfo(Path).path());
    TAgentRun::WriteFile(Path, Bytes);
}

QStringList Matching(const QStringList& Lines, const QString& Start)
{
    QStringList found;
    for (const QString& line : Lines)
        if (line.startsWith(Start))
            found << line;
    return found;
}

std::string Listed(const std::string& Name, qint64 Size)
{
    return "-rw-r--r--   1 owner group " + std::to_string(Size) + " Jan 01 10:00 " + Name + "\r\n";
}

// The bytes of a file named by bytes (the test's own QFile would pass the
// name through the locale).
QByteArray ReadNamed(const QByteArray& Path)
{
    std::ifstream in(Path.toStdString(), std::ios::binary);
    return in ? QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {})) : "<missing>";
}

void MakeNamed(const QByteArray& Path, const QByteArray& Bytes)
{
    std::ofstream(Path.toStdString(), std::ios::binary) << Bytes.toStdString();
}

// Runs the job of Agent to its end and expects it to succeed.
void RunToSuccess(const TAgentRun& Agent)
{
    const TAgentResult result = Agent.Run({Agent.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0);
}

class PyftpdlibJob : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server_.started()) << server_.error().toStdString(); }

    QString Job(int Type, const QStringList& Entries, const QString& Extra = {}) const
    {
        return Login(server_.port(), server_.user(), server_.password()) + Extra + Files(Type, Entries);
    }
    QString Remote(const QString& Name) const { return QDir(server_.home()).filePath(Name); }

    RealFtpServer server_{RealFtpServer::Kind::Pyftpdlib};
    TAgentRun agent_;
};

// pyftpdlib refuses to list a name it does not have (550): the name is not
// on the server, and the other entries still run.
TEST_F(PyftpdlibJob, NameTheServerRefusesToListIsNotFound)
{
    MakeFile(Remote("a.txt"), "hello\n");
    agent_.WriteJob(Job(0, {"missing.txt|" + agent_.Path("in"), "a.txt|" + agent_.Path("in")}));

    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(TAgentRun::ReadFile(agent_.Path("in/a.txt")), "hello\n");
    const QStringList log = agent_.Log();
    EXPECT_TRUE(log.contains("missing.txt: not found on the server")) << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter("*** Failed").isEmpty());
}

TEST_F(PyftpdlibJob, UploadMaskSkipsHiddenFilesAndFolders)
{
    const QString out = agent_.Path("out");
    MakeFile(out + "/a.txt", "alpha\n");
    MakeFile(out + "/b.txt", QByteArray(70000, 'b'));
    MakeFile(out + "/.hidden.txt", "secret\n");
    MakeFile(out + "/c.dat", "other\n");
    QDir().mkpath(out + "/folder.txt");
    QDir().mkpath(Remote("incoming"));
    agent_.WriteJob(Job(1, {out + "/*.txt|incoming"}));

    ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent_));
    const QStringList log = agent_.Log();
    QStringList debug = Matching(log, "Debug: " + out);
    debug.sort();
    EXPECT_EQ(debug, (QStringList{"Debug: " + out + "/a.txt  incoming/a.txt", "Debug: " + out + "/b.txt  incoming/b.txt"}));
    EXPECT_EQ(log.filter(QRegularExpression(" \\[TRANSFER\\]: CWD ")).size(), 1);
    EXPECT_EQ(log.filter(" [TRANSFER]: CWD incoming").size(), 1);
    EXPECT_TRUE(log.contains("Upload [TRANSFER]: " + out + "/b.txt -> b.txt (70000 bytes)"));
    EXPECT_EQ(TAgentRun::ReadFile(Remote("incoming/a.txt")), "alpha\n");
    EXPECT_EQ(TAgentRun::ReadFile(Remote("incoming/b.txt")), QByteArray(70000, 'b'));
    EXPECT_EQ(QDir(Remote("incoming")).entryList(QDir::Files | QDir::Hidden), (QStringList{"a.txt", "b.txt"}));
    EXPECT_TRUE(QFile::exists(out + "/a.txt")); // no Remove Source
}

TEST_F(PyftpdlibJob, DownloadMaskFromARemoteFolder)
{
    MakeFile(Remote("pub/data/x1.zip"), QByteArray(3000, 'x'));
    MakeFile(Remote("pub/data/readme.txt"), "read me\n");
    const QString in = agent_.Path("in");
    QDir().mkpath(in);
    agent_.WriteJob(Job(0, {"pub/data/*.zip|" + in}));

    ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent_));
    EXPECT_EQ(TAgentRun::ReadFile(in + "/x1.zip"), QByteArray(3000, 'x'));
    EXPECT_FALSE(QFile::exists(in + "/readme.txt"));
    const QString port = Status("PORT ") + Any;
    // The server refuses LIST with a pattern; the client lists the folder whole and filters.
    ExpectLog(agent_.Log(),
              {"Debug: 127.0.0.1", "Debug: " + server_.user(), "Debug: " + QString::number(server_.port()),
               Reply("220 pyftpdlib test server ready"), Status("USER " + server_.user()),
               Reply("331 Username ok, send password."), Status("PASS "), Reply("230 Login successful."),
               Status("Connected to 127.0.0.1"), Status("CWD pub/data"),
               Reply("250 \"/pub/data\" is the current directory."), port,
               Reply("200 Active data connection established."), Status("LIST *.zip"),
               Reply("550 No such file or directory."), port, Reply("200 Active data connection established."),
               Status("LIST"), Reply("125 Data connection already open. Transfer starting."),
               Status("Transaction starts..."), Status("Transaction ends..."), Status("Received " + Any + " Bytes"),
               Reply("226 Transfer complete."), "Debug: x1.zip (3000)  " + in + "/x1.zip", Status("TYPE I"),
               Reply("200 Type set to: Binary."), "Download [TRANSFER]: x1.zip -> " + in + "/x1.zip (3000 bytes)",
               port, Reply("200 Active data connection established."), Status("RETR x1.zip"),
               Reply("125 Data connection already open. Transfer starting."), Status("Transaction starts..."),
               Status("Transaction ends..."), Status("Received 3000 Bytes"), Reply("226 Transfer complete."),
               Status("QUIT"), Reply("221 Goodbye."), Status("Request Close Socket"),
               Status("Disconnected by peer !"), Status("Request Close Socket"), Status("Disconnected !")});
}

// The rate limit spans the job: listings and files, up and down, share it,
// and every byte arrives.
TEST_F(PyftpdlibJob, RateLimitedJobsMoveEveryFileWhole)
{
    const QByteArray a = randomBytes(300000, 1), b = randomBytes(200001, 2);
    MakeFile(agent_.Path("out/a.bin"), a);
    MakeFile(agent_.Path("out/b.bin"), b);
    QDir().mkpath(Remote("incoming"));
    agent_.WriteJob(Job(1, {agent_.Path("out") + "/*.bin|incoming"}, "RateLimit=1M\n"));
    ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent_));
    EXPECT_EQ(TAgentRun::ReadFile(Remote("incoming/a.bin")), a);
    EXPECT_EQ(TAgentRun::ReadFile(Remote("incoming/b.bin")), b);

    TAgentRun down;
    down.WriteJob(Job(0, {"incoming/*.bin|" + down.Path("in")}, "RateLimit=1M\n"));
    ASSERT_NO_FATAL_FAILURE(RunToSuccess(down));
    EXPECT_EQ(TAgentRun::ReadFile(down.Path("in/a.bin")), a);
    EXPECT_EQ(TAgentRun::ReadFile(down.Path("in/b.bin")), b);
}

// A server that keeps names as bytes lists a Latin-1 name as it is on disk;
// the agent fetches the file by those bytes and stores it under them.
TEST(RealServerJob, LatinOneName)
{
    for (const RealFtpServer::Kind kind : RealFtpServer::allKinds) {
        SCOPED_TRACE(RealFtpServer::name(kind));
        RealFtpServer server(kind);
        ASSERT_TRUE(server.started()) << server.error().toStdString();
        const QByteArray remote = QFile::encodeName(QDir(server.home()).filePath("pub")) + "/caf\xE9.txt";
        QDir().mkpath(QDir(server.home()).filePath("pub"));
        MakeNamed(remote, "latin one\n");
        TAgentRun agent;
        const QString in = agent.Path("in");
        QDir().mkpath(in);
        agent.WriteJob(Login(server.port(), server.user(), server.password()) + Files(0, {"pub/*.txt|" + in}));

        ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent));
        const QByteArray local = QFile::encodeName(in) + "/caf\xE9.txt";
        EXPECT_EQ(ReadNamed(local), "latin one\n");
        EXPECT_TRUE(TAgentRun::ReadFile(agent.LogPath()).contains("RETR caf\xE9.txt\r\n"));
        // The temporary folders cannot remove what QDir cannot name.
        ::unlink(local.constData());
        ::unlink(remote.constData());
    }
}

// With an unreadable clip in the current folder the built-in one plays: a
// decoration never fails the transfer.
TEST_F(PyftpdlibJob, DownloadWithoutWildcardFromTheRoot)
{
    MakeFile(agent_.Path("working.avi"), "RIFF....not a clip");
    MakeFile(Remote("a.txt"), "hello\n");
    const QString in = agent_.Path("in");
    QDir().mkpath(in);
    agent_.WriteJob(Job(0, {"/a.txt|" + in}));
    ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent_));
    const QStringList log = agent_.Log();
    EXPECT_EQ(log.filter(" [TRANSFER]: CWD /").size(), 1);
    EXPECT_TRUE(log.contains("Debug: a.txt (6)  " + in + "/a.txt"));
    EXPECT_TRUE(log.contains("Download [TRANSFER]: a.txt -> " + in + "/a.txt (6 bytes)"));
    EXPECT_EQ(TAgentRun::ReadFile(in + "/a.txt"), "hello\n");
}

// "1" and "2" are true; a word does not convert and is false.
TEST_F(PyftpdlibJob, RemoveSourceAfterADownload)
{
    for (const auto& [value, removed] : std::initializer_list<std::pair<const char*, bool>>{
             {"1", true}, {"2", true}, {"yes", false}}) {
        SCOPED_TRACE(value);
        TAgentRun agent;
        MakeFile(Remote("r.txt"), "remove me\n");
        agent.WriteJob(Login(server_.port(), server_.user(), server_.password())
                       + QStringLiteral("Remove Source=%1\n").arg(value) + Files(0, {"r.txt|" + agent.Folder()}));
        ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent));
        EXPECT_EQ(TAgentRun::ReadFile(agent.Path("r.txt")), "remove me\n");
        EXPECT_EQ(QFile::exists(Remote("r.txt")), !removed);
        EXPECT_EQ(agent.Log().contains("Remove remote source file [TRANSFER]: r.txt"), removed);
    }
}

TEST_F(PyftpdlibJob, RemoveSourceAfterAnUpload)
{
    const QString local = agent_.Path("up.txt");
    MakeFile(local, "upload me\n");
    agent_.WriteJob(Job(1, {local}, "Remove Source=1\n"));
    ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent_));
    EXPECT_EQ(TAgentRun::ReadFile(Remote("up.txt")), "upload me\n");
    EXPECT_FALSE(QFile::exists(local));
    EXPECT_TRUE(agent_.Log().contains("Remove local source file [TRANSFER]: " + local));
}

// An immutable remote file: the server's DELE fails even though it runs as root.
TEST_F(PyftpdlibJob, RefusedRemovalIsLoggedAndTheNextFileGoesOn)
{
    MakeFile(Remote("keep.txt"), "kept\n");
    MakeFile(Remote("next.txt"), "next\n");
    if (QProcess::execute("chattr", {"+i", Remote("keep.txt")}) != 0)
        GTEST_SKIP() << "the file system has no immutable files";
    struct Unlock {
        QString path;
        ~Unlock() { QProcess::execute("chattr", {"-i", path}); }
    } unlock{Remote("keep.txt")};

    agent_.WriteJob(Job(0, {"keep.txt|" + agent_.Folder(), "next.txt|" + agent_.Folder()}, "Remove Source=1\n"));
    ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent_));
    const QStringList log = agent_.Log();
    const auto refused = log.indexOf("Unable to remove file [TRANSFER]: keep.txt");
    EXPECT_GT(refused, log.indexOf("Remove remote source file [TRANSFER]: keep.txt"));
    EXPECT_GT(log.indexOf("Remove remote source file [TRANSFER]: next.txt"), refused);
    EXPECT_TRUE(QFile::exists(Remote("keep.txt")));
    EXPECT_FALSE(QFile::exists(Remote("next.txt")));
    EXPECT_EQ(TAgentRun::ReadFile(agent_.Path("next.txt")), "next\n");
}

// Run as nobody: a source the user may only read is sent (and, in a folder
// the user may write, removed); a source the user may not read, or one that
// could not be removed from its folder, gets no entry, with a line naming it,
// and the other entries still run.
TEST_F(PyftpdlibJob, SourcesAreOnlyReadAndEachFailsAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as nobody";
    const QString open = agent_.Path("open"), locked = agent_.Path("locked");
    MakeFile(open + "/ro.txt", "read only\n");
    MakeFile(open + "/secret.txt", "secret\n");
    MakeFile(locked + "/keep.txt", "kept\n");
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(open + "/ro.txt").constData(), 0444), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(open + "/secret.txt").constData(), 0600), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0755), 0);
    agent_.WriteJob(Job(1, {open + "/secret.txt", open + "/ro.txt", locked + "/keep.txt"}, "Remove Source=1\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(agent_.JobPath()).constData(), 0666), 0);

    const TAgentResult result = agent_.Run({agent_.JobPath()}, true);
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(TAgentRun::ReadFile(Remote("ro.txt")), "read only\n");
    EXPECT_FALSE(QFile::exists(open + "/ro.txt"));
    EXPECT_FALSE(QFile::exists(Remote("secret.txt")));
    EXPECT_FALSE(QFile::exists(Remote("keep.txt")));
    EXPECT_EQ(TAgentRun::ReadFile(locked + "/keep.txt"), "kept\n");
    const QStringList log = agent_.Log();
    EXPECT_EQ(log.filter("*** Failed, not retried  "),
              (QStringList{"Upload [TRANSFER]: *** Failed, not retried  File access denied: " + open + "/secret.txt",
                           "Upload [TRANSFER]: *** Failed, not retried  Folder not writable, the source cannot be "
                           "removed: " + locked + "/keep.txt"}))
        << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains("Remove local source file [TRANSFER]: " + open + "/ro.txt"));
}

// What stands under a downloaded file's name is replaced once the file has
// come whole, never written into: a symbolic link (its target stays as it
// was), a hard link to a file elsewhere, a pipe, and a file another user
// made there (the new file is the agent's). A part planted beside the name
// as a link is not resumed from, nor written through.
TEST_F(PyftpdlibJob, DownloadReplacesWhatStandsUnderItsNameNeverWritingIntoIt)
{
    const QStringList names{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
    for (const QString& name : names)
        MakeFile(Remote("pub/" + name), ("remote " + name).toUtf8());
    const QString in = agent_.Path("in"), victim = agent_.Path("victim.txt"), linked = agent_.Path("linked.txt");
    MakeFile(victim, "not yours\n");
    MakeFile(linked, "linked elsewhere\n");
    QDir().mkpath(in);
    const auto bytes = [](const QString& Path) { return QFile::encodeName(Path); };
    ASSERT_EQ(::symlink(bytes(victim).constData(), bytes(in + "/a.txt").constData()), 0);
    ASSERT_EQ(::link(bytes(linked).constData(), bytes(in + "/b.txt").constData()), 0);
    ASSERT_EQ(::mkfifo(bytes(in + "/c.txt").constData(), 0644), 0);
    MakeFile(in + "/d.txt", "someone else's\n");
    ASSERT_EQ(::chown(bytes(in + "/d.txt").constData(), 65534, 65534), 0);
    ASSERT_EQ(::symlink(bytes(victim).constData(), bytes(in + "/e.txt.kolbrex-part").constData()), 0);
    agent_.WriteJob(Job(0, {"pub/*.txt|" + in}));

    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, {}, 30000);
    ASSERT_TRUE(result.Ended);
    const QStringList log = agent_.Log();
    EXPECT_EQ(result.ExitCode, 0) << log.join('\n').toStdString();
    EXPECT_EQ(TAgentRun::ReadFile(victim), "not yours\n");
    EXPECT_EQ(TAgentRun::ReadFile(linked), "linked elsewhere\n");
    for (const QString& name : names) {
        const QFileInfo got(in + "/" + name);
        EXPECT_TRUE(got.isFile() && !got.isSymLink()) << name.toStdString();
        EXPECT_EQ(got.ownerId(), ::geteuid()) << name.toStdString();
        EXPECT_EQ(TAgentRun::ReadFile(got.filePath()), ("remote " + name).toUtf8());
        EXPECT_FALSE(QFileInfo(in + "/" + name + ".kolbrex-part").exists()) << name.toStdString();
    }
    EXPECT_TRUE(log.filter("Resuming from the part").isEmpty()) << log.join('\n').toStdString();
}

// Two entries that would write one file: the later one is skipped with a
// line naming the earlier one, with one session as with several; the file
// is the earlier entry's, whole, and the skipped entry's source stays.
TEST_F(PyftpdlibJob, OfTwoEntriesThatWriteOneFileOnlyTheFirstRuns)
{
    const QByteArray first(300000, 'a'), second(200000, 'b');
    const QString in = agent_.Path("in"), out1 = agent_.Path("out1/x.bin"), out2 = agent_.Path("out2/x.bin");
    const QString report = agent_.Path("report.json");
    const auto skipped = [&] {
        const QJsonArray entries = QJsonDocument::fromJson(TAgentRun::ReadFile(report))["entries"].toArray();
        QStringList statuses;
        for (const QJsonValue& entry : entries)
            statuses.append(entry["status"].toString());
        return statuses;
    };
    // Side by side, a session's number stands before each line.
    const auto skipLines = [&] {
        QStringList lines = agent_.Log().filter("[TRANSFER]: Skipped");
        lines.replaceInStrings(QRegularExpression("^#\\d+ "), QString());
        return lines;
    };
    for (const int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        const QString extra = QStringLiteral("Connections=%1\nRemove Source=1\nReport=%2\n").arg(connections).arg(report);
        QFile::remove(agent_.LogPath());
        QDir(in).removeRecursively();
        MakeFile(Remote("pub/x.bin"), first);
        agent_.WriteJob(Job(0, {"/pub/*.bin|" + in, "/pub/x.bin|" + in}, extra));
        TAgentResult result = agent_.Run({agent_.JobPath()});
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 1);
        EXPECT_TRUE(TAgentRun::ReadFile(in + "/x.bin") == first);
        EXPECT_EQ(skipLines(),
                  QStringList{"Download [TRANSFER]: Skipped, the entry of /pub/x.bin writes the same file  /pub/x.bin -> "
                              + in + "/x.bin"});
        EXPECT_EQ(agent_.Log().filter("RETR x.bin").size(), 1) << agent_.Log().join('\n').toStdString();
        EXPECT_EQ(skipped(), (QStringList{"done", "skipped"}));

        QFile::remove(agent_.LogPath());
        QFile::remove(Remote("incoming/x.bin"));
        QDir().mkpath(Remote("incoming"));
        MakeFile(out1, first);
        MakeFile(out2, second);
        agent_.WriteJob(Job(1, {out1 + "|incoming", out2}, extra));
        result = agent_.Run({agent_.JobPath()});
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 1);
        EXPECT_TRUE(TAgentRun::ReadFile(Remote("incoming/x.bin")) == first);
        EXPECT_FALSE(QFile::exists(out1));
        EXPECT_TRUE(TAgentRun::ReadFile(out2) == second);
        EXPECT_EQ(skipLines(),
                  QStringList{"Upload [TRANSFER]: Skipped, the entry of " + out1 + " writes the same file  " + out2
                              + " -> incoming/x.bin"});
        EXPECT_EQ(skipped(), (QStringList{"done", "skipped"}));
    }
}

// ---- Against the scripted server: a dropped control connection and the resume ----

// The login (and the reply to FEAT, when Features is not empty), the change
// into Folder (none when empty) and the listing of Name, up to the PORT of
// its transfer.
FtpScript& UpToTheTransfer(FtpScript& Script, const std::string& Folder, const std::string& Name,
                           const std::string& Listing, const std::string& Features = {})
{
    Script.greet().login("bob", "secret");
    if (!Features.empty())
        Script.expect("FEAT", Features);
    if (!Folder.empty())
        Script.expect("CWD " + Folder, "250 OK");
    return Script.expectPort()
        .expectTransfer("LIST " + Name, {.content = Listing})
        .expect("TYPE I", "200 Type set")
        .expectPort();
}

// Up to the download of pub/a.bin (Size bytes of the pattern), cut after
// 4000 bytes, and the new login of the retry.
FtpScript& CutThenLoggedInAgain(FtpScript& Script, qint64 Size)
{
    return UpToTheTransfer(Script.timeout(30s), "pub", "a.bin", Listed("a.bin", Size))
        .expectTransfer("RETR a.bin", {.patternSize = Size, .final = std::nullopt, .dropAfter = 4000})
        .delay(300ms) // the client takes in the data, then waits for the final reply
        .drop()
        .loginAgain("bob", "secret");
}

// The retry's download of a.bin from where the cut left it, and the goodbye.
FtpScript& ResumedToTheEnd(FtpScript& Script, qint64 Size)
{
    return Script.expect("TYPE I", "200 Type set")
        .expectPort()
        .expectRest()
        .expectTransfer("RETR a.bin", {.patternSize = Size})
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
}

// An upload session into incoming, up to the TYPE before its first STOR.
FtpScript& IntoIncoming(FtpScript& Script)
{
    return Script.timeout(30s).greet().login("bob", "secret").expect("CWD incoming", "250 OK").expect("TYPE I", "200 Type set");
}

// Runs Agent's job that uploads a.bin, Size bytes of the pattern, into
// incoming with Remove Source, against Script, to its success; the source
// must be gone. Returns what the server received.
std::vector<ScriptedFtpServer::Upload> UploadRemovingTheSource(TAgentRun& Agent, FtpScript Script, qint64 Size,
                                                               const QString& Extra = {})
{
    ScriptedFtpServer server(std::move(Script));
    const QString local = Agent.Path("a.bin");
    MakeFile(local, QByteArray::fromStdString(patternBytes(0, Size)));
    Agent.WriteJob(Login(server.port(), "bob", "secret") + "Remove Source=1\n" + Extra + Files(1, {local + "|incoming"}));
    RunToSuccess(Agent);
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(server.failures().empty()) << server.failures().front();
    EXPECT_FALSE(QFile::exists(local));
    return server.uploads();
}

class ScriptedJob : public testing::Test
{
protected:
    // Starts the server with Script and writes the job, logged in as bob, for it.
    void Start(FtpScript Script, int Type, const QStringList& Entries, const QString& Extra = {})
    {
        server_.emplace(std::move(Script));
        agent_.WriteJob(Login(server_->port(), "bob", "secret", retry_) + Extra + Files(Type, Entries));
    }

    // Starts a job that downloads pub/a.bin into the folder "in".
    void StartDownloadIntoIn(FtpScript Script)
    {
        QDir().mkpath(agent_.Path("in"));
        Start(std::move(Script), 0, {"pub/a.bin|" + agent_.Path("in")});
    }

    // Uploads a.bin, Size bytes of the pattern, into incoming; returns its path.
    QString StartUploadIntoIncoming(FtpScript Script, qint64 Size)
    {
        const QString local = agent_.Path("a.bin");
        MakeFile(local, QByteArray::fromStdString(patternBytes(0, Size)));
        Start(std::move(Script), 1, {local + "|incoming"});
        return local;
    }

    // Runs the job to its success, with the server's script played through.
    void RunThrough()
    {
        ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent_));
        EXPECT_TRUE(server_->waitDone());
        EXPECT_TRUE(server_->failures().empty()) << server_->failures().front();
    }

    // Ends Script with the whole RETR of a.bin (Size bytes of the pattern)
    // and the QUIT, runs its download into "in" through, compares the file.
    void DownloadThrough(FtpScript& Script, qint64 Size)
    {
        Script.expectTransfer("RETR a.bin", {.patternSize = Size}).expect("QUIT", "221 Goodbye").waitForClose();
        StartDownloadIntoIn(std::move(Script));
        ASSERT_NO_FATAL_FAILURE(RunThrough());
        EXPECT_EQ(TAgentRun::ReadFile(agent_.Path("in/a.bin")).toStdString(), patternBytes(0, Size));
    }

    std::optional<ScriptedFtpServer> server_;
    TAgentRun agent_;
    QString retry_ = QuickRetry; // empty: the default pause
};

TEST_F(ScriptedJob, DownloadResumesAfterTheConnectionDropped)
{
    const qint64 size = 10000;
    FtpScript script;
    CutThenLoggedInAgain(script, size)
        .expect("CWD pub", "250 OK");
    ResumedToTheEnd(script, size);
    StartDownloadIntoIn(std::move(script));

    ASSERT_NO_FATAL_FAILURE(RunThrough());
    EXPECT_EQ(server_->restOffsets(), std::vector<qint64>{4000});
    EXPECT_EQ(TAgentRun::ReadFile(agent_.Path("in/a.bin")).toStdString(), patternBytes(0, size));
    const QStringList log = agent_.Log();
    const auto dropped = log.indexOf(QRegularExpression(".* \\[TRANSFER\\]: Disconnected by peer !"));
    const auto failed = log.indexOf(QRegularExpression("Download \\[TRANSFER\\]: \\*\\*\\* Failed  .*"));
    const auto retry = log.indexOf("Download [TRANSFER]: Try nr. 1  a.bin");
    ASSERT_GE(dropped, 0) << log.join('\n').toStdString();
    EXPECT_GT(failed, dropped);
    EXPECT_GT(retry, failed);
    EXPECT_EQ(log.filter("Try nr.").size(), 1);
}

// Whoever watches Dest never finds part of the file under its name: while
// the download is held back, cut, in the retry's pause and resumed, the name
// holds the file that stood there before, and then the whole new one.
TEST_F(ScriptedJob, TheNameHoldsTheOldFileOrTheWholeNewOne)
{
    const qint64 size = 100000;
    const std::string whole = patternBytes(0, size);
    FtpScript script;
    UpToTheTransfer(script.timeout(30s), "pub", "a.bin", Listed("a.bin", size))
        .expectTransfer("RETR a.bin", {.patternSize = size, .final = std::nullopt, .dropAfter = 8000, .stallAfter = 4000})
        .delay(300ms)
        .drop()
        .loginAgain("bob", "secret")
        .expect("CWD pub", "250 OK")
        .expect("TYPE I", "200 Type set")
        .expectPort()
        .expectRest()
        .expectTransfer("RETR a.bin", {.patternSize = size, .stallAfter = 2000})
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    const QString name = agent_.Path("in/a.bin"), part = name + ".kolbrex-part";
    MakeFile(name, "the old file\n");
    StartDownloadIntoIn(std::move(script));

    QStringList seen; // what the name held, each time it changed
    std::vector<qint64> partAtStall;
    // Looks once more after Until holds: the rename that ends the part may
    // come between two looks, and the server's end right after it.
    const auto watch = [&](const std::function<bool()>& Until) {
        for (int i = 0; i < 30000; ++i) {
            const bool reached = Until();
            const QByteArray now = TAgentRun::ReadFile(name);
            const QString held = now == "the old file\n" ? "old" : now.toStdString() == whole ? "whole"
                                                                                               : QString::number(now.size());
            if (seen.isEmpty() || seen.last() != held)
                seen.append(held);
            if (reached)
                break;
            QThread::msleep(1);
        }
    };
    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64) {
        for (int stall = 0; stall < 2; ++stall) {
            watch([&] { return server_->stalled(); });
            // The second stall comes 2000 bytes into the resumed download.
            const std::vector<qint64> rest = server_->restOffsets();
            const qint64 sent = stall == 0 ? 4000 : (rest.empty() ? 0 : rest[0]) + 2000;
            watch([&] { return QFileInfo(part).size() >= sent; });
            partAtStall.push_back(QFileInfo(part).size());
            server_->release();
            watch([&] { return !server_->stalled(); });
        }
        watch([&] { return !QFileInfo::exists(part); });
        watch([&] { return server_->done(); });
    });
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0) << agent_.Log().join('\n').toStdString();
    EXPECT_TRUE(server_->failures().empty()) << server_->failures().front();
    EXPECT_EQ(seen, (QStringList{"old", "whole"}));
    // The cut lets through up to 8000 bytes (a loaded machine may notice
    // the dropped session before the last of them): the retry resumes from
    // whatever the part holds.
    const std::vector<qint64> rest = server_->restOffsets();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_GT(rest[0], 0);
    EXPECT_LE(rest[0], 8000);
    EXPECT_EQ(partAtStall, (std::vector<qint64>{4000, rest[0] + 2000}));
    EXPECT_EQ(TAgentRun::ReadFile(name).toStdString(), whole);
    EXPECT_FALSE(QFileInfo::exists(part));
}

// On a terminal a retry says why, when and which try follows.
TEST_F(ScriptedJob, ATerminalShowsEachRetry)
{
    const qint64 size = 10000;
    FtpScript script;
    CutThenLoggedInAgain(script, size).expect("CWD pub", "250 OK");
    ResumedToTheEnd(script, size);
    StartDownloadIntoIn(std::move(script));
    agent_.UseTerminal();

    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0) << result.Output.toStdString();
    EXPECT_TRUE(QRegularExpression(R"(\x1b\[Ka\.bin: .+\. Will retry in 0\.3 seconds \(try nr\. 1\)\.\r\n)").match(result.Output).hasMatch())
        << result.Output.toStdString();
}

// After a new login the change into the job's folder may be refused: that
// attempt fails, and the next one, on the same connection, changes into
// the folder before it transfers, instead of fetching from the login folder.
TEST_F(ScriptedJob, ARefusedChangeIntoTheFolderAfterAReconnectIsTriedAgain)
{
    const qint64 size = 10000;
    FtpScript script;
    CutThenLoggedInAgain(script, size)
        .expect("CWD pub", "550 Not now")
        .expect("CWD pub", "250 OK");
    ResumedToTheEnd(script, size);
    StartDownloadIntoIn(std::move(script));

    ASSERT_NO_FATAL_FAILURE(RunThrough());
    EXPECT_EQ(TAgentRun::ReadFile(agent_.Path("in/a.bin")).toStdString(), patternBytes(0, size));
    EXPECT_EQ(agent_.Log().filter("Try nr.").size(), 2) << agent_.Log().join('\n').toStdString();
}

TEST_F(ScriptedJob, UploadResumesFromTheRemoteSize)
{
    const qint64 size = 10000, arrived = 4000;
    FtpScript script;
    IntoIncoming(script)
        .expectPort()
        .expectTransfer("STOR a.bin", {.final = std::nullopt, .dropAfter = arrived})
        .delay(300ms)
        .drop()
        .acceptSession();
    UpToTheTransfer(script, "incoming", "a.bin", Listed("a.bin", arrived))
        .expectTransfer("APPE a.bin")
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    const QString local = StartUploadIntoIncoming(std::move(script), size);

    ASSERT_NO_FATAL_FAILURE(RunThrough());
    const auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].data.size(), std::size_t(arrived));
    EXPECT_EQ(uploads[1].data.size(), std::size_t(size - arrived));
    EXPECT_EQ(uploads[0].data + uploads[1].data, patternBytes(0, size));
    EXPECT_FALSE(QFile::exists(local + "$TMP$"));
    const QStringList log = agent_.Log();
    const auto failed = log.indexOf(QRegularExpression("Upload \\[TRANSFER\\]: \\*\\*\\* Failed  .*"));
    ASSERT_GE(failed, 0) << log.join('\n').toStdString();
    EXPECT_GT(log.indexOf("Upload [TRANSFER]: Try nr. 1  a.bin"), failed);
}

// Inner lines of any shape belong to the reply that "220-" or "250-" opened;
// read otherwise, every later reply would be taken one step late.
TEST_F(ScriptedJob, RepliesWithInnerLinesOfAnyShape)
{
    FtpScript script;
    script.send("220-Welcome\r\nThis line has no code\r\n220 ready\r\n")
        .login("bob", "secret")
        .expect("CWD pub", "250-Folder notes\r\n  indented\r\nplain text\r\n250 OK");
    script.expectPort()
        .expectTransfer("LIST a.bin", {.content = Listed("a.bin", 5)})
        .expect("TYPE I", "200 Type set")
        .expectPort()
        .expectTransfer("RETR a.bin", {.content = "hello"})
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    StartDownloadIntoIn(std::move(script));

    ASSERT_NO_FATAL_FAILURE(RunThrough());
    EXPECT_EQ(TAgentRun::ReadFile(agent_.Path("in/a.bin")), "hello");
}

// A name is bytes: a Latin-1 name in a listing reaches the server and the disk
// as the same bytes, and so does a login written in a Latin-1 job file.
TEST_F(ScriptedJob, LatinOneNamesFromTheListingAndTheJobFile)
{
    const std::string name = "caf\xE9.txt";
    FtpScript script;
    script.greet()
        .expect("USER J\xF3n", "331 Password required")
        .expect("PASS secret", "230 Logged in")
        .expectPort()
        .expectTransfer("LIST *.txt", {.content = Listed(name, 5)})
        .expect("TYPE I", "200 Type set")
        .expectPort()
        .expectTransfer("RETR " + name, {.content = "hello"})
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    server_.emplace(std::move(script));
    const QByteArray in = QFile::encodeName(agent_.Path("in"));
    QDir().mkpath(agent_.Path("in"));
    TAgentRun::WriteFile(agent_.JobPath(), Login(server_->port(), "USER", "secret").toUtf8().replace("=USER", "=J\xF3n")
                                               + Files(0, {"*.txt|" + agent_.Path("in")}).toUtf8());

    ASSERT_NO_FATAL_FAILURE(RunThrough());
    EXPECT_EQ(ReadNamed(in + "/caf\xE9.txt"), "hello");
    ::unlink((in + "/caf\xE9.txt").constData());
    EXPECT_EQ(ReadNamed(QFile::encodeName(agent_.Path("Remote.dir"))), QByteArray::fromStdString(Listed(name, 5)));
    const QByteArray log = TAgentRun::ReadFile(agent_.LogPath());
    EXPECT_TRUE(log.contains("Debug: caf\xE9.txt (5)  " + in + "/caf\xE9.txt\r\n")) << log.toStdString();
}

// An upload mask sends its files in byte order of their names, whatever the
// folder's own order; Latin-1 names, from the mask or named in the job file,
// reach the server as they are on disk.
TEST_F(ScriptedJob, UploadMaskInNameOrderWithLatinOneNames)
{
    const QByteArray out = QFile::encodeName(agent_.Path("out"));
    QDir().mkpath(agent_.Path("out"));
    for (const char* name : {"z.txt", "caf\xE9.txt", "b.txt", "a.txt"})
        MakeNamed(out + '/' + name, name);
    MakeNamed(out + "/\xE9t\xE9.dat", "summer");
    FtpScript script;
    script.greet().login("bob", "secret").expect("CWD incoming", "250 OK");
    for (const char* name : {"a.txt", "b.txt", "caf\xE9.txt", "z.txt", "\xE9t\xE9.dat"})
        script.expect("TYPE I", "200 Type set").expectPort().expectTransfer("STOR " + std::string(name));
    script.expect("QUIT", "221 Goodbye").waitForClose();
    server_.emplace(std::move(script));
    TAgentRun::WriteFile(agent_.JobPath(), Login(server_->port(), "bob", "secret").toUtf8()
                                               + "[Files]\nType=1\nNum=2\nFile1=" + out + "/*.txt\nDest1=incoming\n"
                                               + "File2=" + out + "/\xE9t\xE9.dat\n");

    ASSERT_NO_FATAL_FAILURE(RunThrough());
    const auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 5u);
    EXPECT_EQ(uploads[2].data, "caf\xE9.txt");
    EXPECT_EQ(uploads[4].data, "summer");
    for (const char* name : {"caf\xE9.txt", "\xE9t\xE9.dat"})
        ::unlink((out + '/' + name).constData());
}

// Listings read as the server meant them: only the folder's own files are
// fetched (not the subfolder contents that "LIST *" adds on some servers), and
// a one-digit size before a four-digit year's wider columns is no part of the name.
TEST_F(ScriptedJob, ListingsOfSubfoldersAndFourDigitYears)
{
    const struct {
        const char* name;
        std::string mask;
        std::string listing;
        std::string file;
    } cases[] = {
        {"LIST * with a subfolder", "*",
         Listed("a.txt", 5) + "drwxr-xr-x   2 owner group 4096 Jan 01 10:00 sub\r\n\r\nsub:\r\n" + Listed("inner.bin", 9),
         "a.txt"},
        {"DOS, four-digit year", "*.txt", "01-12-2009  10:30AM                    5 a.txt\r\n", "a.txt"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FtpScript script;
        UpToTheTransfer(script, "", c.mask, c.listing)
            .expectTransfer("RETR " + c.file, {.content = "hello"})
            .expect("QUIT", "221 Goodbye")
            .waitForClose();
        const QString in = agent_.Path(QStringLiteral("in%1").arg(++n));
        QDir().mkpath(in);
        Start(std::move(script), 0, {QString::fromStdString(c.mask) + u'|' + in});

        ASSERT_NO_FATAL_FAILURE(RunThrough());
        EXPECT_EQ(QDir(in).entryList(QDir::Files), QStringList{QString::fromStdString(c.file)});
        EXPECT_EQ(TAgentRun::ReadFile(in + u'/' + QString::fromStdString(c.file)), "hello");
    }
}

// A refusal that leaves the connection up: the retry neither logs in nor
// changes into the (relative) folder again, and as no byte arrived, it fetches
// the whole file instead of resuming from a local file that does not exist.
TEST_F(ScriptedJob, RetryOnAConnectionThatStayedUp)
{
    const qint64 size = 5000;
    FtpScript script;
    UpToTheTransfer(script.timeout(30s), "pub", "a.bin", Listed("a.bin", size))
        .expect("RETR a.bin", "450 Busy, try later")
        .expect("TYPE I", "200 Type set")
        .expectPort();

    ASSERT_NO_FATAL_FAILURE(DownloadThrough(script, size));
    EXPECT_EQ(agent_.Log().filter("Try nr. 1  a.bin").size(), 1);
}

// A name that the listing does not hold gets no entry, and the job goes on
// with the others; a destination folder that is missing is made.
TEST_F(ScriptedJob, NameNotOnTheServerIsSkippedAndTheFolderIsMade)
{
    FtpScript script;
    script.greet().login("bob", "secret").answerDefaults().file("a.txt", "hello\n");
    const QString deep = agent_.Path("new/deep");
    Start(std::move(script), 0, {"missing.txt|" + agent_.Folder(), "a.txt|" + deep});
    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(TAgentRun::ReadFile(deep + "/a.txt"), "hello\n");
    const QStringList log = agent_.Log();
    EXPECT_TRUE(log.contains("missing.txt: not found on the server")) << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter("*** Failed").isEmpty());
    for (const std::string& line : server_->transcript())
        EXPECT_NE(line, "RETR missing.txt");
}

// A server that lists one file with its folder before the name (as Twisted's
// does) lists that file all the same.
TEST_F(ScriptedJob, PathQualifiedListingLineNamesTheFile)
{
    const qint64 size = 10000;
    FtpScript script;
    UpToTheTransfer(script, "pub", "a.bin", Listed("pub/a.bin", size));

    DownloadThrough(script, size);
}

// Num beyond the entries written: a job error, without a RETR lacking its
// name and without a listing for each missing entry.
TEST_F(ScriptedJob, EntryWithoutAFileIsAJobError)
{
    FtpScript script;
    script.greet().login("bob", "secret").answerDefaults().file("a.txt", "hello\n");
    server_.emplace(std::move(script));
    agent_.WriteJob(Login(server_->port(), "bob", "secret")
                    + QStringLiteral("[Files]\nType=0\nNum=2000000000\nFile1=a.txt\nDest1=%1\n").arg(agent_.Folder()));
    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(agent_.Log().filter(QRegularExpression(" \\[TRANSFER\\]: Transfer error: File2 is empty$")).size(), 1)
        << agent_.Log().join('\n').toStdString();
    const std::vector<std::string> transcript = server_->transcript();
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "LIST a.txt"), 1);
    EXPECT_FALSE(QFile::exists(agent_.Path("a.txt"))); // list building failed: nothing moves
}

// A file that is listed but refused keeps failing; termination ends the
// retries at once, and the job is interrupted.
TEST_F(ScriptedJob, RefusedFileIsRetriedUntilTermination)
{
    FtpScript script;
    UpToTheTransfer(script, "", "a.txt", Listed("a.txt", 5)).expect("RETR a.txt", "550 Not now").answerDefaults();
    retry_.clear(); // the termination comes during the pause
    Start(std::move(script), 0, {"a.txt|" + agent_.Folder()});
    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) {
        for (int i = 0; i < 1000 && agent_.Log().filter("*** Failed").isEmpty(); ++i)
            QThread::msleep(10);
        ::kill(pid_t(Pid), SIGTERM);
    });
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 3);
    const QStringList log = agent_.Log();
    EXPECT_EQ(log.filter("*** Failed").size(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter("Try nr.").isEmpty());
}

// MaxRetries ends an entry that keeps failing, and the next entry goes
// through: on a new login when the server dropped the connection, else on
// the same one once it answers a NOOP. RetryDelay is left out, so the one
// retry shows the default pause of 10 seconds (a second retry would double
// it), and MaxRetries=0 shows none at all.
TEST(RetryLimit, EntryOutOfTriesEndsAloneAndTheNextGoesThrough)
{
    const qint64 size = 5000;
    struct Case {
        const char* name;
        const char* maxRetries;
        std::function<void(FtpScript&)> failures; // of a.bin, up to the next entry's TYPE
        qint64 atLeastMs, belowMs;
        const char* retried;
    };
    const Case cases[] = {
        {"dropped twice", "MaxRetries=1\n",
         [](FtpScript& s) {
             s.expect("TYPE I", "200 Type set").expectPort().expect("RETR a.bin", "421 Service not available").drop();
             s.loginAgain("bob", "secret").expect("TYPE I", "200 Type set").expectPort();
             s.expect("RETR a.bin", "421 Service not available").drop().loginAgain("bob", "secret");
         },
         10000, 20000, "Download [TRANSFER]: Try nr. 1  a.bin"},
        {"refused once", "MaxRetries=0x0\n",
         [](FtpScript& s) {
             s.expect("TYPE I", "200 Type set").expectPort().expect("RETR a.bin", "550 Not now").expect("NOOP", "200 OK");
         },
         0, 10000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtpScript script;
        script.timeout(40s).greet().login("bob", "secret");
        script.expectPort().expectTransfer("LIST a.bin", {.content = Listed("a.bin", size)});
        script.expectPort().expectTransfer("LIST b.bin", {.content = Listed("b.bin", size)});
        c.failures(script);
        script.expect("TYPE I", "200 Type set").expectPort().expectTransfer("RETR b.bin", {.patternSize = size});
        script.expect("QUIT", "221 Goodbye").waitForClose();
        ScriptedFtpServer server(std::move(script));
        TAgentRun agent;
        const QString in = agent.Path("in");
        QDir().mkpath(in);
        agent.WriteJob(Login(server.port(), "bob", "secret", c.maxRetries) + Files(0, {"a.bin|" + in, "b.bin|" + in}));

        QElapsedTimer run;
        run.start();
        const TAgentResult result = agent.Run({agent.JobPath()});
        const qint64 took = run.elapsed();
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 1);
        EXPECT_TRUE(server.waitDone());
        EXPECT_TRUE(server.failures().empty()) << server.failures().front();
        const QStringList log = agent.Log();
        EXPECT_TRUE(TAgentRun::ReadFile(in + "/b.bin").toStdString() == patternBytes(0, size)) << log.join('\n').toStdString();
        EXPECT_EQ(log.filter("Try nr."), c.retried ? QStringList{c.retried} : QStringList{});
        EXPECT_EQ(log.filter("*** Failed, no more tries"), QStringList{"Download [TRANSFER]: *** Failed, no more tries  a.bin"});
        EXPECT_GT(log.indexOf("Download [TRANSFER]: b.bin -> " + in + "/b.bin (5000 bytes)"),
                  log.indexOf("Download [TRANSFER]: *** Failed, no more tries  a.bin"));
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_LT(took, c.belowMs);
    }
}

// A server's names and replies carry no control character raw into the
// log, stderr or the report: each is written out. A listed name that holds
// one becomes no local file; that entry fails, not retried, and the others
// run.
TEST_F(ScriptedJob, ControlCharactersFromTheServerAreShownEscaped)
{
    const std::string evil = "evil\x1b]0;owned\x07\x1b[2J.txt";
    FtpScript script;
    script.greet("220 Hello \x1b[2J there").login("bob", "secret").answerDefaults().file("a.txt", "alpha").file(evil, "bad");
    const QString in = agent_.Path("in"), report = agent_.Path("report.json");
    Start(std::move(script), 0, {"*.txt|" + in}, "Report=" + report + "\n");

    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, {}, 30000);
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(TAgentRun::ReadFile(in + "/a.txt"), "alpha");
    EXPECT_EQ(QDir(in).entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});
    const QByteArray log = TAgentRun::ReadFile(agent_.LogPath());
    const QString shown = in + "/evil\\x1b]0;owned\\x07\\x1b[2J.txt";
    for (const QByteArray& text : {log, result.Errors.toUtf8(), TAgentRun::ReadFile(report)}) {
        EXPECT_FALSE(text.contains('\x1b')) << text.toStdString();
        EXPECT_FALSE(text.contains('\x07')) << text.toStdString();
    }
    EXPECT_TRUE(log.contains("220 Hello \\x1b[2J there\r\n")) << log.toStdString();
    EXPECT_EQ(agent_.Log().filter("*** Failed"),
              QStringList{"Download [TRANSFER]: *** Failed, not retried  Control character in the name: " + shown});
    EXPECT_TRUE(result.Errors.contains("Control character in the name: " + shown)) << result.Errors.toStdString();
    EXPECT_TRUE(TAgentRun::ReadFile(report).contains("evil\\\\x1b]0;owned")) << TAgentRun::ReadFile(report).toStdString();
}

// A listing past the bound is not taken in: that entry fails, not
// retried, and the session goes on with the next one.
TEST_F(ScriptedJob, AListingPastTheBoundFailsItsEntryAlone)
{
    FtpScript script;
    script.timeout(60s)
        .greet()
        .login("bob", "secret")
        .expectPort()
        .expectTransfer("LIST *.bin", {.patternSize = (qint64(256) << 20) + 4096})
        .answerDefaults()
        .file("a.txt", "alpha");
    const QString in = agent_.Path("in");
    Start(std::move(script), 0, {"*.bin|" + in, "a.txt|" + in});

    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, {}, 120000);
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(TAgentRun::ReadFile(in + "/a.txt"), "alpha");
    EXPECT_EQ(agent_.Log().filter("*** Failed"),
              QStringList{"Download [TRANSFER]: *** Failed, not retried  Listing too large: more than 256 MiB: *.bin"})
        << agent_.Log().join('\n').toStdString();
    EXPECT_LT(QFileInfo(agent_.Path("Remote.dir")).size(), 1 << 20);
}

// Local failures that no retry mends end their entry at once, with the
// reason and the path, and the next entry runs: Dest that is a file, and a
// listed name too long for the local file system.
TEST_F(ScriptedJob, LastingLocalFailuresEndOnlyTheirEntry)
{
    const std::string longName = std::string(300, 'n') + ".bin";
    FtpScript script;
    script.greet().login("bob", "secret").answerDefaults().file("a.txt", "alpha").file(longName, "long").file("b.txt", "beta");
    const QString plain = agent_.Path("plain.txt"), in = agent_.Path("in");
    MakeFile(plain, "a file, not a folder");
    Start(std::move(script), 0, {"a.txt|" + plain, "*.bin|" + in, "b.txt|" + in});

    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, {}, 30000);
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(TAgentRun::ReadFile(in + "/b.txt"), "beta");
    EXPECT_EQ(TAgentRun::ReadFile(plain), "a file, not a folder");
    const QStringList log = agent_.Log();
    EXPECT_EQ(log.filter("*** Failed"),
              (QStringList{"Download [TRANSFER]: *** Failed, not retried  Not a directory: " + plain,
                           "Download [TRANSFER]: *** Failed, not retried  File name too long: " + in + "/"
                               + QString::fromStdString(longName)}))
        << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter("Try nr.").isEmpty());
}

// Run as nobody: a folder that cannot be made fails the attempt with the
// reason and the folder, and is retried (an operator may mend it); a folder
// that cannot be written fails before the file is asked for.
TEST_F(ScriptedJob, DestinationFolderThatCannotBeMadeOrWritten)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as nobody";
    const QString locked = agent_.Path("locked");
    QDir().mkpath(locked);
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0755), 0);
    retry_.clear(); // the termination comes during the pause
    for (const auto& [dest, failure] : {std::pair{locked + "/in", locked + "/in"}, {locked, locked + "/a.txt"}}) {
        SCOPED_TRACE(dest.toStdString());
        FtpScript script;
        script.greet().login("bob", "secret").answerDefaults().file("a.txt", "hello");
        Start(std::move(script), 0, {"a.txt|" + dest});
        ASSERT_EQ(::chmod(QFile::encodeName(agent_.JobPath()).constData(), 0666), 0);
        QFile::remove(agent_.LogPath());
        const TAgentResult result = agent_.Run({agent_.JobPath()}, true, [&](qint64 Pid) {
            for (int i = 0; i < 1000 && agent_.Log().filter("*** Failed").isEmpty(); ++i)
                QThread::msleep(10);
            ::kill(pid_t(Pid), SIGTERM);
        });
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(agent_.Log().filter("*** Failed"),
                  QStringList{"Download [TRANSFER]: *** Failed  File access denied: " + failure})
            << agent_.Log().join('\n').toStdString();
        for (const std::string& line : server_->transcript())
            EXPECT_NE(line, "RETR a.txt");
    }
}

// A server that refuses REST: the retry fetches the file whole.
TEST_F(ScriptedJob, RetryWithoutRestDownloadsTheWholeFile)
{
    const qint64 size = 10000;
    FtpScript script;
    CutThenLoggedInAgain(script, size)
        .expect("CWD pub", "250 OK")
        .expect("TYPE I", "200 Type set")
        .expectPort()
        .expectRest("502 REST not implemented")
        .expectPort()
        .expectTransfer("RETR a.bin", {.patternSize = size})
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    StartDownloadIntoIn(std::move(script));

    ASSERT_NO_FATAL_FAILURE(RunThrough());
    EXPECT_EQ(TAgentRun::ReadFile(agent_.Path("in/a.bin")).toStdString(), patternBytes(0, size));
    EXPECT_TRUE(agent_.Log().contains("Download [TRANSFER]: Resume refused, the whole file again  a.bin"));
}

// ---- Waits that never end today: each is bounded, and the retry takes over ----

TEST_F(ScriptedJob, ServerThatNeverGreetsEndsTheJob)
{
    FtpScript script;
    script.waitForClose();
    Start(std::move(script), 0, {"a.bin|" + agent_.Folder()}, "MaxRetries=0\n");
    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 4);
    EXPECT_FALSE(agent_.Log().filter(QRegularExpression(" \\[TRANSFER\\]: Connect error: Reply Timed Out$")).isEmpty())
        << agent_.Log().join('\n').toStdString();
    EXPECT_TRUE(server_->waitDone());
}

// ---- The first connect: tried again when a pause may mend it ----

// Until Agent's log holds a line with Text in it (bounded).
void AwaitLogLine(const TAgentRun& Agent, const QString& Text)
{
    for (int i = 0; i < 3000 && Agent.Log().filter(Text).isEmpty(); ++i)
        QThread::msleep(10);
}

// Nothing listens when the job starts, as while a server restarts: the
// connect is tried again after each pause until the server is there, and
// the job then runs as it would have.
TEST(FirstConnect, IsTriedAgainUntilTheServerComesUp)
{
    const quint16 port = PlainSocket::freePort();
    const qint64 size = 3000;
    TAgentRun agent;
    agent.WriteJob(Login(port, "bob", "secret") + Files(0, {"a.bin|" + agent.Folder()}));
    FtpScript script;
    UpToTheTransfer(script, "", "a.bin", Listed("a.bin", size))
        .expectTransfer("RETR a.bin", {.patternSize = size})
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    std::optional<ScriptedFtpServer> server;
    const TAgentResult result = agent.Run({agent.JobPath()}, false, [&](qint64) {
        AwaitLogLine(agent, "Connect [TRANSFER]: Try nr. 2  127.0.0.1");
        server.emplace(std::move(script), port);
    });
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0) << agent.Log().join('\n').toStdString();
    ASSERT_TRUE(server->waitDone());
    EXPECT_TRUE(server->failures().empty()) << server->failures().front();
    EXPECT_EQ(TAgentRun::ReadFile(agent.Path("a.bin")).toStdString(), patternBytes(0, size));
    const QStringList log = agent.Log();
    const auto failed = log.indexOf(QRegularExpression(".* \\[TRANSFER\\]: Connect error: Connection Failed$"));
    ASSERT_GE(failed, 0) << log.join('\n').toStdString();
    EXPECT_GT(log.indexOf("Connect [TRANSFER]: Try nr. 1  127.0.0.1"), failed);
    EXPECT_GT(log.indexOf("Connect [TRANSFER]: Try nr. 2  127.0.0.1"), failed);
    EXPECT_TRUE(result.Errors.startsWith(
        QStringLiteral("kolbrex: Connect error: Connection Failed (127.0.0.1 port %1); Retrying in 0.3 seconds...\n").arg(port)))
        << result.Errors.toStdString();
}

// A server that turns the login away for now (421: too many users) gets
// the job on its next session; one that refuses the login (530) ends it at
// once, as a certificate or name that is wrong would.
TEST_F(ScriptedJob, TheFirstLoginIsTriedAgainOnlyWhenRefusedForNow)
{
    const qint64 size = 3000;
    FtpScript script;
    script.timeout(30s).greet("421 Too many users, come back later").drop().acceptSession();
    UpToTheTransfer(script, "pub", "a.bin", Listed("a.bin", size));
    ASSERT_NO_FATAL_FAILURE(DownloadThrough(script, size));
    EXPECT_EQ(server_->sessions(), 2);
    const QStringList log = agent_.Log();
    EXPECT_EQ(log.filter(QRegularExpression(" \\[TRANSFER\\]: Connect error: 421 Disconnected$")).size(), 1)
        << log.join('\n').toStdString();
    EXPECT_EQ(log.filter("Connect [TRANSFER]: Try nr. ").size(), 1);

    TAgentRun refused;
    FtpScript turnedAway;
    turnedAway.greet().expect("USER bob", "331 Password required").expect("PASS secret", "530 Login incorrect.").answerDefaults();
    ScriptedFtpServer server(std::move(turnedAway));
    refused.WriteJob(Login(server.port(), "bob", "secret") + Files(0, {"a.bin|" + refused.Folder()}));
    const TAgentResult result = refused.Run({refused.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 4);
    EXPECT_EQ(server.sessions(), 1);
    EXPECT_FALSE(QFile::exists(refused.JobPath()));
    EXPECT_TRUE(refused.Log().filter("Try nr.").isEmpty()) << refused.Log().join('\n').toStdString();
    EXPECT_EQ(result.Errors, QStringLiteral("kolbrex: Connect error: 530 Login incorrect. (127.0.0.1 port %1); log: %2\n")
                                 .arg(server.port())
                                 .arg(refused.LogPath()));
}

// MaxRetries bounds the first connect's tries as it bounds a file's; a
// termination in a pause interrupts the job, which stays for the next run.
TEST(FirstConnect, EndsAfterMaxRetriesOrAsInterruptedByATermination)
{
    const quint16 port = PlainSocket::freePort();
    TAgentRun limited;
    limited.WriteJob(Login(port, "bob", "secret") + "MaxRetries=2\n" + Files(0, {"a.bin|" + limited.Folder()}));
    const TAgentResult ended = limited.Run({limited.JobPath()});
    ASSERT_TRUE(ended.Ended);
    EXPECT_EQ(ended.ExitCode, 4);
    EXPECT_EQ(limited.Log().filter("Connect [TRANSFER]: Try nr. ").size(), 2) << limited.Log().join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(limited.JobPath()));

    TAgentRun stopped;
    stopped.WriteJob(Login(port, "bob", "secret", "") + Files(0, {"a.bin|" + stopped.Folder()}));
    const TAgentResult interrupted = stopped.Run({stopped.JobPath()}, false, [&](qint64 Pid) {
        AwaitLogLine(stopped, "Connect error: Connection Failed");
        ::kill(pid_t(Pid), SIGTERM);
    });
    ASSERT_TRUE(interrupted.Ended);
    EXPECT_EQ(interrupted.ExitCode, 3);
    EXPECT_TRUE(QFile::exists(stopped.JobPath()));
    EXPECT_TRUE(stopped.Log().filter("Try nr.").isEmpty()) << stopped.Log().join('\n').toStdString();
    EXPECT_EQ(stopped.Log().filter(QRegularExpression(" \\[TRANSFER\\]: Interrupted; the job file stays for the next run$")).size(), 1);
}

// ---- Signals that interrupt the job ----

// SIGHUP (the terminal closed, the ssh session ended) interrupts the job as
// SIGTERM does: the download held back midway is kept aside, not under its
// name, the job file stays, and the next run resumes to the whole file.
TEST_F(ScriptedJob, AHangUpInterruptsAndTheNextRunResumes)
{
    const qint64 size = 100000, held = 40000;
    FtpScript script;
    UpToTheTransfer(script.timeout(30s), "pub", "a.bin", Listed("a.bin", size))
        .expectTransfer("RETR a.bin", {.patternSize = size, .stallAfter = held})
        .waitForClose();
    StartDownloadIntoIn(std::move(script));
    const QString local = agent_.Path("in/a.bin");
    // Every byte the server sent before it held back is on the disk.
    const auto arrived = [&] { return QFileInfo(local).size() + QFileInfo(local + ".kolbrex-part").size(); };
    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) {
        for (int i = 0; i < 2000 && arrived() < held; ++i)
            QThread::msleep(10);
        ::kill(pid_t(Pid), SIGHUP);
    });
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 3) << agent_.Log().join('\n').toStdString();
    EXPECT_TRUE(TAgentRun::ReadFile(agent_.JobPath()).contains("Finished=0"));
    EXPECT_FALSE(QFile::exists(local));
    const QByteArray kept = TAgentRun::ReadFile(local + ".kolbrex-part");
    EXPECT_EQ(kept.toStdString(), patternBytes(0, held));
    EXPECT_EQ(agent_.Log().filter(QRegularExpression(" \\[TRANSFER\\]: Interrupted; the job file stays for the next run$")).size(), 1);

    FtpScript again;
    again.greet()
        .login("bob", "secret")
        .expect("CWD pub", "250 OK")
        .expectPort()
        .expectTransfer("LIST a.bin", {.content = Listed("a.bin", size)})
        .expect("TYPE I", "200 Type set");
    ResumedToTheEnd(again, size);
    Start(std::move(again), 0, {"pub/a.bin|" + agent_.Path("in")});
    ASSERT_NO_FATAL_FAILURE(RunThrough());
    EXPECT_EQ(server_->restOffsets(), std::vector<qint64>{held});
    EXPECT_EQ(TAgentRun::ReadFile(local).toStdString(), patternBytes(0, size));
}

// A name from a listing too long for one command line is never sent,
// instead of reaching the server cut and without its end; being too long for
// a local file as well, its entry ends at once.
TEST_F(ScriptedJob, NameTooLongForACommandIsNeverSent)
{
    const std::string longName(17000, 'n');
    FtpScript script;
    script.greet().login("bob", "secret").answerDefaults().listing(Listed(longName, 5));
    Start(std::move(script), 0, {"*|" + agent_.Folder()});
    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 1);
    const QStringList failures = agent_.Log().filter("*** Failed");
    ASSERT_EQ(failures.size(), 1) << agent_.Log().join('\n').toStdString();
    // The log keeps the first 4 KiB of the message.
    EXPECT_TRUE(failures[0].startsWith("Download [TRANSFER]: *** Failed, not retried  File name too long: "
                                       + agent_.Folder() + "/nnnnnnnn"))
        << failures[0].left(200).toStdString();
    for (const std::string& line : server_->transcript())
        EXPECT_FALSE(line.starts_with("RETR") || line.size() > 1000) << line.substr(0, 100);
}

struct THang
{
    const char* name;
    // The first attempt's RETR of a.bin and what the server does then.
    std::function<void(FtpScript&)> fault;
    QString failure; // the message of the failed attempt
    bool reconnects; // the retry logs in again
};

void PrintTo(const THang& Hang, std::ostream* Out) { *Out << Hang.name; }

class ScriptedHang : public ScriptedJob, public testing::WithParamInterface<THang>
{
};

// The first attempt hangs somewhere; TimeOut (2 s) or a bound ends it, and
// the retry fetches the file (on a fresh session where the old one may be
// stuck). The server serves defaults after the fault.
TEST_P(ScriptedHang, RetryTakesOver)
{
    const THang& hang = GetParam();
    const qint64 size = 10000;
    FtpScript script;
    UpToTheTransfer(script.timeout(30s), "pub", "a.bin", Listed("a.bin", size));
    hang.fault(script);
    script.answerDefaults().file("a.bin", patternBytes(0, size));
    server_.emplace(std::move(script));
    QDir().mkpath(agent_.Path("in"));
    agent_.WriteJob(QString(Login(server_->port(), "bob", "secret")).replace("TimeOut=5000", "TimeOut=2000")
                    + Files(0, {"pub/a.bin|" + agent_.Path("in")}));

    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(TAgentRun::ReadFile(agent_.Path("in/a.bin")).toStdString(), patternBytes(0, size));
    const QStringList log = agent_.Log();
    const QStringList failed = log.filter("*** Failed");
    ASSERT_EQ(failed.size(), 1) << log.join('\n').left(20000).toStdString();
    EXPECT_EQ(failed[0], "Download [TRANSFER]: *** Failed  " + hang.failure);
    EXPECT_EQ(log.filter("Try nr. 1  a.bin").size(), 1);
    EXPECT_EQ(server_->sessions(), hang.reconnects ? 2 : 1);
    EXPECT_TRUE(server_->failures().empty()) << server_->failures().front();
    // However much the server sent, the log took the first 4 KiB of a reply.
    EXPECT_LT(QFileInfo(agent_.LogPath()).size(), 64 << 10);
}

const THang Hangs[] = {
    {"NoReplyToRetr", [](FtpScript& S) { S.expect("RETR a.bin"); }, "Reply Timed Out", true},
    {"NoFinalReply", [](FtpScript& S) { S.expectTransfer("RETR a.bin", {.patternSize = 10000, .final = std::nullopt}); },
     "Reply Timed Out", true},
    {"EndlessMultiLineReply", [](FtpScript& S) { S.expect("RETR a.bin").flood("150-more\r\n"); }, "Reply too long", true},
    {"EndlessReplyLine", [](FtpScript& S) { S.expect("RETR a.bin").flood("x"); }, "Reply too long", true},
    {"DataStandsStill",
     [](FtpScript& S) {
         S.expectTransfer("RETR a.bin", {.patternSize = 10000, .final = std::nullopt, .stallAfter = 4000});
     },
     "Data Connection Timed Out", true},
    {"ServerNeverConnects", [](FtpScript& S) { S.expectTransfer("RETR a.bin", {.connect = false}); },
     "Accepting Timed Out", true},
    // Refused while the agent waits for the data connection: at once, on
    // the same session.
    {"RefusedAfterThePreliminaryReply",
     [](FtpScript& S) { S.expectTransfer("RETR a.bin", {.connect = false}).reply("425 Cannot open data connection"); },
     "425 Cannot open data connection", false},
};

INSTANTIATE_TEST_SUITE_P(Hangs, ScriptedHang, testing::ValuesIn(Hangs),
                         [](const testing::TestParamInfo<THang>& Info) { return std::string(Info.param.name); });

// ---- Retries that keep every byte: fresh starts, completion checks ----

// After a fault before any data moved, a stale local file of the same name
// (smaller or bigger than the server's) is not this run's: the retry fetches
// the file whole, and only then is the server's copy removed.
TEST_F(ScriptedJob, StaleLocalFileIsReplacedAfterAFaultBeforeTheData)
{
    const qint64 size = 10000;
    struct Case {
        const char* name;
        qint64 staleSize;
        // The first attempt's fault, after the login and the change into pub.
        std::function<void(FtpScript&)> fault;
        bool reconnects;
    };
    const Case cases[] = {
        {"421 at RETR", 4000,
         [](FtpScript& s) { s.expectPort().expect("RETR a.bin", "421 Service not available").drop(); }, true},
        {"refused PORT", 25000, [](FtpScript& s) { s.expectPort("500 Illegal PORT command"); }, false},
        {"drop after PORT", 25000, [](FtpScript& s) { s.expectPort().drop(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAgentRun agent;
        FtpScript script;
        script.timeout(30s).greet().login("bob", "secret").expect("CWD pub", "250 OK");
        script.expectPort().expectTransfer("LIST a.bin", {.content = Listed("a.bin", size)});
        script.expect("TYPE I", "200 Type set");
        c.fault(script);
        if (c.reconnects)
            script.loginAgain("bob", "secret").expect("CWD pub", "250 OK");
        script.expect("TYPE I", "200 Type set")
            .expectPort()
            .expectTransfer("RETR a.bin", {.patternSize = size})
            .expect("DELE a.bin", "250 Deleted")
            .expect("QUIT", "221 Goodbye")
            .waitForClose();
        ScriptedFtpServer server(std::move(script));
        const QString local = agent.Path("in/a.bin");
        MakeFile(local, QByteArray(c.staleSize, 'o'));
        agent.WriteJob(Login(server.port(), "bob", "secret") + "Remove Source=1\n"
                       + Files(0, {"pub/a.bin|" + agent.Path("in")}));

        ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent));
        EXPECT_TRUE(server.waitDone());
        EXPECT_TRUE(server.failures().empty()) << server.failures().front();
        EXPECT_TRUE(server.restOffsets().empty());
        EXPECT_EQ(TAgentRun::ReadFile(local).toStdString(), patternBytes(0, size));
        EXPECT_EQ(agent.Log().filter("Try nr. 1  a.bin").size(), 1);
    }
}

// A data connection that ends early, is reset, or is followed by one more
// 1xx line is no complete file, whatever the server replies: the attempt
// fails, the retry asks for the rest of what arrived, and the server's copy
// goes only after the whole file is here.
TEST_F(ScriptedJob, IncompleteDownloadsAreResumedBeforeTheSourceIsRemoved)
{
    const qint64 size = 10000;
    struct Case {
        const char* name;
        Transfer first;
        const char* failure;
    };
    const Case cases[] = {
        {"closed early, then 226", {.patternSize = size, .dropAfter = 4000}, "Transfer incomplete: 4000 of 10000 bytes arrived"},
        {"reset, then 226", {.patternSize = size, .reset = true}, "Data connection reset by peer"},
        {"a 150 line after the data",
         {.patternSize = size, .final = "150 2.441 seconds (measured here), 3.95 Mbytes per second"},
         "150 2.441 seconds (measured here), 3.95 Mbytes per second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAgentRun agent;
        FtpScript script;
        UpToTheTransfer(script.timeout(30s), "pub", "a.bin", Listed("a.bin", size))
            .expectTransfer("RETR a.bin", c.first)
            .expect("TYPE I", "200 Type set")
            .expectPort()
            .expectRest()
            .expectTransfer("RETR a.bin", {.patternSize = size})
            .expect("DELE a.bin", "250 Deleted")
            .expect("QUIT", "221 Goodbye")
            .waitForClose();
        ScriptedFtpServer server(std::move(script));
        QDir().mkpath(agent.Path("in"));
        agent.WriteJob(Login(server.port(), "bob", "secret") + "Remove Source=1\n"
                       + Files(0, {"pub/a.bin|" + agent.Path("in")}));

        ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent));
        EXPECT_TRUE(server.waitDone());
        EXPECT_TRUE(server.failures().empty()) << server.failures().front();
        EXPECT_EQ(TAgentRun::ReadFile(agent.Path("in/a.bin")).toStdString(), patternBytes(0, size));
        const QStringList log = agent.Log();
        EXPECT_TRUE(log.filter(QStringLiteral("Download [TRANSFER]: *** Failed  ") + c.failure).size() == 1)
            << log.join('\n').toStdString();
        if (std::string(c.name) == "closed early, then 226") {
            EXPECT_EQ(server.restOffsets(), std::vector<qint64>{4000});
        }
    }
}

// More bytes than the preliminary reply stated fail the attempt too; a local
// file now bigger than the listed size is fetched whole again.
TEST_F(ScriptedJob, MoreBytesThanStatedAreFetchedAgainWhole)
{
    const qint64 size = 10000;
    const std::string stated = "150 Opening BINARY mode data connection for a.bin (10000 bytes)";
    FtpScript script;
    UpToTheTransfer(script.timeout(30s), "pub", "a.bin", Listed("a.bin", size))
        .expectTransfer("RETR a.bin", {.patternSize = size + 2000, .preliminary = stated})
        .expect("TYPE I", "200 Type set")
        .expectPort()
        .expectTransfer("RETR a.bin", {.patternSize = size, .preliminary = stated})
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    StartDownloadIntoIn(std::move(script));

    ASSERT_NO_FATAL_FAILURE(RunThrough());
    EXPECT_TRUE(server_->restOffsets().empty());
    EXPECT_EQ(TAgentRun::ReadFile(agent_.Path("in/a.bin")).toStdString(), patternBytes(0, size));
    EXPECT_TRUE(agent_.Log().contains("Download [TRANSFER]: *** Failed  Transfer incomplete: 12000 bytes received, 10000 announced"))
        << agent_.Log().join('\n').toStdString();
}

// An older remote file of the same name is replaced whole when the first
// attempt failed before any data moved; no listing, no append.
TEST_F(ScriptedJob, UploadAfterAFaultBeforeTheDataReplacesTheRemoteFile)
{
    const qint64 size = 10000;
    struct Case {
        const char* name;
        std::function<void(FtpScript&)> fault;
        bool reconnects;
    };
    const Case cases[] = {
        {"refused PORT", [](FtpScript& s) { s.expectPort("500 Illegal PORT command"); }, false},
        {"421 at STOR", [](FtpScript& s) { s.expectPort().expect("STOR a.bin", "421 Service not available").drop(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAgentRun agent;
        FtpScript script;
        IntoIncoming(script);
        c.fault(script);
        if (c.reconnects)
            script.loginAgain("bob", "secret").expect("CWD incoming", "250 OK");
        script.expect("TYPE I", "200 Type set")
            .expectPort()
            .expectTransfer("STOR a.bin")
            .expect("SIZE a.bin", "213 10000")
            .expect("QUIT", "221 Goodbye")
            .waitForClose();

        const auto uploads = UploadRemovingTheSource(agent, std::move(script), size);
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].data, patternBytes(0, size));
    }
}

// Data moved, but the server has no file to show for it and refuses to list
// the name: the retry sends the whole file again.
TEST_F(ScriptedJob, UploadRetryWhenTheServerRefusesToListTheName)
{
    const qint64 size = 10000;
    FtpScript script;
    IntoIncoming(script)
        .expectPort()
        .expectTransfer("STOR a.bin", {.final = "426 Connection closed; transfer aborted", .dropAfter = 4000})
        .expectPort()
        .expect("LIST a.bin", "550 No such file or directory")
        .expect("TYPE I", "200 Type set")
        .expectPort()
        .expectTransfer("STOR a.bin")
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    StartUploadIntoIncoming(std::move(script), size);

    ASSERT_NO_FATAL_FAILURE(RunThrough());
    const auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].data, patternBytes(0, size));
}

// A source that grows while it is sent is not removed: what was appended
// after the transfer began may not have gone out.
TEST_F(ScriptedJob, GrowingUploadSourceIsKept)
{
    // More than the socket buffers hold, so the agent is still sending while the flow stands still.
    const qint64 size = 16 * 1024 * 1024;
    FtpScript script;
    script.timeout(30s)
        .greet()
        .login("bob", "secret")
        .expect("TYPE I", "200 Type set")
        .expectPort()
        .expectTransfer("STOR a.bin", {.stallAfter = 4000})
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    const QString local = agent_.Path("a.bin");
    MakeFile(local, QByteArray::fromStdString(patternBytes(0, size)));
    Start(std::move(script), 1, {local}, "Remove Source=1\n");

    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64) {
        for (int i = 0; i < 2000 && !server_->stalled(); ++i)
            QThread::msleep(10);
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(QByteArray(150000, 'n'));
        file.close();
        server_->release();
    });
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_TRUE(server_->waitDone());
    ASSERT_TRUE(QFile::exists(local));
    const QByteArray kept = TAgentRun::ReadFile(local);
    EXPECT_EQ(kept.size(), size + 150000);
    ASSERT_EQ(server_->uploads().size(), 1u);
    EXPECT_TRUE(kept.startsWith(QByteArray::fromStdString(server_->uploads()[0].data)));
    EXPECT_TRUE(agent_.Log().contains("Source file changed during the transfer, not removed [TRANSFER]: " + local))
        << agent_.Log().join('\n').toStdString();
    EXPECT_FALSE(agent_.Log().contains("Remove local source file [TRANSFER]: " + local));
}

// ---- An upload counts only once the server holds every byte ----

// All data went out, but the final reply never came: the termination that
// ends the wait fails the attempt, and the source stays.
TEST_F(ScriptedJob, UploadWithoutItsFinalReplyKeepsTheSource)
{
    const qint64 size = 4000000;
    FtpScript script;
    IntoIncoming(script).expectPort().expectTransfer("STOR a.bin", {.final = std::nullopt}).waitForClose();
    const QString local = agent_.Path("a.bin");
    MakeFile(local, QByteArray::fromStdString(patternBytes(0, size)));
    Start(std::move(script), 1, {local + "|incoming"}, "Remove Source=1\n");

    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) {
        for (int i = 0; i < 2000 && server_->uploads().empty(); ++i)
            QThread::msleep(10);
        QThread::msleep(300);
        ::kill(pid_t(Pid), SIGTERM);
    });
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 3);
    EXPECT_EQ(TAgentRun::ReadFile(local).toStdString(), patternBytes(0, size));
    const QStringList log = agent_.Log();
    EXPECT_TRUE(log.contains("Upload [TRANSFER]: *** Failed  Socket send aborted")) << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter("Remove local source file").isEmpty());
    EXPECT_EQ(log.filter(QRegularExpression("\\]: 150 ")).size(), 1) << "a reply that never came is not logged";
}

// The server read a quarter of the upload, stopped, and still answered 226:
// its end of the data connection gives it away, and the retry appends the
// rest to what it holds before the source goes.
TEST_F(ScriptedJob, UploadTheServerStoppedReadingIsResumed)
{
    const qint64 size = 4000000, read = 1000000;
    FtpScript script;
    IntoIncoming(script)
        .expectPort()
        .expectTransfer("STOR a.bin", {.dropAfter = read, .closeDelay = 1s})
        .expectPort()
        .expectTransfer("LIST a.bin", {.content = Listed("a.bin", read)})
        .expect("TYPE I", "200 Type set")
        .expectPort()
        .expectTransfer("APPE a.bin")
        .expect("SIZE a.bin", "213 4000000")
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    const QString local = agent_.Path("a.bin");
    MakeFile(local, QByteArray::fromStdString(patternBytes(0, size)));
    Start(std::move(script), 1, {local + "|incoming"}, "Remove Source=1\n");

    ASSERT_NO_FATAL_FAILURE(RunThrough());
    const auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].data + uploads[1].data, patternBytes(0, size));
    EXPECT_FALSE(QFile::exists(local));
    EXPECT_EQ(agent_.Log().filter("Upload [TRANSFER]: *** Failed  ").size(), 1) << agent_.Log().join('\n').toStdString();
}

// The same over TLS: the server read a quarter of the upload, closed the data
// connection without close_notify, and still answered 226.
TEST(TlsUploadFault, UploadTheServerStoppedReadingIsResumed)
{
    QTemporaryDir home;
    QProcess server;
    server.start("/usr/bin/python3", {KOLBREX_SOURCE_DIR "/tests/support/tls_upload_fault_ftpd.py",
                                      RealFtpServer::certificateFile(), RealFtpServer::certificateKeyFile(), "1000000",
                                      home.path()});
    ASSERT_TRUE(server.waitForReadyRead(30000)) << server.readAllStandardError().toStdString();
    const int port = server.readLine().trimmed().toInt();
    TAgentRun agent;
    const QByteArray bytes = randomBytes(4000000);
    const QString local = agent.Path("a.bin");
    MakeFile(local, bytes);
    agent.WriteJob(Login(port, "bob", "secret") + "Security=1\nPassive=1\nRemove Source=1\nFingerprint="
                   + RealFtpServer::certificateFingerprint() + "\n" + Files(1, {local}));

    ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent));
    EXPECT_TRUE(TAgentRun::ReadFile(home.filePath("a.bin")) == bytes) << "the server's copy differs";
    EXPECT_FALSE(QFile::exists(local));
    EXPECT_EQ(agent.Log().filter("Upload [TRANSFER]: *** Failed  ").size(), 1) << agent.Log().join('\n').toStdString();
    server.kill();
    server.waitForFinished();
}

// Before the source goes, the server's size must be the size sent: by SIZE,
// or by the listing where SIZE is refused, even with Verify=0. A wrong size
// fails the attempt, and the retry sends the file whole (no listing, no
// append).
TEST_F(ScriptedJob, UploadSourceGoesOnlyWhenTheServerShowsItsSize)
{
    const qint64 size = 10000;
    struct Case {
        const char* name;
        std::function<void(FtpScript&)> firstCheck; // says 6000 bytes
        std::function<void(FtpScript&)> secondCheck; // says 10000
        QString extra = {};
    };
    const Case cases[] = {
        {"SIZE", [](FtpScript& s) { s.expect("SIZE a.bin", "213 6000"); },
         [](FtpScript& s) { s.expect("SIZE a.bin", "213 10000"); }},
        {"SIZE with Verify=0", [](FtpScript& s) { s.expect("SIZE a.bin", "213 6000"); },
         [](FtpScript& s) { s.expect("SIZE a.bin", "213 10000"); }, "Verify=0\n"},
        {"listing where SIZE is refused",
         [](FtpScript& s) {
             s.expect("SIZE a.bin", "500 Unknown command").expectPort().expectTransfer("LIST a.bin", {.content = Listed("a.bin", 6000)});
         },
         [](FtpScript& s) {
             s.expect("SIZE a.bin", "500 Unknown command").expectPort().expectTransfer("LIST a.bin", {.content = Listed("a.bin", 10000)});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAgentRun agent;
        FtpScript script;
        IntoIncoming(script).expectPort().expectTransfer("STOR a.bin");
        c.firstCheck(script);
        script.expect("TYPE I", "200 Type set").expectPort().expectTransfer("STOR a.bin");
        c.secondCheck(script);
        script.expect("QUIT", "221 Goodbye").waitForClose();

        const auto uploads = UploadRemovingTheSource(agent, std::move(script), size, c.extra);
        ASSERT_EQ(uploads.size(), 2u);
        EXPECT_EQ(uploads[1].data, patternBytes(0, size));
        EXPECT_TRUE(agent.Log().contains("Upload [TRANSFER]: *** Failed  Size check failed: the server holds 6000 of 10000 bytes"))
            << agent.Log().join('\n').toStdString();
    }
}

// A server that shows no size of the upload (SIZE refused, the listing
// without it) cannot decide: the file goes once, and its source stays.
TEST_F(ScriptedJob, AnUploadTheServerShowsNoSizeOfIsSentOnceAndItsSourceKept)
{
    const qint64 size = 10000;
    FtpScript script;
    IntoIncoming(script)
        .expectPort()
        .expectTransfer("STOR a.bin")
        .expect("SIZE a.bin", "550 Not allowed")
        .expectPort()
        .expectTransfer("LIST a.bin", {.content = ""})
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    const QString local = StartUploadIntoIncoming(std::move(script), size);
    agent_.WriteJob(TAgentRun::ReadFile(agent_.JobPath()).replace("[Files]", "Remove Source=1\n[Files]"));

    ASSERT_NO_FATAL_FAILURE(RunThrough());
    EXPECT_EQ(server_->uploads().size(), 1u);
    EXPECT_TRUE(QFile::exists(local));
    const QStringList log = agent_.Log();
    EXPECT_TRUE(log.contains("Upload [TRANSFER]: No size from the server, the upload is not confirmed  a.bin"))
        << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains("Size not confirmed by the server, source not removed [TRANSFER]: " + local));
    EXPECT_TRUE(log.filter("*** Failed").isEmpty());
}

// A server that refuses FEAT may still answer SIZE, and its listing of a
// name with a blank may be of two names (netkit's ftpd): Verify=2 asks SIZE
// after the upload all the same, and the file goes once.
TEST_F(ScriptedJob, AServerThatRefusesFeatIsAskedItsSizeAllTheSame)
{
    const qint64 size = 10000;
    FtpScript script;
    script.timeout(30s)
        .greet()
        .login("bob", "secret")
        .expect("FEAT", "500 'FEAT': command not understood.")
        .expect("CWD incoming", "250 OK")
        .expect("TYPE I", "200 Type set")
        .expectPort()
        .expectTransfer("STOR a b.bin")
        .expect("SIZE a b.bin", "213 10000")
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    const QString local = agent_.Path("a b.bin");
    MakeFile(local, QByteArray::fromStdString(patternBytes(0, size)));
    Start(std::move(script), 1, {local + "|incoming"}, "Verify=2\nMaxRetries=1\n");
    ASSERT_NO_FATAL_FAILURE(RunThrough());
    std::vector<std::string> transcript = server_->transcript();
    ASSERT_EQ(transcript.size(), 9u);
    EXPECT_EQ(transcript[5].rfind("PORT 127,0,0,1,", 0), 0u) << transcript[5];
    transcript.erase(transcript.begin() + 5);
    EXPECT_EQ(transcript, (std::vector<std::string>{"USER bob", "PASS secret", "FEAT", "CWD incoming", "TYPE I",
                                                    "STOR a b.bin", "SIZE a b.bin", "QUIT"}));
    ASSERT_EQ(server_->uploads().size(), 1u);
    EXPECT_EQ(server_->uploads()[0].data, patternBytes(0, size));
    EXPECT_EQ(agent_.Log().filter("Features: none (500 'FEAT': command not understood.)").size(), 1)
        << agent_.Log().join('\n').toStdString();
}

// ---- Verify: the server's digest against the bytes that passed ----

std::string Sha256Hex(const std::string& Bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(Bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

const char* const HashFeatures = "211-Features:\r\n SIZE\r\n HASH CRC32;MD5;SHA-1*;SHA-256;\r\n XSHA256\r\n211 End";

// Bytes that failed the digest are never resumed from: a byte altered on the
// way (right length, 226), or the head of the file taken from a stranger who
// answered the passive port first (too short, so the retry resumed after
// them). Either fails on the digest, and the next attempt fetches the file
// whole.
TEST_F(ScriptedJob, DigestMismatchIsFetchedAgainWhole)
{
    const qint64 size = 4000;
    const std::string good = patternBytes(0, size);
    std::string altered = good;
    altered[1234] = char(altered[1234] ^ 0x20);
    const std::string stranger(980, 'S');
    const std::string digest = Sha256Hex(good);
    const std::string stated = "150 Opening BINARY mode data connection for a.bin (4000 bytes)";
    struct Case {
        const char* name;
        bool passive;
        std::vector<Transfer> failing; // the attempts before the whole one
        std::vector<qint64> rests;
        const char* failure;           // of the first attempt
    };
    const Case cases[] = {
        {"one byte altered", false, {{.content = altered}}, {}, nullptr},
        {"a stranger on the passive port", true,
         {{.content = stranger, .preliminary = stated}, {.content = good, .preliminary = stated}}, {980},
         "Transfer incomplete: 980 bytes received, 4000 announced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = [&](FtpScript& Script) -> FtpScript& {
            return c.passive ? Script.expectPassive("EPSV", "229 Entering Extended Passive Mode (|||{port}|)")
                             : Script.expectPort();
        };
        TAgentRun agent;
        FtpScript script;
        script.timeout(30s).greet().login("bob", "secret").expect("FEAT", HashFeatures).expect("CWD pub", "250 OK");
        data(script).expectTransfer("LIST a.bin", {.content = Listed("a.bin", size)}).expect("TYPE I", "200 Type set");
        for (std::size_t n = 0; n < c.failing.size(); ++n) {
            if (n > 0)
                data(script.expect("TYPE I", "200 Type set")).expectRest();
            else
                data(script);
            script.expectTransfer("RETR a.bin", c.failing[n]);
        }
        // The digest of what arrived is asked once the file is whole; OPTS HASH once a session.
        script.expect("OPTS HASH SHA-256", "200 SHA-256")
            .expect("HASH a.bin", "213-Computing SHA-256 digest\r\n213 SHA-256 0-4000 " + digest + " a.bin")
            .expect("TYPE I", "200 Type set");
        data(script)
            .expectTransfer("RETR a.bin", {.content = good})
            .expect("HASH a.bin", "213 SHA-256 0-4000 " + digest + " a.bin")
            .expect("DELE a.bin", "250 Deleted")
            .expect("QUIT", "221 Goodbye")
            .waitForClose();
        ScriptedFtpServer server(std::move(script));
        QDir().mkpath(agent.Path("in"));
        agent.WriteJob(Login(server.port(), "bob", "secret") + "Verify=2\nRemove Source=1\nReport=report.json\n"
                       + (c.passive ? "Passive=1\n" : "") + Files(0, {"pub/a.bin|" + agent.Path("in")}));

        ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent));
        EXPECT_TRUE(server.waitDone());
        EXPECT_TRUE(server.failures().empty()) << server.failures().front();
        EXPECT_EQ(TAgentRun::ReadFile(agent.Path("in/a.bin")).toStdString(), good);
        EXPECT_EQ(server.restOffsets(), c.rests);
        const QStringList log = agent.Log();
        EXPECT_EQ(log.filter(QRegularExpression(" \\[TRANSFER\\]: Features: SIZE, HASH CRC32;MD5;SHA-1\\*;SHA-256;, XSHA256$")).size(), 1)
            << log.join('\n').toStdString();
        if (c.failure) {
            EXPECT_TRUE(log.contains(QStringLiteral("Download [TRANSFER]: *** Failed  ") + c.failure)) << log.join('\n').toStdString();
        }
        const std::string arrived = c.passive ? stranger + good.substr(980) : altered;
        EXPECT_TRUE(log.contains(QString::fromStdString("Download [TRANSFER]: *** Failed  Digest check failed: the server's "
                                                        "sha-256 is " + digest + ", the transferred bytes' " + Sha256Hex(arrived))))
            << log.join('\n').toStdString();
        const QJsonObject entry =
            QJsonDocument::fromJson(TAgentRun::ReadFile(agent.Path("report.json"))).object()["entries"][0].toObject();
        EXPECT_EQ(entry["verified"].toString(), "sha-256");
    }
}

// An upload whose copy on the server fails the digest (here: the server's
// disk changed a byte) is sent again whole, neither listed nor appended to.
TEST_F(ScriptedJob, UploadDigestMismatchIsSentAgainWhole)
{
    const qint64 size = 10000;
    const std::string digest = Sha256Hex(patternBytes(0, size));
    std::string spoilt = patternBytes(0, size);
    spoilt[5] = char(spoilt[5] ^ 1);
    FtpScript script;
    script.timeout(30s).greet().login("bob", "secret").expect("FEAT", HashFeatures).expect("CWD incoming", "250 OK");
    const auto stored = [&](FtpScript& Script) -> FtpScript& {
        return Script.expect("TYPE I", "200 Type set").expectPort().expectTransfer("STOR a.bin").expect("SIZE a.bin", "213 10000");
    };
    stored(script)
        .expect("OPTS HASH SHA-256", "200 SHA-256")
        .expect("HASH a.bin", "213 SHA-256 0-10000 " + Sha256Hex(spoilt) + " a.bin");
    stored(script).expect("HASH a.bin", "213 SHA-256 0-10000 " + digest + " a.bin");
    script.expect("QUIT", "221 Goodbye").waitForClose();
    const QString local = agent_.Path("a.bin");
    MakeFile(local, QByteArray::fromStdString(patternBytes(0, size)));
    Start(std::move(script), 1, {local + "|incoming"}, "Verify=2\n");

    ASSERT_NO_FATAL_FAILURE(RunThrough());
    ASSERT_EQ(server_->uploads().size(), 2u);
    EXPECT_EQ(server_->uploads()[1].command, "STOR a.bin");
    EXPECT_EQ(agent_.Log().filter("Upload [TRANSFER]: *** Failed  Digest check failed: the server's sha-256 is "
                                  + QString::fromStdString(Sha256Hex(spoilt))).size(), 1)
        << agent_.Log().join('\n').toStdString();
}

// A server that announced digests may still refuse one for a file: under
// Verify=2 the sizes decide, under Verify=3 the attempt fails.
TEST_F(ScriptedJob, DigestRefusedForAFile)
{
    const qint64 size = 3000;
    for (const int verify : {2, 3}) {
        SCOPED_TRACE(verify);
        TAgentRun agent;
        FtpScript script;
        UpToTheTransfer(script.timeout(30s), "pub", "a.bin", Listed("a.bin", size), HashFeatures)
            .expectTransfer("RETR a.bin", {.patternSize = size})
            .expect("OPTS HASH SHA-256", "200 SHA-256")
            .expect("HASH a.bin", "556 a.bin: too large for a digest")
            .expect("QUIT", "221 Goodbye")
            .waitForClose();
        ScriptedFtpServer server(std::move(script));
        agent.WriteJob(Login(server.port(), "bob", "secret") + QStringLiteral("Verify=%1\nMaxRetries=0\nReport=report.json\n").arg(verify)
                       + Files(0, {"pub/a.bin|" + agent.Folder()}));

        const TAgentResult result = agent.Run({agent.JobPath()});
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, verify == 2 ? 0 : 1);
        EXPECT_TRUE(server.waitDone());
        EXPECT_TRUE(server.failures().empty()) << server.failures().front();
        const QStringList log = agent.Log();
        EXPECT_EQ(log.contains("Download [TRANSFER]: No digest from the server, sizes only  a.bin"), verify == 2)
            << log.join('\n').toStdString();
        EXPECT_EQ(log.filter(QRegularExpression("^Download \\[TRANSFER\\]: \\*\\*\\* Failed  556 a.bin: too large for a digest")).size(),
                  verify == 2 ? 0 : 1)
            << log.join('\n').toStdString();
        const QJsonObject entry =
            QJsonDocument::fromJson(TAgentRun::ReadFile(agent.Path("report.json"))).object()["entries"][0].toObject();
        EXPECT_EQ(entry["verified"], verify == 2 ? QJsonValue("size") : QJsonValue(QJsonValue::Null));
    }
}

// Verify=3 demands a digest: a server that offers none ends the job at the
// login, before any listing or transfer.
TEST_F(ScriptedJob, VerifyThreeWithoutADigestEndsTheJobAtTheLogin)
{
    for (const char* features : {"211-Features:\r\n SIZE\r\n MDTM\r\n211 End", "502 Command not implemented"}) {
        SCOPED_TRACE(features);
        TAgentRun agent;
        FtpScript script;
        script.timeout(30s).greet().login("bob", "secret").expect("FEAT", features).expect("QUIT", "221 Goodbye").waitForClose();
        ScriptedFtpServer server(std::move(script));
        agent.WriteJob(Login(server.port(), "bob", "secret") + "Verify=3\n" + Files(0, {"pub/a.bin|" + agent.Folder()}));

        const TAgentResult result = agent.Run({agent.JobPath()});
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 1);
        EXPECT_TRUE(server.waitDone());
        EXPECT_TRUE(server.failures().empty()) << server.failures().front();
        EXPECT_EQ(agent.Log().filter(QRegularExpression(" \\[TRANSFER\\]: Connect error: Verify=3: the server offers no digest "
                                                        "\\(HASH, XSHA256, XSHA1, XMD5 or XCRC\\)$")).size(), 1)
            << agent.Log().join('\n').toStdString();
    }
}

// ---- KeepTimes and MLSD listings ----

// The modification time of a local file, in UTC.
QDateTime LocalModified(const QString& Path)
{
    return QFileInfo(Path).lastModified().toUTC();
}

// A downloaded file takes the time MDTM gives; an upload gives the server
// its local time by MFMT. A time that cannot be set leaves the file good.
TEST_F(ScriptedJob, KeepTimesAfterADownloadByMdtm)
{
    const qint64 size = 3000;
    const QDateTime when(QDate(2021, 3, 4), QTime(5, 6, 7, 890), QTimeZone::utc());
    const struct {
        const char* name;
        std::string mdtm;
        QDateTime local; // invalid: not kept
        const char* logged;
    } cases[] = {
        {"whole seconds", "213 20210304050607", when.addMSecs(-890), nullptr},
        {"with fractions", "213 20210304050607.89", when, nullptr},
        {"refused", "550 Permission denied", {}, "Download [TRANSFER]: Time not kept  a.bin: 550 Permission denied"},
        {"no time", "213 yesterday", {}, "Download [TRANSFER]: Time not kept  a.bin: No time in the reply: 213 yesterday"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TAgentRun agent;
        FtpScript script;
        UpToTheTransfer(script.timeout(30s), "pub", "a.bin", Listed("a.bin", size), "211-Features:\r\n MDTM\r\n SIZE\r\n211 End")
            .expectTransfer("RETR a.bin", {.patternSize = size})
            .expect("MDTM a.bin", c.mdtm)
            .expect("QUIT", "221 Goodbye")
            .waitForClose();
        ScriptedFtpServer server(std::move(script));
        QDir().mkpath(agent.Path("in"));
        agent.WriteJob(Login(server.port(), "bob", "secret") + "KeepTimes=1\n" + Files(0, {"pub/a.bin|" + agent.Path("in")}));

        ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent));
        EXPECT_TRUE(server.waitDone());
        EXPECT_TRUE(server.failures().empty()) << server.failures().front();
        EXPECT_EQ(TAgentRun::ReadFile(agent.Path("in/a.bin")).toStdString(), patternBytes(0, size));
        if (c.local.isValid())
            EXPECT_EQ(LocalModified(agent.Path("in/a.bin")), c.local);
        else
            EXPECT_GT(LocalModified(agent.Path("in/a.bin")), QDateTime::currentDateTimeUtc().addSecs(-600));
        if (c.logged) {
            EXPECT_EQ(agent.Log().filter(c.logged).size(), 1) << agent.Log().join('\n').toStdString();
        }
    }
}

// A server that never answers MDTM: the time-out ends the connection, the
// file is good without its time, and the source is removed over a new
// login, so that the next run does not fetch it again.
TEST_F(ScriptedJob, ATimeQueryThatTimesOutLeavesNoRemovalUndone)
{
    const qint64 size = 3000;
    FtpScript script;
    UpToTheTransfer(script.timeout(30s), "pub", "a.bin", Listed("a.bin", size), "211-Features:\r\n MDTM\r\n SIZE\r\n211 End")
        .expectTransfer("RETR a.bin", {.patternSize = size})
        .expect("MDTM a.bin")
        .waitForClose()
        .loginAgain("bob", "secret")
        .expect("FEAT", "211-Features:\r\n MDTM\r\n SIZE\r\n211 End")
        .expect("CWD pub", "250 OK")
        .expect("DELE a.bin", "250 Deleted")
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    QDir().mkpath(agent_.Path("in"));
    Start(std::move(script), 0, {"pub/a.bin|" + agent_.Path("in")}, "KeepTimes=1\nRemove Source=1\n");
    agent_.WriteJob(TAgentRun::ReadFile(agent_.JobPath()).replace("TimeOut=5000", "TimeOut=1000"));

    ASSERT_NO_FATAL_FAILURE(RunThrough());
    EXPECT_EQ(TAgentRun::ReadFile(agent_.Path("in/a.bin")).toStdString(), patternBytes(0, size));
    const QStringList log = agent_.Log();
    EXPECT_EQ(Matching(log, "Download [TRANSFER]: Time not kept  a.bin: ").size(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter("Unable to remove file").isEmpty()) << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains("Remove remote source file [TRANSFER]: a.bin"));
}

// Two uploads: each gives the server its local time by MFMT where the server
// announced it; where it did not, nothing is sent and one line says so.
TEST_F(ScriptedJob, KeepTimesAfterUploadsByMfmt)
{
    const QDateTime when(QDate(2020, 12, 31), QTime(23, 59, 58), QTimeZone::utc());
    for (const bool mfmt : {true, false}) {
        SCOPED_TRACE(mfmt ? "MFMT" : "no MFMT");
        TAgentRun agent;
        FtpScript script;
        script.timeout(30s).greet().login("bob", "secret")
            .expect("FEAT", mfmt ? "211-Features:\r\n MDTM\r\n MFMT\r\n211 End" : "211-Features:\r\n MDTM\r\n211 End")
            .expect("CWD incoming", "250 OK");
        QStringList entries;
        for (const char* name : {"a.bin", "b.bin"}) {
            const QString local = agent.Path(QStringLiteral("out/") + name);
            MakeFile(local, QByteArray::fromStdString(patternBytes(0, 5000)));
            QFile file(local);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite) && file.setFileTime(when, QFileDevice::FileModificationTime));
            script.expect("TYPE I", "200 Type set").expectPort().expectTransfer("STOR " + std::string(name));
            if (mfmt)
                script.expect("MFMT 20201231235958 " + std::string(name), "213 Modify=20201231235958; " + std::string(name));
        }
        script.expect("QUIT", "221 Goodbye").waitForClose();
        ScriptedFtpServer server(std::move(script));
        agent.WriteJob(Login(server.port(), "bob", "secret") + "KeepTimes=1\n" + Files(1, {agent.Path("out/*.bin") + "|incoming"}));

        ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent));
        EXPECT_TRUE(server.waitDone());
        EXPECT_TRUE(server.failures().empty()) << server.failures().front();
        ASSERT_EQ(server.uploads().size(), 2u);
        for (const auto& upload : server.uploads())
            EXPECT_TRUE(upload.size == 5000 && upload.matchesPattern) << upload.command;
        EXPECT_EQ(agent.Log().filter("Upload [TRANSFER]: KeepTimes: the server cannot set file times (no MFMT)").size(),
                  mfmt ? 0 : 1)
            << agent.Log().join('\n').toStdString();
    }
}

// A download mask over an MLSD listing: files only (not the folder itself,
// its parent, a folder or a link that match), names with blanks, junk lines
// skipped, and without MDTM the listed modify fact gives the file its time.
TEST_F(ScriptedJob, DownloadMaskByMlsd)
{
    const std::string listing =
        "type=cdir;modify=20240101000000;perm=flcdmpe; .\r\n"
        "type=pdir;modify=20240101000000;perm=flcdmpe; ..\r\n"
        "Type=File;Size=5;Modify=20230405060708;Perm=adfrw; a.bin\r\n"
        "type=file;size=7;modify=20230405060709.5;perm=adfrw; b  b.bin\r\n"
        "type=file;size=3;modify=20230405060710;perm=adfrw; c.txt\r\n"
        "type=dir;modify=20230405060711;perm=flcdmpe; sub.bin\r\n"
        "type=OS.unix=slink:/etc;modify=20230405060712; link.bin\r\n"
        "size=9;modify=20230405060713; typeless.bin\r\n"
        "garbage\r\n";
    for (const char* mode : {"MLSD", "auto"}) {
        SCOPED_TRACE(mode);
        TAgentRun agent;
        FtpScript script;
        script.timeout(30s).greet().login("bob", "secret")
            .expect("FEAT", "211-Features:\r\n MLST type*;size*;modify*;\r\n SIZE\r\n211 End")
            .expect("CWD pub", "250 OK")
            .expectPort()
            .expectTransfer("MLSD", {.content = listing});
        for (const auto& [name, content] : {std::pair<std::string, std::string>{"a.bin", "hello"}, {"b  b.bin", "bonjour"}})
            script.expect("TYPE I", "200 Type set").expectPort().expectTransfer("RETR " + name, {.content = content});
        script.expect("QUIT", "221 Goodbye").waitForClose();
        ScriptedFtpServer server(std::move(script));
        QDir().mkpath(agent.Path("in"));
        agent.WriteJob(Login(server.port(), "bob", "secret") + "KeepTimes=1\nListMode=" + mode + "\n"
                       + Files(0, {"pub/*.bin|" + agent.Path("in")}));

        ASSERT_NO_FATAL_FAILURE(RunToSuccess(agent));
        EXPECT_TRUE(server.waitDone());
        EXPECT_TRUE(server.failures().empty()) << server.failures().front();
        EXPECT_EQ(QDir(agent.Path("in")).entryList(QDir::Files), QStringList({"a.bin", "b  b.bin"}));
        EXPECT_EQ(TAgentRun::ReadFile(agent.Path("in/a.bin")), "hello");
        EXPECT_EQ(TAgentRun::ReadFile(agent.Path("in/b  b.bin")), "bonjour");
        EXPECT_EQ(LocalModified(agent.Path("in/a.bin")), QDateTime(QDate(2023, 4, 5), QTime(6, 7, 8), QTimeZone::utc()));
        EXPECT_EQ(LocalModified(agent.Path("in/b  b.bin")), QDateTime(QDate(2023, 4, 5), QTime(6, 7, 9, 500), QTimeZone::utc()));
        EXPECT_EQ(agent.Log().filter("Debug: a.bin (5)  ").size(), 1) << agent.Log().join('\n').toStdString();
    }
}

// ListMode=MLSD against a server that does not offer it ends the job at the
// login; AUTO lists with LIST there.
TEST_F(ScriptedJob, ListModeWithoutMlsdOnTheServer)
{
    for (const char* mode : {"MLSD", "AUTO"}) {
        SCOPED_TRACE(mode);
        const bool demanded = mode == std::string("MLSD");
        TAgentRun agent;
        FtpScript script;
        script.timeout(30s).greet().login("bob", "secret").expect("FEAT", "211-Features:\r\n SIZE\r\n MDTM\r\n211 End");
        if (!demanded)
            script.expect("CWD pub", "250 OK")
                .expectPort()
                .expectTransfer("LIST a.bin", {.content = Listed("a.bin", 5)})
                .expect("TYPE I", "200 Type set")
                .expectPort()
                .expectTransfer("RETR a.bin", {.content = "hello"});
        script.expect("QUIT", "221 Goodbye").waitForClose();
        ScriptedFtpServer server(std::move(script));
        QDir().mkpath(agent.Path("in"));
        agent.WriteJob(Login(server.port(), "bob", "secret") + "ListMode=" + mode + "\n" + Files(0, {"pub/a.bin|" + agent.Path("in")}));

        const TAgentResult result = agent.Run({agent.JobPath()});
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, demanded ? 1 : 0);
        EXPECT_TRUE(server.waitDone());
        EXPECT_TRUE(server.failures().empty()) << server.failures().front();
        EXPECT_EQ(agent.Log().filter(QRegularExpression(" \\[TRANSFER\\]: Connect error: ListMode=MLSD: the server does not offer MLSD \\(no MLST feature\\)$")).size(),
                  demanded ? 1 : 0)
            << agent.Log().join('\n').toStdString();
        if (!demanded) {
            EXPECT_EQ(TAgentRun::ReadFile(agent.Path("in/a.bin")), "hello");
        }
    }
}

// A value that would make the agent guess ends the job before any
// connection: a port that does not fit 16 bits (nothing reaches the port it
// would wrap to), a count or type that is no number, a security, mode or
// trust setting that is none of its values, a section written twice. Nothing
// connects, so no password leaves in clear text.
TEST(JobFileChecks, InvalidValuesEndTheJobBeforeConnecting)
{
    PlainSocket listener = PlainSocket::listenOn();
    const quint16 port = listener.localPort();
    const QString at = QStringLiteral("Port=%1\n").arg(port);
    const QTemporaryDir folder;
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                             | QFile::ExeOther);
    const QString rootOnly = folder.filePath("root-only.pem");
    TAgentRun::WriteFile(rootOnly, "");
    QFile::setPermissions(rootOnly, QFile::ReadOwner | QFile::WriteOwner);
    // Files that decide whom the agent trusts, in modes that let others in.
    const QString sharedKey = folder.filePath("id_ed25519"), sharedHosts = folder.filePath("known_hosts"),
                  sharedCa = folder.filePath("ca.pem");
    for (const auto& [path, mode] : {std::pair{sharedKey, 0640}, {sharedHosts, 0666}, {sharedCa, 0664}}) {
        TAgentRun::WriteFile(path, "");
        ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
    }
    struct Case {
        QString ftp;
        QString files;
        QString logged;
        bool asNobody = false;
    };
    const Case cases[] = {
        {QStringLiteral("Port=%1\n").arg(port + 65536), "Type=0\nNum=1\n",
         QStringLiteral("Invalid job file: Port=%1 is not a port (1..65535)").arg(port + 65536)},
        {"Port=-1\n", "Type=0\nNum=1\n", "Invalid job file: Port=-1 is not a port (1..65535)"},
        // Taken for the default port, these sent the login to whatever listens there.
        {QStringLiteral("Port=%1x\n").arg(port), "Type=0\nNum=1\n",
         QStringLiteral("Invalid job file: Port=%1x is not a port (1..65535)").arg(port)},
        {QStringLiteral("Port=%1 ; ftps\n").arg(port), "Type=0\nNum=1\n",
         QStringLiteral("Invalid job file: Port=%1 ; ftps is not a port (1..65535)").arg(port)},
        {"Port=99999999999\n", "Type=0\nNum=1\n", "Invalid job file: Port=99999999999 is not a port (1..65535)"},
        {QStringLiteral("Port=%1\nProxy=127.0.0.1\nProxyPort=21x\n").arg(port), "Type=0\nNum=1\n",
         "Invalid job file: ProxyPort=21x is not a port (1..65535)"},
        {"Protocol=SFTP\nPort=22x\n", "Type=0\nNum=1\n", "Invalid job file: Port=22x is not a port (1..65535)"},
        {at + "Protocol=SFTP\nKeyFile=" + sharedKey + "\n", "Type=0\nNum=1\n",
         "Invalid job file: KeyFile=" + sharedKey + " may be read by group or others (chmod 600)"},
        {at + "Protocol=SFTP\nKnownHosts=" + sharedHosts + "\n", "Type=0\nNum=1\n",
         "Invalid job file: KnownHosts=" + sharedHosts + " may be written by group or others (chmod go-w)"},
        {at + "Security=1\nCAFile=" + sharedCa + "\n", "Type=0\nNum=1\n",
         "Invalid job file: CAFile=" + sharedCa + " may be written by group or others (chmod go-w)"},
        {QStringLiteral("Port=21\nProxy=127.0.0.1\nProxyPort=%1\n").arg(port + 65536), "Type=0\nNum=1\n",
         QStringLiteral("Invalid job file: ProxyPort=%1 is not a port (1..65535)").arg(port + 65536)},
        {at, "Type=upload\nNum=1\n", "Invalid job file: Type=upload is not a number"},
        {at, "Type=1\nNum=-2\n", "Invalid job file: Num=-2 is not a number of entries"},
        {at + "Security=TLS\n", "Type=0\nNum=1\n", "Invalid job file: Security=TLS is not 0, 1 or 2"},
        {at + "Security=yes\n", "Type=0\nNum=1\n", "Invalid job file: Security=yes is not 0, 1 or 2"},
        {at + "Security=1 ; explicit\n", "Type=0\nNum=1\n", "Invalid job file: Security=1 ; explicit is not 0, 1 or 2"},
        {at + "Security=3\n", "Type=0\nNum=1\n", "Invalid job file: Security=3 is not 0, 1 or 2"},
        {at + "Passive=3\n", "Type=0\nNum=1\n", "Invalid job file: Passive=3 is not 0, 1 or 2"},
        {at + "IPVersion=v6\n", "Type=0\nNum=1\n", "Invalid job file: IPVersion=v6 is not 0, 4 or 6"},
        {at + "IPVersion=5\n", "Type=0\nNum=1\n", "Invalid job file: IPVersion=5 is not 0, 4 or 6"},
        {at + "Verify=4\n", "Type=0\nNum=1\n", "Invalid job file: Verify=4 is not 0, 1, 2 or 3"},
        {at + "Verify=sha-256\n", "Type=0\nNum=1\n", "Invalid job file: Verify=sha-256 is not 0, 1, 2 or 3"},
        {at + "KeepTimes=yes\n", "Type=0\nNum=1\n", "Invalid job file: KeepTimes=yes is not 0 or 1"},
        {at + "ListMode=NLST\n", "Type=0\nNum=1\n", "Invalid job file: ListMode=NLST is not LIST, MLSD or AUTO"},
        {at + "TempName=part\n", "Type=1\nNum=1\n",
         "Invalid job file: TempName=part is not a name with one * for the file's name (and no /)"},
        {at + "TempName=**\n", "Type=1\nNum=1\n",
         "Invalid job file: TempName=** is not a name with one * for the file's name (and no /)"},
        {at + "TempName=a/*\n", "Type=1\nNum=1\n",
         "Invalid job file: TempName=a/* is not a name with one * for the file's name (and no /)"},
        {at + "RetryDelay=10s\n", "Type=0\nNum=1\n", "Invalid job file: RetryDelay=10s is not a number of milliseconds"},
        {at + "RetryDelay=-1\n", "Type=0\nNum=1\n", "Invalid job file: RetryDelay=-1 is not a number of milliseconds"},
        {at + "MaxRetries=-1\n", "Type=0\nNum=1\n", "Invalid job file: MaxRetries=-1 is not a number of retries"},
        {at + "MaxRetries=none\n", "Type=0\nNum=1\n", "Invalid job file: MaxRetries=none is not a number of retries"},
        {at + "RateLimit=5MB\n", "Type=0\nNum=1\n",
         "Invalid job file: RateLimit=5MB is not a number of bytes per second (k, M or G may follow)"},
        {at + "RateLimit=-1\n", "Type=0\nNum=1\n",
         "Invalid job file: RateLimit=-1 is not a number of bytes per second (k, M or G may follow)"},
        {at + "Connections=0\n", "Type=0\nNum=1\n", "Invalid job file: Connections=0 is not a number of sessions (1..16)"},
        {at + "Connections=17\n", "Type=0\nNum=1\n", "Invalid job file: Connections=17 is not a number of sessions (1..16)"},
        {at + "Connections=four\n", "Type=0\nNum=1\n",
         "Invalid job file: Connections=four is not a number of sessions (1..16)"},
        {at + "CAFile=/nonexistent/ca.pem\n", "Type=0\nNum=1\n",
         "Invalid job file: CAFile=/nonexistent/ca.pem is not a readable file"},
        {at + "CAFile=" + folder.path() + "\n", "Type=0\nNum=1\n",
         "Invalid job file: CAFile=" + folder.path() + " is not a readable file"},
        {at + "CAFile=" + rootOnly + "\n", "Type=0\nNum=1\n",
         "Invalid job file: CAFile=" + rootOnly + " is not a readable file", true},
        {at + "Fingerprint=,,\n", "Type=0\nNum=1\n",
         "Invalid job file: Fingerprint=,, is not a list of SHA-256 fingerprints (64 hex digits each)"},
        {at + "Fingerprint=00:11:22\n", "Type=0\nNum=1\n",
         "Invalid job file: Fingerprint=00:11:22 is not a list of SHA-256 fingerprints (64 hex digits each)"},
        // The agent would read the first of each and ignore what the second says.
        {at + "[ftp]\nSecurity=1\n", "Type=0\nNum=1\n", "Invalid job file: the section [FTP] is written more than once"},
        {at, "Type=0\nNum=1\n[FILES]\nType=1\n", "Invalid job file: the section [Files] is written more than once"},
        {at + "[DIALUP]\nActive=0\n[DIALUP]\nActive=1\n", "Type=0\nNum=1\n",
         "Invalid job file: the section [DIALUP] is written more than once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged.toStdString());
        if (c.asNobody && ::geteuid() != 0)
            continue; // root reads every file
        TAgentRun agent;
        agent.WriteJob("[FTP]\nHost=127.0.0.1\nUserID=bob\nPassword=secret\nTimeOut=3000\n" + c.ftp + "[Files]\n" + c.files
                       + "File1=a.bin\nDest1=" + agent.Folder() + "\n");
        QFile::setPermissions(agent.JobPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther);
        const TAgentResult result = agent.Run({agent.JobPath()}, c.asNobody);
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 5);
        EXPECT_TRUE(QFile::exists(agent.JobPath())) << "nothing of it ran: the job file stays";
        EXPECT_EQ(agent.Log().filter(QRegularExpression(" \\[TRANSFER\\]: .*" + QRegularExpression::escape(c.logged) + "$")).size(), 1)
            << agent.Log().join('\n').toStdString();
        PlainSocket accepted;
        EXPECT_EQ(listener.accept(accepted, 0ms), PlainSocket::Result::TimedOut);
    }
}

TEST_F(ScriptedJob, RedialWithoutServiceEndsTheJob)
{
    FtpScript script;
    UpToTheTransfer(script.timeout(30s), "", "a.bin", Listed("a.bin", 5))
        .expect("RETR a.bin", "550 No such file")
        .expect("QUIT")
        .delay(1s)
        .reply("221 Goodbye")
        .waitForClose();
    Start(std::move(script), 0, {"a.bin|" + agent_.Folder()}, "[DIALUP]\nActive=1\n");

    QByteArray atQuit;
    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64) {
        for (int i = 0; i < 3000 && (server_->transcript().empty() || server_->transcript().back() != "QUIT"); ++i)
            QThread::msleep(10);
        atQuit = TAgentRun::ReadFile(agent_.JobPath());
    });
    ASSERT_TRUE(result.Ended);
    EXPECT_TRUE(server_->waitDone());
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_TRUE(atQuit.contains("Finished=1")) << atQuit.toStdString();
    const QStringList log = agent_.Log();
    EXPECT_GT(log.indexOf("Re-Dial [TRANSFER]: Could not dial - No dialup information provided !"),
              log.indexOf("Download [TRANSFER]: *** Failed  550 No such file"));
    EXPECT_TRUE(log.filter("Try nr.").isEmpty());
}

} // namespace
