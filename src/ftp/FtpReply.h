#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>
#include <optional>

// Cuts a byte stream into lines ended by LF. A line keeps its terminator (and a
// CR before it), so reply texts and exception messages show exactly what came.
// NUL bytes are ordinary bytes here: a NUL inside a reply must not hide the LF
// that ends it.
class TLineReader {
public:
    void Feed(QByteArrayView bytes);
    // The next complete line with its LF, or nothing while no LF is buffered.
    std::optional<QByteArray> TakeLine();
    // Everything buffered, complete lines and a partial last line alike.
    QByteArray TakeAll();
    qint64 Size() const { return Buffer.size() - Start; }
    bool IsEmpty() const { return Size() == 0; }

private:
    QByteArray Buffer;
    qsizetype Start = 0;   // first byte not yet taken
    qsizetype Scanned = 0; // bytes from Start already known to hold no LF
};

// A reply line that announces more lines of the same reply: it starts with a
// blank, or its code is followed by "-" ("220-Welcome").
bool IsContinuationLine(QStringView line);

// The number formed by the leading digits of a reply line (at most 10 of them),
// 0 when it has none or when they do not fit.
int ReplyCodeOf(QStringView line);
