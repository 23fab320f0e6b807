// TRemoteSession: the remote side of a job, in the job's words: log in,
// list a folder, fetch or send a file from an offset, learn a file's size,
// remove it, and the few things a job may ask beyond that. The transfer loop
// and the list building hold one of these and no protocol: each protocol
// implements it in its own folder (FTP in ftp/), and the agent chooses one.
//
// Every operation blocks its caller in the event loop until it is done, as
// the socket layer's waits do; the one operation that may be called from a
// handler while another one waits is Abort. Failures are exceptions: a
// refusal of the server that leaves the session up is an ERemoteRefusal
// (or descends from it); anything else (a lost connection, a time-out, a
// local file) is not.
#pragma once

#include "RemoteRefusal.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// A file as the server's listing shows it.
struct TRemoteEntry
{
    QString Name;       // without its folder
    QString Size;       // as listed; may not be a number
    QString Date;       // as listed
    QString Attributes; // as listed (permissions, or the server's own)
    QDateTime Modified; // the exact time (UTC) where the listing tells it; else invalid
};

// How a file's bytes travel: as they are, or as text whose line ends the
// two sides may change.
enum class TTransferMode { Binary, Ascii };

// What a job may ask beyond moving files, which a server may lack.
enum class TRemoteCapability {
    ReadTimes,  // tell a file's modification time
    WriteTimes, // set a file's modification time
};

// What a job asks of the digests (its Verify): none, the server's where it
// offers one, or one demanded of every server.
enum class TDigestNeed { None, WhereOffered, Demanded };

class TRemoteSession
{
public:
    virtual ~TRemoteSession() = default;

    // ---- What the job asks beyond moving files; set before the first Connect ----
    TDigestNeed Digests = TDigestNeed::None;
    bool FileTimes = false; // the copies take their sources' modification times
    // One of several sessions moving a job's files side by side, whose log
    // lines are told apart by their session anyway: it may send a request
    // before the answer to the one before has come (a round trip less per file).
    bool SideBySide = false;

    // ---- Events (each optional; an empty one is skipped) ----
    // What the log and the window show, and what the transfer loop learns
    // of an attempt: a disconnect it did not ask for fails the attempt, and
    // bytes that moved are what a retry may resume from. TFtpSession fires
    // none of these: the agent's FTP event log binds its client's own events
    // (their handlers read the client's reply codes and counters) where it
    // chooses FTP.
    std::function<void(const QString& Status)> OnStatus; // a step, a request, a reply: one log line
    std::function<void(quint16 Errno, const QString& Errmsg)> OnError;
    std::function<void()> OnDisconnect;       // the connection closed, expected or not
    std::function<void()> OnTransactionStart; // a file's or a listing's data begin to move
    std::function<void()> OnTransactionStop;  // and stop, in order or not
    std::function<void(qint64 Received)> OnPacketRecvd; // bytes of the running fetch so far
    std::function<void(qint64 Sent)> OnPacketSent;      // bytes of the running send so far

    // ---- Session ----
    // Another session to the same server with this one's settings and what
    // ChooseFeatures settled for it: not connected, its events unbound, made
    // for the calling thread (a session and its handlers stay on the thread
    // that made it). Several of them move a job's files side by side.
    virtual std::unique_ptr<TRemoteSession> Twin() const = 0;
    // The server, as the window, the log and the report name it.
    virtual QString Host() const = 0;
    virtual int Port() const = 0;
    // Connects and logs in; returns at once when connected. A new login
    // starts in the server's initial folder.
    virtual void Connect() = 0;
    // After the first login: settles what the session uses for the job (a
    // digest, a way of listing). A server that lacks what the job demands
    // ends the session, and the job with the exception's words.
    virtual void ChooseFeatures() = 0;
    virtual bool Connected() const = 0;
    // Ends the session in order.
    virtual void Disconnect() = 0;
    // Cancels the running transfer or listing (the Cancel button).
    virtual void Abort() = 0;
    // Asks a connected server whether it still answers, so that a session
    // that went down unnoticed shows as not Connected. Throws nothing.
    virtual void Probe() = 0;
    // Relative folders add to the current one.
    virtual void ChangeDirectory(const QString& Folder) = 0;
    // Makes the folder, its parent being there; throws unless the server
    // confirmed it.
    virtual void MakeDirectory(const QString& Folder) = 0;
    // Each file's mode, before its transfer.
    virtual void SetTransferMode(TTransferMode Mode) = 0;

    // ---- Listing (the raw listing also goes to Remote.dir) ----
    // The files of the current folder that Pattern (a name or a wildcard
    // mask) matches; folders and links are left out.
    virtual QList<TRemoteEntry> List(const QString& Pattern) = 0;
    // The file Name, when the server holds one; a server that refuses to
    // list a name it does not have holds none.
    virtual std::optional<TRemoteEntry> FindFile(const QString& Name) = 0;
    // The size of Name as exactly as the server can tell it, to check a
    // completed upload against; nothing when it shows no size for that name.
    virtual std::optional<qint64> RemoteSize(const QString& Name) = 0;

    // ---- Transfers ----
    // Remote into Local from byte Offset of both on (0: the whole file,
    // replacing Local). False when the server cannot resume (Offset > 0):
    // nothing moved, and the session is still up.
    [[nodiscard]] virtual bool Fetch(const QString& Remote, const QString& Local, qint64 Offset) = 0;
    // Local from byte Offset on to Remote, appending to it (0: the whole
    // file, replacing Remote).
    virtual void Send(const QString& Local, const QString& Remote, qint64 Offset) = 0;
    // The last fetch compared its bytes with a size the server stated for it.
    virtual bool FetchSizeChecked() const = 0;
    // Throws unless the server confirmed the removal.
    virtual void Remove(const QString& Remote) = 0;
    // Gives From the name To, replacing a file To (where the server will
    // not rename onto it, To is removed first, so for a moment neither name
    // holds it). Throws unless the server confirmed the rename.
    virtual void Rename(const QString& From, const QString& To) = 0;

    // ---- Digests (a session that takes none has DigestName empty) ----
    // The digest ("sha-256") every transfer takes of its bytes and the
    // server gives of its files, as ChooseFeatures chose it; empty: none.
    virtual QString DigestName() const = 0;
    // The server's digest of Remote in lower-case hex.
    virtual QString ServerDigest(const QString& Remote) = 0;
    // The digest of the whole file the last completed transfer moved.
    virtual QString DataDigest() const = 0;

    // ---- File times (UTC) ----
    // Empty when the server has Capability; else what it lacks, in the
    // log's words ("no MDTM").
    virtual QString Lacks(TRemoteCapability Capability) const = 0;
    virtual QDateTime ModificationTime(const QString& Remote) = 0;
    virtual void SetModificationTime(const QString& Remote, const QDateTime& When) = 0;
};
