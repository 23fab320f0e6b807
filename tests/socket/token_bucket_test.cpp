// The rate limit's budget, driven by a clock the test holds.
#include "TokenBucket.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono;
using TClock = TTokenBucket::TClock;

struct Step {
    enum { Allow, Spend, Wait } kind;
    milliseconds at;  // since the bucket was made
    qint64 bytes;     // wanted or spent
    qint64 expected;  // bytes allowed, or microseconds to wait
};

struct Case {
    const char* name;
    qint64 rate;
    std::vector<Step> steps;
};

constexpr qint64 Chunk = 256 * 1024;

} // namespace

TEST(TokenBucket, KeepsToItsRateInFewLargeSteps)
{
    const Case cases[] = {
        // 1 MB/s: bursts of 100000, bytes move once 50000 are there.
        {"a burst at once, then half a burst after 50 ms", 1000000,
         {{Step::Allow, 0ms, Chunk, 100000},
          {Step::Spend, 0ms, 100000, 0},
          {Step::Allow, 0ms, Chunk, 0},
          {Step::Wait, 0ms, Chunk, 50000},
          {Step::Allow, 49ms, Chunk, 0},
          {Step::Wait, 49ms, Chunk, 1000},
          {Step::Allow, 50ms, Chunk, 50000}}},
        {"an idle second saves no more than one burst", 1000000,
         {{Step::Spend, 0ms, 100000, 0}, {Step::Allow, 1000ms, Chunk, 100000}, {Step::Allow, 5000ms, Chunk, 100000}}},
        {"a short wish needs no half burst", 1000000,
         {{Step::Spend, 0ms, 100000, 0},
          {Step::Allow, 0ms, 10, 0},
          {Step::Wait, 0ms, 10, 10},
          {Step::Allow, 1ms, 10, 10},
          {Step::Allow, 1ms, 2000, 0}}},
        {"bytes beyond the budget are a debt", 1000000,
         {{Step::Spend, 0ms, 300000, 0},
          {Step::Wait, 0ms, Chunk, 250000},
          {Step::Allow, 249ms, Chunk, 0},
          {Step::Allow, 250ms, Chunk, 50000}}},
        {"a clock that goes back adds nothing", 1000000,
         {{Step::Spend, 100ms, 100000, 0}, {Step::Allow, 200ms, Chunk, 100000}, {Step::Spend, 200ms, 100000, 0},
          {Step::Allow, 100ms, Chunk, 0}}},
        {"a rate below ten bytes a second moves one byte at a time", 5,
         {{Step::Allow, 0ms, Chunk, 1}, {Step::Spend, 0ms, 1, 0}, {Step::Wait, 0ms, Chunk, 200000},
          {Step::Allow, 200ms, Chunk, 1}}},
        {"a huge rate after a long pause neither overflows nor exceeds its burst", qint64(1) << 50,
         {{Step::Spend, 0ms, qint64(1) << 40, 0},
          {Step::Allow, duration_cast<milliseconds>(hours(24 * 365)), qint64(1) << 62, (qint64(1) << 50) / 10}}},
    };
    const TClock::time_point Start{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTokenBucket Bucket(c.rate, Start);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.at.count());
            switch (s.kind) {
            case Step::Allow:
                EXPECT_EQ(Bucket.Allowed(s.bytes, Start + s.at), s.expected);
                break;
            case Step::Spend:
                Bucket.Spend(s.bytes);
                break;
            case Step::Wait:
                EXPECT_EQ(duration_cast<microseconds>(Bucket.WaitFor(s.bytes, Start + s.at)).count(), s.expected);
                break;
            }
        }
    }
}
