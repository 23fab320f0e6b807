#include "SftpPacket.h"

#include "SockErrors.h"

#include <QtEndian>

namespace {

constexpr quint32 attrSize = 0x1;
constexpr quint32 attrUidGid = 0x2;
constexpr quint32 attrPermissions = 0x4;
constexpr quint32 attrTimes = 0x8;
constexpr quint32 attrExtended = 0x80000000;

[[noreturn]] void Malformed()
{
    throw ESockError(QStringLiteral("Malformed SFTP reply"));
}

// Reads the fields of a packet body in order, refusing to run past its end.
class TReader {
public:
    explicit TReader(const QByteArray& Bytes) : FBytes(Bytes) {}

    quint8 U8()
    {
        Need(1);
        return quint8(FBytes[FPos++]);
    }
    quint32 U32()
    {
        Need(4);
        const quint32 Value = qFromBigEndian<quint32>(FBytes.constData() + FPos);
        FPos += 4;
        return Value;
    }
    quint64 U64()
    {
        Need(8);
        const quint64 Value = qFromBigEndian<quint64>(FBytes.constData() + FPos);
        FPos += 8;
        return Value;
    }
    QByteArray String()
    {
        const quint32 Size = U32();
        Need(Size);
        const QByteArray Value = FBytes.mid(FPos, Size);
        FPos += Size;
        return Value;
    }
    TSftpAttributes Attributes()
    {
        TSftpAttributes A;
        const quint32 Flags = U32();
        if (Flags & attrSize)
            A.Size = U64();
        if (Flags & attrUidGid) {
            A.Uid = U32();
            A.Gid = U32();
        }
        if (Flags & attrPermissions)
            A.Permissions = U32();
        if (Flags & attrTimes) {
            A.AccessTime = U32();
            A.ModificationTime = U32();
        }
        if (Flags & attrExtended) {
            for (quint32 Count = U32(); Count > 0; --Count) {
                String(); // extension name and data: nothing this client uses
                String();
            }
        }
        return A;
    }

    bool AtEnd() const { return FPos == FBytes.size(); }

private:
    void Need(quint64 Size) const
    {
        if (Size > quint64(FBytes.size() - FPos))
            Malformed();
    }

    const QByteArray& FBytes;
    qsizetype FPos = 0;
};

void AppendU32(QByteArray& Bytes, quint32 Value)
{
    char Raw[4];
    qToBigEndian(Value, Raw);
    Bytes.append(Raw, 4);
}

} // namespace

TSftpRequest::TSftpRequest(TSftpType Type, quint32 Id)
{
    FBytes.append(4, '\0'); // the length, filled in by Packet
    FBytes.append(char(Type));
    AppendU32(FBytes, Id);
}

QByteArray TSftpRequest::Init(quint32 Version)
{
    QByteArray Bytes;
    AppendU32(Bytes, 5);
    Bytes.append(char(sftpInit));
    AppendU32(Bytes, Version);
    return Bytes;
}

TSftpRequest& TSftpRequest::U32(quint32 Value)
{
    AppendU32(FBytes, Value);
    return *this;
}

TSftpRequest& TSftpRequest::U64(quint64 Value)
{
    char Raw[8];
    qToBigEndian(Value, Raw);
    FBytes.append(Raw, 8);
    return *this;
}

TSftpRequest& TSftpRequest::String(const QByteArray& Value)
{
    return String(Value.constData(), Value.size());
}

TSftpRequest& TSftpRequest::String(const char* Bytes, qsizetype Size)
{
    AppendU32(FBytes, quint32(Size));
    FBytes.append(Bytes, Size);
    return *this;
}

TSftpRequest& TSftpRequest::Attributes(const TSftpAttributes& Value)
{
    const quint32 Flags = (Value.Size ? attrSize : 0) | (Value.Uid && Value.Gid ? attrUidGid : 0)
        | (Value.Permissions ? attrPermissions : 0)
        | (Value.AccessTime && Value.ModificationTime ? attrTimes : 0);
    U32(Flags);
    if (Flags & attrSize)
        U64(*Value.Size);
    if (Flags & attrUidGid)
        U32(*Value.Uid).U32(*Value.Gid);
    if (Flags & attrPermissions)
        U32(*Value.Permissions);
    if (Flags & attrTimes)
        U32(*Value.AccessTime).U32(*Value.ModificationTime);
    return *this;
}

QByteArray TSftpRequest::Packet()
{
    qToBigEndian(quint32(FBytes.size() - 4), FBytes.data());
    return std::move(FBytes);
}

void TSftpFramer::Append(const char* Bytes, qsizetype Size)
{
    // Consumed bytes are dropped only once they outweigh the rest, so a long
    // stream of packets is not copied again for every one taken.
    if (FStart > 0 && FStart >= FBuffer.size() - FStart) {
        FBuffer.remove(0, FStart);
        FStart = 0;
    }
    FBuffer.append(Bytes, Size);
}

std::optional<QByteArray> TSftpFramer::Next()
{
    if (Pending() < 4)
        return std::nullopt;
    const quint32 Length = qFromBigEndian<quint32>(FBuffer.constData() + FStart);
    if (Length == 0 || Length > MaxPacket)
        throw ESockError(QStringLiteral("Malformed SFTP reply: packet length %1").arg(Length));
    if (Pending() < 4 + qsizetype(Length))
        return std::nullopt;
    QByteArray Body = FBuffer.mid(FStart + 4, Length);
    FStart += 4 + Length;
    return Body;
}

TSftpReply ParseSftpReply(const QByteArray& Body)
{
    TReader In(Body);
    TSftpReply Reply;
    Reply.Type = In.U8();
    if (Reply.Type == sftpVersion) {
        Reply.Version = In.U32();
        while (!In.AtEnd()) {
            Reply.Extensions << In.String();
            In.String(); // the extension's data: a version of it, which none of those used needs
        }
        return Reply;
    }
    Reply.Id = In.U32();
    switch (Reply.Type) {
    case sftpStatus:
        Reply.Status = In.U32();
        // Servers of the first drafts end the packet after the code.
        if (Body.size() > 9)
            Reply.Message = In.String();
        break;
    case sftpHandle:
        Reply.Handle = In.String();
        break;
    case sftpData:
        Reply.Data = In.String();
        break;
    case sftpName:
        for (quint32 Count = In.U32(); Count > 0; --Count) {
            TSftpName Name;
            Name.Name = In.String();
            Name.LongName = In.String();
            Name.Attributes = In.Attributes();
            Reply.Names << Name;
        }
        break;
    case sftpAttrs:
        Reply.Attributes = In.Attributes();
        break;
    default:
        Malformed();
    }
    return Reply;
}

QString SftpStatusText(quint32 Status)
{
    switch (Status) {
    case sftpOk: return QStringLiteral("OK");
    case sftpEof: return QStringLiteral("End of file");
    case sftpNoSuchFile: return QStringLiteral("No such file");
    case sftpPermissionDenied: return QStringLiteral("Permission denied");
    case sftpFailure: return QStringLiteral("Failure");
    case sftpBadMessage: return QStringLiteral("Bad message");
    case sftpNoConnection: return QStringLiteral("No connection");
    case sftpConnectionLost: return QStringLiteral("Connection lost");
    case sftpOpUnsupported: return QStringLiteral("Operation unsupported");
    }
    return QStringLiteral("SFTP status %1").arg(Status);
}
