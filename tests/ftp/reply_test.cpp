/*
 * Tests the path from received bytes to what the client learns from a reply. TLineReader cuts the
 * stream into lines, TReplyFrame decides line by line whether a reply goes on, and TReplyBudget
 * limits how much of one is shown. These three keep state between calls, so the order of feeding
 * and asking matters. The parsers for codes and sizes and the checks on outgoing commands are
 * tested on one line at a time.
 */
#include "ByteCount.h"
#include "FtpCommand.h"
#include "FtpReply.h"

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

// Replies as a client groups them, from a stream that arrives in two pieces.
QList<QStringList> Replies(QByteArrayView first, QByteArrayView rest = {})
{
    TLineReader reader;
    QList<QStringList> replies;
    QStringList current;
    TReplyFrame frame;
    // Takes the lines that are complete and leaves the rest in the reader. The frame is not reset
    // between replies: after a closing line it has to be ready for the next one.
    auto take = [&] {
        while (auto line = reader.TakeLine()) {
            const QString text = QString::fromUtf8(*line);
            current << text;
            if (!frame.GoesOn(text)) {
                replies << current;
                current.clear();
            }
        }
    };
    reader.Feed(first);
    take();
    reader.Feed(rest);
    take();
    // A reply that did not close is returned as well, so a framing error shows up as a difference
    // instead of vanishing.
    if (!current.isEmpty())
        replies << current;
    return replies;
}

// Fourteen lines that make six replies. The first closes at "220 ready", not at the line without a
// code or the one with 331. The stray indented line opens a reply of its own, which the 150 line
// closes. The 226 line ends in a bare line feed.
const QByteArray kStream =
    "220-Welcome to the test server\r\n"
    " second line of the greeting\r\n"
    "This line has no code\r\n"
    "331 is not the end of a 220 reply\r\n"
    "220-still the greeting\r\n"
    "220 ready\r\n"
    "331 Password required for guest\r\n"
    "230-Logged in\r\n"
    "230-\r\n"
    "230 \r\n"
    " a stray indented line keeps a reply open\r\n"
    "150 Opening BINARY mode data connection for a.bin (1234 bytes)\r\n"
    "226 Transfer complete\n"
    "257 \"/pub\" is current directory\r\n";

} // namespace

TEST(LineReader, SameRepliesWhereverTheStreamIsCut)
{
    const auto expected = Replies(kStream);
    ASSERT_EQ(expected.size(), 6);
    EXPECT_EQ(expected[0].size(), 6);
    EXPECT_EQ(expected[0][5], QString("220 ready\r\n"));
    EXPECT_EQ(expected[1], QStringList{"331 Password required for guest\r\n"});
    EXPECT_EQ(expected[2].size(), 3);
    EXPECT_EQ(expected[3].size(), 2);
    EXPECT_EQ(expected[4], QStringList{"226 Transfer complete\n"});

    // Whatever was complete before the cut is taken at once; the rest waits.
    for (qsizetype cut = 1; cut < kStream.size(); ++cut) {
        // The cuts fall at each inner position, so also inside a code and between carriage return
        // and line feed.
        TLineReader reader;
        QByteArray lines;
        reader.Feed(QByteArrayView(kStream).first(cut));
        while (auto line = reader.TakeLine()) {
            EXPECT_TRUE(line->endsWith('\n'));
            lines += *line;
        }
        // Bytes taken and bytes still held add up to the bytes fed: nothing is lost or counted
        // twice.
        EXPECT_EQ(lines.size() + reader.Size(), cut);
        reader.Feed(QByteArrayView(kStream).sliced(cut));
        while (auto line = reader.TakeLine())
            lines += *line;
        EXPECT_EQ(lines, kStream) << "cut at " << cut;
        EXPECT_EQ(Replies(QByteArrayView(kStream).first(cut), QByteArrayView(kStream).sliced(cut)), expected)
            << "cut at " << cut;
    }
}

TEST(LineReader, OneByteAtATime)
{
    TLineReader reader;
    QList<QByteArray> lines;
    for (char c : kStream) {
        reader.Feed(QByteArrayView(&c, 1));
        while (auto line = reader.TakeLine())
            lines << *line;
    }
    EXPECT_EQ(lines.size(), 14);
    EXPECT_EQ(lines.join(), kStream);
}

TEST(LineReader, NulLongLinesAndLeftovers)
{
    TLineReader reader;
    // The length of 9 is needed because without it the array would end at the NUL, after "200 a".
    const QByteArray withNul("200 a\0b\r\n", 9);
    reader.Feed(withNul);
    EXPECT_EQ(reader.TakeLine(), withNul);

    const QByteArray longLine = "200 " + QByteArray(20000, 'x') + "\r\n";
    for (qsizetype i = 0; i < longLine.size(); i += 7)
        reader.Feed(QByteArrayView(longLine).sliced(i, qMin<qsizetype>(7, longLine.size() - i)));
    EXPECT_EQ(reader.TakeLine(), longLine);

    reader.Feed("226 done\r\nlast line without terminator");
    EXPECT_EQ(reader.TakeLine(), QByteArray("226 done\r\n"));
    // An unfinished tail is not a line: TakeLine leaves its 28 bytes in place, and TakeAll hands
    // them out.
    EXPECT_FALSE(reader.TakeLine());
    EXPECT_EQ(reader.Size(), 28);
    EXPECT_EQ(reader.TakeAll(), QByteArray("last line without terminator"));
    EXPECT_TRUE(reader.IsEmpty());
}

TEST(Reply, Framing)
{
    struct Case {
        QStringList lines; // the lines of one reply, the last one closing it
    };
    // A hyphen opens a reply only after three digits, so "23-" and "abc-def" are complete at once.
    // Inside an open 220 reply a bare "220" does not close it, since a blank must follow the code.
    // A reply opened by an indented line has no code yet: "200 end" closes it, but "200-opens"
    // makes it wait for "200 closes".
    const Case cases[] = {
        {{"220 ready\r\n"}},
        {{"230\r\n"}},
        {{"23-\r\n"}},
        {{"abc-def\r\n"}},
        {{""}},
        {{"421 Disconnected"}},
        {{"220-a\r\n", "220\r\n", "220-b\r\n", "221 other code\r\n", " 220 indented\r\n", "\r\n", "220 end\r\n"}},
        {{" indented\r\n", " again\r\n", "200 end\r\n"}},
        {{" indented\r\n", "200-opens\r\n", "200 closes\r\n"}},
    };
    for (const auto& c : cases) {
        TReplyFrame frame;
        for (qsizetype i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(frame.GoesOn(c.lines[i]), i + 1 < c.lines.size()) << c.lines.join("|").toStdString() << " at " << i;
    }
}

TEST(Reply, OnlyTheFirstBytesOfAReplyAreShown)
{
    using S = TReplyBudget::TShown;
    struct Case {
        QList<qint64> lineSizes;
        QList<S> shown;
    };
    // The bound is on the running total: 4000 + 96 = 4096 is still shown, and 1 byte more gives
    // the notice. In the last case the total goes 2000, 4000, 6000, so the third line is the
    // notice and the fourth is hidden.
    const Case cases[] = {
        {{10, 20, 30}, {S::Whole, S::Whole, S::Whole}},
        // A first line is shown however long (the log cuts it); what follows
        // it beyond the bound is announced once, then hidden.
        {{70000, 10, 10}, {S::Whole, S::Notice, S::Hidden}},
        {{4000, 96, 1, 1000}, {S::Whole, S::Whole, S::Notice, S::Hidden}},
        {{2000, 2000, 2000, 2000}, {S::Whole, S::Whole, S::Notice, S::Hidden}},
    };
    for (const auto& c : cases) {
        TReplyBudget budget;
        for (qsizetype i = 0; i < c.lineSizes.size(); ++i) {
            // Charge comes first: Shown answers for the line just charged.
            budget.Charge(c.lineSizes[i]);
            EXPECT_EQ(budget.Shown(), c.shown[i]) << "line " << i;
        }
        budget.Reset();
        budget.Charge(10);
        EXPECT_EQ(budget.Shown(), S::Whole) << "a new reply is shown again";
    }
}

TEST(Reply, Code)
{
    struct Case {
        const char* line;
        int code;
    };
    // Leading digits are read, ten at most: 12345678901 gives 1234567890, while 9999999999 does
    // not fit an int and gives 0.
    const Case cases[] = {
        {"220-Welcome\r\n", 220},
        {" indented text\r\n", 0},
        {"230\r\n", 230},
        {"23-\r\n", 23},
        {"", 0},
        {"421 Disconnected", 421},
        {"99999 odd\r\n", 99999},
        {"12345678901 too long\r\n", 1234567890},
        {"9999999999 too big\r\n", 0},
        {"hello\r\n", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplyCodeOf(QString(c.line)), c.code) << c.line;
}

TEST(ByteCount, FromReplyLines)
{
    struct Case {
        const char* line;
        qint64 size;
    };
    // The number is the last run of ASCII digits before the first "byte", in any case. So "my
    // bytes.txt" yields 150 and "file2bytes.txt" yields 2, whatever follows. A number too big for
    // 64 bits gives 0, not the 150 before it.
    const Case cases[] = {
        {"150 Opening BINARY mode data connection for a.zip (1234 bytes).\r\n", 1234},
        {"150 Opening data connection for a.zip (1234 Bytes)\r\n", 1234},
        {"150 File status okay; about to open data connection.\r\n", 0},
        {"125 Data connection already open; 77bytes follow\r\n", 77},
        {"150 bytes 12 and more\r\n", 150},
        {"150 (BYTE count unknown)\r\n", 150},
        {"x bytes\r\n", 0},
        {"150 Opening for my bytes.txt (99 bytes)\r\n", 150},
        {"150 Opening for file2bytes.txt (99 bytes)\r\n", 2},
        {"150 Opening for big.iso (5368709120 bytes)\r\n", 5368709120LL},
        {"150 Opening for huge (99999999999999999999 bytes)\r\n", 0},
        {"150 Opening (١٢٣ bytes)\r\n", 150},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseByteCount(QString::fromUtf8(c.line)), c.size) << c.line;
}

// Only the exact "(N bytes)" form states a size to check a transfer against.
TEST(Reply, StatedSize)
{
    struct Case {
        const char* line;
        // Empty means that no size was stated, which is different from a stated size of 0.
        std::optional<qint64> size;
    };
    // With two matching forms the last one counts, giving 77 and not 1.
    const Case cases[] = {
        {"150 Opening BINARY mode data connection for a.zip (1234 bytes).", 1234},
        {"150 Opening data connection for a.zip (0 Bytes)", 0},
        {"150 Opening for file2bytes.txt (99 bytes)", 99},
        {"150 Opening for (1 bytes) named (77 bytes)", 77},
        {"150 Opening for big.iso (5368709120 bytes)", 5368709120LL},
        {"150 48828.1 kbytes to download", std::nullopt},
        {"150 2.441 seconds (measured here), 3.95 Mbytes per second", std::nullopt},
        {"125 Data connection already open. Transfer starting.", std::nullopt},
        {"150 Opening (12 kbytes)", std::nullopt},
        {"150 Opening for huge (99999999999999999999 bytes)", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseStatedSize(QString::fromUtf8(c.line)), c.size) << c.line;
}

TEST(Command, Classification)
{
    struct Case {
        const char* line;
        TCmdType type;
    };
    // The verb must start the line in capitals. CWD counts with or without an argument, but PWD
    // only as the whole line, so "PWD " is a plain command.
    const Case cases[] = {
        {"CWD pub", transChangeDir},
        {"CWD", transChangeDir},
        {"cwd pub", transCommand},
        {"DELE a.txt", transDelete},
        {"MKD new", transMakeDir},
        {"RMD old", transRemoveDir},
        {"PWD", transCurrentDir},
        {"PWD ", transCommand},
        {" CWD pub", transCommand},
        {"TYPE I", transCommand},
        {"", transCommand},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClassifyCommand(c.line), c.type) << c.line;
}

TEST(Command, LineBreaksAreRefused)
{
    EXPECT_TRUE(IsSingleLine(u"a name with blanks.txt"));
    EXPECT_FALSE(IsSingleLine(u"a.txt\r\nDELE b.txt"));
    EXPECT_FALSE(IsSingleLine(u"a.txt\nDELE b.txt"));
    EXPECT_FALSE(IsSingleLine(u"a.txt\r"));
    // The length of 6 keeps the NUL in the string; without it the text would end at "a" and count
    // as a single line.
    EXPECT_FALSE(IsSingleLine(QString::fromUtf8("a\0.txt", 6)));
}
