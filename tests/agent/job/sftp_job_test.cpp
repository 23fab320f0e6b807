// Whole jobs of the kolbrex program over SFTP, headless, against OpenSSH's
// sshd and proftpd's mod_sftp (and an upload against dropbear's small window): upload and download masks with Remove Source,
// a Latin-1 name and an empty file, a folder made for Dest, a 1 GiB file
// up and back down, a key file login, a host key that is not the known one (refused before any login),
// FTP-only keys refused, and a download whose connection is cut and resumed.

#include "AgentRun.h"

#include <ByteText.h>
#include <FileSizeLimit.h>
#include <RealFtpServer.h>
#include <RealSshServer.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <map>
#include <signal.h>

using namespace kolbrex::test;

namespace {

void MakeFile(const QString& Path, const QByteArray& Bytes)
{
    QDir().mkpath(QFileInfo(Path).path());
    QFile File(QFile::decodeName(TextToBytes(Path)));
    ASSERT_TRUE(File.open(QIODevice::WriteOnly | QIODevice::Truncate)) << Path.toStdString();
    File.write(Bytes);
}

// A file of Size bytes, each MiB a random block behind its own index, so
// that a block moved, repeated or lost shows in the digest; its SHA-256.
QByteArray MakeLargeFile(const QString& Path, qint64 Size)
{
    const QByteArray Block = randomBytes(1 << 20, 7);
    QFile File(Path);
    EXPECT_TRUE(File.open(QIODevice::WriteOnly | QIODevice::Truncate)) << Path.toStdString();
    QCryptographicHash Digest(QCryptographicHash::Sha256);
    for (qint64 Index = 0; Index * Block.size() < Size; ++Index) {
        QByteArray Chunk = QByteArray::number(Index).rightJustified(16, '0') + Block;
        Chunk.truncate(std::min<qint64>(Block.size(), Size - Index * Block.size()));
        Digest.addData(Chunk);
        EXPECT_EQ(File.write(Chunk), Chunk.size());
    }
    return Digest.result();
}

QByteArray FileDigest(const QString& Path)
{
    QFile File(Path);
    QCryptographicHash Digest(QCryptographicHash::Sha256);
    if (!File.open(QIODevice::ReadOnly) || !Digest.addData(&File))
        return "<unreadable>";
    return Digest.result();
}

QByteArray ReadBytes(const QString& Path)
{
    QFile File(QFile::decodeName(TextToBytes(Path)));
    return File.open(QIODevice::ReadOnly) ? File.readAll() : QByteArray("<missing>");
}

class SftpJob : public ::testing::TestWithParam<RealSshServer::Kind> {
protected:
    void SetUp() override
    {
        if (!server_.started() && server_.error().endsWith("not installed"))
            GTEST_SKIP() << server_.error().toStdString();
        ASSERT_TRUE(server_.started()) << server_.error().toStdString();
    }

    QString Remote(const QString& Name) const { return server_.home() + "/" + Name; }

    QString Job(int Type, const QString& File, const QString& Dest, const QString& Extra = {}) const
    {
        return QStringLiteral("[FTP]\nName=Sftp\nHideForm=1\nProtocol=SFTP\nHost=127.0.0.1\nPort=%1\nUserID=%2\n"
                              "Password=%3\nKnownHosts=%4\nTimeOut=10000\nRetryDelay=300\n")
                   .arg(server_.port())
                   .arg(server_.user(), server_.password(), server_.knownHostsFile())
            + Extra + QStringLiteral("[Files]\nType=%1\nNum=1\nFile1=%2\nDest1=%3\n").arg(Type).arg(File, Dest);
    }

    QString LogText() const { return agent_.Log().join('\n'); }

    void ExpectDone(const TAgentResult& Result) const
    {
        ASSERT_TRUE(Result.Ended) << LogText().toStdString();
        EXPECT_EQ(Result.ExitCode, 0) << LogText().toStdString();
        EXPECT_TRUE(agent_.Log().filter("*** Failed").isEmpty()) << LogText().toStdString();
    }

    // Once Arriving (the file at the receiving end) has bytes, holds the
    // agent and cuts its connection to the server, unless the transfer is
    // too near its end for that to matter. Whether it cut.
    bool CutMidTransfer(qint64 Pid, const QString& Arriving, qint64 Size) const
    {
        for (int i = 0; i < 20000 && QFileInfo(Arriving).size() == 0; ++i)
            QThread::msleep(1);
        ::kill(pid_t(Pid), SIGSTOP);
        // What is under way in the socket buffers may still arrive; it must not complete the file.
        bool cut = false;
        if (QFileInfo(Arriving).size() + 16 * 1024 * 1024 < Size) {
            QString error;
            cut = runProgram("/usr/bin/ss", {"-K", "dst", "127.0.0.1", "and", "dport", "=",
                                             QStringLiteral(":%1").arg(server_.port())}, {}, error);
        }
        ::kill(pid_t(Pid), SIGCONT);
        return cut;
    }

    // A job whose transfer was cut once ended well, with one retry.
    void ExpectResumedOnce(const TAgentResult& Result) const
    {
        ASSERT_TRUE(Result.Ended) << LogText().toStdString();
        EXPECT_EQ(Result.ExitCode, 0) << LogText().toStdString();
        EXPECT_EQ(agent_.Log().filter("Try nr. 1").size(), 1) << LogText().toStdString();
    }

    RealSshServer server_{GetParam()};
    TAgentRun agent_;
};

} // namespace

TEST_P(SftpJob, UploadMaskArrivesAndTheSourcesGo)
{
    const std::map<QString, QByteArray> files{{"a.dat", randomBytes(3 * 1024 * 1024 + 17)},
                                              {"empty.dat", {}},
                                              {BytesToText("caf\xe9 latin.dat"), randomBytes(5000)}};
    const QString out = agent_.Path("out");
    for (const auto& [name, bytes] : files)
        MakeFile(out + "/" + name, bytes);
    MakeFile(out + "/other.txt", "not matched\n");
    ASSERT_TRUE(QDir(server_.home()).mkdir("incoming"));
    server_.giveToUser(Remote("incoming"));
    agent_.WriteJob(Job(1, out + "/*.dat", "incoming", "Remove Source=1\n"));

    ExpectDone(agent_.Run({agent_.JobPath()}));
    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(ReadBytes(Remote("incoming/" + name)), bytes) << TextToBytes(name).toHex().constData();
        EXPECT_FALSE(QFile::exists(QFile::decodeName(TextToBytes(out + "/" + name)))) << name.toStdString();
    }
    EXPECT_TRUE(QFile::exists(out + "/other.txt"));
}

TEST_P(SftpJob, DownloadMaskListsTransfersAndRemovesIntoAFolderItMakes)
{
    const std::map<QString, QByteArray> files{
        {"b.dat", randomBytes(2 * 1024 * 1024 + 3)}, {"empty.dat", {}}, {BytesToText("n\xe6st.dat"), randomBytes(777)}};
    for (const auto& [name, bytes] : files)
        MakeFile(Remote("pub/" + name), bytes);
    MakeFile(Remote("pub/other.txt"), "not matched\n");
    QDir().mkpath(Remote("pub/folder.dat"));
    server_.giveToUser(Remote("pub"));
    const QString in = agent_.Path("in/new");
    agent_.WriteJob(Job(0, "pub/*.dat", in, "Remove Source=1\n"));

    ExpectDone(agent_.Run({agent_.JobPath()}));
    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(ReadBytes(in + "/" + name), bytes) << TextToBytes(name).toHex().constData();
        EXPECT_FALSE(QFile::exists(QFile::decodeName(TextToBytes(Remote("pub/" + name))))) << name.toStdString();
    }
    EXPECT_TRUE(QFile::exists(Remote("pub/other.txt")));
    EXPECT_TRUE(QFileInfo(Remote("pub/folder.dat")).isDir());
    // Remote.dir: the folder as ls -l shows it.
    const QByteArray listing = TAgentRun::ReadFile(agent_.Path("Remote.dir"));
    EXPECT_TRUE(listing.contains(" other.txt\r\n")) << listing.constData();
}

TEST_P(SftpJob, AGibibyteGoesUpAndComesBackWhole)
{
    constexpr qint64 size = (qint64(1) << 30) + 3;
    const QByteArray digest = MakeLargeFile(agent_.Path("big.bin"), size);
    agent_.WriteJob(Job(1, agent_.Path("big.bin"), ".", "Remove Source=1\n"));
    constexpr int limitMs = 300000; // a loaded machine runs the whole suite beside it
    ExpectDone(agent_.Run({agent_.JobPath()}, false, {}, limitMs));
    EXPECT_FALSE(QFile::exists(agent_.Path("big.bin")));
    EXPECT_EQ(QFileInfo(Remote("big.bin")).size(), size);

    agent_.WriteJob(Job(0, "big.bin", agent_.Path("back"), "Remove Source=1\n"));
    ExpectDone(agent_.Run({agent_.JobPath()}, false, {}, limitMs));
    EXPECT_EQ(FileDigest(agent_.Path("back/big.bin")), digest);
    EXPECT_FALSE(QFile::exists(Remote("big.bin")));
}

TEST_P(SftpJob, AKeyFileLogsIn)
{
    MakeFile(agent_.Path("up.bin"), "keyed");
    agent_.WriteJob(Job(1, agent_.Path("up.bin"), ".", "KeyFile=" + server_.encryptedKeyFile() + "\n")
                        .replace("Password=" + server_.password(), "Password=" + RealSshServer::keyPassphrase()));
    ExpectDone(agent_.Run({agent_.JobPath()}));
    EXPECT_EQ(ReadBytes(Remote("up.bin")), "keyed");
    EXPECT_FALSE(agent_.Log().filter("(publickey)").isEmpty()) << LogText().toStdString();
}

TEST_P(SftpJob, AnotherHostKeyIsRefusedBeforeAnyLogin)
{
    MakeFile(agent_.Path("up.bin"), "x");
    agent_.WriteJob(Job(1, agent_.Path("up.bin"), ".").replace(server_.knownHostsFile(), server_.changedKnownHostsFile()));
    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_NE(result.ExitCode, 0);
    const QString line = QString::fromLatin1(server_.hostKeyType()) + " " + server_.hostKeyFingerprint();
    EXPECT_FALSE(agent_.Log().filter("Connect error: Host key of").filter(line).isEmpty()) << LogText().toStdString();
    EXPECT_FALSE(server_.sawLoginAttempt());
    EXPECT_FALSE(QFile::exists(Remote("up.bin")));
}

// A refusal keeps the session: the retry goes on over it and succeeds once
// the server lets the file in.
TEST_P(SftpJob, ARefusedUploadIsTriedAgainOnTheSameSession)
{
    const QByteArray bytes = randomBytes(100000, 4);
    MakeFile(agent_.Path("up.bin"), bytes);
    QDir().mkpath(Remote("closed")); // the server's user may not write there yet
    agent_.WriteJob(Job(1, agent_.Path("up.bin"), "closed"));
    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64) {
        for (int i = 0; i < 20000 && agent_.Log().filter("*** Failed").isEmpty(); ++i)
            QThread::msleep(1);
        server_.giveToUser(Remote("closed"));
    });
    ASSERT_TRUE(result.Ended) << LogText().toStdString();
    EXPECT_EQ(result.ExitCode, 0) << LogText().toStdString();
    EXPECT_EQ(ReadBytes(Remote("closed/up.bin")), bytes);
    const QStringList failures = agent_.Log().filter("*** Failed");
    ASSERT_FALSE(failures.isEmpty());
    EXPECT_EQ(failures.filter("Permission denied").size(), failures.size()) << LogText().toStdString();
}

// An entry out of tries ends alone: the next one sees to the session it
// kept and goes through.
TEST_P(SftpJob, AnEntryOutOfTriesEndsAloneAndTheNextGoesThrough)
{
    MakeFile(agent_.Path("out/a.bin"), "refused");
    MakeFile(agent_.Path("out/b.bin"), "taken");
    QDir().mkpath(Remote("a.bin")); // a folder where the file would go
    agent_.WriteJob(Job(1, agent_.Path("out/a.bin"), ".", "MaxRetries=0\n").replace("Num=1", "Num=2")
                    + "File2=" + agent_.Path("out/b.bin") + "\n");
    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended) << LogText().toStdString();
    EXPECT_EQ(result.ExitCode, 1) << LogText().toStdString();
    EXPECT_EQ(ReadBytes(Remote("b.bin")), "taken") << LogText().toStdString();
    EXPECT_EQ(agent_.Log().filter("*** Failed, no more tries"), QStringList{"Upload [TRANSFER]: *** Failed, no more tries  a.bin"})
        << LogText().toStdString();
    EXPECT_EQ(agent_.Log().filter("*** Failed  ").size(), 1) << LogText().toStdString();
}

// A download the local disk cannot take ends its entry alone, with the
// reads still under way answered: the next entry goes through on the session.
TEST_P(SftpJob, ADownloadTheDiskCannotTakeEndsAloneAndTheNextGoesThrough)
{
    MakeFile(Remote("big.bin"), randomBytes(4 * 1024 * 1024, 6));
    MakeFile(Remote("small.bin"), "small");
    server_.giveToUser(Remote("big.bin"));
    server_.giveToUser(Remote("small.bin"));
    const QString in = agent_.Path("in");
    agent_.WriteJob(Job(0, "big.bin", in, "MaxRetries=0\n").replace("Num=1", "Num=2") + "File2=small.bin\nDest2="
                    + in + "\n");
    TAgentResult result;
    {
        const TFileSizeLimit limit(1024 * 1024); // the agent's files, as on a full disk
        result = agent_.Run({agent_.JobPath()});
    }
    ASSERT_TRUE(result.Ended) << LogText().toStdString();
    EXPECT_EQ(result.ExitCode, 1) << LogText().toStdString();
    EXPECT_EQ(ReadBytes(in + "/small.bin"), "small") << LogText().toStdString();
    const QStringList failures = agent_.Log().filter("*** Failed");
    ASSERT_EQ(failures.size(), 1) << LogText().toStdString();
    EXPECT_TRUE(failures[0].startsWith("Download [TRANSFER]: *** Failed, not retried  ")) << LogText().toStdString();
}

// The budget spans the job: both sessions share it, up and down, and every
// byte arrives.
TEST_P(SftpJob, RateLimitedJobsMoveEveryFileWhole)
{
    const QByteArray a = randomBytes(300000, 1), b = randomBytes(200001, 2);
    MakeFile(agent_.Path("out/a.bin"), a);
    MakeFile(agent_.Path("out/b.bin"), b);
    agent_.WriteJob(Job(1, agent_.Path("out") + "/*.bin", ".", "RateLimit=1M\nConnections=2\n"));
    ExpectDone(agent_.Run({agent_.JobPath()}));
    EXPECT_EQ(ReadBytes(Remote("a.bin")), a);
    EXPECT_EQ(ReadBytes(Remote("b.bin")), b);

    agent_.WriteJob(Job(0, "*.bin", agent_.Path("in"), "RateLimit=1M\nConnections=2\n"));
    ExpectDone(agent_.Run({agent_.JobPath()}));
    EXPECT_EQ(ReadBytes(agent_.Path("in/a.bin")), a);
    EXPECT_EQ(ReadBytes(agent_.Path("in/b.bin")), b);
}

TEST_P(SftpJob, FtpOnlyKeysStopTheJob)
{
    for (const QString key : {"Security=1", "Passive=1", "Proxy=127.0.0.1", "CAFile=/etc/hostname"}) {
        agent_.WriteJob(Job(1, agent_.Path("up.bin"), ".", key + "\n"));
        const TAgentResult result = agent_.Run({agent_.JobPath()});
        ASSERT_TRUE(result.Ended);
        EXPECT_NE(result.ExitCode, 0) << key.toStdString();
        EXPECT_FALSE(agent_.Log().filter(key.section('=', 0, 0) + "= is for FTP; Protocol=SFTP takes none").isEmpty())
            << LogText().toStdString();
    }
    EXPECT_FALSE(server_.sawLoginAttempt());
}

TEST_P(SftpJob, ACutDownloadResumesByteForByte)
{
    constexpr qint64 size = 128 * 1024 * 1024 + 5;
    const QByteArray bytes = randomBytes(size, 11);
    MakeFile(Remote("big.bin"), bytes);
    server_.giveToUser(Remote("big.bin"));
    const QString local = agent_.Path("in/big.bin");
    agent_.WriteJob(Job(0, "big.bin", agent_.Path("in")));
    bool cut = false;
    const TAgentResult result =
        agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) { cut = CutMidTransfer(Pid, local + ".kolbrex-part", size); });
    if (!cut)
        GTEST_SKIP() << "the transfer was too near its end to be cut";
    ExpectResumedOnce(result);
    EXPECT_TRUE(ReadBytes(local) == bytes);
}

TEST_P(SftpJob, ACutUploadResumesByteForByte)
{
    constexpr qint64 size = 128 * 1024 * 1024 + 9;
    const QByteArray bytes = randomBytes(size, 13);
    MakeFile(agent_.Path("big.bin"), bytes);
    agent_.WriteJob(Job(1, agent_.Path("big.bin"), "."));
    const QString remote = Remote("big.bin");
    bool cut = false;
    const TAgentResult result =
        agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) { cut = CutMidTransfer(Pid, remote, size); });
    if (!cut)
        GTEST_SKIP() << "the transfer was too near its end to be cut";
    ExpectResumedOnce(result);
    EXPECT_TRUE(ReadBytes(remote) == bytes);
}

// With TempName the upload travels under its temporary name, the retry
// writes on from where that one ends, and only the whole, checked file
// takes the final name (replacing one that stood there).
TEST_P(SftpJob, ACutUploadUnderATemporaryNameResumesOntoItAndTakesItsName)
{
    constexpr qint64 size = 128 * 1024 * 1024 + 3;
    const QByteArray bytes = randomBytes(size, 14);
    MakeFile(agent_.Path("big.bin"), bytes);
    const QString remote = Remote("big.bin"), temporary = Remote("big.bin.part");
    MakeFile(remote, "an older copy\n");
    server_.giveToUser(remote);
    agent_.WriteJob(Job(1, agent_.Path("big.bin"), ".", "TempName=*.part\nVerify=2\n"));
    bool cut = false, olderKept = false;
    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) {
        cut = CutMidTransfer(Pid, temporary, size);
        olderKept = ReadBytes(remote) == "an older copy\n";
    });
    if (!cut)
        GTEST_SKIP() << "the transfer was too near its end to be cut";
    ExpectResumedOnce(result);
    EXPECT_TRUE(olderKept);
    EXPECT_TRUE(ReadBytes(remote) == bytes);
    EXPECT_FALSE(QFileInfo::exists(temporary));
}

// A file that grows while it comes (a log being written) is not taken for
// whole: the attempt fails, and the retry fetches the rest from where it
// ended. Whatever the server sent past the size it stated counts too.
TEST_P(SftpJob, AFileThatGrowsDuringItsDownloadIsFetchedToItsNewEnd)
{
    constexpr qint64 size = 64 * 1024 * 1024 + 7;
    const QByteArray bytes = randomBytes(size, 12), more = randomBytes(100000, 13);
    MakeFile(Remote("growing.log"), bytes);
    server_.giveToUser(Remote("growing.log"));
    const QString local = agent_.Path("in/growing.log");
    agent_.WriteJob(Job(0, "growing.log", agent_.Path("in"), "Remove Source=1\n"));
    bool grew = false;
    const TAgentResult result = agent_.Run({agent_.JobPath()}, false, [&](qint64 Pid) {
        const QString part = local + ".kolbrex-part";
        for (int i = 0; i < 20000 && QFileInfo(part).size() == 0; ++i)
            QThread::msleep(1);
        ::kill(pid_t(Pid), SIGSTOP);
        if (QFileInfo(part).size() + 16 * 1024 * 1024 < size) {
            QFile file(Remote("growing.log"));
            grew = file.open(QIODevice::Append) && file.write(more) == more.size();
        }
        ::kill(pid_t(Pid), SIGCONT);
    });
    if (!grew)
        GTEST_SKIP() << "the download was too near its end to grow the file";
    ASSERT_TRUE(result.Ended) << LogText().toStdString();
    EXPECT_EQ(result.ExitCode, 0) << LogText().toStdString();
    EXPECT_TRUE(ReadBytes(local) == bytes + more) << ReadBytes(local).size() << " bytes of " << size + more.size();
    EXPECT_FALSE(QFile::exists(Remote("growing.log")));
    EXPECT_EQ(agent_.Log().filter("*** Failed  Download incomplete: ").size(), 1) << LogText().toStdString();
}

TEST_P(SftpJob, ANameNotOnTheServerFailsAloneAndTheNextEntryRuns)
{
    MakeFile(Remote("there.txt"), "here");
    server_.giveToUser(Remote("there.txt"));
    const QString in = agent_.Path("in");
    agent_.WriteJob(Job(0, "missing.txt", in).replace("Num=1", "Num=2") + "File2=there.txt\nDest2=" + in + "\n");
    const TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_NE(result.ExitCode, 0);
    EXPECT_FALSE(agent_.Log().filter("missing.txt: not found on the server").isEmpty()) << LogText().toStdString();
    EXPECT_EQ(ReadBytes(in + "/there.txt"), "here");
    EXPECT_FALSE(QFile::exists(in + "/missing.txt"));
}

// Three sessions side by side, each on its own connection: every file once,
// byte for byte, up and down.
TEST_P(SftpJob, SeveralSessionsMoveEveryFileOnce)
{
    std::map<QString, QByteArray> files;
    for (int n = 1; n <= 9; ++n)
        files[QStringLiteral("f%1.dat").arg(n)] = randomBytes(100000 + n, quint32(n));
    const QString out = agent_.Path("out");
    for (const auto& [name, bytes] : files)
        MakeFile(out + "/" + name, bytes);
    ASSERT_TRUE(QDir(server_.home()).mkdir("incoming"));
    server_.giveToUser(Remote("incoming"));
    agent_.WriteJob(Job(1, out + "/*.dat", "incoming", "Connections=3\n"));
    ExpectDone(agent_.Run({agent_.JobPath()}));

    TAgentRun down;
    down.WriteJob(Job(0, "incoming/*.dat", down.Path("in"), "Connections=3\n"));
    const TAgentResult result = down.Run({down.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0) << down.Log().join('\n').toStdString();
    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(ReadBytes(Remote("incoming/" + name)), bytes) << name.toStdString();
        EXPECT_EQ(ReadBytes(down.Path("in/" + name)), bytes) << name.toStdString();
        for (const TAgentRun* run : {&agent_, &down})
            EXPECT_EQ(run->Log().filter(QRegularExpression("^#[123] (Up|Down)load \\[TRANSFER\\]: .*" + name + " .*bytes\\)$")).size(), 1)
                << name.toStdString();
    }
    EXPECT_FALSE(down.Log().filter(QRegularExpression("^#3 ")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Servers, SftpJob, ::testing::ValuesIn(RealSshServer::allKinds),
                         [](const auto& Info) { return std::string(RealSshServer::name(Info.param)); });

// Dropbear as Debian ships it grants a channel window (24,576 bytes) smaller
// than one write: the upload goes through whole, as with any server.
class SmallWindowJob : public SftpJob {};

TEST_P(SmallWindowJob, AnUploadGoesThroughWhole)
{
    const QByteArray bytes = randomBytes(5 * 1024 * 1024 + 3, 4);
    const QString local = agent_.Path("out/a.dat");
    MakeFile(local, bytes);
    ASSERT_TRUE(QDir(server_.home()).mkdir("incoming"));
    server_.giveToUser(Remote("incoming"));
    agent_.WriteJob(Job(1, local, "incoming", "Remove Source=1\nMaxRetries=0\n"));

    ExpectDone(agent_.Run({agent_.JobPath()}));
    EXPECT_EQ(ReadBytes(Remote("incoming/a.dat")), bytes);
    EXPECT_FALSE(QFile::exists(local));
}

INSTANTIATE_TEST_SUITE_P(Dropbear, SmallWindowJob, ::testing::Values(RealSshServer::Kind::Dropbear),
                         [](const auto& Info) { return std::string(RealSshServer::name(Info.param)); });
