// The summary line's words, counts and rate.

#include "job/RunSummary.h"

#include "QtPrint.h"

#include <gtest/gtest.h>

namespace {

TEST(RunSummary, Text)
{
    const struct
    {
        TRunTally Tally;
        qint64 Ms;
        const char* Text;
    } cases[] = {
        {{}, 0, "0 files done, 0 failed, 0 skipped; 0 bytes in 0.0 s (0 B/s)"},
        {{.Done = 1, .Bytes = 500}, 2000, "1 file done, 0 failed, 0 skipped; 500 bytes in 2.0 s (250 B/s)"},
        {{.Done = 2, .Failed = 1, .Skipped = 3, .Bytes = 1024}, 1000,
         "2 files done, 1 failed, 3 skipped; 1024 bytes in 1.0 s (1.0 KiB/s)"},
        {{.Done = 1, .Bytes = 5 * 1024 * 1024}, 2500, "1 file done, 0 failed, 0 skipped; 5242880 bytes in 2.5 s (2.0 MiB/s)"},
        {{.Done = 2, .Bytes = 100, .Retries = 1}, 1000, "2 files done, 0 failed, 0 skipped, 1 retry; 100 bytes in 1.0 s (100 B/s)"},
        {{.Done = 2, .Failed = 1, .Bytes = 100, .Retries = 4}, 1000,
         "2 files done, 1 failed, 0 skipped, 4 retries; 100 bytes in 1.0 s (100 B/s)"},
        // Under a millisecond counts as one.
        {{.Done = 1, .Bytes = 3LL << 30}, 0, "1 file done, 0 failed, 0 skipped; 3221225472 bytes in 0.0 s (3000.0 GiB/s)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SummaryText(c.Tally, c.Ms), QString::fromLatin1(c.Text));
}

} // namespace
