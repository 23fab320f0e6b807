// TFtpClient: the FTP client component (client side of RFC 959, with FTP
// over TLS after RFC 4217). Its own
// socket is the control connection; each transfer or listing opens a second
// TAsyncSocket as its data connection, either on a port the client listens on
// (active: PORT, or EPRT over IPv6) or to a port the server listens on
// (passive: EPSV, else PASV), and destroys it before the operation returns.
//
// Every operation blocks its caller in the event loop until it is done, so
// handlers, timers and user input run inside the wait. The one operation that
// may be called from such a handler while another one waits is Abort.
#pragma once

#include "AsyncSocket.h"
#include "DataDigest.h"
#include "FtpFeatures.h"
#include "FtpCommand.h"
#include "FtpReply.h"
#include "ListingParser.h"
#include "TlsStream.h"

#include <RemoteRefusal.h>

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// A reply the client refused; the message is the reply line as read, CR LF
// included.
class FTPException : public ERemoteRefusal {
public:
    explicit FTPException(const QString& Reply) : ERemoteRefusal(Reply), FCode(ReplyCodeOf(Reply)) {}
    // The reply's code; 0 when its line has none.
    int Code() const noexcept { return FCode; }
    // A 4xx reply: "transient negative completion".
    bool ForNow() const override { return FCode >= 400 && FCode <= 499; }

private:
    int FCode;
};

// How to log in through an FTP proxy.
enum TMFtpProxyType : std::uint8_t {
    proxyUserAfterLogin = 0,     // USER user@host, PASS password
    proxyProxyUserLoginUser = 1, // the proxy's own login first, then USER user@host
};

// Who opens the data connections.
enum TPassiveMode : std::uint8_t {
    passiveOff = 0,      // active: the server connects to us
    passiveOn = 1,       // passive: we connect to the server
    passiveFallback = 2, // active until the server refuses it or never connects back, then passive
};

// How the session is protected. There is no fall-back to clear text.
enum TFtpSecurity : std::uint8_t {
    securityNone = 0,     // clear text
    securityExplicit = 1, // AUTH TLS after the greeting; a refusal fails the connect
    securityImplicit = 2, // TLS from the first byte
};

using TFailureEvent = std::function<void(bool& Handled, TCmdType Trans_Type)>;
using TSuccessEvent = std::function<void(TCmdType Trans_Type)>;
using TUnsupportedEvent = std::function<void(TCmdType Trans_Type)>;
using TListItemEvent = std::function<void(const QString& Listing)>;

class TFtpClient : public TAsyncSocket {
public:
    // Port 21, no listing style detected yet.
    explicit TFtpClient(QObject* Owner = nullptr);
    // Disconnects (QUIT) when still connected.
    ~TFtpClient() override;

    // ---- Settings (besides Host, Port, Timeout, ReportLevel, Proxy, ProxyPort) ----
    QString UserID;
    QString Password; // never reported in a status text
    // List the current remote directory once after the next login.
    bool DoAListing = false;
    QString ProxyUser;     // the proxy's own login (proxyProxyUserLoginUser)
    QString ProxyPassword;
    TMFtpProxyType ProxyType = proxyUserAfterLogin;
    TPassiveMode Passive = passiveOff;
    // Where "Remote.dir" and the dircache folder go; empty: beside the executable.
    QString ListingFolder;
    // TLS on the control and every data connection; not through a Proxy.
    TFtpSecurity Security = securityNone;
    QString CAFile;      // PEM file of trusted certificates; empty: the system's
    // SHA-256 fingerprints of the server certificate, comma separated; a
    // match stands in for the CA and name checks (a self-signed server).
    QString Fingerprint;
    // Ask the server what it supports (FEAT) once after each login; the
    // answer stays in Features() for the session.
    bool AskFeatures = false;
    // Each transfer takes this digest of the file's bytes as they pass (a
    // resumed one of its earlier part first); DataDigest() holds it.
    TDigestAlgorithm DataDigestAlgorithm = TDigestAlgorithm::None;
    // The budget that every data connection spends, so that all transfers
    // and listings together keep to its rate (see TTokenBucket); the control
    // connection is not held to it. Empty: no limit.
    std::shared_ptr<TTokenBucket> DataRateLimit;
    // SetTransferMode on a connected session holds its TYPE back and sends it
    // in one write with the next command, whose reply then waits behind
    // TYPE's: a round trip less per file. A refused TYPE raises from that
    // command, after its reply. The log shows both commands before their replies.
    bool SendTypeAhead = false;
    // List with MLSD, which Features() must have announced, instead of LIST.
    // MLSD takes no pattern: the whole folder is listed and filtered here.
    bool UseMlsd = false;

    // ---- Events (besides those of TAsyncSocket) ----
    TNotifyEvent OnTransactionStart; // the data phase of a transfer or listing begins
    TNotifyEvent OnTransactionStop;  // the data flow ended, and in Abort
    TSuccessEvent OnSuccess;         // a command, transfer or listing completed
    TFailureEvent OnFailure;         // a reply was refused; Handled = true goes on
    THandlerEvent OnAuthenticationNeeded; // before USER when UserID or Password is empty
    THandlerEvent OnAuthenticationFailed; // never fired: a refused login raises FTPException
    TListItemEvent OnListItem;       // every line a listing receives
    // After a successful login (hides the socket's own connect event, which
    // fires when the control connection is up but nobody is logged in yet).
    TNotifyEvent OnConnect;
    TUnsupportedEvent OnUnSupportedFunction; // a refused reply with code 500, 501 or 502

    // ---- Control session ----
    // Connects, reads the greeting and logs in (directly or through Proxy);
    // returns at once when already connected. A refused login raises
    // FTPException after closing the connection again.
    void Connect() override;
    // QUIT and close; FTPException for a QUIT reply from 301 to 599 (after closing).
    void Disconnect() override;
    // Cancels and closes the data connection of a running transfer or listing;
    // does nothing when none runs. Sends nothing to the server.
    void Abort() override;
    // Sends a command line and reads its whole reply; returns the first line,
    // whose code becomes ReplyCode. A line holding CR, LF or NUL, or too long
    // to be sent whole, is refused. Each reply line is waited for at most
    // Timeout ms (when not 0): then, or when a reply is too long, the control
    // connection is closed and ESockError raised.
    QString Transaction(const QString& Command) override;

    // What the server announced after this session's login; nothing before
    // a login, without AskFeatures, or when it refused FEAT.
    const TFtpFeatures& Features() const { return FFeatures; }

    // Bytes of the current data connection; 0 between transfers.
    qint64 DataBytesReceived() const;
    qint64 DataBytesSent() const;

    // ---- Simple commands ----
    // Sends the line as it is; a reply from 400 to 599 is refused. MKD, RMD,
    // CWD, DELE and PWD are told apart for the events.
    void SendCommand(const QString& CommandLine);
    void ChangeDirectory(const QString& Directory);
    // MKD, answered 257; any other reply is refused like the commands above.
    void MakeDirectory(const QString& Directory);
    void DeleteRemoteFile(const QString& FileName);
    // RNFR From (answered 350), then RNTO To (answered 2xx), each refused
    // like the commands above; a termination raises EAbortError. Replaces
    // an existing To: where the server refuses RNTO onto it, To is deleted
    // and the rename sent again.
    void RenameRemoteFile(const QString& From, const QString& To);
    // 1: TYPE A, 2: TYPE I, 3: TYPE L 8; any other value sends nothing.
    void SetTransferMode(int Mode);

    // ---- Data transfers ----
    // An empty LocalFile means RemoteFile; an empty RemoteFile the file-name
    // part of LocalFile.
    void Download(const QString& RemoteFile, const QString& LocalFile);
    // Continues a partial local file from its size (REST).
    void ResumeDownload(const QString& RemoteFile, const QString& LocalFile);
    void Upload(const QString& LocalFile, const QString& RemoteFile);
    // Appends the local file to the remote one (APPE).
    void AppendUpload(const QString& LocalFile, const QString& RemoteFile);
    // Appends the local file from byte Position on to the remote file (APPE).
    void ResumeUpload(const QString& LocalFile, const QString& RemoteFile, qint64 Position);
    // The size the last download's preliminary reply stated ("(N bytes)"),
    // which the download compared with what arrived in image mode.
    std::optional<qint64> StatedSize() const { return FStatedSize; }

    // The digest (DataDigestAlgorithm) of the whole file that the last
    // completed transfer moved, in lower-case hex; empty when none was taken.
    QString DataDigest() const { return FDataDigest; }
    // The server's digest of RemoteFile, in lower-case hex, asked the way
    // Command says, which Features() must have announced. A refusal raises
    // FTPException; a reply that names no digest of that kind, Exception.
    QString ServerDigest(const QString& RemoteFile, const TDigestCommand& Command);

    // ---- File times (UTC), by commands Features() must have announced ----
    // The server's modification time of RemoteFile (MDTM). A refusal raises
    // FTPException; a reply that names no time, Exception.
    QDateTime ModificationTime(const QString& RemoteFile);
    // Gives RemoteFile the modification time When (MFMT); a refusal raises FTPException.
    void SetModificationTime(const QString& RemoteFile, const QDateTime& When);

    // ---- Directory listing ----
    // LIST Pattern (a name, a wildcard pattern or empty), or MLSD; the entries that
    // match Pattern land in the Dir... and File... lists. With a
    // CacheDirectory, a copy of the listing goes to the dircache folder.
    void ListDirectory(const QString& Pattern, const QString& CacheDirectory);
    bool RetrievingList() const { return FRetrievingList; }
    TListingStyle ListingStyle() const { return FListingStyle; }
    const QStringList& ListingLines() const;
    const QStringList& DirNames() const { return FDirNames; }
    const QStringList& DirSizes() const { return FDirSizes; }
    const QStringList& DirDates() const { return FDirDates; }
    const QStringList& DirAttributes() const { return FDirAttributes; }
    const QStringList& FileNames() const { return FFileNames; }
    const QStringList& FileSizes() const { return FFileSizes; }
    const QStringList& FileDates() const { return FFileDates; }
    const QStringList& FileAttributes() const { return FFileAttributes; }
    // Beside FileNames: the exact modification time an MLSD listing gave,
    // in UTC; invalid where it gave none, and for every LIST entry.
    const QList<QDateTime>& FileModified() const { return FFileModified; }
    // "Remote.dir" in ListingFolder: the raw lines of the last listing.
    QString ListingFile() const;

private:
    static bool InRange(int Code, int Low, int High) { return Code >= Low && Code <= High; }
    // Everything a socket has buffered, as received.
    static QByteArray TakeReceived(TAsyncSocket& Socket);

    // Reading replies on the control connection.
    // Ahead: a command line that goes out in the same write before Command
    // (its reply then comes first: the line returned).
    QString TransactLine(const QString& Command, quint8 Level = 1, const QString& Ahead = {});
    // Sends a command line and reads its whole reply: every line, reported
    // at Level.
    QStringList TransactReply(const QString& Command, quint8 Level);
    // The first line of the next reply, reported at Level; sets LastReply and ReplyCode.
    QString ReadFirstReplyLine(quint8 Level);
    // The reply to the TYPE Line, now in ReplyCode, decides the image mode.
    void TypeSet(const QString& Line);
    std::optional<QString> ReadReplyLine();
    // Reads and reports the line after Line when the reply goes on; false at
    // its end and on a canceled read. A dropped connection's line ends it.
    bool ReadNextOfReply(TReplyFrame& Frame, QString& Line, quint8 Level = 1);
    void ReadContinuation(QString Line);
    void DiscardLeftovers();
    // Refuses a line that would not reach the server as one line.
    static void RequireSendable(const QString& CommandLine);
    // Closes the control connection and raises ESockError(Reason).
    [[noreturn]] void DropControlConnection(const QString& Reason);
    // OnUnSupportedFunction (when asked), then OnFailure; raises FTPException
    // unless a handler marked the failure as handled.
    void ApplyFailureRule(TCmdType Type, const QString& Line, bool UnsupportedCheck);
    // Sends the line as SendCommand does; a reply whose code Expected does
    // not accept goes to the failure rule. False when a handler took that refusal.
    bool SendExpecting(const QString& CommandLine, const std::function<bool(int Code)>& Expected);
    // A step of a rename: a reply outside Low..High is refused.
    bool RenameStep(const QString& CommandLine, int Low, int High);
    void CheckFinalReply(TCmdType Type);
    // A transfer that failed after the server took its command (a local
    // file that failed, say) still gets the server's final reply: read now,
    // it is not taken for the reply to the next command.
    void ReadFinalReplyLeftBehind();
    void ReadGreeting();
    void Login();
    // TLS on the control connection, and its protection of the data.
    void StartSessionTls(const std::shared_ptr<TTlsContext>& Session);
    void RequestTls();
    void ProtectData();
    void AskServerFeatures();
    // Sends Line, a command the server announced as Verb, and returns its
    // whole reply; a refusal raises FTPException.
    QStringList AnnouncedCommand(const QString& Verb, const QString& Line);
    // The digest a transfer takes of its file, with the part before Offset
    // added from the local file; none without DataDigestAlgorithm.
    void StartDataDigest(const QString& LocalFile, qint64 Offset);
    // Feeds the running data connection's file bytes to that digest.
    void WatchFileData();

    // The data connection: PrepareData before the transfer command (listen
    // and PORT/EPRT, or EPSV/PASV and the connect), EstablishData after its
    // preliminary reply (the accept, in active mode).
    void PrepareData(TCmdType Type);
    void EstablishData(TCmdType Type);
    // Runs a transfer again, once, when the server refused its data
    // connection for a TLS session that was not resumed (see the .cpp).
    void WithFreshSessionOnRefusal(const std::function<void()>& Operation);
    void NewDataConnection();
    bool PrepareActive(TCmdType Type);
    void PreparePassive(TCmdType Type);
    bool TryPassiveConnect(const TSocketAddress& Address);
    void FallBackToPassive(const QString& Reason);
    void AcceptDataConnection(TCmdType Type);
    void ReadPreliminaryReply(QString Line, bool UnsupportedCheck);
    // OnTransactionStart, Flow, then OnTransactionStop, also when Flow throws.
    void RunDataFlow(const std::function<void()>& Flow);
    // After an upload's data: ends our side and waits for the server's.
    void AwaitServerEnd();
    void FailIfDataSkipped();
    void FailIfCutShort(const TAsyncSocket& Data);
    // Destroys the data connection; the final reply of a transfer that failed
    // after the server took it is read then.
    void CloseDataConnection();
    void DrainAfterCancel();
    void ReceiveFile(const QString& RemoteFile, const QString& LocalFile, bool Resume);
    void SendLocalFile(const QString& Verb, const QString& LocalFile, const QString& RemoteFile,
                       bool ReplaceSendErrors);
    void StartDataWatch();
    void TouchDataWatch();
    [[noreturn]] void RaiseDataFailure(bool Accepting);

    // The listing.
    void ListOnce(const QString& Pattern, const QString& CacheDirectory);
    // The lines of the listing until the server closes; returns the bytes received.
    qint64 ReceiveListing();
    // The entries of the received lines that match Pattern.
    void StoreEntries(const QString& Pattern);
    void StoreMlsdEntries(const QString& Pattern);
    // Appends to the Dir... or File... lists, which stay parallel.
    void StoreEntry(bool Directory, const QString& Name, const QString& Size, const QString& Date,
                    const QString& Attributes, const QDateTime& Modified);
    QString ListingFolderPath() const; // ListingFolder, or the executable's folder
    void ClearListing();

    TLineReader FReplies;               // control connection bytes not yet taken as lines
    std::shared_ptr<TTlsContext> FTlsSession; // of a protected session, shared by its data connections
    TReplyBudget FReplyBudget;          // of the reply being read
    std::unique_ptr<TAsyncSocket> FData; // the data connection of the running operation
    // Limits how long a data connection waits for the server to connect and
    // how long its data may stand still (Timeout, when not 0).
    QTimer FDataWatch;
    bool FDataTimedOut = false;
    bool FDataPassive = false;  // the running data connection was opened by us
    bool FDataResumeFailed = false; // its TLS handshake resumed no session
    bool FFinalReplyDue = false;    // the server took the transfer command; its final reply is unread
    int FLeftBehindCode = 0;        // of the final reply read after a transfer that failed
    bool FAborted = false;          // Abort ended the running data connection
    // Learnt from the server during this run.
    bool FActiveRefused = false;
    bool FEpsvRefused = false;
    // TYPE I or L 8 accepted on this session: bytes travel as they are.
    bool FImageMode = false;
    QString FTypeAhead; // the TYPE line SetTransferMode held back; empty: none
    // The exact size the running download's preliminary reply stated.
    std::optional<qint64> FStatedSize;
    TFtpFeatures FFeatures;
    QString FHashChosen;  // the algorithm OPTS HASH set on this session
    QString FDataDigest;  // of the last completed transfer
    std::unique_ptr<TDataDigest> FDigest; // of the running transfer
    // Where the running upload starts in its local file.
    qint64 FSendOffset = 0;
    bool FFlowStopped = false; // OnTransactionStop fired for the running data flow
    bool FRetrievingList = false;
    TListingStyle FListingStyle = styleUndetected;
    // The listing's lines as they came, each without its terminator and ended
    // by CR LF: the bytes of the listing file. A folder may list millions of
    // entries, so ListingLines makes its texts of them only when asked.
    QByteArray FListingBytes;
    mutable std::optional<QStringList> FListingLines;
    QStringList FDirNames, FDirSizes, FDirDates, FDirAttributes;
    QStringList FFileNames, FFileSizes, FFileDates, FFileAttributes;
    QList<QDateTime> FFileModified;
};
