#pragma once
// The byte counts of the file in transfer: what its progress events have
// counted, and whether this run's own bytes lie at the receiving end. The
// transfer loop keeps one for the file it moves; the session's progress
// handlers count into it.

#include <QtGlobal>

struct TFileCounters
{
    qint64 TotalSize = 0;     // the file's size; 0 switches progress off
    qint64 RestartOffset = 0; // counted before this attempt
    qint64 BytesSoFar = 0;    // counted up to the last progress event
    // Some attempt at the file moved data: only then is what lies at the
    // receiving end this run's own, to resume from.
    bool DataFlowed = false;
};
