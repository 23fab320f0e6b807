// TSftpClient: the SFTP client component (SFTP version 3 over an SSH
// session). The socket layer resolves the host and connects; the SSH
// session (libssh) then runs the key exchange on that descriptor, the host
// key is checked against KnownHosts or Fingerprint before anything is
// offered to the server, the login follows, and SFTP's packets travel over
// the "sftp" subsystem. Transfers keep MaxRequests reads or writes of
// ChunkSize bytes in flight and write a download to disk in order, so memory
// stays flat whatever the file's size.
//
// Every operation blocks its caller in the event loop until it is done; each
// wait for the server lasts at most Timeout milliseconds (0: no limit). Abort
// may be called from an event handler while an operation waits. Failures
// raise ESockError (the connection: it is closed then), EAbortError,
// ESftpError (a refusal of the server; the session goes on) and
// EHostKeyError. Paths on the server are bytes, as the server keeps them.
#pragma once

#include "SftpErrors.h"
#include "SftpPacket.h"
#include "SocketEvents.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class TAsyncSocket;
class TRateGate;
class TSshSession;
class TTokenBucket;

class TSftpClient : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxRequests = 64;
    static constexpr quint32 ChunkSize = 32768;
    static constexpr int RequestBatch = 16; // reads asked for at once

    explicit TSftpClient(QObject* Owner = nullptr);
    ~TSftpClient() override;

    // ---- Settings ----
    QString Host;
    int Port = 22;
    int IPVersion = 4; // as TAsyncSocket's
    QString UserID;
    QString Password;  // the login password, or what unlocks KeyFile
    QString KeyFile;   // an OpenSSH private key; empty: password logins
    // known_hosts files; empty: ~/.ssh/known_hosts, then /etc/ssh/ssh_known_hosts.
    QStringList KnownHosts;
    // "SHA256:..." fingerprints (comma-separated) of keys trusted besides KnownHosts.
    QString Fingerprint;
    int Timeout = 0;
    int ReportLevel = 0;
    // The budget of the bytes of files moved, up and down, which other
    // sessions may share; none: no limit.
    std::shared_ptr<TTokenBucket> RateLimit;

    // ---- Events ----
    TOnStatus OnStatus;                // status texts up to ReportLevel
    TNotifyEvent OnConnect;            // logged in, the SFTP session is up
    TNotifyEvent OnDisconnect;         // the connection was closed, by us or by a failure
    TNotifyEvent OnTransactionStart;   // a transfer's data begins to move
    TNotifyEvent OnTransactionStop;    // it stopped, done or not
    TNotifyEvent OnPacketRecvd;        // download bytes were written (DataBytesReceived)
    TNotifyEvent OnPacketSent;         // upload bytes were taken by the server (DataBytesSent)

    // ---- Operations ----
    // Connects and logs in; returns at once when connected, as a retry
    // after a refusal that kept the session expects.
    void Connect();
    void Disconnect();
    void Abort();
    bool Connected() const { return FSession != nullptr; }

    // Relative paths are taken from this folder: the login folder at first.
    const QByteArray& CurrentDirectory() const { return FCurrentDirectory; }
    void ChangeDirectory(const QByteArray& Folder);
    // The entries of a folder, "." and ".." left out, in the server's order,
    // each handed to OnEntry as its reply arrives: a large folder is never
    // held whole.
    void ListDirectory(const QByteArray& Folder, const std::function<void(const TSftpName&)>& OnEntry);
    TSftpAttributes Stat(const QByteArray& Path);
    // The remote file from Offset on into Local: a fresh file for Offset 0,
    // else Local cut to Offset and continued.
    void Download(const QByteArray& Remote, const QString& Local, qint64 Offset = 0);
    // Local from Offset on into the remote file: a fresh file for Offset 0,
    // else written on from Offset.
    void Upload(const QString& Local, const QByteArray& Remote, qint64 Offset = 0);
    void Remove(const QByteArray& Path);
    // Gives From the name To, replacing a file To: in one step where the
    // server offers posix-rename@openssh.com, else To is removed first when
    // the server will not rename onto it.
    void Rename(const QByteArray& From, const QByteArray& To);
    // Makes the folder and those missing above it; an existing folder is fine.
    void MakeDirectory(const QByteArray& Path);
    // Sets the file's modification (and access) time, in seconds since 1970.
    void SetModificationTime(const QByteArray& Path, qint64 Seconds);

    // Bytes of the last transfer moved and confirmed.
    qint64 DataBytesReceived() const { return FReceived; }
    qint64 DataBytesSent() const { return FSent; }
    // The size the server stated for the last download's file when it
    // opened it: the download then ended with exactly that many bytes.
    std::optional<qint64> StatedSize() const { return FStatedSize; }
    // The SFTP status of the last refusal (0 after success).
    quint32 LastStatus() const { return FLastStatus; }

private:
    void ReportStatus(quint8 Level, const QString& Text);
    void CheckHostKey(const QStringList& Files);
    QStringList KnownHostsFiles() const;
    void CheckConnected() const;
    // Runs an operation; a broken connection closes the session before the
    // failure goes on to the caller.
    template <class TOperation> auto Guarded(TOperation Operation);
    QByteArray Resolve(const QByteArray& Path) const;

    quint32 NewId() { return FNextId++; }
    void Queue(QByteArray Packet);
    // Moves queued bytes to the session and received ones into the framer,
    // waiting when neither can move; returns the next reply.
    TSftpReply NextReply();
    TSftpReply Call(QByteArray Packet, quint32 Id);
    // Fires OnTransactionStart; what it returns fires OnTransactionStop as it goes.
    auto StartTransaction();
    // The next reply, with what InFlight kept for its request (taken out).
    template <class TRequest> std::pair<TSftpReply, TRequest> AnswerTo(QHash<quint32, TRequest>& InFlight);
    // Refuses a reply that is not STATUS OK, naming Path.
    void ExpectOk(const TSftpReply& Reply, const QByteArray& Path);
    [[noreturn]] void Refused(const TSftpReply& Reply, const QByteArray& Path);
    QByteArray OpenHandle(TSftpType Type, const QByteArray& Path, quint32 Flags);
    void CloseHandle(const QByteArray& Handle, const QByteArray& Path);
    // Runs a transfer's requests over Handle. After a refusal or a local
    // failure the answers still owed are read and dropped and the handle
    // closed, so that the session goes on as after any other refusal.
    template <class TLoop> void OverHandle(const QByteArray& Handle, const QByteArray& Path, TLoop Loop);
    // That settling; a failure on the way ends the session.
    void Settle(const QByteArray& Handle, const QByteArray& Path);
    QByteArray RealPath(const QByteArray& Path);
    // Whether the server holds anything by that name (a link itself counts).
    bool Exists(const QByteArray& Path);
    void DropConnection();
    // How many bytes the next read or write may carry under RateLimit:
    // ChunkSize or less; 0 while the budget is spent, until a wait ends.
    quint32 Budgeted();

    std::unique_ptr<TAsyncSocket> FSocket;
    std::unique_ptr<TSshSession> FSession;
    std::unique_ptr<TRateGate> FRate;
    TSftpFramer FFramer;
    QByteArray FOut;
    qsizetype FOutStart = 0;
    int FOutstanding = 0; // requests sent whose answers have not come
    QByteArray FIn;
    quint32 FNextId = 1;
    QByteArray FCurrentDirectory;
    qint64 FReceived = 0;
    qint64 FSent = 0;
    quint32 FLastStatus = 0;
    std::optional<qint64> FStatedSize;
    bool FPosixRename = false; // the server offers posix-rename@openssh.com
};
