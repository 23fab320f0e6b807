// The rate limit's budget, driven by a clock the test holds.
#include "TokenBucket.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono;
using TClock = TTokenBucket::TClock;

// Spend passes no time to the bucket: its at shows only in the failure trace. Its expected, and
// the bytes of UntilStep, are not looked at, so the cases leave them 0.
struct Step {
    enum { Allow, Spend, UntilStep } kind;
    milliseconds at;  // since the bucket was made
    qint64 bytes;     // wanted or spent
    qint64 expected;  // bytes allowed, or microseconds until a step is there
};

struct Case {
    const char* name;
    qint64 rate;
    std::vector<Step> steps;
};

// At 262144 bytes this wish is larger than the 200000 byte burst at 1 MB/s, so there the budget
// and not the wish sets the answer.
constexpr qint64 Chunk = 256 * 1024;

} // namespace

TEST(TokenBucket, KeepsToItsRateInAFewStepsASecond)
{
    // In the debt case a burst of 200000 less 500000 spent leaves -300000; getting up to a step of
    // 100000 takes 400000 bytes, or 400000 microseconds at 1 MB/s. At 399 ms only 99000 are there,
    // so nothing is allowed. In the short wish case 1 ms earns 1000 bytes: enough for 10, but
    // below both 2000 and a step.
    const Case cases[] = {
        // 1 MB/s: bursts of 200000 bytes, steps of 100000.
        {"a burst at once, then a step every tenth of a second", 1000000,
         {{Step::Allow, 0ms, Chunk, 200000},
          {Step::Spend, 0ms, 200000, 0},
          {Step::Allow, 0ms, Chunk, 0},
          {Step::UntilStep, 0ms, 0, 100000},
          {Step::Allow, 99ms, Chunk, 0},
          {Step::UntilStep, 99ms, 0, 1000},
          {Step::Allow, 100ms, Chunk, 100000}}},
        {"an idle second saves no more than one burst", 1000000,
         {{Step::Spend, 0ms, 200000, 0}, {Step::Allow, 1000ms, Chunk, 200000}, {Step::Allow, 5000ms, Chunk, 200000}}},
        {"a short wish needs no whole step", 1000000,
         {{Step::Spend, 0ms, 200000, 0},
          {Step::Allow, 0ms, 10, 0},
          {Step::Allow, 1ms, 10, 10},
          {Step::Allow, 1ms, 2000, 0}}},
        {"bytes beyond the budget are a debt", 1000000,
         {{Step::Spend, 0ms, 500000, 0},
          {Step::UntilStep, 0ms, 0, 400000},
          {Step::Allow, 399ms, Chunk, 0},
          {Step::Allow, 400ms, Chunk, 100000}}},
        {"a clock that goes back adds nothing", 1000000,
         {{Step::Spend, 0ms, 200000, 0}, {Step::Allow, 200ms, Chunk, 200000}, {Step::Spend, 200ms, 200000, 0},
          {Step::Allow, 100ms, Chunk, 0}}},
        {"a rate below five bytes a second moves one byte at a time", 4,
         {{Step::Allow, 0ms, Chunk, 1}, {Step::Spend, 0ms, 1, 0}, {Step::UntilStep, 0ms, 0, 250000},
          {Step::Allow, 250ms, Chunk, 1}}},
        {"a huge rate after a long pause neither overflows nor exceeds its burst", qint64(1) << 50,
         {{Step::Spend, 0ms, qint64(1) << 40, 0},
          {Step::Allow, duration_cast<milliseconds>(hours(24 * 365)), qint64(1) << 62, (qint64(1) << 50) / 5}}},
    };
    const TClock::time_point Start{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The steps of a case share one bucket and build on each other, so their order matters.
        // Every time is an offset from Start, and nothing sleeps.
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
            case Step::UntilStep:
                EXPECT_EQ(duration_cast<microseconds>(Bucket.UntilStep(Start + s.at)).count(), s.expected);
                break;
            }
        }
    }
}
