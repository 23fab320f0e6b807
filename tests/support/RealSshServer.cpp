#include "RealSshServer.h"

#include "PlainSocket.h"
#include "RealFtpServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace kolbrex::test {

namespace {

using namespace std::chrono_literals;

const QString sshd = QStringLiteral("/usr/sbin/sshd");
const QString dropbear = QStringLiteral("/usr/sbin/dropbear");
const QString sshKeygen = QStringLiteral("/usr/bin/ssh-keygen");
constexpr int launchAttempts = 3; // a port found free may be taken before the server binds it

// Private unless Public: sshd reads authorized keys as the user who logs in.
bool writeFile(const QString& name, const QByteArray& text, QString& error, bool Public = false)
{
    QFile file(name);
    const QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner | (Public ? QFile::ReadOther | QFile::ReadGroup : QFile::Permissions());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.setPermissions(mode)
        || file.write(text) != text.size()) {
        error = "cannot write " + name;
        return false;
    }
    return true;
}

QByteArray readFile(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool makeKey(const QString& file, const QString& type, const QString& passphrase, QString& error, bool pem = false)
{
    QStringList arguments{"-q", "-t", type, "-N", passphrase, "-C", "kolbrex test", "-f", file};
    if (pem)
        arguments << "-m" << "PEM";
    return runProgram(sshKeygen, arguments, {}, error);
}

} // namespace

RealSshServer::RealSshServer(Kind kind) : kind_(kind)
{
    const QString program = kind_ == Kind::OpenSsh ? sshd
        : kind_ == Kind::Dropbear                   ? dropbear
                                                    : unpackedServers() + "/usr/lib/proftpd/mod_sftp.so";
    if (!QFile::exists(program) || !QFile::exists(sshKeygen)) {
        error_ = program + " not installed";
        return;
    }
    if (!dir_.isValid() || !QDir(dir_.path()).mkdir("home")) {
        error_ = "cannot create a temporary folder";
        return;
    }
    if (!prepareTestUser(password_, uid_, gid_, error_))
        return;
    user_ = QStringLiteral("kolbrexftp");
    // The login runs as the test user: it must reach home/ through the temporary folder.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                           | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    if (::chown(QFile::encodeName(home()).constData(), uid_, gid_) != 0) {
        error_ = "cannot hand home/ to the test user";
        return;
    }
    if (!makeKeys())
        return;
    for (int attempt = 0; attempt < launchAttempts && !started_; ++attempt) {
        port_ = PlainSocket::freePort();
        started_ = launch() && waitForBanner();
        if (!started_)
            stop();
    }
}

RealSshServer::~RealSshServer()
{
    stop();
}

const char* RealSshServer::name(Kind kind)
{
    return kind == Kind::OpenSsh ? "openssh" : kind == Kind::Dropbear ? "dropbear" : "proftpd";
}

QString RealSshServer::home() const
{
    return dir_.filePath("home");
}

QByteArray RealSshServer::remoteHome() const
{
    return kind_ == Kind::Proftpd ? QByteArray("/") : QFile::encodeName(home());
}

QString RealSshServer::knownHostsFile() const
{
    return dir_.filePath("known_hosts");
}

QString RealSshServer::changedKnownHostsFile() const
{
    return dir_.filePath("changed_known_hosts");
}

QString RealSshServer::keyFile() const
{
    return dir_.filePath("user_ed25519");
}

QString RealSshServer::encryptedKeyFile() const
{
    return dir_.filePath("user_encrypted");
}

QString RealSshServer::rsaKeyFile() const
{
    return dir_.filePath("user_rsa");
}

QByteArray RealSshServer::log() const
{
    return readFile(dir_.filePath("server.log")) + readFile(dir_.filePath("sftp.log"));
}

bool RealSshServer::sawLoginAttempt() const
{
    const QByteArray text = log();
    // sshd (LogLevel DEBUG1) logs every "userauth-request", proftpd's
    // SFTPLog its answer to each ("sending userauth failure", ...).
    return text.contains("userauth");
}

void RealSshServer::giveToUser(const QString& path) const
{
    const std::filesystem::path root = QFile::encodeName(path).toStdString();
    std::error_code ignored;
    ::chown(root.c_str(), uid_, gid_);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ignored))
        ::lchown(entry.path().c_str(), uid_, gid_);
}

bool RealSshServer::makeKeys()
{
    // proftpd reads PEM host keys; sshd any; dropbear its own form of them.
    const QString hostKey = dir_.filePath("host_key");
    const bool openSsh = kind_ != Kind::Proftpd;
    if (!makeKey(hostKey, openSsh ? "ed25519" : "ecdsa", {}, error_, !openSsh)
        || !makeKey(dir_.filePath("other_host_key"), openSsh ? "ed25519" : "ecdsa", {}, error_, !openSsh)
        || !makeKey(keyFile(), "ed25519", {}, error_) || !makeKey(encryptedKeyFile(), "ed25519", keyPassphrase(), error_)
        || !makeKey(rsaKeyFile(), "rsa", {}, error_))
        return false;
    const QList<QByteArray> hostPublic = readFile(hostKey + ".pub").trimmed().split(' ');
    const QList<QByteArray> otherPublic = readFile(dir_.filePath("other_host_key.pub")).trimmed().split(' ');
    if (hostPublic.size() < 2 || otherPublic.size() < 2) {
        error_ = "ssh-keygen made no public key";
        return false;
    }
    if (kind_ == Kind::Dropbear
        && !runProgram("/usr/bin/dropbearconvert", {"openssh", "dropbear", hostKey, hostKey + ".dropbear"}, {}, error_))
        return false;
    hostKeyType_ = hostPublic[0];
    hostKeyLine_ = hostPublic[0] + ' ' + hostPublic[1];
    QProcess print;
    print.start(sshKeygen, {"-lf", hostKey + ".pub"});
    print.waitForFinished(10000);
    hostKeyFingerprint_ = QString::fromLatin1(print.readAllStandardOutput()).section(' ', 1, 1);

    QByteArray authorized;
    QByteArray rfc4716; // proftpd's form of the same keys
    for (const QString& key : {keyFile(), encryptedKeyFile(), rsaKeyFile()}) {
        authorized += readFile(key + ".pub");
        QProcess convert;
        convert.start(sshKeygen, {"-e", "-f", key + ".pub"});
        convert.waitForFinished(10000);
        rfc4716 += convert.readAllStandardOutput();
    }
    return writeFile(dir_.filePath("authorized_keys"), authorized, error_, true)
        && writeFile(dir_.filePath("authorized_keys.rfc4716"), rfc4716, error_);
}

bool RealSshServer::launch()
{
    const QByteArray name = QStringLiteral("[127.0.0.1]:%1 ").arg(port_).toLatin1();
    const QList<QByteArray> otherPublic = readFile(dir_.filePath("other_host_key.pub")).trimmed().split(' ');
    if (!writeFile(knownHostsFile(), name + hostKeyLine_ + '\n', error_)
        || !writeFile(changedKnownHostsFile(), name + otherPublic[0] + ' ' + otherPublic[1] + '\n', error_))
        return false;
    process_ = std::make_unique<QProcess>();
    // Its own process group, so stopping it also stops the sessions it forked.
    process_->setChildProcessModifier([] { ::setsid(); });
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardOutputFile(dir_.filePath("server.log"), QIODevice::Append);
    if (kind_ == Kind::OpenSsh) {
        // sshd insists on its privilege separation folder.
        QDir().mkpath("/run/sshd");
        const QString config = QStringLiteral("Port %1\n"
                                              "ListenAddress 127.0.0.1\n"
                                              "ListenAddress [::1]:%1\n"
                                              "HostKey %2/host_key\n"
                                              "PidFile %2/sshd.pid\n"
                                              "UsePAM no\n"
                                              "PasswordAuthentication yes\n"
                                              "KbdInteractiveAuthentication no\n"
                                              "PubkeyAuthentication yes\n"
                                              "AuthorizedKeysFile %2/authorized_keys\n"
                                              "StrictModes no\n"
                                              "PermitRootLogin no\n"
                                              "AllowUsers %3\n"
                                              "MaxStartups 50\n"
                                              "LogLevel DEBUG1\n"
                                              "Subsystem sftp internal-sftp -d %4\n")
                                   .arg(port_)
                                   .arg(dir_.path(), user_, home());
        if (!writeFile(dir_.filePath("sshd_config"), config.toUtf8(), error_))
            return false;
        process_->start(sshd, {"-D", "-e", "-f", dir_.filePath("sshd_config")});
    } else if (kind_ == Kind::Dropbear) {
        // In the foreground, logging to the server's log, no motd, no root;
        // every session runs OpenSSH's sftp-server, in home().
        process_->start(dropbear, {"-F", "-E", "-m", "-w", "-r", dir_.filePath("host_key.dropbear"), "-p",
                                   QStringLiteral("127.0.0.1:%1").arg(port_), "-P", dir_.filePath("dropbear.pid"),
                                   "-c", "/usr/lib/openssh/sftp-server -d " + home()});
    } else {
        const QString config = proftpdConfig(port_, user_, dir_.path())
            + QStringLiteral("AuthOrder mod_auth_unix.c\n"
                             "RequireValidShell off\n"
                             "DefaultRoot %3\n"
                             "AllowOverwrite on\n"
                             "Umask 022\n"
                             "MaxInstances 50\n"
                             "TransferLog none\n"
                             "ModulePath %2/usr/lib/proftpd\n"
                             "LoadModule mod_sftp.c\n"
                             "SFTPEngine on\n"
                             "SFTPLog %1/sftp.log\n"
                             "SFTPHostKey %1/host_key\n"
                             "SFTPAuthMethods publickey password\n"
                             "SFTPAuthorizedUserKeys file:%1/authorized_keys.rfc4716\n")
                  .arg(dir_.path(), unpackedServers(), home());
        if (!writeFile(dir_.filePath("proftpd.conf"), config.toUtf8(), error_))
            return false;
        startProftpd(*process_, dir_.filePath("proftpd.conf"));
    }
    if (!process_->waitForStarted(10000)) {
        error_ = "cannot start the server: " + process_->errorString();
        return false;
    }
    return true;
}

bool RealSshServer::waitForBanner()
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_->state() == QProcess::NotRunning) {
            error_ = "the server ended at once: " + QString::fromLocal8Bit(log().right(2000));
            return false;
        }
        PlainSocket probe = PlainSocket::connectTo("127.0.0.1", port_, 2s);
        std::string line;
        if (probe.valid() && probe.readLine(line, 2s) == PlainSocket::Result::Ok && line.rfind("SSH-2.0", 0) == 0)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    error_ = "the server did not answer: " + QString::fromLocal8Bit(log().right(2000));
    return false;
}

void RealSshServer::stop()
{
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        ::kill(-pid_t(process_->processId()), SIGTERM);
        if (!process_->waitForFinished(5000)) {
            ::kill(-pid_t(process_->processId()), SIGKILL);
            process_->waitForFinished(5000);
        }
    }
    process_.reset();
}

} // namespace kolbrex::test
