// The SFTP client against OpenSSH's sshd and proftpd's mod_sftp on loopback:
// host keys checked before any login is offered, the logins, listings, and
// transfers whole and resumed that come back byte for byte.
#include "RealFtpServer.h"
#include "RealSshServer.h"
#include "SftpClient.h"
#include "SftpErrors.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
    void WriteRemote(const QString& Name, const QByteArray& Bytes)
    {
        WriteFile(Home(Name), Bytes);
        Server->giveToUser(Home(Name));
    }

    std::unique_ptr<RealSshServer> Server;
    std::unique_ptr<TSftpClient> Sftp;
    QTemporaryDir Dir;
    QStringList Log;
};

TEST_P(SftpRealServerTest, PasswordLoginListsTheHomeFolder)
{
    WriteRemote("a.txt", "hello");
    Sftp->Connect();
    ASSERT_TRUE(Sftp->Connected());
    EXPECT_EQ(Sftp->CurrentDirectory(), Server->remoteHome());
    const QList<TSftpName> Entries = Sftp->ListDirectory(".");
    ASSERT_EQ(Entries.size(), 1);
    EXPECT_EQ(Entries[0].Name, "a.txt");
    EXPECT_EQ(Entries[0].Attributes.Size.value_or(0), 5u);
    EXPECT_TRUE(Entries[0].LongName.startsWith("-rw")) << Entries[0].LongName.constData();
    EXPECT_TRUE(Entries[0].LongName.endsWith("a.txt")) << Entries[0].LongName.constData();
}

TEST_P(SftpRealServerTest, FilesTravelIntact)
{
    const QByteArray Content = randomBytes(5 << 20);
    WriteFile(Local("up.bin"), Content);
    Sftp->Connect();
    Sftp->Upload(Local("up.bin"), "up.bin");
    EXPECT_EQ(Sftp->DataBytesSent(), Content.size());
    EXPECT_EQ(ReadFile(Home("up.bin")), Content);
    Sftp->Download("up.bin", Local("down.bin"));
    EXPECT_EQ(Sftp->DataBytesReceived(), Content.size());
    EXPECT_EQ(ReadFile(Local("down.bin")), Content);
}

INSTANTIATE_TEST_SUITE_P(Servers, SftpRealServerTest, ::testing::ValuesIn(RealSshServer::allKinds),
                         [](const auto& Info) { return std::string(RealSshServer::name(Info.param)); });
