// The retry limit and the status text shown during the pause.

#include "job/RetryPolicy.h"

#include <gtest/gtest.h>

namespace {

// Checks the two parts of a retry decision separately: the text for a pause given in milliseconds,
// and whether another try is allowed after a number of tries.
TEST(RetryPolicy, StatusTextNamesThePause)
{
    // Trailing zeros are dropped, so 2500 ms reads 2.5 and 2000 reads 2. The singular is for
    // exactly one second.
    const struct {
        qint32 delayMs;
        const char* text;
    } cases[] = {
        {10000, "Retrying in 10 seconds..."},
        {2000, "Retrying in 2 seconds..."},
        {1000, "Retrying in 1 second..."},
        {2500, "Retrying in 2.5 seconds..."},
        {250, "Retrying in 0.25 seconds..."},
        {1, "Retrying in 0.001 seconds..."},
        {0, "Retrying in 0 seconds..."},
        {2147483647, "Retrying in 2147483.647 seconds..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RetryStatusText(c.delayMs), QString(c.text)) << c.delayMs;
}

TEST(RetryPolicy, MaxRetriesCountsTheTriesAfterTheFirst)
{
    const TRetryPolicy unlimited;
    EXPECT_TRUE(unlimited.MayRetry(1));
    EXPECT_TRUE(unlimited.MayRetry(1000000));
    const TRetryPolicy once{10000, 0};
    EXPECT_FALSE(once.MayRetry(1));
    // Two retries after the first try make three tries, so the third failure is final.
    const TRetryPolicy thrice{10000, 2};
    EXPECT_TRUE(thrice.MayRetry(1));
    EXPECT_TRUE(thrice.MayRetry(2));
    EXPECT_FALSE(thrice.MayRetry(3));
}

// What a terminal shows before the pause: the reason, the pause, the try
// that follows and, with MaxRetries, how many retries are left with it.
TEST(RetryPolicy, TheRetryLineSaysWhyWhenAndHowManyAreLeft)
{
    const struct {
        TRetryPolicy policy;
        int tries;
        const char* line;
    } cases[] = {
        {{10000, std::nullopt}, 1, "a.bin: Reply Timed Out. Will retry in 10 seconds (try nr. 1)."},
        {{1000, 3}, 1, "a.bin: Reply Timed Out. Will retry in 1 second (try nr. 1, 3 retries left)."},
        {{300, 3}, 3, "a.bin: Reply Timed Out. Will retry in 0.3 seconds (try nr. 3, the last)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RetryLine("a.bin", "Reply Timed Out", c.tries, c.policy), QString(c.line));
}

} // namespace
