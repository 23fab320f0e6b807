#include "ListingFields.h"

#include <algorithm>
#include <iterator>
#include <array>
#include <limits>

namespace {

bool IsTrimmed(QChar c) { return c.unicode() <= u' '; }

// Where column n starts and ends (one past its last character) in line.
struct Span {
    qsizetype begin = 0;
    qsizetype end = 0;
};

std::optional<Span> ColumnSpan(QStringView line, int n)
{
    if (n < 0)
        return std::nullopt;
    qsizetype last = line.size();
    while (last > 0 && IsTrimmed(line[last - 1]))
        --last;
    qsizetype pos = 0;
    while (pos < last && IsTrimmed(line[pos]))
        ++pos;
    for (int column = 0; pos < last; ++column) {
        qsizetype end = pos;
        while (end < last && line[end] != u' ')
            ++end;
        if (column == n)
            return Span{pos, end};
        pos = end;
        while (pos < last && line[pos] == u' ')
            ++pos;
    }
    return std::nullopt;
}

} // namespace

QString TrimText(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsTrimmed(text[begin]))
        ++begin;
    while (end > begin && IsTrimmed(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin).toString();
}

QString ColumnOf(QStringView line, int n)
{
    const auto span = ColumnSpan(line, n);
    return span ? line.sliced(span->begin, span->end - span->begin).toString() : QString();
}

QString WordOf(QStringView line, int n)
{
    QString rest = line.toString();
    for (int i = 0; i < n && !rest.isEmpty(); ++i) {
        const qsizetype blank = rest.indexOf(u' ');
        rest = blank < 0 ? QString() : TrimText(QStringView(rest).sliced(blank + 1));
    }
    const qsizetype blank = rest.indexOf(u' ');
    return TrimText(blank < 0 ? QStringView(rest) : QStringView(rest).first(blank));
}

QString TextAfter(QStringView line, int n)
{
    const auto span = ColumnSpan(line, n);
    if (!span || span->end + 1 >= line.size())
        return QString();
    return TrimText(line.sliced(span->end + 1));
}

QString FieldOf(int n, QStringView line, QChar sep)
{
    qsizetype end = line.size();
    while (end > 0 && line[end - 1] == u' ')
        --end;
    if (n < 1 || end == 0)
        return QString();
    qsizetype begin = 0;
    for (int field = 1; field < n; ++field) {
        const qsizetype next = line.first(end).indexOf(sep, begin);
        if (next < 0)
            return QString();
        begin = next + 1;
    }
    const qsizetype next = line.first(end).indexOf(sep, begin);
    return line.sliced(begin, (next < 0 ? end : next) - begin).toString();
}

QString ReplaceAll(QStringView line, QStringView find, QStringView repl)
{
    if (find.isEmpty())
        return line.toString();
    if (repl.contains(find, Qt::CaseInsensitive))
        return line.toString().replace(find.toString(), repl.toString(), Qt::CaseInsensitive);

    // The text left of the scan point never holds find, so the first
    // occurrence can only end at the scan point. A replacement goes back in
    // front of the unscanned rest, where it may complete a new occurrence.
    // This is linear in the line, where searching from the start after each
    // replacement would be quadratic for a long run of blanks.
    const QChar findLast = find.back().toCaseFolded();
    QString done;
    done.reserve(line.size());
    QString pending; // replacements not yet scanned, the next character last
    qsizetype next = 0;
    while (next < line.size() || !pending.isEmpty()) {
        if (pending.isEmpty()) {
            done.append(line[next++]);
        } else {
            done.append(pending.back());
            pending.chop(1);
        }
        // The last character first: it spares the full comparison almost always.
        if (done.back().toCaseFolded() == findLast && done.endsWith(find, Qt::CaseInsensitive)) {
            done.chop(find.size());
            std::reverse_copy(repl.begin(), repl.end(), std::back_inserter(pending));
        }
    }
    return done;
}

qsizetype LastPosition(QStringView find, QStringView line)
{
    return line.lastIndexOf(find) + 1;
}

int MonthNumber(QStringView word)
{
    static constexpr std::array<const char16_t*, 12> months = {
        u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
        u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec",
    };
    for (int i = 0; i < 12; ++i) {
        if (word.compare(QStringView(months[i]), Qt::CaseInsensitive) == 0)
            return i + 1;
    }
    return -1;
}

std::optional<qint64> DecimalNumber(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text[0] == u'-' || text[0] == u'+')) {
        negative = text[0] == u'-';
        text = text.sliced(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    // Accumulated as a negative number, whose range includes the lowest value.
    qint64 value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative && value == std::numeric_limits<qint64>::min())
        return std::nullopt;
    return negative ? value : -value;
}

int WordAsNumber(QStringView line, int n)
{
    const auto number = DecimalNumber(WordOf(line, n));
    if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
        return -1;
    return int(*number);
}
