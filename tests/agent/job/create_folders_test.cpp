// Whole upload jobs with CreateFolders=1 into a Dest that is missing: the
// scripted server shows the commands (each folder changed into, made where
// that is refused), the real FTP and SFTP servers that the file arrives in
// folders they made; without CreateFolders nothing is made.

#include "AgentRun.h"

#include <RealFtpServer.h>
#include <RealSshServer.h>
#include <ScriptedFtpServer.h>

#include <QDir>
#include <QFileInfo>

#include <variant>

using namespace kolbrex::test;

namespace {

QString Upload(const QString& Local, const QString& Dest)
{
    return "MaxRetries=0\nTimeOut=10000\n[Files]\nType=1\nNum=1\nFile1=" + Local + "\nDest1=" + Dest + "\n";
}

// An absolute Dest is walked from the root; a folder that is there is
// changed into, one that is missing made first.
TEST(CreateFolders, EachMissingFolderIsMadeAndChangedInto)
{
    const qint64 size = 10000;
    FtpScript script;
    script.greet()
        .login("bob", "secret")
        .expect("CWD /up/new/deep", "550 No such directory")
        .expect("CWD /", "250 OK")
        .expect("CWD up", "250 OK")
        .expect("CWD new", "550 No such directory")
        .expect("MKD new", "257 \"/up/new\" created")
        .expect("CWD new", "250 OK")
        .expect("CWD deep", "550 No such directory")
        .expect("MKD deep", "257 \"/up/new/deep\" created")
        .expect("CWD deep", "250 OK")
        .expect("TYPE I", "200 Type set")
        .expectPort()
        .expectTransfer("STOR a.bin")
        .expect("QUIT", "221 Goodbye")
        .waitForClose();
    ScriptedFtpServer server(std::move(script));
    TAgentRun agent;
    TAgentRun::WriteFile(agent.Path("a.bin"), QByteArray::fromStdString(patternBytes(0, size)));
    agent.WriteJob(QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=bob\nPassword=secret\nCreateFolders=1\n").arg(server.port())
                   + Upload(agent.Path("a.bin"), "/up/new/deep"));
    const TAgentResult result = agent.Run({agent.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0) << agent.Log().join('\n').toStdString();
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(server.failures().empty()) << server.failures().front();
    ASSERT_EQ(server.uploads().size(), 1u);
    EXPECT_EQ(server.uploads()[0].data, patternBytes(0, size));
}

using TServerKind = std::variant<RealFtpServer::Kind, RealSshServer::Kind>;

std::vector<TServerKind> AllServers()
{
    std::vector<TServerKind> kinds(std::begin(RealFtpServer::allKinds), std::end(RealFtpServer::allKinds));
    kinds.insert(kinds.end(), std::begin(RealSshServer::allKinds), std::end(RealSshServer::allKinds));
    return kinds;
}

std::string ServerName(const TServerKind& Kind)
{
    if (const auto* ftp = std::get_if<RealFtpServer::Kind>(&Kind))
        return RealFtpServer::name(*ftp);
    return std::string("sftp_") + RealSshServer::name(std::get<RealSshServer::Kind>(Kind));
}

// The job's head, the server's home and its hand-over of files, whichever the server.
class CreateFoldersOn : public testing::TestWithParam<TServerKind>
{
protected:
    void SetUp() override
    {
        if (const auto* ftp = std::get_if<RealFtpServer::Kind>(&GetParam())) {
            ftp_.emplace(*ftp);
            ASSERT_TRUE(ftp_->started()) << ftp_->error().toStdString();
            head_ = QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\n")
                        .arg(ftp_->port())
                        .arg(ftp_->user(), ftp_->password());
            home_ = ftp_->home();
            return;
        }
        ssh_.emplace(std::get<RealSshServer::Kind>(GetParam()));
        if (!ssh_->started() && ssh_->error().endsWith("not installed"))
            GTEST_SKIP() << ssh_->error().toStdString();
        ASSERT_TRUE(ssh_->started()) << ssh_->error().toStdString();
        head_ = QStringLiteral("[FTP]\nProtocol=SFTP\nHost=127.0.0.1\nPort=%1\nUserID=%2\nPassword=%3\nKnownHosts=%4\n")
                    .arg(ssh_->port())
                    .arg(ssh_->user(), ssh_->password(), ssh_->knownHostsFile());
        home_ = ssh_->home();
    }

    void GiveToUser(const QString& Path) const
    {
        ftp_ ? ftp_->giveToUser(Path) : ssh_->giveToUser(Path);
    }

    std::optional<RealFtpServer> ftp_;
    std::optional<RealSshServer> ssh_;
    QString head_;
    QString home_;
    TAgentRun agent_;
};

TEST_P(CreateFoldersOn, AMissingDestIsMadeOnlyWhenAsked)
{
    ASSERT_TRUE(QDir(home_).mkdir("have"));
    GiveToUser(home_ + "/have");
    TAgentRun::WriteFile(agent_.Path("a.bin"), "made for it\n");

    agent_.WriteJob(head_ + Upload(agent_.Path("a.bin"), "have/new/deep"));
    TAgentResult result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_NE(result.ExitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(home_ + "/have/new")) << agent_.Log().join('\n').toStdString();

    agent_.WriteJob(head_ + "CreateFolders=1\n" + Upload(agent_.Path("a.bin"), "have/new/deep"));
    result = agent_.Run({agent_.JobPath()});
    ASSERT_TRUE(result.Ended);
    EXPECT_EQ(result.ExitCode, 0) << agent_.Log().join('\n').toStdString();
    EXPECT_EQ(TAgentRun::ReadFile(home_ + "/have/new/deep/a.bin"), "made for it\n") << agent_.Log().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Servers, CreateFoldersOn, testing::ValuesIn(AllServers()),
                         [](const testing::TestParamInfo<TServerKind>& Info) { return ServerName(Info.param); });

} // namespace
