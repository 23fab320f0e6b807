// The socket core: construction and destruction, status reporting, errors,
// cancellation and the dispatch of the component's messages.
#include "AsyncSocket.h"

#include "AsyncSelect.h"
#include "ByteQueue.h"
#include "NativeSocket.h"
#include "RateGate.h"
#include "SocketMessage.h"
#include "TlsStream.h"

#include <QCoreApplication>
#include <QtDebug>

#include <atomic>

#include <sys/resource.h>

namespace {

// Components live on several threads when sessions run side by side.
std::atomic<int> Users{0};

// Keeps the message numbers for the component's events.
const bool MessageTypesReserved = [] {
    // registerEventType returns the requested number when it is free and another one otherwise.
    // The messages use their fixed numbers either way, so a clash only warns.
    for (int Type : {MsgSocketEvent, MsgAsyncDone, MsgWriteMore, MsgReadMore})
        if (QEvent::registerEventType(Type) != Type)
            qWarning("TAsyncSocket: event type %d is already in use", Type);
    return true;
}();

QStringList StartupFacts()
{
    rlimit Files{};
    ::getrlimit(RLIMIT_NOFILE, &Files);
    // An unlimited or very high limit is capped at 65535; a soft limit of 1024 is shown as 1024.
    const quint64 MaxSockets = qMin<quint64>(Files.rlim_cur, 65535);
    return {QStringLiteral("Version= 1.1"),
            QStringLiteral("High Version= 2.2"),
            QStringLiteral("Description= Linux sockets on Qt %1").arg(QString::fromLatin1(qVersion())),
            QStringLiteral("System= Running"),
            QStringLiteral("Max Sockets= %1").arg(MaxSockets),
            QStringLiteral("Max Udp pack size= 65507")};
}

} // namespace

int TAsyncSocket::WinsockUsers()
{
    return Users;
}

TAsyncSocket::TAsyncSocket(QObject* Owner)
    : QObject(Owner),
      FSelect(std::make_unique<TAsyncSelect>(
          this, [this](int Message, quint32 Param) { HandleSocketMessage(Message, Param); })),
      FReceiveBuffer(std::make_unique<TByteQueue>()),
      FSendQueue(std::make_unique<TByteQueue>()),
      FRate(std::make_unique<TRateGate>([this] { ResumeAfterRateLimit(); }))
{
    Q_UNUSED(MessageTypesReserved);
    // ReportLevel is still 0 and no handler is set during construction, so the level 8 reports
    // made here return at once.
    ReportStatus(8, QStringLiteral("Create"));
    FTimer = new TThreadTimer(this);
    FTimer->SetEnabled(false);
    FTimer->SetOnTimer([this](QObject*) { TimerTriggered(); });
    InitializeWinsock();
}

TAsyncSocket::~TAsyncSocket()
{
    ReportStatus(8, QStringLiteral("Destroy"));
    try {
        Abort();
    } catch (...) {
    }
    Cancel();
    AbortLookup();
    FTimer->SetEnabled(false);
    // Must come before the close, which would otherwise open a fresh socket for an object that is
    // going away.
    FDestroying = true;
    try {
        RequestCloseSocket();
        --Users;
    } catch (...) {
        // A failed close was already reported through OnError; a destructor
        // cannot raise it.
    }
}

void TAsyncSocket::InitializeWinsock()
{
    ReportStatus(8, QStringLiteral("Initializing Winsock"));
    // Only the component that raises the count from 0 to 1 gets the facts; the SocketInfo of those
    // created beside it stays empty.
    if (++Users == 1)
        FSocketInfo = StartupFacts();
    try {
        OpenSocket(true);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the count is
        // taken back here.
        --Users;
        throw ESockError(QStringLiteral("Initializaton of windows sockets failed"));
    }
}

void TAsyncSocket::OpenSocket(bool FirstSocket, int Family)
{
    FSocket = NativeSocket::CreateTcp(Family);
    if (FSocket < 0) {
        // Raises by itself for other codes; the throw below covers 10035 and 10038, which it lets
        // pass, so no negative handle gets beyond this point.
        ErrorManager(NativeSocket::WouldBlock);
        throw ESockError(QStringLiteral("Unknown Error No. %1").arg(NativeSocket::LastError()));
    }
    // Only the first socket resets its connection on close instead of draining it.
    if (FirstSocket && !NativeSocket::SetLinger(FSocket, true, 0)) {
        NativeSocket::Close(FSocket);
        FSocket = -1;
        throw ESockError(QStringLiteral("Unknown Error No. %1").arg(NativeSocket::LastError()));
    }
    FSocketFamily = Family;
    // Remembered so that ReopenSocket can give the replacement the same linger setting.
    FResetOnClose = FirstSocket;
    FSelect->Select(FSocket, FdAllEvents, MsgSocketEvent);
}

void TAsyncSocket::ReopenSocket(int Family)
{
    // The system may give the new socket the number just freed. Select would then see an unchanged
    // descriptor and keep the old connection's flags, so the registration is moved to -1 first.
    // This also stops the notifiers before their descriptor is closed.
    FSelect->Select(-1, 0, MsgSocketEvent);
    if (FSocket >= 0)
        NativeSocket::Close(FSocket);
    FSocket = -1;
    OpenSocket(FResetOnClose, Family);
}

void TAsyncSocket::UseFamily(int Family)
{
    // An open socket of the right family is kept; a switch from IPv4 to IPv6, for instance, needs
    // a new one, since a socket's family is fixed when it is created.
    if (FSocket < 0 || FSocketFamily != Family)
        ReopenSocket(Family);
}

void TAsyncSocket::Abort() {}

void TAsyncSocket::Cancel()
{
    FCanceled = true;
    ReportStatus(8, QStringLiteral("Canceling"));
}

void TAsyncSocket::CheckConnected()
{
    bool FirstPass = true;
    while (!FConnected) {
        if (!FirstPass || !OnConnectionRequired)
            throw Exception(QStringLiteral("Not Connected"));
        bool Handled = false;
        OnConnectionRequired(Handled);
        if (!Handled)
            throw Exception(QStringLiteral("Not Connected"));
        // The loop tests FConnected again after the handler. One that sets Handled without a
        // connection being there is not asked twice: the second pass raises.
        FirstPass = false;
    }
}

void TAsyncSocket::ReportStatus(quint8 Level, const QString& Text)
{
    // With ReportLevel 7 a level 8 text is dropped entirely, and StatusText keeps the earlier one.
    if (int(Level) > ReportLevel)
        return;
    FStatusText = Text;
    if (!OnStatus)
        return;
    try {
        // A copy, because a handler that causes another report changes FStatusText while this text
        // may still be in use.
        const QString Status = FStatusText;
        OnStatus(this, Status);
    } catch (...) {
    }
}

void TAsyncSocket::LookupErrorMessage(quint16 Code, QString& Text)
{
    if (Code == NativeSocket::NotASocket)
        return;
    ReportStatus(8, QStringLiteral("Looking Up Error Message") + Text);
    if (Code != 0 && Text.isEmpty())
        Text = QStringLiteral("Unknown Error No. %1").arg(Code);
}

QString TAsyncSocket::ErrorManager(quint16 ToleratedCode)
{
    ReportStatus(16, QStringLiteral("Checking Error In Error Manager"));
    FLastError = NativeSocket::LastError();
    if (FLastError == ToleratedCode)
        return {};
    QString Text;
    LookupErrorMessage(quint16(FLastError), Text);
    if (OnError)
        OnError(this, quint16(FLastError), Text);
    // For 10038 OnError has already been called, with an empty text, but nothing is raised and the
    // caller goes on.
    if (FLastError != NativeSocket::NotASocket)
        throw ESockError(Text);
    return Text;
}

// N counts from 1. In "192,168,1" with N = 2, the comma at 3 sets Field to 2 and Start to 4, and
// the comma at 7 ends the field, giving "168". N = 3 finds no further comma and takes the rest,
// "1"; N = 4 gives an empty text, just as an empty field does.
QString TAsyncSocket::DelimitedField(const QString& Text, QChar Delimiter, int N)
{
    int Field = 1;
    qsizetype Start = 0;
    for (qsizetype I = 0; I < Text.size(); ++I) {
        if (Text[I] != Delimiter)
            continue;
        if (Field == N)
            return Text.mid(Start, I - Start);
        ++Field;
        Start = I + 1;
    }
    return Field == N ? Text.mid(Start) : QString();
}

void TAsyncSocket::PostMessage(int Message, quint32 Param)
{
    // The event queue takes ownership of the event, so it has to be on the heap. It is delivered
    // from the event loop later, not within this call.
    QCoreApplication::postEvent(this, new TMessageEvent(Message, Param));
}

bool TAsyncSocket::event(QEvent* Event)
{
    const int Type = Event->type();
    // The range test relies on the four message numbers being consecutive, and the cast on events
    // of these types being TMessageEvent objects. Reports from FSelect do not pass through here;
    // they call HandleSocketMessage directly.
    if (Type >= MsgSocketEvent && Type <= MsgReadMore) {
        HandleSocketMessage(Type, static_cast<TMessageEvent*>(Event)->Param);
        return true;
    }
    return QObject::event(Event);
}

void TAsyncSocket::HandleSocketMessage(int Message, quint32 Param)
{
    // Nothing raised by handlers, events or streams may leave the dispatch.
    try {
        const quint16 Event = quint16(Param & 0xFFFF);
        // Only these two messages carry an error code. The others leave the last result as it was.
        if (Message == MsgSocketEvent || Message == MsgAsyncDone)
            FLastResultOK = (Param >> 16) == 0;
        switch (Message) {
        case MsgSocketEvent:
            switch (Event) {
            case FdRead:
                ReadToStream();
                break;
            case FdWrite:
                WriteFromStream();
                break;
            case FdAccept:
                FConnected = true;
                if (OnAccept)
                    OnAccept(this);
                break;
            case FdConnect:
                // Becomes 0 on success. A failed connect only leaves its code here and
                // FLastResultOK false; no callback fires from this case.
                FConnectError = quint16(Param >> 16);
                if (FLastResultOK) {
                    FConnected = true;
                    if (OnConnect)
                        OnConnect(this);
                }
                break;
            case FdClose:
                // An end while bytes we sent are still unacknowledged: the
                // peer stopped before it had them all.
                if (NativeSocket::IsBrokenConnection(quint16(Param >> 16))
                    || NativeSocket::UnacknowledgedBytes(FSocket) > 0)
                    FResetByPeer = true;
                // Bytes still unread in the socket have to be fetched before RequestCloseSocket
                // closes the descriptor, or they would be lost. The unacknowledged count above
                // needs the open descriptor too.
                DrainBeforeClose();
                FConnected = false;
                RequestCloseSocket();
                break;
            default:
                break;
            }
            break;
        case MsgAsyncDone:
            FAsyncDone = true;
            if (Event == FdAccept) {
                FConnected = true;
                if (OnDisconnect)
                    OnDisconnect(this);
            }
            break;
        case MsgWriteMore:
            WriteFromStream();
            break;
        case MsgReadMore:
            ReadToStream();
            break;
        default:
            break;
        }
    } catch (...) {
    }
}
