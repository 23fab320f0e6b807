#include "ByteText.h"

namespace {

constexpr char16_t EscapeBase = 0xDC00; // + a byte of 0x80..0xFF

bool IsContinuation(uchar Byte) { return (Byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at Bytes[At], 0 when there is none
// (stray or missing continuation bytes, overlong forms, surrogates, > U+10FFFF).
int SequenceLength(QByteArrayView Bytes, qsizetype At)
{
    const auto Byte = [&](qsizetype I) { return uchar(Bytes[At + I]); };
    const qsizetype Left = Bytes.size() - At;
    const uchar Lead = Byte(0);
    int Length = 0;
    // After E0 the range starts at A0, so the overlong E0 80 80 is refused; after ED it ends at
    // 9F, which keeps encoded surrogates out.
    uchar Low = 0x80, High = 0xBF; // the range of the second byte
    if (Lead >= 0xC2 && Lead <= 0xDF) {
        Length = 2;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
        Length = 3;
        if (Lead == 0xE0)
            Low = 0xA0;
        else if (Lead == 0xED)
            High = 0x9F;
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
        Length = 4;
        if (Lead == 0xF0)
            Low = 0x90;
        else if (Lead == 0xF4)
            High = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off at the end is never read past Bytes.
    if (Left < Length || Byte(1) < Low || Byte(1) > High)
        return 0;
    for (int I = 2; I < Length; ++I)
        if (!IsContinuation(Byte(I)))
            return 0;
    return Length;
}

void AppendUtf8(QByteArray& Out, char32_t Code)
{
    if (Code < 0x80) {
        Out += char(Code);
    } else if (Code < 0x800) {
        Out += char(0xC0 | (Code >> 6));
        Out += char(0x80 | (Code & 0x3F));
    } else if (Code < 0x10000) {
        Out += char(0xE0 | (Code >> 12));
        Out += char(0x80 | ((Code >> 6) & 0x3F));
        Out += char(0x80 | (Code & 0x3F));
    } else {
        Out += char(0xF0 | (Code >> 18));
        Out += char(0x80 | ((Code >> 12) & 0x3F));
        Out += char(0x80 | ((Code >> 6) & 0x3F));
        Out += char(0x80 | (Code & 0x3F));
    }
}

} // namespace

QString BytesToText(QByteArrayView Bytes)
{
    QString Text;
    Text.reserve(Bytes.size());
    for (qsizetype At = 0; At < Bytes.size();) {
        const uchar Lead = uchar(Bytes[At]);
        if (Lead < 0x80) {
            // A run of ASCII at once: most names and listing lines are nothing else.
            qsizetype End = At + 1;
            while (End < Bytes.size() && uchar(Bytes[End]) < 0x80)
                ++End;
            Text += QLatin1StringView(Bytes.sliced(At, End - At));
            At = End;
            continue;
        }
        const int Length = SequenceLength(Bytes, At);
        if (Length == 0) {
            Text += QChar(char16_t(EscapeBase + Lead));
            ++At;
            continue;
        }
        char32_t Code = Lead & (0x7F >> Length);
        for (int I = 1; I < Length; ++I)
            Code = (Code << 6) | (uchar(Bytes[At + I]) & 0x3F);
        Text += QStringView(QChar::fromUcs4(Code));
        At += Length;
    }
    return Text;
}

QByteArray TextToBytes(QStringView Text)
{
    QByteArray Bytes;
    Bytes.reserve(Text.size());
    for (qsizetype At = 0; At < Text.size(); ++At) {
        const char16_t Unit = Text[At].unicode();
        if (Unit < 0x80) {
            Bytes += char(Unit);
        } else if (QChar::isHighSurrogate(Unit) && At + 1 < Text.size() && Text[At + 1].isLowSurrogate()) {
            // Pairs are tested before escapes, because the low half of a real pair may also lie in
            // U+DC80..U+DCFF.
            AppendUtf8(Bytes, QChar::surrogateToUcs4(Unit, Text[At + 1].unicode()));
            ++At;
        } else if (Unit >= EscapeBase + 0x80 && Unit <= EscapeBase + 0xFF) {
            Bytes += char(Unit - EscapeBase);
        } else if (QChar::isSurrogate(Unit)) {
            AppendUtf8(Bytes, 0xFFFD); // a lone surrogate that no byte stands for
        } else {
            AppendUtf8(Bytes, Unit);
        }
    }
    return Bytes;
}

void AppendListingLine(QByteArray& Lines, QByteArrayView Line)
{
    const qsizetype Needed = Lines.size() + Line.size() + 2;
    if (Needed > Lines.capacity())
        Lines.reserve(2 * Needed);
    Lines.append(Line).append("\r\n");
}
