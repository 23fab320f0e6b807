#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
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
    // The next complete line, left in place for TakeLine.
    std::optional<QByteArrayView> PeekLine();
    // Everything buffered, complete lines and a partial last line alike.
    QByteArray TakeAll();
    qint64 Size() const { return Buffer.size() - Start; }
    bool IsEmpty() const { return Size() == 0; }

private:
    QByteArray Buffer;
    qsizetype Start = 0;   // first byte not yet taken
    qsizetype Scanned = 0; // bytes from Start already known to hold no LF
};

// Bounds on one reply. No real reply comes near them; a server that goes
// beyond them is broken or hostile, and reading on would only grow memory
// (and the log) without end.
constexpr qint64 MaxReplyLine = 64 * 1024; // bytes of one line, terminator included
constexpr qint64 MaxReply = 1024 * 1024;   // bytes of all lines of one reply
// Bytes of one reply that are reported (and so logged): a server that sends
// a long reply on every attempt must not grow the log without end.
constexpr qint64 MaxShownReply = 4096;

// What the reply being read has cost so far, against MaxReply, and how much
// of it is shown.
class TReplyBudget {
public:
    // Counts one line of the reply; false once the reply is too long. Every
    // line counts at least 64 bytes, since each one is also logged with a
    // prefix. The reader resets it where a reply begins.
    bool Charge(qint64 lineSize);
    void Reset() { *this = TReplyBudget(); }

    // How the line charged last is reported: whole while the reply so far
    // fits MaxShownReply (its first line always, cut where it is logged),
    // the line that goes beyond it as a notice, the rest not at all.
    enum class TShown { Whole, Notice, Hidden };
    TShown Shown() const { return Last; }

private:
    qint64 Used = 0;
    qint64 Bytes = 0; // of the lines charged so far
    TShown Last = TShown::Whole;
};

// Follows the lines of one reply. "220-Welcome" opens a reply that only a line
// starting with the same code and a blank ("220 ready") closes; the lines in
// between belong to it whatever their shape. A line that starts with a blank
// outside such a reply also keeps the reply going.
class TReplyFrame {
public:
    // Takes the next line of the reply; true while more lines belong to it.
    bool GoesOn(QStringView line);

private:
    QString Code; // the code of the open multi-line reply, else empty
};

// The number formed by the leading digits of a reply line (at most 10 of them),
// 0 when it has none or when they do not fit.
int ReplyCodeOf(QStringView line);
