/*
 * Tells job names from names to leave alone, and escapes a name so that it stays on one journal
 * line.
 */
#include "JobName.h"

bool IsJobName(const QByteArray& Name)
{
    return !Name.isEmpty() && !Name.startsWith('.');
}

QString ShownName(const QByteArray& Name)
{
    QString shown;
    const QString text = QString::fromUtf8(Name);
    // Bytes that are not UTF-8 decode to a replacement character, so a name that comes back
    // unchanged was UTF-8.
    if (text.toUtf8() != Name) { // not UTF-8: every byte outside ASCII escaped
        for (const char c : Name) {
            // Made unsigned first: a plain char may be negative, and the byte 0xe9 must come out
            // as \xe9.
            const auto byte = static_cast<unsigned char>(c);
            if (byte == '\\')
                shown += QStringLiteral("\\\\");
            else if (byte >= 0x20 && byte < 0x7f)
                shown += QChar(byte);
            else
                shown += QStringLiteral("\\x%1").arg(byte, 2, 16, QChar(u'0'));
        }
        return shown;
    }
    for (const QChar c : text) {
        if (c == u'\n')
            shown += QStringLiteral("\\n");
        else if (c == u'\t')
            shown += QStringLiteral("\\t");
        else if (c == u'\\')
            shown += QStringLiteral("\\\\");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar(u'0'));
        else
            shown += c;
    }
    return shown;
}
