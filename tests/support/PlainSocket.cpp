/*
 * Wraps a non-blocking TCP descriptor so that callers see blocking calls with a time limit.
 * Accepting, sending and receiving first go through waitFor(), which polls in short slices and
 * checks the stop flag between them, then make the system call and wait again if the kernel was
 * not ready after all. Bytes that readLine() reads past a line end stay in buffer_, which
 * receive() and readAll() drain before they touch the socket. A failed listenOn() or connectTo()
 * yields an object whose valid() is false, and the destructor closes whatever is still open.
 */
#include "PlainSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace kolbrex::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds pollSlice{20}; // how soon a stop flag is seen

// An IPv4 or IPv6 literal with a port, as the kernel takes it.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    sockaddr* raw() { return reinterpret_cast<sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
    auto& v4() { return reinterpret_cast<sockaddr_in&>(storage); }
    auto& v6() { return reinterpret_cast<sockaddr_in6&>(storage); }
    quint16 port() { return ntohs(family() == AF_INET6 ? v6().sin6_port : v4().sin_port); }
    std::string text()
    {
        char buffer[INET6_ADDRSTRLEN] = {};
        const void* bytes = family() == AF_INET6 ? static_cast<void*>(&v6().sin6_addr) : &v4().sin_addr;
        return inet_ntop(family(), bytes, buffer, sizeof buffer) ? buffer : "";
    }
};

// A colon selects IPv6. Names such as localhost fail, as inet_pton() takes only numeric addresses.
bool toAddress(const std::string& text, quint16 port, Address& out)
{
    out = {};
    if (text.find(':') != std::string::npos) {
        out.v6().sin6_family = AF_INET6;
        out.v6().sin6_port = htons(port);
        out.length = sizeof(sockaddr_in6);
        return inet_pton(AF_INET6, text.c_str(), &out.v6().sin6_addr) == 1;
    }
    out.v4().sin_family = AF_INET;
    out.v4().sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return inet_pton(AF_INET, text.c_str(), &out.v4().sin_addr) == 1;
}

// Non-blocking, so that a call after poll() cannot hang; close-on-exec keeps the descriptor out of
// programs that the tests start.
int newSocket(int family)
{
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

void noDelay(int fd)
{
    // Replies sent byte by byte must leave as separate segments.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Must run right after the failed call, before anything else can change errno.
PlainSocket::Result fromErrno()
{
    return errno == EPIPE || errno == ECONNRESET ? PlainSocket::Result::Closed : PlainSocket::Result::Error;
}

} // namespace

PlainSocket::PlainSocket(PlainSocket&& other) noexcept
{
    *this = std::move(other);
}

// Closes its own descriptor first and leaves other with -1, so each descriptor has one owner.
// Read-ahead bytes move along; the stop flag is only pointed to and must outlive both objects.
PlainSocket& PlainSocket::operator=(PlainSocket&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        stop_ = other.stop_;
    }
    return *this;
}

bool PlainSocket::isLoopback(const std::string& address)
{
    Address a;
    if (!toAddress(address, 0, a))
        return false;
    return a.family() == AF_INET6 ? IN6_IS_ADDR_LOOPBACK(&a.v6().sin6_addr) : (ntohl(a.v4().sin_addr.s_addr) >> 24) == 127;
}

PlainSocket PlainSocket::listenOn(const std::string& address, quint16 port, int backlog)
{
    Address a;
    if (!isLoopback(address) || !toAddress(address, port, a))
        return {};
    PlainSocket s(newSocket(a.family()));
    if (!s.valid() || ::bind(s.fd_, a.raw(), a.length) != 0 || ::listen(s.fd_, backlog) != 0)
        return {};
    return s;
}

PlainSocket PlainSocket::connectTo(const std::string& address, quint16 port, std::chrono::milliseconds timeout,
                                   const std::string& source, const std::atomic<bool>* stop)
{
    Address to;
    if (!isLoopback(address) || !toAddress(address, port, to))
        return {};
    PlainSocket s(newSocket(to.family()));
    s.stop_ = stop;
    if (!s.valid())
        return {};
    if (!source.empty()) {
        Address from;
        if (!isLoopback(source) || !toAddress(source, 0, from) || from.family() != to.family()
            || ::bind(s.fd_, from.raw(), from.length) != 0)
            return {};
    }
    // A non-blocking connect usually reports EINPROGRESS. The poll wakes on success and failure
    // alike, so SO_ERROR has to tell which it was.
    if (::connect(s.fd_, to.raw(), to.length) != 0) {
        if (errno != EINPROGRESS || s.waitFor(POLLOUT, timeout) != Result::Ok)
            return {};
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return {};
    }
    noDelay(s.fd_);
    return s;
}

// The listener closes on return, which frees the port for the caller to bind; 0 means that
// listening failed.
quint16 PlainSocket::freePort()
{
    PlainSocket s = listenOn();
    return s.localPort();
}

quint16 PlainSocket::localPort() const
{
    Address a;
    // In and out: the kernel needs to know the room available and writes back the length used.
    a.length = sizeof a.storage;
    if (fd_ < 0 || getsockname(fd_, a.raw(), &a.length) != 0)
        return 0;
    return a.port();
}

std::string PlainSocket::peerAddress() const
{
    Address a;
    a.length = sizeof a.storage;
    if (fd_ < 0 || getpeername(fd_, a.raw(), &a.length) != 0)
        return {};
    return a.text();
}

void PlainSocket::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

void PlainSocket::reset()
{
    if (fd_ >= 0) {
        // On with a zero linger time: close() then discards unsent data and sends RST.
        const linger abortive{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    close();
}

void PlainSocket::shutdownWrite()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

// The stop flag is checked before the time limit, so it wins even when no time is left. With a
// limit of 0 and no stop, this returns TimedOut without polling.
PlainSocket::Result PlainSocket::waitFor(short events, std::chrono::milliseconds timeout)
{
    if (fd_ < 0)
        return Result::Error;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (stop_ && stop_->load())
            return Result::Stopped;
        // With 50 ms and no event, the polls last about 20, 20 and 10 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return Result::TimedOut;
        pollfd p{fd_, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min(left, pollSlice).count()));
        if (n > 0)
            return Result::Ok; // errors and hang-ups surface in the call that follows
        if (n < 0 && errno != EINTR)
            return Result::Error;
    }
}

PlainSocket::Result PlainSocket::accept(PlainSocket& accepted, std::chrono::milliseconds timeout)
{
    for (;;) {
        if (const Result r = waitFor(POLLIN, timeout); r != Result::Ok)
            return r;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            noDelay(fd);
            accepted = PlainSocket(fd);
            accepted.stop_ = stop_;
            return Result::Ok;
        }
        // The client may be gone between poll() and accept4(); that only means waiting for the
        // next one.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
            return Result::Error;
    }
}

// The limit starts anew after each partial write, so it bounds a standstill and not the whole
// transfer. MSG_NOSIGNAL turns SIGPIPE into EPIPE, which fromErrno() reports as Closed.
PlainSocket::Result PlainSocket::sendAll(std::string_view bytes, std::chrono::milliseconds timeout)
{
    while (!bytes.empty()) {
        if (const Result r = waitFor(POLLOUT, timeout); r != Result::Ok)
            return r;
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            bytes.remove_prefix(static_cast<std::size_t>(n));
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return fromErrno();
    }
    return Result::Ok;
}

PlainSocket::Result PlainSocket::receive(std::string& out, std::size_t max, std::chrono::milliseconds timeout)
{
    if (!buffer_.empty()) {
        const std::size_t n = std::min(max, buffer_.size());
        out.append(buffer_, 0, n);
        buffer_.erase(0, n);
        return Result::Ok;
    }
    return receiveMore(out, max, timeout);
}

// max must be above 0, since a recv() of no bytes returns 0 and would pass for end of stream.
PlainSocket::Result PlainSocket::receiveMore(std::string& out, std::size_t max, std::chrono::milliseconds timeout)
{
    for (;;) {
        if (const Result r = waitFor(POLLIN, timeout); r != Result::Ok)
            return r;
        const std::size_t old = out.size();
        out.resize(old + max);
        const ssize_t n = ::recv(fd_, out.data() + old, max, MSG_DONTWAIT);
        // Drops the unused room again; on failure out is back at its old length.
        out.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0)
            return Result::Ok;
        if (n == 0)
            return Result::Closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return fromErrno();
    }
}

// One deadline covers the whole line. On a time-out or close, an unfinished line stays in buffer_
// and line keeps its old value.
PlainSocket::Result PlainSocket::readLine(std::string& line, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            // In "220 ok" CR LF "331" the LF is at 7 and the CR at 6: line gets 6 characters, 8
            // are erased and "331" stays.
            line.assign(buffer_, 0, end > 0 && buffer_[end - 1] == '\r' ? end - 1 : end);
            buffer_.erase(0, end + 1);
            return Result::Ok;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (const Result r = receiveMore(buffer_, 4096, std::max(left, std::chrono::milliseconds(0))); r != Result::Ok)
            return r;
    }
}

// Here end of stream is the success; on other results out keeps what arrived so far.
PlainSocket::Result PlainSocket::readAll(std::string& out, std::chrono::milliseconds timeout)
{
    for (;;) {
        const Result r = receive(out, 65536, timeout);
        if (r == Result::Closed)
            return Result::Ok;
        if (r != Result::Ok)
            return r;
    }
}

PlainSocket::Result PlainSocket::waitReadable(std::chrono::milliseconds timeout)
{
    return buffer_.empty() ? waitFor(POLLIN, timeout) : Result::Ok;
}

// POLLIN would fire on unread data, so this asks for POLLRDHUP, which the peer's close or write
// shutdown raises.
PlainSocket::Result PlainSocket::waitPeerClosed(std::chrono::milliseconds timeout)
{
    return waitFor(POLLRDHUP, timeout);
}

const char* toString(PlainSocket::Result result)
{
    switch (result) {
    case PlainSocket::Result::Ok:
        return "ok";
    case PlainSocket::Result::Closed:
        return "closed by the peer";
    case PlainSocket::Result::TimedOut:
        return "timed out";
    case PlainSocket::Result::Stopped:
        return "stopped";
    case PlainSocket::Result::Error:
        return "socket error";
    }
    return "";
}

} // namespace kolbrex::test
