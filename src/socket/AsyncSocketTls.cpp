// TLS on the component's own socket: the handshake under the connect
// time-out, and the orderly end of what this side sends.
#include "AsyncSocket.h"

#include "AsyncSelect.h"
#include "EventPump.h"
#include "NativeSocket.h"
#include "TlsStream.h"

QString TAsyncSocket::StartTls(std::shared_ptr<TTlsContext> Context)
{
    ReportStatus(8, QStringLiteral("Starting TLS"));
    FTlsFailure.clear();
    FTlsEnded = false;
    FTlsCloseNotify = false;
    FReadWaitsForWrite = false;
    FWriteWaitsForRead = false;
    QString Failure;
    try {
        if (!FConnected)
            throw ESockError(QStringLiteral("TLS handshake failed: not connected"));
        FTls = std::make_unique<TTlsStream>(std::move(Context), FSocket);
        // The first step sends the client's hello; the socket's notifications
        // drive the rest.
        ContinueHandshake();
        TimerOn();
        pumpUntil([this] { return !FTls || !FTls->Handshaking() || !FTlsFailure.isEmpty() || !FConnected
                                  || FTimedOut || FCanceled; });
        TimerOff();
        if (applicationTerminating())
            FCanceled = true;
        QString Reason = FTlsFailure;
        if (FTimedOut)
            Reason = QStringLiteral("timed out");
        else if (FCanceled)
            Reason = QStringLiteral("canceled");
        else if (Reason.isEmpty() && (!FTls || !FConnected))
            Reason = QStringLiteral("the connection closed");
        if (!Reason.isEmpty())
            throw ESockError(QStringLiteral("TLS handshake failed: ") + Reason);
        Failure = FTls->Verify();
        if (Failure.isEmpty())
            return FTls->Description();
    } catch (const ESockError&) {
        // Nothing more may go over a connection whose handshake failed.
        RequestCloseSocket();
        throw;
    }
    // Nothing more may go over a connection that is not trusted, not even a
    // goodbye.
    RequestCloseSocket();
    throw ETlsTrustError(Failure);
}

bool TAsyncSocket::TlsSessionReused() const
{
    return FTls && FTls->SessionReused();
}

void TAsyncSocket::FinishSending()
{
    if (!FConnected)
        return;
    ReportStatus(8, QStringLiteral("Finishing"));
    if (FTls) {
        TTlsStream::TState State = TTlsStream::TState::Ok;
        pumpUntil(
            [&] {
                if (!FTls || !FConnected || FCanceled)
                    return true;
                State = FTls->SendCloseNotify();
                if (State == TTlsStream::TState::WantWrite)
                    FSelect->WantWrite();
                return State != TTlsStream::TState::WantWrite;
            },
            TWaitStart::CheckFirst, Timeout > 0 ? Timeout : -1);
        if (!FTls || !FConnected || State != TTlsStream::TState::Ok)
            return;
    }
    NativeSocket::ShutdownSend(FSocket);
}
