// Asynchronous select on the Qt event loop: watches one socket descriptor with
// QSocketNotifiers and reports the six socket events (read, write,
// out-of-band, accept, connect, close) to a handler, like WinSock's
// WSAAsyncSelect did with window messages.
//
// Notifiers are level-triggered, so a notifier is enabled only when its event
// can be meaningful: read/close on a connected socket, accept on a listening
// one (once per incoming connection until AcceptNext), connect while a
// connect is pending, write only after a send would have blocked. A notifier
// that fires again while the handler of this socket runs (nested event
// processing) is switched off until the handler returns, so it cannot spin;
// what is still pending is reported afterwards.
#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

class QObject;
class QSocketNotifier;

enum TSocketEvent : int {
    FdRead = 1,
    FdWrite = 2,
    FdOob = 4,
    FdAccept = 8,
    FdConnect = 16,
    FdClose = 32,
    FdAllEvents = 63
};

class TAsyncSelect {
public:
    // Handler(Message, Param): Param's low 16 bits the event, high 16 bits the error.
    using THandler = std::function<void(int Message, quint32 Param)>;

    TAsyncSelect(QObject* Context, THandler Handler);
    ~TAsyncSelect();

    // Reports the events in Mask for Fd as Message; replaces the earlier
    // registration. Mask 0 (or Fd -1) stops all reports.
    void Select(int Fd, int Mask, int Message);
    // A non-blocking connect is under way: report its completion.
    void ConnectStarted();
    // A send would have blocked: report the next write readiness.
    void WantWrite();
    // The socket listens now: report incoming connections.
    void MarkListening();
    // The pending connection was taken: report the next one.
    void AcceptNext();
    // The socket is a connected stream (an accepted connection), even if the
    // peer has already reset it.
    void MarkConnected();
    // Reads wait for a rate limit: no read or close reports until released.
    void HoldReading(bool Hold);

private:
    void Update();
    bool Suspend();
    void Readable();
    void Writable();
    void Report(int Event, quint16 Error);

    THandler FHandler;
    std::unique_ptr<QSocketNotifier> FReadNotifier;
    std::unique_ptr<QSocketNotifier> FWriteNotifier;
    std::shared_ptr<bool> FAlive;
    int FFd = -1;
    int FMask = 0;
    int FMessage = 0;
    bool FStream = false;      // connected: read and close are meaningful
    bool FListening = false;
    bool FAcceptReported = false;
    bool FConnecting = false;
    bool FWantWrite = false;
    bool FReadHeld = false;
    int FDispatching = 0;
    bool FSuspended = false;
};
