// What servers announce and how they give a file's digest, as real servers
// wrote it on loopback (proftpd with mod_digest, vsftpd, pure-ftpd,
// pyftpdlib), and the digest taken of passing bytes.
#include "DataDigest.h"
#include "FtpFeatures.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

// Checks three steps of verifying a transfer by digest: reading a FEAT reply into a feature set
// and choosing a digest command from it, reading the digest out of the reply to that command, and
// computing a digest locally over bytes that arrive in pieces. The FEAT replies are kept as whole
// strings and cut into lines by a helper before parsing. The command chosen in the first step has
// the same type that tells the reply parser which algorithm and verb to expect.
QStringList Lines(const char* Reply)
{
    // The CR LF at the end of a reply would leave an empty last piece; skipping empty parts keeps
    // only real lines.
    return QString::fromLatin1(Reply).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
}

const char* const Proftpd = "211-Features:\r\n CLNT\r\n CSID\r\n EPRT\r\n EPSV\r\n HASH CRC32;MD5;SHA-1*;SHA-256;SHA-512;\r\n"
                            " HOST\r\n LANG C.UTF-8*\r\n MD5\r\n MDTM\r\n MFF modify;UNIX.group;UNIX.mode;\r\n MFMT\r\n"
                            " MLST modify*;perm*;size*;type*;unique*;UNIX.group*;UNIX.groupname*;UNIX.mode*;UNIX.owner*;"
                            "UNIX.ownername*;\r\n RANG STREAM\r\n REST STREAM\r\n SIZE\r\n TVFS\r\n UTF8\r\n XCRC\r\n"
                            " XMD5\r\n XSHA\r\n XSHA1\r\n XSHA256\r\n XSHA512\r\n211 End\r\n";
const char* const Vsftpd = "211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n REST STREAM\r\n SIZE\r\n TVFS\r\n211 End\r\n";
const char* const PureFtpd = "211-Extensions supported:\r\n UTF8\r\n EPRT\r\n IDLE\r\n MDTM\r\n SIZE\r\n MFMT\r\n REST STREAM\r\n"
                             " MLST type*;size*;sizd*;modify*;UNIX.mode*;UNIX.uid*;UNIX.gid*;unique*;\r\n MLSD\r\n PRET\r\n"
                             " AUTH TLS\r\n PBSZ\r\n PROT\r\n TVFS\r\n ESTA\r\n PASV\r\n EPSV\r\n ESTP\r\n211 End.\r\n";
// This reply has MLST but no MLSD line, and its row expects Has(u"MLSD") to be false; PureFtpd
// lists both.
const char* const Pyftpdlib = "211-Features supported:\r\n EPRT\r\n EPSV\r\n MDTM\r\n MFMT\r\n"
                              " MLST type*;perm*;size*;modify*;unique*;unix.mode;unix.uid;unix.gid;\r\n REST STREAM\r\n"
                              " SIZE\r\n TVFS\r\n UTF8\r\n211 End FEAT.\r\n";

TEST(Features, WhatRealServersAnnounce)
{
    const struct
    {
        const char* Name;
        const char* Reply;
        // True once the FEAT reply is a success, even with no feature in it: the lone 211 line
        // gives true, a 500 or 502 gives false.
        bool Answered;
        bool Size, Mdtm, Mlsd;
        TDigestAlgorithm Digest;
        const char* Verb;
        const char* HashName;
    } cases[] = {
        // SHA-256 is offered but not current: HASH asks for it by OPTS HASH.
        {"proftpd", Proftpd, true, true, true, false, TDigestAlgorithm::Sha256, "HASH", "SHA-256"},
        {"vsftpd", Vsftpd, true, true, true, false, TDigestAlgorithm::None, "", ""},
        {"pure-ftpd", PureFtpd, true, true, true, true, TDigestAlgorithm::None, "", ""},
        {"pyftpdlib", Pyftpdlib, true, true, true, false, TDigestAlgorithm::None, "", ""},
        {"FEAT unknown", "500 Unknown command.\r\n", false, false, false, false, TDigestAlgorithm::None, "", ""},
        {"FEAT not implemented", "502 Command not implemented.\r\n", false, false, false, false, TDigestAlgorithm::None, "", ""},
        // A refusal whose text names features announces none of them.
        {"refusal that names SIZE", "502-No FEAT\r\n SIZE\r\n502 End\r\n", false, false, false, false,
         TDigestAlgorithm::None, "", ""},
        {"X commands only", "211-Features:\r\n XMD5\r\n XCRC\r\n xsha1\r\n211 End\r\n", true, false, false, false,
         TDigestAlgorithm::Sha1, "XSHA1", ""},
        {"HASH of unknown kinds falls to an X command", "211-Features:\r\n HASH SHA-512*;TIGER\r\n XCRC\r\n211 End\r\n",
         true, false, false, false, TDigestAlgorithm::Crc32, "XCRC", ""},
        {"HASH before X commands", "211-Features:\r\n XSHA256\r\n HASH MD5*\r\n211 End\r\n", true, false, false, false,
         TDigestAlgorithm::Md5, "HASH", "MD5"},
        {"a lone end line", "211 No features\r\n", true, false, false, false, TDigestAlgorithm::None, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TFtpFeatures features = ParseFeatures(Lines(c.Reply));
        EXPECT_EQ(features.Answered, c.Answered);
        EXPECT_EQ(features.Has(u"SIZE"), c.Size);
        // Asked for in lower case while the servers write MDTM, so names must match without regard
        // to case.
        EXPECT_EQ(features.Has(u"mdtm"), c.Mdtm);
        EXPECT_EQ(features.Has(u"MLSD"), c.Mlsd);
        // The choice is by verb first, then by strength: HASH with only MD5 wins over XSHA256, and
        // among XMD5, XCRC and xsha1 it is XSHA1. A HASH line with no known kind counts for
        // nothing, so XCRC is taken there. No usable command gives an empty optional, which the
        // next lines compare as None and empty strings.
        const std::optional<TDigestCommand> digest = StrongestDigest(features);
        EXPECT_EQ(digest ? digest->Algorithm : TDigestAlgorithm::None, c.Digest);
        EXPECT_EQ(digest ? digest->Verb : QString(), QString::fromLatin1(c.Verb));
        EXPECT_EQ(digest ? digest->HashName : QString(), QString::fromLatin1(c.HashName));
    }
    // The log's one line keeps each feature as written.
    EXPECT_EQ(ParseFeatures(Lines(Vsftpd)).Summary(), "EPRT, EPSV, MDTM, PASV, REST STREAM, SIZE, TVFS");
    // The parameters come back exactly as announced, with the star and the last semicolon.
    EXPECT_EQ(ParseFeatures(Lines(Proftpd)).Parameters(u"hash"), "CRC32;MD5;SHA-1*;SHA-256;SHA-512;");
}

TEST(Features, DigestReplies)
{
    const TDigestCommand hash256{TDigestAlgorithm::Sha256, "HASH", "SHA-256"};
    const TDigestCommand hash1{TDigestAlgorithm::Sha1, "HASH", "SHA-1"};
    const TDigestCommand xsha256{TDigestAlgorithm::Sha256, "XSHA256", {}};
    const TDigestCommand xmd5{TDigestAlgorithm::Md5, "XMD5", {}};
    const TDigestCommand xcrc{TDigestAlgorithm::Crc32, "XCRC", {}};
    // Lower case is the form the parser must return, also when the server answers in capitals as
    // in the XSHA256 row.
    const QString sha256 = "fbd2302413c29e9cd5be370314ae5abca9c3652e02ac8a141e8525c725c23e45";
    const struct
    {
        const char* Name;
        TDigestCommand Command;
        QString Line;
        std::optional<QString> Digest;
    } cases[] = {
        // proftpd's own lines
        {"HASH SHA-1", hash1, "213 SHA-1 0-1000 3efe1507d761e622af86283a07d34ac5769ce3d3 f.bin\r\n",
         "3efe1507d761e622af86283a07d34ac5769ce3d3"},
        {"HASH, a name with blanks", hash256, "213 SHA-256 0-1000 " + sha256 + " my file.bin\r\n",
         sha256},
        {"XSHA256 in capitals", xsha256, "250 FBD2302413C29E9CD5BE370314AE5ABCA9C3652E02AC8A141E8525C725C23E45\r\n", sha256},
        {"XMD5", xmd5, "250 E768646929D9E690BCAB9921CA2CFB21\r\n", "e768646929d9e690bcab9921ca2cfb21"},
        {"XCRC", xcrc, "250 EC321331\r\n", "ec321331"},
        {"XCRC without leading zeros", xcrc, "250 C321331\r\n", "0c321331"},
        // What names no digest of the kind asked for.
        {"HASH of another algorithm", hash256, "213 SHA-1 0-1000 3efe1507d761e622af86283a07d34ac5769ce3d3 f.bin\r\n", {}},
        {"HASH, digest too short", hash1, "213 SHA-1 0-1000 3efe1507 f.bin\r\n", {}},
        {"XMD5, not hex", xmd5, "250 E768646929D9E690BCAB9921CA2CFBZZ\r\n", {}},
        {"a progress line", hash1, "213-Computing SHA-1 digest\r\n", {}},
        {"a refusal", xmd5, "550 f.bin: No such file or directory\r\n", {}},
        {"a code alone", xcrc, "250\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // CRC32 has eight hex digits, so the seven of C321331 are filled up to 0c321331; a short
        // SHA-1 such as 3efe1507 is refused instead.
        EXPECT_EQ(ParseDigestReply(c.Line, c.Command), c.Digest);
    }
}

TEST(DataDigest, PiecesAndFilePrefixGiveTheWholeFilesDigest)
{
    QByteArray bytes(300000, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + i / 251);
    QTemporaryDir dir;
    const QString path = dir.filePath("f.bin");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    const struct
    {
        TDigestAlgorithm Algorithm;
        QString Expected;
    } cases[] = {
        {TDigestAlgorithm::Sha256, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()},
        {TDigestAlgorithm::Sha1, QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex()},
        {TDigestAlgorithm::Md5, QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()},
        {TDigestAlgorithm::Crc32, {}}, // checked against its known value below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(DigestName(c.Algorithm).toStdString());
        // In pieces as a transfer delivers them, and resumed after a prefix read from the file.
        TDataDigest whole(c.Algorithm);
        whole.Add(bytes.constData(), 1000);
        whole.Add(bytes.constData() + 1000, bytes.size() - 1000);
        TDataDigest resumed(c.Algorithm);
        resumed.AddFilePrefix(path, 123457);
        resumed.Add(bytes.constData() + 123457, bytes.size() - 123457);
        const QString digest = whole.Hex();
        if (!c.Expected.isEmpty()) {
            EXPECT_EQ(digest, c.Expected);
        }
        EXPECT_EQ(resumed.Hex(), digest);
    }
    TDataDigest crc(TDigestAlgorithm::Crc32);
    crc.Add("123456789", 9);
    EXPECT_EQ(crc.Hex(), "cbf43926");
    // A prefix longer than the file cannot stand for what went before.
    TDataDigest tooLong(TDigestAlgorithm::Md5);
    EXPECT_ANY_THROW(tooLong.AddFilePrefix(path, bytes.size() + 1));
}

} // namespace
