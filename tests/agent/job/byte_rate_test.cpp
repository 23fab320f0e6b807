// RateLimit as the job file writes it.
#include "job/ByteRate.h"

#include <QString>
#include <gtest/gtest.h>

// Runs each text of the table through ParseByteRate and compares the whole optional, so a refused
// text has to give nullopt and not 0, which is itself an accepted rate.
TEST(ByteRate, TakesCurlsSuffixesAndRefusesTheRest)
{
    struct Case {
        const char* text;
        std::optional<qint64> rate;
    };
    // 8589934592 is 2^33 and G multiplies by 2^30: the product 2^63 is one past the qint64
    // maximum, though the digits alone fit.
    const Case cases[] = {
        {"0", 0},
        {"5000", 5000},
        {"100k", 100 * 1024},
        {"100K", 100 * 1024},
        {"5M", 5 * 1024 * 1024},
        {"5m", 5 * 1024 * 1024},
        {"2G", qint64(2) << 30},
        {"2g", qint64(2) << 30},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"9223372036854775808", std::nullopt},
        {"8589934592G", std::nullopt},
        {"", std::nullopt},
        {"M", std::nullopt},
        {"5MB", std::nullopt},
        {"5 M", std::nullopt},
        {"2.5M", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"0x10", std::nullopt},
        {"5T", std::nullopt},
        {"fast", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseByteRate(QString::fromLatin1(c.text)), c.rate);
    }
}
