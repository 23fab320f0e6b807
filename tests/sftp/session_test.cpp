// The job's remote side over SFTP against OpenSSH's sshd: masks matched on
// the folder's entries with Remote.dir holding the server's long names,
// files found or not, sizes, resumed fetches and sends, removal, file times,
// and the events the log and the window follow.
#include "RealFtpServer.h"
#include "RealSshServer.h"
#include "SftpSession.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace kolbrex::test;

class SftpSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Server = std::make_unique<RealSshServer>(RealSshServer::Kind::OpenSsh);
        if (!Server->started() && Server->error().endsWith("not installed"))
            GTEST_SKIP() << Server->error().toStdString();
        ASSERT_TRUE(Server->started()) << Server->error().toStdString();
        TSftpClient& Client = Session.Client();
        Client.Host = QStringLiteral("127.0.0.1");
        Client.Port = Server->port();
        Client.UserID = Server->user();
        Client.Password = Server->password();
        Client.KnownHosts = {Server->knownHostsFile()};
        Client.Timeout = 20000;
        Session.ListingFolder = Dir.path();
    }

    void WriteRemote(const QString& Name, const QByteArray& Bytes)
    {
        WriteFile(Server->home() + "/" + Name, Bytes);
        Server->giveToUser(Server->home() + "/" + Name);
    }

    std::unique_ptr<RealSshServer> Server;
    TSftpSession Session;
    QTemporaryDir Dir;
};

TEST_F(SftpSessionTest, MasksMatchFilesOfTheFolderAndRemoteDirHoldsTheLongNames)
{
    WriteRemote("a.txt", "aa");
    WriteRemote("b.txt", "bbb");
    WriteRemote("c.dat", "c");
    ASSERT_TRUE(QDir(Server->home()).mkpath("sub.txt/in"));
    Server->giveToUser(Server->home() + "/sub.txt");
    WriteRemote("sub.txt/in/d.txt", "dddd");
    Session.Connect();
    Session.ChooseFeatures();

    QList<TRemoteEntry> Found = Session.List("*.txt");
    std::sort(Found.begin(), Found.end(), [](const auto& L, const auto& R) { return L.Name < R.Name; });
    ASSERT_EQ(Found.size(), 2); // the folder sub.txt is no file
    EXPECT_EQ(Found[0].Name, "a.txt");
    EXPECT_EQ(Found[0].Size, "2");
    EXPECT_TRUE(Found[0].Modified.isValid());
    EXPECT_TRUE(Found[0].Attributes.startsWith("-rw")) << Found[0].Attributes.toStdString();
    EXPECT_EQ(Found[1].Name, "b.txt");
    const QByteArray Listing = ReadFile(Dir.filePath("Remote.dir"));
    EXPECT_EQ(Listing.count("\r\n"), 4) << Listing.constData();
    EXPECT_TRUE(Listing.contains(" c.dat\r\n")) << Listing.constData();
    EXPECT_TRUE(Listing.contains("\r\nd")) << "the folder's line, as ls -l shows it";

    const QList<TRemoteEntry> Inner = Session.List("sub.txt/in/*");
    ASSERT_EQ(Inner.size(), 1);
    EXPECT_EQ(Inner[0].Name, "d.txt");

    ASSERT_TRUE(Session.FindFile("b.txt"));
    EXPECT_EQ(Session.FindFile("b.txt")->Size, "3");
    EXPECT_EQ(Session.FindFile("sub.txt/in/d.txt")->Name, "d.txt");
    EXPECT_FALSE(Session.FindFile("nothing.txt"));
    EXPECT_FALSE(Session.FindFile("sub.txt")); // a folder
    EXPECT_EQ(Session.RemoteSize("c.dat"), 1);
    EXPECT_FALSE(Session.RemoteSize("nothing.txt"));
}

TEST_F(SftpSessionTest, FetchesAndSendsFromAnOffsetWithTheirEvents)
{
    const QByteArray Content = randomBytes(1 << 20, 5);
    WriteRemote("remote.bin", Content);
    WriteFile(Dir.filePath("local.bin"), Content.left(1000));
    qint64 Received = 0;
    int Starts = 0, Stops = 0;
    Session.OnPacketRecvd = [&](qint64 Bytes) { Received = Bytes; };
    Session.OnTransactionStart = [&] { ++Starts; };
    Session.OnTransactionStop = [&] { ++Stops; };
    Session.Connect();
    EXPECT_TRUE(Session.Fetch("remote.bin", Dir.filePath("local.bin"), 1000));
    EXPECT_EQ(ReadFile(Dir.filePath("local.bin")), Content);
    EXPECT_TRUE(Session.FetchSizeChecked());
    EXPECT_EQ(Received, Content.size() - 1000);
    EXPECT_EQ(Starts, 1);
    EXPECT_EQ(Stops, 1);

    qint64 Sent = 0;
    Session.OnPacketSent = [&](qint64 Bytes) { Sent = Bytes; };
    WriteRemote("copy.bin", Content.left(5000));
    Session.Send(Dir.filePath("local.bin"), "copy.bin", 5000);
    EXPECT_EQ(ReadFile(Server->home() + "/copy.bin"), Content);
    EXPECT_EQ(Sent, Content.size() - 5000);

    const QDateTime When(QDate(2020, 2, 29), QTime(12, 34, 56), QTimeZone::utc());
    Session.SetModificationTime("copy.bin", When);
    EXPECT_EQ(Session.ModificationTime("copy.bin"), When);
    Session.Remove("copy.bin");
    EXPECT_FALSE(QFile::exists(Server->home() + "/copy.bin"));
    EXPECT_THROW(Session.Remove("copy.bin"), ERemoteRefusal);
    EXPECT_TRUE(Session.Connected());
}

TEST_F(SftpSessionTest, ADemandedDigestEndsTheSession)
{
    bool Disconnected = false;
    Session.OnDisconnect = [&] { Disconnected = true; };
    Session.Digests = TDigestNeed::Demanded;
    Session.Connect();
    EXPECT_THROW(Session.ChooseFeatures(), Exception);
    EXPECT_FALSE(Session.Connected());
    EXPECT_TRUE(Disconnected);
}
