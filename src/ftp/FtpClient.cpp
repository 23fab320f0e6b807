// The control session, the one-line commands and the file transfers of
// TFtpClient. The listing lives in FtpClientListing.cpp.
#include "FtpClient.h"

#include "ByteCount.h"
#include "ByteText.h"
#include "DataAddressText.h"
#include "EventPump.h"
#include "Finally.h"
#include "LocalFile.h"
#include "MlsdFacts.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

namespace {

const QString Disconnected = QStringLiteral("421 Disconnected");

// The reply code of a line still in the reader (its leading digits only).
int LeadingCode(QByteArrayView Line)
{
    return ReplyCodeOf(QString::fromLatin1(Line.first(qMin<qsizetype>(Line.size(), 10))));
}

qint64 LocalFileSize(const QString& FileName)
{
    QFile File;
    OpenLocalFile(File, FileName, QIODevice::ReadOnly);
    return File.size();
}

} // namespace

TFtpClient::TFtpClient(QObject* Owner) : TAsyncSocket(Owner)
{
    Port = 21;
    FDataWatch.setSingleShot(true);
    // A server that never connects back, or a flow that stands still, is
    // given up like a user's Abort; the transfer then reports the time-out.
    connect(&FDataWatch, &QTimer::timeout, this, [this] {
        FDataTimedOut = true;
        Abort();
    });
}

TFtpClient::~TFtpClient()
{
    Cancel();
    try {
        if (Connected())
            Disconnect();
    } catch (...) {
        // A refused QUIT changes nothing here: the connection is closed anyway.
    }
    Abort();
}

// ---- Replies ----

QByteArray TFtpClient::TakeReceived(TAsyncSocket& Socket)
{
    // A pending cancel or termination leaves the bytes where they are: the
    // waits see those flags anyway.
    if (Socket.Canceled() || applicationTerminating())
        return {};
    return Socket.TakeReceived();
}

void TFtpClient::RequireSendable(const QString& CommandLine)
{
    if (!IsSingleLine(CommandLine))
        throw Exception(QStringLiteral("Command refused: a line break or NUL in it would not reach the server as one line"));
    // Write cuts a longer text: the CR LF would be lost, and the server would
    // wait for the rest of the line while we wait for its reply.
    if (CommandLine.toUtf8().size() + 2 > MaxWriteText)
        throw Exception(QStringLiteral("Command refused: longer than %1 bytes, it would not reach the server as one line")
                            .arg(MaxWriteText));
}

void TFtpClient::DropControlConnection(const QString& Reason)
{
    // The session is out of step with the server, or the server is stuck:
    // only a fresh connection can go on, so the caller's retry makes one.
    FReplies.TakeAll();
    FReplyBudget.Reset();
    TAsyncSocket::Disconnect();
    throw ESockError(Reason);
}

std::optional<QString> TFtpClient::ReadReplyLine()
{
    ReportStatus(8, QStringLiteral("ReadLn"));
    std::optional<QByteArray> Line;
    bool Gone = false;
    bool TooLong = false;
    const TWaitResult Result = pumpUntil(
        [&] {
            FReplies.Feed(TakeReceived(*this));
            Line = FReplies.TakeLine();
            TooLong = (Line ? Line->size() : FReplies.Size()) > MaxReplyLine;
            // A partial line left by a closed connection will never be completed.
            Gone = !Line && !Connected();
            return Line || TooLong || Gone || Canceled();
        },
        TWaitStart::CheckFirst, Timeout > 0 ? Timeout : -1);
    if (TooLong)
        DropControlConnection(QStringLiteral("Reply too long"));
    if (Line) {
        const QString Text = BytesToText(*Line);
        if (!FReplyBudget.Charge(Line->size()))
            DropControlConnection(QStringLiteral("Reply too long"));
        return Text;
    }
    if (Gone)
        return Disconnected;
    if (Result == TWaitResult::TimedOut)
        DropControlConnection(QStringLiteral("Reply Timed Out"));
    if (Result == TWaitResult::Terminated)
        SetCanceled(true);
    return std::nullopt;
}

QString TFtpClient::TransactLine(const QString& Command, quint8 Level, const QString& Ahead)
{
    RequireSendable(Command);
    ReportStatus(8, QStringLiteral("Transaction"));
    // A connection that is gone takes nothing; its reply reads "421 Disconnected".
    if (Connected())
        Writeln(Ahead.isEmpty() ? Command : Ahead + QStringLiteral("\r\n") + Command);
    return ReadFirstReplyLine(Level);
}

QString TFtpClient::ReadFirstReplyLine(quint8 Level)
{
    FReplyCode = 0;
    FReplyBudget.Reset();
    FLastReply = ReadReplyLine().value_or(QString());
    if (!FLastReply.isEmpty()) {
        ReportStatus(Level, FLastReply);
        const int Code = ReplyCodeOf(FLastReply);
        FReplyCode = qint16(Code <= 32767 ? Code : 0);
    }
    return FLastReply;
}

bool TFtpClient::ReadNextOfReply(TReplyFrame& Frame, QString& Line, quint8 Level)
{
    if (!Frame.GoesOn(Line))
        return false;
    const std::optional<QString> Next = ReadReplyLine();
    if (!Next)
        return false;
    Line = *Next;
    // A dropped connection ends the reply, whichever line it was waiting for.
    if (Line == Disconnected) {
        ReportStatus(1, Line);
        Frame = TReplyFrame();
        return true;
    }
    switch (FReplyBudget.Shown()) {
    case TReplyBudget::TShown::Whole:
        ReportStatus(Level, Line);
        break;
    case TReplyBudget::TShown::Notice:
        ReportStatus(Level, QStringLiteral("(the rest of this reply is not shown)"));
        break;
    case TReplyBudget::TShown::Hidden:
        break;
    }
    return true;
}

void TFtpClient::ReadContinuation(QString Line)
{
    TReplyFrame Frame;
    while (ReadNextOfReply(Frame, Line)) {
    }
}

QString TFtpClient::Transaction(const QString& Command)
{
    return TransactReply(Command, 1).first();
}

QStringList TFtpClient::TransactReply(const QString& Command, quint8 Level)
{
    const QString Ahead = std::exchange(FTypeAhead, QString());
    QString Line = TransactLine(Command, Level, Ahead);
    std::optional<QString> TypeRefused;
    if (!Ahead.isEmpty()) {
        ReadContinuation(Line);
        TypeSet(Ahead);
        if (InRange(ReplyCode(), 400, 599))
            TypeRefused = Line;
        Line = ReadFirstReplyLine(Level);
    }
    QStringList Lines{Line};
    TReplyFrame Frame;
    while (ReadNextOfReply(Frame, Line, Level))
        Lines << Line;
    if (TypeRefused)
        ApplyFailureRule(ClassifyCommand(Ahead), *TypeRefused, true);
    return Lines;
}

void TFtpClient::DiscardLeftovers()
{
    // A late reply (say to an aborted transfer) must not be taken for the
    // reply to the next command.
    TakeReceived(*this);
    FReplies.TakeAll();
    FReplyBudget.Reset();
}

void TFtpClient::ApplyFailureRule(TCmdType Type, const QString& Line, bool UnsupportedCheck)
{
    if (UnsupportedCheck && OnUnSupportedFunction && InRange(ReplyCode(), 500, 502))
        OnUnSupportedFunction(Type);
    bool Handled = false;
    if (OnFailure)
        OnFailure(Handled, Type);
    if (!Handled)
        throw FTPException(Line);
}

// ---- Control session ----

void TFtpClient::Connect()
{
    SetCanceled(false);
    if (Connected())
        return;
    // The encryption would end at the proxy, which would then read the password.
    if (Security != securityNone && !Proxy.isEmpty())
        throw Exception(QStringLiteral("TLS cannot go through an FTP proxy: the encryption would end at the proxy"));
    FTlsSession.reset();
    // Made before connecting, so an unreadable CA file fails before anything is sent.
    const auto Session = Security == securityNone
        ? nullptr
        : std::make_shared<TTlsContext>(TTlsTrust{Host, CAFile, ParseFingerprints(Fingerprint)});
    DiscardLeftovers();
    FImageMode = false; // a new session starts in the server's default type
    FTypeAhead.clear();
    FFeatures = {};
    FHashChosen.clear();
    TAsyncSocket::Connect();
    if (Canceled())
        throw ESockError(QStringLiteral("Connection Canceled"));
    // While a long transfer runs the control connection carries nothing, and
    // NAT devices and firewalls drop connections idle for a few minutes: the
    // final reply would then never come.
    SetKeepAlive(60, 15);
    try {
        if (Security == securityImplicit)
            StartSessionTls(Session);
        ReadGreeting();
        if (Security == securityExplicit) {
            RequestTls();
            StartSessionTls(Session);
        }
        Login();
        if (Session)
            ProtectData();
        if (AskFeatures)
            AskServerFeatures();
    } catch (...) {
        Disconnect();
        ReportStatus(1, QStringLiteral("Disconnected"));
        throw;
    }
    if (OnConnect) {
        try {
            OnConnect(this);
        } catch (...) {
            // The login stands whatever the handler does.
        }
    }
    if (DoAListing && FListingStyle < styleUnix) {
        try {
            ListDirectory(QString(), QString());
        } catch (...) {
            // Only a first look at the directory; the connection is good.
        }
    }
}

void TFtpClient::ReadGreeting()
{
    // The greeting may have any number of lines; its code is not judged.
    FReplyBudget.Reset();
    // Seeded with a line that keeps a reply going, so the first line is read.
    QString Greeting(u' ');
    TReplyFrame Frame;
    while (ReadNextOfReply(Frame, Greeting)) {
    }
}

void TFtpClient::RequestTls()
{
    ReportStatus(1, QStringLiteral("AUTH TLS"));
    const QString Reply = Transaction(QStringLiteral("AUTH TLS"));
    if (ReplyCode() != 234)
        throw Exception(QStringLiteral("AUTH TLS refused: ") + Reply.trimmed());
    // Whatever follows the 234 in clear text was injected, not protected:
    // it must never be read as a reply once the session is encrypted.
    if (!FReplies.IsEmpty() || ReceiveBufferSize() > 0) {
        TAsyncSocket::Disconnect();
        throw Exception(QStringLiteral("TLS handshake failed: clear text followed the 234 reply"));
    }
}

void TFtpClient::StartSessionTls(const std::shared_ptr<TTlsContext>& Session)
{
    ReportStatus(1, StartTls(Session));
    FTlsSession = Session;
}

void TFtpClient::ProtectData()
{
    for (const QString& Command : {QStringLiteral("PBSZ 0"), QStringLiteral("PROT P")}) {
        ReportStatus(1, Command);
        const QString Reply = Transaction(Command);
        if (!InRange(ReplyCode(), 200, 299))
            throw FTPException(Reply);
    }
}

void TFtpClient::AskServerFeatures()
{
    // One line in the log for what may be dozens in the reply.
    ReportStatus(1, QStringLiteral("FEAT"));
    const QStringList Reply = TransactReply(QStringLiteral("FEAT"), 4);
    if (Canceled())
        throw ESockError(QStringLiteral("Connection Canceled"));
    FFeatures = ParseFeatures(Reply);
    ReportStatus(1, FFeatures.Answered ? QStringLiteral("Features: ") + FFeatures.Summary()
                                       : QStringLiteral("Features: none (") + Reply.first().trimmed() + u')');
}

void TFtpClient::Login()
{
    if (UserID.isEmpty() || Password.isEmpty()) {
        bool Handled = false;
        if (OnAuthenticationNeeded)
            OnAuthenticationNeeded(Handled);
    }
    ReportStatus(1, QStringLiteral("USER ") + UserID);

    auto Step = [this](const QString& Command) {
        const QString Reply = Transaction(Command);
        // A canceled read leaves no reply and code 0: that is no login.
        if (Canceled())
            throw ESockError(QStringLiteral("Connection Canceled"));
        if (InRange(ReplyCode(), 401, 599))
            throw FTPException(Reply);
        return ReplyCode();
    };
    const QString ServerUser = QStringLiteral("USER ") + UserID + u'@' + Host;
    if (Proxy.isEmpty()) {
        if (Step(QStringLiteral("USER ") + UserID) == 331) {
            ReportStatus(1, QStringLiteral("PASS "));
            Step(QStringLiteral("PASS ") + Password);
        }
    } else if (ProxyType == proxyUserAfterLogin) {
        if (Step(ServerUser) == 331) {
            ReportStatus(1, QStringLiteral("PASS "));
            Step(QStringLiteral("PASS ") + Password);
        }
    } else if (Step(QStringLiteral("USER ") + ProxyUser) == 331) {
        ReportStatus(1, QStringLiteral("PASS "));
        Step(QStringLiteral("PASS ") + ProxyPassword);
        Step(ServerUser);
        Step(QStringLiteral("PASS ") + Password);
    }
}

void TFtpClient::Disconnect()
{
    SetCanceled(false);
    FTypeAhead.clear(); // no transfer follows
    FListingStyle = styleUndetected;
    DoAListing = false;
    if (!Connected()) {
        Abort();
        return;
    }
    ReportStatus(1, QStringLiteral("QUIT"));
    std::exception_ptr Failure;
    try {
        Abort();
        DiscardLeftovers();
        const QString Reply = Transaction(QStringLiteral("QUIT"));
        if (InRange(ReplyCode(), 301, 599))
            throw FTPException(Reply);
    } catch (...) {
        Failure = std::current_exception();
    }
    TAsyncSocket::Disconnect();
    if (Failure)
        std::rethrow_exception(Failure);
}

void TFtpClient::Abort()
{
    if (!FData)
        return;
    // Called from handlers and timers: nothing may escape from here.
    try {
        FData->Cancel();
    } catch (...) {
    }
    FFlowStopped = true;
    FAborted = true;
    try {
        if (OnTransactionStop)
            OnTransactionStop(this);
    } catch (...) {
    }
    try {
        FData->RequestCloseSocket();
    } catch (...) {
    }
}

qint64 TFtpClient::DataBytesReceived() const { return FData ? FData->ReceivedCount() : 0; }

qint64 TFtpClient::DataBytesSent() const { return FData ? FData->SentCount() - FSendOffset : 0; }

// ---- Simple commands ----

void TFtpClient::SendCommand(const QString& CommandLine)
{
    SendExpecting(CommandLine, [](int Code) { return !InRange(Code, 400, 599); });
}

bool TFtpClient::SendExpecting(const QString& CommandLine, const std::function<bool(int Code)>& Expected)
{
    RequireSendable(CommandLine);
    const TCmdType Type = ClassifyCommand(CommandLine);
    SetCanceled(false);
    CheckConnected();
    ReportStatus(1, CommandLine);
    DiscardLeftovers();
    const QString Reply = Transaction(CommandLine);
    if (!Expected(ReplyCode())) {
        ApplyFailureRule(Type, Reply, true);
        return false; // handled: neither an exception nor a success
    }
    if (OnSuccess)
        OnSuccess(Type);
    return true;
}

void TFtpClient::ChangeDirectory(const QString& Directory) { SendCommand(QStringLiteral("CWD ") + Directory); }

void TFtpClient::MakeDirectory(const QString& Directory)
{
    SendExpecting(QStringLiteral("MKD ") + Directory, [](int Code) { return Code == 257; });
}

void TFtpClient::DeleteRemoteFile(const QString& FileName) { SendCommand(QStringLiteral("DELE ") + FileName); }

bool TFtpClient::RenameStep(const QString& CommandLine, int Low, int High)
{
    const bool Taken = SendExpecting(CommandLine, [&](int Code) { return Code == 0 || InRange(Code, Low, High); });
    // A termination ends the wait with no reply: the rename is not known to be done.
    if (Canceled())
        throw EAbortError();
    return Taken;
}

void TFtpClient::RenameRemoteFile(const QString& From, const QString& To)
{
    const QString FromLine = QStringLiteral("RNFR ") + From;
    const QString ToLine = QStringLiteral("RNTO ") + To;
    if (!RenameStep(FromLine, 350, 350))
        return;
    try {
        RenameStep(ToLine, 200, 299);
    } catch (const FTPException& Refusal) {
        // Some servers will not rename onto a file that exists: it goes
        // first, then the rename again.
        if (!Connected() || !InRange(ReplyCode(), 500, 599))
            throw;
        const FTPException Kept = Refusal;
        try {
            DeleteRemoteFile(To);
        } catch (const FTPException&) {
            throw Kept; // nothing there to remove: the refusal stands
        }
        if (RenameStep(FromLine, 350, 350))
            RenameStep(ToLine, 200, 299);
    }
}

void TFtpClient::SetTransferMode(int Mode)
{
    static const QString Types[] = {QStringLiteral("TYPE A"), QStringLiteral("TYPE I"), QStringLiteral("TYPE L 8")};
    if (Mode < 1 || Mode > 3)
        return;
    const QString& Line = Types[Mode - 1];
    if (SendTypeAhead && Connected()) {
        ReportStatus(1, Line);
        FTypeAhead = Line;
        return;
    }
    SendCommand(Line);
    TypeSet(Line);
}

void TFtpClient::TypeSet(const QString& Line)
{
    // Only bytes sent as they are can be counted against a size the server
    // states: ASCII mode may change line ends on the way.
    FImageMode = Line != u"TYPE A" && InRange(ReplyCode(), 200, 299);
}

// ---- The data connection ----

void TFtpClient::PrepareData(TCmdType Type)
{
    DiscardLeftovers();
    const bool Passively = Passive == passiveOn || (Passive == passiveFallback && FActiveRefused);
    if (Passively || !PrepareActive(Type))
        PreparePassive(Type);
}

void TFtpClient::NewDataConnection()
{
    FData = std::make_unique<TAsyncSocket>();
    FData->Tag = Tag;
    FData->Timeout = Timeout;
    FData->Port = 0;
    FData->SetRateLimit(DataRateLimit);
    FDataTimedOut = false;
    FDataResumeFailed = false;
    FAborted = false;
}

bool TFtpClient::PrepareActive(TCmdType Type)
{
    NewDataConnection();
    FDataPassive = false;
    // Only the server may connect: a stranger who reached the announced port
    // first could otherwise feed or take the file data.
    FData->AcceptFrom = PeerAddress();
    // Listen only where the server reaches us, not on every interface.
    const TSocketAddress Local = LocalAddress();
    FData->Listen(true, Local.WithPort(0));
    // PORT unless the control connection runs over IPv6 (also when it has
    // just dropped: the line then only reaches the log).
    const bool OverIPv6 = Local.Family() == AF_INET6 && !Local.IsIPv4();
    const QString Line = OverIPv6 ? QStringLiteral("EPRT ") + EprtArgument(FData->LocalAddress())
                                  : QStringLiteral("PORT ") + PortAddressPart() + FData->PortNumberPart();
    ReportStatus(1, Line);
    const QString Reply = Transaction(Line);
    if (!InRange(ReplyCode(), 301, 599))
        return true;
    if (Passive == passiveFallback && InRange(ReplyCode(), 500, 599)) {
        FallBackToPassive(Reply.trimmed());
        return false;
    }
    ApplyFailureRule(Type, Reply, false);
    return true;
}

void TFtpClient::FallBackToPassive(const QString& Reason)
{
    FActiveRefused = true;
    ReportStatus(1, QStringLiteral("Active mode refused (%1), passive from now on").arg(Reason));
}

void TFtpClient::PreparePassive(TCmdType Type)
{
    NewDataConnection();
    FDataPassive = true;
    // The data connection goes where the control connection goes (the proxy,
    // through one), never to an address the server names: one behind NAT
    // names its private address, a hostile one a third host.
    const TSocketAddress Server = PeerAddress();
    const auto Refuse = [&](const QString& Reply) {
        ApplyFailureRule(Type, Reply, false);
        // Even when handled: there is no port to connect to.
        throw FTPException(Reply);
    };
    if (!FEpsvRefused) {
        ReportStatus(1, QStringLiteral("EPSV"));
        const QString Reply = Transaction(QStringLiteral("EPSV"));
        const std::optional<quint16> Port = ReplyCode() == 229 ? ParseEpsvReply(Reply) : std::nullopt;
        // A 229 that names no usable port counts as a refusal too.
        const bool Refused = ReplyCode() == 229 || ReplyCode() == 522 || InRange(ReplyCode(), 500, 502);
        if (Port && !Server.IsIPv4()) {
            FData->ConnectTo({Server.WithPort(*Port)}); // PASV knows no IPv6
            return;
        }
        if (Port && TryPassiveConnect(Server.WithPort(*Port)))
            return;
        if (!Port && (!Refused || !Server.IsIPv4()))
            Refuse(Reply);
        FEpsvRefused = true;
        ReportStatus(1, QStringLiteral("EPSV refused, using PASV"));
        NewDataConnection();
    }
    ReportStatus(1, QStringLiteral("PASV"));
    const QString Reply = Transaction(QStringLiteral("PASV"));
    const std::optional<TSocketAddress> Announced = ReplyCode() == 227 ? ParsePasvReply(Reply) : std::nullopt;
    if (!Announced)
        Refuse(Reply);
    if (!Announced->SameHost(Server))
        ReportStatus(1, QStringLiteral("PASV reply names %1, connecting to %2 instead").arg(Announced->Text(), Server.Text()));
    FData->ConnectTo({Server.WithPort(Announced->Port())});
}

bool TFtpClient::TryPassiveConnect(const TSocketAddress& Address)
{
    try {
        FData->ConnectTo({Address});
        return true;
    } catch (const ESockError&) {
        if (FData->Canceled() || Canceled())
            throw;
        return false;
    }
}

void TFtpClient::WithFreshSessionOnRefusal(const std::function<void()>& Operation)
{
    FLeftBehindCode = 0;
    try {
        Operation();
    } catch (const Exception& Failure) {
        // A server that demands the reuse of the session refuses a data
        // connection that offered a spent ticket (proftpd's are good for one
        // use, and it sends none on an upload's connection). The refused
        // connection brought fresh tickets: the next one resumes. The 425 is
        // the refusal itself, or, when a large upload was under way and its
        // sending broke off first, the final reply read after it.
        const auto* Refusal = dynamic_cast<const FTPException*>(&Failure);
        const int Code = Refusal ? Refusal->Code() : FLeftBehindCode;
        if (Code != 425 || !FDataResumeFailed || !FTlsSession || !FTlsSession->HasFreshSession() || !Connected())
            throw;
        ReportStatus(1, QStringLiteral("Data connection refused after a full TLS handshake, again with a fresh session"));
        Operation();
    }
}

void TFtpClient::EstablishData(TCmdType Type)
{
    if (FDataPassive)
        StartDataWatch();
    else
        AcceptDataConnection(Type);
    // After the command's preliminary reply: some servers drop a data
    // connection whose handshake comes earlier.
    if (FTlsSession && !Canceled() && !TimedOut()) {
        try {
            ReportStatus(4, FData->StartTls(FTlsSession));
        } catch (const ESockError&) {
            RaiseDataFailure(true);
        }
        FDataResumeFailed = !FData->TlsSessionReused();
    }
}

void TFtpClient::StartDataWatch()
{
    if (Timeout > 0)
        FDataWatch.start(Timeout);
}

void TFtpClient::TouchDataWatch()
{
    if (FDataWatch.isActive())
        FDataWatch.start();
}

void TFtpClient::RaiseDataFailure(bool Accepting)
{
    // After a data time-out the server's side of the session is in an unknown
    // state (it may never answer again), so the control connection goes too.
    if (FDataTimedOut)
        DropControlConnection(Accepting ? QStringLiteral("Accepting Timed Out")
                                        : QStringLiteral("Data Connection Timed Out"));
    throw;
}

void TFtpClient::AcceptDataConnection(TCmdType Type)
{
    StartDataWatch();
    // A server that refuses the transfer after all (425 or 550, say, after a
    // 150) never connects: its reply ends the wait at once.
    bool Refused = false;
    bool Flooded = false;
    pumpUntil([&] {
        if (FData->AsyncDone() || FData->Canceled())
            return true;
        FReplies.Feed(TakeReceived(*this));
        const std::optional<QByteArrayView> Line = FReplies.PeekLine();
        Refused = Line && InRange(LeadingCode(*Line), 400, 599);
        Flooded = FReplies.Size() > MaxReply;
        return Refused || Flooded;
    });
    if (Flooded && !Refused)
        DropControlConnection(QStringLiteral("Reply too long"));
    if (Refused) {
        FFinalReplyDue = false;
        FDataWatch.stop();
        const QString Line = ReadReplyLine().value_or(QString());
        ReportStatus(1, Line);
        ReadContinuation(Line);
        ApplyFailureRule(Type, Line, false);
        StartDataWatch();
    }
    int Handle = -1;
    try {
        Handle = FData->Accept();
    } catch (const ESockError&) {
        // A server that never connects back may well be unable to reach us:
        // the retry goes passive.
        if (FDataTimedOut && Passive == passiveFallback && !FActiveRefused)
            FallBackToPassive(QStringLiteral("no data connection within the time-out"));
        RaiseDataFailure(true);
    }
    FData->AdoptAcceptedSocket(Handle);
    TouchDataWatch();
}

void TFtpClient::RunDataFlow(const std::function<void()>& Flow)
{
    FFlowStopped = false;
    if (OnTransactionStart)
        OnTransactionStart(this);
    const auto Stop = [this] {
        FDataWatch.stop();
        if (OnTransactionStop)
            OnTransactionStop(this);
    };
    try {
        Flow();
    } catch (...) {
        // A local file that cannot be made ends the flow as well: the
        // animation must not go on through the retry pause. An Abort has
        // announced the end already.
        try {
            if (!FFlowStopped)
                Stop();
        } catch (...) {
            // The failure of the flow is the one to report.
        }
        throw;
    }
    Stop();
}

void TFtpClient::AwaitServerEnd()
{
    // Handing the last byte to the kernel is not delivering it: only the
    // server's end of the data connection, after it read ours, says that it
    // has every byte (a reset says it has not). A refusal on the control
    // connection ends the wait early; its reply then fails the transfer.
    FData->FinishSending();
    StartDataWatch();
    bool Flooded = false;
    const TWaitResult Result = pumpUntil([&] {
        if (!FData->Connected() || FData->Canceled())
            return true;
        FReplies.Feed(TakeReceived(*this));
        const std::optional<QByteArrayView> Line = FReplies.PeekLine();
        Flooded = FReplies.Size() > MaxReply;
        return (Line && InRange(LeadingCode(*Line), 400, 599)) || Flooded;
    });
    FDataWatch.stop();
    if (Flooded)
        DropControlConnection(QStringLiteral("Reply too long"));
    if (FDataTimedOut)
        DropControlConnection(QStringLiteral("Data Connection Timed Out"));
    if (Result == TWaitResult::Terminated || FData->Canceled())
        throw EAbortError();
}

void TFtpClient::FailIfDataSkipped()
{
    // The data step was skipped: nothing moved, so the transfer must not be
    // taken for complete (a caller would go on to remove the source).
    if (TimedOut())
        throw Exception(QStringLiteral("Transfer timed out..."));
    if (Canceled())
        throw EAbortError();
}

void TFtpClient::FailIfCutShort(const TAsyncSocket& Data)
{
    // A reset may have thrown away bytes on the way, whatever the reply says.
    if (Data.ResetByPeer())
        throw ESockError(QStringLiteral("Data connection reset by peer"));
}

void TFtpClient::CloseDataConnection()
{
    FDataWatch.stop();
    FData.reset();
    FDigest.reset();
    // An Abort (Cancel, a time-out) ends the transfer at once, as before.
    if (FAborted)
        FFinalReplyDue = false;
    ReadFinalReplyLeftBehind();
}

void TFtpClient::ReadFinalReplyLeftBehind()
{
    if (!FFinalReplyDue)
        return;
    FFinalReplyDue = false;
    if (!Connected() || Canceled() || applicationTerminating())
        return;
    // A server answers as soon as the data connection has closed; one that
    // takes longer leaves its reply to be discarded before the next command.
    const auto Answered = [this] {
        FReplies.Feed(TakeReceived(*this));
        return FReplies.PeekLine().has_value();
    };
    pumpUntil([&] { return Answered() || !Connected() || Canceled(); }, TWaitStart::CheckFirst, 1000);
    if (!Answered())
        return;
    try {
        FReplyBudget.Reset();
        if (const std::optional<QString> Line = ReadReplyLine()) {
            ReportStatus(1, *Line);
            FLeftBehindCode = ReplyCodeOf(*Line);
            ReadContinuation(*Line);
        }
    } catch (...) {
        // A reply too long: the session is closed, and the next attempt logs in again.
    }
}

void TFtpClient::CheckFinalReply(TCmdType Type)
{
    FFinalReplyDue = false;
    FReplyBudget.Reset();
    const std::optional<QString> Line = ReadReplyLine();
    // Canceled, or the program is closing, before the server answered:
    // nothing says that it holds the file.
    if (!Line)
        throw EAbortError();
    const QString& Final = *Line;
    ReportStatus(1, Final);
    ReadContinuation(Final);
    // 426 after a broken transfer, 451 or 552 after a failed write, or one more
    // 1xx line where some servers report a broken data connection: the data
    // did not arrive whole, whatever went through the data connection.
    if (!InRange(ReplyCodeOf(Final), 200, 299))
        ApplyFailureRule(Type, Final, false);
}

void TFtpClient::ReadPreliminaryReply(QString Line, bool UnsupportedCheck)
{
    SetTransferSize(ParseByteCount(Line));
    FStatedSize = ParseStatedSize(Line);
    TReplyFrame Frame;
    while (!Canceled() && !TimedOut() && ReadNextOfReply(Frame, Line)) {
        if (TransferSize() == 0)
            SetTransferSize(ParseByteCount(Line));
        if (!FStatedSize)
            FStatedSize = ParseStatedSize(Line);
        if (InRange(ReplyCode(), 301, 599))
            ApplyFailureRule(transDownload, Line, UnsupportedCheck);
    }
}

void TFtpClient::DrainAfterCancel()
{
    SetCanceled(false);
    QElapsedTimer Since;
    Since.start();
    QByteArray Text;
    for (;;) {
        Text += FReplies.TakeAll();
        Text += TakeReceived(*this);
        if (!Text.isEmpty() || Since.elapsed() > 950 || applicationTerminating())
            break;
        pumpOnce(int(qMax<qint64>(1, 951 - Since.elapsed())));
    }
    ReportStatus(1, BytesToText(Text));
}

// ---- Downloads ----

void TFtpClient::Download(const QString& RemoteFile, const QString& LocalFile)
{
    WithFreshSessionOnRefusal([&] { ReceiveFile(RemoteFile, LocalFile, false); });
}

void TFtpClient::ResumeDownload(const QString& RemoteFile, const QString& LocalFile)
{
    WithFreshSessionOnRefusal([&] { ReceiveFile(RemoteFile, LocalFile, true); });
}

void TFtpClient::ReceiveFile(const QString& RemoteFile, const QString& LocalFile, bool Resume)
{
    const QString Retr = QStringLiteral("RETR ") + RemoteFile;
    RequireSendable(Retr);
    SetCanceled(false);
    CheckConnected();
    const QString Local = LocalFile.isEmpty() ? RemoteFile : LocalFile;
    bool Completed = false;
    {
        TFinally Done{[this] {
            ResumeTransfer = false;
            CloseDataConnection();
            if (Canceled())
                DrainAfterCancel();
        }};
        const qint64 Offset = Resume ? LocalTargetSize(Local) : 0;
        StartDataDigest(Local, Offset);
        PrepareData(transDownload);
        WatchFileData();
        FData->OnPacketRecvd = [this](QObject* Sender) {
            TouchDataWatch();
            if (OnPacketRecvd)
                OnPacketRecvd(Sender);
        };

        ReportStatus(1, Resume ? QStringLiteral("REST ") + Retr : Retr);
        SetTransferSize(0);
        FStatedSize.reset();
        if (Resume) {
            const QString Reply = TransactLine(QStringLiteral("REST ") + QString::number(Offset));
            if (InRange(ReplyCode(), 400, 599))
                ApplyFailureRule(transDownload, Reply, false);
        }
        const QString Reply = TransactLine(Retr);
        if (InRange(ReplyCode(), 301, 599))
            ApplyFailureRule(transDownload, Reply, false);
        ReadPreliminaryReply(Reply, !Resume);
        FFinalReplyDue = true;

        EstablishData(transDownload);
        ResumeTransfer = Resume;
        RunDataFlow([&] {
            if (Canceled() || TimedOut())
                return;
            try {
                FData->CaptureFile(Local);
            } catch (const ESockError&) {
                RaiseDataFailure(false);
            }
        });
        FData->RequestCloseSocket();
        FailIfDataSkipped();
        const qint64 Received = FData->ReceivedCount();
        SetTransferSize(Received);
        ReportStatus(1, QStringLiteral("Received %1 Bytes").arg(Received));
        CheckFinalReply(transDownload);
        FailIfCutShort(*FData);
        // After REST a server may state the whole size or what is left of it.
        if (FImageMode && FStatedSize && Received != *FStatedSize && Offset + Received != *FStatedSize)
            throw Exception(QStringLiteral("Transfer incomplete: %1 bytes received, %2 announced")
                                .arg(Received)
                                .arg(*FStatedSize));
        if (FDigest)
            FDataDigest = FDigest->Hex();
        Completed = true;
    }
    if (Completed && OnSuccess)
        OnSuccess(transDownload);
}

// ---- Uploads ----

void TFtpClient::Upload(const QString& LocalFile, const QString& RemoteFile)
{
    WithFreshSessionOnRefusal([&] { SendLocalFile(QStringLiteral("STOR "), LocalFile, RemoteFile, true); });
}

void TFtpClient::AppendUpload(const QString& LocalFile, const QString& RemoteFile)
{
    WithFreshSessionOnRefusal([&] { SendLocalFile(QStringLiteral("APPE "), LocalFile, RemoteFile, false); });
}

void TFtpClient::SendLocalFile(const QString& Verb, const QString& LocalFile, const QString& RemoteFile,
                               bool ReplaceSendErrors)
{
    const QString Remote = RemoteFile.isEmpty() ? QFileInfo(LocalFile).fileName() : RemoteFile;
    RequireSendable(Verb + Remote);
    SetCanceled(false);
    CheckConnected();
    bool Completed = false;
    {
        TFinally Done{[this] { CloseDataConnection(); }};
        SetTransferSize(qMax<qint64>(0, LocalFileSize(LocalFile) - FSendOffset));
        StartDataDigest(LocalFile, FSendOffset);
        PrepareData(transUpload);
        WatchFileData();
        FData->OnPacketSent = [this](QObject* Sender) {
            TouchDataWatch();
            if (OnPacketSent)
                OnPacketSent(Sender);
        };

        // The status shows which local file goes out, with its folder.
        ReportStatus(1, Verb + (RemoteFile.isEmpty() ? LocalFile : RemoteFile));
        const QString Reply = Transaction(Verb + Remote);
        if (InRange(ReplyCode(), 301, 599))
            ApplyFailureRule(transUpload, Reply, true);
        FFinalReplyDue = true;

        EstablishData(transUpload);
        RunDataFlow([&] {
            if (Canceled() || TimedOut())
                return;
            try {
                FData->SendFile(LocalFile);
            } catch (...) {
                if (FDataTimedOut)
                    RaiseDataFailure(false);
                if (ReplaceSendErrors)
                    throw Exception(QStringLiteral("Transfer failed..."));
                throw;
            }
        });
        // Close gracefully: a reset could throw away the last bytes still in
        // the socket before the server has read them.
        FData->SetLingerOption(false, 0);
        if (!Canceled() && !TimedOut())
            AwaitServerEnd();
        FData->RequestCloseSocket();
        FailIfDataSkipped();
        CheckFinalReply(transUpload);
        FailIfCutShort(*FData);
        if (FDigest)
            FDataDigest = FDigest->Hex();
        Completed = true;
    }
    if (Completed && OnSuccess)
        OnSuccess(transUpload);
}

void TFtpClient::ResumeUpload(const QString& LocalFile, const QString& RemoteFile, qint64 Position)
{
    const QString Remote = RemoteFile.trimmed().isEmpty() ? QFileInfo(LocalFile).fileName() : RemoteFile;
    RequireSendable(QStringLiteral("APPE ") + Remote);
    // The rest goes straight from the source: a copy beside it would fail in
    // a read-only folder, and one left behind would be taken for a new file.
    FSendOffset = qMax<qint64>(0, Position);
    ResumeTransfer = true;
    ResumeOffset = FSendOffset;
    TFinally Reset{[this] {
        FSendOffset = 0;
        ResumeTransfer = false;
        ResumeOffset = 0;
    }};
    AppendUpload(LocalFile, Remote);
}

// ---- Digests ----

void TFtpClient::StartDataDigest(const QString& LocalFile, qint64 Offset)
{
    FDataDigest.clear();
    FDigest.reset();
    if (DataDigestAlgorithm == TDigestAlgorithm::None)
        return;
    FDigest = std::make_unique<TDataDigest>(DataDigestAlgorithm);
    // A resumed transfer moves only the rest: the part before it is read
    // once, so the digest covers the file from its start.
    if (Offset > 0)
        FDigest->AddFilePrefix(LocalFile, Offset);
}

void TFtpClient::WatchFileData()
{
    if (FDigest)
        FData->OnFileData = [this](const char* Bytes, qint64 Size) { FDigest->Add(Bytes, Size); };
}

QStringList TFtpClient::AnnouncedCommand(const QString& Verb, const QString& Line)
{
    // A command the server did not announce is never sent.
    if (!FFeatures.Has(Verb))
        throw Exception(QStringLiteral("The server did not announce %1").arg(Verb));
    RequireSendable(Line);
    SetCanceled(false);
    CheckConnected();
    DiscardLeftovers();
    ReportStatus(1, Line);
    const QStringList Reply = TransactReply(Line, 1);
    if (Canceled())
        throw EAbortError();
    if (!InRange(ReplyCode(), 200, 299))
        throw FTPException(Reply.first());
    return Reply;
}

QString TFtpClient::ServerDigest(const QString& RemoteFile, const TDigestCommand& Command)
{
    // OPTS HASH comes with the HASH feature, once a session for each algorithm.
    if (!Command.HashName.isEmpty() && FHashChosen != Command.HashName) {
        AnnouncedCommand(Command.Verb, QStringLiteral("OPTS HASH ") + Command.HashName);
        FHashChosen = Command.HashName;
    }
    const QStringList Reply = AnnouncedCommand(Command.Verb, Command.Verb + u' ' + RemoteFile);
    // Servers may send a line or more while they compute; the digest ends the reply.
    const std::optional<QString> Digest = ParseDigestReply(Reply.last(), Command);
    if (!Digest)
        throw Exception(QStringLiteral("No %1 digest in the reply: %2").arg(DigestName(Command.Algorithm), Reply.last().trimmed()));
    return *Digest;
}

QDateTime TFtpClient::ModificationTime(const QString& RemoteFile)
{
    const QString Last = AnnouncedCommand(QStringLiteral("MDTM"), QStringLiteral("MDTM ") + RemoteFile).last();
    const std::optional<QDateTime> When = ParseFtpTime(QStringView(Last).mid(4).trimmed());
    if (!When)
        throw Exception(QStringLiteral("No time in the reply: ") + Last.trimmed());
    return *When;
}

void TFtpClient::SetModificationTime(const QString& RemoteFile, const QDateTime& When)
{
    AnnouncedCommand(QStringLiteral("MFMT"), QStringLiteral("MFMT ") + FtpTimeText(When) + u' ' + RemoteFile);
}
