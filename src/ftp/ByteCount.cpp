/*
 * Reads sizes out of FTP reply lines in two ways: a lenient scan back from the word BYTE, which
 * gives 0 on failure, and a strict pattern match, which gives nothing.
 */
#include "ByteCount.h"

#include <QRegularExpression>

#include <limits>

namespace {

bool IsAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

qsizetype FindByteWord(QStringView line)
{
    static constexpr char16_t word[] = u"BYTE";
    for (qsizetype i = 0; i + 4 <= line.size(); ++i) {
        qsizetype k = 0;
        while (k < 4) {
            char16_t c = line[i + k].unicode();
            if (c >= u'a' && c <= u'z')
                c = char16_t(c - u'a' + u'A');
            if (c != word[k])
                break;
            ++k;
        }
        if (k == 4)
            return i;
    }
    return -1;
}

} // namespace

qint64 ParseByteCount(QStringView line)
{
    const qsizetype word = FindByteWord(line);
    if (word < 0)
        return 0;
    qsizetype end = word; // one past the last digit of the run
    // In "(1234 bytes)" end steps back over the space to just after the 4, and begin then to the
    // 1. Only digits join the run, so "48828.1 kbytes" yields 1.
    while (end > 0 && !IsAsciiDigit(line[end - 1]))
        --end;
    qsizetype begin = end;
    while (begin > 0 && IsAsciiDigit(line[begin - 1]))
        --begin;
    if (begin == end)
        return 0;
    qint64 value = 0;
    for (qsizetype i = begin; i < end; ++i) {
        const int digit = line[i].unicode() - u'0';
        // Tested before multiplying, because signed overflow is undefined: value * 10 + digit fits
        // only if value is at most (max - digit) / 10.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<qint64> ParseStatedSize(QStringView line)
{
    static const QRegularExpression stated(QStringLiteral("\\(([0-9]+) bytes\\)"),
                                           QRegularExpression::CaseInsensitiveOption);
    std::optional<qint64> size;
    QRegularExpressionMatchIterator matches = stated.globalMatch(line);
    while (matches.hasNext()) {
        bool ok = false;
        const qint64 value = matches.next().capturedView(1).toLongLong(&ok);
        // A later group that does not fit clears an earlier size.
        size = ok ? std::optional<qint64>(value) : std::nullopt;
    }
    return size;
}
