#include "EntryQueue.h"

#include <algorithm>

int SessionCount(int Connections, qsizetype Entries)
{
    return int(std::clamp<qsizetype>(Entries, 1, std::max(Connections, 1)));
}

std::optional<qsizetype> TEntryQueue::Take()
{
    const std::lock_guard lock(lock_);
    if (stopped_ || next_ >= count_)
        return std::nullopt;
    return next_++;
}

void TEntryQueue::Stop()
{
    const std::lock_guard lock(lock_);
    stopped_ = true;
}
