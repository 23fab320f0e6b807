// The SFTP version 3 packets: building requests and taking replies apart.
// Pure code on bytes, with no sockets: TSftpFramer cuts the channel's byte
// stream into packets, whatever way it was split on the way.
#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <optional>

enum TSftpType : quint8 {
    sftpInit = 1, sftpVersion = 2, sftpOpen = 3, sftpClose = 4, sftpRead = 5, sftpWrite = 6,
    sftpLstat = 7, sftpFstat = 8, sftpSetstat = 9, sftpFsetstat = 10, sftpOpendir = 11,
    sftpReaddir = 12, sftpRemove = 13, sftpMkdir = 14, sftpRmdir = 15, sftpRealpath = 16,
    sftpStat = 17, sftpRename = 18, sftpExtended = 200,
    sftpStatus = 101, sftpHandle = 102, sftpData = 103, sftpName = 104, sftpAttrs = 105
};

enum TSftpStatus : quint32 {
    sftpOk = 0, sftpEof = 1, sftpNoSuchFile = 2, sftpPermissionDenied = 3, sftpFailure = 4,
    sftpBadMessage = 5, sftpNoConnection = 6, sftpConnectionLost = 7, sftpOpUnsupported = 8
};

enum TSftpOpenFlags : quint32 {
    sftpOpenRead = 0x01, sftpOpenWrite = 0x02, sftpOpenAppend = 0x04, sftpOpenCreate = 0x08,
    sftpOpenTruncate = 0x10, sftpOpenExclusive = 0x20
};

// A file's attributes; a field the server did not send stays empty.
struct TSftpAttributes {
    std::optional<quint64> Size;
    std::optional<quint32> Uid, Gid;
    std::optional<quint32> Permissions; // mode bits, file type included
    std::optional<quint32> AccessTime, ModificationTime; // seconds since 1970 (UTC)

    bool IsDirectory() const { return Permissions && (*Permissions & 0170000) == 0040000; }
    bool IsRegular() const { return Permissions && (*Permissions & 0170000) == 0100000; }
};

// One entry of a NAME reply: the name as bytes, the server's `ls -l` line.
struct TSftpName {
    QByteArray Name;
    QByteArray LongName;
    TSftpAttributes Attributes;
};

// A reply from the server. Which fields are filled depends on Type.
struct TSftpReply {
    quint8 Type = 0;
    quint32 Id = 0;                  // none for VERSION
    quint32 Version = 0;             // VERSION
    QList<QByteArray> Extensions;    // VERSION: the names of the extensions offered
    quint32 Status = 0;              // STATUS
    QByteArray Message;              // STATUS
    QByteArray Handle;               // HANDLE
    QByteArray Data;                 // DATA
    QList<TSftpName> Names;          // NAME
    TSftpAttributes Attributes;      // ATTRS
};

// Builds one request packet, length prefix included.
class TSftpRequest {
public:
    // A request with an id (every one but INIT).
    TSftpRequest(TSftpType Type, quint32 Id);
    // INIT with the protocol version.
    static QByteArray Init(quint32 Version);

    TSftpRequest& U32(quint32 Value);
    TSftpRequest& U64(quint64 Value);
    TSftpRequest& String(const QByteArray& Value);
    TSftpRequest& String(const char* Bytes, qsizetype Size);
    TSftpRequest& Attributes(const TSftpAttributes& Value);
    // The finished packet.
    QByteArray Packet();

private:
    QByteArray FBytes;
};

// Cuts a byte stream into packets. Raises ESockError for a packet the
// protocol cannot hold (empty, or longer than MaxPacket).
class TSftpFramer {
public:
    static constexpr quint32 MaxPacket = 4 * 1024 * 1024;

    void Append(const char* Bytes, qsizetype Size);
    // The next whole packet's body (type byte first), or nothing yet.
    std::optional<QByteArray> Next();
    // Bytes received that belong to no whole packet yet.
    qsizetype Pending() const { return FBuffer.size() - FStart; }

private:
    QByteArray FBuffer;
    qsizetype FStart = 0;
};

// Takes a packet body apart; ESockError "Malformed SFTP reply" when it is cut
// short or of a type a client never receives.
TSftpReply ParseSftpReply(const QByteArray& Body);

// The server's words for a status code, as a message would give them.
QString SftpStatusText(quint32 Status);
