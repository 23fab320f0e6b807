// Where a retry starts: from the bytes this agent put at the receiving end,
// never from anyone else's, never from more than the file holds.

#include "job/ResumeChoice.h"

#include <gtest/gtest.h>

namespace {

TEST(ResumeChoice, OnlyTheAgentsOwnBeginningIsResumedFrom)
{
    const struct {
        TResumeCase facts;
        qint64 offset;
        const char* why;
    } cases[] = {
        {{.OwnBytes = true, .Received = 4000, .Size = 10000}, 4000, "a part of this run"},
        {{.OwnBytes = true, .Received = 4000}, 4000, "no size listed: the part is all there is to judge"},
        {{.OwnBytes = true, .Received = 10000, .Size = 10000}, 10000, "complete but unconfirmed"},
        {{.OwnBytes = false, .Received = 4000, .Size = 10000}, 0, "a file that stood there before"},
        {{.OwnBytes = true, .Whole = true, .Received = 4000, .Size = 10000}, 0, "failed a check, or no resume"},
        {{.OwnBytes = true, .Received = 0, .Size = 10000}, 0, "nothing arrived"},
        {{.OwnBytes = true, .Received = -1, .Size = 10000}, 0, "nothing by that name"},
        {{.OwnBytes = true, .Received = 10001, .Size = 10000}, 0, "longer than the file: not its beginning"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResumeOffset(c.facts), c.offset) << c.why;
}

} // namespace
