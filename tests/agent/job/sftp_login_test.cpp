// Whole SFTP jobs without KeyFile, against OpenSSH's sshd and proftpd's
// mod_sftp: the login goes through the keys of an ssh-agent the test
// starts, then the default key files of a HOME the test makes, then the
// password (here from the netrc there), and the log names the one that
// worked. Against a host key that is not the known one none is offered.

#include "AgentRun.h"

#include <RealFtpServer.h>
#include <RealSshServer.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>

using namespace kolbrex::test;

namespace {

// An ssh-agent of the test's own on a socket in a temporary folder, holding
// the keys handed to Add. Stopped with the object.
class TestAgent
{
public:
    TestAgent()
    {
        process_.start("/usr/bin/ssh-agent", {"-D", "-a", Socket()});
        for (int i = 0; i < 10000 && !QFileInfo::exists(Socket()) && process_.state() != QProcess::NotRunning; ++i)
            QThread::msleep(1);
    }
    ~TestAgent()
    {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    QString Socket() const { return dir_.filePath("agent.sock"); }
    bool Add(const QString& KeyFile) const
    {
        QProcess add;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SSH_AUTH_SOCK", Socket());
        add.setProcessEnvironment(env);
        add.start("/usr/bin/ssh-add", {KeyFile});
        return add.waitForFinished(10000) && add.exitCode() == 0;
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
};

class SftpLogin : public testing::TestWithParam<RealSshServer::Kind>
{
protected:
    void SetUp() override
    {
        if (!server_.started() && server_.error().endsWith("not installed"))
            GTEST_SKIP() << server_.error().toStdString();
        ASSERT_TRUE(server_.started()) << server_.error().toStdString();
        ASSERT_TRUE(QDir(home_.path()).mkpath(".ssh"));
        agent_.SetEnv("HOME", home_.path());
        agent_.SetEnv("SSH_AUTH_SOCK", {});
        agent_.SetEnv("NETRC", {});
        QString error;
        ASSERT_TRUE(runProgram("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", Stranger()}, {}, error))
            << error.toStdString();
    }

    // A key the server does not take.
    QString Stranger() const { return keys_.filePath("stranger"); }
    // Puts Key into HOME as ~/.ssh/Name.
    void Keep(const QString& Key, const QString& Name, mode_t Mode = 0600) const
    {
        const QString to = home_.filePath(".ssh/" + Name);
        ASSERT_TRUE(QFile::copy(Key, to));
        ::chmod(QFile::encodeName(to).constData(), Mode);
    }
    void UseAgent(const TestAgent& Agent) { agent_.SetEnv("SSH_AUTH_SOCK", Agent.Socket()); }

    // Uploads a file with a job that names no KeyFile nor Password; the
    // line that says how it logged in.
    QString UploadLogin(const QString& KnownHosts)
    {
        TAgentRun::WriteFile(agent_.Path("up.bin"), "logged in\n");
        agent_.WriteJob(QStringLiteral("[FTP]\nProtocol=SFTP\nHost=127.0.0.1\nPort=%1\nUserID=%2\nKnownHosts=%3\n"
                                       "TimeOut=10000\nMaxRetries=0\n[Files]\nType=1\nNum=1\nFile1=%4\n")
                            .arg(server_.port())
                            .arg(server_.user(), KnownHosts, agent_.Path("up.bin")));
        result_ = agent_.Run({agent_.JobPath()});
        const QStringList lines = agent_.Log().filter("Logged in as ");
        return lines.isEmpty() ? QString() : lines.first().section(" [TRANSFER]: ", 1);
    }

    void ExpectUploaded() const
    {
        ASSERT_TRUE(result_.Ended);
        EXPECT_EQ(result_.ExitCode, 0) << agent_.Log().join('\n').toStdString();
        EXPECT_EQ(TAgentRun::ReadFile(server_.home() + "/up.bin"), "logged in\n");
    }

    RealSshServer server_{GetParam()};
    QTemporaryDir home_;
    QTemporaryDir keys_;
    TAgentRun agent_;
    TAgentResult result_;
};

TEST_P(SftpLogin, TheAgentsKeyComesFirst)
{
    TestAgent agent;
    ASSERT_TRUE(agent.Add(server_.rsaKeyFile()));
    UseAgent(agent);
    Keep(server_.keyFile(), "id_ed25519");
    EXPECT_EQ(UploadLogin(server_.knownHostsFile()), "Logged in as " + server_.user() + " (ssh-agent)");
    ExpectUploaded();
}

// The agent's key does not fit, an encrypted default key and one that
// others may read are passed over, and the next default key logs in.
TEST_P(SftpLogin, ThenTheFirstDefaultKeyTheServerTakes)
{
    TestAgent agent;
    ASSERT_TRUE(agent.Add(Stranger()));
    UseAgent(agent);
    Keep(server_.encryptedKeyFile(), "id_ed25519");
    Keep(server_.keyFile(), "id_ecdsa", 0644);
    Keep(server_.rsaKeyFile(), "id_rsa");
    EXPECT_EQ(UploadLogin(server_.knownHostsFile()),
              "Logged in as " + server_.user() + " (publickey " + home_.filePath(".ssh/id_rsa") + ")");
    ExpectUploaded();
}

// No agent, no default key that fits: the password, from ~/.netrc.
TEST_P(SftpLogin, ThenThePasswordHereFromTheNetrc)
{
    Keep(Stranger(), "id_ed25519");
    TAgentRun::WriteFile(home_.filePath(".netrc"), ("machine 127.0.0.1 login " + server_.user() + " password "
                                                    + server_.password() + "\n").toUtf8());
    ::chmod(QFile::encodeName(home_.filePath(".netrc")).constData(), 0600);
    EXPECT_EQ(UploadLogin(server_.knownHostsFile()), "Logged in as " + server_.user() + " (password)");
    ExpectUploaded();
}

TEST_P(SftpLogin, NoKeyIsOfferedToAServerWhoseHostKeyIsNotKnown)
{
    TestAgent agent;
    ASSERT_TRUE(agent.Add(server_.rsaKeyFile()));
    UseAgent(agent);
    Keep(server_.keyFile(), "id_ed25519");
    EXPECT_EQ(UploadLogin(server_.changedKnownHostsFile()), "");
    ASSERT_TRUE(result_.Ended);
    EXPECT_EQ(result_.ExitCode, 4) << agent_.Log().join('\n').toStdString();
    EXPECT_FALSE(server_.sawLoginAttempt());
    EXPECT_FALSE(QFileInfo::exists(server_.home() + "/up.bin"));
}

INSTANTIATE_TEST_SUITE_P(Servers, SftpLogin, testing::ValuesIn(RealSshServer::allKinds),
                         [](const auto& Info) { return std::string(RealSshServer::name(Info.param)); });

} // namespace
