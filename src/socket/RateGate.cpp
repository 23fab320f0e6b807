/*
 * Passes on how many bytes the token bucket lets move, charges it through Spend with what the
 * caller reports as moved, and on a zero answer arms a timer for one OnResume call.
 */
#include "RateGate.h"

#include "ThreadTimer.h"

TRateGate::TRateGate(std::function<void()> OnResume)
    : FOnResume(std::move(OnResume)), FTimer(std::make_unique<TThreadTimer>())
{
    // A new TThreadTimer is enabled at 1000 ms, so setting the handler first would start a
    // countdown nobody asked for.
    FTimer->SetEnabled(false);
    FTimer->SetOnTimer([this](QObject*) {
        // One shot: the next empty budget arms it again.
        FTimer->SetEnabled(false);
        FOnResume();
    });
}

TRateGate::~TRateGate() = default;

void TRateGate::SetBudget(std::shared_ptr<TTokenBucket> Budget)
{
    FBudget = std::move(Budget);
}

qint64 TRateGate::Allow(qint64 Wanted)
{
    if (!FBudget)
        return Wanted;
    const TTokenBucket::TClock::time_point Now = TTokenBucket::TClock::now();
    const qint64 Allowed = FBudget->Allowed(Wanted, Now);
    if (Allowed == 0 && !FTimer->Enabled()) {
        // Rounded up and at least 1 ms, because a TThreadTimer with interval 0 never ticks and
        // OnResume would not come.
        const auto Wait = std::chrono::ceil<std::chrono::milliseconds>(FBudget->UntilStep(Now));
        FTimer->SetInterval(quint32(qMax<qint64>(Wait.count(), 1)));
        FTimer->SetEnabled(true);
    }
    return Allowed;
}

void TRateGate::Spend(qint64 Bytes)
{
    if (FBudget && Bytes > 0)
        FBudget->Spend(Bytes);
}
