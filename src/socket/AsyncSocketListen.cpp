// Listening for and accepting one incoming connection, and the texts of the
// FTP PORT argument.
#include "AsyncSocket.h"

#include "AsyncSelect.h"
#include "EventPump.h"
#include "NativeSocket.h"


// Waits for one incoming connection and can make the accepted socket this object's own, with small
// helpers for socket options and addresses. Listen has to run before Accept, because it binds the
// socket, registers for FdAccept and clears the FAsyncDone flag that Accept waits on. Accept
// returns a bare handle that belongs to the caller until AdoptAcceptedSocket takes it over and
// closes the listening socket.
void TAsyncSocket::Listen(bool LookupMessageMode, const TSocketAddress& Local)
{
    ReportStatus(8, QStringLiteral("Listening"));
    if (Port < 0 || Port > 65535)
        throw ERangeError();
    FRemoteAddress = Local.IsEmpty() ? TSocketAddress::Any(AF_INET) : Local;
    // Port 0 lets the system choose a free port, which PortNumberPart can read back after the
    // bind.
    FRemoteAddress.SetPort(quint16(Port));
    UseFamily(FRemoteAddress.Family());
    FAsyncDone = false;
    // Errors of bind and listen show up as an Accept that waits until canceled.
    NativeSocket::Bind(FSocket, FRemoteAddress);
    FSelect->Select(FSocket, FdAccept, LookupMessageMode ? MsgAsyncDone : MsgSocketEvent);
    if (NativeSocket::Listen(FSocket, 1))
        FSelect->MarkListening();
}

int TAsyncSocket::Accept()
{
    for (;;) {
        pumpUntil([this] { return FAsyncDone || FCanceled; });
        if (applicationTerminating())
            FCanceled = true;
        if (FCanceled)
            throw ESockError(QStringLiteral("Accepting Canceled"));
        if (!FLastResultOK)
            throw ESockError(QStringLiteral("Error creating Data Connection"));
        ReportStatus(4, QStringLiteral("Accepting"));

        TSocketAddress Peer;
        const int Handle = NativeSocket::Accept(FSocket, &Peer);
        FSelect->AcceptNext();
        if (Handle < 0)
            throw ERangeError();
        FRemoteAddress = Peer;
        // An empty AcceptFrom admits a peer from any host.
        if (!AcceptFrom.IsEmpty() && !Peer.SameHost(AcceptFrom)) {
            // Not the peer we expect: refuse it and keep waiting.
            NativeSocket::Close(Handle);
            // Without this reset the pump would return at once and Accept would run with no new
            // connection announced.
            FAsyncDone = false;
            FConnected = false;
            continue;
        }
        // A cancel can arrive after the wait, for instance from a status handler. The new handle
        // is closed here because no caller would receive it.
        if (FCanceled) {
            NativeSocket::Close(Handle);
            FCanceled = false;
            throw EAbortError();
        }
        return Handle;
    }
}

void TAsyncSocket::AdoptAcceptedSocket(int Handle)
{
    const int Listening = FSocket;
    FSelect->Select(-1, 0, MsgSocketEvent);
    FSocket = Handle;
    // The comparison keeps the socket just adopted from being closed when both numbers are equal.
    if (Listening >= 0 && Listening != Handle)
        NativeSocket::Close(Listening);
    FSelect->Select(FSocket, FdAllEvents, MsgSocketEvent);
    FSelect->MarkConnected();
}

QString TAsyncSocket::PortAddressPart() const
{
    // A socket without an address (closed meanwhile) shows 0,0,0,0.
    const TSocketAddress Local = LocalAddress();
    return (Local.IsEmpty() ? TSocketAddress::Any(AF_INET) : Local).Text().replace(u'.', u',');
}

QString TAsyncSocket::PortNumberPart() const
{
    const int LocalPort = LocalAddress().Port();
    // High byte first, then low byte: port 50000 gives ",195,80", since 195 * 256 + 80 = 50000.
    return QString::asprintf(",%d,%d", LocalPort / 256, LocalPort % 256);
}

void TAsyncSocket::SetLingerOption(bool On, int Seconds)
{
    if (FSocket >= 0)
        NativeSocket::SetLinger(FSocket, On, Seconds);
}

void TAsyncSocket::SetKeepAlive(int IdleSeconds, int IntervalSeconds)
{
    if (FSocket >= 0)
        NativeSocket::SetKeepAlive(FSocket, IdleSeconds, IntervalSeconds);
}

TSocketAddress TAsyncSocket::PeerAddress() const
{
    return NativeSocket::PeerAddress(FSocket);
}

TSocketAddress TAsyncSocket::LocalAddress() const
{
    return NativeSocket::LocalAddress(FSocket);
}
