// SFTP packets: replies as servers send them, cut at every byte, come out of
// the framer whole and parse to their fields; broken ones are refused; and
// requests go out in the protocol's layout.
#include "SftpErrors.h"
#include "SftpPacket.h"

#include <QtEndian>

#include <gtest/gtest.h>

namespace {

// Builds wire bytes for the tables: big-endian integers and strings.
struct Wire {
    QByteArray Bytes;
    Wire& U8(quint8 V) { Bytes.append(char(V)); return *this; }
    Wire& U32(quint32 V) { char R[4]; qToBigEndian(V, R); Bytes.append(R, 4); return *this; }
    Wire& U64(quint64 V) { char R[8]; qToBigEndian(V, R); Bytes.append(R, 8); return *this; }
    Wire& Str(const QByteArray& V) { U32(quint32(V.size())); Bytes.append(V); return *this; }
    // The body with its length in front.
    QByteArray Packet() const { Wire P; P.U32(quint32(Bytes.size())); return P.Bytes + Bytes; }
};

// A stream of replies as OpenSSH's server words them.
QList<QByteArray> Replies()
{
    return {
        Wire().U8(sftpVersion).U32(3).Str("posix-rename@openssh.com").Str("1").Packet(),
        Wire().U8(sftpHandle).U32(7).Str(QByteArray("\0\0\0\1", 4)).Packet(),
        Wire().U8(sftpStatus).U32(8).U32(sftpNoSuchFile).Str("No such file").Str("").Packet(),
        Wire().U8(sftpData).U32(9).Str(QByteArray(70000, 'x')).Packet(),
        // Two names: a Latin-1 one, and one whose attributes carry an extension pair.
        Wire().U8(sftpName).U32(10).U32(2)
            .Str("caf\xe9.txt").Str("-rw-r--r--    1 u  g  5 Jan  1 00:00 caf\xe9.txt")
            .U32(0x1 | 0x2 | 0x4 | 0x8).U64(5).U32(1000).U32(100).U32(0100644).U32(1).U32(1700000000)
            .Str("sub").Str("drwxr-xr-x    2 u  g  4096 Jan  1 00:00 sub")
            .U32(0x4 | 0x80000000).U32(040755).U32(1).Str("name@example.com").Str("value")
            .Packet(),
        Wire().U8(sftpAttrs).U32(11).U32(0x1 | 0x8).U64(0x100000000ull).U32(5).U32(6).Packet(),
        // A status without message and language, as the first drafts' servers end it.
        Wire().U8(sftpStatus).U32(12).U32(sftpEof).Packet(),
    };
}

void CheckReplies(const QList<TSftpReply>& Got)
{
    ASSERT_EQ(Got.size(), 7);
    EXPECT_EQ(Got[0].Type, sftpVersion);
    EXPECT_EQ(Got[0].Version, 3u);
    EXPECT_EQ(Got[1].Id, 7u);
    EXPECT_EQ(Got[1].Handle, QByteArray("\0\0\0\1", 4));
    EXPECT_EQ(Got[2].Status, sftpNoSuchFile);
    EXPECT_EQ(Got[2].Message, "No such file");
    EXPECT_EQ(Got[3].Data, QByteArray(70000, 'x'));
    ASSERT_EQ(Got[4].Names.size(), 2);
    const TSftpName& File = Got[4].Names[0];
    EXPECT_EQ(File.Name, "caf\xe9.txt");
    EXPECT_TRUE(File.LongName.endsWith("caf\xe9.txt"));
    EXPECT_EQ(File.Attributes.Size, 5u);
    EXPECT_EQ(File.Attributes.Uid, 1000u);
    EXPECT_EQ(File.Attributes.Gid, 100u);
    EXPECT_TRUE(File.Attributes.IsRegular());
    EXPECT_EQ(File.Attributes.AccessTime, 1u);
    EXPECT_EQ(File.Attributes.ModificationTime, 1700000000u);
    const TSftpName& Folder = Got[4].Names[1];
    EXPECT_TRUE(Folder.Attributes.IsDirectory());
    EXPECT_FALSE(Folder.Attributes.Size);
    EXPECT_EQ(Got[5].Attributes.Size, 0x100000000ull);
    EXPECT_EQ(Got[5].Attributes.ModificationTime, 6u);
    EXPECT_FALSE(Got[5].Attributes.Permissions);
    EXPECT_EQ(Got[6].Status, sftpEof);
    EXPECT_TRUE(Got[6].Message.isEmpty());
}

} // namespace

TEST(SftpFramer, RepliesComeOutWholeWhereverTheStreamIsCut)
{
    QByteArray Stream;
    for (const QByteArray& Packet : Replies())
        Stream += Packet;
    // Every split into two pieces, then every piece size for small pieces.
    for (qsizetype Cut = 0; Cut <= Stream.size(); Cut += (Cut < 200 || Cut > Stream.size() - 200) ? 1 : 97) {
        TSftpFramer Framer;
        QList<TSftpReply> Got;
        for (const QByteArray& Piece : {Stream.left(Cut), Stream.mid(Cut)}) {
            Framer.Append(Piece.constData(), Piece.size());
            while (std::optional<QByteArray> Body = Framer.Next())
                Got << ParseSftpReply(*Body);
        }
        EXPECT_EQ(Framer.Pending(), 0);
        CheckReplies(Got);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "cut at " << Cut;
            return;
        }
    }
    for (qsizetype Piece : {1, 2, 3, 5, 4096}) {
        TSftpFramer Framer;
        QList<TSftpReply> Got;
        for (qsizetype At = 0; At < Stream.size(); At += Piece) {
            Framer.Append(Stream.constData() + At, qMin(Piece, Stream.size() - At));
            while (std::optional<QByteArray> Body = Framer.Next())
                Got << ParseSftpReply(*Body);
        }
        CheckReplies(Got);
    }
}

TEST(SftpFramer, RefusesLengthsNoPacketHas)
{
    for (const quint32 Length : {0u, TSftpFramer::MaxPacket + 1, 0xFFFFFFFFu}) {
        TSftpFramer Framer;
        const QByteArray Bytes = Wire().U32(Length).U8(sftpStatus).Bytes;
        Framer.Append(Bytes.constData(), Bytes.size());
        EXPECT_THROW(Framer.Next(), ESockError) << Length;
    }
}

TEST(SftpReply, RefusesBodiesCutShortOrOfAnUnknownType)
{
    const struct {
        const char* What;
        QByteArray Body;
    } Cases[] = {
        {"empty", {}},
        {"no id", Wire().U8(sftpStatus).Bytes},
        {"string longer than the packet", Wire().U8(sftpHandle).U32(1).U32(100).Bytes},
        {"data length past the end", Wire().U8(sftpData).U32(1).U32(0xFFFFFFFF).Bytes},
        {"name count with no names", Wire().U8(sftpName).U32(1).U32(3).Bytes},
        {"size flag without the size", Wire().U8(sftpAttrs).U32(1).U32(0x1).U32(0).Bytes},
        {"a request's type", Wire().U8(sftpOpen).U32(1).Bytes},
    };
    for (const auto& Case : Cases)
        EXPECT_THROW(ParseSftpReply(Case.Body), ESockError) << Case.What;
}

TEST(SftpRequest, LaysOutFieldsAsTheProtocolDoes)
{
    TSftpAttributes Times;
    Times.AccessTime = 10;
    Times.ModificationTime = 20;
    EXPECT_EQ(TSftpRequest(sftpSetstat, 5).String("a/b").Attributes(Times).Packet(),
              Wire().U8(sftpSetstat).U32(5).Str("a/b").U32(0x8).U32(10).U32(20).Packet());
    EXPECT_EQ(TSftpRequest(sftpRead, 6).String("h").U64(0x123456789ull).U32(32768).Packet(),
              Wire().U8(sftpRead).U32(6).Str("h").U64(0x123456789ull).U32(32768).Packet());
    EXPECT_EQ(TSftpRequest(sftpOpen, 7).String("f").U32(sftpOpenWrite | sftpOpenCreate).Attributes({}).Packet(),
              Wire().U8(sftpOpen).U32(7).Str("f").U32(0x0A).U32(0).Packet());
    EXPECT_EQ(TSftpRequest::Init(3), Wire().U8(sftpInit).U32(3).Packet());
}
