/*
 * The last character picks a power-of-two unit, the rest must be plain decimal digits, and the
 * result is their product.
 */
#include "ByteRate.h"

#include <limits>

std::optional<qint64> ParseByteRate(QStringView Text)
{
    qint64 Unit = 1;
    if (!Text.isEmpty()) {
        switch (Text.back().toLatin1()) {
        case 'k': case 'K': Unit = qint64(1) << 10; break;
        case 'm': case 'M': Unit = qint64(1) << 20; break;
        case 'g': case 'G': Unit = qint64(1) << 30; break;
        default: break;
        }
    }
    // "5MB" ends in no known unit, so the whole text is parsed and fails at the M.
    const QStringView Digits = Unit == 1 ? Text : Text.chopped(1);
    if (Digits.isEmpty())
        return std::nullopt;
    qint64 Value = 0;
    for (const QChar C : Digits) {
        if (C < u'0' || C > u'9')
            return std::nullopt;
        const qint64 Digit = C.unicode() - u'0';
        // Tested before multiplying, because signed overflow is undefined.
        if (Value > (std::numeric_limits<qint64>::max() - Digit) / 10)
            return std::nullopt;
        Value = Value * 10 + Digit;
    }
    if (Value > std::numeric_limits<qint64>::max() / Unit)
        return std::nullopt;
    return Value * Unit;
}
