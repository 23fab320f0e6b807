#include "ControlText.h"

#include <optional>

namespace {

// A byte that is no UTF-8 is held as U+DC80..U+DCFF (see ByteText.h) and
// reaches the terminal as that byte: 0x80..0x9F are C1 controls there.
constexpr char16_t RawByte = 0xDC00;

// The control character's value; nothing for any other character. A tab
// is white space to the log and the terminal alike, and stays.
std::optional<char16_t> ControlValue(QChar C)
{
    const char16_t u = C.unicode();
    if ((u < 0x20 && u != u'\t') || (u >= 0x7f && u <= 0x9f))
        return u;
    if (u >= RawByte + 0x80 && u <= RawByte + 0x9f)
        return char16_t(u - RawByte);
    return std::nullopt;
}

} // namespace

bool HasControls(QStringView Text)
{
    for (const QChar c : Text)
        if (ControlValue(c))
            return true;
    return false;
}

QString EscapeControls(QStringView Text)
{
    if (!HasControls(Text))
        return Text.toString();
    QString shown;
    shown.reserve(Text.size() + 8);
    for (const QChar c : Text) {
        const std::optional<char16_t> value = ControlValue(c);
        if (!value)
            shown += c;
        else if (*value == u'\n')
            shown += u"\\n";
        else if (*value == u'\r')
            shown += u"\\r";
        else
            shown += QStringLiteral("\\x%1").arg(int(*value), 2, 16, QLatin1Char('0'));
    }
    return shown;
}
