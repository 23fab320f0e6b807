#include "TokenBucket.h"

#include <algorithm>

using std::chrono::nanoseconds;

TTokenBucket::TTokenBucket(qint64 BytesPerSecond, TClock::time_point Start)
    : FRate(std::max<qint64>(BytesPerSecond, 1)),
      FBurst(std::max<qint64>(FRate / 5, 1)),
      FStep(std::max<qint64>(FBurst / 2, 1)),
      FTokens(TScaled(FBurst) * PerSecond),
      FLast(Start)
{
}

void TTokenBucket::Refill(TClock::time_point Now)
{
    if (Now <= FLast)
        return;
    const TScaled Full = TScaled(FBurst) * PerSecond;
    // 64-bit nanoseconds times a 64-bit rate fit the 128 bits.
    const TScaled Elapsed = std::chrono::duration_cast<nanoseconds>(Now - FLast).count();
    FTokens = std::min(Full, FTokens + Elapsed * FRate);
    FLast = Now;
}

qint64 TTokenBucket::Allowed(qint64 Wanted, TClock::time_point Now)
{
    const std::lock_guard Lock(FLock);
    Refill(Now);
    if (Wanted <= 0 || FTokens < TScaled(std::min(Wanted, FStep)) * PerSecond)
        return 0;
    return std::min(Wanted, qint64(FTokens / PerSecond));
}

void TTokenBucket::Spend(qint64 Bytes)
{
    const std::lock_guard Lock(FLock);
    FTokens -= TScaled(Bytes) * PerSecond;
}

TTokenBucket::TClock::duration TTokenBucket::UntilStep(TClock::time_point Now)
{
    const std::lock_guard Lock(FLock);
    Refill(Now);
    const TScaled Missing = TScaled(FStep) * PerSecond - FTokens;
    if (Missing <= 0)
        return TClock::duration::zero();
    return std::chrono::duration_cast<TClock::duration>(nanoseconds(qint64((Missing + FRate - 1) / FRate)));
}
