// A blocking TCP socket on loopback (127.0.0.0/8 or ::1), with every wait bounded by a
// time-out and, optionally, by a stop flag. Used by the test servers and as
// a plain client in tests; independent of the project's own socket layer.
#pragma once

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace kolbrex::test {

class PlainSocket {
public:
    enum class Result { Ok, Closed, TimedOut, Stopped, Error };

    PlainSocket() = default;
    explicit PlainSocket(int fd) : fd_(fd) {}
    ~PlainSocket() { close(); }
    PlainSocket(PlainSocket&& other) noexcept;
    PlainSocket& operator=(PlainSocket&& other) noexcept;

    // Only 127.0.0.0/8 and ::1 are accepted as addresses; anything else is refused.
    static bool isLoopback(const std::string& address);
    // A listening socket on address:port (port 0: the system picks one).
    static PlainSocket listenOn(const std::string& address = "127.0.0.1", quint16 port = 0, int backlog = 8);
    // Connects to address:port, first binding to source when it is not empty.
    static PlainSocket connectTo(const std::string& address, quint16 port, std::chrono::milliseconds timeout,
                                 const std::string& source = {}, const std::atomic<bool>* stop = nullptr);
    // A loopback port that was free a moment ago.
    static quint16 freePort();

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    quint16 localPort() const;
    std::string peerAddress() const;
    void close();
    // Closes with a reset (RST) instead of an orderly close.
    void reset();
    void shutdownWrite();
    // Every wait below also ends (Result::Stopped) once *stop is true.
    void setStop(const std::atomic<bool>* stop) { stop_ = stop; }

    Result accept(PlainSocket& accepted, std::chrono::milliseconds timeout);
    Result sendAll(std::string_view bytes, std::chrono::milliseconds timeout);
    // Up to max bytes, appended to out; Closed at end of stream.
    Result receive(std::string& out, std::size_t max, std::chrono::milliseconds timeout);
    // One line without its CR LF (or LF); bytes after it stay buffered.
    Result readLine(std::string& line, std::chrono::milliseconds timeout);
    // Everything until the peer closes.
    Result readAll(std::string& out, std::chrono::milliseconds timeout);
    // Readable data, end of stream or an error (without consuming anything).
    Result waitReadable(std::chrono::milliseconds timeout);
    // Ok once the peer has closed or reset the connection, even with unread data.
    Result waitPeerClosed(std::chrono::milliseconds timeout);

private:
    Result receiveMore(std::string& out, std::size_t max, std::chrono::milliseconds timeout); // bypasses buffer_
    Result waitFor(short events, std::chrono::milliseconds timeout);

    int fd_ = -1;
    std::string buffer_; // read ahead of readLine
    const std::atomic<bool>* stop_ = nullptr;
};

const char* toString(PlainSocket::Result result);

} // namespace kolbrex::test
