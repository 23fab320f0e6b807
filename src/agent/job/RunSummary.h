#pragma once
// The one-line account of a run that ends it: how many files were done,
// failed or skipped, how many bytes and how fast.

#include "EntryRecord.h"

#include <QString>

struct TRunTally
{
    int Done = 0;    // transferred completely
    int Failed = 0;  // tried and not transferred (failed for good, cancelled, or stopped the job)
    int Skipped = 0; // never tried: not found on the server, a source that could not be read, or not reached
    qint64 Bytes = 0; // the size of the files done
    int Retries = 0;  // attempts after each entry's first
};

// The counts of the entries' records.
TRunTally TallyOf(const TEntryRecords& Entries);

// "3 files done, 1 failed, 0 skipped; 20480 bytes in 2.5 s (8.0 KiB/s)", with
// ", 2 retries" after the skipped ones where there were any.
QString SummaryText(const TRunTally& Tally, qint64 ElapsedMs);
