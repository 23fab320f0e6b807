#include "SftpClient.h"

#include "AsyncSocket.h"
#include "ByteText.h"
#include "Finally.h"
#include "KnownHosts.h"
#include "LocalFile.h"
#include "RateGate.h"
#include "SftpErrors.h"
#include "SshSession.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <cerrno>
#include <map>

namespace {

constexpr quint32 ProtocolVersion = 3;
constexpr qsizetype ReceiveChunk = 256 * 1024;

QString PathText(const QByteArray& Path)
{
    return BytesToText(Path);
}

} // namespace

TSftpClient::TSftpClient(QObject* Owner)
    : QObject(Owner), FSocket(std::make_unique<TAsyncSocket>(this)), FRate(std::make_unique<TRateGate>([this] {
          if (FSession)
              FSession->Wake();
      }))
{
    FSocket->OnStatus = [this](QObject*, const QString& Text) {
        if (OnStatus)
            OnStatus(this, Text);
    };
    FIn.resize(ReceiveChunk);
}

TSftpClient::~TSftpClient()
{
    FSession.reset();
    FSocket.reset();
}

void TSftpClient::ReportStatus(quint8 Level, const QString& Text)
{
    if (Level <= ReportLevel && OnStatus)
        OnStatus(this, Text);
}

void TSftpClient::CheckConnected() const
{
    if (!FSession)
        throw ESockError(QStringLiteral("Not Connected"));
}

template <class TOperation> auto TSftpClient::Guarded(TOperation Operation)
{
    CheckConnected();
    try {
        return Operation();
    } catch (const ESftpError&) {
        // A refusal or a local file's failure leaves the session as it was,
        // unless other requests still wait for their answers.
        if (FOutstanding > 0)
            DropConnection();
        throw;
    } catch (const EFileError&) {
        if (FOutstanding > 0)
            DropConnection();
        throw;
    } catch (...) {
        DropConnection();
        throw;
    }
}

void TSftpClient::Connect()
{
    if (FSession)
        return;
    FSocket->Host = Host;
    FSocket->Port = Port;
    FSocket->Timeout = Timeout;
    FSocket->IPVersion = IPVersion;
    FSocket->ReportLevel = ReportLevel;
    FSocket->Connect();
    int Fd = -1;
    try {
        Fd = FSocket->ReleaseSocket();
    } catch (...) {
        FSocket->Disconnect();
        throw;
    }
    FSession = std::make_unique<TSshSession>(this, Fd, Timeout);
    FFramer = {};
    FOut.clear();
    FOutStart = 0;
    FOutstanding = 0;
    try {
        const QStringList Files = KnownHostsFiles();
        QStringList KeyTypes;
        for (const QString& File : Files) {
            QFile Known(File);
            if (Known.open(QIODevice::ReadOnly))
                KeyTypes << KnownKeyTypes(Known.readAll(), Host, Port);
        }
        ReportStatus(1, QStringLiteral("SSH handshake with %1 port %2").arg(Host).arg(Port));
        FSession->Handshake(Host, KeyTypes);
        CheckHostKey(Files);
        const QString Method = FSession->Authenticate(UserID, KeyFile, Password);
        ReportStatus(1, QStringLiteral("Logged in as %1 (%2)").arg(UserID, Method));
        FSession->OpenSubsystem("sftp");
        Queue(TSftpRequest::Init(ProtocolVersion));
        const TSftpReply Version = NextReply();
        if (Version.Type != sftpVersion)
            throw ESockError(QStringLiteral("Malformed SFTP reply"));
        if (Version.Version < ProtocolVersion)
            throw ESftpError(QStringLiteral("SFTP version %1 is not supported").arg(Version.Version));
        // A rename that replaces the file it is given the name of, in one step.
        FPosixRename = Version.Extensions.contains("posix-rename@openssh.com");
        FCurrentDirectory = RealPath(".");
        ReportStatus(1, QStringLiteral("SFTP session open in %1").arg(PathText(FCurrentDirectory)));
    } catch (...) {
        DropConnection();
        throw;
    }
    if (OnConnect)
        OnConnect(this);
}

QStringList TSftpClient::KnownHostsFiles() const
{
    if (!KnownHosts.isEmpty())
        return KnownHosts;
    return {QDir::homePath() + QStringLiteral("/.ssh/known_hosts"),
            QStringLiteral("/etc/ssh/ssh_known_hosts")};
}

void TSftpClient::CheckHostKey(const QStringList& Files)
{
    const QByteArray Type = FSession->ServerKeyType();
    const QString Key = QStringLiteral("%1 %2").arg(QString::fromLatin1(Type), KeyFingerprint(FSession->ServerKeyBlob()));
    const QString Name = QString::fromUtf8(KnownHostName(Host, Port));
    QString Changed;
    for (const QString& File : Files) {
        QFile Known(File);
        if (!Known.open(QIODevice::ReadOnly))
            continue;
        const THostKeyLookup Found = LookupKnownHost(Known.readAll(), Host, Port, Type, FSession->ServerKeyBlob());
        if (Found.Match == THostKeyMatch::Revoked)
            throw EHostKeyError(QStringLiteral("Host key of %1 is REVOKED: the server shows %2, which %3 line %4 revokes")
                                    .arg(Name, Key, File)
                                    .arg(Found.Line));
        if (Found.Match == THostKeyMatch::Known) {
            ReportStatus(1, QStringLiteral("Host key %1 known (%2 line %3)").arg(Key, File).arg(Found.Line));
            return;
        }
        if (Found.Match == THostKeyMatch::Changed && Changed.isEmpty())
            Changed = QStringLiteral("%1 line %2").arg(File).arg(Found.Line);
    }
    if (!Fingerprint.isEmpty() && FingerprintListed(Fingerprint, KeyFingerprint(FSession->ServerKeyBlob()))) {
        ReportStatus(1, QStringLiteral("Host key %1 matches Fingerprint").arg(Key));
        return;
    }
    if (!Changed.isEmpty())
        throw EHostKeyError(QStringLiteral("Host key of %1 has CHANGED: the server shows %2, but %3 holds another")
                                .arg(Name, Key, Changed));
    throw EHostKeyError(QStringLiteral("Host key of %1 is not known: the server shows %2 (looked in %3 and "
                                       "Fingerprint)")
                            .arg(Name, Key, Files.join(QStringLiteral(", "))));
}

void TSftpClient::Disconnect()
{
    if (!FSession)
        return;
    ReportStatus(1, QStringLiteral("Disconnecting"));
    DropConnection();
}

void TSftpClient::DropConnection()
{
    if (!FSession)
        return;
    FSession.reset();
    if (OnDisconnect)
        OnDisconnect(this);
}

void TSftpClient::Abort()
{
    FSocket->Cancel();
    if (FSession)
        FSession->Cancel();
}

QByteArray TSftpClient::Resolve(const QByteArray& Path) const
{
    if (Path.startsWith('/') || FCurrentDirectory.isEmpty())
        return Path;
    if (Path.isEmpty() || Path == ".")
        return FCurrentDirectory;
    return FCurrentDirectory.endsWith('/') ? FCurrentDirectory + Path : FCurrentDirectory + '/' + Path;
}

void TSftpClient::Queue(QByteArray Packet)
{
    ++FOutstanding;
    if (FOutStart > 0 && FOutStart >= FOut.size() - FOutStart) {
        FOut.remove(0, FOutStart);
        FOutStart = 0;
    }
    FOut.append(Packet);
}

TSftpReply TSftpClient::NextReply()
{
    for (;;) {
        if (std::optional<QByteArray> Body = FFramer.Next()) {
            --FOutstanding;
            return ParseSftpReply(*Body);
        }
        bool Moved = false;
        while (FOutStart < FOut.size()) {
            const qint64 Taken = FSession->Send(FOut.constData() + FOutStart, FOut.size() - FOutStart);
            if (Taken == 0)
                break;
            FOutStart += Taken;
            Moved = true;
        }
        const bool Shut = FOutStart < FOut.size() && !FSession->WindowOpen();
        const qint64 Got = FSession->Receive(FIn.data(), FIn.size());
        if (Got > 0)
            FFramer.Append(FIn.constData(), Got);
        // Reading takes in the server's window adjustments too: a window that
        // was shut and is open now (one smaller than a write, as dropbear's)
        // takes the rest at once, where a wait would see no news from a
        // server that waits for it.
        else if (!Moved && !(Shut && FSession->WindowOpen()))
            FSession->Wait();
    }
}

quint32 TSftpClient::Budgeted()
{
    FRate->SetBudget(RateLimit);
    return quint32(FRate->Allow(ChunkSize));
}

TSftpReply TSftpClient::Call(QByteArray Packet, quint32 Id)
{
    Queue(std::move(Packet));
    const TSftpReply Reply = NextReply();
    if (Reply.Id != Id || Reply.Type == sftpVersion)
        throw ESockError(QStringLiteral("Malformed SFTP reply: an answer to no request"));
    return Reply;
}

auto TSftpClient::StartTransaction()
{
    if (OnTransactionStart)
        OnTransactionStart(this);
    return TFinally{[this] {
        if (OnTransactionStop)
            OnTransactionStop(this);
    }};
}

template <class TRequest> std::pair<TSftpReply, TRequest> TSftpClient::AnswerTo(QHash<quint32, TRequest>& InFlight)
{
    TSftpReply Reply = NextReply();
    const auto Request = InFlight.constFind(Reply.Id);
    if (Request == InFlight.cend() || Reply.Type == sftpVersion)
        throw ESockError(QStringLiteral("Malformed SFTP reply: an answer to no request"));
    const TRequest Asked = *Request;
    InFlight.erase(Request);
    return {std::move(Reply), Asked};
}

void TSftpClient::Refused(const TSftpReply& Reply, const QByteArray& Path)
{
    if (Reply.Type != sftpStatus)
        throw ESockError(QStringLiteral("Malformed SFTP reply: type %1 where a status belongs").arg(Reply.Type));
    FLastStatus = Reply.Status;
    QString Text = QStringLiteral("%1: %2").arg(SftpStatusText(Reply.Status), PathText(Path));
    const QString Said = QString::fromUtf8(Reply.Message).trimmed();
    if (!Said.isEmpty() && Said.compare(SftpStatusText(Reply.Status), Qt::CaseInsensitive) != 0)
        Text += QStringLiteral(" (%1)").arg(Said);
    ReportStatus(1, Text);
    // A status of 0 would read as no status at all.
    throw ESftpError(Text, Reply.Status == sftpOk ? sftpFailure : Reply.Status);
}

void TSftpClient::ExpectOk(const TSftpReply& Reply, const QByteArray& Path)
{
    if (Reply.Type != sftpStatus || Reply.Status != sftpOk)
        Refused(Reply, Path);
    FLastStatus = 0;
}

QByteArray TSftpClient::OpenHandle(TSftpType Type, const QByteArray& Path, quint32 Flags)
{
    const quint32 Id = NewId();
    TSftpRequest Request(Type, Id);
    Request.String(Path);
    if (Type == sftpOpen)
        Request.U32(Flags).Attributes({});
    const TSftpReply Reply = Call(Request.Packet(), Id);
    if (Reply.Type != sftpHandle)
        Refused(Reply, Path);
    return Reply.Handle;
}

void TSftpClient::CloseHandle(const QByteArray& Handle, const QByteArray& Path)
{
    const quint32 Id = NewId();
    ExpectOk(Call(TSftpRequest(sftpClose, Id).String(Handle).Packet(), Id), Path);
}

template <class TLoop> void TSftpClient::OverHandle(const QByteArray& Handle, const QByteArray& Path, TLoop Loop)
{
    try {
        Loop();
    } catch (const ESftpError&) {
        Settle(Handle, Path);
        throw;
    } catch (const EFileError&) {
        Settle(Handle, Path);
        throw;
    }
}

void TSftpClient::Settle(const QByteArray& Handle, const QByteArray& Path)
{
    try {
        while (FOutstanding > 0)
            (void)NextReply();
        CloseHandle(Handle, Path);
    } catch (const ESftpError&) {
        // A refused close leaves nothing owed.
    } catch (...) {
        DropConnection();
    }
}

QByteArray TSftpClient::RealPath(const QByteArray& Path)
{
    const quint32 Id = NewId();
    const TSftpReply Reply = Call(TSftpRequest(sftpRealpath, Id).String(Path).Packet(), Id);
    if (Reply.Type != sftpName || Reply.Names.size() != 1)
        Refused(Reply, Path);
    return Reply.Names.front().Name;
}

void TSftpClient::ChangeDirectory(const QByteArray& Folder)
{
    Guarded([&] {
        const QByteArray Path = RealPath(Resolve(Folder));
        if (!Stat(Path).IsDirectory()) {
            FLastStatus = sftpNoSuchFile;
            throw ESftpError(QStringLiteral("Not a folder: %1").arg(PathText(Path)), sftpNoSuchFile);
        }
        FCurrentDirectory = Path;
        ReportStatus(1, QStringLiteral("Folder %1").arg(PathText(Path)));
    });
}

TSftpAttributes TSftpClient::Stat(const QByteArray& Path)
{
    return Guarded([&] {
        const QByteArray Full = Resolve(Path);
        const quint32 Id = NewId();
        const TSftpReply Reply = Call(TSftpRequest(sftpStat, Id).String(Full).Packet(), Id);
        if (Reply.Type != sftpAttrs)
            Refused(Reply, Full);
        FLastStatus = 0;
        return Reply.Attributes;
    });
}

void TSftpClient::ListDirectory(const QByteArray& Folder, const std::function<void(const TSftpName&)>& OnEntry)
{
    Guarded([&] {
        const QByteArray Path = Resolve(Folder);
        ReportStatus(1, QStringLiteral("List %1").arg(PathText(Path)));
        const QByteArray Handle = OpenHandle(sftpOpendir, Path, 0);
        for (;;) {
            const quint32 Id = NewId();
            const TSftpReply Reply = Call(TSftpRequest(sftpReaddir, Id).String(Handle).Packet(), Id);
            if (Reply.Type == sftpStatus && Reply.Status == sftpEof)
                break;
            if (Reply.Type != sftpName)
                Refused(Reply, Path);
            for (const TSftpName& Entry : Reply.Names)
                if (Entry.Name != "." && Entry.Name != "..")
                    OnEntry(Entry);
        }
        CloseHandle(Handle, Path);
        FLastStatus = 0;
    });
}

void TSftpClient::Remove(const QByteArray& Path)
{
    Guarded([&] {
        const QByteArray Full = Resolve(Path);
        ReportStatus(1, QStringLiteral("Remove %1").arg(PathText(Full)));
        const quint32 Id = NewId();
        ExpectOk(Call(TSftpRequest(sftpRemove, Id).String(Full).Packet(), Id), Full);
    });
}

void TSftpClient::Rename(const QByteArray& From, const QByteArray& To)
{
    Guarded([&] {
        const QByteArray Old = Resolve(From);
        const QByteArray New = Resolve(To);
        ReportStatus(1, QStringLiteral("Rename %1 to %2").arg(PathText(Old), PathText(New)));
        const auto RenameOnce = [&] {
            const quint32 Id = NewId();
            TSftpRequest Request = FPosixRename ? TSftpRequest(sftpExtended, Id) : TSftpRequest(sftpRename, Id);
            if (FPosixRename)
                Request.String("posix-rename@openssh.com");
            return Call(Request.String(Old).String(New).Packet(), Id);
        };
        const TSftpReply Reply = RenameOnce();
        if (Reply.Type == sftpStatus && Reply.Status == sftpOk) {
            FLastStatus = 0;
            return;
        }
        // SFTP's own rename does not replace a file that exists: it goes
        // first, then the rename again. Without both files the refusal stands.
        if (FPosixRename || !Exists(Old) || !Exists(New))
            Refused(Reply, Old);
        const quint32 Id = NewId();
        ExpectOk(Call(TSftpRequest(sftpRemove, Id).String(New).Packet(), Id), New);
        ExpectOk(RenameOnce(), Old);
    });
}

bool TSftpClient::Exists(const QByteArray& Path)
{
    const quint32 Id = NewId();
    return Call(TSftpRequest(sftpLstat, Id).String(Path).Packet(), Id).Type == sftpAttrs;
}

void TSftpClient::MakeDirectory(const QByteArray& Path)
{
    Guarded([&] {
        const QByteArray Full = Resolve(Path);
        const auto MakeOne = [this](const QByteArray& Folder) {
            const quint32 Id = NewId();
            return Call(TSftpRequest(sftpMkdir, Id).String(Folder).Attributes({}).Packet(), Id);
        };
        TSftpReply Reply = MakeOne(Full);
        if (Reply.Type == sftpStatus && Reply.Status == sftpOk) {
            ReportStatus(1, QStringLiteral("Made folder %1").arg(PathText(Full)));
            return;
        }
        // Servers word "it exists" differently: the folder being there is what counts.
        const quint32 StatId = NewId();
        const TSftpReply There = Call(TSftpRequest(sftpStat, StatId).String(Full).Packet(), StatId);
        if (There.Type == sftpAttrs && There.Attributes.IsDirectory())
            return;
        const qsizetype Slash = Full.lastIndexOf('/');
        if (There.Type != sftpStatus || There.Status != sftpNoSuchFile || Slash <= 0)
            Refused(Reply, Full);
        MakeDirectory(Full.left(Slash));
        ExpectOk(MakeOne(Full), Full);
        ReportStatus(1, QStringLiteral("Made folder %1").arg(PathText(Full)));
    });
}

void TSftpClient::SetModificationTime(const QByteArray& Path, qint64 Seconds)
{
    Guarded([&] {
        const QByteArray Full = Resolve(Path);
        TSftpAttributes Times;
        Times.AccessTime = quint32(Seconds);
        Times.ModificationTime = quint32(Seconds);
        const quint32 Id = NewId();
        ExpectOk(Call(TSftpRequest(sftpSetstat, Id).String(Full).Attributes(Times).Packet(), Id), Full);
    });
}

void TSftpClient::Download(const QByteArray& Remote, const QString& Local, qint64 Offset)
{
    FReceived = 0;
    Guarded([&] {
        const QByteArray Path = Resolve(Remote);
        ReportStatus(1, QStringLiteral("Download %1 from byte %2").arg(PathText(Path)).arg(Offset));
        CheckLocalTarget(Local);
        const QByteArray Handle = OpenHandle(sftpOpen, Path, sftpOpenRead);
        const quint32 StatId = NewId();
        const TSftpReply Attributes = Call(TSftpRequest(sftpFstat, StatId).String(Handle).Packet(), StatId);
        // Without a size the reads go one at a time until the end shows.
        FStatedSize.reset();
        if (Attributes.Type == sftpAttrs && Attributes.Attributes.Size)
            FStatedSize = qint64(*Attributes.Attributes.Size);
        const quint64 Size = quint64(FStatedSize.value_or(0));

        QFile File;
        try {
            OpenLocalTarget(File, Local, Offset > 0);
            // Bytes past Offset were not moved by this run: they go. Bytes
            // missing before it cannot be made up.
            if (File.size() < Offset)
                throw EFileError(EINVAL, Local, QStringLiteral("Shorter than byte %1 to resume at").arg(Offset));
            if (File.size() > Offset && !File.resize(Offset))
                throw EFileError(errno, Local);
        } catch (const EFileError&) {
            CloseHandle(Handle, Path);
            throw;
        }
        File.seek(Offset);

        struct TRead { quint64 Offset; quint32 Length; };
        QHash<quint32, TRead> InFlight;
        std::map<quint64, QByteArray> Arrived; // ahead of the file's end, waiting for what is before them
        quint64 Next = quint64(Offset);
        quint64 Written = quint64(Offset);
        bool EndSeen = false;
        const auto Ask = [&](quint64 At, quint32 Length) {
            const quint32 Id = NewId();
            Queue(TSftpRequest(sftpRead, Id).String(Handle).U64(At).U32(Length).Packet());
            InFlight.insert(Id, {At, Length});
        };

        OverHandle(Handle, Path, [&] {
            const auto Transaction = StartTransaction();
            for (;;) {
                // Requests go out a batch at a time: one SSH packet (and one
                // write) for several, where one each would cost a packet apiece.
                const bool Refill = InFlight.size() <= MaxRequests - RequestBatch;
                while (Refill && !EndSeen && InFlight.size() < MaxRequests && (Next < Size || InFlight.isEmpty())) {
                    const quint32 Length = Budgeted();
                    if (Length == 0)
                        break;
                    // Counted when asked for: the server sends what it is asked.
                    FRate->Spend(Length);
                    Ask(Next, Length);
                    Next += Length;
                }
                if (InFlight.isEmpty()) {
                    if (EndSeen)
                        break;
                    FSession->Wait(); // for the budget
                    continue;
                }
                auto [Reply, Read] = AnswerTo(InFlight);
                if (Reply.Type == sftpStatus && Reply.Status == sftpEof) {
                    EndSeen = true;
                    continue;
                }
                if (Reply.Type != sftpData || Reply.Data.isEmpty() || quint64(Reply.Data.size()) > Read.Length)
                    Refused(Reply, Path);
                const quint32 Got = quint32(Reply.Data.size());
                // A short read: the rest of the range is asked for again.
                if (Got < Read.Length)
                    Ask(Read.Offset + Got, Read.Length - Got);
                Arrived.emplace(Read.Offset, std::move(Reply.Data));
                while (!Arrived.empty() && Arrived.begin()->first == Written) {
                    const QByteArray& Chunk = Arrived.begin()->second;
                    if (File.write(Chunk) != Chunk.size())
                        throw EFileError(errno ? errno : EIO, Local);
                    Written += quint64(Chunk.size());
                    FReceived += Chunk.size();
                    Arrived.erase(Arrived.begin());
                    if (OnPacketRecvd)
                        OnPacketRecvd(this);
                }
            }
            if (!Arrived.empty())
                throw ESockError(QStringLiteral("Download incomplete: the server skipped bytes of %1").arg(PathText(Path)));
        });
        if (!File.flush())
            throw EFileError(EIO, Local);
        File.close();
        CloseHandle(Handle, Path);
        if (FStatedSize && qint64(Written) != *FStatedSize)
            throw Exception(QStringLiteral("Download incomplete: %1 bytes of %2, which has %3")
                                .arg(qint64(Written)).arg(PathText(Path)).arg(*FStatedSize));
        FLastStatus = 0;
        ReportStatus(1, QStringLiteral("Downloaded %1 bytes of %2").arg(FReceived).arg(PathText(Path)));
    });
}

void TSftpClient::Upload(const QString& Local, const QByteArray& Remote, qint64 Offset)
{
    FSent = 0;
    Guarded([&] {
        const QByteArray Path = Resolve(Remote);
        ReportStatus(1, QStringLiteral("Upload %1 from byte %2").arg(PathText(Path)).arg(Offset));
        QFile File;
        OpenLocalFile(File, Local, QIODevice::ReadOnly);
        if (!File.seek(Offset))
            throw EFileError(EIO, Local);
        const QByteArray Handle = OpenHandle(sftpOpen, Path,
                                             sftpOpenWrite | sftpOpenCreate | (Offset == 0 ? quint32(sftpOpenTruncate) : 0u));
        QHash<quint32, quint32> InFlight; // request id, bytes
        quint64 Next = quint64(Offset);
        bool LocalEnd = false;
        QByteArray Chunk(ChunkSize, Qt::Uninitialized);

        OverHandle(Handle, Path, [&] {
            const auto Transaction = StartTransaction();
            for (;;) {
                while (!LocalEnd && InFlight.size() < MaxRequests) {
                    const quint32 Length = Budgeted();
                    if (Length == 0)
                        break;
                    const qint64 Got = File.read(Chunk.data(), Length);
                    if (Got < 0)
                        throw EFileError(EIO, Local);
                    if (Got == 0) {
                        LocalEnd = true;
                        break;
                    }
                    FRate->Spend(Got);
                    const quint32 Id = NewId();
                    Queue(TSftpRequest(sftpWrite, Id).String(Handle).U64(Next).String(Chunk.constData(), Got).Packet());
                    InFlight.insert(Id, quint32(Got));
                    Next += quint64(Got);
                }
                if (InFlight.isEmpty()) {
                    if (LocalEnd)
                        break;
                    FSession->Wait(); // for the budget
                    continue;
                }
                const auto [Reply, Bytes] = AnswerTo(InFlight);
                ExpectOk(Reply, Path);
                FSent += Bytes;
                if (OnPacketSent)
                    OnPacketSent(this);
            }
        });
        CloseHandle(Handle, Path);
        ReportStatus(1, QStringLiteral("Uploaded %1 bytes to %2").arg(FSent).arg(PathText(Path)));
    });
}
