#include "KnownKeys.h"

#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace {

const QStringList& KnownKeys(const QString& Section)
{
    static const QStringList Ftp{"Name",       "HideForm",  "Remove Source", "Host",       "UserID",     "Password",
                                 "Port",       "Proxy",     "ProxyPort",     "TimeOut",    "Finished",   "Protocol",
                                 "Security",   "CAFile",    "Fingerprint",   "Passive",    "IPVersion",  "ListMode",
                                 "Verify",     "KeepTimes", "RetryDelay",    "MaxRetries", "RateLimit",  "Connections",
                                 "Report",     "TempName",  "KeyFile",       "KnownHosts", "PasswordFile", "CreateFolders"};
    static const QStringList Dialup{"Service", "User", "Password", "Active"};
    static const QStringList Files{"Type", "Num"};
    static const QStringList None;
    const QString section = Section.toUpper();
    return section == u"FTP" ? Ftp : section == u"DIALUP" ? Dialup : section == u"FILES" ? Files : None;
}

// The keys of an entry: TransType1, File2, Dest10.
bool IsEntryKey(const QString& Key)
{
    static const QRegularExpression Entry(QStringLiteral("^(TransType|File|Dest)[1-9][0-9]*$"),
                                          QRegularExpression::CaseInsensitiveOption);
    return Entry.match(Key).hasMatch();
}

// Edits (insert, delete, replace, swap two neighbours) from A to B, without
// regard to case.
int Distance(const QString& A, const QString& B)
{
    const QString a = A.toLower(), b = B.toLower();
    std::vector<std::vector<int>> d(std::size_t(a.size() + 1), std::vector<int>(std::size_t(b.size() + 1)));
    for (qsizetype i = 0; i <= a.size(); ++i)
        d[std::size_t(i)][0] = int(i);
    for (qsizetype j = 0; j <= b.size(); ++j)
        d[0][std::size_t(j)] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const std::size_t I = std::size_t(i), J = std::size_t(j);
            d[I][J] = std::min({d[I - 1][J] + 1, d[I][J - 1] + 1, d[I - 1][J - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[I][J] = std::min(d[I][J], d[I - 2][J - 2] + 1);
        }
    }
    return d[std::size_t(a.size())][std::size_t(b.size())];
}

// The known key nearest to Key, when one is near enough to be meant.
QString Resembling(const QString& Key, const QStringList& Known)
{
    QString best;
    int bestDistance = std::max<int>(1, std::min<int>(2, int(Key.size()) / 3)) + 1;
    for (const QString& known : Known) {
        const int distance = Distance(Key, known);
        if (distance < bestDistance) {
            best = known;
            bestDistance = distance;
        }
    }
    return best;
}

} // namespace

QStringList UnknownKeyWarnings(const QString& Section, const QStringList& Keys)
{
    const QStringList& known = KnownKeys(Section);
    const bool files = Section.compare(u"Files", Qt::CaseInsensitive) == 0;
    QStringList warnings;
    for (const QString& key : Keys) {
        if (known.contains(key, Qt::CaseInsensitive) || (files && IsEntryKey(key)))
            continue;
        QString warning = QStringLiteral("%1: not a key of [%2]").arg(key, Section);
        QStringList candidates = known;
        // "Fiel2" means an entry's key of the same number.
        static const QRegularExpression Number(QStringLiteral("[0-9]+$"));
        if (const QRegularExpressionMatch number = Number.match(key); files && number.hasMatch())
            for (const char* prefix : {"TransType", "File", "Dest"})
                if (const QString entry = QLatin1String(prefix) + number.captured(); entry.compare(key, Qt::CaseInsensitive) != 0)
                    candidates.append(entry); // File0 is no entry's key, and means none
        const QString near = Resembling(key, candidates);
        if (!near.isEmpty())
            warning += QStringLiteral("; %1?").arg(near);
        warnings.append(warning);
    }
    return warnings;
}
