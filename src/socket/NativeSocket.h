// Thin layer over the BSD socket calls. Every call that fails records the
// error as the process-wide last socket error, in WinSock numbering (10000 +
// the BSD number: 10035 would block, 10038 not a socket, 10061 refused, ...).
#pragma once

#include "SocketAddress.h"

#include <QString>
#include <QtGlobal>
#include <sys/socket.h>
#include <sys/types.h>

namespace NativeSocket {

constexpr quint16 Interrupted = 10004; // WSAEINTR
constexpr quint16 WouldBlock = 10035;  // WSAEWOULDBLOCK
constexpr quint16 NotASocket = 10038;  // WSAENOTSOCK
constexpr quint16 ConnectionAborted = 10053; // WSAECONNABORTED
constexpr quint16 ConnectionReset = 10054;   // WSAECONNRESET
constexpr quint16 TimedOut = 10060;          // WSAETIMEDOUT
// A connection that ended with one of these was cut, not closed in order.
constexpr bool IsBrokenConnection(quint16 Error)
{
    return Error == ConnectionAborted || Error == ConnectionReset || Error == TimedOut;
}

// The WinSock number of an errno value.
quint16 WinsockError(int Errno);
// The last error of a failed call, like WSAGetLastError.
quint16 LastError();
// Records Errno (translated) as the last error and returns the translation.
quint16 SetLastErrorFromErrno(int Errno);
// The system's text for a WinSock number ("Connection refused").
QString ErrorText(quint16 Code);

// A non-blocking, close-on-exec TCP socket of the family (AF_INET or
// AF_INET6); -1 on failure.
int CreateTcp(int Family = AF_INET);
bool Close(int Fd);
// Starts a non-blocking connect; true when it completed or is in progress.
bool Connect(int Fd, const TSocketAddress& Address);
bool Bind(int Fd, const TSocketAddress& Address);
bool Listen(int Fd, int Backlog);
// Accepts one pending connection as a non-blocking, close-on-exec socket.
int Accept(int Fd, TSocketAddress* Peer);
// Bytes sent or received; -1 on error (see LastError). Send never raises SIGPIPE.
qint64 Send(int Fd, const char* Data, qint64 Size);
qint64 Receive(int Fd, char* Data, qint64 Size);
// Hands up to Size bytes of the file FileFd, from Offset on, to the socket
// without copying them through the program (sendfile). Bytes sent, or -1 on
// error (see LastError), or CannotSendFile when this file cannot be sent
// this way: the caller then reads and sends it itself.
constexpr qint64 CannotSendFile = -2;
qint64 SendFile(int Fd, int FileFd, qint64 Offset, qint64 Size);
// The pending error of a socket (SO_ERROR), translated; 0 for none.
quint16 PendingError(int Fd);
bool SetLinger(int Fd, bool On, int Seconds);
// Closes the sending half: the peer reads the end of the stream.
bool ShutdownSend(int Fd);
// Bytes sent that the peer has not acknowledged yet (0 when unknown).
qint64 UnacknowledgedBytes(int Fd);
// TCP keepalive: the first probe after IdleSeconds without traffic, then one
// every IntervalSeconds.
bool SetKeepAlive(int Fd, int IdleSeconds, int IntervalSeconds);
// Empty addresses when the query fails.
TSocketAddress LocalAddress(int Fd);
TSocketAddress PeerAddress(int Fd);

} // namespace NativeSocket
