// Listening for and accepting one incoming connection, and the texts of the
// FTP PORT argument.
#include "AsyncSocket.h"

#include "AsyncSelect.h"
#include "EventPump.h"
#include "NativeSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

void TAsyncSocket::Listen(bool LookupMessageMode)
{
    ReportStatus(8, QStringLiteral("Listening"));
    if (Port < 0 || Port > 65535)
        throw ERangeError();
    FRemoteAddress = {};
    FRemoteAddress.sin_family = AF_INET;
    FRemoteAddress.sin_addr.s_addr = ::inet_addr("0.0.0.0");
    FRemoteAddress.sin_port = htons(quint16(Port));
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

        sockaddr_in Peer{};
        const int Handle = NativeSocket::Accept(FSocket, &Peer);
        FSelect->AcceptNext();
        if (Handle < 0)
            throw ERangeError();
        FRemoteAddress = Peer;
        if (AcceptFrom != 0 && Peer.sin_addr.s_addr != AcceptFrom) {
            // Not the peer we expect: refuse it and keep waiting.
            NativeSocket::Close(Handle);
            FAsyncDone = false;
            FConnected = false;
            continue;
        }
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
    if (Listening >= 0 && Listening != Handle)
        NativeSocket::Close(Listening);
    FSelect->Select(FSocket, FdAllEvents, MsgSocketEvent);
    FSelect->MarkConnected();
}

namespace {

sockaddr_in LocalAddressOf(int Fd)
{
    sockaddr_in Address{};
    if (Fd >= 0)
        NativeSocket::LocalAddress(Fd, &Address);
    return Address;
}

} // namespace

QString TAsyncSocket::PortAddressPart() const
{
    const sockaddr_in Address = LocalAddressOf(FSocket);
    char Text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &Address.sin_addr, Text, sizeof Text);
    return QString::fromLatin1(Text).replace(u'.', u',');
}

QString TAsyncSocket::PortNumberPart() const
{
    const int LocalPort = ntohs(LocalAddressOf(FSocket).sin_port);
    return QString::asprintf(",%d,%d", LocalPort / 256, LocalPort % 256);
}

void TAsyncSocket::SetLingerOption(bool On, int Seconds)
{
    if (FSocket >= 0)
        NativeSocket::SetLinger(FSocket, On, Seconds);
}

quint32 TAsyncSocket::PeerAddress() const
{
    sockaddr_in Peer{};
    socklen_t Length = sizeof Peer;
    if (FSocket < 0 || ::getpeername(FSocket, reinterpret_cast<sockaddr*>(&Peer), &Length) != 0)
        return 0;
    return Peer.sin_addr.s_addr;
}
