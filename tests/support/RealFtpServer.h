// A real FTP server (pyftpdlib, vsftpd, pure-ftpd or proftpd) on a free port
// of 127.0.0.1 (pyftpdlib and vsftpd also on ::1), with
// a temporary home folder and a user with full rights, for tests against a
// server the project did not write. Stopped in the destructor. With TLS the
// server demands it for the login and every data connection (vsftpd and
// proftpd also the reuse of the control connection's session) and shows a
// self-signed certificate for "localhost" and ::1 only. proftpd also gives
// digests of files (mod_digest: HASH, XSHA256, XSHA1, XMD5, XCRC).
//
//   RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
//   ASSERT_TRUE(server.started()) << server.error();
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <memory>
#include <ostream>

class QProcess;

namespace kolbrex::test {

// TLS demanded by a RealFtpServer: vsftpd, pyftpdlib and proftpd; Implicit: vsftpd only.
enum class RealFtpTls { None, Explicit, Implicit };

// How a RealFtpServer listens, which data connections it allows, and whether
// it demands TLS.
struct RealFtpOptions {
    QString address = QStringLiteral("127.0.0.1"); // or "::1" (pyftpdlib and vsftpd)
    bool active = true;  // vsftpd only: PORT and EPRT allowed (else "550 Permission denied.")
    bool passive = true; // vsftpd only: PASV and EPSV allowed
    RealFtpTls tls = RealFtpTls::None;
    int downloadRate = 0;  // pyftpdlib only: bytes per second of each download (0: no limit)
    double dropShare = 0;  // pyftpdlib only: share of data connections cut short at random
    bool dropSession = false; // pyftpdlib only: such a cut closes the control connection too
};

class RealFtpServer {
public:
    enum class Kind { Pyftpdlib, Vsftpd, PureFtpd, Proftpd };
    static constexpr Kind allKinds[] = {Kind::Pyftpdlib, Kind::Vsftpd, Kind::PureFtpd, Kind::Proftpd};
    using Tls = RealFtpTls;

    // Starts the server and waits (bounded) until it greets with 220 (with
    // implicit TLS: until it accepts connections).
    explicit RealFtpServer(Kind kind, RealFtpOptions options = {});
    ~RealFtpServer();
    RealFtpServer(const RealFtpServer&) = delete;
    RealFtpServer& operator=(const RealFtpServer&) = delete;

    bool started() const { return started_; }
    QString error() const { return error_; } // why it did not start

    Kind kind() const { return kind_; }
    static const char* name(Kind kind);      // "pyftpdlib", "vsftpd", "pureftpd", "proftpd" (test parameter names)
    quint16 port() const { return port_; }
    QString address() const { return options_.address; }
    QString home() const;                    // where the login starts; writable by user()
    QString user() const { return user_; }
    QString password() const { return password_; }

    // The servers' certificate (made once per test process) and its SHA-256
    // as `openssl x509 -noout -fingerprint -sha256` shows it after the "=".
    static QString certificateFile();
    static QString certificateFingerprint();
    static QString certificateKeyFile();
    // A second self-signed certificate for "localhost" and ::1 that no server shows.
    static QString otherCertificateFile();

    // Hands a file or folder that the test made in home() to user(), so the
    // server may change it (the others run a login as a system user; pyftpdlib as root).
    void giveToUser(const QString& path) const;

private:
    bool prepareSystemUser();
    bool writeLogins();
    bool writeConfig(const QString& name, const QString& text);
    bool launch();
    bool waitForGreeting();
    void stopProcess();

    Kind kind_;
    RealFtpOptions options_;
    QTemporaryDir dir_; // home/ and the server's private files
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    QString user_;
    QString password_;
    uint uid_ = 0; // the system user that a login runs as, except with pyftpdlib
    uint gid_ = 0;
    bool started_ = false;
    QString error_;
};

// Runs a program with Input on its standard input and waits (bounded); false
// with the reason in Error unless it ran and exited 0.
bool runProgram(const QString& program, const QStringList& arguments, const QByteArray& input, QString& error);
// The system user that logins of real servers run as, with a random password
// kept in a root-only file and set again on every call (needs root).
bool prepareTestUser(QString& password, uint& uid, uint& gid, QString& error);

// proftpd, unpacked (not installed) by scripts/ftp_servers.sh: where it is,
// the start of a configuration for a standalone server on 127.0.0.1:port
// running logins as user with its files in dir, and its start in the
// foreground on a configuration file.
QString unpackedServers();
QString proftpdConfig(quint16 port, const QString& user, const QString& dir);
void useUnpackedLibraries(QProcess& process);
void startProftpd(QProcess& process, const QString& config);

// Content for files sent through real servers: random bytes, the same for the
// same size and seed, show any byte a server or the client changed or lost.
QByteArray randomBytes(qint64 size, quint32 seed = 1);

// Names a Kind in test output (found by GoogleTest through the argument's namespace).
inline void PrintTo(RealFtpServer::Kind kind, std::ostream* out)
{
    *out << RealFtpServer::name(kind);
}

} // namespace kolbrex::test
