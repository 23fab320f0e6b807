#include "KnownHosts.h"

#include <QCryptographicHash>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>

namespace {

// A host pattern with * and ? as OpenSSH allows them.
bool WildcardMatch(const QByteArray& Pattern, const QByteArray& Name)
{
    qsizetype P = 0, N = 0, Star = -1, Resume = 0;
    while (N < Name.size()) {
        if (P < Pattern.size() && (Pattern[P] == '?' || Pattern[P] == Name[N])) {
            ++P;
            ++N;
        } else if (P < Pattern.size() && Pattern[P] == '*') {
            Star = P++;
            Resume = N;
        } else if (Star >= 0) {
            P = Star + 1;
            N = ++Resume;
        } else {
            return false;
        }
    }
    while (P < Pattern.size() && Pattern[P] == '*')
        ++P;
    return P == Pattern.size();
}

// "|1|salt|hash": HMAC-SHA1 of the name under the salt.
bool HashedMatch(const QByteArray& Field, const QByteArray& Name)
{
    const QList<QByteArray> Parts = Field.split('|');
    if (Parts.size() != 4 || Parts[1] != "1")
        return false;
    const QByteArray Salt = QByteArray::fromBase64(Parts[2]);
    const QByteArray Hash = QByteArray::fromBase64(Parts[3]);
    return !Hash.isEmpty()
        && QMessageAuthenticationCode::hash(Name, Salt, QCryptographicHash::Sha1) == Hash;
}

// Whether a line's host field names Name: one of its patterns matches and no
// negated one does.
bool HostFieldMatches(const QByteArray& Field, const QByteArray& Name)
{
    if (Field.startsWith("|"))
        return HashedMatch(Field, Name);
    bool Matched = false;
    for (const QByteArray& Raw : Field.split(',')) {
        const bool Negated = Raw.startsWith('!');
        const QByteArray Pattern = (Negated ? Raw.mid(1) : Raw).toLower();
        if (WildcardMatch(Pattern, Name)) {
            if (Negated)
                return false;
            Matched = true;
        }
    }
    return Matched;
}

struct TKeyLine {
    int Number = 0;
    bool Revoked = false;
    QByteArray Type;
    QByteArray Blob;
};

// The lines of the file that name Name; @cert-authority lines name signers,
// not hosts, and are passed over.
QList<TKeyLine> LinesFor(const QByteArray& FileText, const QByteArray& Name)
{
    static const QRegularExpression Blanks(QStringLiteral("[ \t]+"));
    QList<TKeyLine> Found;
    int Number = 0;
    for (const QByteArray& Raw : FileText.split('\n')) {
        ++Number;
        const QByteArray Line = Raw.trimmed();
        if (Line.isEmpty() || Line.startsWith('#'))
            continue;
        QStringList Fields = QString::fromLatin1(Line).split(Blanks, Qt::SkipEmptyParts);
        TKeyLine Key;
        Key.Number = Number;
        if (Fields.front().startsWith(QLatin1Char('@'))) {
            if (Fields.front() != QLatin1String("@revoked"))
                continue;
            Key.Revoked = true;
            Fields.removeFirst();
        }
        if (Fields.size() < 3 || !HostFieldMatches(Fields[0].toLatin1(), Name))
            continue;
        Key.Type = Fields[1].toLatin1();
        Key.Blob = QByteArray::fromBase64(Fields[2].toLatin1());
        Found << Key;
    }
    return Found;
}

} // namespace

QByteArray KnownHostName(const QString& Host, int Port)
{
    QString Name = Host.toLower();
    if (Name.startsWith(QLatin1Char('[')) && Name.endsWith(QLatin1Char(']')))
        Name = Name.mid(1, Name.size() - 2);
    if (Port == 22)
        return Name.toUtf8();
    return QStringLiteral("[%1]:%2").arg(Name).arg(Port).toUtf8();
}

THostKeyLookup LookupKnownHost(const QByteArray& FileText, const QString& Host, int Port,
                               const QByteArray& KeyType, const QByteArray& KeyBlob)
{
    THostKeyLookup Result;
    const QList<TKeyLine> Lines = LinesFor(FileText, KnownHostName(Host, Port));
    // A revoked key is refused wherever its line stands.
    for (const TKeyLine& Key : Lines)
        if (Key.Revoked && Key.Blob == KeyBlob)
            return {THostKeyMatch::Revoked, Key.Number};
    for (const TKeyLine& Key : Lines) {
        if (Key.Revoked || Key.Type != KeyType)
            continue;
        if (Key.Blob == KeyBlob)
            return {THostKeyMatch::Known, Key.Number};
        if (Result.Match == THostKeyMatch::Unknown)
            Result = {THostKeyMatch::Changed, Key.Number};
    }
    return Result;
}

QStringList KnownKeyTypes(const QByteArray& FileText, const QString& Host, int Port)
{
    QStringList Types;
    for (const TKeyLine& Key : LinesFor(FileText, KnownHostName(Host, Port)))
        if (!Key.Revoked && !Types.contains(QString::fromLatin1(Key.Type)))
            Types << QString::fromLatin1(Key.Type);
    return Types;
}

QString KeyFingerprint(const QByteArray& KeyBlob)
{
    const QByteArray Digest = QCryptographicHash::hash(KeyBlob, QCryptographicHash::Sha256);
    return QStringLiteral("SHA256:")
        + QString::fromLatin1(Digest.toBase64(QByteArray::OmitTrailingEquals));
}

bool FingerprintListed(const QString& List, const QString& Fingerprint)
{
    const QString Prefix = QStringLiteral("SHA256:");
    for (QString Item : List.split(QLatin1Char(','))) {
        Item = Item.trimmed();
        if (Item.startsWith(Prefix, Qt::CaseInsensitive)
            && Item.mid(Prefix.size()) == Fingerprint.mid(Prefix.size()))
            return true;
    }
    return false;
}
