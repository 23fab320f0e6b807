/*
 * Cuts received bytes into lines and judges them as replies: TLineReader buffers what Feed brings
 * and hands lines out with their LF, TReplyFrame tells whether a reply goes on, TReplyBudget
 * limits how much of it is accepted and shown, and ReplyCodeOf reads the leading number.
 */
#include "FtpReply.h"

#include <algorithm>
#include <limits>

void TLineReader::Feed(QByteArrayView bytes)
{
    // Drop what was taken once it is the larger part, so a long session does not
    // keep every byte it ever read and no take copies the rest each time.
    if (Start > 0 && Start >= Buffer.size() / 2) {
        Buffer.remove(0, Start);
        Start = 0;
    }
    Buffer.append(bytes);
}

std::optional<QByteArray> TLineReader::TakeLine()
{
    const qsizetype lf = Buffer.indexOf('\n', Start + Scanned);
    if (lf < 0) {
        // The next search starts behind these bytes, so a long line arriving in pieces is not
        // searched again from its start.
        Scanned = Buffer.size() - Start;
        return std::nullopt;
    }
    QByteArray line = Buffer.mid(Start, lf + 1 - Start);
    Start = lf + 1;
    Scanned = 0;
    if (Start == Buffer.size()) {
        Buffer.clear();
        Start = 0;
    }
    return line;
}

std::optional<QByteArrayView> TLineReader::PeekLine()
{
    const qsizetype lf = Buffer.indexOf('\n', Start + Scanned);
    if (lf < 0) {
        Scanned = Buffer.size() - Start;
        return std::nullopt;
    }
    Scanned = lf - Start;
    // The view points into Buffer, so it must not be used after the next Feed or take.
    return QByteArrayView(Buffer).sliced(Start, lf + 1 - Start);
}

QByteArray TLineReader::TakeAll()
{
    QByteArray rest = Buffer.mid(Start);
    Buffer.clear();
    Start = 0;
    Scanned = 0;
    return rest;
}

bool TReplyBudget::Charge(qint64 lineSize)
{
    // Even an empty line costs 64, so a flood of tiny lines uses up the budget too.
    Used += qMax<qint64>(lineSize, 64);
    if (Bytes == 0 || Bytes + lineSize <= MaxShownReply)
        Last = TShown::Whole;
    else
        Last = Last == TShown::Whole ? TShown::Notice : TShown::Hidden;
    Bytes += lineSize;
    return Used <= MaxReply;
}

bool TReplyFrame::GoesOn(QStringView line)
{
    if (!Code.isEmpty()) {
        // After "211-", only "211 " ends the reply; a "211-" or "212 " in between does not.
        if (line.size() >= 4 && line.first(3) == Code && line[3] == u' ')
            Code.clear();
        return !Code.isEmpty();
    }
    const bool opens = line.size() >= 4 && line[3] == u'-'
                       && std::all_of(line.begin(), line.begin() + 3, [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (opens)
        Code = line.first(3).toString();
    return opens || line.startsWith(u' ');
}

int ReplyCodeOf(QStringView line)
{
    qint64 code = 0;
    qsizetype digits = 0;
    // Ten digits cannot overflow qint64; 9999999999 is beyond int and gives 0, as does a line
    // without digits.
    while (digits < line.size() && digits < 10 && line[digits] >= u'0' && line[digits] <= u'9') {
        code = code * 10 + (line[digits].unicode() - u'0');
        ++digits;
    }
    return code > std::numeric_limits<int>::max() ? 0 : int(code);
}
