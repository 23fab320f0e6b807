// TSshSession: the SSH transport under the SFTP client, on libssh in
// non-blocking mode over a connected descriptor. libssh reads and writes the
// descriptor itself; the socket layer's select watches it, and every wait
// blocks in the event loop (pumpUntil), so timers, Abort and termination
// keep working. The time-out (0: no limit) runs from the first wait after
// the channel last moved bytes or libssh took a step of its own: SSH traffic
// that carries no data (a server's keepalives) does not hold it off.
//
// Order of use: Handshake, then check ServerKey, then Authenticate, then
// OpenSubsystem, then Receive/Send with Wait between them.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QObject;
class TAsyncSelect;
struct ssh_session_struct;
struct ssh_channel_struct;

class TSshSession {
public:
    // Takes Fd (connected, non-blocking) over; it is closed with the session.
    TSshSession(QObject* Context, int Fd, int TimeoutMs);
    ~TSshSession();
    TSshSession(const TSshSession&) = delete;
    TSshSession& operator=(const TSshSession&) = delete;

    // Protocol banner, key exchange. HostKeyTypes (known_hosts key types)
    // are asked for first, so a server with several keys shows a known one.
    void Handshake(const QString& Host, const QStringList& HostKeyTypes);
    // The server's host key: its type ("ssh-ed25519") and public key blob.
    QByteArray ServerKeyType() const { return FKeyType; }
    QByteArray ServerKeyBlob() const { return FKeyBlob; }

    // Logs in as User: with the private key in KeyFile (Password unlocks it
    // when it is encrypted); without one, as UserKeyLogin tries, then with
    // Password, else keyboard-interactive answering every prompt with
    // Password. Returns the method that worked ("publickey", "ssh-agent",
    // "publickey /home/alice/.ssh/id_ed25519", "password"...). ESftpError
    // when the server refuses. Called only once the host key passed its
    // check: the user's keys go to no server the job does not trust.
    QString Authenticate(const QString& User, const QString& KeyFile, const QString& Password);

    // A session channel running the subsystem (e.g. "sftp").
    void OpenSubsystem(const char* Name);

    // Moves what the channel has now into Buffer: bytes, 0 when nothing is
    // there. ESockError when the channel or the connection ended.
    qint64 Receive(char* Buffer, qint64 Size);
    // Hands bytes to the channel as far as the peer's window takes them now.
    qint64 Send(const char* Bytes, qint64 Size);
    // Whether libssh holds bytes the socket has not taken yet.
    bool SendPending() const;
    // Whether the peer's window takes bytes now (a Receive may have opened it).
    bool WindowOpen() const;
    // Blocks until the descriptor has news (readable, or writable while
    // bytes wait), under the time-out. ESockError on a time-out, EAbortError
    // when canceled or the application terminates.
    void Wait();
    // Ends the current wait as news on the descriptor would; the time-out
    // starts again, as the caller now moves bytes of its own.
    void Wake()
    {
        FNews = true;
        FMoved = true;
    }
    // Ends the current or next wait with EAbortError; safe from an event handler.
    void Cancel();
    bool Canceled() const { return FCanceled; }

    // Says goodbye to the server (best effort, no wait) and closes.
    void Close();

private:
    // Repeats a libssh step that answers "again" until it answers otherwise.
    template <class TStep> int Repeat(TStep Step, int Again);
    [[noreturn]] void Fail(const QString& What) const;
    // The keys the user keeps for every server, as OpenSSH's sftp offers
    // them: the ssh-agent's, then the first default key file ($HOME/.ssh:
    // id_ed25519, id_ecdsa, id_rsa) that is the user's alone, not
    // encrypted, and that the server takes. The method that worked; empty when none did.
    QString UserKeyLogin();

    int FFd = -1;
    int FTimeoutMs = 0;
    ssh_session_struct* FSession = nullptr;
    ssh_channel_struct* FChannel = nullptr;
    std::unique_ptr<TAsyncSelect> FSelect;
    bool FNews = false;
    bool FMoved = true;   // bytes moved, or a step began, since the last wait
    QElapsedTimer FQuiet; // since the first wait after that: what the time-out measures
    bool FCanceled = false;
    QByteArray FKeyType;
    QByteArray FKeyBlob;
};
