/*
 * Keeps two notifiers on one descriptor in step with a handful of flags and turns their
 * activations into handler calls. The owner's calls change the flags and end in Update, which
 * works out afresh which notifier may fire. An activation goes to Readable or Writable, which
 * finds out what it means and hands one event to Report. Report drops what the mask does not ask
 * for and calls the handler, which may call back into this object or even destroy it.
 */
#include "AsyncSelect.h"

#include "NativeSocket.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <sys/socket.h>

TAsyncSelect::TAsyncSelect(QObject* Context, THandler Handler)
    : FHandler(std::move(Handler)),
      FReadNotifier(std::make_unique<QSocketNotifier>(QSocketNotifier::Read)),
      FWriteNotifier(std::make_unique<QSocketNotifier>(QSocketNotifier::Write)),
      FAlive(std::make_shared<bool>(true))
{
    FReadNotifier->setEnabled(false);
    FWriteNotifier->setEnabled(false);
    QObject::connect(FReadNotifier.get(), &QSocketNotifier::activated, Context, [this] { Readable(); });
    QObject::connect(FWriteNotifier.get(), &QSocketNotifier::activated, Context, [this] { Writable(); });
}

TAsyncSelect::~TAsyncSelect()
{
    *FAlive = false;
}

void TAsyncSelect::Select(int Fd, int Mask, int Message)
{
    // Registering the same descriptor again keeps its connecting, stream and listening state; only
    // the mask, the message and the accept report start over.
    if (Fd != FFd) {
        FReadNotifier->setEnabled(false);
        FWriteNotifier->setEnabled(false);
        FReadNotifier->setSocket(Fd);
        FWriteNotifier->setSocket(Fd);
        FFd = Fd;
        // A descriptor starts out neither connected nor listening; its owner
        // says when that changes.
        FConnecting = false;
        FWantWrite = false;
        FReadHeld = false;
        FStream = false;
        FListening = false;
    }
    FMask = Fd < 0 ? 0 : Mask;
    FMessage = Message;
    FAcceptReported = false;
    Update();
}

void TAsyncSelect::ConnectStarted()
{
    FConnecting = true;
    Update();
}

void TAsyncSelect::WantWrite()
{
    FWantWrite = true;
    Update();
}

void TAsyncSelect::MarkListening()
{
    FListening = FFd >= 0 && !FStream;
    AcceptNext();
}

void TAsyncSelect::AcceptNext()
{
    FAcceptReported = false;
    Update();
}

void TAsyncSelect::MarkConnected()
{
    FStream = FFd >= 0;
    Update();
}

void TAsyncSelect::HoldReading(bool Hold)
{
    FReadHeld = Hold;
    Update();
}

void TAsyncSelect::Update()
{
    const bool Idle = FFd < 0 || FSuspended;
    // FdClose alone is enough to watch for reading, since the end of a stream shows up as
    // readability.
    const bool Read = !Idle
        && ((FListening && !FAcceptReported && (FMask & FdAccept))
            || (FStream && !FReadHeld && (FMask & (FdRead | FdClose))));
    const bool Write = !Idle
        && ((FConnecting && (FMask & FdConnect)) || (FStream && FWantWrite && (FMask & FdWrite)));
    if (FReadNotifier->isEnabled() != Read)
        FReadNotifier->setEnabled(Read);
    if (FWriteNotifier->isEnabled() != Write)
        FWriteNotifier->setEnabled(Write);
}

bool TAsyncSelect::Suspend()
{
    // Reported again while the handler of an earlier event runs (it processes
    // events in a nested wait): keep quiet until it returns instead of spinning.
    if (FDispatching == 0)
        return false;
    FSuspended = true;
    Update();
    return true;
}

void TAsyncSelect::Readable()
{
    if (Suspend())
        return;
    if (FListening) {
        // Reported once; the connection stays queued until it is accepted.
        FAcceptReported = true;
        Report(FdAccept, 0);
        return;
    }
    char Byte;
    // Peeking leaves the byte queued for the handler's own read, while the result tells data from
    // the end of the stream.
    const ssize_t Peeked = ::recv(FFd, &Byte, 1, MSG_PEEK);
    if (Peeked > 0) {
        Report(FdRead, 0);
    } else if (Peeked < 0 && (errno == EAGAIN || errno == EINTR)) {
        Update();
    } else {
        // End of stream or a broken connection: nothing more will be readable.
        const quint16 Error = Peeked == 0 ? 0 : NativeSocket::WinsockError(errno);
        // An ended stream stays readable, so without this the Update after the report would switch
        // the notifier on again and it would fire endlessly.
        FStream = false;
        Report(FdClose, Error);
    }
}

void TAsyncSelect::Writable()
{
    if (Suspend())
        return;
    if (FConnecting) {
        FConnecting = false;
        // Writability says only that the attempt is over; the pending error tells whether it
        // succeeded.
        const quint16 Error = NativeSocket::PendingError(FFd);
        FStream = Error == 0;
        Report(FdConnect, Error);
    } else if (FWantWrite) {
        // Cleared before the report: a handler whose next send blocks calls WantWrite again, and
        // clearing it afterwards would lose that request.
        FWantWrite = false;
        Report(FdWrite, 0);
    } else {
        Update();
    }
}

void TAsyncSelect::Report(int Event, quint16 Error)
{
    if (!(FMask & Event)) {
        Update();
        return;
    }
    // This copy outlives the object, so after a handler that destroyed it the flag can still be
    // read and no member is touched.
    const std::shared_ptr<bool> Alive = FAlive;
    ++FDispatching;
    // A refused connect (10061) travels as 10061 * 65536 + 16: the error above, FdConnect below.
    FHandler(FMessage, quint32(Event) | (quint32(Error) << 16));
    if (!*Alive)
        return;
    // With nested reports only the outermost return lifts the suspension.
    if (--FDispatching == 0)
        FSuspended = false;
    Update();
}
