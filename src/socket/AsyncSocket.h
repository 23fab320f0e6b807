// TAsyncSocket: an asynchronous TCP socket component for a Qt event loop; a
// component and its handlers stay on the thread that made it. Operations that
// have to wait (lookup, connect, send, read, accept) block their caller in the
// event loop (pumpUntil), so socket notifications, timers and user input keep
// being handled; the component reports what it does through OnStatus by level
// and its events through the On... callbacks.
//
// TFtpClient derives from it (control connection) and creates a plain one per
// data transfer. Sizes, positions and counters are 64-bit. Socket handles are
// file descriptors; -1 means "no socket". Error numbers that users see keep
// the WinSock numbering (10035 would block, 10038 not a socket, 10061 refused).
#pragma once

#include "SockErrors.h"
#include "SocketAddress.h"
#include "SocketEvents.h"
#include "ThreadTimer.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class TAsyncSelect;
class TByteQueue;
class TRateGate;
class TTlsContext;
class TTlsStream;
class TTokenBucket;

// Messages of the component; they keep their numbers as QEvent types.
enum TSocketMessage : int {
    MsgSocketEvent = 1125, // a socket event: low 16 bits event, high 16 bits error code
    MsgAsyncDone = 1126,   // host lookup finished, or (lookup-message listening) a connection waits
    MsgWriteMore = 1127,   // run the write handler
    MsgReadMore = 1128     // run the read handler
};

class TAsyncSocket : public QObject {
    Q_OBJECT
public:
    // Builds the component with its timer, buffers and first socket. Raises
    // ESockError "Initializaton of windows sockets failed" when no socket can
    // be opened.
    explicit TAsyncSocket(QObject* Owner = nullptr);
    // Runs Abort and Cancel, then closes the socket (reporting "Request Close
    // Socket" and firing OnDisconnect). Owners whose handlers are bound to
    // these events should destroy the component while those handlers are
    // still valid, not leave it to QObject's deletion of children. Here Abort
    // is this class's own (C++ calls no override from a base destructor): a
    // derived class whose Abort matters calls it in its own destructor.
    ~TAsyncSocket() override;

    // ---- Settings (published) ----
    QString Host;       // remote host name or address literal (IPv6 with or without brackets)
    int Port = 0;       // remote port for Connect, local port for Listen
    QString Proxy;      // empty: connect directly
    int ProxyPort = 0;  // used instead of Port when Proxy is set
    int Timeout = 0;    // milliseconds for lookup and connect; 0 = no limit
    // Which addresses a name lookup may give: 4 IPv4 only, 6 IPv6 only (the
    // first such address either way), 0 all of them in the resolver's order,
    // each tried in turn while a connect fails. Literals are taken as they are.
    int IPVersion = 4;
    int ReportLevel = 0;
    int Tag = 0;

    // ---- Events ----
    TNotifyEvent OnDataAvailable;
    TNotifyEvent OnAccept;
    TNotifyEvent OnConnect;
    TNotifyEvent OnDisconnect;
    TOnErrorEvent OnError;
    THandlerEvent OnInvalidHost;
    TOnHostResolved OnHostResolved;
    THandlerEvent OnConnectionRequired;
    TOnStatus OnStatus;
    TNotifyEvent OnConnectionFailed;
    TNotifyEvent OnPacketRecvd;
    TNotifyEvent OnPacketSent;
    TNotifyEvent OnCanceled;
    // Every byte a file transfer (SendFile, CaptureFile) moves, in order, as
    // it passes: a digest taken on the way needs no second read of the file.
    // While it is set, SendFile reads the file itself instead of letting the
    // kernel send it straight from the page cache.
    std::function<void(const char* Bytes, qint64 Size)> OnFileData;

    // ---- Process-wide state ----
    // CaptureFile appends to an existing file; SendFile starts at ResumeOffset.
    // One of each per thread: a client on a thread of its own sets them for
    // its own transfer only.
    static inline thread_local bool ResumeTransfer = false;
    static inline thread_local qint64 ResumeOffset = 0;
    // Live components that started the socket layer.
    static int WinsockUsers();

    // ---- Virtual operations ----
    // Waits for the incoming connection of a lookup-message-mode Listen and
    // accepts it; returns the new handle. The component keeps its listening
    // socket: hand the result to AdoptAcceptedSocket.
    virtual int Accept();
    // Resolves Host (or Proxy) and connects to Port (or ProxyPort) under
    // Timeout. Returns connected or raises ESockError.
    virtual void Connect();
    // Connects to known addresses under Timeout, without any lookup: each in
    // turn while a connect fails, one time-out for them all.
    void ConnectTo(const QList<TSocketAddress>& Addresses);
    // Hands the connected descriptor to a caller that speaks through it on
    // its own (an SSH session) and opens a fresh socket in its place; the
    // caller closes it. Called right after Connect, before anything was
    // read: ESockError when bytes were received already, or when not connected.
    int ReleaseSocket();
    // Reports "Disconnecting" and closes (RequestCloseSocket).
    virtual void Disconnect();
    // Sends Command + CR LF and reads one reply line (with its terminator);
    // sets LastReply and ReplyCode and reports the line at level 1.
    virtual QString Transaction(const QString& Command);
    // Hook run when the time-out fires, at the start of destruction and when a
    // close fails. Does nothing here.
    virtual void Abort();

    // ---- Core ----
    // Sets Canceled; every wait observes it.
    void Cancel();
    // Returns when connected; otherwise gives OnConnectionRequired one chance,
    // else raises Exception "Not Connected".
    void CheckConnected();
    // Stores Text in StatusText and passes it to OnStatus when Level <= ReportLevel.
    void ReportStatus(quint8 Level, const QString& Text);
    // Turns a socket error number into "Unknown Error No. <n>" (10038 left alone).
    void LookupErrorMessage(quint16 Code, QString& Text);
    // Checks the last socket error: empty text for the tolerated code or 10038,
    // otherwise fires OnError and raises ESockError.
    QString ErrorManager(quint16 ToleratedCode);
    // The characters between the (N-1)-th and the N-th Delimiter.
    static QString DelimitedField(const QString& Text, QChar Delimiter, int N);

    // ---- Connection ----
    // Fills ResolvedAddresses (and RemoteAddress with the first of them) from
    // Proxy or Host: literals directly, names through an asynchronous lookup
    // under Timeout.
    void ResolveHost();
    // Closes the socket, fires OnDisconnect and opens a fresh socket (not while
    // destroying).
    void RequestCloseSocket();
    void TimerOn();
    void TimerOff();
    void TimerTriggered();
    // The one entry point of the component's messages (MsgSocketEvent ..
    // MsgReadMore). Swallows every exception.
    void HandleSocketMessage(int Message, quint32 Param);

    // ---- Buffered I/O ----
    // Write sends at most this many bytes of a text (CR LF included).
    static constexpr qint64 MaxWriteText = 16384;
    // Queues Count bytes (0: up to the first NUL) and waits until the socket
    // has taken them. EAbortError "Socket send aborted" when canceled.
    void SendBuffer(const char* Bytes, quint16 Count);
    void Write(const QString& Text);
    void Writeln(const QString& Text);
    // Waits for Count bytes and takes them; Count 0 takes everything buffered.
    QString Read(quint16 Count);
    // Removes and returns everything buffered, as received, without waiting:
    // bytes, so that a character split between two reads stays whole.
    QByteArray TakeReceived();
    // Waits for a line ending in LF and moves it (with its terminator) into
    // Dest; "421 Disconnected" when the connection is gone and no whole line
    // is buffered (a partial line stays buffered). Canceled: Dest unchanged,
    // OnCanceled, Canceled stays set.
    void ReadLn(QString& Dest);
    // Streams a file to the socket / captures everything the peer sends into
    // a file until it closes. EAbortError "Socket send aborted" when canceled.
    void SendFile(const QString& FileName);
    void CaptureFile(const QString& FileName);
    // Every byte this socket sends or receives from now on spends Budget,
    // which other sockets may share; empty: no limit. A spent budget holds
    // the handlers until it has bytes again, so the waits above just last
    // longer.
    void SetRateLimit(std::shared_ptr<TTokenBucket> Budget);

    // ---- TLS ----
    // Runs the TLS client handshake on the connected socket under Timeout and
    // checks the server's certificate (see TTlsContext); from then on every
    // byte moves encrypted. Returns a line that describes the connection.
    // Raises ESockError "TLS handshake failed: <reason>" or the reason the
    // certificate is not trusted, after closing the socket.
    QString StartTls(std::shared_ptr<TTlsContext> Context);
    bool Secure() const { return FTls != nullptr; }
    // The TLS handshake resumed an earlier session (from a ticket).
    bool TlsSessionReused() const;
    // The peer ended its TLS stream with close_notify: what came is complete.
    bool TlsCloseNotifyReceived() const { return FTlsCloseNotify; }
    // Ends what this side sends: close_notify under TLS, then the sending
    // half shut. The peer then reads the end of the stream, and its own end
    // (the connection closing, or a reset) tells whether it read it all.
    void FinishSending();

    // ---- Listening ----
    // Binds to Local (empty: every IPv4 address) with Port and listens
    // (queue of 1). In lookup-message mode an incoming connection sets
    // AsyncDone for Accept; otherwise it fires OnAccept.
    void Listen(bool LookupMessageMode, const TSocketAddress& Local = {});
    // Makes an accepted handle this component's socket: closes the listening
    // socket and registers the new one for all six events.
    void AdoptAcceptedSocket(int Handle);
    // Local address of the socket with commas for dots ("192,168,1,5").
    QString PortAddressPart() const;
    // Local port as ",<high>,<low>".
    QString PortNumberPart() const;
    // SO_LINGER on the current socket (off before closing an upload so it drains).
    void SetLingerOption(bool On, int Seconds);
    // TCP keepalive on the current socket (see NativeSocket::SetKeepAlive).
    void SetKeepAlive(int IdleSeconds, int IntervalSeconds);
    // Only a connection from this host is accepted; others are closed and
    // Accept goes on waiting. Empty: any peer. A data connection sets it to
    // the control connection's PeerAddress, so a third party cannot take
    // over the data transfer.
    TSocketAddress AcceptFrom;
    // The connected peer's address and the socket's own; empty if none.
    TSocketAddress PeerAddress() const;
    TSocketAddress LocalAddress() const;

    // ---- Readable state ----
    bool Connected() const { return FConnected; }
    bool Canceled() const { return FCanceled; }
    void SetCanceled(bool Value) { FCanceled = Value; }
    bool TimedOut() const { return FTimedOut; }
    int LastError() const { return FLastError; }
    const QString& StatusText() const { return FStatusText; }
    const QStringList& SocketInfo() const { return FSocketInfo; }
    const QString& LastReply() const { return FLastReply; }
    qint16 ReplyCode() const { return FReplyCode; }
    qint64 TransferSize() const { return FTransferSize; }
    void SetTransferSize(qint64 Value) { FTransferSize = Value; }
    qint64 ReceivedCount() const { return FReceivedCount; }
    qint64 SentCount() const { return FSentCount; }
    int Socket() const { return FSocket; }
    // Bytes received and not yet consumed.
    qint64 ReceiveBufferSize() const;
    bool TransferActive() const { return FTransferActive; }
    bool HandlerBusy() const { return FHandlerBusy; }
    bool SendDone() const { return FSendDone; }
    bool AsyncDone() const { return FAsyncDone; }
    bool LastResultOK() const { return FLastResultOK; }
    // The peer reset the connection, or a receive failed: the stream ended
    // without an orderly close, so what arrived may be cut short.
    bool ResetByPeer() const { return FResetByPeer; }
    // Target of connect, local address of bind, peer address after Accept.
    const TSocketAddress& RemoteAddress() const { return FRemoteAddress; }
    // What the last ResolveHost found, in the order they are tried.
    const QList<TSocketAddress>& ResolvedAddresses() const { return FResolved; }
    TThreadTimer* Timer() const { return FTimer; }

protected:
    bool event(QEvent* Event) override;

    // Read handler: moves one chunk from the socket into ReceiveBuffer.
    void ReadToStream();
    // Write handler: hands one chunk of SendQueue to the socket.
    void WriteFromStream();

    bool FConnected = false;
    bool FCanceled = false;
    bool FTimedOut = false;
    bool FDestroying = false;
    bool FTransferActive = false;
    bool FFileMode = false;
    bool FHandlerBusy = false;
    bool FSendDone = false;
    bool FAsyncDone = false;
    bool FLastResultOK = false;
    int FLastError = 0;
    int FSocket = -1;
    QString FStatusText;
    QStringList FSocketInfo;
    QString FLastReply;
    qint16 FReplyCode = 0;
    qint64 FSentCount = 0;
    qint64 FReceivedCount = 0;
    qint64 FTransferSize = 0;
    TSocketAddress FRemoteAddress;
    QList<TSocketAddress> FResolved;

private:
    void InitializeWinsock();
    void OpenSocket(bool FirstSocket, int Family = AF_INET);
    // A fresh socket of the family in place of the current one, keeping its
    // close behaviour.
    void ReopenSocket(int Family);
    void UseFamily(int Family);
    void ConnectToAddresses(const QList<TSocketAddress>& Targets);
    void PostMessage(int Message, quint32 Param = 0);
    void AppendReceived(const char* Data, qint64 Size);
    // Hands the next part of the file in file mode (up to End, at most Most
    // bytes) to the socket; the result as of SendSome.
    qint64 SendFileChunk(qint64 End, qint64 Most, bool& Blocked);
    // The rate limit has bytes again: the held handlers go on.
    void ResumeAfterRateLimit();
    void DrainBeforeClose();
    void AbortLookup();
    void FinishHandler();
    // Moves what the connection has (decrypted under TLS) into Chunk: bytes,
    // or -1 on an error (FLastError).
    qint64 ReceiveSome(char* Chunk, qint64 Size);
    // Hands bytes to the connection: bytes taken, or 0 with Blocked when it
    // can take none now (a notification runs the write handler again), or -1
    // when it refuses them for good (FLastError).
    qint64 SendSome(const char* Data, qint64 Length, bool& Blocked);
    qint64 PlainSendResult(qint64 Sent, bool& Blocked);
    void ContinueHandshake();

    TThreadTimer* FTimer = nullptr;
    std::unique_ptr<TAsyncSelect> FSelect;
    std::unique_ptr<TByteQueue> FReceiveBuffer;   // memory mode
    std::unique_ptr<TByteQueue> FSendQueue;       // memory mode
    std::unique_ptr<TRateGate> FRate;
    std::unique_ptr<QFile> FCaptureTarget;        // ReceiveBuffer in file mode
    std::unique_ptr<QFile> FSendSource;           // SendQueue in file mode
    // The kernel takes file pages straight from the page cache; a file it
    // cannot send that way goes through FSendChunk.
    bool FSendZeroCopy = false;
    QByteArray FSendChunk;                        // file bytes read for sending
    qint64 FSendChunkStart = 0;                   // file position of FSendChunk
    qint64 FSendChunkLength = 0;
    int FLookupId = -1;
    QList<TSocketAddress> FLookupAddresses;
    QString FLookupFailedForNow; // the resolver's words when the last lookup failed for now
    int FSocketFamily = AF_INET;
    bool FResetOnClose = false;  // the socket has the linger-0 option
    quint16 FConnectError = 0;   // of the last failed connect event
    bool FSendFailed = false;       // the connection refused a send for good
    bool FResetByPeer = false;
    int FCaptureErrno = 0; // the first write into the capture's file that failed
    bool FWriteMoreDeferred = false;
    bool FReadMoreDeferred = false;
    std::unique_ptr<TTlsStream> FTls;
    QString FTlsFailure;          // why the handshake or the stream broke
    bool FTlsEnded = false;       // no more TLS data can come: raw bytes are discarded
    bool FTlsCloseNotify = false;
    bool FReadWaitsForWrite = false; // OpenSSL must send before it can read on
    bool FWriteWaitsForRead = false; // ... or receive before it can send on
};
