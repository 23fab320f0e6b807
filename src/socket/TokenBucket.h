// The budget of a rate limit: bytes may move at Rate bytes per second on
// average, in bursts of at most Burst (a fifth of a second of the rate). The
// time is handed in, so the bucket neither reads a clock nor waits.
//
// Bytes move in steps of half a burst: whoever waits for the budget waits
// until a step is there, so a socket wakes about ten times a second at any
// rate, and a wake that comes late loses nothing while the other half of the
// burst still has room.
//
// Sessions on threads of their own may share one budget: it is locked for
// each call.
#pragma once

#include <QtGlobal>

#include <chrono>
#include <mutex>

class TTokenBucket {
public:
    using TClock = std::chrono::steady_clock;

    // Full at Start. BytesPerSecond must be at least 1.
    TTokenBucket(qint64 BytesPerSecond, TClock::time_point Start);

    qint64 Rate() const { return FRate; }
    qint64 Burst() const { return FBurst; }
    qint64 Step() const { return FStep; }

    // How many of Wanted bytes may move at Now: none until a step (or
    // Wanted, when that is less) is there, so that bytes move in a few large
    // pieces instead of a trickle of tiny ones.
    qint64 Allowed(qint64 Wanted, TClock::time_point Now);
    // Bytes that moved. More than was allowed (what a closing connection
    // still held) is a debt that the next waits pay back.
    void Spend(qint64 Bytes);
    // How long after Now a step is there.
    TClock::duration UntilStep(TClock::time_point Now);

private:
    void Refill(TClock::time_point Now);

    // Tokens are counted in byte-nanoseconds, so that refills and waits are
    // exact whole numbers whatever the rate.
    using TScaled = __int128;
    static constexpr TScaled PerSecond = 1'000'000'000;

    qint64 FRate;
    qint64 FBurst;
    qint64 FStep;
    std::mutex FLock; // of the tokens and the last refill
    TScaled FTokens;
    TClock::time_point FLast;
};
