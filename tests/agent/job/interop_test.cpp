// Whole jobs of the kolbrex program, headless, against real FTP servers
// (pyftpdlib, vsftpd, pure-ftpd, proftpd; all but pure-ftpd also demanding
// TLS): uploads and downloads through masks whose lists come from the
// server's own LIST output, and jobs whose control and data connections are
// dropped in the middle of a file and that then resume (each of those waits
// out the agent's 10-second pause once).

#include "AgentRun.h"

#include <RealFtpServer.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QTimeZone>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <signal.h>
#include <unistd.h>

using namespace kolbrex::test;

namespace {

void MakeFile(const QString& Path, const QByteArray& Bytes)
{
    QDir().mkpath(QFileInfo(Path).path());
    TAgentRun::WriteFile(Path, Bytes);
}

qint64 FileSize(const QString& Path)
{
    return QFileInfo(Path).size();
}

// Polls (bounded, about 20 s) until Condition holds.
bool Await(const std::function<bool()>& Condition)
{
    for (int i = 0; i < 20000; ++i) {
        if (Condition())
            return true;
        QThread::msleep(1);
    }
    return false;
}

// The server's processes: every process this test started except the agent.
// vsftpd forks a pair of processes per session below its listener.
std::vector<pid_t> ServerProcesses()
{
    std::map<pid_t, pid_t> parentOf;
    std::map<pid_t, QString> nameOf;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        const QByteArray stat = TAgentRun::ReadFile("/proc/" + entry + "/stat");
        const qsizetype close = stat.lastIndexOf(')'); // the name may hold blanks and parentheses
        if (close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() > 1) {
            parentOf[pid] = fields[1].toInt();
            nameOf[pid] = QString::fromLatin1(stat.mid(stat.indexOf('(') + 1, close - stat.indexOf('(') - 1));
        }
    }
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : parentOf) {
        if (nameOf[pid] == QStringLiteral("kolbrex"))
            continue;
        for (pid_t up = parent; up > 1; up = parentOf.count(up) ? parentOf[up] : 0)
            if (up == ::getpid()) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

// Holds processes still while it lives: the server, so that a transfer
// cannot end between the test's look at it and the drop, and the agent, so
// that it cannot close one dropped socket before the other is dropped.
class TStopped
{
public:
    explicit TStopped(std::vector<pid_t> Pids) : pids_(std::move(Pids))
    {
        for (pid_t pid : pids_)
            ::kill(pid, SIGSTOP);
    }
    ~TStopped()
    {
        for (pid_t pid : pids_)
            ::kill(pid, SIGCONT);
    }
    TStopped(const TStopped&) = delete;
    TStopped& operator=(const TStopped&) = delete;

private:
    std::vector<pid_t> pids_;
};

// Destroys the TCP sockets that match an ss filter, as a broken network
// would, and returns ss's list of them.
QString KillSockets(const QStringList& Filter)
{
    QProcess ss;
    ss.start(QStringLiteral("ss"), QStringList{"-K", "-t", "-n"} + Filter);
    ss.waitForFinished(10000);
    return QString::fromLatin1(ss.readAllStandardOutput());
}

// The agent's data port: the last PORT line of its log.
int DataPort(const QStringList& Log)
{
    const QStringList ports = Log.filter(QRegularExpression(" \\[TRANSFER\\]: PORT [0-9,]+$"));
    if (ports.isEmpty())
        return 0;
    const QStringList numbers = ports.last().section(' ', -1).split(',');
    return numbers.size() == 6 ? numbers[4].toInt() * 256 + numbers[5].toInt() : 0;
}

// A real server, in clear text or demanding explicit TLS for the login and the data.
struct TInteropServer
{
    RealFtpServer::Kind kind;
    bool tls = false;
};

void PrintTo(const TInteropServer& Server, std::ostream* Out)
{
    *Out << RealFtpServer::name(Server.kind) << (Server.tls ? " over TLS" : "");
}

std::vector<TInteropServer> InteropServers()
{
    std::vector<TInteropServer> servers;
    for (const RealFtpServer::Kind kind : RealFtpServer::allKinds)
        servers.push_back({kind});
    servers.push_back({RealFtpServer::Kind::Pyftpdlib, true});
    servers.push_back({RealFtpServer::Kind::Vsftpd, true});
    servers.push_back({RealFtpServer::Kind::Proftpd, true});
    return servers;
}

class Interop : public testing::TestWithParam<TInteropServer>
{
protected:
    void SetUp() override { ASSERT_TRUE(server_.started()) << server_.error().toStdString(); }

    QString Job(int Type, const QString& File, const QString& Dest, const QString& Extra = {}) const
    {
        return QStringLiteral("[FTP]\nName=Interop\nHideForm=1\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\n"
                              "TimeOut=30000\n")
                   .arg(server_.port())
                   .arg(server_.user(), server_.password())
            + retry_
            + (GetParam().tls ? "Security=1\nFingerprint=" + RealFtpServer::certificateFingerprint() + "\n" : QString())
            + Extra
            + QStringLiteral("[Files]\nType=%1\nNum=1\nFile1=%2\nDest1=%3\n").arg(Type).arg(File, Dest);
    }

    // A job that uploads Bytes as up.bin into incoming; returns the local path.
    QString UploadJob(const QByteArray& Bytes, const QString& Extra = {})
    {
        const QString local = agent_.Path("up.bin");
        MakeFile(local, Bytes);
        MakeRemoteFolder("incoming");
        agent_.WriteJob(Job(1, local, "incoming", Extra));
        return local;
    }

    // A job that downloads big.bin, Bytes on the server, into in/; returns the local path.
    QString DownloadJob(const QByteArray& Bytes, const QString& Extra = {})
    {
        MakeRemote("big.bin", Bytes);
        QDir().mkpath(agent_.Path("in"));
        agent_.WriteJob(Job(0, "big.bin", agent_.Path("in"), Extra));
        return agent_.Path("in/big.bin");
    }
    QString Remote(const QString& Name) const { return QDir(server_.home()).filePath(Name); }
    // A folder or file in the server's home that its login may change.
    void MakeRemoteFolder(const QString& Name) const
    {
        QDir().mkpath(Remote(Name));
        server_.giveToUser(Remote(Name));
    }
    void MakeRemote(const QString& Name, const QByteArray& Bytes) const
    {
        MakeFile(Remote(Name), Bytes);
        server_.giveToUser(Remote(Name));
    }

    // Drops the agent's data connection, and its control connection unless
    // DataOnly, in the middle of the transfer, once Arrived (the bytes at the
    // receiving end) is past 0. Sets late_ instead when the transfer was too
    // near its end to be caught.
    void DropMidTransfer(qint64 AgentPid, const std::function<qint64()>& Arrived, qint64 Total, bool DataOnly = false)
    {
        ASSERT_EQ(::geteuid(), 0u) << "dropping the agent's connections needs root";
        ASSERT_TRUE(Await([&] { return Arrived() > 0; })) << "the transfer did not start";
        // A session that goes on is not stopped: vsftpd's session monitor
        // takes a stopped child for an ending one and waits for it for ever.
        const TStopped server(DataOnly ? std::vector<pid_t>{} : ServerProcesses());
        const TStopped agent({pid_t(AgentPid)});
        // What is under way in the socket buffers may still arrive; it must
        // not complete the file.
        if (Arrived() + 16 * 1024 * 1024 >= Total) {
            late_ = true;
            return;
        }
        const int dataPort = DataPort(agent_.Log());
        ASSERT_NE(dataPort, 0);
        const QString control = QStringLiteral(":%1").arg(server_.port());
        const QString data = QStringLiteral(":%1").arg(dataPort);
        const QStringList dataFilter{"(", "src", "127.0.0.1", "and", "sport", "=", data, ")"};
        const QString killed = KillSockets(
            DataOnly ? dataFilter
                     : QStringList{"(", "dst", "127.0.0.1", "and", "dport", "=", control, ")", "or"} + dataFilter);
        EXPECT_EQ(killed.contains("127.0.0.1" + control + " "), !DataOnly) << "control connection: "
                                                                           << killed.toStdString();
        EXPECT_TRUE(killed.contains("127.0.0.1" + data + " ")) << "no data connection dropped: "
                                                                << killed.toStdString();
    }

    // The log of a file that failed once and then went through on its
    // first retry.
    void ExpectOneRetry(const QString& Direction, const QString& Name) const
    {
        const QStringList log = agent_.Log();
        const auto dropped = log.indexOf(QRegularExpression(".* \\[TRANSFER\\]: Disconnected by peer !"));
        const auto failed = log.indexOf(QRegularExpression(Direction + " \\[TRANSFER\\]: \\*\\*\\* Failed  .*"));
        const auto retry = log.indexOf(Direction + " [TRANSFER]: Try nr. 1  " + Name);
        // Which of the two comes first depends on which dropped socket the agent notices first.
        ASSERT_GE(dropped, 0) << log.join('\n').toStdString();
        ASSERT_GE(failed, 0) << log.join('\n').toStdString();
        EXPECT_GT(retry, std::max(dropped, failed));
        EXPECT_EQ(log.filter("Try nr.").size(), 1) << log.join('\n').toStdString();
    }

    bool OffersDigests() const { return GetParam().kind == RealFtpServer::Kind::Proftpd; }

    // Where the server offers digests, the file's was asked once and matched.
    void ExpectDigestChecked(const QStringList& Log, const QString& Name) const
    {
        EXPECT_EQ(Log.filter(" [TRANSFER]: HASH " + Name).size(), OffersDigests() ? 1 : 0) << Log.join('\n').toStdString();
        EXPECT_TRUE(Log.filter("Digest check failed").isEmpty()) << Log.join('\n').toStdString();
    }

    RealFtpServer server_{GetParam().kind, {.tls = GetParam().tls ? RealFtpServer::Tls::Explicit : RealFtpServer::Tls::None}};
    TAgentRun agent_;
    bool late_ = false;
    // Short, to keep the retrying jobs quick; long enough where the test acts during the pause.
    QString retry_ = QStringLiteral("RetryDelay=300\n");
};

constexpr qint64 LargeSize = 64 * 1024 * 1024 + 7;

// Many files over one session: under TLS each data connection offers a
// ticket the server still honours (proftpd's are good for one use).
TEST_P(Interop, UploadMaskArrivesByteForByte)
{
    std::map<QString, QByteArray> files{
        {"a.dat", randomBytes(1024 * 1024 + 17)}, {"empty.dat", {}}, {"with blank.dat", randomBytes(1000)}};
    for (int n = 1; n <= 20; ++n)
        files[QStringLiteral("n%1.dat").arg(n, 2, 10, QChar(u'0'))] = randomBytes(3000 + n);
    const QString out = agent_.Path("out");
    for (const auto& [name, bytes] : files)
        MakeFile(out + "/" + name, bytes);
    MakeFile(out + "/other.txt", "not matched\n");
    MakeRemoteFolder("incoming");
    agent_.WriteJob(Job(1, out + "/*.dat", "incoming"));

    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended) << agent_.Log().join('\n').toStdString();
    EXPECT_EQ(result.ExitCode, 0) << agent_.Log().join('\n').toStdString();
    EXPECT_TRUE(agent_.Log().filter("*** Failed").isEmpty()) << agent_.Log().join('\n').toStdString();
    EXPECT_EQ(QDir(Remote("incoming")).entryList(QDir::Files).size(), qsizetype(files.size()));
    for (const auto& [name, bytes] : files)
        EXPECT_TRUE(TAgentRun::ReadFile(Remote("incoming/" + name)) == bytes) << name.toStdString();
}

// The transfer list of a download comes from the server's real listing:
// names with blanks, empty files, old files (listed with a year instead of a
// time) and a folder that matches the mask, which is no file.
TEST_P(Interop, DownloadMaskListsTransfersAndRemoves)
{
    const std::map<QString, QByteArray> files{{"b.dat", randomBytes(300000)},
                                              {"empty.dat", {}},
                                              {"with blank.dat", randomBytes(4097)},
                                              {"old.dat", randomBytes(123)}};
    for (const auto& [name, bytes] : files)
        MakeFile(Remote("pub/" + name), bytes);
    std::filesystem::last_write_time(QFile::encodeName(Remote("pub/old.dat")).toStdString(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 5));
    MakeFile(Remote("pub/other.txt"), "not matched\n");
    QDir().mkpath(Remote("pub/folder.dat"));
    server_.giveToUser(Remote("pub"));
    const QString in = agent_.Path("in");
    QDir().mkpath(in);
    agent_.WriteJob(Job(0, "pub/*.dat", in, "Remove Source=1\n"));

    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0) << agent_.Log().join('\n').toStdString();
    const QStringList log = agent_.Log();
    QStringList listed = log.filter(QRegularExpression("^Debug: .*\\.dat \\("));
    listed.sort();
    QStringList expected;
    for (const auto& [name, bytes] : files)
        expected << QStringLiteral("Debug: %1 (%2)  %3/%1").arg(name).arg(bytes.size()).arg(in);
    EXPECT_EQ(listed, expected) << log.join('\n').toStdString();
    for (const auto& [name, bytes] : files) {
        EXPECT_TRUE(TAgentRun::ReadFile(in + "/" + name) == bytes) << name.toStdString();
        EXPECT_FALSE(QFile::exists(Remote("pub/" + name))) << name.toStdString();
        EXPECT_TRUE(log.contains("Remove remote source file [TRANSFER]: " + name)) << name.toStdString();
    }
    EXPECT_TRUE(QFile::exists(Remote("pub/other.txt")));
    EXPECT_TRUE(QFileInfo(Remote("pub/folder.dat")).isDir());
    EXPECT_EQ(QDir(in).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), qsizetype(files.size()));
}

// After the drop the agent logs in again and asks for the rest from the size
// of its partial local file. With Verify=2 the digest of the resumed file
// covers it from its start, and matches the server's where it gives one.
TEST_P(Interop, DownloadResumesAfterTheConnectionsDropped)
{
    const QByteArray bytes = randomBytes(LargeSize);
    const QString local = DownloadJob(bytes, "Verify=2\n");

    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) {
        DropMidTransfer(Pid, [&] { return FileSize(local + ".kolbrex-part"); }, LargeSize);
    });
    ASSERT_TRUE(result.Ended);
    if (late_)
        GTEST_SKIP() << "the transfer was too near its end to be dropped";
    EXPECT_EQ(result.ExitCode, 0) << agent_.Log().join('\n').toStdString();
    EXPECT_TRUE(TAgentRun::ReadFile(local) == bytes) << "the resumed file differs";
    ExpectOneRetry("Download", "big.bin");
    const QStringList log = agent_.Log();
    EXPECT_EQ(log.filter(" [TRANSFER]: REST RETR big.bin").size(), 1) << log.join('\n').toStdString();
    EXPECT_EQ(log.filter(QRegularExpression(" \\[TRANSFER\\]: 350 .*[1-9]")).size(), 1) << log.join('\n').toStdString();
    ExpectDigestChecked(log, "big.bin");
}

// After the drop the agent logs in again, lists the partial remote file and
// appends the rest of the local file to it; the digest as for the download.
TEST_P(Interop, UploadResumesAfterTheConnectionsDropped)
{
    const QByteArray bytes = randomBytes(LargeSize);
    const QString local = UploadJob(bytes, "Verify=2\n");

    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) {
        DropMidTransfer(Pid, [&] { return FileSize(Remote("incoming/up.bin")); }, LargeSize);
    });
    ASSERT_TRUE(result.Ended);
    if (late_)
        GTEST_SKIP() << "the transfer was too near its end to be dropped";
    EXPECT_EQ(result.ExitCode, 0) << agent_.Log().join('\n').toStdString();
    EXPECT_TRUE(TAgentRun::ReadFile(Remote("incoming/up.bin")) == bytes) << "the resumed file differs";
    ExpectOneRetry("Upload", "up.bin");
    const QStringList log = agent_.Log();
    EXPECT_EQ(log.filter(" [TRANSFER]: APPE up.bin").size(), 1) << log.join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(local + "$TMP$"));
    ExpectDigestChecked(log, "up.bin");
}

// Verify=2: each file is checked against the server's own figures before
// its source goes, by the strongest digest where the server offers one
// (proftpd's mod_digest: SHA-256 by HASH), else by its size (SIZE after an
// upload); the report says which.
TEST_P(Interop, VerifiedBothWaysBeforeTheSourceGoes)
{
    const QString report = agent_.Path("report.json");
    const QString extra = "Verify=2\nRemove Source=1\nReport=" + report + "\n";
    const bool digests = OffersDigests();
    const QByteArray bytes = randomBytes(300007);
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        const QString source = upload ? UploadJob(bytes, extra) : Remote("big.bin");
        const QString target = upload ? Remote("incoming/up.bin") : DownloadJob(bytes, extra);
        const TAgentResult result = agent_.Run({agent_.JobPath()});
        ASSERT_TRUE(result.Ended);
        const QStringList log = agent_.Log();
        EXPECT_EQ(result.ExitCode, 0) << log.join('\n').toStdString();
        EXPECT_TRUE(TAgentRun::ReadFile(target) == bytes) << "the file differs";
        EXPECT_FALSE(QFile::exists(source));
        const QJsonObject entry = QJsonDocument::fromJson(TAgentRun::ReadFile(report)).object()["entries"][0].toObject();
        EXPECT_EQ(entry["verified"].toString(), digests ? "sha-256" : "size") << log.join('\n').toStdString();
        if (upload) {
            EXPECT_EQ(log.filter(" [TRANSFER]: SIZE up.bin").size(), 1) << log.join('\n').toStdString();
        }
    }
    // Only what the server announced was asked.
    EXPECT_EQ(agent_.Log().filter(QRegularExpression(" \\[TRANSFER\\]: (OPTS HASH|HASH|XSHA256|XSHA1|XMD5|XCRC) ")).isEmpty(),
              !digests);
}

// A download mask lists the same entries and brings the same bytes by LIST,
// MLSD and AUTO; a server without MLSD (vsftpd) ends ListMode=MLSD at the
// login and lists by LIST under AUTO.
TEST_P(Interop, DownloadMaskByEachListMode)
{
    const bool mlsd = GetParam().kind != RealFtpServer::Kind::Vsftpd;
    const std::map<QString, QByteArray> files{
        {"b.dat", randomBytes(300000)}, {"empty.dat", {}}, {"with blank.dat", randomBytes(4097)}};
    for (const auto& [name, bytes] : files)
        MakeFile(Remote("pub/" + name), bytes);
    MakeFile(Remote("pub/other.txt"), "not matched\n");
    QDir().mkpath(Remote("pub/folder.dat"));
    server_.giveToUser(Remote("pub"));
    QStringList expected;
    for (const auto& [name, bytes] : files)
        expected << QStringLiteral("Debug: %1 (%2)  ").arg(name).arg(bytes.size());
    for (const char* mode : {"LIST", "MLSD", "AUTO"}) {
        SCOPED_TRACE(mode);
        TAgentRun agent;
        const QString in = agent.Path("in");
        QDir().mkpath(in);
        agent.WriteJob(Job(0, "pub/*.dat", in, QStringLiteral("ListMode=%1\n").arg(mode)));

        const TAgentResult result = agent.Run({agent.JobPath()});
        ASSERT_TRUE(result.Ended);
        const QStringList log = agent.Log();
        const bool byMlsd = mlsd && mode != std::string("LIST");
        EXPECT_EQ(log.filter(QRegularExpression(" \\[TRANSFER\\]: MLSD$")).size(), byMlsd ? 1 : 0) << log.join('\n').toStdString();
        if (!mlsd && mode == std::string("MLSD")) {
            EXPECT_EQ(result.ExitCode, 1);
            EXPECT_EQ(log.filter("Connect error: ListMode=MLSD: the server does not offer MLSD (no MLST feature)").size(), 1) << log.join('\n').toStdString();
            continue;
        }
        EXPECT_EQ(result.ExitCode, 0) << log.join('\n').toStdString();
        QStringList listed = log.filter(QRegularExpression("^Debug: .*\\.dat \\("));
        for (QString& line : listed)
            line.truncate(line.indexOf(")  ") + 3); // without the local path
        listed.sort();
        EXPECT_EQ(listed, expected) << log.join('\n').toStdString();
        EXPECT_EQ(QDir(in).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), qsizetype(files.size()));
        for (const auto& [name, bytes] : files)
            EXPECT_TRUE(TAgentRun::ReadFile(in + "/" + name) == bytes) << name.toStdString();
    }
}

// KeepTimes both ways: the download takes the server's time (MDTM), the
// upload gives the server the local time where it offers MFMT (all but vsftpd).
TEST_P(Interop, KeepTimesBothWays)
{
    const bool mfmt = GetParam().kind != RealFtpServer::Kind::Vsftpd;
    const QDateTime when(QDate(2019, 7, 8), QTime(9, 10, 11), QTimeZone::utc());
    const QByteArray bytes = randomBytes(100003);
    const QString local = DownloadJob(bytes, "KeepTimes=1\n");
    {
        QFile remote(Remote("big.bin"));
        ASSERT_TRUE(remote.open(QIODevice::ReadWrite) && remote.setFileTime(when, QFileDevice::FileModificationTime));
    }
    ASSERT_EQ(agent_.Run({agent_.JobPath()}).ExitCode, 0) << agent_.Log().join('\n').toStdString();
    EXPECT_TRUE(TAgentRun::ReadFile(local) == bytes);
    EXPECT_EQ(QFileInfo(local).lastModified().toUTC(), when) << agent_.Log().join('\n').toStdString();

    const QString source = UploadJob(bytes, "KeepTimes=1\n");
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite) && file.setFileTime(when.addDays(1), QFileDevice::FileModificationTime));
    }
    ASSERT_EQ(agent_.Run({agent_.JobPath()}).ExitCode, 0) << agent_.Log().join('\n').toStdString();
    EXPECT_TRUE(TAgentRun::ReadFile(Remote("incoming/up.bin")) == bytes);
    const QDateTime held = QFileInfo(Remote("incoming/up.bin")).lastModified().toUTC();
    if (mfmt)
        EXPECT_EQ(held, when.addDays(1)) << agent_.Log().join('\n').toStdString();
    else
        EXPECT_NE(held, when.addDays(1));
    EXPECT_EQ(agent_.Log().filter("Upload [TRANSFER]: KeepTimes: the server cannot set file times (no MFMT)").size(), mfmt ? 0 : 1)
        << agent_.Log().join('\n').toStdString();
}

// With TempName the upload travels under its temporary name, the retry
// resumes onto that name, and only the whole, checked file takes the final
// name; no temporary name is left.
TEST_P(Interop, UploadUnderATemporaryNameResumesOntoItAndTakesItsNameWhole)
{
    const QByteArray bytes = randomBytes(LargeSize);
    const QString local = UploadJob(bytes, "TempName=.in.*\nVerify=2\nRemove Source=1\n");
    const QString temporary = Remote("incoming/.in.up.bin"), final = Remote("incoming/up.bin");
    bool finalEarly = false;

    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) {
        DropMidTransfer(Pid, [&] {
            finalEarly = finalEarly || QFile::exists(final);
            return FileSize(temporary);
        }, LargeSize);
    });
    ASSERT_TRUE(result.Ended);
    if (late_)
        GTEST_SKIP() << "the transfer was too near its end to be dropped";
    const QStringList log = agent_.Log();
    EXPECT_EQ(result.ExitCode, 0) << log.join('\n').toStdString();
    EXPECT_FALSE(finalEarly);
    EXPECT_TRUE(TAgentRun::ReadFile(final) == bytes) << "the file differs";
    EXPECT_FALSE(QFile::exists(temporary));
    EXPECT_FALSE(QFile::exists(local));
    ExpectOneRetry("Upload", "up.bin");
    EXPECT_EQ(log.filter(" [TRANSFER]: APPE .in.up.bin").size(), 1) << log.join('\n').toStdString();
    EXPECT_EQ(log.filter(" [TRANSFER]: RNTO up.bin").size(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter(" [TRANSFER]: STOR up.bin").isEmpty());
}

// With only the data connection broken, the attempt fails whatever the
// server replies, and the retry on the same login resumes from what arrived.
TEST_P(Interop, DownloadResumesAfterTheDataConnectionBroke)
{
    const QByteArray bytes = randomBytes(LargeSize);
    const QString local = DownloadJob(bytes, "Remove Source=1\n");

    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) {
        DropMidTransfer(Pid, [&] { return FileSize(local + ".kolbrex-part"); }, LargeSize, true);
    });
    ASSERT_TRUE(result.Ended) << agent_.Log().join('\n').toStdString();
    if (late_)
        GTEST_SKIP() << "the transfer was too near its end to be dropped";
    const QStringList log = agent_.Log();
    EXPECT_EQ(result.ExitCode, 0) << log.join('\n').toStdString();
    EXPECT_TRUE(TAgentRun::ReadFile(local) == bytes) << "the resumed file differs";
    EXPECT_EQ(log.filter("Try nr.").size(), 1) << log.join('\n').toStdString();
    EXPECT_EQ(log.filter(" [TRANSFER]: REST RETR big.bin").size(), 1) << log.join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(Remote("big.bin")));
}

TEST_P(Interop, UploadResumesAfterTheDataConnectionBroke)
{
    const QByteArray bytes = randomBytes(LargeSize);
    const QString local = UploadJob(bytes, "Remove Source=1\n");

    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) {
        DropMidTransfer(Pid, [&] { return FileSize(Remote("incoming/up.bin")); }, LargeSize, true);
    });
    ASSERT_TRUE(result.Ended) << agent_.Log().join('\n').toStdString();
    if (late_)
        GTEST_SKIP() << "the transfer was too near its end to be dropped";
    const QStringList log = agent_.Log();
    EXPECT_EQ(result.ExitCode, 0) << log.join('\n').toStdString();
    EXPECT_TRUE(TAgentRun::ReadFile(Remote("incoming/up.bin")) == bytes) << "the resumed file differs";
    EXPECT_EQ(log.filter("Try nr.").size(), 1) << log.join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(local));
}

// The partial upload is gone by the time of the retry (pyftpdlib then
// refuses to list the name): the retry sends the file whole.
TEST_P(Interop, UploadRetryOfAFileTheServerLost)
{
    const QByteArray bytes = randomBytes(LargeSize);
    retry_ = QStringLiteral("RetryDelay=3000\n");
    const QString local = UploadJob(bytes);

    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) {
        DropMidTransfer(Pid, [&] { return FileSize(Remote("incoming/up.bin")); }, LargeSize, true);
        if (late_)
            return;
        ASSERT_TRUE(Await([&] { return !agent_.Log().filter("*** Failed").isEmpty(); }));
        QFile::remove(Remote("incoming/up.bin"));
    });
    ASSERT_TRUE(result.Ended) << agent_.Log().join('\n').toStdString();
    if (late_)
        GTEST_SKIP() << "the transfer was too near its end to be dropped";
    const QStringList log = agent_.Log();
    EXPECT_EQ(result.ExitCode, 0) << log.join('\n').toStdString();
    EXPECT_TRUE(TAgentRun::ReadFile(Remote("incoming/up.bin")) == bytes) << "the file differs";
    EXPECT_EQ(log.filter(" [TRANSFER]: STOR up.bin").size(), 2) << log.join('\n').toStdString();
    EXPECT_TRUE(log.filter(" [TRANSFER]: APPE up.bin").isEmpty()) << log.join('\n').toStdString();
}

// An older local file of the same name is not resumed from. The agent runs as
// nobody, and the first attempt fails before any data because it may not
// write into the folder yet; the retry, once it may, fetches the file whole
// and it takes the old one's place.
TEST_P(Interop, StaleLocalFileIsReplacedAfterAFaultBeforeTheData)
{
    ASSERT_EQ(::geteuid(), 0u) << "running the agent as nobody needs root";
    const QByteArray bytes = randomBytes(300000);
    MakeRemote("big.bin", bytes);
    const QString local = agent_.Path("in/big.bin");
    MakeFile(local, QByteArray(100000, 'o'));
    retry_ = QStringLiteral("RetryDelay=3000\n");
    agent_.WriteJob(Job(0, "big.bin", agent_.Path("in"), "Remove Source=1\n"));
    QFile::setPermissions(agent_.JobPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther);
    const auto writable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther;

    const TAgentResult result = agent_.Run({agent_.JobPath()}, true, [&](qint64) {
        ASSERT_TRUE(Await([&] { return !agent_.Log().filter("*** Failed").isEmpty(); }));
        QFile::setPermissions(agent_.Path("in"), writable | QFile::ExeOwner | QFile::ExeOther);
    });
    ASSERT_TRUE(result.Ended) << agent_.Log().join('\n').toStdString();
    const QStringList log = agent_.Log();
    EXPECT_EQ(result.ExitCode, 0) << log.join('\n').toStdString();
    EXPECT_TRUE(TAgentRun::ReadFile(local) == bytes) << "the file differs";
    EXPECT_TRUE(log.filter(" [TRANSFER]: REST ").isEmpty()) << log.join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(Remote("big.bin")));
}

// Large uploads one after the other, none tried twice: under TLS 1.3
// proftpd sends no ticket on an upload's data connection, so the next one
// offers a spent ticket and is refused (425) after its handshake, when a
// large file is already on its way; it goes again at once, with the fresh
// tickets the refused connection brought, not after a retry's pause.
TEST_P(Interop, LargeUploadsOneAfterTheOtherGoOnce)
{
    const std::map<QString, QByteArray> files{{"a.dat", randomBytes(16 * 1024 * 1024 + 1, 1)},
                                              {"b.dat", randomBytes(16 * 1024 * 1024 + 2, 2)},
                                              {"c.dat", randomBytes(16 * 1024 * 1024 + 3, 3)}};
    const QString out = agent_.Path("out");
    for (const auto& [name, bytes] : files)
        MakeFile(out + "/" + name, bytes);
    MakeRemoteFolder("incoming");
    agent_.WriteJob(Job(1, out + "/*.dat", "incoming", "MaxRetries=0\n"));

    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended) << agent_.Log().join('\n').toStdString();
    EXPECT_EQ(result.ExitCode, 0) << agent_.Log().join('\n').toStdString();
    for (const auto& [name, bytes] : files)
        EXPECT_TRUE(TAgentRun::ReadFile(Remote("incoming/" + name)) == bytes) << name.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Servers, Interop, testing::ValuesIn(InteropServers()),
                         [](const testing::TestParamInfo<TInteropServer>& info) {
                             return std::string(RealFtpServer::name(info.param.kind)) + (info.param.tls ? "_tls" : "");
                         });

} // namespace
