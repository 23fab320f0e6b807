// The progress line's amounts, rates and times, and its running and closing forms.

#include "job/ProgressText.h"

#include "QtPrint.h"

#include <gtest/gtest.h>

namespace {

// Compares the text of AmountText, RateText, ClockText, ProgressLine and ClosingLine with literal
// strings, so a changed space or decimal fails. The small formatters come first because their
// output reappears inside the two lines, which are built from one TFileProgress each.
TEST(ProgressText, AmountsRatesAndClock)
{
    EXPECT_EQ(AmountText(0), "0 B");
    EXPECT_EQ(AmountText(1023), "1023 B");
    EXPECT_EQ(AmountText(1024), "1.0 KiB");
    EXPECT_EQ(AmountText(12.3 * 1024 * 1024), "12.3 MiB");
    EXPECT_EQ(AmountText(5000.0 * 1024 * 1024 * 1024), "5000.0 GiB"); // no unit above GiB
    // Below 1 KiB the fraction is cut off, not rounded: 250.9 gives 250.
    EXPECT_EQ(RateText(250.9), "250 B/s");
    EXPECT_EQ(RateText(4.1 * 1024 * 1024), "4.1 MiB/s");

    const struct
    {
        qint64 Seconds;
        const char* Text;
    } clocks[] = {{0, "0:00"}, {4, "0:04"}, {727, "12:07"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {36000, "10:00:00"}};
    for (const auto& c : clocks)
        EXPECT_EQ(ClockText(c.Seconds), QString::fromLatin1(c.Text)) << c.Seconds;
}

TEST(ProgressText, Lines)
{
    const qint64 MiB = 1024 * 1024;
    // The fields are name, position, count, bytes done, bytes in all and bytes per second. Here
    // 12.3 of 28.6 is 43%, and the 16.3 MiB left at 4.1 MiB/s take 3.98 s, shown as 0:04.
    const TFileProgress half{"a.bin", 2, 5, qint64(12.3 * MiB), qint64(28.6 * MiB), 4.1 * MiB};
    const TFileProgress whole{"a.bin", 2, 5, qint64(28.6 * MiB), qint64(28.6 * MiB), 4.0 * MiB};
    // With a rate of 0 no time can be worked out, so the line shows dashes.
    const TFileProgress start{"b.txt", 1, 1, 0, 100, 0};
    // More bytes moved than the size given: the percentage stops at 100 and the time left at 0:00,
    // while the amounts stay as they are.
    const TFileProgress grown{"c", 10, 12, 150, 100, 50};
    // A 44-character name is cut in the middle to 32: 14 from the front, three dots and 15 from
    // the end, which keeps the extension.
    const TFileProgress longName{QString(20, 'x') + QString(20, 'y') + ".bin", 1, 1, 0, 10, 1};
    const struct
    {
        QString Line;
        const char* Text;
    } cases[] = {
        {ProgressLine(half), "a.bin (2/5)  43%  12.3 MiB of 28.6 MiB  4.1 MiB/s  0:04 left"},
        // Time left rounds up: nothing is left only at the end.
        {ProgressLine({"a.bin", 1, 1, 99, 100, 2}), "a.bin (1/1)  99%  99 B of 100 B  2 B/s  0:01 left"},
        {ProgressLine(start), "b.txt (1/1)   0%  0 B of 100 B  0 B/s  -:-- left"},
        {ProgressLine(grown), "c (10/12) 100%  150 B of 100 B  50 B/s  0:00 left"},
        {ProgressLine(longName), "xxxxxxxxxxxxxx...yyyyyyyyyyy.bin (1/1)   0%  0 B of 10 B  1 B/s  0:10 left"},
        {ClosingLine(whole, 7400, true), "a.bin (2/5) 100%  28.6 MiB  4.0 MiB/s  0:07"},
        {ClosingLine(half, 3000, false), "a.bin (2/5)  43%  12.3 MiB of 28.6 MiB  failed"},
        {ClosingLine({"empty", 3, 3, 0, 0, 0}, 20, true), "empty (3/3) 100%  0 B  0 B/s  0:00"},
        {ClosingLine({"%1%2.bin", 1, 2, 5, 5, 5}, 1000, true), "%1%2.bin (1/2) 100%  5 B  5 B/s  0:01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.Line, QString::fromLatin1(c.Text));
}

} // namespace
