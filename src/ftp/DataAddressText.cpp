#include "DataAddressText.h"

#include <QHostAddress>

namespace {

bool IsDigit(QChar C) { return C >= u'0' && C <= u'9'; }

// A run of digits at Pos as a number (capped, so a long run cannot wrap);
// Pos moves past it. Nothing when no digit stands at Pos.
std::optional<qint64> Number(QStringView Text, qsizetype& Pos)
{
    const qsizetype Start = Pos;
    qint64 Value = 0;
    while (Pos < Text.size() && IsDigit(Text[Pos])) {
        Value = qMin<qint64>(Value * 10 + (Text[Pos].unicode() - u'0'), 1'000'000);
        ++Pos;
    }
    if (Pos == Start)
        return std::nullopt;
    return Value;
}

} // namespace

std::optional<quint16> ParseEpsvReply(QStringView Line)
{
    // Three delimiters, the port, a fourth delimiter; the code is skipped so
    // its digits are not taken for the port.
    for (qsizetype I = qMin<qsizetype>(3, Line.size()); I + 4 < Line.size(); ++I) {
        const QChar D = Line[I];
        if (IsDigit(D) || D.unicode() <= u' ' || D.unicode() > 126 || Line[I + 1] != D || Line[I + 2] != D)
            continue;
        qsizetype Pos = I + 3;
        const std::optional<qint64> Port = Number(Line, Pos);
        if (Port && Pos < Line.size() && Line[Pos] == D && *Port > 0 && *Port <= 65535)
            return quint16(*Port);
    }
    return std::nullopt;
}

std::optional<TSocketAddress> ParsePasvReply(QStringView Line)
{
    qsizetype Pos = qMin<qsizetype>(3, Line.size());
    while (Pos < Line.size() && !IsDigit(Line[Pos]))
        ++Pos;
    qint64 Parts[6];
    for (int I = 0; I < 6; ++I) {
        if (I > 0) {
            if (Pos >= Line.size() || Line[Pos] != u',')
                return std::nullopt;
            ++Pos;
        }
        const std::optional<qint64> Part = Number(Line, Pos);
        if (!Part || *Part > 255)
            return std::nullopt;
        Parts[I] = *Part;
    }
    const quint16 Port = quint16(Parts[4] * 256 + Parts[5]);
    if (Port == 0)
        return std::nullopt;
    const quint32 Host = quint32(Parts[0] << 24 | Parts[1] << 16 | Parts[2] << 8 | Parts[3]);
    return TSocketAddress(QHostAddress(Host), Port);
}

QString EprtArgument(const TSocketAddress& Address)
{
    return QStringLiteral("|%1|%2|%3|").arg(Address.IsIPv4() ? 1 : 2).arg(Address.Text()).arg(Address.Port());
}
