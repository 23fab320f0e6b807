// A real SFTP server on a free port of 127.0.0.1 (sshd also on ::1) for tests against servers
// the project did not write: OpenSSH's sshd (its internal-sftp) or proftpd's
// mod_sftp, each with its own configuration and a host key made for it in a
// temporary folder, and a login with a password and authorized keys (an
// ed25519 key, the same encrypted, and an RSA key). sshd runs the login as
// the system test user and starts it in home(); proftpd chroots it there.
// Dropbear, as Debian ships it (a channel window of 24,576 bytes), runs
// OpenSSH's sftp-server in home() and takes the password only, so it is not
// among allKinds. Stopped in the destructor. Needs root.
//
//   RealSshServer server(RealSshServer::Kind::OpenSsh);
//   if (!server.started()) GTEST_SKIP() << server.error();
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <memory>
#include <ostream>

class QProcess;

namespace kolbrex::test {

class RealSshServer {
public:
    enum class Kind { OpenSsh, Proftpd, Dropbear };
    static constexpr Kind allKinds[] = {Kind::OpenSsh, Kind::Proftpd};

    explicit RealSshServer(Kind kind);
    ~RealSshServer();
    RealSshServer(const RealSshServer&) = delete;
    RealSshServer& operator=(const RealSshServer&) = delete;

    bool started() const { return started_; }
    // Why it did not start; "not installed" when the server's package is missing.
    QString error() const { return error_; }
    static const char* name(Kind kind); // "openssh", "proftpd", "dropbear"

    Kind kind() const { return kind_; }
    quint16 port() const { return port_; }
    QString home() const;       // where the login starts; give files made there to the user
    QString user() const { return user_; }
    QString password() const { return password_; }
    // The login folder as the server names it in paths ("/" under proftpd's chroot).
    QByteArray remoteHome() const;

    // A known_hosts file that holds the server's host key, its type and fingerprint.
    QString knownHostsFile() const;
    // One that holds another key of the same type for this host and port.
    QString changedKnownHostsFile() const;
    QByteArray hostKeyType() const { return hostKeyType_; }
    QString hostKeyFingerprint() const { return hostKeyFingerprint_; }
    // Private keys the server accepts: plain ed25519, ed25519 under keyPassphrase(), RSA.
    QString keyFile() const;
    QString encryptedKeyFile() const;
    QString rsaKeyFile() const;
    static QString keyPassphrase() { return QStringLiteral("open sesame"); }

    // The server's log so far: what logins it was offered.
    QByteArray log() const;
    // Whether the log shows any login attempt (a password, a key, none).
    bool sawLoginAttempt() const;
    void giveToUser(const QString& path) const;

private:
    bool makeKeys();
    bool launch();
    bool waitForBanner();
    void stop();

    Kind kind_;
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    QString user_;
    QString password_;
    uint uid_ = 0;
    uint gid_ = 0;
    QByteArray hostKeyType_;
    QString hostKeyFingerprint_;
    QByteArray hostKeyLine_; // "type base64" of the public host key
    bool started_ = false;
    QString error_;
};

inline void PrintTo(RealSshServer::Kind kind, std::ostream* out)
{
    *out << RealSshServer::name(kind);
}

} // namespace kolbrex::test
