// Host resolution, connect, disconnect, closing and the time-out routines.
#include "AsyncSocket.h"

#include "AsyncSelect.h"
#include "EventPump.h"
#include "NativeSocket.h"
#include "TlsStream.h"

#include <QHostInfo>

#include <arpa/inet.h>

namespace {

constexpr quint16 HostNotFound = 11001; // WSAHOST_NOT_FOUND
constexpr quint16 AlreadyConnecting = 10037; // WSAEALREADY
constexpr quint16 ConnectionAborted = 10053; // WSAECONNABORTED

quint32 FirstIPv4(const QHostInfo& Info)
{
    for (const QHostAddress& Address : Info.addresses()) {
        bool IsIPv4 = false;
        const quint32 Value = Address.toIPv4Address(&IsIPv4);
        if (IsIPv4 && Value != 0)
            return htonl(Value);
    }
    return 0;
}

} // namespace

void TAsyncSocket::ResolveHost()
{
    ReportStatus(8, QStringLiteral("Resolve Host"));
    const QString Name = Proxy.isEmpty() ? Host : Proxy;
    // A dotted address needs no lookup (255.255.255.255 is the parser's
    // failure value and so goes to the lookup).
    const in_addr_t Dotted = ::inet_addr(Name.toUtf8().constData());
    FRemoteAddress.sin_addr.s_addr = Dotted;
    if (Dotted != INADDR_NONE)
        return;

    FRemoteAddress.sin_addr.s_addr = 0;
    TimerOn();
    FAsyncDone = false;
    AbortLookup();
    FLookupAddress = 0;
    FLookupId = QHostInfo::lookupHost(Name, this, [this](const QHostInfo& Info) {
        if (Info.lookupId() != FLookupId)
            return;
        FLookupId = -1;
        FLookupAddress = Info.error() == QHostInfo::NoError ? FirstIPv4(Info) : 0;
        const quint16 Error = FLookupAddress != 0 ? 0 : HostNotFound;
        HandleSocketMessage(MsgAsyncDone, quint32(Error) << 16);
    });

    pumpUntil([this] { return FAsyncDone || FTimedOut || FCanceled; }, TWaitStart::PassFirst);
    if (applicationTerminating())
        FCanceled = true;
    TimerOff();
    if (FTimedOut || FCanceled)
        AbortLookup();
    if (FTimedOut)
        throw ESockError(QStringLiteral("Host Lookup Timed Out"));
    if (FCanceled)
        throw ESockError(QStringLiteral("Host Lookup Canceled"));
    if (!FLastResultOK)
        throw ESockError(QStringLiteral("Host Lookup Failed"));

    FRemoteAddress.sin_addr.s_addr = FLookupAddress;
    if (OnHostResolved)
        OnHostResolved(this);
}

void TAsyncSocket::AbortLookup()
{
    if (FLookupId >= 0)
        QHostInfo::abortHostLookup(FLookupId);
    FLookupId = -1;
}

void TAsyncSocket::Connect()
{
    ReportStatus(8, QStringLiteral("Connecting"));
    FCanceled = false;
    if (FConnected)
        throw ESockError(QStringLiteral("Already connected"));

    int Retries = 0;
    do {
        try {
            ResolveHost();
        } catch (const ESockError& E) {
            if (E.Message() == QLatin1String("Host Lookup Timed Out")
                || E.Message() == QLatin1String("Host Lookup Canceled"))
                throw;
            // "Host Lookup Failed": the address stays 0.
        }
        if (FRemoteAddress.sin_addr.s_addr == 0) {
            if (Retries > 0 || !OnInvalidHost)
                throw ESockError(QStringLiteral("Null Remote Address"));
            bool Handled = false;
            OnInvalidHost(Handled);
            if (!Handled)
                throw ESockError(QStringLiteral("Null Remote Address"));
            ++Retries;
        }
    } while (!applicationTerminating() && !FCanceled && FRemoteAddress.sin_addr.s_addr == 0);

    if (applicationTerminating())
        FCanceled = true;
    if (FCanceled) {
        try {
            Disconnect();
        } catch (...) {
        }
        throw ESockError(QStringLiteral("Connection Canceled"));
    }

    FRemoteAddress.sin_family = AF_INET;
    FRemoteAddress.sin_port = htons(quint16(Proxy.isEmpty() ? Port : ProxyPort));
    FAsyncDone = false;
    FLastResultOK = true;
    // The outcome always arrives as the connect event, also when the call
    // fails at once (as a non-blocking connect on WinSock would report it).
    bool Started = NativeSocket::Connect(FSocket, FRemoteAddress);
    // Linux answers the first connect after a failed one on the same socket
    // with ECONNABORTED, reporting the old failure; the socket is usable again.
    if (!Started && NativeSocket::LastError() == ConnectionAborted)
        Started = NativeSocket::Connect(FSocket, FRemoteAddress);
    if (Started || NativeSocket::LastError() == AlreadyConnecting)
        FSelect->ConnectStarted();
    else
        PostMessage(MsgSocketEvent, FdConnect | (quint32(NativeSocket::LastError()) << 16));

    TimerOn();
    pumpUntil([this] { return FConnected || FTimedOut || FCanceled || !FLastResultOK; },
              TWaitStart::PassFirst);
    TimerOff();
    if (applicationTerminating())
        FCanceled = true;
    if (!FTimedOut && !FCanceled && FLastResultOK)
        return;

    if (OnConnectionFailed)
        OnConnectionFailed(this);
    if (FTimedOut)
        throw ESockError(QStringLiteral("Connection Timed Out"));
    if (FCanceled)
        throw ESockError(QStringLiteral("Connection Canceled"));
    throw ESockError(QStringLiteral("Connection Failed"));
}

void TAsyncSocket::Disconnect()
{
    ReportStatus(8, QStringLiteral("Disconnecting"));
    RequestCloseSocket();
}

void TAsyncSocket::RequestCloseSocket()
{
    ReportStatus(1, QStringLiteral("Request Close Socket"));
    FConnected = false;
    if (FSocket < 0)
        return;

    FSelect->Select(-1, 0, MsgSocketEvent);
    FTls.reset();
    if (!NativeSocket::Close(FSocket)) {
        Abort();
        ErrorManager(NativeSocket::WouldBlock);
        return;
    }
    FSocket = -1;
    // The fresh socket is opened even when an OnDisconnect handler raises.
    try {
        if (OnDisconnect)
            OnDisconnect(this);
    } catch (...) {
        if (!FDestroying)
            OpenSocket(false);
        throw;
    }
    if (!FDestroying)
        OpenSocket(false);
}

void TAsyncSocket::TimerOn()
{
    ReportStatus(8, QStringLiteral("Timer On"));
    FTimedOut = false;
    if (Timeout < 0)
        throw ERangeError();
    FTimer->SetInterval(quint32(Timeout));
    FTimer->SetEnabled(true);
}

void TAsyncSocket::TimerOff()
{
    ReportStatus(8, QStringLiteral("Timer Off"));
    FTimer->SetEnabled(false);
}

void TAsyncSocket::TimerTriggered()
{
    ReportStatus(8, QStringLiteral("Timer Triggered"));
    TimerOff();
    FTimedOut = true;
    Abort();
}
