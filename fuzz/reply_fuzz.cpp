// Arbitrary server output through the reply reader: cut into pieces as the
// network might deliver it, split into lines, judged as reply lines. Besides
// crashes and hangs it stops on a broken promise: a byte lost or doubled, a
// line that does not end at its only LF, a negative code or size.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte sets the size of the pieces the rest arrives in.
    const qsizetype piece = data[0] % 64 + 1;
    const QByteArrayView stream(reinterpret_cast<const char*>(data) + 1, qsizetype(size) - 1);

    TLineReader reader;
    QByteArray seen;
    for (qsizetype at = 0; at < stream.size(); at += piece) {
        reader.Feed(stream.sliced(at, qMin(piece, stream.size() - at)));
        while (const auto line = reader.TakeLine()) {
            Check(line->endsWith('\n') && line->indexOf('\n') == line->size() - 1);
            seen += *line;
            const QString text = QString::fromUtf8(*line);
            IsContinuationLine(text);
            Check(ReplyCodeOf(text) >= 0);
            Check(ParseByteCount(text) >= 0);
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
