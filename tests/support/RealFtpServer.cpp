#include "RealFtpServer.h"

#include "PlainSocket.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace kolbrex::test {

namespace {

using namespace std::chrono_literals;

constexpr auto startLimit = 10s;
constexpr int launchAttempts = 3; // a port found free may be taken before the server binds it
const QString python = QStringLiteral("/usr/bin/python3"); // the interpreter that has Debian's pyftpdlib
const QString vsftpd = QStringLiteral("/usr/sbin/vsftpd");
const QString vsftpdUser = QStringLiteral("kolbrexftp");
// Machine-wide, because every build folder and test process shares the one system user.
const QString vsftpdState = QStringLiteral("/var/lib/kolbrex-test-ftp");

QString randomPassword()
{
    static const char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString password;
    for (int i = 0; i < 20; ++i)
        password += QChar(letters[QRandomGenerator::system()->bounded(int(sizeof letters - 1))]);
    return password;
}

bool run(const QString& program, const QStringList& arguments, const QByteArray& input, QString& error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (process.waitForStarted(10000)) {
        process.write(input);
        process.closeWriteChannel();
        if (process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            return true;
    }
    error = program + " failed: " + QString::fromLocal8Bit(process.readAll()).trimmed() + process.errorString();
    return false;
}

// The login for vsftpd: a system user with a random password that is kept in
// a root-only file, set again on every start so that it always holds. A file
// lock keeps parallel test processes from writing the password files at once.
bool prepareUser(QString& password, uint& uid, uint& gid, QString& error)
{
    if (geteuid() != 0) {
        error = "the vsftpd fixture needs root to create its user";
        return false;
    }
    if (!QDir().mkpath(vsftpdState) || !QFile::setPermissions(vsftpdState, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        error = "cannot create " + vsftpdState;
        return false;
    }
    const int lock = ::open(QFile::encodeName(vsftpdState + "/lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        error = "cannot lock " + vsftpdState + "/lock";
        if (lock >= 0)
            ::close(lock);
        return false;
    }
    bool ok = true;
    if (!getpwnam(vsftpdUser.toLocal8Bit().constData()))
        // vsftpd enters the home folder before local_root, so it must exist.
        ok = run("/usr/sbin/useradd", {"--create-home", "--shell", "/bin/sh", "--comment", "kolbrex FTP tests", vsftpdUser},
                 {}, error);
    QFile file(vsftpdState + "/password");
    if (ok && file.open(QIODevice::ReadOnly))
        password = QString::fromLatin1(file.readAll()).trimmed();
    file.close();
    if (ok && password.isEmpty()) {
        password = randomPassword();
        ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) && file.write(password.toLatin1()) > 0;
        file.close();
        if (!ok)
            error = "cannot write " + file.fileName();
    }
    if (ok)
        ok = run("/usr/sbin/chpasswd", {}, (vsftpdUser + ":" + password + "\n").toLatin1(), error);
    ::close(lock);
    const passwd* entry = getpwnam(vsftpdUser.toLocal8Bit().constData());
    if (ok && !entry) {
        error = "user " + vsftpdUser + " does not exist";
        ok = false;
    }
    if (ok) {
        uid = entry->pw_uid;
        gid = entry->pw_gid;
    }
    return ok;
}

} // namespace

RealFtpServer::RealFtpServer(Kind kind) : kind_(kind)
{
    if (!dir_.isValid() || !QDir(dir_.path()).mkdir("home")) {
        error_ = "cannot create a temporary folder";
        return;
    }
    if (kind_ == Kind::Pyftpdlib) {
        user_ = QStringLiteral("tester");
        password_ = randomPassword();
    } else if (!prepareVsftpd()) {
        return;
    }
    for (int attempt = 0; attempt < launchAttempts && !started_; ++attempt) {
        port_ = PlainSocket::freePort();
        started_ = launch() && waitForGreeting();
        if (!started_)
            stopProcess();
    }
    if (!started_)
        port_ = 0;
}

RealFtpServer::~RealFtpServer()
{
    stopProcess();
}

const char* RealFtpServer::name(Kind kind)
{
    return kind == Kind::Pyftpdlib ? "pyftpdlib" : "vsftpd";
}

QString RealFtpServer::home() const
{
    return dir_.filePath("home");
}

void RealFtpServer::giveToUser(const QString& path) const
{
    if (kind_ != Kind::Vsftpd)
        return;
    const std::filesystem::path root = QFile::encodeName(path).toStdString();
    std::error_code ignored;
    ::chown(root.c_str(), uid_, gid_);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ignored))
        ::lchown(entry.path().c_str(), uid_, gid_);
}

bool RealFtpServer::prepareVsftpd()
{
    user_ = vsftpdUser;
    if (!prepareUser(password_, uid_, gid_, error_))
        return false;
    // The login runs as user_: it must reach home/ through the temporary folder.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                           | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    if (!QDir(dir_.path()).mkdir("empty") || ::chown(QFile::encodeName(home()).constData(), uid_, gid_) != 0) {
        error_ = "cannot prepare the vsftpd folders";
        return false;
    }
    return true;
}

bool RealFtpServer::launch()
{
    process_ = std::make_unique<QProcess>();
    // Its own process group, so stopping it also stops the sessions it forked.
    process_->setChildProcessModifier([] { ::setsid(); });
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardOutputFile(dir_.filePath("server.log"));
    if (kind_ == Kind::Pyftpdlib) {
        process_->start(python, {QStringLiteral(KOLBREX_SOURCE_DIR "/tests/support/pyftpd_server.py"),
                                 QString::number(port_), home(), user_});
        if (process_->waitForStarted(10000)) {
            process_->write((password_ + "\n").toUtf8());
            process_->closeWriteChannel();
        }
    } else {
        const QString config = dir_.filePath("vsftpd.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            error_ = "cannot write " + config;
            return false;
        }
        file.write(QStringLiteral("listen=YES\n"
                                  "listen_ipv6=NO\n"
                                  "listen_address=127.0.0.1\n"
                                  "listen_port=%1\n"
                                  "background=NO\n"
                                  "anonymous_enable=NO\n"
                                  "local_enable=YES\n"
                                  "write_enable=YES\n"
                                  "local_umask=022\n"
                                  "local_root=%2\n"
                                  "chroot_local_user=NO\n"
                                  "port_enable=YES\n"
                                  "connect_from_port_20=NO\n"
                                  "pasv_enable=NO\n"
                                  "seccomp_sandbox=NO\n"
                                  "secure_chroot_dir=%3\n"
                                  "pam_service_name=vsftpd\n"
                                  "userlist_enable=NO\n"
                                  "xferlog_enable=NO\n"
                                  "ftpd_banner=vsftpd test server ready\n")
                       .arg(port_)
                       .arg(home(), dir_.filePath("empty"))
                       .toUtf8());
        file.close();
        process_->start(vsftpd, {config});
    }
    if (!process_->waitForStarted(10000)) {
        error_ = "cannot start the server: " + process_->errorString();
        return false;
    }
    return true;
}

bool RealFtpServer::waitForGreeting()
{
    const auto until = std::chrono::steady_clock::now() + startLimit;
    while (std::chrono::steady_clock::now() < until) {
        if (process_->state() == QProcess::NotRunning || process_->waitForFinished(0))
            break;
        PlainSocket probe = PlainSocket::connectTo("127.0.0.1", port_, 1s);
        std::string line;
        if (probe.valid() && probe.readLine(line, 5s) == PlainSocket::Result::Ok) {
            if (line.starts_with("220"))
                return true;
            error_ = "the server greets with: " + QString::fromStdString(line);
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    QFile log(dir_.filePath("server.log"));
    log.open(QIODevice::ReadOnly);
    error_ = QStringLiteral("the server did not greet on port %1: %2").arg(port_).arg(QString::fromLocal8Bit(log.readAll().right(2000)));
    return false;
}

void RealFtpServer::stopProcess()
{
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        const pid_t group = static_cast<pid_t>(process_->processId());
        ::kill(-group, SIGTERM);
        if (!process_->waitForFinished(5000)) {
            ::kill(-group, SIGKILL);
            process_->waitForFinished(5000);
        }
    }
    process_.reset();
}

} // namespace kolbrex::test
