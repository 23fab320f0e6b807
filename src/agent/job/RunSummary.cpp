#include "RunSummary.h"

#include "ProgressText.h"

namespace {

// For 20480 bytes in 2500 ms this gives 8192 bytes a second, "8.0 KiB/s". Multiplying as double
// avoids a 64-bit overflow.
QString Rate(qint64 Bytes, qint64 ElapsedMs)
{
    // A run shorter than a millisecond still took some time.
    return RateText(double(Bytes) * 1000.0 / double(qMax<qint64>(ElapsedMs, 1)));
}

} // namespace

TRunTally TallyOf(const TEntryRecords& Entries)
{
    TRunTally tally;
    for (const TEntryRecord& entry : Entries) {
        tally.Retries += qMax(0, entry.Attempts - 1);
        switch (entry.Status) {
        case TEntryStatus::Done:
            ++tally.Done;
            tally.Bytes += entry.Bytes;
            break;
        case TEntryStatus::Failed:
            ++tally.Failed;
            break;
        case TEntryStatus::Skipped:
        case TEntryStatus::NotFound:
            ++tally.Skipped;
            break;
        }
    }
    return tally;
}

QString SummaryText(const TRunTally& Tally, qint64 ElapsedMs)
{
    const QString retries = Tally.Retries == 0 ? QString()
        : QStringLiteral(", %1 %2").arg(Tally.Retries).arg(Tally.Retries == 1 ? QStringLiteral("retry") : QStringLiteral("retries"));
    return QStringLiteral("%1 %2 done, %3 failed, %4 skipped%5; %6 bytes in %7 s (%8)")
        .arg(Tally.Done)
        .arg(Tally.Done == 1 ? QStringLiteral("file") : QStringLiteral("files"))
        .arg(Tally.Failed)
        .arg(Tally.Skipped)
        .arg(retries)
        .arg(Tally.Bytes)
        .arg(double(ElapsedMs) / 1000.0, 0, 'f', 1)
        .arg(Rate(Tally.Bytes, ElapsedMs));
}
