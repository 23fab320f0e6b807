#include "SpoolScan.h"

#include "JobName.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

std::vector<TJobDecision> DecideJobs(const std::vector<TSpoolEntry>& Entries, qint64 NowMs)
{
    std::vector<TJobDecision> jobs;
    for (const TSpoolEntry& entry : Entries) {
        // Gone between the listing and the look at it: another runner has it.
        if (entry.Kind != TEntryKind::File || !IsJobName(entry.Name) || entry.OpenError == ENOENT)
            continue;
        // A time ahead of the clock (another machine's) does not hold a job for ever.
        const qint64 age = NowMs - entry.ModifiedMs;
        if (age < SettleMs && age > -SettleMs)
            jobs.push_back({entry.Name, TJobAction::Wait, {}}); // its writer may not have made it readable yet
        else if (entry.OpenError != 0)
            jobs.push_back({entry.Name, TJobAction::Fail,
                            QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(entry.OpenError)))});
        else
            jobs.push_back({entry.Name, TJobAction::Run, {}});
    }
    std::sort(jobs.begin(), jobs.end(), [](const TJobDecision& A, const TJobDecision& B) { return A.Name < B.Name; });
    return jobs;
}
