/*
 * Turns one MLSD line, such as "type=file;size=12; a.txt", into an entry and converts FTP times to
 * and from QDateTime in UTC. ParseMlsdLine splits off the name, walks the facts in any order and
 * hands the modify fact to ParseFtpTime. Unknown facts are skipped, but a fact without a name or
 * "=", or an unreadable size, rejects the line.
 */
#include "MlsdFacts.h"

#include <QTimeZone>

#include <algorithm>

std::optional<QDateTime> ParseFtpTime(QStringView Text)
{
    const QStringView Whole = Text.left(14);
    // QChar::isDigit also accepts the digits of other scripts, so the code limit keeps this to
    // ASCII.
    if (Whole.size() != 14 || !std::all_of(Whole.begin(), Whole.end(), [](QChar C) { return C.isDigit() && C.unicode() < 128; }))
        return std::nullopt;
    int Milliseconds = 0;
    const QStringView Fraction = Text.mid(14);
    if (!Fraction.isEmpty()) {
        const QStringView Digits = Fraction.mid(1);
        if (Fraction[0] != u'.' || Digits.isEmpty()
            || !std::all_of(Digits.begin(), Digits.end(), [](QChar C) { return C.isDigit() && C.unicode() < 128; }))
            return std::nullopt;
        // Padded on the right, since these are decimal places: ".5" gives 500 ms, and ".1239" is
        // cut to 123 ms.
        Milliseconds = Digits.left(3).toString().leftJustified(3, u'0').toInt();
    }
    const auto Number = [&](qsizetype From, qsizetype Length) { return Whole.mid(From, Length).toInt(); };
    const QDate Date(Number(0, 4), Number(4, 2), Number(6, 2));
    const QTime Time(Number(8, 2), Number(10, 2), Number(12, 2), Milliseconds);
    if (!Date.isValid() || !Time.isValid())
        return std::nullopt;
    return QDateTime(Date, Time, QTimeZone::utc());
}

QString FtpTimeText(const QDateTime& When)
{
    return When.toUTC().toString(QStringLiteral("yyyyMMddHHmmss"));
}

std::optional<TMlsdEntry> ParseMlsdLine(QStringView Line)
{
    // The facts end at the first blank; the name is all that follows it.
    const qsizetype Blank = Line.indexOf(u' ');
    // A blank in front means there are no facts, and a blank at the very end means there is no
    // name.
    if (Blank <= 0 || Blank + 1 >= Line.size())
        return std::nullopt;
    TMlsdEntry Entry;
    Entry.name = Line.mid(Blank + 1).toString();
    QString Type;
    for (QStringView Fact : Line.left(Blank).split(u';', Qt::SkipEmptyParts)) {
        const qsizetype Equals = Fact.indexOf(u'=');
        if (Equals <= 0)
            return std::nullopt;
        const QString Name = Fact.left(Equals).toString().toLower();
        const QStringView Value = Fact.mid(Equals + 1);
        if (Name == u"type") {
            Type = Value.toString().toLower();
        } else if (Name == u"size") {
            bool Ok = false;
            const qint64 Size = Value.toLongLong(&Ok);
            if (!Ok || Size < 0)
                return std::nullopt;
            Entry.size = Size;
        } else if (Name == u"modify") {
            // A time that cannot be read costs the time, not the entry.
            Entry.modified = ParseFtpTime(Value);
        } else if (Name == u"perm") {
            Entry.permissions = Value.toString();
        }
    }
    // Decided after the loop, as the type may stand anywhere among the facts. A line with no type,
    // or with another one such as "cdir" or "pdir", gives no entry.
    if (Type == u"dir")
        Entry.directory = true;
    else if (Type != u"file")
        return std::nullopt;
    return Entry;
}
