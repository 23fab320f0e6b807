// Arbitrary server output through the reply reader: cut into pieces as the
// network might deliver it, split into lines, judged as reply lines. Besides
// crashes and hangs it stops on a broken promise: a byte lost or doubled, a
// line that does not end at its only LF, a negative code or size, and an
// endless or oversized reply that is not given up within its bounds.
#include "ByteCount.h"
#include "FtpCommand.h"
#include "FtpReply.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool holds)
{
    if (!holds)
        std::abort();
}

// A server that sends Unit over and over, read as the client reads it: lines
// until one is longer than MaxReplyLine or a reply runs over MaxReply. An
// endless reply must be given up within those bounds, and the reader never
// holds more than a line's bound and one piece.
void ReadEndlessReply(QByteArrayView unit, qsizetype piece)
{
    TLineReader reader;
    TReplyBudget budget;
    TReplyFrame frame;
    QByteArray stream;
    while (stream.size() < piece + unit.size())
        stream += unit;
    // Beyond this many bytes without the end of a reply, the client must
    // have given up.
    const qint64 bound = MaxReply + MaxReplyLine + piece;
    qint64 sinceReplyEnd = 0;
    for (qint64 fed = 0, at = 0; fed <= bound + piece; fed += piece, at = (at + piece) % unit.size()) {
        reader.Feed(QByteArrayView(stream).sliced(at, piece));
        sinceReplyEnd += piece;
        Check(reader.Size() <= MaxReplyLine + piece);
        while (const auto line = reader.TakeLine()) {
            if (line->size() > MaxReplyLine)
                return;
            // Only the first four characters decide.
            const bool ends = !frame.GoesOn(QString::fromLatin1(line->first(qMin<qsizetype>(line->size(), 4))));
            if (!budget.Charge(line->size()))
                return;
            // The next reply answers the next command and starts its own count.
            if (ends) {
                budget.Reset();
                sinceReplyEnd = reader.Size();
            }
            // Past the first two periods the lines repeat with the stream: a
            // reply that ended here ends again in every period.
            if (ends && fed > 2 * unit.size() + piece)
                return;
        }
        if (reader.Size() > MaxReplyLine)
            return;
        Check(sinceReplyEnd <= bound);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const QByteArrayView stream(reinterpret_cast<const char*>(data) + 1, qsizetype(size) - 1);
    // The first byte's two high bits: the rest is repeated without end,
    // arriving in pieces of up to 16 KiB.
    if ((data[0] & 0xc0) == 0xc0) {
        ReadEndlessReply(stream, ((data[0] & 0x3f) + 1) * 256);
        return 0;
    }
    // Otherwise the first byte sets the size of the pieces the rest arrives in.
    const qsizetype piece = data[0] % 64 + 1;

    TLineReader reader;
    TReplyFrame frame;
    QByteArray seen;
    for (qsizetype at = 0; at < stream.size(); at += piece) {
        reader.Feed(stream.sliced(at, qMin(piece, stream.size() - at)));
        while (const auto line = reader.TakeLine()) {
            Check(line->endsWith('\n') && line->indexOf('\n') == line->size() - 1);
            seen += *line;
            const QString text = QString::fromUtf8(*line);
            frame.GoesOn(text);
            Check(ReplyCodeOf(text) >= 0);
            Check(ParseByteCount(text) >= 0);
            Check(ParseStatedSize(text).value_or(0) >= 0);
            ClassifyCommand(text);
            Check(!IsSingleLine(text));
        }
    }
    const QByteArray rest = reader.TakeAll();
    Check(!rest.contains('\n'));
    Check(seen + rest == stream);
    Check(reader.IsEmpty());
    return 0;
}
