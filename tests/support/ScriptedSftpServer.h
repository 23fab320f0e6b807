// The scripted SFTP server (sftp_fault_server.py, on paramiko) on a free
// port of 127.0.0.1: serves root() as "/", logs in user() with password()
// (or, with kbdintOnly, only by keyboard-interactive), shows a fresh host key
// that knownHostsFile() holds, and logs every login attempt. Faults count the
// file bytes read and written: after dropAfter of them it cuts the
// connection, after stallAfter it stops answering, after errorAfter it
// answers reads and writes with a failure status. With keepaliveSeconds its
// SSH layer sends a keepalive after that much quiet, while the SFTP
// answers stall too. Stopped in the destructor.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <memory>
#include <optional>

class QProcess;

namespace kolbrex::test {

struct ScriptedSftpOptions {
    std::optional<qint64> dropAfter;
    std::optional<qint64> stallAfter;
    std::optional<qint64> errorAfter;
    bool kbdintOnly = false;
    int kbdintRounds = 1; // keyboard-interactive rounds asked before the answer is judged
    std::optional<int> keepaliveSeconds;
};

class ScriptedSftpServer {
public:
    explicit ScriptedSftpServer(ScriptedSftpOptions options = {});
    ~ScriptedSftpServer();
    ScriptedSftpServer(const ScriptedSftpServer&) = delete;
    ScriptedSftpServer& operator=(const ScriptedSftpServer&) = delete;

    bool started() const { return started_; }
    QString error() const { return error_; }
    quint16 port() const { return port_; }
    QString root() const;
    QString user() const { return QStringLiteral("tester"); }
    QString password() const { return QStringLiteral("s3cret word"); }
    QString knownHostsFile() const;
    // What the server printed: "AUTH <method>" for each login attempt, "FAULT <kind>".
    QByteArray log() const;
    bool sawLoginAttempt() const { return log().contains("AUTH "); }

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    bool started_ = false;
    QString error_;
};

} // namespace kolbrex::test
