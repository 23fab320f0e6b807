// Whole FTP jobs whose password is kept out of the job file: on the first
// line of PasswordFile, or in the netrc entry for the server ($NETRC, else
// ~/.netrc), against pyftpdlib, which takes the right password only; and
// the files that may not be used, which end the job before it connects.

#include "AgentRun.h"

#include <PlainSocket.h>
#include <RealFtpServer.h>

#include <QDir>
#include <QTemporaryDir>
#include <QtEndian>

#include <chrono>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <tuple>
#include <unistd.h>

using namespace kolbrex::test;
using namespace std::chrono_literals;

namespace {

void WriteSecret(const QString& Path, const QByteArray& Text, mode_t Mode = 0600)
{
    TAgentRun::WriteFile(Path, Text);
    ::chmod(QFile::encodeName(Path).constData(), Mode);
}

class LoginJob : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server_.started()) << server_.error().toStdString(); }

    // Uploads a file named Name, with the login lines Login, and expects it to arrive.
    void ExpectUploaded(TAgentRun& Agent, const QString& Login, const QString& Name, bool AsNobody = false)
    {
        TAgentRun::WriteFile(Agent.Path(Name), "payload");
        Agent.WriteJob(QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nTimeOut=5000\nMaxRetries=0\n").arg(server_.port())
                       + Login + "[Files]\nType=1\nNum=1\nFile1=" + Agent.Path(Name) + "\n");
        if (AsNobody) // the agent marks its job file
            ::chmod(QFile::encodeName(Agent.JobPath()).constData(), 0666);
        const TAgentResult result = Agent.Run({Agent.JobPath()}, AsNobody);
        const QString log = QString::fromUtf8(TAgentRun::ReadFile(Agent.LogPath()));
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 0) << log.toStdString();
        EXPECT_EQ(TAgentRun::ReadFile(QDir(server_.home()).filePath(Name)), "payload") << log.toStdString();
        EXPECT_FALSE(log.contains(server_.password())) << "the password is never logged";
    }

    RealFtpServer server_{RealFtpServer::Kind::Pyftpdlib};
    QTemporaryDir secrets_;
};

TEST_F(LoginJob, ThePasswordFilesFirstLineIsThePassword)
{
    const QByteArray password = server_.password().toUtf8();
    const QByteArray texts[] = {password, password + "\n", password + "\r\nnot this line\n"};
    int n = 0;
    for (const QByteArray& text : texts) {
        SCOPED_TRACE(text.toStdString());
        TAgentRun agent;
        const QString file = secrets_.filePath(QStringLiteral("password%1").arg(++n));
        WriteSecret(file, text);
        ExpectUploaded(agent, "UserID=" + server_.user() + "\nPasswordFile=" + file + "\n", QStringLiteral("f%1.bin").arg(n));
    }
}

// As systemd hands a credential to a service's user: the file stays root's
// and 0400, and an ACL entry lets that user read it (ls shows 0440+).
TEST_F(LoginJob, APasswordFileThatAnAclLetsTheAgentsUserRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "runs the agent as nobody";
    QFile::setPermissions(secrets_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther);
    const QString file = secrets_.filePath("credential");
    WriteSecret(file, server_.password().toUtf8() + "\n", 0400);
    // user::r, user:nobody:r, group::-, mask::r, other::- as Linux stores them.
    QByteArray acl("\x02\0\0\0", 4);
    for (const auto& [tag, permissions, id] : {std::tuple{0x01, 4, ~0u}, {0x02, 4, 65534u}, {0x04, 0, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}}) {
        char entry[8];
        qToLittleEndian<quint16>(quint16(tag), entry);
        qToLittleEndian<quint16>(quint16(permissions), entry + 2);
        qToLittleEndian<quint32>(id, entry + 4);
        acl.append(entry, 8);
    }
    ASSERT_EQ(::setxattr(QFile::encodeName(file).constData(), "system.posix_acl_access", acl.constData(), size_t(acl.size()), 0), 0);
    TAgentRun agent;
    ExpectUploaded(agent, "UserID=" + server_.user() + "\nPasswordFile=" + file + "\n", "credential.bin", true);
}

// The entry for the server, past others and a macro; with UserID given,
// the entry of that login.
TEST_F(LoginJob, TheNetrcEntryForTheServerLogsIn)
{
    const QByteArray user = server_.user().toUtf8(), password = server_.password().toUtf8();
    const QByteArray netrc = "machine ftp.example.com login " + user + " password wrong1\n"
                             "macdef init\nmachine 127.0.0.1 login " + user + " password wrong2\n\n"
                             "machine 127.0.0.1 login someone password wrong3\n"
                             "machine 127.0.0.1\n  login " + user + "\n  password \"" + password + "\"\n";
    WriteSecret(secrets_.filePath("netrc"), netrc);
    TAgentRun named;
    named.SetEnv("NETRC", secrets_.filePath("netrc"));
    ExpectUploaded(named, "UserID=" + server_.user() + "\n", "named.bin");

    // ~/.netrc when $NETRC is not set, its entry giving the user too.
    QDir(secrets_.path()).mkdir("home");
    WriteSecret(secrets_.filePath("home/.netrc"), "machine 127.0.0.1 login " + user + " password " + password + "\n");
    TAgentRun home;
    home.SetEnv("NETRC", {});
    home.SetEnv("HOME", secrets_.filePath("home"));
    ExpectUploaded(home, {}, "home.bin");
}

TEST(LoginFiles, ThatCannotBeUsedEndTheJobBeforeConnecting)
{
    PlainSocket listener = PlainSocket::listenOn();
    const QTemporaryDir folder;
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                             | QFile::ExeOther);
    const QString shared = folder.filePath("shared"), writable = folder.filePath("writable"),
                  rootOnly = folder.filePath("root-only"), empty = folder.filePath("empty"),
                  netrc = folder.filePath("netrc");
    WriteSecret(shared, "secret\n", 0640);
    WriteSecret(writable, "secret\n", 0602);
    WriteSecret(rootOnly, "secret\n", 0600);
    WriteSecret(empty, "\nsecret\n");
    WriteSecret(netrc, "machine 127.0.0.1 login bob password secret\n", 0644);
    const struct {
        QString ftp;
        QString logged;
        QString netrc = {};
        bool asNobody = false;
    } cases[] = {
        {"PasswordFile=" + shared + "\n", "Invalid job file: PasswordFile=" + shared + " may be read by group or others (chmod 600)"},
        {"PasswordFile=" + writable + "\n", "Invalid job file: PasswordFile=" + writable + " may be read by group or others (chmod 600)"},
        {"PasswordFile=" + folder.filePath("missing") + "\n",
         "Invalid job file: PasswordFile=" + folder.filePath("missing") + " is not a readable file"},
        {"PasswordFile=" + rootOnly + "\n", "Invalid job file: PasswordFile=" + rootOnly + " is not a readable file", {}, true},
        {"PasswordFile=" + empty + "\n", "Invalid job file: PasswordFile=" + empty + " holds no password on its first line"},
        {"Password=secret\nPasswordFile=" + rootOnly + "\n",
         "Invalid job file: Password= and PasswordFile= are both set; give one"},
        {"Protocol=SFTP\nPassword=secret\nPasswordFile=" + rootOnly + "\n",
         "Invalid job file: Password= and PasswordFile= are both set; give one"},
        {{}, "Invalid job file: netrc " + netrc + " may be read by group or others (chmod 600)", netrc},
        {"Protocol=SFTP\n", "Invalid job file: netrc " + netrc + " may be read by group or others (chmod 600)", netrc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged.toStdString());
        if (c.asNobody && ::geteuid() != 0)
            continue; // root reads every file
        TAgentRun agent;
        agent.SetEnv("NETRC", c.netrc.isEmpty() ? folder.filePath("no-netrc") : c.netrc);
        agent.WriteJob(QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUserID=bob\nTimeOut=3000\n").arg(listener.localPort())
                       + c.ftp + "[Files]\nType=0\nNum=1\nFile1=a.bin\nDest1=" + agent.Folder() + "\n");
        QFile::setPermissions(agent.JobPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther);
        const TAgentResult result = agent.Run({agent.JobPath()}, c.asNobody);
        ASSERT_TRUE(result.Ended);
        EXPECT_EQ(result.ExitCode, 5);
        EXPECT_EQ(agent.Log().filter(QRegularExpression(" \\[TRANSFER\\]: .*" + QRegularExpression::escape(c.logged) + "$")).size(), 1)
            << agent.Log().join('\n').toStdString();
        EXPECT_FALSE(agent.Log().join('\n').contains("secret"));
        PlainSocket accepted;
        EXPECT_EQ(listener.accept(accepted, 0ms), PlainSocket::Result::TimedOut);
    }
}

} // namespace
