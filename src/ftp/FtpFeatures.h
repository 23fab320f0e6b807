#pragma once
// What a server says it supports (its FEAT reply), which digest to ask it
// for, and the digest its reply names. Pure text work, no sockets.

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// Digests a server may compute of a file, weakest first.
enum class TDigestAlgorithm { None, Crc32, Md5, Sha1, Sha256 };

// "crc32", "md5", "sha-1", "sha-256"; empty for None.
QString DigestName(TDigestAlgorithm Algorithm);

struct TFtpFeatures
{
    bool Answered = false; // FEAT was answered with 211; false: the server announced nothing
    QStringList Lines;     // each feature as the server wrote it, without the leading blank
    // The feature whose first word is Name (any case) was announced.
    bool Has(QStringView Name) const;
    // What follows the feature's first word ("CRC32;MD5;SHA-1*" for HASH).
    QString Parameters(QStringView Name) const;
    // MLSD comes with the MLST feature: no server announces it by its own name.
    bool OffersMlsd() const { return Has(u"MLST"); }
    // "EPSV, SIZE, HASH CRC32;MD5;SHA-1*": the features in one line, for the log.
    QString Summary() const;
};

// The features of a FEAT reply, all of its lines as read (CR LF may stay).
// A reply other than 211 announces nothing.
TFtpFeatures ParseFeatures(const QStringList& ReplyLines);

// How to ask the server for a digest: HASH after OPTS HASH (the IETF
// draft), else the older one-word commands.
struct TDigestCommand
{
    TDigestAlgorithm Algorithm = TDigestAlgorithm::None;
    QString Verb;        // "HASH", "XSHA256", "XSHA1", "XMD5" or "XCRC"
    QString HashName;    // for OPTS HASH: "SHA-256", "SHA-1", "MD5", "CRC32"; empty for the X commands
};

// The strongest digest the features offer; nothing when they offer none.
std::optional<TDigestCommand> StrongestDigest(const TFtpFeatures& Features);

// The digest in the last line of a reply to HASH ("213 SHA-1 0-1000 3efe...
// f.bin") or to an X command ("250 3EFE..."), in lower case; nothing when
// the line holds none.
std::optional<QString> ParseDigestReply(QStringView FinalLine, const TDigestCommand& Command);
