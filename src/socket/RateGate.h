// Holds one socket's reads and writes to a rate limit's budget, which other
// sockets may share. Without a budget everything passes. When
// the budget is spent the gate arms one timer and calls OnResume once it
// has a step again; the socket meanwhile waits where it always waits, in the
// event loop.
#pragma once

#include "TokenBucket.h"

#include <QtGlobal>

#include <functional>
#include <memory>

class TThreadTimer;

class TRateGate {
public:
    explicit TRateGate(std::function<void()> OnResume);
    ~TRateGate();
    TRateGate(const TRateGate&) = delete;
    TRateGate& operator=(const TRateGate&) = delete;

    void SetBudget(std::shared_ptr<TTokenBucket> Budget);
    const std::shared_ptr<TTokenBucket>& Budget() const { return FBudget; }

    // How many of Wanted bytes may move now; 0: wait for OnResume.
    qint64 Allow(qint64 Wanted);
    // Bytes that moved.
    void Spend(qint64 Bytes);

private:
    std::function<void()> FOnResume;
    std::shared_ptr<TTokenBucket> FBudget;
    std::unique_ptr<TThreadTimer> FTimer;
};
