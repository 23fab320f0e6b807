// Host resolution, connect, disconnect, closing and the time-out routines.
#include "AsyncSocket.h"

#include "AsyncSelect.h"
#include "EventPump.h"
#include "NativeSocket.h"
#include "TlsStream.h"

#include <QHostInfo>


namespace {

// Turns a host name into addresses, tries them in turn until one connects, and closes the socket
// again. The calls look synchronous, but every wait runs the event pump until a flag such as
// FAsyncDone, FTimedOut or FCanceled changes, so handlers can alter the object in the middle of a
// method. Connect resolves first and hands on FResolved with the port filled in, while ConnectTo
// starts from addresses its caller already has; both end in ConnectToAddresses.
constexpr quint16 HostNotFound = 11001; // WSAHOST_NOT_FOUND
// This value and the next are compared with NativeSocket::LastError(), so its results have to use
// WinSock numbering on Linux too.
constexpr quint16 AlreadyConnecting = 10037; // WSAEALREADY
constexpr quint16 ConnectionAborted = 10053; // WSAECONNABORTED

// The addresses of a lookup that IPVersion allows, in the resolver's order.
QList<TSocketAddress> UsableAddresses(const QHostInfo& Info, int IPVersion)
{
    QList<TSocketAddress> Usable;
    for (const QHostAddress& Address : Info.addresses()) {
        const TSocketAddress Candidate(Address, 0);
        if (Candidate.IsEmpty() || Candidate.SameHost(TSocketAddress::Any(Candidate.Family())))
            continue;
        // With IPVersion 0 neither test applies. For one IPv6 address followed by two IPv4 ones, 0
        // keeps all three, while 4 skips the first and stops after the second.
        if ((IPVersion == 4 && Candidate.Family() != AF_INET) || (IPVersion == 6 && Candidate.Family() != AF_INET6))
            continue;
        Usable << Candidate;
        if (IPVersion != 0)
            break; // one address, as a single-family lookup always gave
    }
    return Usable;
}

} // namespace

void TAsyncSocket::ResolveHost()
{
    ReportStatus(8, QStringLiteral("Resolve Host"));
    const QString Name = Proxy.isEmpty() ? Host : Proxy;
    FResolved.clear();
    if (!IsHostText(Name)) {
        FRemoteAddress = {}; // no host: Connect reports it as an invalid one
        return;
    }
    const TSocketAddress Literal = TSocketAddress::Parse(Name);
    if (!Literal.IsEmpty()) {
        // The wildcard address names no host: "Null Remote Address".
        FRemoteAddress = Literal.SameHost(TSocketAddress::Any(Literal.Family())) ? TSocketAddress() : Literal;
        if (!FRemoteAddress.IsEmpty())
            FResolved << FRemoteAddress;
        return;
    }
    FRemoteAddress = {};

    TimerOn();
    FAsyncDone = false;
    AbortLookup();
    FLookupAddresses.clear();
    FLookupId = QHostInfo::lookupHost(Name, this, [this](const QHostInfo& Info) {
        if (Info.lookupId() != FLookupId)
            return;
        FLookupId = -1;
        if (Info.error() == QHostInfo::NoError)
            FLookupAddresses = UsableAddresses(Info, IPVersion);
        // Not "no such name", but the resolver failing (EAI_AGAIN and the like).
        FLookupFailedForNow = Info.error() == QHostInfo::UnknownError ? Info.errorString() : QString();
        const quint16 Error = FLookupAddresses.isEmpty() ? HostNotFound : 0;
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
    if (!FLookupFailedForNow.isEmpty())
        throw ESockError(QStringLiteral("Host Lookup Failed: ") + FLookupFailedForNow);
    if (!FLastResultOK || FLookupAddresses.isEmpty())
        throw EHostNotFound(QStringLiteral("Host Lookup Failed"));

    FResolved = FLookupAddresses;
    FRemoteAddress = FResolved.front();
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
        } catch (const EHostNotFound&) {
            // No address: the invalid host's handler may name another.
        }
        if (FRemoteAddress.IsEmpty()) {
            if (Retries > 0 || !OnInvalidHost)
                throw EHostNotFound(QStringLiteral("Null Remote Address"));
            bool Handled = false;
            OnInvalidHost(Handled);
            if (!Handled)
                throw EHostNotFound(QStringLiteral("Null Remote Address"));
            ++Retries;
        }
    } while (!applicationTerminating() && !FCanceled && FRemoteAddress.IsEmpty());

    if (applicationTerminating())
        FCanceled = true;
    if (FCanceled) {
        try {
            Disconnect();
        } catch (...) {
        }
        throw ESockError(QStringLiteral("Connection Canceled"));
    }

    const quint16 TargetPort = quint16(Proxy.isEmpty() ? Port : ProxyPort);
    QList<TSocketAddress> Targets = FResolved;
    for (TSocketAddress& Target : Targets)
        Target.SetPort(TargetPort);
    ConnectToAddresses(Targets);
}

void TAsyncSocket::ConnectTo(const QList<TSocketAddress>& Addresses)
{
    ReportStatus(8, QStringLiteral("Connecting"));
    FCanceled = false;
    if (FConnected)
        throw ESockError(QStringLiteral("Already connected"));
    if (Addresses.isEmpty())
        throw EHostNotFound(QStringLiteral("Null Remote Address"));
    ConnectToAddresses(Addresses);
}

// Returns only when connected without a time-out or cancel; otherwise it runs OnConnectionFailed
// and throws. If the first of three addresses uses up the whole time-out, the other two are not
// tried.
void TAsyncSocket::ConnectToAddresses(const QList<TSocketAddress>& Targets)
{
    // One time-out covers every address tried.
    TimerOn();
    for (qsizetype Index = 0; Index < Targets.size(); ++Index) {
        FRemoteAddress = Targets[Index];
        if (Index == 0)
            UseFamily(FRemoteAddress.Family());
        else
            ReopenSocket(FRemoteAddress.Family()); // a socket whose connect failed is spent
        FAsyncDone = false;
        // Reset for each address, since the failure of the previous one would otherwise end the
        // wait below at once.
        FLastResultOK = true;
        // The outcome always arrives as the connect event, also when the call
        // fails at once (as a non-blocking connect on WinSock would report it).
        bool Started = NativeSocket::Connect(FSocket, FRemoteAddress);
        // Linux answers the first connect after a failed one on the same socket
        // with ECONNABORTED, reporting the old failure; the socket is usable again.
        if (!Started && NativeSocket::LastError() == ConnectionAborted)
            Started = NativeSocket::Connect(FSocket, FRemoteAddress);
        // An immediate failure is posted as a message with the event in the low half and the error
        // in the upper half, so it is handled inside the pump like a late one.
        if (Started || NativeSocket::LastError() == AlreadyConnecting)
            FSelect->ConnectStarted();
        else
            PostMessage(MsgSocketEvent, FdConnect | (quint32(NativeSocket::LastError()) << 16));

        pumpUntil([this] { return FConnected || FTimedOut || FCanceled || !FLastResultOK; },
                  TWaitStart::PassFirst);
        // The test for the last index also keeps Targets[Index + 1] below within the list.
        if (FConnected || FTimedOut || FCanceled || applicationTerminating() || Index + 1 == Targets.size())
            break;
        ReportStatus(1, QStringLiteral("Trying next address %1 after: %2")
                            .arg(Targets[Index + 1].Text(), NativeSocket::ErrorText(FConnectError)));
    }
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

int TAsyncSocket::ReleaseSocket()
{
    if (!FConnected || FSocket < 0)
        throw ESockError(QStringLiteral("Not Connected"));
    if (ReceiveBufferSize() > 0 || FTls)
        throw ESockError(QStringLiteral("Socket in use"));
    FSelect->Select(-1, 0, MsgSocketEvent);
    const int Fd = FSocket;
    // Its new owner ends the session in order: no reset on close.
    NativeSocket::SetLinger(Fd, false, 0);
    FSocket = -1;
    FConnected = false;
    OpenSocket(FResetOnClose, FSocketFamily);
    return Fd;
}

void TAsyncSocket::Disconnect()
{
    ReportStatus(8, QStringLiteral("Disconnecting"));
    RequestCloseSocket();
}

void TAsyncSocket::RequestCloseSocket()
{
    ReportStatus(1, QStringLiteral("Request Close Socket"));
    // Cleared even when there is no socket, because waits such as those in ReadLn and CaptureFile
    // end on it.
    FConnected = false;
    if (FSocket < 0)
        return;

    // Notifications are detached while the descriptor is still open, since the system may give a
    // closed number to another socket.
    FSelect->Select(-1, 0, MsgSocketEvent);
    FTls.reset();
    // A failed close takes this early exit, so neither OnDisconnect nor the reopening below runs.
    if (!NativeSocket::Close(FSocket)) {
        Abort();
        ErrorManager(NativeSocket::WouldBlock);
        return;
    }
    // Set before the handler runs, so a Disconnect called from OnDisconnect returns early instead
    // of closing the same descriptor twice.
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
    // Clears the result of an earlier wait, which would otherwise end the next pump immediately.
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
    // Set before Abort, so that code run by it or woken after it can already see that time ran
    // out.
    FTimedOut = true;
    Abort();
}
