/*
 * Reads a FEAT reply into a feature list, picks a digest command from it and checks the digest
 * that comes back. ParseFeatures fills TFtpFeatures, which looks features up by their first word;
 * StrongestDigest matches them against one table of known digests, and the command it returns
 * tells ParseDigestReply which reply layout and digest length to accept.
 */
#include "FtpFeatures.h"

#include "FtpReply.h"

namespace {

QStringView FirstWord(QStringView Line)
{
    const qsizetype Blank = Line.indexOf(u' ');
    return Blank < 0 ? Line : Line.first(Blank);
}

bool IsHex(QStringView Text)
{
    if (Text.isEmpty())
        return false;
    for (QChar C : Text)
        if (!C.isDigit() && !(C.toLower() >= u'a' && C.toLower() <= u'f'))
            return false;
    return true;
}

// Digest lengths in hex digits: a reply with another length names no digest
// of the algorithm asked for.
qsizetype HexLength(TDigestAlgorithm Algorithm)
{
    switch (Algorithm) {
    case TDigestAlgorithm::Crc32:
        return 8;
    case TDigestAlgorithm::Md5:
        return 32;
    case TDigestAlgorithm::Sha1:
        return 40;
    case TDigestAlgorithm::Sha256:
        return 64;
    case TDigestAlgorithm::None:
        break;
    }
    // None can never pass ParseDigestReply with this length, because IsHex refuses an empty text.
    return 0;
}

// Pairs the name HASH uses for an algorithm with its one-word command. StrongestDigest walks the
// table from the top, so the row order decides its choice.
struct TKnownDigest
{
    TDigestAlgorithm Algorithm;
    const char16_t* HashName;
    const char16_t* Verb;
};

// Strongest first.
constexpr TKnownDigest KnownDigests[] = {
    {TDigestAlgorithm::Sha256, u"SHA-256", u"XSHA256"},
    {TDigestAlgorithm::Sha1, u"SHA-1", u"XSHA1"},
    {TDigestAlgorithm::Md5, u"MD5", u"XMD5"},
    {TDigestAlgorithm::Crc32, u"CRC32", u"XCRC"},
};

} // namespace

QString DigestName(TDigestAlgorithm Algorithm)
{
    for (const TKnownDigest& Known : KnownDigests)
        if (Known.Algorithm == Algorithm)
            return QString::fromUtf16(Known.HashName).toLower();
    return {};
}

bool TFtpFeatures::Has(QStringView Name) const
{
    for (const QString& Line : Lines)
        if (FirstWord(Line).compare(Name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString TFtpFeatures::Parameters(QStringView Name) const
{
    // An announced feature without parameters and one not announced both give an empty text; Has
    // tells them apart.
    for (const QString& Line : Lines)
        if (FirstWord(Line).compare(Name, Qt::CaseInsensitive) == 0)
            return Line.mid(FirstWord(Line).size()).trimmed();
    return {};
}

QString TFtpFeatures::Summary() const
{
    return Lines.isEmpty() ? QStringLiteral("none") : Lines.join(QStringLiteral(", "));
}

TFtpFeatures ParseFeatures(const QStringList& ReplyLines)
{
    TFtpFeatures Features;
    if (ReplyLines.isEmpty() || ReplyCodeOf(ReplyLines.first()) != 211)
        return Features;
    // A 211 reply of one or two lines never enters the loop below, yet it counts as answered.
    Features.Answered = true;
    // The first and the last line carry the code; the features stand between
    // them, each after one blank.
    for (qsizetype i = 1; i + 1 < ReplyLines.size(); ++i) {
        const QString Feature = ReplyLines[i].trimmed();
        if (!Feature.isEmpty())
            Features.Lines << Feature;
    }
    return Features;
}

std::optional<TDigestCommand> StrongestDigest(const TFtpFeatures& Features)
{
    // HASH lists its algorithms, the current one marked with a star.
    QStringList Offered;
    // "SHA-256;sha-1*" becomes "SHA-256" and "SHA-1", the exact spelling of the table.
    if (Features.Has(u"HASH"))
        for (const QString& Name : Features.Parameters(u"HASH").split(u';', Qt::SkipEmptyParts))
            Offered << Name.trimmed().remove(u'*').toUpper();
    for (const TKnownDigest& Known : KnownDigests) {
        const QString HashName = QString::fromUtf16(Known.HashName);
        if (Offered.contains(HashName))
            return TDigestCommand{Known.Algorithm, QStringLiteral("HASH"), HashName};
    }
    // The X commands are reached only when HASH offers no algorithm of the table.
    for (const TKnownDigest& Known : KnownDigests)
        if (Features.Has(QString::fromUtf16(Known.Verb)))
            return TDigestCommand{Known.Algorithm, QString::fromUtf16(Known.Verb), {}};
    return std::nullopt;
}

std::optional<QString> ParseDigestReply(QStringView FinalLine, const TDigestCommand& Command)
{
    const QStringList Words = FinalLine.trimmed().toString().split(u' ', Qt::SkipEmptyParts);
    if (Words.size() < 2)
        return std::nullopt;
    QString Digest;
    // Blanks in the file name do no harm, as they only add words after the digest at index 3.
    if (Command.Verb == u"HASH") {
        // 213 <algorithm> <start>-<end> <digest> <file name>
        if (ReplyCodeOf(FinalLine.toString()) != 213 || Words.size() < 4
            || Words[1].compare(Command.HashName, Qt::CaseInsensitive) != 0)
            return std::nullopt;
        Digest = Words[3];
    } else {
        // 250 <digest>, some servers add the file name after it
        if (ReplyCodeOf(FinalLine.toString()) / 100 != 2)
            return std::nullopt;
        Digest = Words[1];
    }
    // A CRC may come without its leading zeros.
    if (Command.Algorithm == TDigestAlgorithm::Crc32 && IsHex(Digest) && Digest.size() < 8)
        Digest = Digest.rightJustified(8, u'0');
    // The length also turns down plain words: for MD5, "Added" in "250 Added" is all hex digits,
    // but five instead of 32.
    if (!IsHex(Digest) || Digest.size() != HexLength(Command.Algorithm))
        return std::nullopt;
    return Digest.toLower();
}
