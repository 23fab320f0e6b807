/*
 * Wraps the Linux socket calls and turns their errno values into WinSock numbers. A failing call
 * usually ends in Fail, which passes errno through WinsockError into the shared variable Last,
 * where LastError finds it; ErrorText goes the other way, from number to text. Success leaves Last
 * alone, so it is meaningful only right after a reported failure. PendingError,
 * UnacknowledgedBytes and the two address queries answer through their results and do not touch
 * Last.
 */
#include "NativeSocket.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace NativeSocket {

namespace {
quint16 Last = 0;
}

quint16 WinsockError(int Errno)
{
    switch (Errno) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case EAGAIN: return WouldBlock; // EWOULDBLOCK is the same value on Linux
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return NotASocket;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    // Errors without a WinSock counterpart keep their own number: errno 2 becomes 10002. Such a
    // number can coincide with a translated one, which ErrorText has to sort out.
    default: return quint16(10000 + Errno);
    }
}

quint16 LastError()
{
    return Last;
}

quint16 SetLastErrorFromErrno(int Errno)
{
    Last = WinsockError(Errno);
    return Last;
}

// Inverts WinsockError by trying errno values in turn. For 10061, errno 61 matches through the
// default case but is skipped by the second test, so the search goes on to ECONNREFUSED.
QString ErrorText(quint16 Code)
{
    // The numbers come from errno values. A WinSock name (10061 for
    // ECONNREFUSED) wins over 10000 + errno, which may mean another error.
    for (int Errno = 1; Errno < 200; ++Errno)
        if (WinsockError(Errno) == Code && Code != 10000 + Errno)
            return QString::fromLocal8Bit(std::strerror(Errno));
    // Reached when no translated name matched, as for 10002, and also for 10004, where EINTR is
    // itself errno 4.
    if (Code > 10000)
        return QString::fromLocal8Bit(std::strerror(Code - 10000));
    return QStringLiteral("error %1").arg(Code);
}

namespace {
bool Fail()
{
    // Must run directly after the failed call, before another call can overwrite errno. The false
    // result lets callers chain it with ||.
    SetLastErrorFromErrno(errno);
    return false;
}
} // namespace

int CreateTcp(int Family)
{
    // Setting the flags in the call itself leaves no moment in which a child process started by
    // another thread could inherit the descriptor.
    const int Fd = ::socket(Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Fd < 0)
        Fail();
    return Fd;
}

bool Close(int Fd)
{
    // On Linux the descriptor is released even when close reports EINTR.
    return ::close(Fd) == 0 || errno == EINTR || Fail();
}

bool Connect(int Fd, const TSocketAddress& Address)
{
    // True does not yet mean connected: the outcome of a connect in progress is read with
    // PendingError once the socket becomes writable.
    return ::connect(Fd, Address.Native(), Address.NativeLength()) == 0
        || errno == EINPROGRESS || Fail();
}

bool Bind(int Fd, const TSocketAddress& Address)
{
    return ::bind(Fd, Address.Native(), Address.NativeLength()) == 0 || Fail();
}

bool Listen(int Fd, int Backlog)
{
    return ::listen(Fd, Backlog) == 0 || Fail();
}

int Accept(int Fd, TSocketAddress* Peer)
{
    sockaddr_storage Address{};
    socklen_t Length = sizeof Address;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
    // requested again here.
    const int Result = ::accept4(Fd, reinterpret_cast<sockaddr*>(&Address), &Length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (Result < 0)
        Fail();
    else if (Peer)
        *Peer = TSocketAddress(reinterpret_cast<const sockaddr*>(&Address), Length);
    return Result;
}

qint64 Send(int Fd, const char* Data, qint64 Size)
{
    // May accept fewer than Size bytes; the caller must send the rest. A broken pipe is recorded
    // as 10058.
    const ssize_t Result = ::send(Fd, Data, size_t(Size), MSG_NOSIGNAL);
    if (Result < 0)
        Fail();
    return Result;
}

qint64 Receive(int Fd, char* Data, qint64 Size)
{
    // For a non-zero Size, 0 means the peer has ended its stream; that is no error, and Last stays
    // as it was.
    const ssize_t Result = ::recv(Fd, Data, size_t(Size), 0);
    if (Result < 0)
        Fail();
    return Result;
}

qint64 SendFile(int Fd, int FileFd, qint64 Offset, qint64 Size)
{
    // sendfile has no MSG_NOSIGNAL: a peer that reset the connection would
    // end the process with SIGPIPE, unless the program handles it itself.
    static const bool PipeSignalHandled = [] {
        // Checked once, at the first call; a handler the program has installed by then stays in
        // place.
        struct sigaction Current {};
        if (::sigaction(SIGPIPE, nullptr, &Current) == 0 && Current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)PipeSignalHandled;
    // sendfile advances this copy, not the file's own position. After 1000 bytes sent from Offset
    // 4096, the caller must pass 5096 next.
    off_t Position = off_t(Offset);
    const ssize_t Result = ::sendfile(Fd, FileFd, &Position, size_t(Size));
    // Not recorded in Last, since the caller is expected to fall back to reading and sending.
    if (Result < 0 && (errno == EINVAL || errno == ENOSYS))
        return CannotSendFile;
    if (Result < 0)
        Fail();
    return Result;
}

quint16 PendingError(int Fd)
{
    int Error = 0;
    socklen_t Length = sizeof Error;
    // Reading SO_ERROR also clears it, so a second call can return 0. If the query itself fails,
    // its errno is the answer.
    if (::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0)
        Error = errno;
    return WinsockError(Error);
}

bool SetLinger(int Fd, bool On, int Seconds)
{
    // On with 0 seconds makes close drop unsent data and reset the connection.
    const linger Value{On ? 1 : 0, Seconds};
    return ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Value, sizeof Value) == 0 || Fail();
}

bool ShutdownSend(int Fd)
{
    // Receiving still works afterwards, so the peer's remaining data can be read.
    return ::shutdown(Fd, SHUT_WR) == 0 || Fail();
}

qint64 UnacknowledgedBytes(int Fd)
{
    int Count = 0;
    // The count also includes bytes still queued here and not yet sent.
    return ::ioctl(Fd, SIOCOUTQ, &Count) == 0 ? Count : 0;
}

bool SetKeepAlive(int Fd, int IdleSeconds, int IntervalSeconds)
{
    const int On = 1;
    // Stops at the first option that fails, so errno belongs to that one; options set before it
    // stay set.
    return (::setsockopt(Fd, SOL_SOCKET, SO_KEEPALIVE, &On, sizeof On) == 0
            && ::setsockopt(Fd, IPPROTO_TCP, TCP_KEEPIDLE, &IdleSeconds, sizeof IdleSeconds) == 0
            && ::setsockopt(Fd, IPPROTO_TCP, TCP_KEEPINTVL, &IntervalSeconds, sizeof IntervalSeconds) == 0)
        || Fail();
}

TSocketAddress LocalAddress(int Fd)
{
    sockaddr_storage Address{};
    socklen_t Length = sizeof Address;
    if (Fd < 0 || ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
        return {};
    return TSocketAddress(reinterpret_cast<const sockaddr*>(&Address), Length);
}

TSocketAddress PeerAddress(int Fd)
{
    sockaddr_storage Address{};
    socklen_t Length = sizeof Address;
    // Also fails, and so gives an empty address, while the socket is not connected.
    if (Fd < 0 || ::getpeername(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
        return {};
    return TSocketAddress(reinterpret_cast<const sockaddr*>(&Address), Length);
}

} // namespace NativeSocket
