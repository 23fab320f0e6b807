#include "RealFtpServer.h"

#include "PlainSocket.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <crypt.h>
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
// pure-ftpd and proftpd, unpacked (not installed) by scripts/ftp_servers.sh.
const QString unpacked = QStringLiteral("/var/cache/kolbrex-ftp-servers/root");
// The system user that logins of vsftpd, pure-ftpd and proftpd run as.
const QString vsftpdUser = QStringLiteral("kolbrexftp");
// Machine-wide, because every build folder and test process shares the one system user.
const QString vsftpdState = QStringLiteral("/var/lib/kolbrex-test-ftp");

// Letters and digits only, without look-alikes such as l, I, O, 0 and 1, so the result fits
// unquoted into colon-separated files and the chpasswd line. The -1 leaves out the array's closing
// NUL.
QString randomPassword()
{
    static const char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString password;
    for (int i = 0; i < 20; ++i)
        password += QChar(letters[QRandomGenerator::system()->bounded(int(sizeof letters - 1))]);
    return password;
}

// An empty fingerprint marks a certificate that could not be made.
struct Certificate {
    QString file;
    QString key;
    QString fingerprint;
};

// A self-signed certificate for localhost and ::1 in Dir, or an empty one with the reason.
Certificate makeCertificate(const QString& dir, const QString& name, QString& error)
{
    Certificate made{dir + "/" + name + ".pem", dir + "/" + name + ".key", {}};
    if (!runProgram("/usr/bin/openssl",
             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", made.key, "-out", made.file, "-days", "30",
              "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:::1"},
             {}, error))
        return {};
    QProcess print;
    print.start("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", made.file});
    if (!print.waitForFinished(10000) || print.exitCode() != 0) {
        error = "openssl x509 failed";
        return {};
    }
    made.fingerprint = QString::fromLatin1(print.readAllStandardOutput()).trimmed().section('=', 1);
    return made;
}

// Both certificates are made at the first call, whichever one it asks for, and stay the same until
// the process ends. The order of the statics counts: dir has to exist before the files go into it.
// which must be 0 or 1.
const Certificate& sharedCertificate(int which)
{
    static QTemporaryDir dir;
    static QString error;
    static const Certificate certificates[2] = {makeCertificate(dir.path(), "server", error),
                                                makeCertificate(dir.path(), "other", error)};
    return certificates[which];
}

} // namespace

bool runProgram(const QString& program, const QStringList& arguments, const QByteArray& input, QString& error)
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

// The system user for logins: for vsftpd, a system user with a random password that is kept in
// a root-only file, set again on every start so that it always holds. A file
// lock keeps parallel test processes from writing the password files at once.
bool prepareTestUser(QString& password, uint& uid, uint& gid, QString& error)
{
    if (geteuid() != 0) {
        error = "the FTP server fixture needs root to create its user";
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
        ok = runProgram("/usr/sbin/useradd", {"--create-home", "--shell", "/bin/sh", "--comment", "kolbrex FTP tests", vsftpdUser},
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
        ok = runProgram("/usr/sbin/chpasswd", {}, (vsftpdUser + ":" + password + "\n").toLatin1(), error);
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


QString proftpdConfig(quint16 port, const QString& user, const QString& dir)
{
    return QStringLiteral("ServerType standalone\n"
                          "ServerName \"proftpd test server\"\n"
                          "DefaultAddress 127.0.0.1\n"
                          "SocketBindTight on\n"
                          "UseIPv6 off\n"
                          "Port %1\n"
                          "User %2\n"
                          "Group %2\n"
                          "PidFile %3/proftpd.pid\n"
                          "ScoreboardFile %3/proftpd.scoreboard\n"
                          "DelayTable none\n"
                          "WtmpLog off\n"
                          "UseReverseDNS off\n")
        .arg(port)
        .arg(user, dir);
}

void useUnpackedLibraries(QProcess& process)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_LIBRARY_PATH", unpacked + "/usr/lib/x86_64-linux-gnu:" + unpacked + "/usr/lib");
    process.setProcessEnvironment(environment);
}

void startProftpd(QProcess& process, const QString& config)
{
    useUnpackedLibraries(process);
    process.start(unpacked + "/usr/sbin/proftpd", {"-n", "-q", "-c", config});
}

QString unpackedServers()
{
    return unpacked;
}

QString RealFtpServer::certificateFile()
{
    return sharedCertificate(0).file;
}

QString RealFtpServer::certificateFingerprint()
{
    return sharedCertificate(0).fingerprint;
}

QString RealFtpServer::certificateKeyFile()
{
    return sharedCertificate(0).key;
}

// Servers started here use certificate 0, so this one matches none of them, though both name the
// same hosts.
QString RealFtpServer::otherCertificateFile()
{
    return sharedCertificate(1).file;
}

// Failures do not throw: a check that fails sets error_ and returns before anything is launched.
// For implicit TLS, started_ means only that the port took a connection.
RealFtpServer::RealFtpServer(Kind kind, RealFtpOptions options) : kind_(kind), options_(std::move(options))
{
    // Vsftpd passes with either mode. Proftpd with Implicit is refused by the last test, and
    // pure-ftpd with either TLS mode by the one before it.
    if (options_.tls != Tls::None && kind_ != Kind::Vsftpd && (kind_ == Kind::PureFtpd || options_.tls == Tls::Implicit)) {
        error_ = "this server is set up for TLS only as vsftpd (explicit, implicit), pyftpdlib or proftpd (explicit)";
        return;
    }
    if (options_.tls != Tls::None && sharedCertificate(0).fingerprint.isEmpty()) {
        error_ = "cannot make the test certificate";
        return;
    }
    // home/ has to exist before prepareSystemUser(), which gives it to the system user.
    if (!dir_.isValid() || !QDir(dir_.path()).mkdir("home")) {
        error_ = "cannot create a temporary folder";
        return;
    }
    if (kind_ == Kind::Pyftpdlib) {
        user_ = QStringLiteral("tester");
        password_ = randomPassword();
    } else if (!prepareSystemUser() || !writeLogins()) {
        return;
    }
    // Each attempt picks a new port, and launch() builds the command line or configuration from
    // it. stopProcess() ends a failed attempt before the next one starts.
    for (int attempt = 0; attempt < launchAttempts && !started_; ++attempt) {
        // The probing listener is a temporary that closes at the end of this statement, so the
        // server can bind the port.
        port_ = PlainSocket::listenOn(options_.address.toStdString()).localPort();
        started_ = launch() && waitForGreeting();
        if (!started_)
            stopProcess();
    }
    if (!started_)
        port_ = 0;
}

// The body runs before the members go, so the server is stopped before dir_ is destroyed.
RealFtpServer::~RealFtpServer()
{
    stopProcess();
}

const char* RealFtpServer::name(Kind kind)
{
    switch (kind) {
    case Kind::Pyftpdlib:
        return "pyftpdlib";
    case Kind::Vsftpd:
        return "vsftpd";
    case Kind::PureFtpd:
        return "pureftpd";
    case Kind::Proftpd:
        return "proftpd";
    }
    return "?";
}

QString RealFtpServer::home() const
{
    return dir_.filePath("home");
}

// Hands path and what lies below it to the system user, since files that a root test creates
// belong to root. For pyftpdlib it does nothing. lchown() changes a symbolic link itself and not
// its target. If path is a plain file, ignored takes the iterator's error, the loop is empty and
// only that file changes owner.
void RealFtpServer::giveToUser(const QString& path) const
{
    if (kind_ == Kind::Pyftpdlib)
        return;
    const std::filesystem::path root = QFile::encodeName(path).toStdString();
    std::error_code ignored;
    ::chown(root.c_str(), uid_, gid_);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ignored))
        ::lchown(entry.path().c_str(), uid_, gid_);
}

bool RealFtpServer::prepareSystemUser()
{
    user_ = vsftpdUser;
    if (!prepareTestUser(password_, uid_, gid_, error_))
        return false;
    // The login runs as the system user: it must reach home/ through the temporary folder.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                           | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    if (!QDir(dir_.path()).mkdir("empty") || ::chown(QFile::encodeName(home()).constData(), uid_, gid_) != 0) {
        error_ = "cannot prepare the server's folders";
        return false;
    }
    return true;
}

// pure-ftpd and proftpd keep their own user files: a login "tester" with a
// fresh password, run as the system user, whose root is home/.
bool RealFtpServer::writeLogins()
{
    if (kind_ == Kind::Vsftpd)
        return true;
    user_ = QStringLiteral("tester");
    password_ = randomPassword();
    // A SHA-512 crypt hash for both: pure-pw's own (argon2id) costs a second
    // or more of CPU at every login, which a busy machine stretches past the
    // job's time-out.
    const QByteArray salt = QByteArray("$6$") + randomPassword().left(16).toLatin1();
    crypt_data data{};
    const char* hash = crypt_r(password_.toLatin1().constData(), salt.constData(), &data);
    if (!hash || hash[0] == '*') {
        error_ = "cannot hash the password";
        return false;
    }
    if (kind_ == Kind::PureFtpd)
        return writeConfig("pureftpd.passwd", QStringLiteral("%1:%2:%3:%4::%5/./::::::::::::\n")
                                                  .arg(user_, QString::fromLatin1(hash))
                                                  .arg(uid_)
                                                  .arg(gid_)
                                                  .arg(home()))
               && runProgram(unpacked + "/usr/bin/pure-pw",
                      {"mkdb", dir_.filePath("pureftpd.pdb"), "-f", dir_.filePath("pureftpd.passwd")}, {}, error_);
    return writeConfig("proftpd.passwd", QStringLiteral("%1:%2:%3:%4::%5:/bin/sh\n")
                                             .arg(user_, QString::fromLatin1(hash))
                                             .arg(uid_)
                                             .arg(gid_)
                                             .arg(home()))
        && writeConfig("proftpd.group", QStringLiteral("%1:x:%2:\n").arg(vsftpdUser).arg(gid_));
}

// Truncates, so a second launch attempt replaces the old port. The text is flushed when file goes
// out of scope, which is before the server starts.
bool RealFtpServer::writeConfig(const QString& name, const QString& text)
{
    QFile file(dir_.filePath(name));
    // Private: proftpd refuses a user file that others may read.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
        || file.write(text.toUtf8()) < 0) {
        error_ = "cannot write " + file.fileName();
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
        QStringList arguments{QStringLiteral(KOLBREX_SOURCE_DIR "/tests/support/pyftpd_server.py"),
                              QString::number(port_), home(), user_, options_.address};
        if (options_.tls != Tls::None)
            arguments << sharedCertificate(0).file << sharedCertificate(0).key;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PYFTPD_DOWNLOAD_RATE"), QString::number(options_.downloadRate));
        environment.insert(QStringLiteral("PYFTPD_DROP"), QString::number(options_.dropShare));
        environment.insert(QStringLiteral("PYFTPD_DROP_SESSION"), options_.dropSession ? "1" : "0");
        process_->setProcessEnvironment(environment);
        process_->start(python, arguments);
        if (process_->waitForStarted(10000)) {
            process_->write((password_ + "\n").toUtf8());
            process_->closeWriteChannel();
        }
    } else if (kind_ == Kind::Vsftpd) {
        const QString listen = options_.address.contains(u':')
                                   ? QStringLiteral("listen=NO\nlisten_ipv6=YES\nlisten_address6=%1\n")
                                   : QStringLiteral("listen=YES\nlisten_ipv6=NO\nlisten_address=%1\n");
        const auto yesNo = [](bool on) { return on ? QStringLiteral("YES") : QStringLiteral("NO"); };
        if (!writeConfig("vsftpd.conf", listen.arg(options_.address)
                                            + QStringLiteral("listen_port=%1\n"
                                                       "background=NO\n"
                                                       "anonymous_enable=NO\n"
                                                       "local_enable=YES\n"
                                                       "write_enable=YES\n"
                                                       "local_umask=022\n"
                                                       "local_root=%2\n"
                                                       "chroot_local_user=NO\n"
                                                       "port_enable=%4\n"
                                                       "connect_from_port_20=NO\n"
                                                       "pasv_enable=%5\n"
                                                       "seccomp_sandbox=NO\n"
                                                       "secure_chroot_dir=%3\n"
                                                       "pam_service_name=vsftpd\n"
                                                       "userlist_enable=NO\n"
                                                       "xferlog_enable=NO\n"
                                                       "ftpd_banner=vsftpd test server ready\n")
                                                  .arg(port_)
                                                  .arg(home(), dir_.filePath("empty"), yesNo(options_.active),
                                                       yesNo(options_.passive))
                                            + (options_.tls == Tls::None
                                                   ? QString()
                                                   : QStringLiteral("ssl_enable=YES\n"
                                                                    "rsa_cert_file=%1\n"
                                                                    "rsa_private_key_file=%2\n"
                                                                    "force_local_logins_ssl=YES\n"
                                                                    "force_local_data_ssl=YES\n"
                                                                    "require_ssl_reuse=YES\n"
                                                                    "ssl_ciphers=HIGH\n"
                                                                    "implicit_ssl=%3\n")
                                                         .arg(sharedCertificate(0).file, sharedCertificate(0).key,
                                                              options_.tls == Tls::Implicit ? "YES" : "NO"))))
            return false;
        process_->start(vsftpd, {dir_.filePath("vsftpd.conf")});
    } else {
        if (kind_ == Kind::PureFtpd) {
            useUnpackedLibraries(*process_);
            // -E: no anonymous login; -H: no name look-ups; the login is chrooted to home/.
            process_->start(unpacked + "/usr/sbin/pure-ftpd",
                            {"-l", "puredb:" + dir_.filePath("pureftpd.pdb"), "-S", QStringLiteral("127.0.0.1,%1").arg(port_),
                             "-E", "-H", "-U", "133:022"});
        } else {
            if (!writeConfig("proftpd.conf", proftpdConfig(port_, vsftpdUser, dir_.path())
                                                 + QStringLiteral("AuthOrder mod_auth_file.c\n"
                                                            "AuthUserFile %1/proftpd.passwd\n"
                                                            "AuthGroupFile %1/proftpd.group\n"
                                                            "RequireValidShell off\n"
                                                            "DefaultRoot ~\n"
                                                            "AllowOverwrite on\n"
                                                            "AllowStoreRestart on\n"
                                                            "AllowRetrieveRestart on\n"
                                                            "Umask 022\n"
                                                            "MaxInstances 50\n"
                                                            "TransferLog none\n"
                                                            // Digests of files: HASH and the X commands.
                                                            "ModulePath %2/usr/lib/proftpd\n"
                                                            "LoadModule mod_digest.c\n"
                                                            "DigestEngine on\n")
                                                     .arg(dir_.path(), unpacked)
                                                 + (options_.tls == Tls::None
                                                        ? QString()
                                                        : QStringLiteral("LoadModule mod_tls.c\n"
                                                                         "TLSEngine on\n"
                                                                         "TLSRequired on\n"
                                                                         "TLSProtocol TLSv1.2 TLSv1.3\n"
                                                                         "TLSRSACertificateFile %1\n"
                                                                         "TLSRSACertificateKeyFile %2\n"
                                                                         "TLSVerifyClient off\n"
                                                                         "TLSLog %3/tls.log\n")
                                                              .arg(sharedCertificate(0).file,
                                                                   sharedCertificate(0).key, dir_.path()))))
                return false;
            startProftpd(*process_, dir_.filePath("proftpd.conf"));
        }
    }
    if (!process_->waitForStarted(10000)) {
        error_ = "cannot start the server: " + process_->errorString();
        return false;
    }
    return true;
}

// Succeeds once a connection is greeted with 220. It gives up early when the process has ended, as
// after a lost race for the port, or when another greeting arrives. The limit is checked between
// probes, so the last one may run past it.
bool RealFtpServer::waitForGreeting()
{
    const auto until = std::chrono::steady_clock::now() + startLimit;
    while (std::chrono::steady_clock::now() < until) {
        // No event loop runs here, so waitForFinished(0) is what lets QProcess notice an exit
        // without waiting.
        if (process_->state() == QProcess::NotRunning || process_->waitForFinished(0))
            break;
        PlainSocket probe = PlainSocket::connectTo(options_.address.toStdString(), port_, 1s);
        if (probe.valid() && options_.tls == Tls::Implicit)
            return true; // its greeting comes only after a handshake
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
    // The log is filled in last, so that a percent sign with a digit in it is not taken for a
    // marker.
    error_ = QStringLiteral("the server did not greet on port %1: %2").arg(port_).arg(QString::fromLocal8Bit(log.readAll().right(2000)));
    return false;
}

void RealFtpServer::stopProcess()
{
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        // launch() made the child a session leader with setsid(), so its process id is also its
        // group id, and the negative value signals the whole group. SIGKILL follows if the server
        // has not ended within 5 seconds.
        const pid_t group = static_cast<pid_t>(process_->processId());
        ::kill(-group, SIGTERM);
        if (!process_->waitForFinished(5000)) {
            ::kill(-group, SIGKILL);
            process_->waitForFinished(5000);
        }
    }
    process_.reset();
}

// Equal seeds give equal bytes, so a test can make the content again instead of keeping it; a
// shorter run is the start of a longer one. size must not be negative.
QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

} // namespace kolbrex::test
