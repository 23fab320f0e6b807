// The budget of a rate limit: bytes may move at Rate bytes per second on
// average, in bursts of at most Burst (a tenth of a second of the rate). The
// time is handed in, so the bucket neither reads a clock nor waits.
#pragma once

#include <QtGlobal>

#include <chrono>

class TTokenBucket {
public:
    using TClock = std::chrono::steady_clock;

    // Full at Start. BytesPerSecond must be at least 1.
    TTokenBucket(qint64 BytesPerSecond, TClock::time_point Start);

    qint64 Rate() const { return FRate; }
    qint64 Burst() const { return FBurst; }

    // How many of Wanted bytes may move at Now. None until a step's worth is
    // there (half a burst, or Wanted when that is less), so that bytes move
    // in a few large pieces per second instead of a trickle of tiny ones.
    qint64 Allowed(qint64 Wanted, TClock::time_point Now);
    // Bytes that moved. More than was allowed (what a closing connection
    // still held) is a debt that the next waits pay back.
    void Spend(qint64 Bytes);
    // How long after Now Allowed(Wanted) gives bytes again.
    TClock::duration WaitFor(qint64 Wanted, TClock::time_point Now);

private:
    void Refill(TClock::time_point Now);
    qint64 Step(qint64 Wanted) const;

    // Tokens are counted in byte-nanoseconds, so that refills and waits are
    // exact whole numbers whatever the rate.
    using TScaled = __int128;
    static constexpr TScaled PerSecond = 1'000'000'000;

    qint64 FRate;
    qint64 FBurst;
    TScaled FTokens;
    TClock::time_point FLast;
};
