// The SFTP client against OpenSSH's sshd and proftpd's mod_sftp on loopback:
// host keys checked before any login is offered, the logins, listings, and
// transfers whole and resumed that come back byte for byte.
#include "ByteText.h"
#include "LocalFile.h"
#include "RealFtpServer.h"
#include "RealSshServer.h"
#include "SftpClient.h"
#include "SftpErrors.h"
#include "TestFiles.h"
#include "TokenBucket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

using namespace kolbrex::test;

class SftpRealServerTest : public ::testing::TestWithParam<RealSshServer::Kind> {
protected:
    void SetUp() override
    {
        Server = std::make_unique<RealSshServer>(GetParam());
        if (!Server->started() && Server->error().endsWith("not installed"))
            GTEST_SKIP() << Server->error().toStdString();
        ASSERT_TRUE(Server->started()) << Server->error().toStdString();
        Sftp = std::make_unique<TSftpClient>();
        Sftp->Host = QStringLiteral("127.0.0.1");
        Sftp->Port = Server->port();
        Sftp->UserID = Server->user();
        Sftp->Password = Server->password();
        Sftp->KnownHosts = {Server->knownHostsFile()};
        Sftp->Timeout = 20000;
        Sftp->ReportLevel = 1;
        Sftp->OnStatus = [this](QObject*, const QString& Text) { Log << Text; };
    }

    void TearDown() override
    {
        Sftp.reset();
        Server.reset();
    }

    QString Local(const QString& Name) const { return Dir.filePath(Name); }
    QString Home(const QString& Name) const { return Server->home() + "/" + Name; }
    QByteArray Remote(const QByteArray& Name) const
    {
        QByteArray Home = Server->remoteHome();
        return Home.endsWith('/') ? Home + Name : Home + '/' + Name;
    }
    // Name's bytes as BytesToText holds them, so names need not be UTF-8.
    void WriteRemote(const QString& Name, const QByteArray& Bytes)
    {
        QFile File;
        OpenLocalFile(File, Home(Name), QIODevice::WriteOnly);
        ASSERT_EQ(File.write(Bytes), Bytes.size());
        File.close();
        Server->giveToUser(Home(Name));
    }
    QList<TSftpName> Listed(const QByteArray& Folder)
    {
        QList<TSftpName> Entries;
        Sftp->ListDirectory(Folder, [&](const TSftpName& Entry) { Entries << Entry; });
        return Entries;
    }
    QByteArray ReadLocal(const QString& Name) const
    {
        QFile File;
        OpenLocalFile(File, Name, QIODevice::ReadOnly);
        return File.readAll();
    }

    std::unique_ptr<RealSshServer> Server;
    std::unique_ptr<TSftpClient> Sftp;
    QTemporaryDir Dir;
    QStringList Log;
};

TEST_P(SftpRealServerTest, RefusesAnUnknownOrChangedHostKeyBeforeAnyLogin)
{
    const QString Missing = Dir.filePath("no_known_hosts");
    // The key itself revoked: not even a pin of it lets it in.
    const QString Revoked = Dir.filePath("revoked_known_hosts");
    WriteFile(Revoked, "@revoked " + ReadFile(Server->knownHostsFile()));
    const QString OtherPin = QStringLiteral("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
    const struct {
        QString KnownHosts;
        QString Pin;
        const char* Says;
    } Cases[] = {{Missing, OtherPin, "is not known"},
                 {Server->changedKnownHostsFile(), OtherPin, "has CHANGED"},
                 {Revoked, Server->hostKeyFingerprint(), "is REVOKED"}};
    for (const auto& Case : Cases) {
        Sftp->KnownHosts = {Case.KnownHosts};
        Sftp->Fingerprint = Case.Pin;
        try {
            Sftp->Connect();
            FAIL() << "connected with " << Case.Says;
        } catch (const EHostKeyError& E) {
            const QString Text = E.Message();
            EXPECT_TRUE(Text.contains(Case.Says)) << Text.toStdString();
            // Enough to pin the key: its type and fingerprint as ssh-keygen -lf prints it.
            EXPECT_TRUE(Text.contains(QString::fromLatin1(Server->hostKeyType()) + " " + Server->hostKeyFingerprint()))
                << Text.toStdString();
            EXPECT_TRUE(Text.contains(QStringLiteral("[127.0.0.1]:%1").arg(Server->port()))) << Text.toStdString();
        }
        EXPECT_FALSE(Sftp->Connected());
    }
    EXPECT_FALSE(Server->sawLoginAttempt()) << Server->log().right(3000).constData();
}

TEST_P(SftpRealServerTest, APinnedFingerprintStandsForKnownHosts)
{
    Sftp->KnownHosts = {Dir.filePath("no_known_hosts")};
    // An old key and the new one, as during a rotation.
    Sftp->Fingerprint = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU, " + Server->hostKeyFingerprint();
    Sftp->Connect();
    EXPECT_TRUE(Sftp->Connected());
    EXPECT_TRUE(Log.join('\n').contains("matches Fingerprint")) << Log.join('\n').toStdString();
}

TEST_P(SftpRealServerTest, ReachesTheServerOverIPv6)
{
    if (GetParam() != RealSshServer::Kind::OpenSsh)
        GTEST_SKIP() << "this proftpd listens on 127.0.0.1 only";
    WriteRemote("six.txt", "over IPv6");
    Sftp->Host = QStringLiteral("[::1]");
    Sftp->IPVersion = 6;
    // known_hosts names the server as [::1]:port.
    const QString Known = Dir.filePath("known_hosts_v6");
    WriteFile(Known, ReadFile(Server->knownHostsFile()).replace("[127.0.0.1]", "[::1]"));
    Sftp->KnownHosts = {Known};
    Sftp->Connect();
    Sftp->Download("six.txt", Local("six.txt"));
    EXPECT_EQ(ReadFile(Local("six.txt")), "over IPv6");
}

TEST_P(SftpRealServerTest, LogsInWithAPasswordOrAKeyFile)
{
    const struct {
        const char* What;
        QString KeyFile;
        QString Password;
        const char* Method;
    } Cases[] = {
        {"password", {}, Server->password(), "(password)"},
        {"ed25519 key", Server->keyFile(), {}, "(publickey)"},
        {"encrypted key", Server->encryptedKeyFile(), RealSshServer::keyPassphrase(), "(publickey)"},
        {"RSA key", Server->rsaKeyFile(), {}, "(publickey)"},
    };
    for (const auto& Case : Cases) {
        Log.clear();
        Sftp->KeyFile = Case.KeyFile;
        Sftp->Password = Case.Password;
        ASSERT_NO_THROW(Sftp->Connect()) << Case.What;
        EXPECT_TRUE(Log.join('\n').contains(Case.Method)) << Case.What;
        Sftp->Disconnect();
    }
    // The log shows logins where there were some.
    EXPECT_TRUE(Server->sawLoginAttempt()) << Server->log().right(3000).constData();
}

TEST_P(SftpRealServerTest, RefusedLoginsSayWhy)
{
    Sftp->Password = "wrong";
    EXPECT_THROW(
        try { Sftp->Connect(); } catch (const ESftpError& E) {
            EXPECT_TRUE(E.Message().startsWith("Login refused")) << E.what();
            throw;
        },
        ESftpError);
    Sftp->KeyFile = Server->encryptedKeyFile(); // and the wrong passphrase
    EXPECT_THROW(
        try { Sftp->Connect(); } catch (const Exception& E) {
            EXPECT_TRUE(E.Message().contains(Server->encryptedKeyFile())) << E.what();
            throw;
        },
        Exception);
    EXPECT_FALSE(Sftp->Connected());
}

TEST_P(SftpRealServerTest, ListsNamesAsBytesWithSizesAndLongNames)
{
    WriteRemote("a.txt", "hello");
    WriteRemote(BytesToText("caf\xe9"), "x"); // the name's bytes are Latin-1, not UTF-8
    ASSERT_TRUE(QDir(Server->home()).mkdir("sub"));
    Server->giveToUser(Home("sub"));
    Sftp->Connect();
    EXPECT_EQ(Sftp->CurrentDirectory(), Server->remoteHome());
    QList<TSftpName> Entries = Listed(".");
    std::sort(Entries.begin(), Entries.end(), [](const auto& L, const auto& R) { return L.Name < R.Name; });
    ASSERT_EQ(Entries.size(), 3);
    EXPECT_EQ(Entries[0].Name, "a.txt");
    EXPECT_EQ(Entries[0].Attributes.Size.value_or(0), 5u);
    EXPECT_TRUE(Entries[0].Attributes.IsRegular());
    EXPECT_TRUE(Entries[0].LongName.startsWith("-rw")) << Entries[0].LongName.constData();
    EXPECT_TRUE(Entries[0].LongName.endsWith(" a.txt")) << Entries[0].LongName.constData();
    EXPECT_EQ(Entries[1].Name, "caf\xe9");
    EXPECT_EQ(Entries[2].Name, "sub");
    EXPECT_TRUE(Entries[2].Attributes.IsDirectory());
    EXPECT_TRUE(Entries[2].LongName.startsWith("d")) << Entries[2].LongName.constData();
    Sftp->ChangeDirectory("sub");
    EXPECT_TRUE(Sftp->CurrentDirectory().endsWith("/sub"));
    EXPECT_TRUE(Listed(".").isEmpty());
}

TEST_P(SftpRealServerTest, FilesTravelIntact)
{
    const struct {
        QString Name;
        qint64 Size;
    } Cases[] = {{"big.bin", 5 << 20}, {"empty", 0}, {BytesToText("n\xe6st \xfe\xe1.txt"), 40000}};
    Sftp->Connect();
    for (const auto& Case : Cases) {
        const QByteArray Content = randomBytes(Case.Size, 7);
        const QByteArray Name = TextToBytes(Case.Name);
        QFile Source;
        OpenLocalFile(Source, Local(Case.Name), QIODevice::WriteOnly);
        Source.write(Content);
        Source.close();
        Sftp->Upload(Local(Case.Name), Name);
        EXPECT_EQ(Sftp->DataBytesSent(), Case.Size);
        EXPECT_EQ(ReadLocal(Home(Case.Name)), Content) << Name.toHex().constData();
        Sftp->Download(Name, Local("back"));
        EXPECT_EQ(Sftp->DataBytesReceived(), Case.Size);
        EXPECT_EQ(ReadFile(Local("back")), Content) << Case.Name.toStdString();
        EXPECT_EQ(Sftp->Stat(Name).Size, quint64(Case.Size));
    }
}

TEST_P(SftpRealServerTest, ResumesFromAnOffset)
{
    const QByteArray Content = randomBytes(3 << 20, 9);
    const qint64 Offset = 1234567;
    WriteFile(Local("whole.bin"), Content);
    WriteRemote("part.bin", Content.left(Offset));
    // Bytes past the offset that this run did not move are replaced.
    WriteFile(Local("part.bin"), Content.left(Offset) + "stale bytes past the offset");
    Sftp->Connect();
    Sftp->Upload(Local("whole.bin"), "part.bin", Offset);
    EXPECT_EQ(Sftp->DataBytesSent(), Content.size() - Offset);
    EXPECT_EQ(ReadFile(Home("part.bin")), Content);
    WriteRemote("whole.bin", Content);
    Sftp->Download("whole.bin", Local("part.bin"), Offset);
    EXPECT_EQ(Sftp->DataBytesReceived(), Content.size() - Offset);
    EXPECT_EQ(ReadFile(Local("part.bin")), Content);

    // Bytes missing before the offset cannot be made up: nothing is written.
    WriteFile(Local("short.bin"), Content.left(10));
    EXPECT_THROW(Sftp->Download("whole.bin", Local("short.bin"), Offset), EFileError);
    EXPECT_EQ(ReadFile(Local("short.bin")), Content.left(10));
    EXPECT_TRUE(Sftp->Connected());
}

// A budget that never refills (its clock starts in an hour) lets one burst
// through either way and holds the rest back until the transfer is aborted;
// a budget that refills moves the whole file.
TEST_P(SftpRealServerTest, TransfersKeepToTheRateLimitsBudget)
{
    const QByteArray Content = randomBytes(1 << 20, 5);
    WriteFile(Local("out.bin"), Content);
    WriteRemote("in.bin", Content);
    const auto Spent = [] {
        return std::make_shared<TTokenBucket>(1000000, TTokenBucket::TClock::now() + std::chrono::hours(1));
    };
    const struct {
        const char* Direction;
        std::function<void()> Transfer;
        QString Arrived;
    } Cases[] = {{"up", [&] { Sftp->Upload(Local("out.bin"), "out.bin"); }, Home("out.bin")},
                 {"down", [&] { Sftp->Download("in.bin", Local("in.bin")); }, Local("in.bin")}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Direction);
        Sftp->RateLimit = Spent();
        Sftp->Connect();
        QTimer::singleShot(500, [&] { Sftp->Abort(); });
        EXPECT_THROW(Case.Transfer(), EAbortError);
        const qint64 Moved = QFileInfo(Case.Arrived).size();
        EXPECT_GT(Moved, 0);
        EXPECT_LE(Moved, Sftp->RateLimit->Burst());
        EXPECT_TRUE(Content.startsWith(ReadFile(Case.Arrived)));

        Sftp->RateLimit = std::make_shared<TTokenBucket>(8 << 20, TTokenBucket::TClock::now());
        Sftp->Connect();
        Case.Transfer();
        EXPECT_EQ(ReadFile(Case.Arrived), Content);
        Sftp->Disconnect();
    }
}

TEST_P(SftpRealServerTest, AMissingFileIsRefusedByNameAndTheSessionGoesOn)
{
    Sftp->Connect();
    const QByteArray Path = Remote("not here.txt");
    try {
        Sftp->Download("not here.txt", Local("x"));
        FAIL() << "downloaded a missing file";
    } catch (const ESftpError& E) {
        EXPECT_EQ(E.Status(), quint32(sftpNoSuchFile));
        EXPECT_TRUE(E.Message().startsWith("No such file: " + QString::fromUtf8(Path))) << E.what();
    }
    EXPECT_FALSE(QFile::exists(Local("x")));
    EXPECT_THROW(Sftp->Remove("not here.txt"), ESftpError);
    EXPECT_THROW(Sftp->Upload(Local("x"), "y"), EFileError);
    EXPECT_TRUE(Sftp->Connected());
    EXPECT_TRUE(Listed(".").isEmpty());
}

TEST_P(SftpRealServerTest, MakesFoldersSetsTimesAndRemoves)
{
    WriteFile(Local("f.txt"), "data");
    Sftp->Connect();
    Sftp->MakeDirectory("a/b/c");
    Sftp->MakeDirectory("a/b/c"); // already there
    EXPECT_TRUE(QFileInfo(Home("a/b/c")).isDir());
    Sftp->Upload(Local("f.txt"), "a/b/c/f.txt");
    Sftp->SetModificationTime("a/b/c/f.txt", 1500000000);
    EXPECT_EQ(Sftp->Stat("a/b/c/f.txt").ModificationTime, 1500000000u);
    EXPECT_EQ(QFileInfo(Home("a/b/c/f.txt")).lastModified().toSecsSinceEpoch(), 1500000000);
    Sftp->Remove("a/b/c/f.txt");
    EXPECT_FALSE(QFile::exists(Home("a/b/c/f.txt")));
    WriteRemote("plain", "x");
    EXPECT_THROW(Sftp->MakeDirectory("plain"), ESftpError); // a file in the way
}

TEST_P(SftpRealServerTest, RenamesReplacingTheTarget)
{
    WriteRemote("a.part", "new");
    WriteRemote("a.txt", "old");
    Sftp->Connect();
    Sftp->Rename("a.part", "b.txt"); // nothing of that name yet
    Sftp->Rename("b.txt", "a.txt");
    EXPECT_EQ(ReadLocal(Home("a.txt")), "new");
    EXPECT_FALSE(QFile::exists(Home("a.part")));
    EXPECT_FALSE(QFile::exists(Home("b.txt")));
    try {
        Sftp->Rename("a.part", "a.txt");
        FAIL() << "renamed a missing file";
    } catch (const ESftpError& E) {
        EXPECT_EQ(E.Status(), quint32(sftpNoSuchFile)) << E.what();
    }
    EXPECT_EQ(ReadLocal(Home("a.txt")), "new");
    EXPECT_TRUE(Sftp->Connected());
}

INSTANTIATE_TEST_SUITE_P(Servers, SftpRealServerTest, ::testing::ValuesIn(RealSshServer::allKinds),
                         [](const auto& Info) { return std::string(RealSshServer::name(Info.param)); });

// Dropbear as Debian ships it grants a channel window of 24,576 bytes,
// smaller than one write of the client: each write waits for the window to
// open again, and every byte arrives, a resumed upload's too.
class SmallWindowTest : public SftpRealServerTest {};

TEST_P(SmallWindowTest, UploadsMoveThroughAWindowSmallerThanOneWrite)
{
    const QByteArray Content = randomBytes(3 << 20, 9);
    WriteFile(Local("big.bin"), Content);
    WriteFile(Local("head.bin"), Content.left(100000));
    Sftp->Connect();
    Sftp->Upload(Local("big.bin"), "big.bin");
    EXPECT_EQ(Sftp->DataBytesSent(), Content.size());
    EXPECT_EQ(ReadLocal(Home("big.bin")), Content);
    Sftp->Upload(Local("head.bin"), "resumed.bin");
    Sftp->Upload(Local("big.bin"), "resumed.bin", 100000);
    EXPECT_EQ(ReadLocal(Home("resumed.bin")), Content);
}

INSTANTIATE_TEST_SUITE_P(Dropbear, SmallWindowTest, ::testing::Values(RealSshServer::Kind::Dropbear),
                         [](const auto& Info) { return std::string(RealSshServer::name(Info.param)); });
