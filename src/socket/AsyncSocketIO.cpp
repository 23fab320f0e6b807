// Buffered I/O: the read and write handlers, queued sends, block and line
// reads, transactions, and streaming a file out or in.
#include "AsyncSocket.h"

#include "AsyncSelect.h"
#include "ByteQueue.h"
#include "ByteText.h"
#include "EventPump.h"
#include "FileSendPath.h"
#include "Finally.h"
#include "LocalFile.h"
#include "NativeSocket.h"
#include "RateGate.h"
#include "SocketMessage.h"
#include "SocketText.h"
#include "TlsStream.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr quint16 ConnectionReset = 10054; // WSAECONNRESET

// Every receive stores its bytes before anything else can run, and all
// sockets live on one thread, so they share one buffer: a data connection
// per file then costs no large allocation.
char* ReceiveScratch()
{
    thread_local const std::unique_ptr<char[]> Scratch(new char[ChunkSize]);
    return Scratch.get();
}

// Writes all of Data into File. Returns 0, or the system's reason when the
// file took less (ENOSPC, EFBIG, ...; EIO when the system named none).
int WriteAll(QFile& File, const char* Data, qint64 Size)
{
    errno = 0;
    if (File.write(Data, Size) == Size)
        return 0;
    return errno != 0 ? errno : EIO;
}

} // namespace

qint64 TAsyncSocket::ReceiveBufferSize() const
{
    return FCaptureTarget ? FCaptureTarget->size() : FReceiveBuffer->Size();
}

void TAsyncSocket::AppendReceived(const char* Data, qint64 Size)
{
    if (!FCaptureTarget) {
        FReceiveBuffer->Append(Data, Size);
        return;
    }
    // A chunk that cannot be written fails the capture instead of vanishing.
    if (Size > 0 && FCaptureErrno == 0)
        FCaptureErrno = WriteAll(*FCaptureTarget, Data, Size);
    if (Size > 0 && OnFileData)
        OnFileData(Data, Size);
}

void TAsyncSocket::DrainBeforeClose()
{
    if (FTls && FTls->Handshaking())
        return;
    while (!FCanceled) {
        char* const Chunk = ReceiveScratch();
        const qint64 Received = ReceiveSome(Chunk, ChunkSize);
        if (Received <= 0)
            break;
        AppendReceived(Chunk, Received);
        FRate->Spend(Received);
        // The last bytes of a transfer count like all the others.
        if (FTransferActive)
            FReceivedCount += Received;
    }
}

qint64 TAsyncSocket::ReceiveSome(char* Chunk, qint64 Size)
{
    if (!FTls || FTlsEnded) {
        const qint64 Received = NativeSocket::Receive(FSocket, Chunk, Size);
        if (Received < 0)
            FLastError = NativeSocket::LastError();
        // After the end of a TLS stream anything more is noise: taking it
        // keeps the read notification from firing for ever.
        return FTls && Received > 0 ? 0 : Received;
    }
    TTlsStream::TState State;
    const qint64 Received = FTls->Read(Chunk, Size, State);
    switch (State) {
    case TTlsStream::TState::WantWrite:
        FReadWaitsForWrite = true;
        FSelect->WantWrite();
        break;
    case TTlsStream::TState::Closed:
        FTlsCloseNotify = true;
        FTlsEnded = true;
        FConnected = false;
        break;
    case TTlsStream::TState::Failed:
        // A forged or cut record: nothing after it can be trusted, and the
        // peer may never close, so the connection ends here.
        FTlsFailure = FTls->Error();
        FTlsEnded = true;
        FConnected = false;
        if (Received == 0) {
            FLastError = NativeSocket::ConnectionReset;
            return -1;
        }
        break;
    default:
        break;
    }
    return Received;
}

qint64 TAsyncSocket::PlainSendResult(qint64 Sent, bool& Blocked)
{
    Blocked = false;
    if (Sent >= 0)
        return Sent;
    FLastError = NativeSocket::LastError();
    Blocked = FLastError == NativeSocket::WouldBlock || FLastError == NativeSocket::Interrupted;
    return Blocked ? 0 : -1;
}

qint64 TAsyncSocket::SendSome(const char* Data, qint64 Length, bool& Blocked)
{
    if (!FTls)
        return PlainSendResult(NativeSocket::Send(FSocket, Data, Length), Blocked);
    Blocked = false;
    TTlsStream::TState State;
    const qint64 Sent = FTls->Write(Data, Length, State);
    if (Sent > 0 || State == TTlsStream::TState::Ok)
        return Sent;
    Blocked = State == TTlsStream::TState::WantWrite || State == TTlsStream::TState::WantRead;
    if (State == TTlsStream::TState::WantRead)
        FWriteWaitsForRead = true;
    if (Blocked)
        return 0;
    FTlsFailure = FTls->Error();
    FLastError = NativeSocket::ConnectionReset;
    return -1;
}

void TAsyncSocket::ContinueHandshake()
{
    switch (FTls->Handshake()) {
    case TTlsStream::TState::WantWrite:
        FSelect->WantWrite();
        break;
    case TTlsStream::TState::Failed:
    case TTlsStream::TState::Closed:
        FTlsFailure = FTls->Error().isEmpty() ? QStringLiteral("the connection closed") : FTls->Error();
        break;
    default:
        break;
    }
}

void TAsyncSocket::FinishHandler()
{
    FHandlerBusy = false;
    // A handler run that found the other one busy is run now instead of being lost.
    if (FReadMoreDeferred) {
        FReadMoreDeferred = false;
        PostMessage(MsgReadMore);
    }
    if (FWriteMoreDeferred) {
        FWriteMoreDeferred = false;
        PostMessage(MsgWriteMore);
    }
}

void TAsyncSocket::ReadToStream()
{
    if (FCanceled) {
        FSelect->Select(FSocket, 0, MsgSocketEvent);
        if (OnCanceled)
            OnCanceled(this);
    }
    if (FHandlerBusy) {
        FReadMoreDeferred = true;
        return;
    }
    FHandlerBusy = true;
    bool ReadOK = false;
    {
        TFinally Done{[this] { FinishHandler(); }};
        ReportStatus(8, QStringLiteral("ReadToStream"));
        if (FTls && FTls->Handshaking()) {
            ContinueHandshake();
            return;
        }
        if (FWriteWaitsForRead) {
            FWriteWaitsForRead = false;
            PostMessage(MsgWriteMore);
        }
        const qint64 Allowed = FRate->Allow(ChunkSize);
        if (Allowed == 0) {
            // The socket keeps what comes meanwhile, and its full window
            // slows the sender down.
            FSelect->HoldReading(true);
            return;
        }
        char* const Chunk = ReceiveScratch();
        const qint64 Received = ReceiveSome(Chunk, Allowed);
        if (Received < 0) {
            if (NativeSocket::IsBrokenConnection(quint16(FLastError)))
                FResetByPeer = true;
            QString Text;
            LookupErrorMessage(quint16(FLastError), Text);
            if (OnError)
                OnError(this, quint16(FLastError), Text);
        } else {
            AppendReceived(Chunk, Received);
            FRate->Spend(Received);
            if (FTransferActive) {
                FReceivedCount += Received;
                if (OnPacketRecvd)
                    OnPacketRecvd(this);
            }
            ReadOK = true;
            // OpenSSL may hold records already taken from the socket, which
            // will not make it readable again. A read that took nothing
            // leaves at most part of a record there: its rest comes through
            // the socket, which wakes us; asking again would only spin.
            if (Received == ChunkSize || (FTls && !FTlsEnded && Received > 0 && FTls->HasPending()))
                PostMessage(MsgReadMore);
        }
    }
    if (ReadOK && OnDataAvailable)
        OnDataAvailable(this);
}

void TAsyncSocket::WriteFromStream()
{
    if (FHandlerBusy) {
        FWriteMoreDeferred = true;
        return;
    }
    FHandlerBusy = true;
    TFinally Done{[this] { FinishHandler(); }};
    ReportStatus(8, QStringLiteral("WriteFromStream"));
    if (FCanceled)
        return;
    if (FTls && FTls->Handshaking()) {
        ContinueHandshake();
        return;
    }
    if (FReadWaitsForWrite) {
        FReadWaitsForWrite = false;
        PostMessage(MsgReadMore);
    }
    // Where the file ends now: it may still be growing.
    const qint64 End = FSendSource ? FSendSource->size() : 0;
    if (FSendSource ? FSentCount >= End : FSendQueue->IsEmpty()) {
        // Everything queued is with the socket (also when nothing was queued,
        // so an empty send does not wait forever).
        FSendDone = true;
        return;
    }

    const qint64 Pending = FSendSource ? End - FSentCount : FSendQueue->Size();
    const qint64 Allowed = FRate->Allow(qMin(Pending, ChunkSize));
    if (Allowed == 0)
        return;
    bool Blocked = false;
    const qint64 Sent = FSendSource ? SendFileChunk(End, Allowed, Blocked)
                                    : SendSome(FSendQueue->Data(), Allowed, Blocked);
    if (Blocked) {
        // Sending resumes when the socket can take data again (under TLS
        // perhaps once it has read what OpenSSL needs first).
        if (!FWriteWaitsForRead)
            FSelect->WantWrite();
        return;
    }
    if (Sent < 0) {
        // The connection is gone (or never was): what is queued can never be
        // delivered, and waiting for it would never end. Queued text is
        // dropped, so the reply read that follows reports "421 Disconnected";
        // a file transfer fails.
        FSendFailed = true;
        if (!FSendSource) {
            FSendQueue->Clear();
            FSendDone = true;
        }
        return;
    }
    FRate->Spend(Sent);
    const bool ReachedEnd = FSendSource ? FSentCount + Sent >= End : Sent >= FSendQueue->Size();
    if (ReachedEnd) {
        if (!FSendSource)
            FSendQueue->Clear();
        FSendDone = true;
    } else {
        if (!FSendSource)
            FSendQueue->Drop(Sent);
        PostMessage(MsgWriteMore);
    }
    if (FSendSource && OnFileData && Sent > 0)
        OnFileData(FSendChunk.constData() + (FSentCount - FSendChunkStart), Sent);
    FSentCount += Sent;
    if (FTransferActive && OnPacketSent)
        OnPacketSent(this);
}

qint64 TAsyncSocket::SendFileChunk(qint64 End, qint64 Most, bool& Blocked)
{
    const qint64 Wanted = qMin(ChunkSize, End - FSentCount);
    if (FSendZeroCopy) {
        const qint64 Sent =
            NativeSocket::SendFile(FSocket, int(FSendSource->handle()), FSentCount, qMin(Wanted, Most));
        if (Sent != NativeSocket::CannotSendFile)
            return PlainSendResult(Sent, Blocked);
        FSendZeroCopy = false;
    }
    // The file is read a chunk at a time; what the socket did not take is
    // sent from the chunk already read instead of reading it again.
    if (FSentCount < FSendChunkStart || FSentCount >= FSendChunkStart + FSendChunkLength) {
        FSendChunkLength = 0;
        // A small file needs no full-sized chunk, nor a read that finds its end.
        if (FSendChunk.size() < Wanted)
            FSendChunk.resize(Wanted);
        if (FSendSource->pos() != FSentCount && !FSendSource->seek(FSentCount))
            throw EFileError(FSendSource->errorString());
        const qint64 Got = FSendSource->read(FSendChunk.data(), Wanted);
        if (Got < 0)
            throw EFileError(FSendSource->errorString());
        FSendChunkStart = FSentCount;
        FSendChunkLength = Got;
    }
    return SendSome(FSendChunk.constData() + (FSentCount - FSendChunkStart),
                    qMin(FSendChunkStart + FSendChunkLength - FSentCount, Most), Blocked);
}

void TAsyncSocket::SetRateLimit(std::shared_ptr<TTokenBucket> Budget)
{
    FRate->SetBudget(std::move(Budget));
}

void TAsyncSocket::ResumeAfterRateLimit()
{
    FSelect->HoldReading(false);
    // OpenSSL may hold records that the descriptor will not report.
    if (FTls && !FTlsEnded && FTls->HasPending())
        PostMessage(MsgReadMore);
    if (FSendSource || !FSendQueue->IsEmpty())
        PostMessage(MsgWriteMore);
}

void TAsyncSocket::SendBuffer(const char* Bytes, quint16 Count)
{
    ReportStatus(4, QStringLiteral("Sending Buffer"));
    if (FCanceled)
        return;
    qint64 Length = Count;
    if (Count == 0) {
        Length = qint64(std::strlen(Bytes));
        if (Length > 65535)
            throw ERangeError();
    }
    FSendQueue->Append(Bytes, Length);
    FSendDone = false;
    PostMessage(MsgWriteMore);

    pumpUntil([this] { return FSendDone || FCanceled; });
    if (applicationTerminating())
        FCanceled = true;
    if (FCanceled) {
        FCanceled = false;
        throw EAbortError();
    }
}

void TAsyncSocket::Write(const QString& Text)
{
    ReportStatus(8, QStringLiteral("Write"));
    QByteArray Bytes = TextToBytes(Text);
    const qsizetype Nul = Bytes.indexOf('\0');
    Bytes.truncate(qMin<qint64>(Nul >= 0 ? Nul : Bytes.size(), MaxWriteText));
    SendBuffer(Bytes.constData(), 0);
}

void TAsyncSocket::Writeln(const QString& Text)
{
    ReportStatus(8, QStringLiteral("Writeln"));
    Write(Text + QStringLiteral("\r\n"));
}

QString TAsyncSocket::Read(quint16 Count)
{
    ReportStatus(8, QStringLiteral("Read( %1 )").arg(Count));
    pumpUntil([this, Count] { return Count == 0 || FReceiveBuffer->Size() >= Count || FCanceled; });
    if (applicationTerminating())
        FCanceled = true;
    if (FCanceled) {
        FCanceled = false;
        throw EAbortError();
    }
    // Count 0 takes everything, however much a peer has flooded in.
    return BytesToText(FReceiveBuffer->Take(Count == 0 ? FReceiveBuffer->Size() : Count));
}

QByteArray TAsyncSocket::TakeReceived()
{
    return FReceiveBuffer->Take(FReceiveBuffer->Size());
}

void TAsyncSocket::ReadLn(QString& Dest)
{
    ReportStatus(8, QStringLiteral("ReadLn"));
    qint64 LineEnd = -1;
    bool Gone = false;
    // Pending events run first: a close event may still store the last bytes.
    // Once the peer has gone, no LF can come any more: a partial line must not
    // keep an unattended caller waiting forever, so it counts as disconnected.
    pumpUntil(
        [&] {
            LineEnd = FindLineEnd(FReceiveBuffer->Data(), FReceiveBuffer->Size());
            if (LineEnd >= 0)
                return true;
            Gone = !FConnected;
            return Gone || FCanceled;
        },
        TWaitStart::PassFirst);
    if (Gone) {
        Dest = QStringLiteral("421 Disconnected");
        return;
    }
    if (applicationTerminating())
        FCanceled = true;
    if (FCanceled) {
        if (OnCanceled)
            OnCanceled(this);
        return;
    }
    Dest = BytesToText(FReceiveBuffer->Take(LineEnd + 1));
}

QString TAsyncSocket::Transaction(const QString& Command)
{
    ReportStatus(8, QStringLiteral("Transaction"));
    FReplyCode = 0;
    Writeln(Command);
    QString Reply;
    ReadLn(Reply);
    FLastReply = Reply;
    if (!FLastReply.isEmpty()) {
        ReportStatus(1, FLastReply);
        FReplyCode = LeadingReplyCode(FLastReply);
    }
    return FLastReply;
}

void TAsyncSocket::SendFile(const QString& FileName)
{
    ReportStatus(8, QStringLiteral("SendFile"));
    auto File = std::make_unique<QFile>();
    OpenLocalFile(*File, FileName, QIODevice::ReadOnly | QIODevice::Unbuffered);
    FSendSource = std::move(File);
    FTransferActive = true;
    FFileMode = true;
    {
        TFinally Restore{[this] {
            FSendSource.reset();
            FSendChunk = QByteArray();
            FTransferActive = false;
            FFileMode = false;
        }};
        if (ResumeTransfer) {
            FSentCount = ResumeOffset;
        } else {
            FSentCount = 0;
            ResumeOffset = 0;
        }
        FSendDone = false;
        FSendFailed = false;
        FSendChunkLength = 0;
        // Under TLS the bytes must pass through OpenSSL, and OnFileData must
        // see them; else the path that is faster on this link.
        FSendZeroCopy = !FTls && !OnFileData
            && FileSendPathFor(LocalAddress(), PeerAddress()) == TFileSendPath::Kernel;
        FTransferSize = FSendSource->size();
        PostMessage(MsgWriteMore);
        // A peer that closes or resets the connection ends the wait at once:
        // the close event replaces the socket, so no write event follows.
        pumpUntil([this] { return FSendDone || FCanceled || FTransferSize <= 0 || FSendFailed || !FConnected; });
        if (applicationTerminating())
            FCanceled = true;
        if (!FSendDone && !FCanceled && !FSendFailed && FTransferSize > 0) {
            FLastError = ConnectionReset;
            FSendFailed = true;
        }
    }
    if (FCanceled) {
        FCanceled = false;
        throw EAbortError();
    }
    if (FSendFailed) {
        QString Text;
        LookupErrorMessage(quint16(FLastError), Text);
        throw ESockError(Text);
    }
}

void TAsyncSocket::CaptureFile(const QString& FileName)
{
    ReportStatus(8, QStringLiteral("CaptureFile"));
    auto File = std::make_unique<QFile>();
    OpenLocalTarget(*File, FileName, ResumeTransfer);
    FCaptureTarget = std::move(File);
    FCaptureErrno = 0;
    const bool Encrypted = FTls != nullptr;
    FTransferActive = true;
    FFileMode = true;
    {
        TFinally Restore{[this] {
            FCaptureTarget.reset();
            FTransferActive = false;
            FFileMode = false;
        }};
        FReceivedCount = 0;
        if (!FReceiveBuffer->IsEmpty()) {
            const qint64 Buffered = FReceiveBuffer->Size();
            if (const int Error = WriteAll(*FCaptureTarget, FReceiveBuffer->Data(), Buffered))
                throw EFileError(Error, FileName);
            FReceivedCount = Buffered;
            if (OnFileData)
                OnFileData(FReceiveBuffer->Data(), Buffered);
            FReceiveBuffer->Clear();
            // Bytes that came before the capture count as received like any other.
            if (OnPacketRecvd)
                OnPacketRecvd(this);
        }
        pumpUntil([this] { return !FConnected || FCanceled; });
        if (applicationTerminating())
            FCanceled = true;
    }
    if (FCanceled) {
        FCanceled = false;
        throw EAbortError();
    }
    if (FCaptureErrno != 0)
        throw EFileError(FCaptureErrno, FileName);
    // Without close_notify a cut connection looks like the end of the file.
    if (Encrypted && !FTlsCloseNotify)
        throw ESockError(QStringLiteral("Transfer incomplete: the TLS stream ended without close_notify")
                         + (FTlsFailure.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(FTlsFailure)));
}
