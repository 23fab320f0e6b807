// The SFTP client against the scripted server's faults: a connection cut
// mid-transfer, a server that stops answering, a failure status, an Abort
// from an event handler. Each surfaces as an error, leaves the bytes moved
// so far correct, and a resumed transfer completes the file byte for byte.
// And a rename that will not replace a file.
#include "RealFtpServer.h"
#include "ScriptedSftpServer.h"
#include "SftpClient.h"
#include "TestFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace kolbrex::test;

namespace {

constexpr qint64 FileSize = 2 << 20;

ScriptedSftpOptions KeyboardInteractiveOnly()
{
    ScriptedSftpOptions Options;
    Options.kbdintOnly = true;
    return Options;
}

ScriptedSftpOptions Fault(std::optional<qint64> ScriptedSftpOptions::*Kind, qint64 After)
{
    ScriptedSftpOptions Options;
    Options.*Kind = After;
    return Options;
}

class SftpFaultTest : public ::testing::Test {
protected:
    // A server with the fault, serving Content as /file.bin; false when it did not start.
    ScriptedSftpServer& Start(ScriptedSftpOptions Options = {})
    {
        Servers.push_back(std::make_unique<ScriptedSftpServer>(Options));
        ScriptedSftpServer& Server = *Servers.back();
        EXPECT_TRUE(Server.started()) << Server.error().toStdString();
        WriteFile(Server.root() + "/file.bin", Content);
        return Server;
    }

    TSftpClient& Client(const ScriptedSftpServer& Server)
    {
        Sftp = std::make_unique<TSftpClient>();
        Sftp->Host = QStringLiteral("127.0.0.1");
        Sftp->Port = Server.port();
        Sftp->UserID = Server.user();
        Sftp->Password = Server.password();
        Sftp->KnownHosts = {Server.knownHostsFile()};
        Sftp->Timeout = 10000;
        Sftp->OnDisconnect = [this](QObject*) { ++Disconnects; };
        return *Sftp;
    }

    // Some bytes of Content, not all, from its start.
    static void ExpectPartOfContent(const QByteArray& Got)
    {
        EXPECT_GT(Got.size(), 0);
        EXPECT_LT(Got.size(), Content.size());
        EXPECT_TRUE(Content.startsWith(Got)) << Got.size() << " bytes differ from the source";
    }

    static inline const QByteArray Content = randomBytes(FileSize, 3);
    std::vector<std::unique_ptr<ScriptedSftpServer>> Servers;
    std::unique_ptr<TSftpClient> Sftp;
    QTemporaryDir Dir;
    int Disconnects = 0;
};

} // namespace

TEST_F(SftpFaultTest, KeyboardInteractiveLoginAnswersWithThePassword)
{
    ScriptedSftpServer& Server = Start(KeyboardInteractiveOnly());
    Client(Server).Connect();
    EXPECT_TRUE(Sftp->Connected());
    EXPECT_TRUE(Server.log().contains("AUTH keyboard-interactive")) << Server.log().constData();
    EXPECT_FALSE(Server.log().contains("AUTH password")) << "a password was offered where it is not asked for";
}

// A second round (a server that asks again) is answered; a server that
// keeps asking gets the password a few times, not for ever.
TEST_F(SftpFaultTest, KeyboardInteractiveRoundsAreBounded)
{
    for (const int rounds : {2, 100000}) {
        SCOPED_TRACE(rounds);
        ScriptedSftpOptions Options = KeyboardInteractiveOnly();
        Options.kbdintRounds = rounds;
        ScriptedSftpServer& Server = Start(Options);
        QString refusal;
        try {
            Client(Server).Connect();
        } catch (const ESftpError& E) {
            refusal = E.Message();
        }
        const qsizetype answered = Server.log().count("answered");
        if (rounds == 2) {
            EXPECT_TRUE(Sftp->Connected()) << refusal.toStdString();
            EXPECT_EQ(answered, 2);
        } else {
            EXPECT_EQ(refusal, "Login refused: the server asked more than 4 keyboard-interactive rounds");
            EXPECT_EQ(answered, 4) << Server.log().constData();
        }
    }
}

TEST_F(SftpFaultTest, AnUnknownHostKeyGetsNoLoginAttempt)
{
    ScriptedSftpServer& Server = Start();
    Client(Server).KnownHosts = {Dir.filePath("empty_known_hosts")};
    EXPECT_THROW(Sftp->Connect(), EHostKeyError);
    EXPECT_FALSE(Sftp->Connected());
    EXPECT_FALSE(Server.sawLoginAttempt()) << Server.log().constData();
}

TEST_F(SftpFaultTest, ACutDownloadKeepsItsBytesAndResumes)
{
    TSftpClient& Cut = Client(Start(Fault(&ScriptedSftpOptions::dropAfter, 700000)));
    Cut.Connect();
    EXPECT_THROW(Cut.Download("file.bin", Dir.filePath("file.bin")), ESockError);
    EXPECT_FALSE(Cut.Connected());
    EXPECT_EQ(Disconnects, 1);
    const QByteArray Part = ReadFile(Dir.filePath("file.bin"));
    ExpectPartOfContent(Part);
    EXPECT_EQ(Cut.DataBytesReceived(), Part.size());

    TSftpClient& Whole = Client(Start());
    Whole.Connect();
    Whole.Download("file.bin", Dir.filePath("file.bin"), Part.size());
    EXPECT_EQ(ReadFile(Dir.filePath("file.bin")), Content);
}

TEST_F(SftpFaultTest, ACutUploadLeavesAPartOnTheServerAndResumes)
{
    WriteFile(Dir.filePath("up.bin"), Content);
    ScriptedSftpServer& CutServer = Start(Fault(&ScriptedSftpOptions::dropAfter, 700000));
    TSftpClient& Cut = Client(CutServer);
    Cut.Connect();
    EXPECT_THROW(Cut.Upload(Dir.filePath("up.bin"), "up.bin"), ESockError);
    EXPECT_FALSE(Cut.Connected());
    const QByteArray Part = ReadFile(CutServer.root() + "/up.bin");
    ExpectPartOfContent(Part);

    ScriptedSftpServer& WholeServer = Start();
    WriteFile(WholeServer.root() + "/up.bin", Part);
    TSftpClient& Whole = Client(WholeServer);
    Whole.Connect();
    const qint64 Offset = qint64(*Whole.Stat("up.bin").Size);
    Whole.Upload(Dir.filePath("up.bin"), "up.bin", Offset);
    EXPECT_EQ(ReadFile(WholeServer.root() + "/up.bin"), Content);
}

// Also where the SSH layer keeps talking (keepalives) while no answer comes.
TEST_F(SftpFaultTest, AStalledServerRunsIntoTheTimeOut)
{
    for (const std::optional<int> Keepalive : {std::optional<int>(), std::optional<int>(1)}) {
        SCOPED_TRACE(Keepalive ? "keepalives" : "silent");
        ScriptedSftpOptions Options = Fault(&ScriptedSftpOptions::stallAfter, 300000);
        Options.keepaliveSeconds = Keepalive;
        TSftpClient& Sftp = Client(Start(Options));
        Sftp.Timeout = 1500;
        Sftp.Connect();
        // A wait the time-out never ends is cut short, so that it fails here.
        QTimer Limit;
        Limit.setSingleShot(true);
        Limit.callOnTimeout([&Sftp] { Sftp.Abort(); });
        Limit.start(30000);
        QElapsedTimer Clock;
        Clock.start();
        try {
            Sftp.Download("file.bin", Dir.filePath("file.bin"));
            FAIL() << "a stalled download completed";
        } catch (const EAbortError&) {
            FAIL() << "the time-out did not end the wait";
        } catch (const ESockError& E) {
            EXPECT_EQ(E.Message(), "SSH Timed Out");
        }
        EXPECT_GE(Clock.elapsed(), 1400);
        EXPECT_LT(Clock.elapsed(), 8000);
        EXPECT_FALSE(Sftp.Connected());
        ExpectPartOfContent(ReadFile(Dir.filePath("file.bin")));
    }
}

TEST_F(SftpFaultTest, AFailureStatusMidTransferNamesTheFileAndKeepsTheSession)
{
    TSftpClient& Sftp = Client(Start(Fault(&ScriptedSftpOptions::errorAfter, 300000)));
    Sftp.Connect();
    try {
        Sftp.Download("file.bin", Dir.filePath("file.bin"));
        FAIL() << "a failing download completed";
    } catch (const ESftpError& E) {
        EXPECT_EQ(E.Status(), quint32(sftpFailure));
        EXPECT_TRUE(E.Message().startsWith("Failure: /file.bin")) << E.what();
    }
    ExpectPartOfContent(ReadFile(Dir.filePath("file.bin")));
    // A refusal: the reads still under way were answered, the session goes on.
    ASSERT_TRUE(Sftp.Connected());
    EXPECT_TRUE(Sftp.Stat("file.bin").IsRegular());
}

// A server without posix-rename, whose rename will not replace a file:
// the file in the way goes, and the rename comes again.
TEST_F(SftpFaultTest, ARenameOntoAFileRemovesItFirst)
{
    ScriptedSftpServer& Server = Start();
    WriteFile(Server.root() + "/a.txt", "old");
    TSftpClient& Sftp = Client(Server);
    Sftp.Connect();
    Sftp.Rename("file.bin", "b.bin");
    Sftp.Rename("b.bin", "a.txt");
    EXPECT_EQ(ReadFile(Server.root() + "/a.txt"), Content);
    EXPECT_FALSE(QFile::exists(Server.root() + "/b.bin"));
    EXPECT_EQ(QString(Server.log()).count("RENAME /b.bin /a.txt"), 2) << Server.log().constData();
    // Without the file to rename, the one in the way stays.
    EXPECT_THROW(Sftp.Rename("b.bin", "a.txt"), ESftpError);
    EXPECT_EQ(ReadFile(Server.root() + "/a.txt"), Content);
    EXPECT_TRUE(Sftp.Connected());
}

TEST_F(SftpFaultTest, AbortFromAnEventHandlerEndsTheTransfer)
{
    TSftpClient& Sftp = Client(Start());
    Sftp.Connect();
    Sftp.OnPacketRecvd = [&Sftp](QObject*) {
        if (Sftp.DataBytesReceived() > 200000)
            Sftp.Abort();
    };
    EXPECT_THROW(Sftp.Download("file.bin", Dir.filePath("file.bin")), EAbortError);
    EXPECT_FALSE(Sftp.Connected());
    ExpectPartOfContent(ReadFile(Dir.filePath("file.bin")));
}
